#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 in the standard ("+", "/") and URL-safe ("-", "_") alphabets.
namespace lirn::base64 {

enum class Alphabet { Standard, UrlSafe };
// Required: "=" fill to a multiple of four characters. None: no "=" at all.
enum class Padding { Required, None };

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding);

// The decoded bytes; none when the text holds a character outside the alphabet
// (white space included), its padding is not the one asked for, or its last
// character carries bits that no encoder would set.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding);

}  // namespace lirn::base64
