#include "lirn/gateway/remote_mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <variant>

#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_remote_tools.hpp"
#include "tests/support/mount_point.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void set_mode(const std::string& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// The error make_private_mirror gave, none when it opened the mirror.
std::optional<std::string> refusal(const std::variant<fs::Fd, std::string>& made) {
  if (const auto* error = std::get_if<std::string>(&made)) return *error;
  EXPECT_TRUE(std::get<fs::Fd>(made));
  return std::nullopt;
}

// A folder opened as the mirror functions take it.
fs::Fd open_dir(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Runs `work` in a child process that modes bind (without root's capabilities, should
// it have them) and returns the text it gave, or why it gave none.
std::string without_privilege(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &head, none) != 0) ::_exit(2);
    const std::string text = work();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (got > 0) text.append(buf, static_cast<size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the child ended with {}", status);
  return text;
}

// The index file beside the "remotes" folder that holds `mirror`.
std::string index_beside(const std::string& mirror, std::string_view name = "lirn.db") {
  return fs::join(stdfs::path(mirror).parent_path().parent_path().string(), name);
}

// Whether `mirror` holds the mark of the index `id` kept in `file` for the host it is
// named after.
bool marked(const std::string& mirror, std::string_view id = kId, std::string_view file = "lirn.db") {
  const fs::Fd dir = open_dir(mirror);
  const MirrorMark mark = read_mirror_mark(dir.get(), mirror);
  return mark.kind == MirrorMark::Kind::Names && mark.index_id == id && mark.index_file == file &&
         mark.host == stdfs::path(mirror).filename().string();
}

TEST(MakePrivateMirror, CreatesOrSetsBothFoldersTo0700) {
  fs::TempDir dir;
  // Created whatever the umask, even one that leaves the owner no write.
  for (const mode_t mask : {022, 0277}) {
    const std::string mirror = dir / fmt::format("idx-{:o}/remotes/dev-box", mask);
    stdfs::create_directories(dir / fmt::format("idx-{:o}", mask));
    const testing::UmaskGuard umask(mask);
    ASSERT_EQ(refusal(make_private_mirror(mirror, index_beside(mirror), std::string(kId))), std::nullopt) << mask;
    EXPECT_EQ(mode_of(stdfs::path(mirror).parent_path()), 0700u) << mask;
    EXPECT_EQ(mode_of(mirror), 0700u) << mask;
    EXPECT_TRUE(marked(mirror)) << mask;
  }
  const testing::UmaskGuard umask(022);
  // There already, open to others; the index's own folder is not the mirror's to change.
  // A mirror from before mirrors were marked holds only what lies on sync paths: it is
  // taken, and so is one whose mark, made by an earlier version, names no index.
  fs::write_file(dir / "idx/remotes/old-box/.claude/projects/p/a.jsonl", "{}");
  fs::write_file(dir / "idx/remotes/older-box/.codex/sessions/a.jsonl", "{}");
  fs::write_file(dir / "idx/remotes/older-box/.lirn-mirror", "");
  set_mode(dir / "idx/remotes", 0755);
  set_mode(dir / "idx/remotes/old-box", 02775);
  ASSERT_EQ(refusal(make_private_mirror(dir / "idx/remotes/old-box", dir / "idx/lirn.db", std::string(kId))), std::nullopt);
  EXPECT_EQ(mode_of(dir / "idx/remotes"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx/remotes/old-box"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx"), 0755u);
  EXPECT_TRUE(marked(dir / "idx/remotes/old-box"));
  EXPECT_EQ(refusal(make_private_mirror(dir / "idx/remotes/old-box", dir / "idx/lirn.db", std::string(kId))), std::nullopt)
      << "marked once";
  EXPECT_TRUE(marked(dir / "idx/remotes/old-box"));
  ASSERT_EQ(refusal(make_private_mirror(dir / "idx/remotes/older-box", dir / "idx/lirn.db", std::string(kId))),
            std::nullopt);
  EXPECT_TRUE(marked(dir / "idx/remotes/older-box"));
  EXPECT_EQ(fs::read_file(dir / "idx/remotes/older-box/.codex/sessions/a.jsonl"), "{}");
}

// What Lirn did not make is refused, and nothing is created, changed or removed in it
// or through it.
TEST(MakePrivateMirror, RefusesWhatLirnDidNotMake) {
  struct Case {
    std::string name;
    std::function<void(const std::string& idx, const std::string& user)> make;
    std::string refused;  // the path named, "" for the mirror itself
    std::string why;
  };
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  const Case cases[] = {
      {"remotes a link to the user's folder",
       [](const std::string& idx, const std::string& user) { stdfs::create_directory_symlink(user, idx + "/remotes"); },
       "remotes", link},
      {"remotes a link to nowhere",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directory_symlink(user + "/nowhere", idx + "/remotes");
       },
       "remotes", link},
      {"the mirror a link to the user's folder",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directories(idx + "/remotes");
         stdfs::create_directory_symlink(user, idx + "/remotes/dev-box");
       },
       "remotes/dev-box", link},
      {"the mirror a link to the user's file",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directories(idx + "/remotes");
         stdfs::create_symlink(user + "/Documents/letter.txt", idx + "/remotes/dev-box");
       },
       "remotes/dev-box", link},
      {"the mirror a file",
       [](const std::string& idx, const std::string&) { fs::write_file(idx + "/remotes/dev-box", "mine"); },
       "remotes/dev-box", " is a file, not a folder"},
      {"remotes a file",
       [](const std::string& idx, const std::string&) { fs::write_file(idx + "/remotes", "mine"); }, "remotes",
       " is a file, not a folder"},
      {"the mirror a folder of the user's",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/photo.jpg", "mine");
         ::chmod((idx + "/remotes/dev-box").c_str(), 0755);
       },
       "", "it holds photo.jpg, which no mirror holds, so it is not taken for one"},
      {"tools under a sync path's top folder",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.local/bin/tool", "mine");
         fs::write_file(idx + "/remotes/dev-box/.local/share/fonts/f.ttf", "mine");
         ::chmod((idx + "/remotes/dev-box/.local/bin/tool").c_str(), 0755);
       },
       "", "it holds .local/bin, which no mirror holds, so it is not taken for one"},
      {"agent settings, no sessions",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/settings.json", "mine");
         fs::write_file(idx + "/remotes/dev-box/.claude/CLAUDE.md", "mine");
         fs::write_file(idx + "/remotes/dev-box/.codex/config.toml", "mine");
       },
       "", "it holds .claude/CLAUDE.md, which no mirror holds, so it is not taken for one"},
      {"the mark a link",
       [](const std::string& idx, const std::string& user) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         stdfs::create_symlink(user + "/Documents/letter.txt", idx + "/remotes/dev-box/.lirn-mirror");
       },
       "remotes/dev-box/.lirn-mirror", " is a symbolic link, not a mark Lirn wrote"},
      {"the mark a file of the user's linked in",
       [](const std::string& idx, const std::string& user) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         stdfs::create_hard_link(user + "/Documents/letter.txt", idx + "/remotes/dev-box/.lirn-mirror");
       },
       "remotes/dev-box/.lirn-mirror",
       " has 2 links and is no mark Lirn wrote (a file of the user's linked in, say), which Lirn leaves as it is: "
       "remove that name from the mirror (the file's other names keep it) and sync again"},
      {"another index's mirror, marked by the version before marks named the file",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", "index: feedc0de\nhost: dev-box\n");
       },
       "",
       "its mark names another index (feedc0de), whose mirror it is; if no index in {idx} uses it any more, delete "
       "{idx}/remotes/dev-box/.lirn-mirror and sync again"},
      {"a second index's mirror beside it",
       [](const std::string& idx, const std::string&) {
         auto second = sql::Connection::open(idx + "/second.db", sql::OpenMode::ReadWriteCreate);
         second.exec("CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT);"
                     "INSERT INTO schema_meta VALUES ('index_id', 'fedcba9876543210fedcba9876543210')");
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/.lirn-mirror",
                        mirror_mark_text("fedcba9876543210fedcba9876543210", "second.db", "dev-box"));
       },
       "",
       "its mark names the index {idx}/second.db (fedcba9876543210fedcba9876543210), which is still there and whose "
       "mirror it is; give each index a folder of its own, or remove the host from that index first"},
      {"a copy of another host's mirror",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", mirror_mark_text(kId, "lirn.db", "build-box"));
       },
       "",
       "its mark names the host build-box, whose mirror it is (a copy of it, say); move it out of the way for a sync "
       "to make this host's own"},
  };
  for (const auto& c : cases) {
    const testing::UmaskGuard umask(022);
    fs::TempDir dir;
    const std::string idx = dir / "idx";
    const std::string user = dir / "user";
    fs::write_file(user + "/Documents/letter.txt", "mine");
    fs::write_file(user + "/photos/cat.jpg", "mine");
    set_mode(user + "/photos", 02775);
    stdfs::create_directories(idx);
    c.make(idx, user);
    // Lirn's own "remotes" folder is made private; what is in it must not change.
    if (stdfs::is_directory(stdfs::symlink_status(idx + "/remotes"))) set_mode(idx + "/remotes", 0700);
    const auto user_before = testing::tree_state(user);
    const auto remotes_before = testing::tree_state(idx + "/remotes");

    const std::string mirror = idx + "/remotes/dev-box";
    std::string why = c.refused.empty() ? c.why : fs::join(idx, c.refused) + c.why;
    for (size_t at = why.find("{idx}"); at != std::string::npos; at = why.find("{idx}")) why.replace(at, 5, idx);
    EXPECT_EQ(refusal(make_private_mirror(mirror, idx + "/lirn.db", std::string(kId))),
              "cannot create cache dir " + mirror + ": " + why)
        << c.name;
    EXPECT_EQ(testing::tree_state(user), user_before) << c.name;
    EXPECT_EQ(testing::tree_state(idx + "/remotes"), remotes_before) << c.name;
  }
}

// A mirror marked for the host by an index no longer there is this index's: it is taken
// back and marked anew, and nothing else in it or beside it changes.
TEST(MakePrivateMirror, TakesBackWhatAnIndexNoLongerThereMarked) {
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  const struct {
    std::string name;
    std::string mark;
    std::function<void(const std::string& idx)> beside;
  } cases[] = {
      {"this index's file, rebuilt since", mirror_mark_text(other_id, "lirn.db", "dev-box"), nullptr},
      {"this index's id, marked before marks named the file", "index: " + std::string(kId) + "\nhost: dev-box\n",
       nullptr},
      {"another index file, gone", mirror_mark_text(other_id, "old.db", "dev-box"), nullptr},
      {"another index file, keeping another id now", mirror_mark_text(other_id, "old.db", "dev-box"),
       [](const std::string& idx) {
         auto conn = sql::Connection::open(idx + "/old.db", sql::OpenMode::ReadWriteCreate);
         conn.exec("CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT);"
                   "INSERT INTO schema_meta VALUES ('index_id', '00000000000000001111111111111111')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir dir;
    const std::string idx = dir / "idx";
    const std::string mirror = idx + "/remotes/dev-box";
    fs::write_file(mirror + "/.claude/projects/p/a.jsonl", "the host's");
    fs::write_file(mirror + "/.lirn-mirror", c.mark);
    ::chmod((idx + "/remotes").c_str(), 0700);
    ::chmod(mirror.c_str(), 0700);
    if (c.beside) c.beside(idx);
    const auto mirror_before = testing::tree_state(mirror + "/.claude");
    auto idx_before = testing::tree_state(idx);

    ASSERT_EQ(refusal(make_private_mirror(mirror, idx + "/lirn.db", std::string(kId))), std::nullopt);
    EXPECT_TRUE(marked(mirror));
    EXPECT_EQ(testing::tree_state(mirror + "/.claude"), mirror_before);
    const auto idx_after = testing::tree_state(idx);
    // Beside the mirror, only the mark changed.
    const auto without_mark = [](std::vector<std::string> state) {
      std::erase_if(state, [](const std::string& line) { return line.starts_with("remotes/dev-box/.lirn-mirror"); });
      return state;
    };
    EXPECT_EQ(without_mark(idx_after), without_mark(idx_before));
  }
}

// Group and other bits go from everything inside a mirror; links are neither followed
// nor changed, so what they lead to keeps its mode.
TEST(TightenMirror, EverythingInsideNothingThroughALink) {
  fs::TempDir dir;
  const std::string mirror = dir / "m";
  fs::TempDir outside;
  fs::write_file(outside / "folder/secret", "mine");
  set_mode(outside / "folder/secret", 0644);
  set_mode(outside / "folder", 0755);

  struct Case {
    std::string rel;
    enum { File, Folder, Fifo, LinkOut, FolderLinkOut } kind;
    unsigned before;
    unsigned after;  // for a link: the mode of what it leads to, unchanged
  };
  const Case cases[] = {
      {".claude/projects/p/a.jsonl", Case::File, 0644, 0600},
      {".claude/projects/p/run.sh", Case::File, 0755, 0700},
      {".claude/projects/p/mine", Case::File, 0600, 0600},
      {".claude/projects/p/write-only", Case::File, 0222, 0200},
      {".claude/projects/p", Case::Folder, 0775, 0700},
      {".claude/projects", Case::Folder, 0755, 0700},
      {".claude", Case::Folder, 0755, 0700},
      // A copy keeps no setuid, setgid or sticky bit.
      {".codex/setuid", Case::File, 04755, 0700},
      {".codex/setgid", Case::File, 02750, 0700},
      {".codex/own-setuid", Case::File, 04700, 0700},
      {".codex/sticky", Case::Folder, 01777, 0700},
      {".codex/own-sticky", Case::Folder, 01700, 0700},
      {".codex/group-folder", Case::Folder, 02775, 0700},
      {".codex/pipe", Case::Fifo, 0666, 0600},
      {".codex/to-file", Case::LinkOut, 0644, 0644},
      {".codex/to-folder", Case::FolderLinkOut, 0755, 0755},
      {".codex", Case::Folder, 0755, 0700},
  };
  for (const auto& c : cases) {
    const std::string path = fs::join(mirror, c.rel);
    stdfs::create_directories(stdfs::path(path).parent_path());
    switch (c.kind) {
      case Case::File:
        fs::write_file(path, "x");
        break;
      case Case::Folder:
        stdfs::create_directories(path);
        break;
      case Case::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Case::LinkOut:
        stdfs::create_symlink(outside / "folder/secret", path);
        break;
      case Case::FolderLinkOut:
        stdfs::create_directory_symlink(outside / "folder", path);
        break;
    }
    if (c.kind != Case::LinkOut && c.kind != Case::FolderLinkOut) set_mode(path, c.before);
  }

  const auto tightened = tighten_mirror(open_dir(mirror).get(), mirror);
  EXPECT_EQ(tightened.failure, std::nullopt);
  EXPECT_TRUE(tightened.left.empty());
  for (const auto& c : cases) EXPECT_EQ(mode_of(stdfs::canonical(fs::join(mirror, c.rel))), c.after) << c.rel;
  EXPECT_EQ(mode_of(outside / "folder/secret"), 0644u);
  EXPECT_EQ(fs::read_file(outside / "folder/secret"), "mine");
}

// What cannot be made private is said, with the first path and how many more; the rest
// is made private all the same.
TEST(TightenMirror, WhatCannotBeChangedIsReported) {
  const testing::UmaskGuard umask(022);
  fs::TempDir dir;
  const std::string mirror = dir / "m";
  fs::write_file(mirror + "/.codex/sessions/a.jsonl", "x");
  set_mode(mirror + "/.codex/sessions/a.jsonl", 0644);
  // A socket cannot be opened, so its mode cannot be changed without following a path.
  const std::string socket_path = mirror + "/.codex/sock";
  const fs::Fd sock = testing::bound_socket(socket_path, 0755);
  ASSERT_TRUE(sock);

  // A folder and a file its owner may not read: root opens them, no one else can.
  stdfs::create_directories(mirror + "/.cursor/unreadable");
  set_mode(mirror + "/.cursor/unreadable", 0311);
  fs::write_file(mirror + "/.claude/projects/unopenable", "x");
  set_mode(mirror + "/.claude/projects/unopenable", 0066);
  const bool root = ::geteuid() == 0;

  const std::string first = root ? socket_path + " private: a socket cannot be opened to change its mode"
                                 : mirror + "/.claude/projects/unopenable private: Permission denied";
  EXPECT_EQ(tighten_mirror(open_dir(mirror).get(), mirror).failure,
            "cannot make " + first + (root ? "" : " (and 2 more)"));
  EXPECT_EQ(mode_of(mirror + "/.codex/sessions/a.jsonl"), 0600u);
  EXPECT_EQ(mode_of(mirror + "/.codex"), 0700u);
  EXPECT_EQ(mode_of(mirror + "/.cursor/unreadable"), root ? 0300u : 0311u);
  EXPECT_EQ(mode_of(mirror + "/.claude/projects/unopenable"), root ? 0u : 066u);
  set_mode(mirror + "/.cursor/unreadable", 0700);
}

// A file with other links (one of the user's linked in, a hard-link backup's) is never
// changed in place: where its mode is not private, a private copy with its content and
// times takes its place in the mirror, and its other names keep it as it was; a private
// one stays shared. A named pipe cannot be copied, so it is reported and left.
TEST(TightenMirror, AFileWithOtherLinksIsReplacedByAPrivateCopy) {
  fs::TempDir dir;
  const std::string mirror = dir / "m";
  const std::string p = mirror + "/.claude/projects/p";
  fs::write_file(dir / "outside/notes.txt", "mine");
  set_mode(dir / "outside/notes.txt", 0644);
  fs::set_mtime_ms(dir / "outside/notes.txt", 1'700'000'000'000);
  fs::write_file(dir / "outside/private.txt", "mine too");
  set_mode(dir / "outside/private.txt", 0600);
  ASSERT_EQ(::mkfifo((dir / "outside/pipe").c_str(), 0644), 0);
  fs::write_file(p + "/a.jsonl", "x");
  set_mode(p + "/a.jsonl", 0644);
  stdfs::create_hard_link(dir / "outside/notes.txt", p + "/linked.jsonl");
  stdfs::create_hard_link(dir / "outside/private.txt", p + "/shared.jsonl");
  stdfs::create_directories(mirror + "/.codex");
  stdfs::create_hard_link(dir / "outside/pipe", mirror + "/.codex/pipe");
  const auto outside_before = testing::tree_state(dir / "outside");

  const auto tightened = tighten_mirror(open_dir(mirror).get(), mirror);
  EXPECT_EQ(tightened.failure, "cannot make " + mirror +
                                   "/.codex/pipe private: it has 2 links, so it may be a named pipe outside the mirror "
                                   "too, which Lirn leaves as it is");
  EXPECT_THAT(tightened.left, ::testing::IsEmpty());
  EXPECT_EQ(testing::tree_state(dir / "outside"), outside_before);
  EXPECT_EQ(stdfs::hard_link_count(dir / "outside/notes.txt"), 1u);
  EXPECT_EQ(fs::read_file(p + "/linked.jsonl"), "mine");
  EXPECT_EQ(mode_of(p + "/linked.jsonl"), 0600u);
  EXPECT_EQ(fs::file_info(p + "/linked.jsonl")->mtime_ms, 1'700'000'000'000);
  EXPECT_EQ(stdfs::hard_link_count(p + "/shared.jsonl"), 2u);
  EXPECT_EQ(mode_of(p + "/a.jsonl"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(p)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("a.jsonl", "linked.jsonl", "shared.jsonl")) << "no new file left behind";
}

// A mount inside a mirror (a folder bound there, of the same file system, or a file
// system of its own), in a copy or on the way to one: neither the tightening nor any
// removal changes or deletes anything at or below it; each says so, and does the rest.
TEST(MirrorWalks, NothingAtOrBelowAMountPointChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  using testing::MountPoint;
  const struct {
    MountPoint::Kind kind;
    std::string at;  // in the mirror
  } cases[] = {
      {MountPoint::Bind, ".claude/projects/mnt"},
      {MountPoint::Tmpfs, ".claude/projects/mnt"},
      {MountPoint::Bind, ".claude"},
  };
  const std::string left = " is a mount point, which Lirn leaves as it is with everything below it";
  for (const auto& c : cases) {
    const testing::UmaskGuard umask(022);
    fs::TempDir dir;
    auto store = Store::open(dir / "lirn.db");
    const std::string mirror = dir / "remotes/old-box";
    ASSERT_EQ(refusal(make_private_mirror(mirror, dir / "lirn.db", store->index_id().value())), std::nullopt);
    fs::write_file(mirror + "/.codex/sessions/a.jsonl", "x");
    set_mode(mirror + "/.codex/sessions/a.jsonl", 0644);
    const std::string mount = fs::join(mirror, c.at);
    stdfs::create_directories(mount);
    stdfs::create_directories(dir / "outside");
    const MountPoint mounted(c.kind, dir / "outside", mount);
    if (!mounted) GTEST_SKIP() << "cannot mount here";
    fs::write_file(mount + "/projects/keep.jsonl", "mine");
    set_mode(mount + "/projects/keep.jsonl", 0644);
    set_mode(mount + "/projects", 0755);
    const auto before = testing::tree_state(mount);

    const auto tightened = tighten_mirror(open_dir(mirror).get(), mirror);
    EXPECT_EQ(tightened.failure, "cannot make " + mount + " private: it" + left) << c.at;
    EXPECT_THAT(tightened.left, ::testing::ElementsAre(c.at));
    EXPECT_EQ(mode_of(mirror + "/.codex/sessions/a.jsonl"), 0600u) << c.at;
    EXPECT_EQ(testing::tree_state(mount), before) << c.at;

    EXPECT_EQ(remove_stale_copies(open_dir(mirror).get(), mirror, {}),
              "cannot remove stale cache " + mirror + "/.claude/projects: " + mount + left)
        << c.at;
    EXPECT_EQ(testing::tree_state(mount), before) << c.at;

    EXPECT_EQ(remove_host_mirror(*store, "old-box", true), "cannot remove stale mirror " + mirror + ": " + mount + left)
        << c.at;
    EXPECT_EQ(testing::tree_state(mount), before) << c.at;
    EXPECT_FALSE(stdfs::exists(mirror + "/.codex"));
    EXPECT_FALSE(stdfs::exists(mirror + "/" + std::string(kMirrorMark)));
  }
}

// An index on an overlay whose lower layer is another file system (a live system's
// root): its files report their layer's device, not their folder's, yet none is a mount
// point. The tightening, the stale copies' removal and the host's removal act on them as
// on any other file.
TEST(MirrorWalks, FilesOnAnOverlayAreNoMountPoints) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const testing::UmaskGuard umask(022);
  fs::TempDir dir;
  stdfs::create_directories(dir / "idx");
  const testing::OverlayMount overlay(dir / "layers", dir / "idx");
  if (!overlay) GTEST_SKIP() << "cannot mount an overlay here";
  auto store = Store::open(dir / "idx/lirn.db");
  store->add_remote_host("dev-box");
  const std::string mirror = dir / "idx/remotes/dev-box";
  ASSERT_EQ(refusal(make_private_mirror(mirror, dir / "idx/lirn.db", store->index_id().value())), std::nullopt);
  for (const char* rel : {".claude/projects/p/a.jsonl", ".codex/sessions/s.jsonl"}) {
    fs::write_file(fs::join(mirror, rel), "x");
    set_mode(fs::join(mirror, rel), 0644);
  }
  struct stat file {}, folder {};
  ASSERT_EQ(::stat((mirror + "/.claude/projects/p/a.jsonl").c_str(), &file), 0);
  ASSERT_EQ(::stat((mirror + "/.claude/projects/p").c_str(), &folder), 0);
  if (file.st_dev == folder.st_dev) GTEST_SKIP() << "this overlay gives its files its own device";

  const auto tightened = tighten_mirror(open_dir(mirror).get(), mirror);
  EXPECT_EQ(tightened.failure, std::nullopt);
  EXPECT_THAT(tightened.left, ::testing::IsEmpty());
  EXPECT_THAT(testing::loose_entries(mirror), ::testing::IsEmpty());
  EXPECT_EQ(remove_stale_copies(open_dir(mirror).get(), mirror, {".claude/projects"}), std::nullopt);
  EXPECT_FALSE(stdfs::exists(mirror + "/.codex/sessions"));
  store->remove_remote_host("dev-box");
  EXPECT_EQ(remove_host_mirror(*store, "dev-box", true), std::nullopt);
  EXPECT_FALSE(stdfs::exists(mirror));
}

// A removal deletes the removed host's own mirror and nothing else: no other host's
// mirror, not even one of this index whose host is no longer stored, and nothing Lirn did
// not make.
TEST(RemoveHostMirror, RemovesOnlyTheHostsOwnMirror) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  // Without a remotes folder there is nothing to do.
  EXPECT_EQ(remove_host_mirror(*store, "dev-box", true), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes"));

  store->add_remote_host("dev-box");
  store->add_remote_host("off-box");
  store->set_remote_host_enabled("off-box", false);
  const std::string id = store->index_id().value();
  for (const char* name : {"dev-box", "off-box", "old-box"}) {
    ASSERT_EQ(refusal(make_private_mirror(dir / ("remotes/" + std::string(name)), dir / "lirn.db", id)), std::nullopt);
  }
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  fs::write_file(dir / "remotes/off-box/.pi/agent/sessions/b.jsonl", "keep");
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "no stored host's, but not the removed one's");
  fs::TempDir outside;
  fs::write_file(outside / "precious/data", "mine");
  stdfs::create_directory_symlink(outside / "precious", dir / "remotes/old-box/.kiro");
  // What Lirn did not make: a file, the user's folders (one with a mirror's look, even
  // a stale mark inside a folder of it), links.
  fs::write_file(dir / "remotes/notes.txt", "a plain file stays");
  fs::write_file(dir / "remotes/photos/cat.jpg", "mine");
  fs::write_file(dir / "remotes/backup/.claude/projects/d.jsonl", "mine");
  fs::write_file(dir / "remotes/backup/.claude/.lirn-mirror", "mine");
  fs::write_file(dir / "remotes/.hidden/.lirn-mirror", "not a host name");
  stdfs::create_directory_symlink(outside.path(), dir / "remotes/link-box");
  stdfs::create_directories(dir / "remotes/fake-box");
  stdfs::create_symlink(outside / "precious/data", dir / "remotes/fake-box/.lirn-mirror");
  const auto outside_before = testing::tree_state(outside.path());
  const auto remotes_before = testing::tree_state(dir / "remotes");

  // A host removed without a folder of its own, or still stored: nothing goes, the
  // orphaned old-box neither.
  EXPECT_EQ(remove_host_mirror(*store, "gone-box", true), std::nullopt);
  EXPECT_EQ(remove_host_mirror(*store, "dev-box", true), std::nullopt);
  EXPECT_EQ(remove_host_mirror(*store, ".hidden", true), std::nullopt);
  // What Lirn did not make stays, and the removal of its namesake says why.
  const std::string remotes = dir / "remotes";
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  const std::pair<std::string, std::string> left[] = {
      {"notes.txt", remotes + "/notes.txt is a file, not a folder"},
      {"photos", "it holds cat.jpg, which no mirror holds, so it is not taken for one"},
      {"backup", "it holds .claude/.lirn-mirror, which no mirror holds, so it is not taken for one"},
      {"link-box", remotes + "/link-box" + link},
      {"fake-box", remotes + "/fake-box/.lirn-mirror is a symbolic link, not a mark Lirn wrote"},
  };
  for (const auto& [host, why] : left) {
    EXPECT_EQ(remove_host_mirror(*store, host, true), "left " + remotes + "/" + host + " in place: " + why);
    EXPECT_EQ(remove_host_mirror(*store, host, false), std::nullopt) << "said only of a host that was stored";
  }
  EXPECT_EQ(testing::tree_state(dir / "remotes"), remotes_before);
  EXPECT_EQ(testing::tree_state(outside.path()), outside_before);

  // Each host's own removal deletes its mirror, a link in it as a link.
  EXPECT_EQ(remove_host_mirror(*store, "old-box", false), std::nullopt);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "remotes/old-box")));
  EXPECT_EQ(testing::tree_state(outside.path()), outside_before);
  store->remove_remote_host("off-box");
  EXPECT_EQ(remove_host_mirror(*store, "off-box", true), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/off-box"));
  EXPECT_EQ(fs::read_file(dir / "remotes/dev-box/.claude/projects/a.jsonl"), "keep");
}

// Only a mark for the host naming this index (or an index no longer there) lets a
// removal delete a folder: a user's copy of a mirror and a second index's mirrors in
// the same folder outlive every removal of the first index's hosts, and so does whatever
// carries no such mark.
TEST(RemoveHostMirror, ACopyOrAnotherIndexsMirrorIsNeverRemoved) {
  fs::TempDir dir;
  auto first = Store::open(dir / "lirn.db");
  auto second = Store::open(dir / "second.db");
  ASSERT_NE(first->index_id(), second->index_id());
  for (const char* name : {"dev-box", "other-box"}) {
    first->add_remote_host(name);
    ASSERT_EQ(refusal(make_private_mirror(dir / ("remotes/" + std::string(name)), dir / "lirn.db",
                                          *first->index_id())),
              std::nullopt);
    fs::write_file(dir / ("remotes/" + std::string(name) + "/.claude/projects/p/a.jsonl"), name);
  }
  second->add_remote_host("build-box");
  ASSERT_EQ(refusal(make_private_mirror(dir / "remotes/build-box", dir / "second.db", *second->index_id())),
            std::nullopt);
  fs::write_file(dir / "remotes/build-box/.claude/projects/p/b.jsonl", "the second index's");
  // A backup, as `cp -a remotes/dev-box remotes/dev-box-copy-2026` makes it.
  stdfs::copy(dir / "remotes/dev-box", dir / "remotes/dev-box-copy-2026", stdfs::copy_options::recursive);
  const auto copy_before = testing::tree_state(dir / "remotes/dev-box-copy-2026");
  const auto second_before = testing::tree_state(dir / "remotes/build-box");

  first->remove_remote_host("other-box");
  EXPECT_EQ(remove_host_mirror(*first, "other-box", true), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/other-box"));
  first->remove_remote_host("dev-box");
  EXPECT_EQ(remove_host_mirror(*first, "dev-box", true), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/dev-box"));
  EXPECT_EQ(remove_host_mirror(*first, "dev-box-copy-2026", false), std::nullopt);
  EXPECT_EQ(testing::tree_state(dir / "remotes/dev-box-copy-2026"), copy_before);
  EXPECT_EQ(testing::tree_state(dir / "remotes/build-box"), second_before);

  // The first index removing a host of the second's name: the second's mirror stays.
  first->add_remote_host("build-box");
  first->remove_remote_host("build-box");
  EXPECT_EQ(remove_host_mirror(*first, "build-box", true),
            "left " + (dir / "remotes/build-box") + " in place: its mark names the index " + (dir / "second.db") +
                " (" + *second->index_id() +
                "), which is still there and whose mirror it is; give each index a folder of its own, or remove the "
                "host from that index first");
  EXPECT_EQ(testing::tree_state(dir / "remotes/build-box"), second_before);
  // The second index's removals leave the first index's copy alone too.
  EXPECT_EQ(remove_host_mirror(*second, "dev-box-copy-2026", true),
            "left " + (dir / "remotes/dev-box-copy-2026") +
                " in place: its mark names the host dev-box, whose mirror it is (a copy of it, say); move it out of "
                "the way for a sync to make this host's own");
  EXPECT_EQ(testing::tree_state(dir / "remotes/dev-box-copy-2026"), copy_before);
}

// A copy of the index beside it (the same id, another file) served on its own removes
// none of the live index's mirrors, a host it never stored included.
TEST(RemoveHostMirror, ACopyOfTheIndexBesideItRemovesNoneOfItsMirrors) {
  fs::TempDir dir;
  auto live = Store::open(dir / "lirn.db");
  live->add_remote_host("dev-box");
  {
    auto conn = sql::Connection::open(dir / "lirn.db", sql::OpenMode::ReadOnly);
    conn.exec("VACUUM INTO '" + (dir / "backup.db") + "'");
  }
  auto copy = Store::open(dir / "backup.db");
  ASSERT_EQ(copy->index_id(), live->index_id());
  live->add_remote_host("newhost");
  for (const char* name : {"dev-box", "newhost"}) {
    ASSERT_EQ(refusal(make_private_mirror(dir / ("remotes/" + std::string(name)), dir / "lirn.db", *live->index_id())),
              std::nullopt);
    fs::write_file(dir / ("remotes/" + std::string(name) + "/.claude/projects/p/a.jsonl"), name);
  }
  const auto before = testing::tree_state(dir / "remotes");
  copy->add_remote_host("newhost");
  copy->remove_remote_host("newhost");
  const std::string named = "its mark names the index " + (dir / "lirn.db") + ", which keeps this index's id (" +
                            *live->index_id() +
                            "): one of the two is a copy of the other, and the mirror is that index's; give the copy "
                            "a folder of its own";
  EXPECT_EQ(remove_host_mirror(*copy, "newhost", true), "left " + (dir / "remotes/newhost") + " in place: " + named);
  copy->remove_remote_host("dev-box");
  EXPECT_EQ(remove_host_mirror(*copy, "dev-box", true), "left " + (dir / "remotes/dev-box") + " in place: " + named);
  EXPECT_EQ(testing::tree_state(dir / "remotes"), before);
}

// The folder of a host just removed that bears no mark of this index (a mirror of an
// earlier version, a folder of the user's, a host added and removed with no sync) is
// left in place, and the removal says why; one this index marked before it was rebuilt
// (or before marks named its file) is its own, and goes.
TEST(RemoveHostMirror, AFolderWithoutThisIndexsMarkStays) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  const std::string remotes = dir / "remotes";
  fs::write_file(remotes + "/gone-box/.codex/sessions/c.jsonl", "a mirror of an earlier version");
  fs::write_file(remotes + "/gone-box/.lirn-mirror", "");
  fs::write_file(remotes + "/mixed-box/.codex/sessions/c.jsonl", "mine");
  fs::write_file(remotes + "/mixed-box/notes.txt", "mine");
  fs::write_file(remotes + "/cfgbox/.claude/settings.json", "mine");
  fs::write_file(remotes + "/cfgbox/.codex/config.toml", "mine");
  fs::write_file(remotes + "/other-box/.codex/sessions/c.jsonl", "not this host's");
  fs::write_file(remotes + "/theirs-box/.lirn-mirror", "index: feedc0de\nhost: theirs-box\n");
  const auto before = testing::tree_state(remotes);

  const struct {
    std::string host;
    std::string why;
  } cases[] = {
      {"gone-box", "it bears no mark of this index (a mirror of an earlier version, or a folder of the user's)"},
      {"mixed-box", "it holds notes.txt, which no mirror holds, so it is not taken for one"},
      {"cfgbox", "it holds .claude/settings.json, which no mirror holds, so it is not taken for one"},
      {"theirs-box", "its mark names another index (feedc0de), whose mirror it is; if no index in " + dir.path() +
                         " uses it any more, delete " + remotes + "/theirs-box/.lirn-mirror and sync again"},
  };
  for (const auto& c : cases) {
    // Added and removed with no sync between.
    store->add_remote_host(c.host);
    store->remove_remote_host(c.host);
    EXPECT_EQ(remove_host_mirror(*store, c.host, true), "left " + fs::join(remotes, c.host) + " in place: " + c.why);
  }
  EXPECT_EQ(testing::tree_state(remotes), before);

  // Marked by this index's file before it was rebuilt, or by this index before marks
  // named its file.
  fs::write_file(remotes + "/rebuilt-box/.claude/projects/p/a.jsonl", "{}");
  fs::write_file(remotes + "/rebuilt-box/.lirn-mirror",
                 mirror_mark_text("fedcba9876543210fedcba9876543210", "lirn.db", "rebuilt-box"));
  fs::write_file(remotes + "/older-box/.claude/projects/p/a.jsonl", "{}");
  fs::write_file(remotes + "/older-box/.lirn-mirror", "index: " + *store->index_id() + "\nhost: older-box\n");
  for (const char* host : {"rebuilt-box", "older-box"}) {
    EXPECT_EQ(remove_host_mirror(*store, host, true), std::nullopt) << host;
    EXPECT_FALSE(stdfs::exists(fs::join(remotes, host))) << host;
  }
  EXPECT_EQ(testing::tree_state(remotes), before);
}

// A "remotes" that is a link is never listed through: nothing behind it goes, and the
// removal says why.
TEST(RemoveHostMirror, NothingThroughALinkedRemotesFolder) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  fs::TempDir user;
  fs::write_file(user / "Documents/letter.txt", "mine");
  fs::write_file(user / "photos/cat.jpg", "mine");
  fs::write_file(user / "old-box/.lirn-mirror", "looks marked");
  stdfs::create_directory_symlink(user.path(), dir / "remotes");
  const auto before = testing::tree_state(user.path());
  EXPECT_EQ(remove_host_mirror(*store, "old-box", true),
            "left " + (dir / "remotes/old-box") + " in place: " + (dir / "remotes") +
                " is a symbolic link, which Lirn never follows to a mirror");
  EXPECT_EQ(testing::tree_state(user.path()), before);
}

TEST(RemoveHostMirror, RemovesNothingWhenTheHostsCannotBeListed) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  store->add_remote_host("dev-box");
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  ASSERT_EQ(refusal(make_private_mirror(dir / "remotes/old-box", dir / "lirn.db", store->index_id().value())),
            std::nullopt);
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "orphan, but not provably so");
  {
    // The listing fails: its table is gone.
    auto raw = sql::Connection::open(dir / "lirn.db", sql::OpenMode::ReadWrite);
    raw.exec("DROP TABLE remote_hosts");
  }
  EXPECT_THROW(store->list_remote_hosts(), Error);
  EXPECT_EQ(remove_host_mirror(*store, "old-box", true), std::nullopt);
  EXPECT_EQ(fs::read_file(dir / "remotes/dev-box/.claude/projects/a.jsonl"), "keep");
  EXPECT_TRUE(stdfs::exists(dir / "remotes/old-box/.codex/sessions/c.jsonl"));
}

// A folder on the way that cannot be searched, or whose entries cannot be removed.
TEST(RemoveStaleCopies, ReportsWhatCannotBeInspectedOrRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const struct {
    stdfs::perms claude;
    std::string failure;
  } cases[] = {
      {stdfs::perms::owner_read | stdfs::perms::owner_write, "cannot inspect stale cache "},
      {stdfs::perms::owner_read | stdfs::perms::owner_exec, "cannot remove stale cache "},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    fs::write_file(dir / "m/.claude/projects/a.jsonl", "x");
    stdfs::permissions(dir / "m/.claude", c.claude);
    const auto error = remove_stale_copies(open_dir(dir / "m").get(), dir / "m", {});
    stdfs::permissions(dir / "m/.claude", stdfs::perms::owner_all);
    EXPECT_EQ(error, c.failure + (dir / "m/.claude/projects") + ": Permission denied");
  }
}

// A folder the host had read-only when the copy made it keeps that mode after the host
// makes it writable again (the copy never changes an existing entry's mode): the removal
// of a stale copy, and that of a removed host's mirror, still take it with all it holds.
TEST(MirrorRemovals, AFolderMadeReadOnlyGoesWithTheRest) {
  fs::TempDir dir;
  {
    auto store = Store::open(dir / "lirn.db");
    store->add_remote_host("dev-box");
    const std::string mirror = dir / "remotes/dev-box";
    ASSERT_EQ(refusal(make_private_mirror(mirror, dir / "lirn.db", store->index_id().value())), std::nullopt);
    for (const char* rel : {".claude/projects/p/a.jsonl", ".codex/sessions/2025/b.jsonl", ".codex/sessions/c.jsonl"}) {
      fs::write_file(fs::join(mirror, rel), "x");
    }
    for (const char* rel : {".claude/projects/p", ".claude/projects", ".codex/sessions/2025", ".codex/sessions"}) {
      set_mode(fs::join(mirror, rel), 0500);
    }
  }
  const std::string mirror = dir / "remotes/dev-box";
  // .claude/projects is no longer on the host.
  EXPECT_EQ(without_privilege([&] {
              return remove_stale_copies(open_dir(mirror).get(), mirror, {".codex/sessions"}).value_or("removed");
            }),
            "removed");
  EXPECT_FALSE(stdfs::exists(mirror + "/.claude/projects"));
  EXPECT_EQ(fs::read_file(mirror + "/.codex/sessions/2025/b.jsonl"), "x");
  EXPECT_EQ(without_privilege([&] {
              auto store = Store::open(dir / "lirn.db");
              store->remove_remote_host("dev-box");
              return remove_host_mirror(*store, "dev-box", true).value_or("removed");
            }),
            "removed");
  EXPECT_FALSE(stdfs::exists(mirror));
}

}  // namespace
}  // namespace lirn::gateway
