#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 helpers. A "character" is a Unicode scalar value. Functions that count or
// cut never split a multi-byte sequence; invalid bytes count as one character each.
namespace lirn::utf8 {

struct Decoded {
  char32_t cp;   // U+FFFD when invalid
  size_t len;    // bytes consumed, at least 1
  bool valid;
};

// Decodes the sequence starting at byte `i` (< s.size()). Rejects overlongs,
// surrogates and values above U+10FFFF; an invalid sequence consumes its maximal
// invalid prefix (a lead byte and the continuation bytes it allows, as far as they
// go): the one rule by which each ill-formed subsequence becomes one U+FFFD.
Decoded decode(std::string_view s, size_t i);

bool is_valid(std::string_view s);

// The text with every maximal invalid subsequence replaced by U+FFFD.
std::string to_valid(std::string_view s);

void append(std::string& out, char32_t cp);

size_t count_chars(std::string_view s);

// The first `n` characters (the whole text when it has fewer).
std::string_view first_chars(std::string_view s, size_t n);

// The largest character boundary at or before `index` (clamped to s.size()).
size_t floor_boundary(std::string_view s, size_t index);

bool is_boundary(std::string_view s, size_t index);

}  // namespace lirn::utf8
