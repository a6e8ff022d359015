#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode-aware text helpers over UTF-8 (never the C locale's isspace/tolower).
namespace lirn::text {

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode letters and numbers (general categories L* and N*).
bool is_alphanumeric(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// Full Unicode lowercase (a character may become several). Invalid bytes become U+FFFD.
std::string to_lower(std::string_view s);

// ASCII letters only, other bytes as they are: for protocol tokens (HTTP methods,
// header names), whose case rules know no other letters.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Lowercase one character to one character (simple case mapping), so that byte
// positions of the result line up character for character with the input.
char32_t to_lower_simple(char32_t cp);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// How much of a client's value an error text quotes.
inline constexpr size_t kExcerptBytes = 100;

// A client's value as an error text quotes it: whole when it has at most `max_bytes`
// bytes, else its first bytes up to a character boundary at or before `max_bytes`,
// followed by "…". An answer to a bad request stays small however long the value.
std::string excerpt(std::string_view s, size_t max_bytes = kExcerptBytes);

// The text as a terminal may be given it: C0 controls other than line feed and tab, DEL
// and C1 controls shown as "\xHH" with the character's code, and each byte that is not
// part of valid UTF-8 as "\xHH" with its value, so no outside text can drive a terminal.
// A carriage return just before a line feed is part of that line end and is dropped, as
// the transcript's tool blocks drop it.
std::string escape_controls(std::string_view s);

// A value printed within one line of output (a key, a path, a title, a model, a tool's
// name, an error line): escaped as by escape_controls, and line feed, carriage return
// and tab too, so that no value can start a line of its own or move text along one.
std::string escape_line(std::string_view s);

// Text between double quotes, with backslash escapes for '"', '\\' and control characters.
std::string debug_quote(std::string_view s);

}  // namespace lirn::text
