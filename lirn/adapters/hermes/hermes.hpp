#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/hermes/store.hpp"
#include "lirn/adapters/store_adapter.hpp"

namespace lirn {

// "state.db" in `root` (whether it exists or not), then every "profiles/*/state.db"
// that is a regular file or cannot be examined (its reading then names why), sorted by
// path. A "profiles" folder that is there but cannot
// be read is named in `problems`.
std::vector<std::string> hermes_dbs_under(const std::string& root, ListingReport& problems);

// Reads Hermes Agent's SQLite stores (the root's and each profile's) read-only; a
// session with messages that no tool spawned is listed, and spawned sessions link to
// their parent. Rewound, pruned and hidden message rows are never read.
class HermesAdapter final : public StoreAdapter<HermesRow, hermes::SchemaOnce> {
 public:
  // The stores under HERMES_HOME when it holds "state.db", else under ".hermes" in the
  // agent home.
  HermesAdapter();
  // Exactly these stores, made absolute now. Every listing repeats in its report what
  // `located` says could not be read while finding them.
  explicit HermesAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options = {},
                         ListingReport located = {});

  using StoreAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  bool manages_parent_links() const override;
  std::vector<std::pair<std::string, std::string>> parent_links() const override;
  // `root` itself when it is a regular file, else the stores under it.
  AdapterPtr with_custom_root(const std::string& root) const override;
  bool supports_individual_root_removal() const override;
  // Always an adapter, possibly over no store.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

 private:
  // The stores found, and what could not be read while finding them.
  explicit HermesAdapter(std::pair<std::vector<std::string>, ListingReport> found);

  StoreRows<HermesRow> query_rows(sql::Connection& conn, const Store& store) const override;
  StoreRows<HermesRow> query_session_rows(sql::Connection& conn, const Store& store,
                                          const std::string& id) const override;
  std::optional<std::vector<std::string>> query_session_ids(sql::Connection& conn, const Store& store) const override;
  std::vector<KeyColumn> row_keys() const override;
  std::optional<RowStamp> listed(const HermesRow& row) const override;
  SessionMeta row_meta(const SessionFileRef& ref, const HermesRow& row, const Store& store) const override;
  StoreSession read_session(const SessionFileRef& ref, Images images) const override;

  ListingReport located_;
};

}  // namespace lirn
