/*
 * Finds session files on disk and builds their references. Walk does one listing: follow descends
 * the rules' folder levels, turning "*" into every entry, and hands each folder reached to a
 * callback. That callback either lists the folder's files, entering sub-folders down to
 * rules.below, or makes one reference of the folder; add gathers the results and take sorts them
 * by path on request. Failures other than absence go into the shared ListingReport through examine
 * and examine_entry, while the path helpers work on text alone.
 */
#include "lirn/adapters/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// One listing: follows the rules from the root and gathers what the callback makes.
class Walk {
 public:
  // Holds references to rules and report, so both must outlive the Walk.
  Walk(const ListingRules& rules, ListingReport& report) : rules_(rules), report_(report) {}

  // Follows the folder levels from `dir` (at level `level`) and calls `arrive` with
  // every folder they lead to.
  template <class Arrive>
  void follow(const std::string& dir, size_t level, const Arrive& arrive) {
    // Every level is used up, so dir is a target whether or not it exists; a missing one lists as
    // empty.
    if (level == rules_.folders.size()) {
      arrive(dir);
      return;
    }
    const std::string_view step = rules_.folders[level];
    if (step != "*") {
      // A named level is joined without checking that it exists.
      follow(fs::join(dir, step), level + 1, arrive);
      return;
    }
    DirReader reader(dir);
    while (const dirent* e = reader.next()) {
      // With NoLinks only entries whose own type is folder are entered; with Links every entry is
      // followed and opened as a folder.
      if (rules_.folder_links == fs::Follow::NoLinks) {
        const auto st = examine_entry(::dirfd(reader.get()), dir, e->d_name, report_);
        if (!st || !S_ISDIR(st->st_mode)) continue;
      }
      follow(fs::join(dir, e->d_name), level + 1, arrive);
    }
    // Runs after the loop, so a failure midway still keeps what was read before it.
    reader.report_failure(dir, report_);
  }

  // Lists the files of `dir`, `depth` folders below a folder the levels lead to.
  void list(const std::string& dir, unsigned depth, const FoundFileRef& make_ref) {
    // An unset below means every depth; with below = 1 the sub-folders at depth 0 are entered, but
    // entries at depth 1 are checked by name only.
    const bool deeper = !rules_.below || depth < *rules_.below;
    DirReader reader(dir);
    while (const dirent* e = reader.next()) {
      const int dfd = ::dirfd(reader.get());
      const std::string_view name(e->d_name);
      // Only where sub-folders are walked must every entry be examined; elsewhere the
      // name is checked first, so that other files cost no call. There, an entry that
      // cannot be examined may be a folder of sessions: it is reported whatever its name.
      std::optional<struct stat> own;
      if (deeper) {
        own = examine_entry(dfd, dir, e->d_name, report_);
        if (!own) continue;
        if (S_ISDIR(own->st_mode)) {
          // Entered by its own type, so a link to a folder is never followed here.
          list(fs::join(dir, name), depth + 1, make_ref);
          continue;
        }
      }
      if (!text::ends_with(name, rules_.suffix)) continue;
      if (rules_.hidden == HiddenNames::Skip && name.starts_with('.')) continue;
      const std::string path = fs::join(dir, name);
      std::optional<struct stat> st;
      if (rules_.file_links == fs::Follow::NoLinks) {
        // Reuses the metadata already read when deeper, sparing a second call.
        st = own ? own : examine_entry(dfd, dir, e->d_name, report_);
      } else {
        // A link's own metadata says nothing of its target, so links are examined again through
        // the path, followed, and failures are reported under the file's path.
        st = own && !S_ISLNK(own->st_mode) ? own : examine(path, report_, path);
      }
      // Empty files and entries that are not regular files are passed over without a report.
      if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) continue;
      // make_ref may give none to leave the file out.
      add(make_ref(FoundFile{path, name, *st, depth}));
    }
    reader.report_failure(dir, report_);
  }

  void add(std::optional<SessionFileRef> ref) {
    if (ref) refs_.push_back(std::move(*ref));
  }

  std::vector<SessionFileRef> take() {
    if (rules_.order == ListingOrder::ByPath) {
      std::sort(refs_.begin(), refs_.end(),
                [](const SessionFileRef& a, const SessionFileRef& b) { return a.path < b.path; });
    }
    // Moves the references out, leaving refs_ moved-from.
    return std::move(refs_);
  }

 private:
  const ListingRules& rules_;
  ListingReport& report_;
  std::vector<SessionFileRef> refs_;
};

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes and "/." are stripped in turn until neither is left: "a/b/./" becomes "a/b"
    // and gives "b".
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "", ".", ".." and the root "/" (whose last part is empty) give none.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t end = path.rfind('/');
  // A bare name's parent is the current folder, given as an empty view, which is not none.
  if (end == std::string_view::npos) return std::string_view();
  while (end > 0 && path[end - 1] == '/') --end;
  // The slashes before the name were skipped, so "a//b" gives "a"; reaching the start means the
  // parent is the root, so "/a" gives "/".
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

bool is_plain_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> jsonl_file_in(const std::string& dir, std::string_view id) {
  // The id arrives from callers: only a plain file name may reach the file system.
  if (!is_plain_name(id)) return std::nullopt;
  // id passed is_plain_name, so the joined path names an entry of dir itself.
  std::string path = fs::join(dir, std::string(id) + ".jsonl");
  if (!fs::is_regular_file(path)) return std::nullopt;
  return path;
}

std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path) {
  ListingReport ignored;
  return default_file_ref(agent, path, ignored);
}

std::optional<SessionFileRef> default_file_ref(AgentId agent, const std::string& path, ListingReport& report) {
  const auto raw = final_component(path);
  if (!raw) return std::nullopt;
  const std::string name = utf8::to_valid(*raw);
  // final_component never gives an empty name, so front() has a byte to read.
  if (name.front() == '.' || !is_jsonl_name(name)) return std::nullopt;
  const auto st = examine(path, report, path);
  if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) return std::nullopt;
  // Removes one ".jsonl", which is_jsonl_name ensured the name has.
  return stat_ref(agent, name.substr(0, name.size() - kJsonl.size()), path, *st);
}

std::optional<struct stat> examine(const std::string& path, ListingReport& report, const std::string& report_as) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // A missing path is not reported; any other failure is reported under report_as, which may
  // differ from the path probed.
  if (!fs::is_absence(errno)) report.unreadable(report_as, errno_text(errno));
  return std::nullopt;
}

std::optional<struct stat> examine_entry(int dfd, std::string_view dir, const char* name, ListingReport& report) {
  struct stat st {};
  // Works relative to the open folder's descriptor, and AT_SYMLINK_NOFOLLOW gives a link its own
  // type.
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (!fs::is_absence(errno)) report.unreadable(fs::join(dir, name), errno_text(errno));
  return std::nullopt;
}

SessionFileRef stat_ref(AgentId agent, std::string native_id, std::string path, const struct stat& st) {
  return SessionFileRef{std::move(native_id), std::move(path), mtime_ms(st), static_cast<int64_t>(st.st_size), agent};
}

std::vector<SessionFileRef> list_files(const std::string& root, const ListingRules& rules, const FoundFileRef& make_ref,
                                       ListingReport& report) {
  Walk walk(rules, report);
  // Each folder the levels reach is listed from depth 0.
  walk.follow(root, 0, [&](const std::string& dir) { walk.list(dir, 0, make_ref); });
  return walk.take();
}

std::vector<SessionFileRef> list_folders(const std::string& root, const ListingRules& rules, const FolderRef& make_ref,
                                         ListingReport& report) {
  Walk walk(rules, report);
  walk.follow(root, 0, [&](const std::string& dir) { walk.add(make_ref(dir)); });
  return walk.take();
}

std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id) {
  ListingReport ignored;
  return list_jsonl_refs(root, agent, native_id, ignored);
}

std::vector<SessionFileRef> list_jsonl_refs(const std::string& root, AgentId agent, const NativeIdFn& native_id,
                                            ListingReport& report) {
  // Only below differs from the defaults: every depth, suffix ".jsonl", links neither followed nor
  // listed (their own type is not regular), hidden names kept, directory order.
  return list_files(
      root, {.below = std::nullopt},
      [&](const FoundFile& f) { return stat_ref(agent, native_id(utf8::to_valid(jsonl_stem(f.name))), f.path, f.st); },
      report);
}

std::string_view jsonl_stem(std::string_view name, JsonlEndings endings) {
  // With One the loop runs once; with Every it strips until no ".jsonl" is left, so
  // "a.jsonl.jsonl" gives "a".
  do {
    if (!text::ends_with(name, kJsonl)) break;
    name.remove_suffix(kJsonl.size());
  } while (endings == JsonlEndings::Every);
  return name;
}

std::string native_id_of(std::string_view stem) {
  const size_t cut = stem.rfind('_');
  // "x_y_z" gives "z".
  return std::string(cut == std::string_view::npos ? stem : stem.substr(cut + 1));
}

}  // namespace lirn
