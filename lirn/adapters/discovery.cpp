#include "lirn/adapters/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kJsonl = ".jsonl";

bool is_jsonl_name(std::string_view name) { return name.size() >= kJsonl.size() && text::ends_with(name, kJsonl); }

void walk(const std::string& dir, const FileVisitor& visit, ListingReport& report) {
  DirReader reader(dir);
  if (reader.get() == nullptr) {
    reader.report_failure(dir, report);
    return;
  }
  const int dfd = ::dirfd(reader.get());
  while (const dirent* entry = reader.next()) {
    const std::string_view raw(entry->d_name);
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += raw;
    if (S_ISDIR(st.st_mode)) {
      walk(path, visit, report);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    visit(path, raw, st);
  }
  reader.report_failure(dir, report);
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path) {
  ListingReport ignored;
  return default_file_ref(agent, path, ignored);
}

std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path, ListingReport& report) {
  const auto raw = final_component(path);
  if (!raw) return std::nullopt;
  const std::string name = utf8::to_valid(*raw);
  if (name.front() == '.' || !is_jsonl_name(name)) return std::nullopt;
  const auto st = examine(path, report, path);
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) return std::nullopt;
  return SessionFileRef{name.substr(0, name.size() - kJsonl.size()), path, mtime_ms(*st),
                        static_cast<int64_t>(st->st_size), agent};
}

std::optional<struct stat> examine(const std::string& path, ListingReport& report, const std::string& report_as) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  if (errno != ENOENT && errno != ENOTDIR) report.unreadable(report_as, errno_text(errno));
  return std::nullopt;
}

std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id) {
  ListingReport ignored;
  return list_jsonl_refs(root, agent, native_id, ignored);
}

void walk_regular_files(const std::string& root, const FileVisitor& visit, ListingReport& report) {
  const auto st = examine(root, report, root);
  if (!st || !S_ISDIR(st->st_mode)) return;
  walk(root, visit, report);
}

std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id,
                                            ListingReport& report) {
  std::vector<SessionFileRef> out;
  walk_regular_files(
      root,
      [&](const std::string& path, std::string_view raw, const struct stat& st) {
        const std::string name = utf8::to_valid(raw);
        if (!is_jsonl_name(name)) return;
        out.push_back(SessionFileRef{native_id(std::string_view(name).substr(0, name.size() - kJsonl.size())),
                                     path, mtime_ms(st), static_cast<int64_t>(st.st_size), agent});
      },
      report);
  return out;
}

std::string native_id_of(std::string_view stem) {
  const size_t cut = stem.rfind('_');
  return std::string(cut == std::string_view::npos ? stem : stem.substr(cut + 1));
}

}  // namespace lirn
