#include "lirn/util/json_lex.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace lirn::json {
namespace {

bool is_digit(std::string_view t, size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t skip_digits(std::string_view t, size_t i) {
  while (is_digit(t, i)) ++i;
  return i;
}

// The power of ten of the leading digit of a valid number token that is not zero,
// saturated far beyond the range of a double: positive for a number of at least 10.
int64_t leading_power(std::string_view number) {
  constexpr int64_t kFar = 1'000'000'000;
  const size_t int_start = number.starts_with('-') ? 1 : 0;
  const size_t i = skip_digits(number, int_start);
  // The count of digits before the point gives the power: "123.4" gives 2. A number starting "0."
  // counts the zeros after the point instead, so "0.005" gives -3.
  int64_t power = static_cast<int64_t>(std::min<size_t>(i - int_start, kFar)) - 1;
  if (number[int_start] == '0' && i < number.size() && number[i] == '.') {
    size_t zeros = 0;
    for (size_t k = i + 1; k < number.size() && number[k] == '0'; ++k) ++zeros;
    power = -static_cast<int64_t>(std::min<size_t>(zeros, kFar)) - 1;
  }
  const size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos) return power;
  size_t k = e + 1;
  const bool negative = number[k] == '-';
  if (number[k] == '-' || number[k] == '+') ++k;
  int64_t exponent = 0;
  // The exponent stops growing once it reaches kFar, so a long exponent cannot overflow int64. For
  // example, "1.5e3" gives 0 + 3 = 3.
  for (; k < number.size() && exponent < kFar; ++k) exponent = exponent * 10 + (number[k] - '0');
  return power + (negative ? -exponent : exponent);
}

}  // namespace

std::optional<char32_t> unicode_escape(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int v = hex_value(t[k]);
    if (v < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(v);
  }
  return unit;
}

NumberScan scan_number(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '-') ++i;
  if (!is_digit(t, i)) return {i, false};
  // A leading zero ends the integer part, so "012" stops after the 0 with end 1 and valid set.
  i = t[i] == '0' ? i + 1 : skip_digits(t, i);
  if (i < t.size() && t[i] == '.') {
    if (!is_digit(t, ++i)) return {i, false};
    i = skip_digits(t, i);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!is_digit(t, i)) return {i, false};
    i = skip_digits(t, i);
  }
  return {i, true};
}

bool overflows_double(std::string_view token) {
  double value = 0;
  const auto read = std::from_chars(token.data(), token.data() + token.size(), value);
  return read.ec == std::errc::result_out_of_range && leading_power(token) > 0;
}

}  // namespace lirn::json
