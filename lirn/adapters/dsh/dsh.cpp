#include "lirn/adapters/dsh/dsh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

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
// Throws lirn::Error when the log cannot be opened or its first line cannot be read,
// which includes a line longer than any line is read.
std::optional<dsh::DshHeader> first_line_header(const std::string& path) {
  LineReader lines = dsh::open_log(path, dsh::kHeaderBufferBytes);
  const auto line = lines.next();
  if (lines.failed()) throw Error("its first line cannot be read");
  // A first line over the cap is passed over, and the line handed out is the second.
  if (lines.too_long() > 0) throw Error(fmt::format("its first line is longer than {} MiB", kMaxLineBytes >> 20));
  if (!line) return std::nullopt;
  MendedStrings mended;
  const auto event = parse_json_line(text::trim_end(*line), &mended);
  return event ? dsh::parse_header(*event, mended) : std::nullopt;
}

// An entry of a session folder named like a log.
struct LogEntry {
  std::string name;
  dsh::LogName log;
  std::optional<struct stat> st;  // links followed; set only for a regular file
  std::string unusable;           // why it cannot stand for the session; "" while it may
  bool unreadable = false;        // it failed as a read fails: reported even when nothing replaces it
};

// The order in which the entries may stand for the session: the newest generation first
// (an older one is a frozen copy of the start); within one, regular files before what is
// not one, which has no time to compare, then the newer file, a tie going to the
// compressed one.
bool stands_before(const LogEntry& a, const LogEntry& b) {
  if (a.log.generation != b.log.generation) return a.log.generation > b.log.generation;
  if (a.st.has_value() != b.st.has_value()) return a.st.has_value();
  if (!a.st) return false;
  const int64_t a_ms = mtime_ms(*a.st), b_ms = mtime_ms(*b.st);
  if (a_ms != b_ms) return a_ms > b_ms;
  return a.log.compressed && !b.log.compressed;
}

// The entries of the session folder `dir` named like logs, in stands_before order; none
// when the folder cannot be listed, which is reported. A link to nothing is no entry.
std::optional<std::vector<LogEntry>> log_entries(const std::string& dir, ListingReport& report) {
  const size_t reported = report.unreadable().size();
  const std::vector<std::string> names = entry_names(dir.empty() ? "." : dir, report);
  if (report.unreadable().size() != reported) return std::nullopt;
  std::vector<LogEntry> entries;
  for (const auto& name : names) {
    const auto log = dsh::log_name(name);
    if (!log) continue;
    LogEntry entry{name, *log, std::nullopt, "", false};
    struct stat st {};
    if (::stat(fs::join(dir, name).c_str(), &st) != 0) {
      if (fs::is_absence(errno)) continue;
      entry.unusable = "it cannot be examined: " + errno_text(errno);
      entry.unreadable = true;
    } else if (!S_ISREG(st.st_mode)) {
      entry.unusable = fmt::format("it is {}, not a file", fs::kind_of(st.st_mode));  // never opened: a pipe would block the scan
    } else {
      entry.st = st;
      if (st.st_size <= 0) entry.unusable = "it is empty";
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), stands_before);
  return entries;
}

// The reference of the log `entry` in `dir`; none when it does not stand for a session
// of its own, its header being a subagent's. Sets `entry.unusable` when it cannot be used.
std::optional<SessionFileRef> entry_ref(const std::string& dir, LogEntry& entry, bool& subagent) {
  const std::string path = fs::join(dir, entry.name);
  std::optional<dsh::DshHeader> header;
  try {
    header = first_line_header(path);
  } catch (const std::exception& e) {
    entry.unusable = e.what();
    entry.unreadable = true;
    return std::nullopt;
  }
  if (!header) {
    entry.unusable = "its first line is not a session header";
    return std::nullopt;
  }
  if (header->subagent) {
    subagent = true;
    return std::nullopt;
  }
  // Logs whose header has an empty id would all share the key "dsh:", and one the mend
  // rewrote would name the session by bytes it does not hold.
  return stat_ref(AgentId::Dsh, !header->id.empty() ? header->id : session_folder_name(path), path, *entry.st);
}

// The log standing for the session in the folder `dir`, the newest that can be used,
// with its name; none when no log there can be used or the session is a subagent's.
// Each log passed over for it is reported with its reason, as is one that cannot be
// read whatever stands in its place, and, when nothing stands, one that is no file: a
// pipe or a device where the log belongs is never an empty session being started.
std::optional<std::pair<SessionFileRef, std::string>> session_log(const std::string& dir, ListingReport& report) {
  auto entries = log_entries(dir, report);
  if (!entries) return std::nullopt;
  std::optional<std::pair<SessionFileRef, std::string>> chosen;
  size_t used = 0;
  bool subagent = false;
  for (; used < entries->size() && !chosen && !subagent; ++used) {
    LogEntry& entry = (*entries)[used];
    if (!entry.unusable.empty()) continue;
    if (auto ref = entry_ref(dir, entry, subagent)) chosen.emplace(std::move(*ref), entry.name);
  }
  const dsh::LogName* standing = chosen ? &(*entries)[used - 1].log : nullptr;
  for (size_t i = 0; i < used; ++i) {
    const LogEntry& entry = (*entries)[i];
    if (entry.unusable.empty()) continue;
    // Another form of the standing log's generation that is no file is no newer log.
    const bool passed_over = standing != nullptr && (entry.st || entry.log.generation > standing->generation);
    if (passed_over) {
      report.unreadable(fs::join(dir, entry.name), entry.unusable + "; " + chosen->second + " is read in its place");
    } else if (entry.unreadable || (!chosen && !subagent && !entry.st)) {
      report.unreadable(fs::join(dir, entry.name), entry.unusable);
    }
  }
  return chosen;
}

}  // namespace

DshAdapter::DshAdapter() : DshAdapter(fs::join(agent_home(), ".dsh/sessions")) {}

DshAdapter::DshAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}

AgentId DshAdapter::agent() const { return AgentId::Dsh; }

std::vector<SessionFileRef> DshAdapter::list_session_files(ListingReport& report) const {
  const ListingRules sessions{.folders = {"*", "*"}, .folder_links = fs::Follow::NoLinks};
  return list_folders(root(), sessions, [&](const std::string& session_dir) -> std::optional<SessionFileRef> {
    auto chosen = session_log(session_dir, report);
    if (!chosen) return std::nullopt;
    return std::move(chosen->first);
  }, report);
}

std::optional<SessionFileRef> DshAdapter::file_ref(const std::string& path) const {
  const auto name = final_component(path);
  if (!name || !dsh::log_name(*name)) return std::nullopt;
  ListingReport ignored;
  auto chosen = session_log(std::string(dir_part(path)), ignored);
  if (!chosen || chosen->second != *name) return std::nullopt;
  chosen->first.path = path;
  return std::move(chosen->first);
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
