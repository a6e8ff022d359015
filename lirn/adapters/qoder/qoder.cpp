#include "lirn/adapters/qoder/qoder.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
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

// A name that can stand for one entry of a folder and nothing else.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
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

std::vector<SessionFileRef> direct_jsonl_refs(const std::string& dir, ListingReport& report) {
  std::vector<SessionFileRef> refs;
  for (const auto& name : entry_names(dir, report)) {
    if (auto ref = default_file_ref(AgentId::Qoder, fs::join(dir, name), report)) refs.push_back(std::move(*ref));
  }
  return refs;
}

std::vector<SessionFileRef> list_refs(const std::string& root, ListingReport& report) {
  std::vector<SessionFileRef> refs = direct_jsonl_refs(root, report);
  // The root was listed just above; a failure there is reported once.
  for (const auto& name : entry_names(root)) {
    const std::string sub = fs::join(root, name);
    const auto info = fs::file_info(sub, fs::Follow::NoLinks);
    if (!info || !info->is_dir) continue;
    auto more = direct_jsonl_refs(sub, report);
    std::move(more.begin(), more.end(), std::back_inserter(refs));
  }
  std::sort(refs.begin(), refs.end(), [](const SessionFileRef& a, const SessionFileRef& b) { return a.path < b.path; });
  return refs;
}

SessionMeta build_meta(const SessionFileRef& ref, const QoderParse& parse) {
  SessionMeta meta;
  meta.key = session_key(AgentId::Qoder, "", ref.native_id);
  meta.agent = AgentId::Qoder;
  meta.native_id = ref.native_id;
  for (const std::string* candidate : {&parse.custom_title, &parse.ai_title, &parse.last_prompt}) {
    if (candidate->empty()) continue;
    if (auto title = clean_title_candidate(*candidate); !title.empty()) {
      meta.title = std::move(title);
      break;
    }
  }
  if (meta.title.empty()) meta.title = title_from_messages(parse.messages).value_or("Untitled");
  meta.project_path = parse.cwd;
  meta.project_name = project_name_of(parse.cwd);
  meta.git_branch = parse.git_branch;
  meta.model = parse.model;
  meta.created_at = parse.created > 0 ? parse.created : ref.mtime_ms;
  meta.updated_at = std::max(parse.updated, ref.mtime_ms);
  meta.message_count = std::count_if(parse.messages.begin(), parse.messages.end(),
                                     [](const TranscriptMessage& m) { return m.kind == MessageKind::Text; });
  if (parse.tokens > 0) meta.tokens_used = parse.tokens;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

}  // namespace qoder

QoderAdapter::QoderAdapter() : QoderAdapter(default_root()) {}

QoderAdapter::QoderAdapter(std::string root) : root_(fs::absolute_path(root)) {}

AgentId QoderAdapter::agent() const { return AgentId::Qoder; }

std::vector<SessionFileRef> QoderAdapter::list_session_files(ListingReport& report) const {
  return qoder::list_refs(root_, report);
}

std::optional<SessionFileRef> QoderAdapter::file_ref(const std::string& path) const {
  const auto root_parts = components(root_);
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

ParsedSession QoderAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = qoder::parse_qoder_jsonl(ref.path, Images::Off);
  ParsedSession out;
  out.meta = qoder::build_meta(ref, parse);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript QoderAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = qoder::parse_qoder_jsonl(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = qoder::build_meta(ref, parse);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<std::string> QoderAdapter::session_paths(const SessionMeta& meta) const {
  std::vector<std::string> paths{meta.file_path};
  if (!is_plain_name(meta.native_id) || meta.file_path.empty() || meta.file_path == "/") return paths;
  const size_t slash = meta.file_path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/")
                                                                                    : meta.file_path.substr(0, slash);
  const std::string folder = fs::join(parent, meta.native_id);
  if (const auto info = fs::file_info(folder); info && info->is_dir) paths.push_back(utf8::to_valid(folder));
  return paths;
}

std::vector<std::string> QoderAdapter::data_roots() const { return {root_}; }

AdapterPtr QoderAdapter::with_custom_root(const std::string& given) const {
  const std::string root = fs::absolute_path(given);
  const std::string projects = fs::join(root, "projects");
  if (const auto info = fs::file_info(projects); info && info->is_dir) return std::make_unique<QoderAdapter>(projects);
  return std::make_unique<QoderAdapter>(root);
}

}  // namespace lirn
