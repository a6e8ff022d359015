#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/store_adapter.hpp"

namespace lirn {

// One session of the listing: the session row and totals over its turns.
struct CopilotRow {
  std::string id;  // as stored, which need not be UTF-8
  std::string cwd;
  std::optional<std::string> branch;
  std::string summary;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;  // the recorded update when plausible, else the latest turn time; 0 = none
  int64_t first_turn_ms = 0;  // the earliest plausible turn time; 0 = none
  int64_t content_len = 0;  // characters of every user message and response
  int64_t turn_count = 0;
};

// Reads Copilot CLI's SQLite store (sessions and their turns) read-only; a session with
// at least one turn is listed.
class CopilotAdapter final : public StoreAdapter<CopilotRow> {
 public:
  // The store ".copilot/session-store.db" under the agent home.
  CopilotAdapter();
  // The store at `db_path`, made absolute now.
  explicit CopilotAdapter(const std::string& db_path, StoreOpenOptions options = {});

  const std::string& db_path() const { return stores().front()->path; }

  // `root` itself when it is a regular file, else "session-store.db" inside it.
  AdapterPtr with_custom_root(const std::string& root) const override;

 private:
  StoreRows<CopilotRow> query_rows(sql::Connection& conn, const Store& store) const override;
  StoreRows<CopilotRow> query_session_rows(sql::Connection& conn, const Store& store,
                                           const std::string& id) const override;
  std::optional<std::vector<std::string>> query_session_ids(sql::Connection& conn, const Store& store) const override;
  std::vector<KeyColumn> row_keys() const override;
  std::optional<RowStamp> listed(const CopilotRow& row) const override;
  SessionMeta row_meta(const SessionFileRef& ref, const CopilotRow& row, const Store& store) const override;
  // The session named by the ref's native id, its row taken from the cached listing.
  StoreSession read_session(const SessionFileRef& ref, Images images) const override;
};

namespace copilot {

// Every session's row, each table read in one pass (a row without a text id set aside;
// another column holding a value of another type reads as absent), or with `only` the
// row of that session, read from its own rows alone; throws on a store error.
StoreRows<CopilotRow> query_rows(sql::Connection& conn, const std::optional<std::string>& only = std::nullopt);

}  // namespace copilot
}  // namespace lirn
