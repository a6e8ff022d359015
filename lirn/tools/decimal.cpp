/*
 * Parses an optional sign and decimal digits into an int64_t. It builds the value as a negative
 * number, one digit at a time, so that the minimum fits. It gives none on an empty body, on any
 * other character and on overflow.
 */
#include "lirn/tools/decimal.hpp"

#include <limits>

namespace lirn::tools {

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // A lone sign, or empty text, has no digits to read.
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the negative side so that INT64_MIN is representable.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // This is reached only by an unsigned or plus-signed input whose magnitude equals the minimum's,
  // because negating that would overflow.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace lirn::tools
