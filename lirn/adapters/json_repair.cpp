#include "lirn/adapters/json_repair.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "lirn/adapters/json_dom.hpp"
#include "lirn/util/json_lex.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kNull = "null";
constexpr std::string_view kEmptyLiteral = "\"\"";

bool plain_in_string(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// What reading a string literal found.
struct Literal {
  size_t end = std::string_view::npos;  // past its closing quote; npos when it has none
  bool valid = true;                    // false: JSON refuses it, mended or not
  bool rewritten = false;               // the mend changed it
  size_t size = 0;                      // the bytes of its text as the mend reads it
};

// The length of the UTF-8 form of the scalar value `cp`.
size_t utf8_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Reads the string literal whose opening quote is at in[open], as the mend reads it,
// appending its text to `out` when given (one pass counts, a second writes).
Literal read_literal(std::string_view in, size_t open, std::string* out) {
  Literal lit;
  const auto emit = [&](std::string_view bytes) {
    lit.size += bytes.size();
    if (out != nullptr) out->append(bytes);
  };
  const auto emit_code_point = [&](char32_t cp) {
    lit.size += utf8_length(cp);
    if (out != nullptr) utf8::append(*out, cp);
  };
  const auto rewrite = [&] {
    lit.rewritten = true;
    emit(kReplacement);
  };
  size_t i = open + 1;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (plain_in_string(c)) {
      size_t run = i + 1;
      while (run < in.size() && plain_in_string(static_cast<unsigned char>(in[run]))) ++run;
      emit(in.substr(i, run - i));
      i = run;
    } else if (c == '"') {
      lit.end = i + 1;
      return lit;
    } else if (c >= 0x80) {
      // One U+FFFD for each maximal ill-formed subsequence, as lossy UTF-8 text reads
      // everywhere else; a valid sequence is kept whole.
      const utf8::Decoded d = utf8::decode(in, i);
      if (d.valid) {
        emit(in.substr(i, d.len));
      } else {
        rewrite();
      }
      i += d.len;
    } else if (c < 0x20) {
      lit.valid = false;  // a control character must be escaped
      ++i;
    } else if (const auto unit = json::unicode_escape(in, i)) {
      if (json::is_high_surrogate(*unit)) {
        const auto low = json::unicode_escape(in, i + 6);
        if (low && json::is_low_surrogate(*low)) {
          emit_code_point(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
          i += 12;
          continue;
        }
        rewrite();
      } else if (json::is_low_surrogate(*unit)) {
        rewrite();
      } else {
        emit_code_point(*unit);
      }
      i += 6;
    } else {
      static constexpr std::string_view kEscaped = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const size_t which = i + 1 < in.size() ? kEscaped.find(in[i + 1]) : std::string_view::npos;
      if (which == std::string_view::npos) {
        lit.valid = false;
      } else {
        emit(kMeant.substr(which, 1));
      }
      i += 2;
    }
  }
  return lit;
}

}  // namespace

MendedText::MendedText(std::string_view text) : in_(text) { refill(); }

// Serves the text up to the next rewrite, or the rewrite itself, so that a parser reads
// every kept byte where it lies and a rewrite from a constant.
void MendedText::refill() {
  if (!pending_.empty()) {
    serve(pending_);
    pending_ = {};
    return;
  }
  const size_t start = read_;
  while (read_ < in_.size()) {
    const Step step = in_[read_] == '"' ? literal_step() : value_step();
    if (step.with.empty()) {
      read_ += step.len;
      continue;
    }
    const std::string_view kept = in_.substr(start, read_ - start);
    read_ += step.len;
    if (kept.empty()) {
      serve(step.with);
    } else {
      pending_ = step.with;
      serve(kept);
    }
    return;
  }
  serve(in_.substr(start));
}

// A literal that needs no mend, or that JSON refuses anyway, is served as written.
MendedText::Step MendedText::literal_step() {
  const size_t n = strings_++;
  const Literal lit = read_literal(in_, read_, nullptr);
  const size_t len = (lit.end == std::string_view::npos ? in_.size() : lit.end) - read_;
  if (!lit.rewritten || !lit.valid || lit.end == std::string_view::npos) return {len};
  std::string text;
  text.reserve(lit.size);
  read_literal(in_, read_, &text);
  rewritten_.push_back(n);
  texts_.push_back(std::move(text));
  return {len, kEmptyLiteral};
}

MendedText::Step MendedText::value_step() {
  const char c = in_[read_];
  if (c != '-' && (c < '0' || c > '9')) return {1};
  const json::NumberScan number = json::scan_number(in_, read_);
  if (!number.valid) return {1};
  const size_t n = number.end - read_;
  if (!json::overflows_double(in_.substr(read_, n))) return {n};
  ++nulls_;
  return {n, kNull};
}

std::optional<std::string> MendedText::take_string(size_t n) {
  // Literals are asked for in the order they are written: every rewritten one before
  // `asked_` comes before `n` then, and the answer is at `asked_` or soon after it.
  const auto first = rewritten_.begin();
  const auto last = rewritten_.end();
  auto at = first + static_cast<std::ptrdiff_t>(asked_);
  if (at != first && *(at - 1) >= n) {
    at = std::lower_bound(first, at, n);  // asked for out of order
  } else if (at != last && *at < n) {
    at = std::lower_bound(at, last, n);
  }
  asked_ = static_cast<size_t>(at - first);
  if (at == last || *at != n) return std::nullopt;
  return std::move(texts_[asked_++]);
}

namespace {

// Never 0, which marks a free slot.
uint64_t fingerprint(std::string_view text) {
  const uint64_t print = std::hash<std::string_view>{}(text) ^ (uint64_t{text.size()} * 0x9E3779B97F4A7C15ULL);
  return print == 0 ? 1 : print;
}

// The slot where the search for `print` starts, in a table of `size` slots (a power of two).
size_t first_slot(uint64_t print, size_t size) { return static_cast<size_t>(print ^ (print >> 32)) & (size - 1); }

// Puts `print` in `slots`; whether it was not there yet.
bool put(std::vector<uint64_t>& slots, uint64_t print) {
  for (size_t at = first_slot(print, slots.size());; at = (at + 1) & (slots.size() - 1)) {
    if (slots[at] == print) return false;
    if (slots[at] == 0) {
      slots[at] = print;
      return true;
    }
  }
}

}  // namespace

void MendedStrings::add(std::string_view text) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<uint64_t> grown(std::max<size_t>(64, slots_.size() * 2));
    for (const uint64_t print : slots_) {
      if (print != 0) put(grown, print);
    }
    slots_ = std::move(grown);
  }
  if (put(slots_, fingerprint(text))) ++count_;
}

bool MendedStrings::contains(std::string_view text) const {
  if (count_ == 0) return false;
  const uint64_t print = fingerprint(text);
  for (size_t at = first_slot(print, slots_.size());; at = (at + 1) & (slots_.size() - 1)) {
    if (slots_[at] == print) return true;
    if (slots_[at] == 0) return false;
  }
}

bool MendedStrings::member(const Json& obj, const char* key) const {
  if (count_ == 0) return false;
  const std::string* value = json::string_member(obj, key);
  return value != nullptr && contains(*value);
}

namespace json_dom {

std::optional<Json> parse_mended(std::string_view text, MendedStrings* mended) {
  MendedText mend(text);
  return parse(mend.begin(), mend.end(), &mend, mended);
}

}  // namespace json_dom
}  // namespace lirn
