/*
 * Decides which project a Grok session groups under and which sessions started which.
 * load_group_ctx builds one GroupCtx from the worktree store's rows and from every subagent
 * meta.json under the sessions root, recording read failures in the context instead of throwing.
 * canonical_project then tries a fixed order of rules against that context: subagent ancestry,
 * worktree rows by path, a folder under the Grok worktrees directory, temporary checkouts through
 * their remotes or a "-pr-" sibling, and finally the working directory itself. parent_links turns
 * the same parent map into prefixed child/parent key pairs.
 */
#include "lirn/adapters/grok/group.hpp"

#include <algorithm>
#include <set>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/percent.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::grok {
namespace {

// Prepended to both ids in parent_links so the pairs use the same "grok:<id>" form as session
// keys.
constexpr std::string_view kKeyPrefix = "grok:";

// The content of a side file; none when it is not there or cannot be read (then named
// in `unreadable`).
std::optional<std::string> read_side_file(const std::string& path, std::vector<UnreadablePath>& unreadable) {
  try {
    return read_side_file_if_there(path);
  } catch (const std::exception& e) {
    // The exception's text is kept beside the path, so one bad file is reported but never stops
    // the load.
    unreadable.push_back({path, e.what()});
    return std::nullopt;
  }
}

// Keeps at least one character, so "/" stays "/" while "/g/worktrees//" becomes "/g/worktrees".
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string project_cwd(const std::string& project_dir, std::string_view folder_name,
                        std::vector<UnreadablePath>& unreadable) {
  // A ".cwd" file wins when it is valid UTF-8 and not blank; "  /real/dir\n" gives "/real/dir",
  // while " \n\t" falls through to the folder name.
  if (auto text = read_side_file(fs::join(project_dir, ".cwd"), unreadable); text && utf8::is_valid(*text)) {
    const auto trimmed = text::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The folder name is taken as a percent-encoded path, so "%2Fw%2Fapp" gives "/w/app"; a plain
  // name such as "spaces" comes back unchanged.
  return percent_decode(utf8::to_valid(folder_name));
}

// An id the mend rewrote names no session as written: it links nothing.
void add_parent(GroupCtx& ctx, const Json& meta, const char* key, const ParentRef& ref, const MendedStrings& mended) {
  const std::string* id = json::string_member(meta, key);
  // emplace never overwrites, so when two meta files name the same child the first one read keeps
  // it.
  if (id != nullptr && !id->empty() && !mended.contains(*id)) ctx.parents.emplace(*id, ref);
}

// Walks sessions_root/<project>/<session>/subagents/<agent>/meta.json, mapping each child id found
// in a meta file to its parent and its project's working directory.
void load_parents(const std::string& sessions_root, GroupCtx& ctx) {
  for (const auto& project : entry_names(sessions_root)) {
    const std::string project_dir = fs::join(sessions_root, project);
    if (!fs::is_directory(project_dir)) continue;
    // Only the parents of subagents need the project's folder: its ".cwd" is read for the first.
    std::optional<std::string> cwd;
    for (const auto& session : entry_names(project_dir)) {
      const std::string subagents = fs::join(fs::join(project_dir, session), "subagents");
      if (!fs::is_directory(subagents)) continue;
      const std::string session_name = utf8::to_valid(session);
      ListingReport listing;
      const auto agents = entry_names(subagents, listing);
      // Only the listing of each subagents folder reports unreadable entries into the context.
      ctx.unreadable.insert(ctx.unreadable.end(), listing.unreadable().begin(), listing.unreadable().end());
      for (const auto& agent : agents) {
        MendedStrings mended;
        const auto meta =
            read_json_side_file(fs::join(fs::join(subagents, agent), "meta.json"), ctx.unreadable, &mended);
        if (!meta) continue;
        if (!cwd) cwd = project_cwd(project_dir, project, ctx.unreadable);
        // A project whose directory resolves to empty contributes no parent references at all.
        if (cwd->empty()) continue;
        const std::string* parent = json::string_member(*meta, "parent_session_id");
        const bool named = parent != nullptr && !parent->empty() && !mended.contains(*parent);
        // The parent is parent_session_id when it is usable, otherwise the session folder that
        // holds the subagents folder: meta {"child_session_id":"c3","parent_session_id":"p9"}
        // gives p9, and one without a parent under "s1" gives s1.
        const ParentRef ref{named ? *parent : session_name, *cwd};
        // Both id keys register the same reference, so
        // {"child_session_id":"c1","subagent_id":"c2"} maps c1 and c2 to one parent.
        add_parent(ctx, *meta, "child_session_id", ref, mended);
        add_parent(ctx, *meta, "subagent_id", ref, mended);
      }
    }
  }
}

Project from_row(const WorktreeRow& row) {
  // Without a repo name the name comes from the source checkout's path, e.g. "/src/app" gives
  // "app".
  return {row.source_repo, !row.repo_name.empty() ? row.repo_name : project_name_of(row.source_repo)};
}

// Climbs the parent chain while each parent is itself a child, so the project is the one of the
// topmost known ancestor. For grandchild→child→root it stops at child's reference
// {"root","/proj/root"}. For the cycle c1→c2→c1 the visited set ends the loop with c2's reference,
// giving "/p/c2".
std::optional<Project> subagent_project(std::string_view native_id, const GroupCtx& ctx) {
  if (native_id.empty() || ctx.parents.empty()) return std::nullopt;
  std::set<std::string> visited;
  std::string current(native_id);
  const ParentRef* found = nullptr;
  while (visited.insert(current).second) {
    const auto it = ctx.parents.find(current);
    if (it == ctx.parents.end()) break;
    found = &it->second;
    if (!ctx.parents.contains(found->parent)) break;
    current = found->parent;
  }
  // An empty parent or directory (e.g. an orphan with parent "") yields none, so the session falls
  // through to the path rules.
  if (found == nullptr || found->parent.empty() || found->cwd.empty()) return std::nullopt;
  return Project{found->cwd, project_name_of(found->cwd)};
}

// Whether `path` names, as text, the file system's root ("/", "//", "/.", "/..") or
// nothing: every folder lies below it.
bool names_root(std::string_view path) {
  const auto parts = fs::path_components(path);
  const auto up = [](std::string_view part) { return part == ".."; };
  // normalize_path turns "/" into "", so the empty case is what keeps a bare-root row from being
  // skipped as a real worktree.
  return parts.empty() || (parts.front() == "/" && std::all_of(parts.begin() + 1, parts.end(), up));
}

std::optional<Project> worktree_by_path(std::string_view cwd, const GroupCtx& ctx) {
  // Both sides go through normalize_path, so a row "/private/var/wt/feature/" matches a cwd
  // "/var/wt/feature".
  const std::string w = normalize_path(cwd);
  // Rows are tried in table order and the first match wins.
  for (const auto& row : ctx.worktrees) {
    const std::string n = normalize_path(row.path);
    // A worktree at the root would claim every session, related or not.
    if (names_root(n)) continue;
    // Matches the worktree itself or anything below it on a component boundary:
    // "/var/wt/feature/sub" matches "/var/wt/feature", but "/var/wt/feature-2" does not, since the
    // character after the prefix is '-'.
    if (w == n || (w.size() > n.size() && w.starts_with(n) && w[n.size()] == '/')) return from_row(row);
  }
  return std::nullopt;
}

// The first component below grok root / "worktrees", when the folder lies there.
std::optional<std::string> worktree_name(std::string_view cwd, const std::string& grok_root) {
  // With grok_root "/home/u/.grok" the base is "/home/u/.grok/worktrees/", always with exactly one
  // trailing slash.
  const std::string base = std::string(trim_trailing_slashes(fs::join(grok_root, "worktrees"))) + "/";
  if (!cwd.starts_with(base)) return std::nullopt;
  std::string_view rest = cwd.substr(base.size());
  // Keeps only the first component: "named/y" gives "named"; a cwd equal to the base itself gives
  // empty and so none.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty() || !utf8::is_valid(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<Project> worktree_by_name(const std::string& name, const GroupCtx& ctx) {
  const std::string suffix = "/worktrees/" + name;
  for (const auto& row : ctx.worktrees) {
    const std::string n = normalize_path(row.path);
    // A row matches when "/worktrees/<name>" is a whole component of its path or its repo name
    // equals the folder name; "github-lib" matches row "/elsewhere" only through its repo name.
    if (n.find(suffix + "/") != std::string::npos || n.ends_with(suffix) || row.repo_name == name) {
      return from_row(row);
    }
  }
  return std::nullopt;
}

// A temporary checkout has a last component starting with "wt-" and lies under one of the
// temporary-directory markers checked below.
bool is_temporary_checkout(std::string_view cwd) {
  const auto last = final_component(cwd);
  if (!last || !utf8::is_valid(*last) || !last->starts_with("wt-")) return false;
  return cwd.find("/T/grok-") != std::string_view::npos || cwd.find("/var/folders/") != std::string_view::npos ||
         cwd.find("/tmp/") != std::string_view::npos;
}

// Only the first non-empty remote decides: an absolute path gives its checkout folder, otherwise
// its repository name under a "git-remote:" path; {"", "git@host:dev/repo.git"} gives
// {"git-remote:repo","repo"}.
std::optional<Project> temporary_checkout(const std::vector<std::string>& remotes) {
  for (const auto& remote : remotes) {
    if (remote.empty()) continue;
    if (auto local = local_checkout_from_remote(remote)) return Project{*local, project_name_of(*local)};
    if (auto name = repo_name_from_remote(remote)) return Project{"git-remote:" + *name, *name};
    // A first non-empty remote that yields nothing ends the search; later remotes are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Collects worktree rows whose path and source repository are text; the query's empty-string
// filters alone would not drop an integer path such as 7 or a blob.
std::vector<WorktreeRow> load_worktree_rows(sql::Connection& conn) {
  std::vector<WorktreeRow> rows;
  auto stmt = conn.prepare("SELECT path, source_repo, repo_name FROM worktrees WHERE path != '' AND source_repo != ''");
  while (stmt.step()) {
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
    WorktreeRow row{utf8::to_valid(stmt.text_view(0)), utf8::to_valid(stmt.text_view(1)), ""};
    // A repo name that is NULL or not text is left as "".
    if (stmt.column_type(2) == SQLITE_TEXT) row.repo_name = utf8::to_valid(stmt.text_view(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string worktrees_db(const std::string& grok_root) { return fs::join(grok_root, "worktrees.db"); }

std::shared_ptr<const GroupCtx> load_group_ctx(StoreHandles& stores, const std::string& sessions_root,
                                               const std::string& grok_root) {
  auto ctx = std::make_shared<GroupCtx>();
  try {
    // When the lease gives nothing, the worktree list stays empty and no error is recorded.
    if (const auto lease = stores.lease(worktrees_db(grok_root))) ctx->worktrees = load_worktree_rows(lease->conn());
  } catch (const std::exception& e) {
    // Any failure leaves no rows and keeps the full message, and parent loading below still runs.
    ctx->worktrees.clear();
    ctx->worktrees_error = full_text(e);
  }
  load_parents(sessions_root, *ctx);
  return ctx;
}

Project canonical_project(std::string_view cwd, const std::vector<std::string>& remotes, const std::string& grok_root,
                          std::string_view native_id, const GroupCtx& ctx) {
  // Subagent ancestry comes first, so a child session groups with its root parent even when its
  // own cwd is empty or different.
  if (auto p = subagent_project(native_id, ctx)) return *p;
  // Checked only after ancestry, so an empty cwd still groups a known subagent.
  if (cwd.empty()) return {"", "Unknown project"};
  if (auto p = worktree_by_path(cwd, ctx)) return *p;
  if (const auto name = worktree_name(cwd, grok_root)) {
    if (auto p = worktree_by_name(*name, ctx)) return *p;
    // A worktree folder with no matching row is its own project; every remote is tried here,
    // unlike temporary_checkout, and the first repository name wins.
    Project out{utf8::to_valid(fs::join(fs::join(grok_root, "worktrees"), *name)), ""};
    for (const auto& remote : remotes) {
      if (auto repo = repo_name_from_remote(remote)) {
        out.name = *repo;
        return out;
      }
    }
    // Strips the seven characters of "github-", so "github-tool" with no usable remote is named
    // "tool".
    out.name = name->starts_with("github-") ? name->substr(7) : *name;
    return out;
  }
  if (is_temporary_checkout(cwd)) {
    if (auto p = temporary_checkout(remotes)) return *p;
    // When the remotes give nothing, "/tmp/b/wt-fix-pr-7" groups under its sibling
    // "/tmp/b/wt-fix".
    if (auto plan = ephemeral_plan_path(cwd)) return {*plan, project_name_of(*plan)};
  }
  // Every other cwd is its own project, named by its last component.
  return {std::string(cwd), project_name_of(cwd)};
}

std::vector<std::pair<std::string, std::string>> parent_links(const GroupCtx& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [child, ref] : ctx.parents) {
    // Empty parents and self-links produce no pair; output follows the map's child-id order.
    if (ref.parent.empty() || ref.parent == child) continue;
    out.emplace_back(std::string(kKeyPrefix) + child, std::string(kKeyPrefix) + ref.parent);
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Drops the eight characters of "/private", so "/private/var/x" becomes "/var/x";
  // "/private/tmp/x" is untouched.
  if (path.starts_with("/private/var/")) path.remove_prefix(8);
  return std::string(path);
}

std::optional<std::string> ephemeral_plan_path(std::string_view cwd) {
  const auto last = final_component(cwd);
  const auto parent = parent_of(cwd);
  if (!last || !utf8::is_valid(*last) || !parent) return std::nullopt;
  // Cuts at the last "-pr-": "app-pr-1-pr-2" gives "app-pr-1", a name without it keeps its own
  // folder, and "/" has no last component, so none.
  const size_t cut = last->rfind("-pr-");
  const std::string_view base = cut == std::string_view::npos ? *last : last->substr(0, cut);
  return utf8::to_valid(fs::join(*parent, base));
}

std::optional<std::string> local_checkout_from_remote(std::string_view remote) {
  if (!remote.starts_with("/")) return std::nullopt;
  constexpr std::string_view kOrigin = ".origin.git";
  constexpr std::string_view kGit = ".git";
  // ".origin.git" is tested before ".git", which it also ends with; otherwise
  // "/src/app.origin.git" would give "/src/app.origin". The size checks keep something left, so
  // "/.git" gives "/".
  if (remote.size() > kOrigin.size() && remote.ends_with(kOrigin)) {
    return std::string(remote.substr(0, remote.size() - kOrigin.size()));
  }
  if (remote.size() > kGit.size() && remote.ends_with(kGit)) {
    return std::string(remote.substr(0, remote.size() - kGit.size()));
  }
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  return std::string(remote);
}

std::optional<std::string> repo_name_from_remote(std::string_view remote) {
  // For a path remote the name is the checkout's last component; "/.git" gives "/", which has
  // none, so none.
  if (const auto local = local_checkout_from_remote(remote)) {
    const auto last = final_component(*local);
    if (!last) return std::nullopt;
    return utf8::to_valid(*last);
  }
  std::string_view s = text::trim(remote);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  const size_t cut = s.find_last_of("/:");
  const std::string_view part = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (part.empty() || part.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(part);
}

}  // namespace lirn::grok
