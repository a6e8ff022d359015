#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Where a text stops being JSON, found without the JSON parser. The parser's own
// report of a fault quotes the token it failed in, and it copies that token several
// times while it builds the report: a client's 2 MiB number or unterminated string cost
// many times its size, only to be echoed back. This check copies nothing.
namespace lirn {

struct JsonFault {
  size_t offset;          // bytes from the start of the text to the fault
  std::string_view kind;  // a fixed phrase, such as "invalid number"; never the text's bytes
};

// The first fault of `text` read as one JSON value with white space around it, accepting
// exactly what the JSON parser accepts: a byte-order mark before it, well-formed UTF-8
// in strings, and no number beyond the range of a double (a number too small for it is
// fine: it reads as zero). None when the text is JSON. Memory: a bit per open array or
// object; the input may nest arbitrarily deep.
std::optional<JsonFault> json_fault(std::string_view text);

}  // namespace lirn
