#include "lirn/util/json_syntax.hpp"

#include <vector>

#include "lirn/util/json_lex.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using Fault = std::optional<JsonFault>;

Fault fault_at(size_t offset, std::string_view kind) { return JsonFault{offset, kind}; }

// The escape at t[i] (a backslash); `i` ends past it. A high surrogate must be followed
// by the escape of a low one, and a low one may not stand alone.
Fault scan_escape(std::string_view t, size_t& i) {
  if (i + 1 < t.size()) {
    switch (t[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        return std::nullopt;
      default:
        break;
    }
  }
  const auto unit = json::unicode_escape(t, i);
  if (!unit) return fault_at(i, "invalid escape in string");
  if (json::is_low_surrogate(*unit)) return fault_at(i, "unpaired surrogate in string");
  if (json::is_high_surrogate(*unit)) {
    const auto low = json::unicode_escape(t, i + 6);
    if (!low || !json::is_low_surrogate(*low)) return fault_at(i, "unpaired surrogate in string");
    i += 6;
  }
  i += 6;
  return std::nullopt;
}

// The string whose opening quote is t[i]; `i` ends past its closing quote.
Fault scan_string(std::string_view t, size_t& i) {
  ++i;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return std::nullopt;
    }
    if (c == '\\') {
      if (auto fault = scan_escape(t, i)) return fault;
    } else if (c < 0x20) {
      return fault_at(i, "control character in string");
    } else if (c < 0x80) {
      ++i;
    } else {
      const utf8::Decoded d = utf8::decode(t, i);
      if (!d.valid) return fault_at(i, "invalid UTF-8 in string");
      i += d.len;
    }
  }
  return fault_at(t.size(), "unterminated string");
}

// The number that begins at t[i] ('-' or a digit); `i` ends past it.
Fault scan_number(std::string_view t, size_t& i) {
  const size_t start = i;
  const json::NumberScan number = json::scan_number(t, i);
  if (!number.valid) return fault_at(number.end, "invalid number");
  i = number.end;
  if (json::overflows_double(t.substr(start, i - start))) return fault_at(start, "number out of range");
  return std::nullopt;
}

Fault scan_literal(std::string_view t, size_t& i) {
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (t.substr(i, literal.size()) == literal) {
      i += literal.size();
      return std::nullopt;
    }
  }
  return fault_at(i, "invalid literal");
}

// A string, number or literal at t[i]; `i` ends past it.
Fault scan_scalar(std::string_view t, size_t& i) {
  const char c = t[i];
  if (c == '"') return scan_string(t, i);
  if (c == '-' || (c >= '0' && c <= '9')) return scan_number(t, i);
  if (c == 't' || c == 'f' || c == 'n') return scan_literal(t, i);
  return fault_at(i, "expected a value");
}

void skip_white_space(std::string_view t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

}  // namespace

std::optional<JsonFault> json_fault(std::string_view text) {
  enum class Next { Value, ValueOrEnd, Name, NameOrEnd, Colon, CommaOrEnd };
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::vector<bool> open;  // one per open array or object: true for an object
  Next next = Next::Value;
  while (true) {
    skip_white_space(text, i);
    // The parser takes a NUL byte where a token may start for the end of the text, and
    // reads no further.
    if (i == text.size() || text[i] == '\0') {
      if (open.empty() && next == Next::CommaOrEnd) return std::nullopt;
      return fault_at(i, "unexpected end of text");
    }
    const char c = text[i];
    switch (next) {
      case Next::NameOrEnd:
      case Next::Name:
        if (c == '}' && next == Next::NameOrEnd) {
          open.pop_back();
          ++i;
          next = Next::CommaOrEnd;
          break;
        }
        if (c != '"') return fault_at(i, "expected a member name");
        if (auto fault = scan_string(text, i)) return fault;
        next = Next::Colon;
        break;
      case Next::Colon:
        if (c != ':') return fault_at(i, "expected ':'");
        ++i;
        next = Next::Value;
        break;
      case Next::CommaOrEnd:
        if (open.empty()) return fault_at(i, "text after the value");
        if (c == ',') {
          ++i;
          next = open.back() ? Next::Name : Next::Value;
        } else if (c == (open.back() ? '}' : ']')) {
          open.pop_back();
          ++i;
        } else {
          return fault_at(i, open.back() ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        break;
      case Next::ValueOrEnd:
        if (c == ']') {
          open.pop_back();
          ++i;
          next = Next::CommaOrEnd;
          break;
        }
        [[fallthrough]];
      case Next::Value:
        if (c == '[' || c == '{') {
          open.push_back(c == '{');
          ++i;
          next = c == '{' ? Next::NameOrEnd : Next::ValueOrEnd;
          break;
        }
        if (auto fault = scan_scalar(text, i)) return fault;
        next = Next::CommaOrEnd;
        break;
    }
  }
}

}  // namespace lirn
