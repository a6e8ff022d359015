#pragma once

#include <string>
#include <string_view>

// Percent escapes ("%XX") as URIs and folder names that stand for paths carry them.
namespace lirn {

// `text` with every "%XX" of two hex digits decoded to its byte, any other "%" kept;
// bytes that do not form valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace lirn
