#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/adapters/store_adapter.hpp"

namespace lirn {

// One top-level conversation of the summary table.
struct AgRow {
  std::string id;  // as stored, which need not be UTF-8
  std::string title;
  std::string preview;
  int64_t step_count = 0;
  int64_t modified_ms = 0;
  std::string workspace_path;  // from the first workspace URI; "" when none
};

// Shown after the preview: the conversations themselves are encrypted.
inline constexpr std::string_view kAntigravityNote =
    "Antigravity stores conversation content encrypted \u2014 only this summary is available in Lirn.";

// Reads Antigravity CLI's conversation summaries (one SQLite table) read-only; each
// conversation is one system message of its preview, read from the cached rows.
class AntigravityAdapter final : public StoreAdapter<AgRow> {
 public:
  // The store ".gemini/antigravity-cli/conversation_summaries.db" under the agent home.
  AntigravityAdapter();
  // The store at `db_path`, made absolute now.
  explicit AntigravityAdapter(const std::string& db_path, StoreOpenOptions options = {});

  const std::string& db_path() const { return stores().front()->path; }

  // `root` when it is a regular file; else "antigravity-cli/conversation_summaries.db"
  // inside it when that is one; else "conversation_summaries.db" inside it.
  AdapterPtr with_custom_root(const std::string& root) const override;

 private:
  StoreRows<AgRow> query_rows(sql::Connection& conn, const Store& store) const override;
  StoreRows<AgRow> query_session_rows(sql::Connection& conn, const Store& store, const std::string& id) const override;
  std::optional<std::vector<std::string>> query_session_ids(sql::Connection& conn, const Store& store) const override;
  std::vector<KeyColumn> row_keys() const override;
  std::optional<RowStamp> listed(const AgRow& row) const override;
  SessionMeta row_meta(const SessionFileRef& ref, const AgRow& row, const Store& store) const override;
  StoreSession read_session(const SessionFileRef& ref, Images images) const override;
};

// The local path of the first URI of a JSON array of workspace URIs ("file://" dropped,
// percent escapes decoded); "" when the text holds no such URI.
std::string first_workspace(std::string_view json_text);

}  // namespace lirn
