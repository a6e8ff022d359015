#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// Reads Gemini CLI's chat sessions: "<tmp root>/<project folder>/chats/session-*.jsonl",
// the sessions of subagents as "chats/<parent session id>/<session id>.jsonl" (linked
// to their parent), and "projects.json", which names the working directory of each
// project folder. Read-only; the working-directory map is cached behind its own lock,
// keyed by the projects file's modification time.
class GeminiAdapter final : public OneParseAdapter {
 public:
  // ".gemini/tmp" and ".gemini/projects.json" under the agent home.
  GeminiAdapter();
  // Relative paths are taken from the current folder now.
  GeminiAdapter(std::string tmp_root, std::string projects_file);

  const std::string& projects_file() const { return projects_file_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // A "session-*.jsonl" file inside a "chats" folder, or a subagent's file in a folder
  // inside it; none for any other path.
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  bool manages_parent_links() const override;
  // (subagent session key, parent session key) for every subagent file listed now.
  std::vector<std::pair<std::string, std::string>> parent_links() const override;
  bool is_parent_link_event(const std::string& path) const override;
  std::vector<std::string> data_roots() const override;
  // `root`/tmp with `root`/projects.json when "tmp" is a folder there; else `root` as
  // the tmp root with "projects.json" beside it.
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The working directory of the project a session file lies in; "" when unknown.
  std::string cwd_for(const std::string& session_path) const;

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override;

 private:
  // The projects file as read: the working directory of each project folder, and why a
  // file that is there could not be read ("" when it could, or is not there).
  struct ProjectDirs {
    std::map<std::string, std::string> dirs;
    std::string error;
  };
  std::shared_ptr<const ProjectDirs> project_dirs() const;

  std::string tmp_root_;
  std::string projects_file_;
  mutable MtimeCache<std::shared_ptr<const ProjectDirs>> cwd_cache_;
};

}  // namespace lirn
