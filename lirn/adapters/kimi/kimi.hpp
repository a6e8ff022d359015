#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/kimi/parse.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// Reads Kimi Code's store: one folder per session two levels below "sessions", the main
// agent's wire log in "agents/main/wire.jsonl" and title and times in "state.json"
// there; working folders come from "session_index.jsonl", read again only when its
// modification time changes. Read-only; the cache guards itself.
class KimiAdapter final : public OneParseAdapter {
 public:
  // The default store: ".kimi-code/sessions" and ".kimi-code/session_index.jsonl"
  // under the agent home.
  KimiAdapter();
  // Relative paths are anchored at the current folder.
  KimiAdapter(std::string sessions_root, std::string session_index);

  const std::string& sessions_root() const { return sessions_root_; }
  const std::string& session_index() const { return session_index_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  // Also reports a session index that exists but cannot be read: its sessions would
  // lose their project folders.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // Only "<…>/session_*/agents/main/wire.jsonl"; the native id is the session folder's name.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The session folder (the file path itself when it lies in none).
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  std::vector<std::string> data_roots() const override;
  // `root`/sessions with `root`/session_index.jsonl when that folder exists; else
  // `root` with the index in its parent folder. The new adapter's cache is empty.
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The working folder recorded for a session id; "" when unknown.
  std::string cwd_for(const std::string& session_id) const;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;

 private:
  // file_ref, reporting a wire log that exists but cannot be examined.
  std::optional<SessionFileRef> wire_ref(const std::string& path, ListingReport& report) const;
  // The session index, read again only when its modification time changes.
  std::shared_ptr<const kimi::SessionIndex> index() const;

  std::string sessions_root_;
  std::string session_index_;
  // Shared, so a cache hit hands out the map without copying it.
  mutable MtimeCache<std::shared_ptr<const kimi::SessionIndex>> cwd_cache_;
};

}  // namespace lirn
