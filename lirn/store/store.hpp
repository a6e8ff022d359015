#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A limit on the index reads of the calling thread. While one is in scope, every read
// of any Store on this thread stops with an error once the deadline has passed or
// `gone` answers true (asked from 100 ms after the budget starts, every 10 ms while a
// statement runs and before a read starts): SQLite's progress handler interrupts the
// statement. Waiting for a pooled reader connection counts against the deadline too.
// Budgets nest; the innermost one applies. Writes are never limited.
class ReadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadBudget(Clock::time_point deadline, std::function<bool()> gone = nullptr);
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // The budget of the calling thread, or null.
  static ReadBudget* current();
  // Whether a read must stop now; remembers why (expired or gone).
  bool should_stop();
  Clock::time_point deadline() const { return deadline_; }
  // Whether a read was stopped because the deadline passed, or because `gone` said so.
  bool expired() const { return expired_; }
  bool gone() const { return gone_; }

 private:
  Clock::time_point deadline_;
  std::function<bool()> gone_check_;
  Clock::time_point next_gone_check_{};
  bool expired_ = false;
  bool gone_ = false;
  ReadBudget* previous_;
};

struct LocationOverrides {
  std::vector<std::pair<AgentId, std::string>> custom_roots;
  std::vector<AgentId> removed_defaults;
  std::vector<std::pair<AgentId, std::string>> removed_default_roots;
};

// The most words a search text may hold, and the most agents or projects a filter may
// name: each word and item is a placeholder of the SQL text, so these bound the
// statements that requests can shape. Beyond them a search or listing fails with a
// clear message (kTooManyWords, kTooManyFilterItems) before any SQL is built.
inline constexpr size_t kMaxSearchWords = 32;
inline constexpr size_t kMaxFilterItems = 512;
inline constexpr std::string_view kTooManyWords = "a search takes at most 32 words";
inline constexpr std::string_view kTooManyFilterItems = "a filter takes at most 512 agents or projects";
// The number of words of a search text, as the searches split it.
size_t search_word_count(std::string_view text);
// The longest search text a client may send (the gateway's routes, the search tool): the
// full-text match of a text costs about 75 bytes of memory per byte, and more time to
// match, so a text of megabytes would take a hundred times its size.
inline constexpr size_t kMaxSearchBytes = 1024;

// How many read-only connections a store opens at most for its readers.
inline constexpr size_t kReaderPoolSize = 4;

// The handle on the index database. Shared by reference counting (std::shared_ptr);
// safe to use from several threads: writers serialise on the writer lock; each read
// takes a connection of its own from a small pool of read-only connections (opened as
// needed, up to kReaderPoolSize; WAL lets them read side by side) and waits only when
// all are busy. No operation holds the writer lock and a reader at once. An open Batch
// holds the writer lock across calls; its thread may still read.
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
  // The id the index keeps for itself, made by a writable open when it has no usable one
  // (usable_index_id); it names the index in the marks of its mirrors. None when it has
  // none (an index of an earlier version, opened read-only), it is not usable, or it
  // cannot be read.
  std::optional<std::string> index_id();
  // The index's id, made first when it has no usable one (a writable index only: an id
  // lost or changed while the index is open). Throws when it can be neither read nor made.
  std::string own_index_id();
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
  // The largest update time over every session; none when no session has a known one.
  std::optional<int64_t> latest_activity();
  // Whether the index holds any session (archived, child and remote ones included).
  bool has_sessions();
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
  // The full-text path of search_with: `match` is the FTS5 expression of the words.
  std::vector<SearchHit> full_text_hits(const std::string& match, const SearchFilter& filter, int64_t limit);

  // The writer lock guards its connection.
  struct Locked {
    std::mutex mutex;
    sql::Connection conn;
  };
  // The reader connections: idle ones wait here; a read leases one for its whole run.
  class ReaderPool {
   public:
    ReaderPool(std::string path, sql::Connection first);
    // An idle connection, a new one while fewer than the pool's size are open, or the
    // next one given back; throws when the thread's read budget runs out meanwhile.
    sql::Connection take();
    void give_back(sql::Connection conn);

   private:
    std::string path_;
    size_t max_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<sql::Connection> idle_;
    size_t open_ = 0;
  };
  // A leased reader connection, with the thread's read budget applied to it.
  class ReaderLease {
   public:
    explicit ReaderLease(ReaderPool& pool);
    ~ReaderLease();
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    sql::Connection& conn() { return conn_; }

   private:
    ReaderPool& pool_;
    sql::Connection conn_;
  };

  std::string path_;
  bool read_only_;
  Locked writer_;
  ReaderPool readers_;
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
    ReaderLease lease(readers_);
    return f(lease.conn());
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
