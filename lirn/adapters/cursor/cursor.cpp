/*
 * Implements the Cursor adapter on top of SingleRootAdapter. Listing walks the project folders
 * under the root for transcript files, and file_ref screens one path by the same layout. Parse
 * turns one file into metadata and messages through cursor::parse_cursor_jsonl. Subagent
 * transcripts sit in a "subagents" folder beside the session file: parse lists them only for
 * display, and load_sidechain reads one by its id.
 */
#include "lirn/adapters/cursor/cursor.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/cursor/parse.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

// The "subagents" folder beside a session file.
std::string subagents_dir(const std::string& session_path) {
  const auto parent = parent_of(session_path);
  // A path with no usable parent, such as a bare "s.jsonl", looks in "./subagents".
  return fs::join(parent && !parent->empty() ? *parent : std::string_view("."), "subagents");
}

std::vector<SidechainInfo> list_subagents(const std::string& dir) {
  std::vector<SidechainInfo> out;
  for (const auto& raw : entry_names(dir)) {
    std::string name = utf8::to_valid(raw);
    // Only the name is checked, not the entry's kind. Exactly one ending is cut, so "sub-4a.jsonl"
    // lists as "sub-4a" and "x.jsonl.jsonl" as "x.jsonl".
    if (!text::ends_with(name, kJsonl)) continue;
    name.resize(name.size() - kJsonl.size());
    out.push_back(SidechainInfo{std::move(name), std::nullopt, std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace

CursorAdapter::CursorAdapter() : CursorAdapter(fs::join(agent_home(), ".cursor/projects")) {}

CursorAdapter::CursorAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId CursorAdapter::agent() const { return AgentId::Cursor; }

std::vector<SessionFileRef> CursorAdapter::list_session_files(ListingReport& report) const {
  return list_files(root(), {.folders = {"*", "agent-transcripts", "*"}}, [](const FoundFile& f) {
    return stat_ref(AgentId::Cursor, utf8::to_valid(jsonl_stem(f.name, JsonlEndings::Every)), f.path, f.st);
  }, report);
}

std::optional<SessionFileRef> CursorAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  // The check is on text only. Subagent files also lie below agent-transcripts, so they are
  // excluded here by their folder name.
  if (text.find("/agent-transcripts/") == std::string::npos || text.find("/subagents/") != std::string::npos) {
    return std::nullopt;
  }
  return default_file_ref(AgentId::Cursor, path);
}

SessionParse CursorAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = cursor::parse_cursor_jsonl(ref.path, images_for(purpose));
  SessionParse out{
      .meta = cursor::build_meta(ref, parsed), .messages = std::move(parsed.messages), .unknown_lines = parsed.skipped};
  // Indexing skips this folder read, since only display shows sidechains.
  if (purpose == Purpose::Display) out.sidechains = list_subagents(subagents_dir(ref.path));
  return out;
}

std::vector<TranscriptMessage> CursorAdapter::load_sidechain(const SessionFileRef& ref,
                                                             const std::string& sidechain_id) const {
  const auto path = jsonl_file_in(subagents_dir(ref.path), sidechain_id);
  if (!path) return {};
  return cursor::parse_cursor_jsonl(*path, Images::On).messages;
}

std::vector<std::string> CursorAdapter::session_paths(const SessionMeta& meta) const {
  const auto parent = parent_of(meta.file_path);
  // With no parent folder, the file itself is the one path, as for a bare "s.jsonl".
  if (!parent || parent->empty()) return {meta.file_path};
  return {utf8::to_valid(*parent)};
}

AdapterPtr CursorAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<CursorAdapter>(store_folder(root, {"projects"}));
}

}  // namespace lirn
