#include "lirn/adapters/dsh/dsh.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/dsh/parse.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kPlainName = "session.jsonl";
constexpr std::string_view kZstdName = "session.jsonl.zstd";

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

}  // namespace

DshAdapter::DshAdapter() : DshAdapter(fs::join(agent_home(), ".dsh/sessions")) {}

DshAdapter::DshAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId DshAdapter::agent() const { return AgentId::Dsh; }

std::vector<SessionFileRef> DshAdapter::list_session_files(ListingReport& report) const {
  const ListingRules sessions{.folders = {"*", "*"}, .folder_links = fs::Follow::NoLinks};
  return list_folders(root(), sessions, [&](const std::string& session_dir) {
    // A folder that cannot be searched fails both names alike: it is reported once.
    const size_t reported = report.unreadable().size();
    auto ref = log_ref(fs::join(session_dir, kZstdName), report);
    if (!ref && report.unreadable().size() == reported) ref = log_ref(fs::join(session_dir, kPlainName), report);
    return ref;
  }, report);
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
