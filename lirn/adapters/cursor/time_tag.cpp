/*
 * Reads the instant of a timestamp tag in user text. time_tag_ms splits the tag at its last " ("
 * into a wall-clock part and a zone part, and subtracts the zone's offset from the wall-clock
 * seconds. Scanner walks the wall-clock part field by field; its calls share one position, so they
 * must come in the format's order. wall_clock_seconds then checks the date against the calendar
 * and the weekday, and utc_offset_seconds reads the offset; any failure gives none.
 */
#include "lirn/adapters/cursor/time_tag.hpp"

#include <array>
#include <charconv>

#include "lirn/adapters/titles.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/text.hpp"

namespace lirn::cursor {
namespace {

// Indices are compared with civil::weekday_from_days, so this order must follow its numbering.
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
// Index + 1 is the month number given to civil.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",
                                                      "may",     "june",     "july",      "august",
                                                      "september", "october", "november", "december"};

// Locale-free lowering; bytes outside A–Z, non-ASCII ones included, pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A left-to-right reader of the date part "%A, %b %d, %Y, %I:%M %p".
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }

  void spaces() {
    while (pos_ < s_.size() && is_ascii_space(s_[pos_])) ++pos_;
  }

  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The index of the name (full, or its first three letters) matched without regard
  // to ASCII case; the longest match is taken.
  template <size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (unsigned i = 0; i < N; ++i) {
      // The full name is tried before its first three letters, so "Monday" consumes six letters,
      // not three; names are tried in array order and the first match wins.
      for (const size_t len : {names[i].size(), size_t{3}}) {
        if (matches(names[i].substr(0, len))) {
          pos_ += len;
          return i;
        }
      }
    }
    return std::nullopt;
  }

  // One to `max_digits` decimal digits.
  std::optional<int64_t> number(size_t max_digits) {
    size_t end = pos_;
    while (end < s_.size() && end - pos_ < max_digits && s_[end] >= '0' && s_[end] <= '9') ++end;
    if (end == pos_) return std::nullopt;
    int64_t v = 0;
    // At most six digits, so the value cannot overflow.
    for (; pos_ < end; ++pos_) v = v * 10 + (s_[pos_] - '0');
    return v;
  }

 private:
  bool matches(std::string_view lower) const {
    // pos_ never passes s_.size(), so the subtraction cannot wrap.
    if (s_.size() - pos_ < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i) {
      if (ascii_lower(s_[pos_ + i]) != lower[i]) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Seconds since the epoch of the wall-clock date and time, read as if it were UTC.
std::optional<int64_t> wall_clock_seconds(std::string_view s) {
  Scanner in(s);
  const auto weekday = in.name(kWeekdays);
  // The comma must follow the weekday directly; spaces are only skipped after it.
  if (!weekday || !in.literal(',')) return std::nullopt;
  in.spaces();
  const auto month = in.name(kMonths);
  if (!month) return std::nullopt;
  in.spaces();
  const auto day = in.number(2);
  if (!day || !in.literal(',')) return std::nullopt;
  in.spaces();
  const auto year = in.number(6);
  if (!year || !in.literal(',')) return std::nullopt;
  in.spaces();
  const auto hour = in.number(2);
  if (!hour || !in.literal(':')) return std::nullopt;
  // Minutes must follow the colon directly, without spaces.
  const auto minute = in.number(2);
  if (!minute) return std::nullopt;
  in.spaces();
  const auto meridiem = in.name(std::array<std::string_view, 2>{"am", "pm"});
  // done() rejects anything after the meridiem, such as "PM later".
  if (!meridiem || !in.done()) return std::nullopt;

  const unsigned m = *month + 1;
  // The day is checked against that month's length in that year, so "Feb 30" fails; hours must be
  // 1 to 12, so "13:14 PM" fails.
  if (*day < 1 || *day > civil::days_in_month(*year, m) || *hour < 1 || *hour > 12 || *minute > 59) {
    return std::nullopt;
  }
  const int64_t days = civil::days_from_civil(*year, m, static_cast<unsigned>(*day));
  if (civil::weekday_from_days(days) != *weekday) return std::nullopt;  // not a real calendar stamp
  // 12 % 12 is 0, so 12 AM is hour 0 and 12 PM is 0 + 12 = 12; 3 PM is 3 + 12 = 15.
  const int64_t hour24 = *hour % 12 + (*meridiem == 1 ? 12 : 0);
  // Jan 05 2026 at 15:14 adds 15·3600 + 14·60 = 54840 seconds to that day's start.
  return days * 86400 + hour24 * 3600 + *minute * 60;
}

std::optional<int32_t> int32_field(std::string_view s) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must parse as one int32; too many digits give an error and a stray character
  // leaves end short.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds east of UTC of a zone written "UTC", a sign, hours and optional ":minutes".
std::optional<int64_t> utc_offset_seconds(std::string_view zone) {
  while (!zone.empty() && zone.back() == ')') zone.remove_suffix(1);
  // Closing parentheses were dropped first, so "UTC+1)))" reads as "UTC+1"; a bare "UTC" is
  // rejected here, which also keeps zone.front() below from an empty view.
  if (!text::starts_with(zone, "UTC") || zone.size() == 3) return std::nullopt;
  zone.remove_prefix(3);
  int64_t sign = 1;
  // No sign means plus, so "UTC0" is offset 0.
  if (zone.front() == '-' || zone.front() == '+') {
    sign = zone.front() == '-' ? -1 : 1;
    zone.remove_prefix(1);
  }
  const size_t colon = zone.find(':');
  const auto hours = int32_field(zone.substr(0, colon));
  // No colon gives 0 minutes; "5:30" gives 5 and 30, and an empty part after the colon fails.
  const auto minutes = colon == std::string_view::npos ? std::optional<int32_t>(0) : int32_field(zone.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  // 32-bit fields cannot overflow 64-bit arithmetic here.
  const int64_t offset = sign * (int64_t{*hours} * 3600 + int64_t{*minutes} * 60);
  // Keeps the offset within one day: "+24" gives 86400 and fails, "+23:59" gives 86340.
  if (offset < -86399 || offset > 86399) return std::nullopt;
  return offset;
}

}  // namespace

std::optional<int64_t> time_tag_ms(std::string_view text) {
  const auto tag = extract_tag(text, "timestamp");
  if (!tag) return std::nullopt;
  // The last " (" is the split, so earlier parenthesised text stays in the wall part and makes it
  // fail.
  const size_t split = tag->rfind(" (");
  if (split == std::string_view::npos) return std::nullopt;
  const auto wall = wall_clock_seconds(text::trim(tag->substr(0, split)));
  const auto offset = utc_offset_seconds(tag->substr(split + 2));
  if (!wall || !offset) return std::nullopt;
  // Local time minus the offset is UTC: 15:14 at UTC+1 is 14:14.
  const int64_t ms = (*wall - *offset) * 1000;
  // Instants at or before the epoch give none.
  if (ms <= 0) return std::nullopt;
  return ms;
}

}  // namespace lirn::cursor
