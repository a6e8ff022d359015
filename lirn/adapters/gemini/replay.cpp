/*
 * Replays a session's message list: records stay in order in a vector, and index_ maps each text
 * id to its position. upsert replaces in place or appends, replace rebuilds the whole list from a
 * checkpoint through append, and rewind_to truncates while pruning the index. message_tokens reads
 * a record's token total.
 */
#include "lirn/adapters/gemini/replay.hpp"

#include <utility>

#include "lirn/adapters/tokens.hpp"

namespace lirn::gemini {

using json::string_member;

void MessageList::append(Json record) {
  // A repeated id points the index at its later copy, so the earlier record stays listed but can
  // no longer be replaced.
  if (const std::string* id = string_member(record, "id")) index_[*id] = records_.size();
  records_.push_back(std::move(record));
}

void MessageList::upsert(std::string id, Json record) {
  if (const auto it = index_.find(id); it != index_.end()) {
    records_[it->second] = std::move(record);
    return;
  }
  index_.emplace(std::move(id), records_.size());
  records_.push_back(std::move(record));
}

void MessageList::replace(Json::array_t&& records) {
  records_.clear();
  index_.clear();
  records_.reserve(records.size());
  for (auto& record : records) append(std::move(record));
}

void MessageList::rewind_to(const std::string& id) {
  const auto it = index_.find(id);
  const size_t keep = it == index_.end() ? 0 : it->second;
  for (size_t i = keep; i < records_.size(); ++i) {
    // Only the entry that points at this record goes: a repeated id inside a
    // checkpoint points at its later copy.
    if (const std::string* gone = string_member(records_[i], "id")) {
      if (const auto entry = index_.find(*gone); entry != index_.end() && entry->second == i) index_.erase(entry);
    }
  }
  records_.resize(keep);
}

int64_t message_tokens(const Json& record) {
  return count_member(json::member_or_null(record, "tokens"), "total").value_or(0);
}

}  // namespace lirn::gemini
