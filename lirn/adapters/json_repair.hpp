#pragma once

#include <optional>
#include <string>
#include <string_view>

// Agents write JSON that is valid yet that nlohmann refuses: a string cut inside a
// surrogate pair (a JavaScript writer truncating text in the middle of an emoji) leaves
// a lone "\uD83D", and a number like 1e400 does not fit a double. A string may also hold
// bytes that are not UTF-8 (text cut by bytes, or read in another encoding): no JSON,
// but refusing it would lose the whole record for a few bytes of one text.
namespace lirn {

// `text` with each escape of a lone UTF-16 surrogate inside a string (one not part of
// a high-then-low pair) and each maximal ill-formed UTF-8 subsequence inside a string
// replaced by "\uFFFD", and each number token outside strings that is too large for a
// double replaced by null; everything else is copied byte for byte, so a text that was
// invalid for another reason (bytes that are not UTF-8 outside strings included) stays
// invalid. None when the text holds none of these.
std::optional<std::string> repair_json_text(std::string_view text);

}  // namespace lirn
