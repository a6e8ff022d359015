#include "lirn/adapters/pruned_json.hpp"

#include <string>
#include <utility>

#include "lirn/adapters/jsonl.hpp"

namespace lirn {

namespace {

using Node = JsonPrune::Node;
namespace dom = simdjson::dom;

// `node` is where the value sits in the prune tree; nullptr below every path.
Json convert(dom::element e, const Node* node) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      for (const dom::key_value_pair field : dom::object(e)) {
        const Node* child = nullptr;
        if (node != nullptr) {
          if (const auto it = node->children.find(field.key); it != node->children.end()) {
            if (it->second.drop) continue;
            child = &it->second;
          }
        }
        // operator[] on a repeated key keeps the last value, as the DOM parser does.
        out[std::string(field.key)] = convert(field.value, child);
      }
      return out;
    }
    case dom::element_type::ARRAY: {
      const Node* child = nullptr;
      if (node != nullptr) {
        if (const auto it = node->children.find("*"); it != node->children.end()) child = &it->second;
      }
      Json out = Json::array();
      for (const dom::element item : dom::array(e)) {
        if (child != nullptr && child->drop) continue;
        out.push_back(convert(item, child));
      }
      return out;
    }
    case dom::element_type::STRING:
      return std::string(std::string_view(e));
    case dom::element_type::INT64:
      return int64_t(e);
    case dom::element_type::UINT64:
      return uint64_t(e);
    case dom::element_type::DOUBLE:
      return double(e);
    case dom::element_type::BOOL:
      return bool(e);
    case dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

JsonPrune::JsonPrune(std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    Node* node = &root_;
    for (const std::string_view step : path) node = &node->children[std::string(step)];
    node->drop = true;
  }
}

PrunedJsonParser::PrunedJsonParser(const JsonPrune& prune) : prune_(prune), parser_(kLargestFastText) {
  // Keeps the parser from accepting nesting the reference parser refuses; without
  // that limit in place, every text goes to the reference parser.
  usable_ = parser_.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxJsonDepth) == simdjson::SUCCESS;
}

std::optional<Json> PrunedJsonParser::parse_padded(std::string_view text, MendedStrings* mended) {
  dom::element root;
  if (!usable_ || text.size() > kLargestFastText ||
      parser_.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS) {
    // The two parsers differ at the edges (integers past 64 bits, numbers out of
    // range, lone surrogate escapes and strings that are not UTF-8, which the reference
    // parser mends): whatever this one refuses gets the reference parser's answer.
    return parse_json_line(text, mended);
  }
  return convert(root, &prune_.root());
}

std::optional<Json> PrunedJsonParser::parse(std::string_view text, MendedStrings* mended) {
  const simdjson::padded_string padded(text.data(), text.size());
  return parse_padded(std::string_view(padded.data(), padded.size()), mended);
}

}  // namespace lirn
