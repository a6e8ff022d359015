#include "lirn/adapters/claude/claude.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/claude/parse.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

// The name with every trailing ".jsonl" removed.
std::string strip_jsonl(std::string_view name) {
  while (text::ends_with(name, kJsonl)) name.remove_suffix(kJsonl.size());
  return std::string(name);
}

// Ids that name a file or folder beside the session: a single, ordinary path component.
bool is_plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string parent_folder(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "<folder of the session file>/<native id>", or none when the id is not a plain name.
std::optional<std::string> session_folder(const std::string& file_path, const std::string& native_id) {
  if (!is_plain_file_name(native_id)) return std::nullopt;
  return fs::join(parent_folder(file_path), native_id);
}

std::optional<std::string> meta_text(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<SidechainInfo> list_subagents(const std::string& dir) {
  std::vector<SidechainInfo> out;
  for (const auto& raw : entry_names(dir)) {
    const std::string name = utf8::to_valid(raw);
    if (!text::ends_with(name, kJsonl)) continue;
    SidechainInfo info;
    info.id = strip_jsonl(name);
    try {
      // A pipe or a huge file in its place must not stall the transcript.
      const Json meta = Json::parse(read_agent_side_file(fs::join(dir, strip_jsonl(raw) + ".meta.json")));
      if (meta.is_object()) {
        info.agent_type = meta_text(meta, "agentType");
        info.description = meta_text(meta, "description");
        info.tool_use_id = meta_text(meta, "toolUseId");
      }
    } catch (const std::exception&) {
      // A meta file that is missing, unreadable or not JSON leaves the subagent undescribed.
    }
    out.push_back(std::move(info));
  }
  return out;
}

void link_subagents(std::vector<TranscriptMessage>& messages, const std::vector<SidechainInfo>& subagents) {
  for (auto& m : messages) {
    for (auto& call : m.tool_calls) {
      for (const auto& sub : subagents) {
        if (sub.tool_use_id && *sub.tool_use_id == call.id) call.sidechain_id = sub.id;
      }
    }
  }
}

}  // namespace

ClaudeAdapter::ClaudeAdapter() : ClaudeAdapter(fs::join(agent_home(), ".claude/projects")) {}

ClaudeAdapter::ClaudeAdapter(std::string root) : root_(fs::absolute_path(root)) {}

AgentId ClaudeAdapter::agent() const { return AgentId::ClaudeCode; }

std::vector<SessionFileRef> ClaudeAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& project : entry_names(root_, report)) {
    const std::string dir = fs::join(root_, project);
    DirReader reader(dir);
    if (reader.get() == nullptr) {
      reader.report_failure(dir, report);
      continue;
    }
    const int dfd = ::dirfd(reader.get());
    while (const dirent* e = reader.next()) {
      const std::string name = utf8::to_valid(e->d_name);
      if (!text::ends_with(name, kJsonl)) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        continue;
      }
      // The path keeps the name's bytes, so that it opens the file whatever they are.
      refs.push_back(SessionFileRef{strip_jsonl(name), fs::join(dir, e->d_name), mtime_ms(st),
                                    static_cast<int64_t>(st.st_size), AgentId::ClaudeCode});
    }
    reader.report_failure(dir, report);
  }
  return refs;
}

std::optional<SessionFileRef> ClaudeAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  if (text.find("/subagents/") != std::string::npos || text.find("/memory/") != std::string::npos) {
    return std::nullopt;
  }
  auto ref = default_file_ref(AgentId::ClaudeCode, path);
  if (ref) ref->path = path;
  return ref;
}

ParsedSession ClaudeAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = claude::parse_claude_jsonl(ref.path, claude::Sidechains::Drop, Images::Off, claude::Purpose::Index);
  ParsedSession out;
  out.meta = claude::build_meta(ref, parse);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript ClaudeAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = claude::parse_claude_jsonl(ref.path, claude::Sidechains::Drop, Images::On);
  ParsedTranscript out;
  if (const auto folder = session_folder(ref.path, ref.native_id)) {
    out.sidechains = list_subagents(fs::join(*folder, "subagents"));
  }
  link_subagents(parse.messages, out.sidechains);
  out.meta = claude::build_meta(ref, parse);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<TranscriptMessage> ClaudeAdapter::load_sidechain(const SessionFileRef& ref,
                                                             const std::string& sidechain_id) const {
  // The id arrives from callers: only a plain file name may reach the file system.
  if (!is_plain_file_name(sidechain_id)) return {};
  const auto folder = session_folder(ref.path, ref.native_id);
  if (!folder) return {};
  const std::string path = fs::join(*folder, "subagents/" + sidechain_id + ".jsonl");
  if (const auto st = fs::file_info(path); !st || !st->is_regular) return {};
  return claude::parse_claude_jsonl(path, claude::Sidechains::Keep, Images::On).messages;
}

std::vector<std::string> ClaudeAdapter::session_paths(const SessionMeta& meta) const {
  std::vector<std::string> paths{meta.file_path};
  if (const auto folder = session_folder(meta.file_path, meta.native_id)) {
    if (const auto st = fs::file_info(*folder); st && st->is_dir) paths.push_back(*folder);
  }
  return paths;
}

std::vector<std::string> ClaudeAdapter::data_roots() const { return {root_}; }

AdapterPtr ClaudeAdapter::with_custom_root(const std::string& root) const {
  const std::string projects = fs::join(root, "projects");
  if (const auto st = fs::file_info(projects); st && st->is_dir) return std::make_unique<ClaudeAdapter>(projects);
  return std::make_unique<ClaudeAdapter>(root);
}

}  // namespace lirn
