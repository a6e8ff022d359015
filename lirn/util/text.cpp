/*
 * Text helpers over UTF-8 strings that walk them one character at a time with utf8::decode:
 * white-space and letter tests, trimming, splitting, case changes, cutting a value for an error
 * text, and escaping for output. Invalid bytes are never white space, so trimming and splitting
 * keep them in the text. Both escape entry points share one routine in the anonymous namespace.
 * The only difference between them is whether line feeds, tabs and CR LF line ends stay as they
 * are.
 */
#include "lirn/util/text.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "lirn/util/utf8.hpp"

namespace lirn::text {

// Decided from a fixed list plus the range U+2000 to U+200A, with no utf8proc lookup.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No) by utf8proc's general category; marks,
// punctuation and symbols such as '-' give false.
bool is_alphanumeric(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    // An invalid sequence stops the trim, so white space after a leading stray byte stays.
    if (!d.valid || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto d = utf8::decode(s, start);
    // The sequence must end exactly at `end`, or the tail is stray bytes and trimming stops. For
    // "x\xC2\xA0": start steps back to 1, NBSP decodes with length 2, 1 + 2 == 3, so end becomes 1
    // and "x" is returned.
    if (!d.valid || start + d.len != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // `start` is npos between pieces and, inside one, the offset of its first character.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const auto d = utf8::decode(s, i);
    // Invalid bytes are not white space, so they join the piece around them.
    const bool ws = d.valid && is_white_space(d.cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    const auto d = utf8::decode(s, i);
    i += d.len;
    if (!d.valid) {
      // Each maximal invalid subsequence, as decode sizes it, becomes one U+FFFD.
      out += "\xEF\xBF\xBD";
      continue;
    }
    // Full lowercase mapping: utf8proc's case folding is not lowercasing, so decompose
    // through utf8proc_map with only the lowercase option where it differs.
    if (d.cp == 0x0130) {  // İ lowercases to i + combining dot above
      out += "i\xCC\x87";
      continue;
    }
    // Every other character maps to one character by utf8proc's simple mapping; append turns an
    // unencodable result into U+FFFD.
    utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
  }
  return out;
}

char32_t to_lower_simple(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string excerpt(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The result can be up to three bytes past max_bytes once "…" is added. With 99 'a' then "é" and
  // max 100, byte 100 is inside é, so the cut falls at 99.
  std::string out(s.substr(0, utf8::floor_boundary(s, max_bytes)));
  out += "\u2026";
  return out;
}

namespace {

enum class LineEnds { Kept, Escaped };

std::string escape(std::string_view s, LineEnds line_ends) {
  std::string out;
  out.reserve(s.size());
  // Writes "\x" and two lowercase hex digits; every code passed here is below 0x100.
  const auto escape_code = [&](unsigned code) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  };
  const bool keep = line_ends == LineEnds::Kept;
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      // Each byte of the invalid prefix is shown by its own value: a truncated "\xE2\x82" prints
      // as \xe2\x82.
      for (size_t k = 0; k < d.len; ++k) escape_code(static_cast<unsigned char>(s[i + k]));
    } else if (keep && (d.cp == '\n' || d.cp == '\t')) {
      out += static_cast<char>(d.cp);
    } else if (keep && d.cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      // CR LF ends a line as LF does.
    } else if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) {
      // C1 controls are shown by code point, so U+009B (bytes C2 9B) and a raw 0x9B byte print
      // alike. In Escaped mode, line feed, tab and every CR also land here.
      escape_code(static_cast<unsigned>(d.cp));
    } else {
      // Everything else, U+00A0 included, keeps its original bytes.
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view s) { return escape(s, LineEnds::Kept); }

std::string escape_line(std::string_view s) { return escape(s, LineEnds::Escaped); }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Byte by byte, not by character: bytes 0x80 and above are copied unchanged, valid or not.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lirn::text
