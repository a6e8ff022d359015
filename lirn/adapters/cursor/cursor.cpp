#include "lirn/adapters/cursor/cursor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/cursor/parse.hpp"
#include "lirn/adapters/cursor/slug.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

std::string strip_jsonl(std::string_view name) {
  while (text::ends_with(name, kJsonl)) name.remove_suffix(kJsonl.size());
  return std::string(name);
}

// Ids that name a file beside the session: a single, ordinary path component.
bool is_plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The "subagents" folder beside a session file.
std::string subagents_dir(const std::string& session_path) {
  const auto parent = cursor::parent_of(session_path);
  return fs::join(parent && !parent->empty() ? *parent : std::string_view("."), "subagents");
}

std::vector<SidechainInfo> list_subagents(const std::string& dir) {
  std::vector<SidechainInfo> out;
  for (const auto& raw : entry_names(dir)) {
    std::string name = utf8::to_valid(raw);
    if (!text::ends_with(name, kJsonl)) continue;
    name.resize(name.size() - kJsonl.size());
    out.push_back(SidechainInfo{std::move(name), std::nullopt, std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace

CursorAdapter::CursorAdapter() : root_(fs::join(agent_home(), ".cursor/projects")) {}

CursorAdapter::CursorAdapter(std::string root) : root_(fs::absolute_path(root)) {}

AgentId CursorAdapter::agent() const { return AgentId::Cursor; }

std::vector<SessionFileRef> CursorAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& slug : entry_names(root_, report)) {
    const std::string transcripts = fs::join(fs::join(root_, slug), "agent-transcripts");
    for (const auto& conversation : entry_names(transcripts, report)) {
      const std::string dir = fs::join(transcripts, conversation);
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
        refs.push_back(SessionFileRef{strip_jsonl(name), fs::join(dir, e->d_name), mtime_ms(st),
                                      static_cast<int64_t>(st.st_size), AgentId::Cursor});
      }
      reader.report_failure(dir, report);
    }
  }
  return refs;
}

std::optional<SessionFileRef> CursorAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  if (text.find("/agent-transcripts/") == std::string::npos || text.find("/subagents/") != std::string::npos) {
    return std::nullopt;
  }
  return default_file_ref(AgentId::Cursor, path);
}

ParsedSession CursorAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = cursor::parse_cursor_jsonl(ref.path, Images::Off);
  ParsedSession out;
  out.meta = cursor::build_meta(ref, parse);
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript CursorAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = cursor::parse_cursor_jsonl(ref.path, Images::On);
  ParsedTranscript out;
  out.sidechains = list_subagents(subagents_dir(ref.path));
  out.meta = cursor::build_meta(ref, parse);
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<TranscriptMessage> CursorAdapter::load_sidechain(const SessionFileRef& ref,
                                                             const std::string& sidechain_id) const {
  // The id arrives from callers: only a plain file name may reach the file system.
  if (!is_plain_file_name(sidechain_id)) return {};
  const std::string path = fs::join(subagents_dir(ref.path), sidechain_id + ".jsonl");
  if (const auto st = fs::file_info(path); !st || !st->is_regular) return {};
  return cursor::parse_cursor_jsonl(path, Images::On).messages;
}

std::vector<std::string> CursorAdapter::session_paths(const SessionMeta& meta) const {
  const auto parent = cursor::parent_of(meta.file_path);
  if (!parent || parent->empty()) return {meta.file_path};
  return {utf8::to_valid(*parent)};
}

std::vector<std::string> CursorAdapter::data_roots() const { return {root_}; }

AdapterPtr CursorAdapter::with_custom_root(const std::string& given) const {
  const std::string root = fs::absolute_path(given);
  const std::string projects = fs::join(root, "projects");
  if (const auto st = fs::file_info(projects); st && st->is_dir) return std::make_unique<CursorAdapter>(projects);
  return std::make_unique<CursorAdapter>(root);
}

}  // namespace lirn
