#include "lirn/adapters/mirror_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lirn/adapters/remote.hpp"
#include "lirn/store/index_id.hpp"
#include "lirn/util/new_file.hpp"
#include "lirn/util/path.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A mark is a few lines; anything longer is none Lirn wrote.
constexpr size_t kMarkLimit = 4096;
constexpr std::string_view kIndexLine = "index: ";
constexpr std::string_view kFileLine = "file: ";
constexpr std::string_view kHostLine = "host: ";

// What is at `name` in `parent` when it is not a folder, for people; none when it is a
// folder or cannot be examined.
std::optional<std::string_view> kind_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISREG(st.st_mode)) return "a file";
  return fs::kind_of(st.st_mode);
}

// A file name on one line of the mark: a line feed as "\n", a backslash doubled.
std::string escape_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The name escape_name wrote; none for a line it cannot have written.
std::optional<std::string> unescape_name(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    if (line[i] == '\\') {
      out += '\\';
    } else if (line[i] == 'n') {
      out += '\n';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct MarkFields {
  std::string index_id;
  std::optional<std::string> index_file;
  std::string host;
};

// The mark's fields, none when `text` is no mark naming an index and a host (and, when it
// names a file, one name in the index folder).
std::optional<MarkFields> parse_mark(std::string_view text) {
  std::optional<std::string> index_id;
  std::optional<std::string> file_line;
  std::optional<std::string> host;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    for (auto [prefix, field] :
         {std::pair{kIndexLine, &index_id}, std::pair{kFileLine, &file_line}, std::pair{kHostLine, &host}}) {
      if (!line.starts_with(prefix)) continue;
      if (*field) return std::nullopt;  // named twice: not a mark Lirn wrote
      *field = std::string(line.substr(prefix.size()));
    }
  }
  if (!index_id || !host || index_id->empty() || host->empty()) return std::nullopt;
  MarkFields fields{std::move(*index_id), std::nullopt, std::move(*host)};
  if (file_line) {
    fields.index_file = unescape_name(*file_line);
    const auto& name = fields.index_file;
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
      return std::nullopt;
    }
  }
  return fields;
}

// Whether the index file `name` in the folder of `owner`'s index is that index's own
// file: by its name, or as the same file under another name (a link to it).
bool owners_file(const std::string& name, const MirrorOwner& owner) {
  const stdfs::path own(owner.index_file);
  if (name == own.filename().string()) return true;
  struct stat named {};
  struct stat mine {};
  return ::stat(fs::join(own.parent_path().string(), name).c_str(), &named) == 0 &&
         ::stat(owner.index_file.c_str(), &mine) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

// Why the mark `mark`, naming the host of `owner` and an index, is not `owner`'s to
// hold; none when it is, with `title` telling how. `mark_path` is the mark's own path.
std::optional<std::string> mark_refusal(const MirrorMark& mark, const MirrorOwner& owner, const std::string& mark_path,
                                        MirrorTitle& title) {
  const bool own_id = owner.index_id && mark.index_id == *owner.index_id;
  const std::string folder = stdfs::path(owner.index_file).parent_path().string();
  if (!mark.index_file) {
    // The version before marks named the file: the id alone says whose it is.
    if (own_id) {
      title = MirrorTitle::Reclaimed;
      return std::nullopt;
    }
    return fmt::format(
        "its mark names another index ({}), whose mirror it is; if no index in {} uses it any more, delete {} and "
        "sync again",
        mark.index_id, folder.empty() ? std::string(".") : folder, mark_path);
  }
  if (owners_file(*mark.index_file, owner)) {
    // This index's own file: an id other than the one it keeps now is one it kept
    // before (it was rebuilt, or its id lost), so the mirror's maker is gone.
    title = own_id ? MirrorTitle::Marked : MirrorTitle::Reclaimed;
    return std::nullopt;
  }
  const std::string named = fs::join(folder, *mark.index_file);
  const IndexIdAt at = index_id_at(named);
  switch (at.state) {
    case IndexIdAt::State::Gone:
    case IndexIdAt::State::None:
      title = MirrorTitle::Reclaimed;
      return std::nullopt;
    case IndexIdAt::State::Holds:
      if (at.id != mark.index_id) {
        title = MirrorTitle::Reclaimed;
        return std::nullopt;
      }
      if (own_id) {
        return fmt::format(
            "its mark names the index {}, which keeps this index's id ({}): one of the two is a copy of the other, "
            "and the mirror is that index's; give the copy a folder of its own",
            named, mark.index_id);
      }
      return fmt::format(
          "its mark names the index {} ({}), which is still there and whose mirror it is; give each index a folder "
          "of its own, or remove the host from that index first",
          named, mark.index_id);
    case IndexIdAt::State::Unknown:
      break;
  }
  return fmt::format("its mark names the index {} ({}), which cannot be read to tell whether it still keeps it: {}",
                     named, mark.index_id, at.why);
}

enum class Place { OnPath, OnTheWay, Elsewhere };

// Where the mirror-relative path `rel` stands: a sync path or below one, a folder above
// one, or neither. A store's shared-memory file, which reading the store in the mirror
// makes beside it, stands with the store.
Place place_of(std::string_view rel) {
  const auto below = [](std::string_view path, std::string_view top) {
    return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
  };
  const auto shared_memory_of = [&](std::string_view path) {
    return rel.size() == path.size() + 4 && rel.starts_with(path) && rel.ends_with("-shm");
  };
  bool on_the_way = false;
  for (const auto& row : remote_agent_layouts()) {
    for (const std::string_view path : row.paths) {
      if (rel == path || below(rel, path) || shared_memory_of(path)) return Place::OnPath;
      on_the_way = on_the_way || below(path, rel);
    }
  }
  return on_the_way ? Place::OnTheWay : Place::Elsewhere;
}

// The first entry below the open folder `dir` (at `rel` in the mirror, "" for the mirror
// itself) that lies neither on a sync path nor on the way to one, depth first in byte
// order. Only folders on the way to a sync path are opened, so the walk ends within the
// depth of the deepest sync path. A failure to list sets `why`.
std::optional<std::string> first_foreign(int dir, const std::string& rel, std::string& why) {
  std::vector<std::string> names;
  if (const int err = fs::list_names(dir, names); err != 0) {
    why = fmt::format("cannot list {}: {}", rel.empty() ? std::string(".") : rel, std::strerror(err));
    return std::nullopt;
  }
  for (auto& name : names) {
    // The mark itself, checked to be a file before any walk, and a new mark that a sync
    // ended before it was put in place left beside it.
    if (rel.empty() && name == kMirrorMark) continue;
    if (rel.empty() && fs::is_new_file_name(name, kMirrorMark) && kind_at(dir, name) == "a file") continue;
    std::string entry = rel.empty() ? name : rel + "/" + name;
    const Place place = place_of(entry);
    if (place == Place::OnPath) continue;
    if (place == Place::Elsewhere) return entry;
    int err = 0;
    const fs::Fd sub = open_folder(dir, name, err);
    if (!sub) {
      if (err == ENOENT) continue;  // gone since it was listed
      // A link on the way (rsync makes one where the host has one) is never followed.
      const auto kind = kind_at(dir, name);
      if (kind == "a symbolic link") continue;
      if (kind) return entry;
      why = fmt::format("cannot open {}: {}", entry, std::strerror(err));
      return std::nullopt;
    }
    if (auto found = first_foreign(sub.get(), entry, why)) return found;
    if (!why.empty()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string mirror_mark_text(std::string_view index_id, std::string_view index_file, std::string_view host) {
  return fmt::format(
      "Lirn keeps its copy of the remote host {2} here for the index {1} ({0}) beside this remotes folder; "
      "removing the host from that index deletes this folder.\n{3}{0}\n{4}{1}\n{5}{2}\n",
      index_id, escape_name(index_file), host, kIndexLine, kFileLine, kHostLine);
}

MirrorMark read_mirror_mark(int dir, const std::string& path) {
  const std::string name(kMirrorMark);
  const std::string mark_path = fs::join(path, name);
  const auto refused = [&](std::string why) {
    return MirrorMark{MirrorMark::Kind::Refused, {}, {}, {}, std::move(why)};
  };
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return refused(fmt::format("{} cannot be examined: {}", mark_path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return refused(fmt::format("{} is {}, not a mark Lirn wrote", mark_path, kind_at(dir, name).value_or("a folder")));
  }
  const fs::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  std::string text(kMarkLimit + 1, '\0');
  ssize_t got = -1;
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd.get(), text.data(), text.size(), 0);
    } while (got < 0 && errno == EINTR);
  } else if (fd) {
    errno = EINVAL;  // something else took its place since it was examined
  }
  if (got < 0) return refused(fmt::format("{} cannot be read: {}", mark_path, std::strerror(errno)));
  text.resize(static_cast<size_t>(got));
  const auto fields = text.size() > kMarkLimit ? std::nullopt : parse_mark(text);
  // Marking the folder would replace the file under this name only, but a file with
  // other names that is no mark is not Lirn's to take for an earlier mark.
  if (!fields && st.st_nlink > 1) {
    return refused(fmt::format(
        "{} has {} links and is no mark Lirn wrote (a file of the user's linked in, say), which Lirn leaves as it is: "
        "remove that name from the mirror (the file's other names keep it) and sync again",
        mark_path, st.st_nlink));
  }
  if (!fields) return MirrorMark{MirrorMark::Kind::Earlier, {}, {}, {}, {}};
  return MirrorMark{MirrorMark::Kind::Names, std::move(fields->index_id), std::move(fields->index_file),
                    std::move(fields->host), {}};
}

fs::Fd open_folder(int parent, const std::string& name, int& err) {
  fs::Fd fd(::openat(parent, name.c_str(), kFolderFlags));
  err = fd ? 0 : errno;
  return fd;
}

std::string not_a_folder(int parent, const std::string& name, const std::string& path, int err) {
  const auto kind = kind_at(parent, name);
  if (kind == "a symbolic link") return fmt::format("{} is a symbolic link, which Lirn never follows to a mirror", path);
  if (kind) return fmt::format("{} is {}, not a folder", path, *kind);
  return std::strerror(err);
}

std::optional<std::string> mirror_refusal(int dir, const std::string& path, const MirrorOwner& owner,
                                          MirrorTitle& title) {
  title = MirrorTitle::Unmarked;
  const MirrorMark mark = read_mirror_mark(dir, path);
  switch (mark.kind) {
    case MirrorMark::Kind::Refused:
      return mark.why;
    case MirrorMark::Kind::Names:
      if (mark.host != owner.host) {
        return fmt::format(
            "its mark names the host {}, whose mirror it is (a copy of it, say); move it out of the way for a sync "
            "to make this host's own",
            mark.host);
      }
      return mark_refusal(mark, owner, fs::join(path, std::string(kMirrorMark)), title);
    case MirrorMark::Kind::None:
    case MirrorMark::Kind::Earlier:
      break;
  }
  // Nothing is changed in a folder before it is known to be a mirror.
  std::string why;
  if (auto foreign = first_foreign(dir, "", why)) {
    return fmt::format("it holds {}, which no mirror holds, so it is not taken for one", *foreign);
  }
  if (!why.empty()) return why;
  return std::nullopt;
}

MirrorReach reach_mirror(const std::string& mirror, const MirrorOwner& owner) {
  const auto refused = [](std::string why) { return MirrorReach{MirrorReach::State::Refused, {}, std::move(why)}; };
  const stdfs::path path(mirror);
  const stdfs::path remotes = path.parent_path();
  const std::string above = remotes.parent_path().empty() ? std::string(".") : remotes.parent_path().string();
  // The index's own folder, its place the user's choice: a link to it is followed.
  const fs::Fd index_folder(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto real_above = index_folder ? fs::real_path(above) : std::nullopt;
  if (!real_above) {
    if (fs::is_absence(errno)) return {};
    return refused(std::strerror(errno));
  }
  int err = 0;
  const fs::Fd remotes_fd = open_folder(index_folder.get(), remotes.filename(), err);
  if (!remotes_fd) {
    if (err == ENOENT) return {};
    return refused(not_a_folder(index_folder.get(), remotes.filename(), remotes, err));
  }
  const fs::Fd dir = open_folder(remotes_fd.get(), path.filename(), err);
  if (!dir) {
    if (err == ENOENT) return {};
    return refused(not_a_folder(remotes_fd.get(), path.filename(), mirror, err));
  }
  MirrorTitle title = MirrorTitle::Unmarked;
  if (auto why = mirror_refusal(dir.get(), mirror, owner, title)) return refused(std::move(*why));
  return {MirrorReach::State::Reached, fs::join(fs::join(*real_above, remotes.filename().string()), path.filename().string()), {}};
}

}  // namespace lirn
