#include "lirn/adapters/json_repair.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace lirn {
namespace {

constexpr std::string_view kReplacement = "\\uFFFD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the "\uXXXX" escape at `at`; none when there is no such escape.
std::optional<uint16_t> unit_escape_at(std::string_view s, size_t at) {
  if (s.size() < 6 || at > s.size() - 6 || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(s[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(unit);
}

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// The length of the number token the JSON grammar reads at the start of `s`; 0 when
// none starts there.
size_t number_length(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size() || !is_digit(s[i])) return 0;
  i = s[i] == '0' ? i + 1 : skip_digits(s, i);
  if (i < s.size() && s[i] == '.') {
    const size_t end = skip_digits(s, i + 1);
    if (end == i + 1) return 0;
    i = end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t at = i + 1;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    const size_t end = skip_digits(s, at);
    if (end == at) return 0;
    i = end;
  }
  return i;
}

// Whether the magnitude of a valid number token is at least 1: out of a double's range,
// that tells a number too large from one too small (which reads as 0 and is accepted).
bool at_least_one(std::string_view token) {
  if (token[0] == '-') token.remove_prefix(1);
  const size_t int_end = skip_digits(token, 0);
  const std::string_view whole = token.substr(0, int_end);
  int64_t magnitude = 0;  // the power of ten of the first significant digit
  if (whole != "0") {
    magnitude = static_cast<int64_t>(whole.size()) - 1;
  } else {
    std::string_view fraction = token.substr(int_end);
    if (fraction.empty() || fraction[0] != '.') return false;
    fraction.remove_prefix(1);
    const size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos || !is_digit(fraction[first])) return false;  // zero
    magnitude = -static_cast<int64_t>(first) - 1;
  }
  const size_t e = token.find_first_of("eE");
  if (e == std::string_view::npos) return magnitude >= 0;
  const bool negative = token[e + 1] == '-';
  const size_t digits = token[e + 1] == '+' || negative ? e + 2 : e + 1;
  int64_t exponent = 0;
  for (size_t i = digits; i < token.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (token[i] - '0');
  return magnitude + (negative ? -exponent : exponent) >= 0;
}

// Whether a valid number token reads as an infinite double, which nlohmann refuses.
bool overflows_double(std::string_view token) {
  double value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  return result.ec == std::errc::result_out_of_range && at_least_one(token);
}

// Walks the text, rewriting as repair_json_text says. The copy is made from the first
// rewrite on, so a text refused for another reason (a long line of junk) costs no copy.
class Repair {
 public:
  explicit Repair(std::string_view text) : in_(text) {}

  std::optional<std::string> run() {
    while (at_ < in_.size()) {
      if (in_string_) {
        string_step();
      } else {
        value_step();
      }
    }
    if (!out_) return std::nullopt;
    out_->append(in_.substr(kept_));
    return std::move(out_);
  }

 private:
  void keep(size_t n) { at_ += n; }
  void replace(size_t n, std::string_view with) {
    if (!out_) out_.emplace().reserve(in_.size() + 16);
    out_->append(in_.substr(kept_, at_ - kept_)).append(with);
    at_ += n;
    kept_ = at_;
  }

  void string_step() {
    const char c = in_[at_];
    if (c == '"') in_string_ = false;
    if (c != '\\') return keep(1);
    const auto unit = unit_escape_at(in_, at_);
    if (!unit) return keep(2);  // "\\", "\"" and the like; a text ending in "\" is invalid anyway
    if (is_high_surrogate(*unit)) {
      const auto next = unit_escape_at(in_, at_ + 6);
      if (next && is_low_surrogate(*next)) return keep(12);
      return replace(6, kReplacement);
    }
    if (is_low_surrogate(*unit)) return replace(6, kReplacement);
    keep(6);
  }

  void value_step() {
    const char c = in_[at_];
    if (c == '"') in_string_ = true;
    if (c != '-' && !is_digit(c)) return keep(1);
    const size_t n = number_length(in_.substr(at_));
    if (n == 0) return keep(1);
    if (overflows_double(in_.substr(at_, n))) return replace(n, "null");
    keep(n);
  }

  std::string_view in_;
  std::optional<std::string> out_;  // none until the first rewrite
  size_t at_ = 0;
  size_t kept_ = 0;  // bytes before this are in out_
  bool in_string_ = false;
};

}  // namespace

std::optional<std::string> repair_json_text(std::string_view text) { return Repair(text).run(); }

}  // namespace lirn
