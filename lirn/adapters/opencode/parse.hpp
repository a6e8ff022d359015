#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/opencode/rows.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/sqlite.hpp"

// Reading one OpenCode session's messages out of its store.
namespace lirn::opencode {

struct ParsedOc {
  SessionMeta meta;
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  uint32_t skipped = 0;
};

// How a store's "session_message" rows are put in order: by "seq" when the table has
// it, else by "time_created" then "id" (those it has). Probed once; thread-safe.
class MessageOrder {
 public:
  // The ORDER BY clause ("" when the table has none of the columns), probed on `conn`
  // the first time.
  const std::string& clause(sql::Connection& conn);

 private:
  std::once_flag once_;
  std::string clause_;
};

// The session `ref` names, its listed row `row`, its messages (found by the row's id)
// read from the open store at `db_path`. Throws lirn::Error when the store cannot be
// queried; unreadable message rows are skipped (some counted), never fatal.
ParsedOc parse(sql::Connection& conn, const std::string& db_path, MessageOrder& order, const SessionFileRef& ref,
               const OcRow& row, Images images);

// The messages of the session whose id is `session_id` as stored, stored in
// "session_message", in `order_by`.
std::vector<TranscriptMessage> parse_v2_messages(sql::Connection& conn, const std::string& session_id,
                                                 const std::string& order_by, Images images, uint32_t& skipped);
// The messages of the session whose id is `session_id` as stored, stored in "message"
// and "part".
std::vector<TranscriptMessage> parse_v1_messages(sql::Connection& conn, const std::string& session_id,
                                                 Images images, uint32_t& skipped);

}  // namespace lirn::opencode
