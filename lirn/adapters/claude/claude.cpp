/*
 * Adapts the Claude Code store to the shared adapter interface. Listing collects the JSON-lines
 * files one folder below the root, and file_ref refuses paths inside subagent or memory folders.
 * parse hands a session file to the claude parser with sidechain records dropped. For display it
 * also reads "<session folder>/subagents", describes each transcript there from its meta side
 * file, and links it to the tool call whose id matches. load_sidechain and session_paths reach the
 * same folder through session_folder, which gives nothing for ids that are not plain names.
 */
#include "lirn/adapters/claude/claude.hpp"

#include <memory>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/claude/parse.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

// "<folder of the session file>/<native id>", or none when the id is not a plain name.
std::optional<std::string> session_folder(const std::string& file_path, const std::string& native_id) {
  // An id that is not a plain name yields no folder, so no path is ever joined from it and every
  // caller skips its subagent lookup.
  if (!is_plain_name(native_id)) return std::nullopt;
  // A file path with no parent joins the id onto an empty prefix instead of failing.
  return fs::join(parent_of(file_path).value_or(""), native_id);
}

// An absent key or a non-string value both give nullopt, so "agentType":7 leaves agent_type unset
// while the other keys are still read.
std::optional<std::string> meta_text(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<SidechainInfo> list_subagents(const std::string& dir) {
  std::vector<SidechainInfo> out;
  // Entry names arrive as raw bytes. The id shown to users is made valid UTF-8, while the meta
  // path below is built from the raw stem so that the side file of a non-UTF-8 name is still
  // found.
  for (const auto& raw : entry_names(dir)) {
    const std::string name = utf8::to_valid(raw);
    // Side files end in ".meta.json", not ".jsonl", so only transcripts pass this check.
    if (!text::ends_with(name, kJsonl)) continue;
    SidechainInfo info;
    // JsonlEndings::Every strips repeated endings, as the listing test turns "twice.jsonl.jsonl"
    // into "twice".
    info.id = jsonl_stem(name, JsonlEndings::Every);
    // A meta file that is missing, unreadable or not JSON leaves the subagent undescribed;
    // a pipe or a huge file in its place must not stall the transcript.
    const std::string meta_path = fs::join(dir, std::string(jsonl_stem(raw, JsonlEndings::Every)) + ".meta.json");
    if (const auto meta = read_json_side_file(meta_path); meta && meta->is_object()) {
      info.agent_type = meta_text(*meta, "agentType");
      info.description = meta_text(*meta, "description");
      info.tool_use_id = meta_text(*meta, "toolUseId");
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Every call is checked against every subagent; a call whose id matches no toolUseId keeps its
// sidechain_id as it was, and if two subagents name the same call the later one in the list wins.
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

// The default root is "<agent home>/.claude/projects", and the agent home follows LIRN_HOME when
// it is set.
ClaudeAdapter::ClaudeAdapter() : ClaudeAdapter(fs::join(agent_home(), ".claude/projects")) {}

ClaudeAdapter::ClaudeAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId ClaudeAdapter::agent() const { return AgentId::ClaudeCode; }

std::vector<SessionFileRef> ClaudeAdapter::list_session_files(ListingReport& report) const {
  // The "*" folder pattern reads each project folder one level down, so files lying directly in
  // the root are not listed. The native id is the stem made valid UTF-8, while the path keeps the
  // raw bytes.
  return list_files(root(), {.folders = {"*"}}, [](const FoundFile& f) {
    return stat_ref(AgentId::ClaudeCode, utf8::to_valid(jsonl_stem(f.name, JsonlEndings::Every)), f.path, f.st);
  }, report);
}

std::optional<SessionFileRef> ClaudeAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  // The test is a substring match on the converted path, so these segments are refused at any
  // depth and before any stat of the file.
  if (text.find("/subagents/") != std::string::npos || text.find("/memory/") != std::string::npos) {
    return std::nullopt;
  }
  return default_file_ref(AgentId::ClaudeCode, path);
}

SessionParse ClaudeAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  // Sidechain records are left out of the main transcript; images are loaded only if the purpose
  // asks for them.
  auto parsed = claude::parse_claude_jsonl(ref.path, claude::Sidechains::Drop, images_for(purpose), purpose);
  SessionParse out{
      .meta = claude::build_meta(ref, parsed), .messages = std::move(parsed.messages), .unknown_lines = parsed.skipped};
  // Only display reads the session folder, so an index parse does no extra folder I/O.
  if (purpose == Purpose::Display) {
    if (const auto folder = session_folder(ref.path, ref.native_id)) {
      out.sidechains = list_subagents(fs::join(*folder, "subagents"));
    }
    // When there is no folder, the sidechain list is empty and linking changes nothing.
    link_subagents(out.messages, out.sidechains);
  }
  return out;
}

std::vector<TranscriptMessage> ClaudeAdapter::load_sidechain(const SessionFileRef& ref,
                                                             const std::string& sidechain_id) const {
  const auto folder = session_folder(ref.path, ref.native_id);
  // The tests expect a missing file, an empty id, dot names, traversal, backslashes or an embedded
  // NUL to yield no path here, so the result is empty.
  const auto path = folder ? jsonl_file_in(fs::join(*folder, "subagents"), sidechain_id) : std::nullopt;
  if (!path) return {};
  // Sidechain records are kept because this file is the subagent's own transcript, and images are
  // always loaded for display.
  return claude::parse_claude_jsonl(*path, claude::Sidechains::Keep, Images::On).messages;
}

std::vector<std::string> ClaudeAdapter::session_paths(const SessionMeta& meta) const {
  std::vector<std::string> paths{meta.file_path};
  if (const auto folder = session_folder(meta.file_path, meta.native_id)) {
    // The folder is listed only when it exists as a directory, so a session without subagents
    // gives just its file.
    if (fs::is_directory(*folder)) paths.push_back(*folder);
  }
  return paths;
}

AdapterPtr ClaudeAdapter::with_custom_root(const std::string& root) const {
  // The new adapter is independent of this one, whose root stays unchanged.
  return std::make_unique<ClaudeAdapter>(store_folder(root, {"projects"}));
}

}  // namespace lirn
