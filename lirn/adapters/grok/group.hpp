#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/sqlite.hpp"

// Grok Build worktree, temporary-checkout and subagent grouping: which project a
// session belongs to, and which sessions started which.
namespace lirn::grok {

struct WorktreeRow {
  std::string path;
  std::string source_repo;
  std::string repo_name;  // "" when unknown

  friend bool operator==(const WorktreeRow&, const WorktreeRow&) = default;
};

struct ParentRef {
  std::string parent;  // native id of the session that started the child
  std::string cwd;     // working directory of the project folder holding the parent

  friend bool operator==(const ParentRef&, const ParentRef&) = default;
};

// What the store records about worktrees and subagents at one moment. Immutable once
// built; shared between the adapter and parses in progress.
struct GroupCtx {
  std::vector<WorktreeRow> worktrees;  // in table order
  std::map<std::string, ParentRef> parents;  // child id -> first reference met
  std::optional<std::string> worktrees_error;  // why a worktree store that is there could not be read
  // ".cwd" and "meta.json" files, and "subagents" folders, that are there but could not be read.
  std::vector<UnreadablePath> unreadable;
};

// The worktree store of the Grok Build home `grok_root`.
std::string worktrees_db(const std::string& grok_root);

// Reads the worktree store under `grok_root` through `stores`, and every
// "subagents/*/meta.json" under `sessions_root`. Never fails: what cannot be read
// contributes nothing, and is named in the context when it is there.
std::shared_ptr<const GroupCtx> load_group_ctx(StoreHandles& stores, const std::string& sessions_root,
                                               const std::string& grok_root);

// The rows of the `worktrees` table with a path and a source checkout; rows whose
// path or source checkout are not text are skipped. Throws lirn::Error when the query
// fails.
std::vector<WorktreeRow> load_worktree_rows(sql::Connection& conn);

struct Project {
  std::string path;
  std::string name;

  friend bool operator==(const Project&, const Project&) = default;
};

// The project a session groups under.
Project canonical_project(std::string_view cwd, const std::vector<std::string>& remotes, const std::string& grok_root,
                          std::string_view native_id, const GroupCtx& ctx);

// ("grok:<child>", "grok:<parent>") for every reference with a parent other than the child.
std::vector<std::pair<std::string, std::string>> parent_links(const GroupCtx& ctx);

// Trailing "/" removed; "/private/var/…" made "/var/…".
std::string normalize_path(std::string_view path);
// The sibling folder named by the last component's part before its last "-pr-".
std::optional<std::string> ephemeral_plan_path(std::string_view cwd);
// The checkout folder of a remote that is an absolute path; none for other remotes.
std::optional<std::string> local_checkout_from_remote(std::string_view remote);
// The repository name a remote ends in; none when it gives none or holds an "@" there.
std::optional<std::string> repo_name_from_remote(std::string_view remote);

}  // namespace lirn::grok
