#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/openclaw/index.hpp"
#include "lirn/adapters/openclaw/rows.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_listing.hpp"

namespace lirn {

// Reads OpenClaw's state folder, read-only: per agent folder, the sessions of its
// SQLite store (named "<store>#<session id>") and the transcript files of its
// "sessions" folder. Store rows and "sessions.json" indexes are cached per file and
// read again when the file changes, and a scan opens each store once; the caches guard
// themselves, so one adapter can serve several threads.
class OpenclawAdapter final : public AgentAdapter {
 public:
  using Rows = std::shared_ptr<const ListedRows<openclaw::ClawRow, &openclaw::ClawRow::session_id>>;

  // The agents folder of the state folder found from OPENCLAW_STATE_DIR and the agent
  // home.
  OpenclawAdapter();
  // Reads the agents folder `agents_dir` (made absolute), with empty caches.
  explicit OpenclawAdapter(const std::string& agents_dir, StoreOpenOptions options = {});

  const std::string& agents_dir() const { return agents_dir_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  // A store, folder or row that exists but cannot be read is reported.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A transcript file in the "sessions" folder of one of this adapter's agent folders.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  void begin_scan(const StopCheck& stop) const override;
  void end_scan() const override;
  std::vector<std::string> data_roots() const override;
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The store's session rows (cached, found by id); absent when there is no store. Throws
  // lirn::Error when the store cannot be opened or queried.
  std::optional<Rows> rows(const std::string& store) const;
  // The row of the session `id` of `store` and the store open for reading it (see
  // session_row). Throws lirn::Error "cannot open openclaw store {store}" when it is
  // missing or cannot be opened, and the store's error when the row cannot be read; hold
  // it only while reading.
  SessionRow<openclaw::ClawRow, &openclaw::ClawRow::session_id> session_row(const std::string& store,
                                                                           const std::string& id) const;
  // The "sessions.json" entries of a sessions folder (cached); empty when the index is
  // missing or unusable. A file there that cannot be read is reported when `report`
  // is given.
  openclaw::SharedIndex session_index(const std::string& sessions_dir, ListingReport* report) const;

 private:
  template <class T>
  using CacheMap = std::unordered_map<std::string, std::shared_ptr<MtimeCache<T>>>;

  void list_store(const std::string& agent_dir, std::vector<SessionFileRef>& out, ListingReport& report) const;
  void list_transcripts(const std::string& agent_dir, std::vector<SessionFileRef>& out, ListingReport& report) const;
  template <class T>
  static std::shared_ptr<MtimeCache<T>> cache_of(std::mutex& mu, CacheMap<T>& map, const std::string& path);

  std::string agents_dir_;
  mutable StoreHandles stores_;
  mutable std::mutex row_caches_mu_;
  mutable CacheMap<Rows> row_caches_;
  mutable std::mutex indexes_mu_;
  mutable CacheMap<openclaw::SharedIndex> indexes_;
};

}  // namespace lirn
