#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/json.hpp"

// Agents write JSON that is valid yet that nlohmann refuses: a string cut inside a
// surrogate pair (a JavaScript writer truncating text in the middle of an emoji) leaves
// a lone "\uD83D", and a number like 1e400 does not fit a double. A string may also hold
// bytes that are not UTF-8 (text cut by bytes, or read in another encoding): no JSON,
// but refusing it would lose the whole record for a few bytes of one text.
namespace lirn {

// A JSON text as the mend reads it: a string literal holding an escape of a lone UTF-16
// surrogate (one not part of a high-then-low pair) or a maximal ill-formed UTF-8
// subsequence is read with U+FFFD for each, and a number token outside strings that is
// too large for a double reads as null; everything else reads byte for byte, so a text
// that was invalid for another reason (bytes that are not UTF-8 outside strings
// included) stays invalid. The bytes are served one by one to a parser, never copied;
// a literal the mend rewrites is served as "" and its text, made once at its final size,
// is taken by the parser's handler (take_string) in place of it: a line of many
// megabytes costs its mended text once. The text must outlive this object; not
// copyable, as its iterators point into it.
class MendedText {
 public:
  explicit MendedText(std::string_view text);
  MendedText(const MendedText&) = delete;
  MendedText& operator=(const MendedText&) = delete;

  // An input iterator over the bytes served; all iterators of one text share its place.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    Iterator() = default;  // the end
    explicit Iterator(MendedText* text) : text_(text) {}
    char operator*() const { return *text_->at_; }
    Iterator& operator++() {
      text_->advance();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      text_->advance();
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.done() == b.done(); }

   private:
    bool done() const { return text_ == nullptr || text_->at_ == text_->end_; }
    MendedText* text_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

  // The text of the string literal numbered `n` (member names included, from 0 in the
  // order they are written) as the mend reads it, moved out, when the mend rewrote it
  // (known once the bytes served have reached that literal); none otherwise. Asked for
  // in the order they are written, each is found at once.
  std::optional<std::string> take_string(size_t n);
  // Whether the bytes served so far differ from the text's.
  bool changed() const { return !rewritten_.empty() || nulls_ > 0; }

 private:
  // Where reading stands: the next `len` bytes of the text are kept, or replaced by `with`.
  struct Step {
    size_t len;
    std::string_view with = {};
  };

  void advance() {
    if (++at_ == end_) refill();
  }
  void refill();
  void serve(std::string_view piece) {
    at_ = piece.data();
    end_ = piece.data() + piece.size();
  }
  Step literal_step();
  Step value_step();

  std::string_view in_;
  size_t read_ = 0;                  // bytes of the text before this are served or being served
  const char* at_ = nullptr;         // the byte served now
  const char* end_ = nullptr;        // the end of the piece it belongs to
  std::string_view pending_;         // a replacement due after the piece served now
  size_t strings_ = 0;               // string literals begun
  std::vector<size_t> rewritten_;    // the literals rewritten, ascending
  std::vector<std::string> texts_;   // their texts, in the same order, until taken
  size_t asked_ = 0;                 // where in `rewritten_` the next literal asked for lies, or after
  size_t nulls_ = 0;                 // numbers read as null
};

// The strings (member names and values) that the mend rewrote in the JSON texts of one
// file, side file or column, each as it reads once mended: a value found here stands
// for bytes that were not read as written, so a reader never takes it for a key, an id
// it looks something up by, or a fact where another record states one as written. Kept
// as fingerprints (a hash and a length), so a string that reads exactly like a
// rewritten one counts as rewritten too.
class MendedStrings {
 public:
  void add(std::string_view text);
  bool contains(std::string_view text) const;
  // Whether the member `key` of `obj` is a string the mend rewrote.
  bool member(const Json& obj, const char* key) const;
  bool empty() const { return count_ == 0; }

 private:
  // Open addressing, at most half full, 0 marking a free slot: a line can hold millions
  // of rewritten strings, and a node per fingerprint cost more than the mend itself.
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

}  // namespace lirn
