#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/hermes/messages.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {

// Which optional columns the agent's schema has.
struct HermesSchema {
  bool session_title = false;
  bool cache_read_tokens = false;
  bool cache_write_tokens = false;
  bool reasoning_tokens = false;
  bool message_reasoning = false;
  bool session_cwd = false;
  bool session_git_branch = false;
  bool message_active = false;        // 0 marks a rewound or pruned row
  bool message_display_kind = false;  // "hidden" marks scaffolding

  // Never fails: a column that cannot be probed counts as missing.
  static HermesSchema probe(sql::Connection& conn);
};

// One session of the listing query, with totals over its messages.
struct HermesRow {
  std::string id;  // as stored, which need not be UTF-8
  std::optional<std::string> source;
  std::optional<std::string> model;
  std::string title;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  int64_t first_message_ms = 0;  // the earliest plausible message time; 0 = none
  int64_t token_sum = 0;
  int64_t message_count = 0;
  int64_t content_len = 0;
  std::optional<std::string> parent_id;  // as stored
  std::string cwd;  // "" when unknown
  std::optional<std::string> git_branch;
};

namespace hermes {

// The schema of one store, probed on the first connection it is asked for; thread-safe.
class SchemaOnce {
 public:
  const HermesSchema& of(sql::Connection& conn);

 private:
  std::once_flag once_;
  HermesSchema schema_;
};

// The listing rows of an open store (rows without a text id set aside; another column
// holding a value of another type reads as absent), or with `only` those of that session,
// read from its own rows alone; throws on a store error.
StoreRows<HermesRow> query_rows(sql::Connection& conn, const HermesSchema& schema,
                                const std::optional<std::string>& only = std::nullopt);

// The messages of the session whose id is `session_id` as stored, in time order. Rows
// without an integer id are skipped, and another column of another type reads as absent;
// a store error throws, also one met after some rows were read.
std::vector<RawMsg> read_messages(sql::Connection& conn, const HermesSchema& schema, const std::string& session_id);

}  // namespace hermes
}  // namespace lirn
