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

// The components of a path: "/" first for an absolute one, then the names between
// slashes, without empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string default_root() {
  if (const auto dir = fs::env_non_empty("QODER_CONFIG_DIR")) {
    std::string candidate = fs::join(fs::absolute_path(*dir), "projects");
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
  return list_files(root, rules, [](const FoundFile& f) {
    return stat_ref(AgentId::Qoder, utf8::to_valid(jsonl_stem(f.name)), f.path, f.st);
  }, report);
}

SessionMeta build_meta(const SessionFileRef& ref, const QoderParse& parse) {
  SessionMeta meta = session_meta_of(AgentId::Qoder, ref, ref.native_id, parse.messages);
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
  meta.created_at = parse.created > 0 ? parse.created : ref.mtime_ms;
  meta.updated_at = std::max(parse.updated, ref.mtime_ms);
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
  const auto root_parts = components(root());
  const auto path_parts = components(path);
  if (path_parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
    return std::nullopt;
  }
  const size_t rest = path_parts.size() - root_parts.size();
  if (rest > 2) return std::nullopt;
  // "..", when not resolved, would lead out of the root.
  if (std::find(path_parts.begin() + static_cast<ptrdiff_t>(root_parts.size()), path_parts.end(), "..") !=
      path_parts.end()) {
    return std::nullopt;
  }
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
  if (!is_plain_name(meta.native_id) || !parent) return paths;
  const std::string folder = fs::join(*parent, meta.native_id);
  if (fs::is_directory(folder)) paths.push_back(utf8::to_valid(folder));
  return paths;
}

AdapterPtr QoderAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<QoderAdapter>(store_folder(root, {"projects"}));
}

}  // namespace lirn
