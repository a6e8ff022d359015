/*
 * Decodes, checks, repairs, encodes and measures UTF-8 strings. decode is the one place that reads
 * a sequence. The checking, repairing and counting functions step through text by the length it
 * returns, so each sees an invalid sequence as the same run of bytes. append is the matching
 * encoder.
 */
#include "lirn/util/utf8.hpp"

namespace lirn::utf8 {
namespace {

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Decoded decode(std::string_view s, size_t i) {
  // Requires i < s.size(); s[i] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 with a second byte below A0 would be overlong; ED with one above 9F would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 below 90 is overlong; F4 above 8F would exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF are each rejected alone.
    return {0xFFFD, 1, false};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    // On failure, len counts the lead and the bytes accepted so far. "\xED\xA0\x80" fails at its
    // second byte with len 1, so its three bytes give three U+FFFD.
    if (k == 0 ? (b < lo || b > hi) : !is_cont(b)) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.len;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  // Values past U+10FFFF and surrogates cannot be encoded and are written as U+FFFD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // An invalid sequence counts as one character, whatever its length.
  for (size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).len;
  return s.substr(0, i);
}

bool is_boundary(std::string_view s, size_t index) {
  // 0 and s.size() are boundaries; any index past the end is not.
  if (index == 0 || index >= s.size()) return index <= s.size();
  return !is_cont(static_cast<unsigned char>(s[index]));
}

size_t floor_boundary(std::string_view s, size_t index) {
  if (index >= s.size()) return s.size();
  // A continuation byte is only a non-boundary when a lead byte owns it; step back at
  // most three bytes, which is the longest a valid sequence can reach.
  for (size_t back = 0; back < 4 && back <= index; ++back) {
    const size_t start = index - back;
    const auto c = static_cast<unsigned char>(s[start]);
    if (!is_cont(c)) {
      if (back == 0) return index;
      const Decoded d = decode(s, start);
      // Only a sequence reaching past index moves the cut back. In "a é € 🔧" at index 8, the lead
      // at 6 decodes four bytes, so 6 is returned.
      return start + d.len > index ? start : index;
    }
  }
  // Continuation bytes with no lead within three bytes stand alone, as in "\x80\x80" at index 1.
  return index;
}

}  // namespace lirn::utf8
