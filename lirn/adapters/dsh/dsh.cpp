#include "lirn/adapters/dsh/dsh.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/dsh/log_name.hpp"
#include "lirn/adapters/dsh/parse.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// The folder part of a path ("" when it has none).
std::string_view dir_part(std::string_view path) { return parent_of(path).value_or(std::string_view()); }

// The name of the folder holding a log ("" when it has none), as text.
std::string session_folder_name(std::string_view path) {
  const auto name = final_component(dir_part(path));
  return name ? utf8::to_valid(*name) : std::string();
}

// The header of the log's first line; none when that line is no session header.
// Throws lirn::Error when the log cannot be opened or its first line cannot be read.
std::optional<dsh::DshHeader> first_line_header(const std::string& path) {
  LineReader lines = dsh::open_log(path, dsh::kHeaderBufferBytes, dsh::kHeaderMaxLineBytes);
  const auto line = lines.next();
  if (lines.failed()) throw Error("its first line cannot be read");
  // A first line over the cap is passed over, and the line handed out is the second.
  if (!line || lines.too_long() > 0) return std::nullopt;
  const auto event = parse_json_line(text::trim_end(*line));
  return event ? dsh::parse_header(*event) : std::nullopt;
}

// The newest generation among the logs in the session folder `dir` that exist (links
// followed, whatever kind of file they are); none when it holds none, or when the folder
// or one of them cannot be examined, which is reported in `report`.
std::optional<uint64_t> newest_generation(const std::string& dir, ListingReport& report) {
  const size_t reported = report.unreadable().size();
  const std::vector<std::string> names = entry_names(dir.empty() ? "." : dir, report);
  if (report.unreadable().size() != reported) return std::nullopt;
  std::optional<uint64_t> newest;
  for (const auto& name : names) {
    const auto log = dsh::log_name(name);
    if (!log || (newest && log->generation <= *newest)) continue;
    if (examine(fs::join(dir, name), report, dir.empty() ? name : dir)) {
      newest = log->generation;
    } else if (report.unreadable().size() != reported) {
      return std::nullopt;
    }
  }
  return newest;
}

}  // namespace

DshAdapter::DshAdapter() : DshAdapter(fs::join(agent_home(), ".dsh/sessions")) {}

DshAdapter::DshAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId DshAdapter::agent() const { return AgentId::Dsh; }

std::vector<SessionFileRef> DshAdapter::list_session_files(ListingReport& report) const {
  const ListingRules sessions{.folders = {"*", "*"}, .folder_links = fs::Follow::NoLinks};
  return list_folders(root(), sessions, [&](const std::string& session_dir) -> std::optional<SessionFileRef> {
    // An older generation's log is a frozen copy of the start of the session.
    const auto generation = newest_generation(session_dir, report);
    if (!generation) return std::nullopt;
    const size_t reported = report.unreadable().size();
    const dsh::LogName compressed{*generation, true}, plain{*generation, false};
    auto ref = log_ref(fs::join(session_dir, dsh::log_file_name(compressed)), compressed, report);
    if (!ref && report.unreadable().size() == reported) {
      ref = log_ref(fs::join(session_dir, dsh::log_file_name(plain)), plain, report);
    }
    return ref;
  }, report);
}

std::optional<SessionFileRef> DshAdapter::file_ref(const std::string& path) const {
  const auto name = final_component(path);
  const auto log = name ? dsh::log_name(*name) : std::nullopt;
  if (!log) return std::nullopt;
  ListingReport ignored;
  const auto generation = newest_generation(std::string(dir_part(path)), ignored);
  if (!generation || *generation != log->generation) return std::nullopt;
  return log_ref(path, *log, ignored);
}

std::optional<SessionFileRef> DshAdapter::log_ref(const std::string& path, dsh::LogName log,
                                                  ListingReport& report) const {
  const std::string_view dir = dir_part(path);
  const auto st = examine(path, report, dir.empty() ? path : std::string(dir));
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) return std::nullopt;
  const int64_t mtime = mtime_ms(*st);

  // Within one generation the newer form wins, and a tie goes to the compressed one.
  const std::string sibling = fs::join(dir, dsh::log_file_name({log.generation, !log.compressed}));
  if (const auto other = fs::file_info(sibling)) {
    if (other->mtime_ms > mtime) return std::nullopt;
    if (other->mtime_ms == mtime && !log.compressed) return std::nullopt;
  }

  std::optional<dsh::DshHeader> header;
  try {
    header = first_line_header(path);
  } catch (const std::exception& e) {
    report.unreadable(path, e.what());
    return std::nullopt;
  }
  if (!header || header->subagent) return std::nullopt;
  // Logs whose header has an empty id would all share the key "dsh:".
  return stat_ref(AgentId::Dsh, !header->id.empty() ? header->id : session_folder_name(path), path, *st);
}

SessionParse DshAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = dsh::parse_dsh_log(ref.path, images_for(purpose));
  return {.meta = dsh::build_meta(ref, parsed),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.unknown_lines};
}

std::vector<std::string> DshAdapter::session_paths(const SessionMeta& meta) const {
  const std::string_view dir = dir_part(meta.file_path);
  if (dir.empty()) return {meta.file_path};
  return {utf8::to_valid(dir)};
}

AdapterPtr DshAdapter::with_custom_root(const std::string& root) const {
  return std::make_unique<DshAdapter>(store_folder(root, {"sessions"}));
}

}  // namespace lirn
