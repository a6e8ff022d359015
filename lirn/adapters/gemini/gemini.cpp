/*
 * Finds this agent's session logs under its tmp root and reads them. A main session is a
 * "session-*" file in a project's "chats" folder; a subagent's log sits one folder deeper, in a
 * folder named after its parent session. A log's working directory is looked up in the projects
 * file by the project folder's name. The parsed map is cached against that file's mtime, so each
 * lookup rereads it only when the mtime changes. Parsing is delegated to the gemini parse module
 * and combined with that directory into the session's meta. Parent links pair each subagent's key
 * with the key built from its folder's name.
 */
#include "lirn/adapters/gemini/gemini.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/gemini/parse.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kSessionPrefix = "session-";

// Only the prefix is checked; the extension is not looked at here.
bool is_session_name(std::string_view name) {
  return name.size() > 7 && text::starts_with(name, kSessionPrefix);
}

// A subagent's file, "<session id>.jsonl" in the folder named after its parent.
bool is_subagent_name(std::string_view name) {
  // Excludes main-session names and hidden files beginning with '.'.
  return text::ends_with(name, kJsonl) && !text::starts_with(name, kSessionPrefix) && !name.starts_with('.');
}

// The parent session id of a subagent's file ("…/chats/<parent id>/<session id>.jsonl");
// none for any other path.
std::optional<std::string_view> subagent_parent(std::string_view path) {
  // Trace: ".../chats/abc/def.jsonl" gives the name "def.jsonl", the folder ".../chats/abc" and
  // its parent ".../chats", which is named "chats", so the result is "abc". A "session-x.jsonl" in
  // the same place gives none.
  const auto name = final_component(path);
  if (!name || !is_subagent_name(*name)) return std::nullopt;
  const auto folder = parent_of(path);
  const auto chats = folder ? parent_of(*folder) : std::nullopt;
  const auto chats_name = chats ? final_component(*chats) : std::nullopt;
  if (!chats_name || *chats_name != "chats") return std::nullopt;
  return final_component(*folder);
}

}  // namespace

GeminiAdapter::GeminiAdapter()
    : GeminiAdapter(fs::join(agent_home(), ".gemini/tmp"), fs::join(agent_home(), ".gemini/projects.json")) {}

// Both paths are stored in absolute form, which the ownership checks and lookups below compare
// against.
GeminiAdapter::GeminiAdapter(std::string tmp_root, std::string projects_file)
    : tmp_root_(fs::absolute_path(tmp_root)), projects_file_(fs::absolute_path(projects_file)) {}

AgentId GeminiAdapter::agent() const { return AgentId::Gemini; }

std::vector<SessionFileRef> GeminiAdapter::list_session_files(ListingReport& report) const {
  // The "session-*" files of every "chats" folder, and in a folder named after a session
  // the sessions of that session's subagents.
  const ListingRules chats{.folders = {"*", "chats"}, .below = 1};
  // Depth 0 is a chats folder itself, where only session names count. Depth 1 is the folder below
  // it, where only subagent names count. The native id is the file name's stem, made valid UTF-8.
  auto refs = list_files(tmp_root_, chats, [](const FoundFile& f) -> std::optional<SessionFileRef> {
    if (f.depth == 0 ? !is_session_name(f.name) : !is_subagent_name(f.name)) return std::nullopt;
    return stat_ref(AgentId::Gemini, utf8::to_valid(jsonl_stem(f.name, JsonlEndings::Every)), f.path, f.st);
  }, report);
  // The projects file is read during listing so that its read error is reported together with the
  // listing.
  if (const auto read = project_dirs(); read && !read->error.empty()) report.unreadable(projects_file_, read->error);
  return refs;
}

std::optional<SessionFileRef> GeminiAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  const auto name = final_component(text);
  if (!name) return std::nullopt;
  // A session name counts only when "/chats/" appears in the path; anything else must pass the
  // subagent path check instead.
  const bool session = is_session_name(*name) && text.find("/chats/") != std::string::npos;
  if (!session && !subagent_parent(text)) return std::nullopt;
  return default_file_ref(AgentId::Gemini, path);
}

std::string GeminiAdapter::cwd_for(const std::string& session_path) const {
  // Trace: for ".../tmp/proj/chats/session-1.jsonl", the chats folder is ".../tmp/proj/chats" and
  // its parent's name "proj" is looked up. The result is "" when any step fails or the name is not
  // in the map.
  auto chats = parent_of(session_path);
  // A subagent's file lies one folder deeper, in its parent session's folder.
  if (chats && subagent_parent(session_path)) chats = parent_of(*chats);
  const auto project_dir = chats ? parent_of(*chats) : std::nullopt;
  const auto folder = project_dir ? final_component(*project_dir) : std::nullopt;
  if (!folder) return "";
  const auto read = project_dirs();
  if (!read) return "";
  const auto it = read->dirs.find(utf8::to_valid(*folder));
  return it == read->dirs.end() ? "" : it->second;
}

std::shared_ptr<const GeminiAdapter::ProjectDirs> GeminiAdapter::project_dirs() const {
  const auto info = fs::file_info(projects_file_);
  // The cached map is keyed on the file's mtime, and 0 is used when the file cannot be stat'ed.
  const int64_t stamp = info ? info->mtime_ms : 0;
  const auto read = cwd_cache_.get_or_try_build(stamp, [this] {
    ProjectDirs out;
    std::optional<std::string> text;
    try {
      // A pipe or a huge file in its place must not stall the scan.
      text = read_side_file_if_there(projects_file_);
    } catch (const std::exception& e) {
      // A read failure still produces a map, empty but carrying the error, which the listing then
      // reports.
      out.error = e.what();  // every project is left without a directory
    }
    if (text) out.dirs = gemini::project_dirs_from_json(*text);
    return std::optional(std::make_shared<const ProjectDirs>(std::move(out)));
  });
  return read.value_or(nullptr);
}

SessionParse GeminiAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  // The purpose decides image handling, and lines the parser skipped are reported as unknown
  // lines.
  auto parsed = gemini::parse_gemini_jsonl(ref.path, images_for(purpose));
  return {.meta = gemini::build_meta(ref, parsed, cwd_for(ref.path)),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped};
}

bool GeminiAdapter::manages_parent_links() const { return true; }

std::vector<std::pair<std::string, std::string>> GeminiAdapter::parent_links() const {
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& ref : list_session_files()) {
    if (const auto parent = subagent_parent(ref.path)) {
      // The child's key uses its native id, and the parent's key uses the folder name made valid
      // UTF-8.
      links.emplace_back(session_key(AgentId::Gemini, "", ref.native_id),
                         session_key(AgentId::Gemini, "", utf8::to_valid(*parent)));
    }
  }
  return links;
}

bool GeminiAdapter::is_parent_link_event(const std::string& path) const {
  if (!path_owns(tmp_root_, path)) return false;
  // Subagent sessions are files in a folder inside "chats".
  const size_t chats = path.find("/chats/");
  // The 7 skips over "/chats/". Another '/' after it means the path lies inside a folder within
  // chats, as in ".../chats/abc/def.jsonl".
  return chats != std::string::npos && path.find('/', chats + 7) != std::string::npos;
}

std::vector<std::string> GeminiAdapter::data_roots() const { return {tmp_root_}; }

AdapterPtr GeminiAdapter::with_custom_root(const std::string& root) const {
  // The custom root supplies both the "tmp" folder and the "projects.json" side file.
  auto [tmp, projects] = store_with_side_file(root, "tmp", "projects.json");
  return std::make_unique<GeminiAdapter>(std::move(tmp), std::move(projects));
}

}  // namespace lirn
