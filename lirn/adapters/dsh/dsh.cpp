#include "lirn/adapters/dsh/dsh.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/dsh/parse.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kPlainName = "session.jsonl";
constexpr std::string_view kZstdName = "session.jsonl.zstd";

bool is_real_dir(const std::string& path) {
  const auto info = fs::file_info(path, fs::Follow::NoLinks);
  return info && info->is_dir;
}

// The folder part of a path ("" when it has none), trailing slashes ignored.
std::string_view dir_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// The header of the log's first line; none when it cannot be read or is not one.
std::optional<dsh::DshHeader> first_line_header(const std::string& path) {
  try {
    LineReader lines = dsh::open_log(path, dsh::kHeaderBufferBytes);
    const auto line = lines.next();
    if (!line) return std::nullopt;
    const auto event = parse_json_line(text::trim_end(*line));
    return event ? dsh::parse_header(*event) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

DshAdapter::DshAdapter() : DshAdapter(fs::join(agent_home(), ".dsh/sessions")) {}

DshAdapter::DshAdapter(std::string root) : root_(std::move(root)) {}

AgentId DshAdapter::agent() const { return AgentId::Dsh; }

std::vector<SessionFileRef> DshAdapter::list_session_files(ListingReport& /*report*/) const {
  std::vector<SessionFileRef> refs;
  for (const auto& group : entry_names(root_)) {
    const std::string group_dir = fs::join(root_, group);
    if (!is_real_dir(group_dir)) continue;
    for (const auto& session : entry_names(group_dir)) {
      const std::string session_dir = fs::join(group_dir, session);
      if (!is_real_dir(session_dir)) continue;
      auto ref = file_ref(fs::join(session_dir, kZstdName));
      if (!ref) ref = file_ref(fs::join(session_dir, kPlainName));
      if (ref) refs.push_back(std::move(*ref));
    }
  }
  return refs;
}

std::optional<SessionFileRef> DshAdapter::file_ref(const std::string& path) const {
  const auto name = final_component(path);
  if (!name || (*name != kPlainName && *name != kZstdName)) return std::nullopt;
  const bool plain = *name == kPlainName;
  const auto info = fs::file_info(path);
  if (!info || !info->is_regular || info->size <= 0) return std::nullopt;

  const std::string sibling = fs::join(dir_part(path), plain ? kZstdName : kPlainName);
  if (const auto other = fs::file_info(sibling)) {
    if (other->mtime_ms > info->mtime_ms) return std::nullopt;
    if (other->mtime_ms == info->mtime_ms && plain) return std::nullopt;
  }

  const auto header = first_line_header(path);
  if (!header || header->subagent) return std::nullopt;
  SessionFileRef ref;
  ref.native_id = header->id;
  ref.path = utf8::to_valid(path);
  ref.mtime_ms = info->mtime_ms;
  ref.size = info->size;
  ref.agent = AgentId::Dsh;
  return ref;
}

ParsedSession DshAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = dsh::parse_dsh_log(ref.path, Images::Off);
  ParsedSession out;
  out.meta = dsh::build_meta(ref, parse);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.unknown_lines;
  return out;
}

ParsedTranscript DshAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = dsh::parse_dsh_log(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = dsh::build_meta(ref, parse);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.unknown_lines;
  return out;
}

std::vector<std::string> DshAdapter::session_paths(const SessionMeta& meta) const {
  const std::string_view dir = dir_part(meta.file_path);
  if (dir.empty()) return {meta.file_path};
  return {utf8::to_valid(dir)};
}

std::vector<std::string> DshAdapter::data_roots() const { return {root_}; }

AdapterPtr DshAdapter::with_custom_root(const std::string& root) const {
  const std::string sessions = fs::join(root, "sessions");
  if (const auto info = fs::file_info(sessions); info && info->is_dir) return std::make_unique<DshAdapter>(sessions);
  return std::make_unique<DshAdapter>(root);
}

}  // namespace lirn
