#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/store/insights.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {

// The default index path: "lirn/lirn.db" in the user's data directory (adopting a
// legacy index once). Never fails.
std::string default_db_path();
// The given path unchanged, else default_db_path().
std::string path_or_default(const std::optional<std::string>& path);

// Connection helpers: read-write with schema and migrations, or read-only without.
sql::Connection open_conn(const std::string& path);
sql::Connection open_conn_ro(const std::string& path);
// Whether the `sessions` table has a column of that name.
bool table_has_column(sql::Connection& conn, const std::string& column);

struct KnownFile {
  int64_t mtime = 0;
  int64_t size = 0;
  std::string key;
  friend bool operator==(const KnownFile&, const KnownFile&) = default;
};

struct LocationOverrides {
  std::vector<std::pair<AgentId, std::string>> custom_roots;
  std::vector<AgentId> removed_defaults;
  std::vector<std::pair<AgentId, std::string>> removed_default_roots;
};

// The handle on the index database. Shared by reference counting (std::shared_ptr);
// safe to use from several threads: writers serialise on the writer lock, readers on
// the reader lock, and no operation holds both. An open Batch holds the writer lock
// across calls; its thread may still read.
class Store {
 public:
  static std::shared_ptr<Store> open(const std::string& path);
  static std::shared_ptr<Store> open_read_only(const std::string& path);

  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // --- Session writes, removal and tombstones --------------------------------------
  bool write_session_guarded(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units);
  // Upserts each row's metadata (no guard, messages untouched) in one transaction.
  // A row whose source is stored under another key is skipped; the skipped keys are returned.
  std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch);
  void remove_sessions(const std::vector<std::string>& keys, bool tombstone);
  void remove_session(const std::string& key, bool tombstone);
  void restore_session(const std::string& key);
  bool is_tombstoned(const std::string& file_path);
  bool is_key_tombstoned(const std::string& key);
  // As is_tombstoned / is_key_tombstoned, but a failed query throws the database's
  // error instead of answering false.
  bool check_tombstoned(const std::string& file_path);
  bool check_key_tombstoned(const std::string& key);
  std::map<std::string, KnownFile> known_files();
  std::vector<std::pair<std::string, std::string>> session_sources_for_agent(AgentId agent);
  std::map<std::string, std::string> parent_links_for_agent(AgentId agent);
  bool replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links);
  bool needs_grok_parent_backfill();
  void finish_grok_parent_backfill();

  // --- User marks, remote hosts, location settings ---------------------------------
  void set_user_data(const std::string& key, std::optional<bool> favorite, std::optional<bool> pinned);
  std::vector<std::pair<std::string, int64_t>> list_hidden_session_keys();
  void add_remote_host(const std::string& name);
  void remove_remote_host(const std::string& name);
  void set_remote_host_enabled(const std::string& name, bool enabled);
  void record_remote_sync(const std::string& name, const std::optional<std::string>& error);
  void remove_remote_sessions(const std::string& host);
  std::vector<RemoteHost> list_remote_hosts();
  std::vector<std::string> enabled_remote_host_names();  // never fails
  std::map<std::string, int64_t> host_counts();
  std::vector<std::pair<std::string, std::string>> remote_project_paths();
  std::vector<std::pair<std::string, std::string>> list_custom_roots();
  std::vector<std::string> list_removed_defaults();
  std::vector<std::pair<std::string, std::string>> list_removed_default_roots();
  std::vector<std::pair<std::string, std::string>> list_disabled_locations();
  LocationOverrides location_overrides();  // never fails

  // --- Listing and lookup ----------------------------------------------------------
  std::pair<std::vector<SessionMeta>, int64_t> list_sessions(const SessionFilter& filter);
  std::optional<SessionMeta> get_session(const std::string& key);
  std::vector<SessionMeta> find_by_native_id(const std::string& native_id);
  std::optional<int64_t> latest_activity();
  std::vector<ProjectInfo> list_projects(bool include_archived);
  std::vector<SessionMeta> search_session_page(const std::string& query, int64_t limit, int64_t offset);
  std::map<std::string, int64_t> agent_counts();

  // --- Full-text search and statistics --------------------------------------------
  // (hits, fallback flag): the flag is true when the substring fallback answered.
  std::pair<std::vector<SearchHit>, bool> search_with(const std::string& query, const SearchFilter& filter);
  InsightsData insights(const civil::Date& today);

  // Many session writes in one transaction (lirn/store/batch.hpp).
  class Batch;

  Store(std::string path, sql::Connection writer, sql::Connection reader, bool read_only);

 private:
  // Each lock guards its connection; an operation takes exactly one of them.
  struct Locked {
    std::mutex mutex;
    sql::Connection conn;
  };
  std::string path_;
  bool read_only_;
  Locked writer_;
  Locked reader_;
  // The thread whose open Batch holds the writer lock: its other writes would wait
  // for themselves, so they fail instead.
  std::atomic<std::thread::id> batch_thread_{};

  template <class F>
  decltype(auto) with_writer(F&& f) {
    if (batch_thread_.load() == std::this_thread::get_id()) throw Error("the index is held by an open write batch");
    std::lock_guard lock(writer_.mutex);
    return f(writer_.conn);
  }
  template <class F>
  decltype(auto) with_reader(F&& f) {
    std::lock_guard lock(reader_.mutex);
    return f(reader_.conn);
  }
};

// Free functions of the listing module.
SessionMeta row_to_meta(const sql::Statement& row);
std::string escape_like(std::string_view text);
std::string placeholders(size_t count);
void push_session_filters(const SessionFilter& filter, const std::string& activity_expr,
                          std::vector<std::string>& clauses, std::vector<sql::Value>& params);

// Runs inside the caller's transaction: one whole session, or its `sessions` row alone.
void write_session_tx(sql::Connection& conn, const SessionMeta& meta, int64_t mtime,
                      const std::vector<IndexUnit>& units);
void upsert_session(sql::Connection& conn, const SessionMeta& meta, int64_t mtime);

}  // namespace lirn
