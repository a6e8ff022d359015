#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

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
  std::string id;
  std::optional<std::string> source;
  std::optional<std::string> model;
  std::string title;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  int64_t token_sum = 0;
  int64_t message_count = 0;
  int64_t content_len = 0;
  std::optional<std::string> parent_id;
  std::string cwd;  // "" when unknown
  std::optional<std::string> git_branch;
};

using HermesRows = StoreRows<HermesRow>;

// One of the agent's databases with its rows cache and its schema, probed once.
struct HermesDb {
  explicit HermesDb(std::string p) : path(std::move(p)) {}

  std::string path;
  MtimeCache<HermesRows> rows_cache;
  std::once_flag schema_once;
  HermesSchema schema;

  // The schema, probed on `conn` the first time it is needed.
  const HermesSchema& schema_for(sql::Connection& conn);
  // The listing rows, read through `stores`; absent when there is no store. Throws
  // lirn::Error when the store cannot be opened or queried.
  std::optional<HermesRows> rows(StoreHandles& stores);
};

// The listing rows of an open store (rows of unexpected types set aside), or the
// store's error.
HermesRows query_rows(sql::Connection& conn, HermesDb& db);

// "state.db" in `root` (whether it exists or not), then every "profiles/*/state.db"
// that is a regular file, sorted by path. A "profiles" folder that is there but cannot
// be read is named in `problems`.
std::vector<std::string> hermes_dbs_under(const std::string& root, ListingReport& problems);

// Reads Hermes Agent's SQLite stores (the root's and each profile's) read-only.
// Sessions are named "<db path>#<session id>"; spawned sessions link to their parent.
// Rows are cached per store until it changes, and a scan opens each store once;
// thread-safe. Rewound, pruned and hidden message rows are never read.
class HermesAdapter final : public AgentAdapter {
 public:
  // The stores under HERMES_HOME when it holds "state.db", else under ".hermes" in the
  // agent home.
  HermesAdapter();
  // Exactly these stores, made absolute now. Every listing repeats in its report what
  // `located` says could not be read while finding them.
  explicit HermesAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options = {},
                         ListingReport located = {});

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // Always a map; refs whose store or row is unknown get no entry.
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  void begin_scan() const override;
  void end_scan() const override;
  bool manages_parent_links() const override;
  std::vector<std::pair<std::string, std::string>> parent_links() const override;
  std::vector<std::string> data_roots() const override;
  // `root` itself when it is a regular file, else the stores under it.
  AdapterPtr with_custom_root(const std::string& root) const override;
  bool supports_individual_root_removal() const override;
  // Always an adapter, possibly over no store.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

  static SessionMeta build_meta(const HermesRow& row, const SessionFileRef& ref,
                                const std::vector<TranscriptMessage>& messages);
  std::pair<SessionMeta, std::vector<TranscriptMessage>> parse(const SessionFileRef& ref) const;

 private:
  HermesDb* db_of(const std::string& session_path) const;

  std::vector<std::unique_ptr<HermesDb>> dbs_;
  ListingReport located_;
  mutable StoreHandles stores_;
};

}  // namespace lirn
