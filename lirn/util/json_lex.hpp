#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The tokens of a JSON text read without the JSON parser, for the code that checks or
// mends texts the parser refuses: escapes, surrogates, numbers and their range.
namespace lirn::json {

// The UTF-16 code unit of the "\uXXXX" escape at t[i]; none when no such escape is there.
std::optional<char32_t> unicode_escape(std::string_view t, size_t i);

inline bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A number token read by the JSON grammar: where reading stopped (past the token when it
// is valid, at the offending byte when it is not).
struct NumberScan {
  size_t end;
  bool valid;
};

// Reads the number that begins at t[i] ('-' or a digit, else it is not valid).
NumberScan scan_number(std::string_view t, size_t i);

// Whether a valid number token is too large for a double, which the JSON parser refuses
// (an integer past 64 bits is read as a double; one too small reads as 0 and is fine).
bool overflows_double(std::string_view token);

}  // namespace lirn::json
