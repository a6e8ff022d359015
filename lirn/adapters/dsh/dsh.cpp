#include "lirn/adapters/dsh/dsh.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/dsh/parse.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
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

// The name of the folder holding a log ("" when it has none), as text.
std::string session_folder_name(std::string_view path) {
  const auto name = final_component(dir_part(path));
  return name ? utf8::to_valid(*name) : std::string();
}

// The header of the log's first line; none when that line is no session header.
// Throws lirn::Error when the log cannot be opened or its first line cannot be read.
std::optional<dsh::DshHeader> first_line_header(const std::string& path) {
  LineReader lines = dsh::open_log(path, dsh::kHeaderBufferBytes);
  const auto line = lines.next();
  if (lines.failed()) throw Error("its first line cannot be read");
  if (!line) return std::nullopt;
  const auto event = parse_json_line(text::trim_end(*line));
  return event ? dsh::parse_header(*event) : std::nullopt;
}

}  // namespace

DshAdapter::DshAdapter() : DshAdapter(fs::join(agent_home(), ".dsh/sessions")) {}

DshAdapter::DshAdapter(std::string root) : root_(fs::absolute_path(root)) {}

AgentId DshAdapter::agent() const { return AgentId::Dsh; }

std::vector<SessionFileRef> DshAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& group : entry_names(root_, report)) {
    const std::string group_dir = fs::join(root_, group);
    if (!is_real_dir(group_dir)) continue;
    for (const auto& session : entry_names(group_dir, report)) {
      const std::string session_dir = fs::join(group_dir, session);
      if (!is_real_dir(session_dir)) continue;
      // A folder that cannot be searched fails both names alike: it is reported once.
      const size_t reported = report.unreadable().size();
      auto ref = log_ref(fs::join(session_dir, kZstdName), report);
      if (!ref && report.unreadable().size() == reported) ref = log_ref(fs::join(session_dir, kPlainName), report);
      if (ref) refs.push_back(std::move(*ref));
    }
  }
  return refs;
}

std::optional<SessionFileRef> DshAdapter::file_ref(const std::string& path) const {
  ListingReport ignored;
  return log_ref(path, ignored);
}

std::optional<SessionFileRef> DshAdapter::log_ref(const std::string& path, ListingReport& report) const {
  const auto name = final_component(path);
  if (!name || (*name != kPlainName && *name != kZstdName)) return std::nullopt;
  const bool plain = *name == kPlainName;
  const std::string_view dir = dir_part(path);
  const auto st = examine(path, report, dir.empty() ? path : std::string(dir));
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) return std::nullopt;
  const int64_t mtime = mtime_ms(*st);

  const std::string sibling = fs::join(dir, plain ? kZstdName : kPlainName);
  if (const auto other = fs::file_info(sibling)) {
    if (other->mtime_ms > mtime) return std::nullopt;
    if (other->mtime_ms == mtime && plain) return std::nullopt;
  }

  std::optional<dsh::DshHeader> header;
  try {
    header = first_line_header(path);
  } catch (const std::exception& e) {
    report.unreadable(path, e.what());
    return std::nullopt;
  }
  if (!header || header->subagent) return std::nullopt;
  SessionFileRef ref;
  // Logs whose header has an empty id would all share the key "dsh:".
  ref.native_id = !header->id.empty() ? header->id : session_folder_name(path);
  ref.path = path;
  ref.mtime_ms = mtime;
  ref.size = st->st_size;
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

AdapterPtr DshAdapter::with_custom_root(const std::string& given) const {
  const std::string root = fs::absolute_path(given);
  const std::string sessions = fs::join(root, "sessions");
  if (const auto info = fs::file_info(sessions); info && info->is_dir) return std::make_unique<DshAdapter>(sessions);
  return std::make_unique<DshAdapter>(root);
}

}  // namespace lirn
