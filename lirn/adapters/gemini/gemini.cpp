#include "lirn/adapters/gemini/gemini.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>
#include <string_view>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/gemini/parse.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kSessionPrefix = "session-";

std::string strip_jsonl(std::string_view name) {
  while (text::ends_with(name, kJsonl)) name.remove_suffix(kJsonl.size());
  return std::string(name);
}

bool is_session_name(std::string_view name) {
  return name.size() > 7 && text::starts_with(name, kSessionPrefix);
}

// The folder holding `path` ("" for a bare name); none for "" and "/".
std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t end = path.rfind('/');
  if (end == std::string_view::npos) return std::string_view();
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

}  // namespace

GeminiAdapter::GeminiAdapter()
    : GeminiAdapter(fs::join(agent_home(), ".gemini/tmp"), fs::join(agent_home(), ".gemini/projects.json")) {}

GeminiAdapter::GeminiAdapter(std::string tmp_root, std::string projects_file)
    : tmp_root_(std::move(tmp_root)), projects_file_(std::move(projects_file)) {}

AgentId GeminiAdapter::agent() const { return AgentId::Gemini; }

std::vector<SessionFileRef> GeminiAdapter::list_session_files(ListingReport& /*report*/) const {
  std::vector<SessionFileRef> refs;
  for (const auto& project : entry_names(tmp_root_)) {
    const std::string dir = fs::join(fs::join(tmp_root_, project), "chats");
    DirReader reader(dir);
    if (reader.get() == nullptr) continue;
    const int dfd = ::dirfd(reader.get());
    while (const dirent* e = reader.next()) {
      const std::string name = utf8::to_valid(e->d_name);
      if (!is_session_name(name) || !text::ends_with(name, kJsonl)) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        continue;
      }
      refs.push_back(SessionFileRef{strip_jsonl(name), utf8::to_valid(fs::join(dir, e->d_name)), mtime_ms(st),
                                    static_cast<int64_t>(st.st_size), AgentId::Gemini});
    }
  }
  return refs;
}

std::optional<SessionFileRef> GeminiAdapter::file_ref(const std::string& path) const {
  const std::string text = utf8::to_valid(path);
  const auto name = final_component(text);
  if (!name || !is_session_name(*name) || text.find("/chats/") == std::string::npos) return std::nullopt;
  return default_file_ref(AgentId::Gemini, path);
}

std::string GeminiAdapter::cwd_for(const std::string& session_path) const {
  const auto chats = parent_of(session_path);
  const auto project_dir = chats ? parent_of(*chats) : std::nullopt;
  const auto folder = project_dir ? final_component(*project_dir) : std::nullopt;
  if (!folder) return "";
  const std::string name = utf8::to_valid(*folder);

  const auto info = fs::file_info(projects_file_);
  const int64_t stamp = info ? info->mtime_ms : 0;
  const auto dirs = cwd_cache_.get_or_try_build(stamp, [this]() -> std::optional<DirMap> {
    std::string text;
    try {
      text = fs::read_file(projects_file_);
    } catch (const std::exception&) {
      // A missing or unreadable map leaves every project without a directory.
    }
    return std::make_shared<const std::map<std::string, std::string>>(gemini::project_dirs_from_json(text));
  });
  if (!dirs || !*dirs) return "";
  const auto it = (*dirs)->find(name);
  return it == (*dirs)->end() ? "" : it->second;
}

ParsedSession GeminiAdapter::parse_session(const SessionFileRef& ref) const {
  auto parse = gemini::parse_gemini_jsonl(ref.path, Images::Off);
  ParsedSession out;
  out.meta = gemini::build_meta(ref, parse, cwd_for(ref.path));
  out.units = units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

ParsedTranscript GeminiAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parse = gemini::parse_gemini_jsonl(ref.path, Images::On);
  ParsedTranscript out;
  out.meta = gemini::build_meta(ref, parse, cwd_for(ref.path));
  out.messages = std::move(parse.messages);
  out.unknown_lines = parse.skipped;
  return out;
}

std::vector<std::string> GeminiAdapter::data_roots() const { return {tmp_root_}; }

AdapterPtr GeminiAdapter::with_custom_root(const std::string& root) const {
  const std::string tmp = fs::join(root, "tmp");
  if (const auto st = fs::file_info(tmp); st && st->is_dir) {
    return std::make_unique<GeminiAdapter>(tmp, fs::join(root, "projects.json"));
  }
  const auto parent = parent_of(root);
  return std::make_unique<GeminiAdapter>(root, fs::join(parent ? *parent : std::string_view(root), "projects.json"));
}

}  // namespace lirn
