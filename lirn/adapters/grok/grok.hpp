#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/grok/group.hpp"

namespace lirn {

// Reads Grok Build's store: one folder per session below a project folder in
// ".grok/sessions", holding "updates.jsonl" and "summary.json". Subagent sessions are
// linked to the session that started them; worktree and temporary checkouts group
// under their source project. The group context is rebuilt at every scan and guards
// itself.
class GrokAdapter final : public OneParseAdapter {
 public:
  // The default store: ".grok/sessions" under the agent home.
  GrokAdapter();
  // Relative roots are anchored at the current folder.
  GrokAdapter(std::string sessions_root, std::string grok_root);

  const std::string& sessions_root() const { return sessions_root_; }
  const std::string& grok_root() const { return grok_root_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  // Also reports a worktree store that is there but cannot be read.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // Only "<session>/updates.jsonl"; the native id is the session folder's name.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  // The session folder (the file path itself when it lies in none).
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  // Reads worktrees and subagents anew for the scan that starts.
  void begin_scan(const StopCheck& stop) const override;
  void end_scan() const override;
  bool manages_parent_links() const override;
  std::vector<std::pair<std::string, std::string>> parent_links() const override;
  // A change below a session's "subagents" folder inside the sessions root.
  bool is_parent_link_event(const std::string& path) const override;
  std::vector<std::string> data_roots() const override;
  // `root`/sessions when that folder exists; else `root` itself as sessions root, its
  // parent being the Grok Build home when `root` is named "sessions".
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The current group context, read on first use; stays valid while held.
  std::shared_ptr<const grok::GroupCtx> group_ctx() const;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;

 private:
  // file_ref, reporting an update stream that exists but cannot be examined.
  std::optional<SessionFileRef> updates_ref(const std::string& path, ListingReport& report) const;

  std::string sessions_root_;
  std::string grok_root_;
  mutable StoreHandles stores_{"grok-worktrees", {}, {"worktrees"}};
  mutable std::mutex ctx_mu_;
  mutable std::shared_ptr<const grok::GroupCtx> ctx_;
};

}  // namespace lirn
