/*
 * Parses an RFC 3339 date-time into milliseconds since the epoch, reading the text forward once
 * with a Cursor. Each part is read in order and any miss fails the whole parse; ranges and
 * calendar days are checked only after the whole text has been consumed.
 */
#include "lirn/util/rfc3339.hpp"

#include "lirn/util/civil.hpp"

namespace lirn::rfc3339 {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Reads exactly n digits. A short run or a non-digit returns false with neither the position nor
  // out changed, and because i_ never passes s_.size() the subtraction cannot wrap.
  bool digits(size_t n, int64_t& out) {
    if (s_.size() - i_ < n) return false;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() const { return i_ == s_.size(); }
  bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // At the end this yields '\0', which the separator and zone checks reject, so text that stops
  // early fails.
  char take() { return i_ < s_.size() ? s_[i_++] : '\0'; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<int64_t> parse_ms(std::string_view text) {
  Cursor c(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') || !c.digits(2, day)) {
    return std::nullopt;
  }
  const char sep = c.take();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') || !c.digits(2, second)) {
    return std::nullopt;
  }
  int64_t millis = 0;
  if (c.literal('.')) {
    if (!c.peek_digit()) return std::nullopt;
    // scale runs 100, 10, 1 and then stays 0, so digits after the third are consumed but add
    // nothing: ".123456" gives 123.
    int64_t scale = 100;
    while (c.peek_digit()) {
      millis += (c.take() - '0') * scale;
      scale /= 10;
    }
  }
  int64_t offset_s = 0;
  const char zone = c.take();
  if (zone == '+' || zone == '-') {
    int64_t oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_s = (oh * 60 + om) * 60 * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  // A second of 60 is let through for a leap second and simply lands on the next minute's first
  // second.
  if (month < 1 || month > 12 || day < 1 ||
      day > civil::days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const int64_t days = civil::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC, so 12:00 at +02:00 becomes 10:00.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  return secs * 1000 + millis;
}

}  // namespace lirn::rfc3339
