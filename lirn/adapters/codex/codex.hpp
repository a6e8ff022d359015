#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/codex/threads.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// Reads Codex's store: one JSON-lines rollout per session below "sessions" (archived
// ones below "archived_sessions"), plain or zstd-compressed, and the thread table of
// "state_5.sqlite", which gives titles and metadata without parsing. The thread table
// is read once per scan, from one opening of the store, and kept behind its own lock;
// parses of different sessions may run on different threads.
class CodexAdapter final : public OneParseAdapter {
 public:
  // The Codex home of CODEX_HOME when it holds a sessions folder, else ".codex" under
  // the agent home.
  CodexAdapter();
  // The folders of a Codex home (or of a chosen root), both read; relative paths are
  // taken from the current folder now.
  CodexAdapter(std::string sessions_dir, std::string archived_dir, std::string state_db);

  const std::string& sessions_dir() const { return sessions_dir_; }
  const std::string& archived_dir() const { return archived_dir_; }
  const std::string& state_db() const { return state_db_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  // Also reports a state database that is there but cannot be read.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A rollout file; a ".zst" one only when its plain file is not a session file too.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // Thread-table metadata for the references it knows; none when the table cannot be read.
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  SessionMeta merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const override;
  // The rollout file, and its other name (plain or ".zst") when that file is there too.
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // The thread table is read anew in every scan.
  void begin_scan(const StopCheck& stop) const override;
  void end_scan() const override;
  std::vector<std::string> data_roots() const override;
  // A Codex home, its "sessions" or "archived_sessions" folder, or a bare folder of rollouts.
  AdapterPtr with_custom_root(const std::string& root) const override;
  // Always an adapter; a folder among `roots` is no longer read.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;

 private:
  std::string sessions_dir_;
  std::string archived_dir_;
  std::string state_db_;
  bool include_sessions_ = true;
  bool include_archived_ = true;
  mutable StoreHandles stores_{"codex", {}, {"threads"}};
  // The table of the current scan, or of the database as it was when last read.
  mutable MtimeCache<std::shared_ptr<const codex::ThreadTable>> threads_;

  std::shared_ptr<const codex::ThreadTable> thread_table() const;
};

}  // namespace lirn
