#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/opencode/parse.hpp"
#include "lirn/adapters/opencode/rows.hpp"
#include "lirn/adapters/store_adapter.hpp"

namespace lirn {

// Reads OpenCode's SQLite stores, read-only; each root session that holds messages is
// listed. Each store keeps the order its messages are read in, probed once.
class OpencodeAdapter final : public StoreAdapter<opencode::OcRow, opencode::MessageOrder> {
 public:
  // The stores found from the agent home, XDG_DATA_HOME and OPENCODE_DB.
  OpencodeAdapter();
  // Exactly these stores, made absolute, in order (duplicates are dropped), with empty
  // caches.
  explicit OpencodeAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options = {});

  // A store file, a folder holding an "opencode" data folder, or a data folder itself.
  AdapterPtr with_custom_root(const std::string& root) const override;
  bool supports_individual_root_removal() const override;
  // Always an adapter, possibly with no store left.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

 private:
  StoreRows<opencode::OcRow> query_rows(sql::Connection& conn, const Store& store) const override;
  StoreRows<opencode::OcRow> query_session_rows(sql::Connection& conn, const Store& store,
                                                const std::string& id) const override;
  std::optional<std::vector<std::string>> query_session_ids(sql::Connection& conn, const Store& store) const override;
  std::vector<KeyColumn> row_keys() const override;
  std::optional<RowStamp> listed(const opencode::OcRow& row) const override;
  SessionMeta row_meta(const SessionFileRef& ref, const opencode::OcRow& row, const Store& store) const override;
  // The session `ref` names, from the adapter's store its path names.
  StoreSession read_session(const SessionFileRef& ref, Images images) const override;
};

}  // namespace lirn
