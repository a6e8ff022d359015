/*
 * Finds the Qoder project store, lists its JSON-lines transcripts as session references and builds
 * session metadata from a parsed transcript. The adapter holds only its root, and listing,
 * file_ref and session_paths all work from it. parse runs parse_qoder_jsonl on a reference and
 * hands the result to build_meta. default_root is chosen once, when the no-argument constructor
 * runs.
 */
#include "lirn/adapters/qoder/qoder.hpp"

#include <algorithm>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// The config folder is listed in full only to learn whether it holds a session. An unset or empty
// variable, or a folder with no session, falls back to the home store, which is returned without
// being checked.
std::string default_root() {
  if (const auto dir = fs::env_non_empty("QODER_CONFIG_DIR")) {
    std::string candidate = fs::join(fs::absolute_normal_path(*dir), "projects");
    ListingReport ignored;  // only a candidate that holds sessions is taken
    if (!qoder::list_refs(candidate, ignored).empty()) return candidate;
  }
  return fs::join(agent_home(), ".qoder/projects");
}

}  // namespace

namespace qoder {

std::vector<SessionFileRef> list_refs(const std::string& root, ListingReport& report) {
  // Files as default_file_ref takes them: links followed, names beginning with "." left out.
  const ListingRules rules{
      .below = 1, .file_links = fs::Follow::Links, .hidden = HiddenNames::Skip, .order = ListingOrder::ByPath};
  // below = 1 takes the root and one folder level, so p1/deep/s.jsonl is not listed. The native id
  // is the name without its extension, so z.jsonl gives z.
  return list_files(root, rules, [](const FoundFile& f) {
    return stat_ref(AgentId::Qoder, utf8::to_valid(jsonl_stem(f.name)), f.path, f.st);
  }, report);
}

SessionMeta build_meta(const SessionFileRef& ref, const QoderParse& parse) {
  SessionMeta meta = session_meta_of(AgentId::Qoder, ref, ref.native_id, parse.messages);
  // The first candidate whose cleaned form is non-empty wins. A custom title of only
  // "<command-name>" cleans to nothing, so it falls through to the ai title, then the last prompt,
  // then the messages.
  for (const std::string* candidate : {&parse.custom_title, &parse.ai_title, &parse.last_prompt}) {
    if (candidate->empty()) continue;
    if (auto title = clean_title_candidate(*candidate); !title.empty()) {
      meta.title = std::move(title);
      break;
    }
  }
  if (meta.title.empty()) meta.title = session_title("", parse.messages);
  set_project(meta, parse.cwd);
  meta.git_branch = parse.git_branch;
  meta.model = parse.model;
  const int64_t file_ms = file_time(ref);
  // A session with no record times takes the file's mtime for both ends. A file written after its
  // last record reports the file time as updated_at.
  meta.created_at = parse.created > 0 ? parse.created : file_ms;
  meta.updated_at = std::max(parse.updated, file_ms);
  // Zero tokens leave tokens_used unset rather than 0.
  if (parse.tokens > 0) meta.tokens_used = parse.tokens;
  return meta;
}

}  // namespace qoder

QoderAdapter::QoderAdapter() : QoderAdapter(default_root()) {}

QoderAdapter::QoderAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId QoderAdapter::agent() const { return AgentId::Qoder; }

std::vector<SessionFileRef> QoderAdapter::list_session_files(ListingReport& report) const {
  return qoder::list_refs(root(), report);
}

std::optional<SessionFileRef> QoderAdapter::file_ref(const std::string& path) const {
  // The root is absolute, so its key keeps no "." component. A "/" is added rather than
  // asking path_owns, which also takes a "#" after the root, and no file is named so.
  std::string inside = fs::path_key(root());
  // Example: root /r and path /r/a/b/s.jsonl give rest a/b/s.jsonl, first a and second b/s.jsonl.
  // That second part holds a slash, so the path is refused. /rx/s.jsonl fails the prefix test
  // because of the added slash.
  if (!inside.ends_with('/')) inside += '/';
  const std::string key = fs::path_key(path);
  if (!key.starts_with(inside)) return std::nullopt;
  const std::string_view rest = std::string_view(key).substr(inside.size());
  const size_t slash = rest.find('/');
  const std::string_view first = rest.substr(0, slash);
  const std::string_view second = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // At most one folder down; "..", when not resolved, would lead out of the root.
  if (second.find('/') != std::string_view::npos || first == ".." || second == "..") return std::nullopt;
  return default_file_ref(AgentId::Qoder, path);
}

SessionParse QoderAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = qoder::parse_qoder_jsonl(ref.path, images_for(purpose));
  return {.meta = qoder::build_meta(ref, parsed),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped};
}

std::vector<std::string> QoderAdapter::session_paths(const SessionMeta& meta) const {
  std::vector<std::string> paths{meta.file_path};
  const auto parent = parent_of(meta.file_path);
  // is_plain_name keeps an id such as ../other from naming a folder outside the transcript's
  // folder. A folder that does not exist adds nothing.
  if (!is_plain_name(meta.native_id) || !parent) return paths;
  const std::string folder = fs::join(*parent, meta.native_id);
  if (fs::is_directory(folder)) paths.push_back(utf8::to_valid(folder));
  return paths;
}

AdapterPtr QoderAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<QoderAdapter>(store_folder(root, {"projects"}));
}

}  // namespace lirn
