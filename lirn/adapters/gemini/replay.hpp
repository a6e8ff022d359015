#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lirn/util/json.hpp"

// The message list of a Gemini CLI session file, replayed line by line.
namespace lirn::gemini {

// An ordered map of message id to message record, changed the way Gemini CLI's
// loader changes it. Records without a text "id" keep their place but cannot be
// replaced. Not copyable in spirit: it holds whole records.
class MessageList {
 public:
  // A message line: replaces the record with the same id in its place, else appends.
  void upsert(std::string id, Json record);
  // A checkpoint: the list becomes `records`, in order.
  void replace(Json::array_t&& records);
  // Drops the message `id` and every message after it; everything when `id` is unknown.
  void rewind_to(const std::string& id);

  std::vector<Json>& records() { return records_; }

 private:
  void append(Json record);

  std::vector<Json> records_;
  std::unordered_map<std::string, size_t> index_;
};

// The tokens a message record reports: its "tokens"."total" when that is a
// non-negative integer, else 0.
int64_t message_tokens(const Json& record);

}  // namespace lirn::gemini
