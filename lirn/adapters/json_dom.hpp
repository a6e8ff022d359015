#pragma once

// The JSON document builder of the line readers. Each kind of input is parsed in a
// translation unit of its own (parse_written, parse_mended): a unit that builds the
// parser twice runs out of the compiler's inlining budget, and the common pass, which
// reads every line, slows by a quarter.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/util/json.hpp"

namespace lirn::json_dom {

// Builds the document as nlohmann's own DOM parser does, refusing to nest too deep.
// Each string is moved out of the parser's buffer rather than copied (a line may be one
// string of many megabytes); with a mend given, each string it rewrote is taken from it
// and noted.
class DomBuilder {
 public:
  DomBuilder(Json& root, MendedText* mend, MendedStrings* mended) : root_(root), mend_(mend), mended_(mended) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) {
    take(v);
    return put(std::move(v));
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(Json::string_t& v) {
    take(v);
    member_ = &(*open_.back())[std::move(v)];  // a repeated name: the later value wins
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }
  bool is_errored() const { return errored_; }

 private:
  template <class Value>
  Json* put(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<Value>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }
  bool open(Json::value_t kind) {
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.push_back(put(kind));
    return true;
  }
  // Member names and string values are numbered alike, in the order they are written.
  void take(std::string& v) {
    const size_t n = strings_++;
    if (mend_ == nullptr) return;
    auto text = mend_->take_string(n);
    if (!text) return;
    v = std::move(*text);
    if (mended_ != nullptr) mended_->add(v);
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects being filled, outermost first
  Json* member_ = nullptr;   // where the value of the object member being read goes
  MendedText* mend_;
  MendedStrings* mended_;
  size_t strings_ = 0;
  bool errored_ = false;
};

// The document of the text between `first` and `last`, read with `mend` (the mend that
// serves it, or none) noting what it rewrote in `mended`; none when it is refused.
template <class Iterator>
std::optional<Json> parse(Iterator first, Iterator last, MendedText* mend, MendedStrings* mended) {
  Json out;
  DomBuilder dom(out, mend, mended);
  const bool ok = Json::sax_parse(first, last, &dom, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || dom.is_errored()) return std::nullopt;
  return out;
}

// The document of `text` as written; none when it is refused.
std::optional<Json> parse_written(std::string_view text);

// The document of `text` read through the mend, noting what it rewrote in `mended`
// (when given); none when the text is refused for what the mend does not mend.
std::optional<Json> parse_mended(std::string_view text, MendedStrings* mended);

}  // namespace lirn::json_dom
