#pragma once

#include <simdjson.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/adapters/json_repair.hpp"
#include "lirn/util/json.hpp"

// A fast reader of JSON records that leaves out the members nothing downstream reads
// (tool outputs and their copies, which are most of an agent file's bytes), for the
// indexing path. Accepts and refuses exactly the texts parse_json_line does, and
// gives the same value but for the members left out.
namespace lirn {

// Which members to leave out: each path names object members from the record's top,
// "*" standing for every element of an array.
class JsonPrune {
 public:
  JsonPrune(std::initializer_list<std::initializer_list<std::string_view>> paths);

  struct Node {
    bool drop = false;
    std::map<std::string, Node, std::less<>> children;
  };
  const Node& root() const { return root_; }

 private:
  Node root_;
};

// Parses JSON texts into pruned values. Keeps its parser's buffers between calls, so
// one parser serves a whole file. Not thread-safe.
class PrunedJsonParser {
 public:
  explicit PrunedJsonParser(const JsonPrune& prune);

  // Parses `text`, which must be followed in memory by at least kPadding readable
  // bytes (of any value); none when parse_json_line would give none. The strings the
  // mend rewrote are added to `mended` when it is given, as parse_json_line adds them.
  std::optional<Json> parse_padded(std::string_view text, MendedStrings* mended = nullptr);
  // The same for a text without such padding (it is copied).
  std::optional<Json> parse(std::string_view text, MendedStrings* mended = nullptr);

  static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
  // Longer texts go to the reference parser: the fast one keeps buffers of about ten
  // times the longest text it has read.
  static constexpr size_t kLargestFastText = size_t{1} << 20;

 private:
  const JsonPrune& prune_;
  simdjson::dom::parser parser_;
  bool usable_ = false;
};

}  // namespace lirn
