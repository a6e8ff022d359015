#include "lirn/adapters/json_dom.hpp"

#include <cstddef>
#include <iterator>

namespace lirn::json_dom {
namespace {

// The bytes of a text, through an iterator of this unit's own: the parser built over
// it here, with its own inlining budget, is then the one every agent line goes through.
// One over plain pointers is built by other units too, and the linker keeps any one.
class TextIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TextIterator() = default;
  explicit TextIterator(const char* at) : at_(at) {}
  reference operator*() const { return *at_; }
  TextIterator& operator++() {
    ++at_;
    return *this;
  }
  TextIterator operator++(int) {
    TextIterator before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(TextIterator a, TextIterator b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
};

}  // namespace

std::optional<Json> parse_written(std::string_view text) {
  return parse(TextIterator(text.data()), TextIterator(text.data() + text.size()), nullptr, nullptr);
}

}  // namespace lirn::json_dom
