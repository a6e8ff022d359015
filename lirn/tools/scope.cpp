/*
 * Turns time windows and project scopes as people write them into epoch milliseconds and stored
 * project paths. parse_since tries a count with a unit suffix first, then strict RFC 3339 through
 * parse_rfc3339, then a local date or date-time through parse_local, which hands the wall-clock
 * fields to local_ms to resolve against the process time zone. The small readers digits, expect,
 * read_date and read_time share a position that each moves past what it consumed, so callers
 * discard or copy it when an attempt fails. resolve_project_paths matches a path-like argument as
 * an exact, enclosing or contained project, and any other text as a project name ignoring case.
 */
#include "lirn/tools/scope.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/tools/decimal.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/text.hpp"

namespace lirn::tools {

namespace {

// Seconds of the wall-clock time as if it were UTC; none when not a real date.
std::optional<int64_t> naive_seconds(const WallClock& w) {
  // Field checks come first, so text such as "2026-02-30" gives none because the day exceeds the
  // month length from civil::days_in_month.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > civil::days_in_month(w.year, w.month) || w.hour > 23 ||
      w.minute > 59 || w.second > 59) {
    return std::nullopt;
  }
  // Keep far inside the range where seconds times 1000 cannot overflow.
  if (w.year < -1'000'000 || w.year > 1'000'000) return std::nullopt;
  // Days since the epoch times 86400, plus the time of day; for example 1970-01-02 00:00:01 gives
  // 1*86400+1 = 86401.
  return civil::days_from_civil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

// Reads `count` digits at `pos` (exactly `count` when `exact`, else 1 to `count`).
std::optional<unsigned> digits(std::string_view s, size_t& pos, size_t count, bool exact) {
  size_t n = 0;
  unsigned v = 0;
  // Stops after `count` digits, at the end of the text or at a non-digit; for "9-" with a count of
  // 2 and not exact, this reads 9 with n = 1.
  while (n < count && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[pos + n] - '0');
    ++n;
  }
  // No digits always fails, and `pos` moves only when a value is returned.
  if (n == 0 || (exact && n != count)) return std::nullopt;
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "YYYY-M[M]-D[D]"; advances `pos`.
std::optional<WallClock> read_date(std::string_view s, size_t& pos) {
  WallClock w;
  const auto y = digits(s, pos, 4, true);
  // The year must be exactly four digits, so "26-09-01" fails here.
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  const auto m = digits(s, pos, 2, false);
  if (!m || !expect(s, pos, '-')) return std::nullopt;
  const auto d = digits(s, pos, 2, false);
  if (!d) return std::nullopt;
  w.year = *y;
  w.month = *m;
  w.day = *d;
  return w;
}

// "H[H]:M[M]" and, when `seconds` is not Forbidden, ":S[S]".
enum class Seconds { Required, Forbidden };
// With `two_digits` set, "09:05" is accepted and "9:5" is not; without it, both are accepted.
bool read_time(std::string_view s, size_t& pos, WallClock& w, Seconds seconds, bool two_digits) {
  const auto h = digits(s, pos, 2, two_digits);
  if (!h || !expect(s, pos, ':')) return false;
  const auto mi = digits(s, pos, 2, two_digits);
  if (!mi) return false;
  w.hour = *h;
  w.minute = *mi;
  if (seconds == Seconds::Required) {
    if (!expect(s, pos, ':')) return false;
    const auto se = digits(s, pos, 2, two_digits);
    if (!se) return false;
    w.second = *se;
  }
  return true;
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  auto w = read_date(s, pos);
  // read_date accepts one-digit months and days, so requiring position 10 enforces the two-digit
  // RFC 3339 form; "2026-9-01T…" stops at 9 and fails.
  if (!w || pos != 10) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  // The RFC 3339 form always needs seconds and two digits in each time field.
  if (!read_time(s, pos, *w, Seconds::Required, true)) return std::nullopt;
  int64_t frac_ms = 0;
  if (expect(s, pos, '.')) {
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first three fraction digits count, and the rest are truncated, so ".9999" gives
      // 999 ms.
      if (n < 3) frac_ms = frac_ms * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" has n = 1 and becomes 5*10*10 = 500.
    for (size_t k = n; k < 3; ++k) frac_ms *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int64_t sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(s, pos, 2, true);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    const auto om = digits(s, pos, 2, true);
    // The offset must be ±HH:MM; "+2" fails at the exact two-digit read.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto naive = naive_seconds(*w);
  if (!naive) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 09:30+02:00 becomes 07:30. The fraction is
  // added after scaling, so 1969-12-31T23:59:59.5Z gives -1*1000+500 = -500.
  return (*naive - offset_s) * 1000 + frac_ms;
}

// The local patterns "%Y-%m-%d[T| ]%H:%M[:%S]" and "%Y-%m-%d".
std::optional<int64_t> parse_local(std::string_view s) {
  size_t pos = 0;
  auto w = read_date(s, pos);
  if (!w) return std::nullopt;
  // A date alone means local midnight.
  if (pos == s.size()) return local_ms(*w);
  // Unlike the RFC 3339 path, a lowercase 't' is rejected here.
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  // Tries HH:MM:SS first and then HH:MM, each time on fresh copies of the position and fields, so
  // a failed attempt leaves nothing behind. Requiring the end of the text rejects trailing
  // characters.
  for (const auto seconds : {Seconds::Required, Seconds::Forbidden}) {
    size_t p = pos;
    WallClock t = *w;
    if (read_time(s, p, t, seconds, false) && p == s.size()) return local_ms(t);
  }
  return std::nullopt;
}

std::string strip_trailing_slashes(std::string_view text) {
  const size_t end = text.find_last_not_of('/');
  // Text made only of slashes is returned unchanged, so "/" stays the root and not an empty
  // string.
  if (end == std::string_view::npos) return std::string(text);  // slashes only (or empty)
  return std::string(text.substr(0, end + 1));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool looks_like_path(std::string_view t) {
  if (!t.empty() && t[0] == '/') return true;
  // A drive-letter form such as "C:/" or "C:\".
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  // std::unique removes only adjacent duplicates, so the sort must come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<int64_t> local_ms(const WallClock& wall) {
  const auto naive = naive_seconds(wall);
  if (!naive) return std::nullopt;
  // Candidate offsets: those in force a day either side and at the time itself; an
  // offset is real for this wall-clock time when the zone agrees at the instant it gives.
  std::vector<int64_t> candidates;
  // Probing a day before and a day after picks up the offsets on both sides of any zone transition
  // near this time.
  for (const int64_t probe : {*naive - 86400, *naive, *naive + 86400}) {
    const int64_t off = civil::local_offset_at_s(probe);
    if (std::find(candidates.begin(), candidates.end(), off) == candidates.end()) candidates.push_back(off);
  }
  std::optional<int64_t> best;
  for (const int64_t off : candidates) {
    const int64_t instant = *naive - off;
    // Keeps only offsets the zone confirms at the instant they produce. In a skipped hour none is
    // confirmed, so the result is none. In a repeated hour two are confirmed and the earlier
    // instant wins: for CET, 2026-10-25 02:30 at +2 gives 00:30 UTC and at +1 gives 01:30 UTC, so
    // 00:30 is chosen.
    if (civil::local_offset_at_s(instant) != off) continue;
    if (!best || instant < *best) best = instant;
  }
  if (!best) return std::nullopt;
  return *best * 1000;
}

std::optional<int64_t> parse_since(std::string_view text, int64_t now_ms) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  // A single character such as "d" skips the relative branch, and the absolute parsers then reject
  // it.
  if (t.size() > 1) {
    int64_t unit = 0;
    // Only lowercase suffixes count; "5D" leaves the unit at zero and falls through to the
    // absolute parsers.
    switch (t.back()) {
      case 'm': unit = 60'000; break;
      case 'h': unit = 3'600'000; break;
      case 'd': unit = 86'400'000; break;
      case 'w': unit = 604'800'000; break;
      default: break;
    }
    if (unit != 0) {
      const auto count = parse_decimal_i64(t.substr(0, t.size() - 1));
      int64_t span = 0;
      int64_t result = 0;
      // Negative counts, and any overflow in count times unit or in the subtraction, fall through
      // to the absolute parsers, which reject such text. For example "2w" gives 2*604800000 =
      // 1209600000 ms before now.
      if (count && *count >= 0 && !__builtin_mul_overflow(*count, unit, &span) &&
          !__builtin_sub_overflow(now_ms, span, &result)) {
        return result;
      }
    }
  }
  // Text carrying Z or an offset is taken as an absolute instant; otherwise it is read in the
  // local zone.
  if (auto ms = parse_rfc3339(t)) return ms;
  return parse_local(t);
}

std::vector<std::string> resolve_project_paths(std::string_view text, const std::vector<ProjectInfo>& projects) {
  // The text is trimmed, "~" is expanded and trailing slashes are dropped, so "/home/u/" compares
  // like "/home/u".
  const std::string t = strip_trailing_slashes(expand_tilde(text::trim(text)));
  if (t.empty()) return {};
  std::vector<std::string> out;
  if (looks_like_path(t)) {
    for (const auto& p : projects) {
      // An exact match returns the path in its stored form, trailing slash included, e.g.
      // "/data/x/".
      if (strip_trailing_slashes(p.project_path) == t) return {p.project_path};
    }
    const ProjectInfo* enclosing = nullptr;
    for (const auto& p : projects) {
      // Among projects that contain the path, the longest one wins: "/home/u/app/web/src" picks
      // "/home/u/app/web" over "/home/u/app". Projects with an empty path never match.
      if (p.project_path.empty() || !path_owns(p.project_path, t)) continue;
      if (!enclosing || p.project_path.size() > enclosing->project_path.size()) enclosing = &p;
    }
    if (enclosing) return {enclosing->project_path};
    for (const auto& p : projects) {
      // Otherwise every project below the path is collected; "/" gathers all projects with a
      // non-empty path.
      if (!p.project_path.empty() && path_owns(t, p.project_path)) out.push_back(p.project_path);
    }
  } else {
    // Names compare in lowercase, so "APP" matches both "app" and "App". Projects without a path
    // are skipped, so "unknown project" matches nothing.
    const std::string wanted = text::to_lower(t);
    for (const auto& p : projects) {
      if (!p.project_path.empty() && text::to_lower(p.project_name) == wanted) out.push_back(p.project_path);
    }
  }
  // Several name matches or contained projects come out sorted by bytes, with duplicates removed.
  sort_unique(out);
  return out;
}

}  // namespace lirn::tools
