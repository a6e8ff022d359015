#include "lirn/gateway/remote_mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether `mirror` holds the mark of the index `id` for the host it is named after.
bool marked(const std::string& mirror, std::string_view id = kId) {
  const fs::Fd dir = open_dir(mirror);
  const MirrorMark mark = read_mirror_mark(dir.get(), mirror);
  return mark.kind == MirrorMark::Kind::Names && mark.index_id == id &&
         mark.host == stdfs::path(mirror).filename().string();
}

TEST(MakePrivateMirror, CreatesOrSetsBothFoldersTo0700) {
  fs::TempDir dir;
  // Created whatever the umask, even one that leaves the owner no write.
  for (const mode_t mask : {022, 0277}) {
    const std::string mirror = dir / fmt::format("idx-{:o}/remotes/dev-box", mask);
    stdfs::create_directories(dir / fmt::format("idx-{:o}", mask));
    const testing::UmaskGuard umask(mask);
    ASSERT_EQ(refusal(make_private_mirror(mirror, std::string(kId))), std::nullopt) << mask;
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
  ASSERT_EQ(refusal(make_private_mirror(dir / "idx/remotes/old-box", std::string(kId))), std::nullopt);
  EXPECT_EQ(mode_of(dir / "idx/remotes"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx/remotes/old-box"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx"), 0755u);
  EXPECT_TRUE(marked(dir / "idx/remotes/old-box"));
  EXPECT_EQ(refusal(make_private_mirror(dir / "idx/remotes/old-box", std::string(kId))), std::nullopt) << "marked once";
  EXPECT_TRUE(marked(dir / "idx/remotes/old-box"));
  ASSERT_EQ(refusal(make_private_mirror(dir / "idx/remotes/older-box", std::string(kId))), std::nullopt);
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
      {"another index's mirror",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", mirror_mark_text("feedc0de", "dev-box"));
       },
       "", "its mark names another index (feedc0de), whose mirror it is"},
      {"a copy of another host's mirror",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "{}");
         fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", mirror_mark_text(kId, "build-box"));
       },
       "", "its mark names the host build-box, whose mirror it is (a copy of it, say)"},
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
    const std::string why = c.refused.empty() ? c.why : fs::join(idx, c.refused) + c.why;
    EXPECT_EQ(refusal(make_private_mirror(mirror, std::string(kId))), "cannot create cache dir " + mirror + ": " + why)
        << c.name;
    EXPECT_EQ(testing::tree_state(user), user_before) << c.name;
    EXPECT_EQ(testing::tree_state(idx + "/remotes"), remotes_before) << c.name;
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

// A file linked into a mirror from elsewhere keeps its mode, and so what links to it
// from outside; it is reported, and named for the copy to leave too.
TEST(TightenMirror, AFileWithOtherLinksIsLeftAndReported) {
  fs::TempDir dir;
  const std::string mirror = dir / "m";
  fs::write_file(dir / "outside/notes.txt", "mine");
  set_mode(dir / "outside/notes.txt", 0644);
  fs::write_file(mirror + "/.claude/projects/p/a.jsonl", "x");
  set_mode(mirror + "/.claude/projects/p/a.jsonl", 0644);
  stdfs::create_hard_link(dir / "outside/notes.txt", mirror + "/.claude/projects/p/linked.jsonl");

  const auto tightened = tighten_mirror(open_dir(mirror).get(), mirror);
  EXPECT_EQ(tightened.failure, "cannot make " + mirror +
                                   "/.claude/projects/p/linked.jsonl private: it has 2 links, so it may be a file "
                                   "outside the mirror too, which Lirn leaves as it is");
  EXPECT_THAT(tightened.left, ::testing::ElementsAre(".claude/projects/p/linked.jsonl"));
  EXPECT_EQ(mode_of(dir / "outside/notes.txt"), 0644u);
  EXPECT_EQ(mode_of(mirror + "/.claude/projects/p/a.jsonl"), 0600u);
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
    ASSERT_EQ(refusal(make_private_mirror(mirror, store->index_id().value())), std::nullopt);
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

    EXPECT_EQ(purge_orphan_caches(*store), "cannot remove stale mirror " + mirror + ": " + mount + left) << c.at;
    EXPECT_EQ(testing::tree_state(mount), before) << c.at;
    EXPECT_FALSE(stdfs::exists(mirror + "/.codex"));
    EXPECT_FALSE(stdfs::exists(mirror + "/" + std::string(kMirrorMark)));
  }
}

TEST(PurgeOrphanCaches, RemovesOnlyMirrorsLirnMade) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  // Without a remotes folder there is nothing to do.
  EXPECT_EQ(purge_orphan_caches(*store), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes"));

  store->add_remote_host("dev-box");
  store->add_remote_host("off-box");
  store->set_remote_host_enabled("off-box", false);
  const std::string id = store->index_id().value();
  for (const char* name : {"dev-box", "off-box", "old-box"}) {
    ASSERT_EQ(refusal(make_private_mirror(dir / ("remotes/" + std::string(name)), id)), std::nullopt);
  }
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  fs::write_file(dir / "remotes/off-box/.pi/agent/sessions/b.jsonl", "keep");
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "drop");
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

  EXPECT_EQ(purge_orphan_caches(*store), std::nullopt);
  EXPECT_EQ(fs::read_file(dir / "remotes/dev-box/.claude/projects/a.jsonl"), "keep");
  EXPECT_EQ(fs::read_file(dir / "remotes/off-box/.pi/agent/sessions/b.jsonl"), "keep");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "remotes/old-box")));
  EXPECT_EQ(fs::read_file(dir / "remotes/notes.txt"), "a plain file stays");
  EXPECT_EQ(fs::read_file(dir / "remotes/photos/cat.jpg"), "mine");
  EXPECT_EQ(fs::read_file(dir / "remotes/backup/.claude/projects/d.jsonl"), "mine");
  EXPECT_TRUE(stdfs::exists(dir / "remotes/.hidden/.lirn-mirror"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "remotes/link-box"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "remotes/fake-box/.lirn-mirror"));
  EXPECT_EQ(testing::tree_state(outside.path()), outside_before);

  // A removed host's mirror goes with the next purge.
  store->remove_remote_host("off-box");
  EXPECT_EQ(purge_orphan_caches(*store), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/off-box"));
  EXPECT_TRUE(stdfs::exists(dir / "remotes/dev-box"));
}

// Only this index's mark for the host a folder is named after lets a purge remove it: a
// user's copy of a mirror and a second index's mirrors in the same folder outlive every
// removal of the first index's hosts, and so does whatever carries no such mark.
TEST(PurgeOrphanCaches, ACopyOrAnotherIndexsMirrorIsNeverRemoved) {
  fs::TempDir dir;
  auto first = Store::open(dir / "lirn.db");
  auto second = Store::open(dir / "second.db");
  ASSERT_NE(first->index_id(), second->index_id());
  for (const char* name : {"dev-box", "other-box"}) {
    first->add_remote_host(name);
    ASSERT_EQ(refusal(make_private_mirror(dir / ("remotes/" + std::string(name)), *first->index_id())), std::nullopt);
    fs::write_file(dir / ("remotes/" + std::string(name) + "/.claude/projects/p/a.jsonl"), name);
  }
  second->add_remote_host("build-box");
  ASSERT_EQ(refusal(make_private_mirror(dir / "remotes/build-box", *second->index_id())), std::nullopt);
  fs::write_file(dir / "remotes/build-box/.claude/projects/p/b.jsonl", "the second index's");
  // A backup, as `cp -a remotes/dev-box remotes/dev-box-copy-2026` makes it.
  stdfs::copy(dir / "remotes/dev-box", dir / "remotes/dev-box-copy-2026", stdfs::copy_options::recursive);
  const auto copy_before = testing::tree_state(dir / "remotes/dev-box-copy-2026");
  const auto second_before = testing::tree_state(dir / "remotes/build-box");

  first->remove_remote_host("other-box");
  EXPECT_EQ(purge_orphan_caches(*first, "other-box"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/other-box"));
  first->remove_remote_host("dev-box");
  EXPECT_EQ(purge_orphan_caches(*first, "dev-box"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/dev-box"));
  EXPECT_EQ(testing::tree_state(dir / "remotes/dev-box-copy-2026"), copy_before);
  EXPECT_EQ(testing::tree_state(dir / "remotes/build-box"), second_before);

  // The second index's own purge leaves the first index's copy alone too.
  EXPECT_EQ(purge_orphan_caches(*second), std::nullopt);
  EXPECT_EQ(testing::tree_state(dir / "remotes/dev-box-copy-2026"), copy_before);
  EXPECT_EQ(testing::tree_state(dir / "remotes/build-box"), second_before);
}

// The folder of a host just removed that bears no mark of this index (a mirror of an
// earlier version, a folder of the user's, a host added and removed with no sync) is
// left in place, and the purge says why.
TEST(PurgeOrphanCaches, AFolderWithoutThisIndexsMarkStays) {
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
  fs::write_file(remotes + "/theirs-box/.lirn-mirror", mirror_mark_text("feedc0de", "theirs-box"));
  const auto before = testing::tree_state(remotes);

  const struct {
    std::string host;
    std::string why;
  } cases[] = {
      {"gone-box", "it bears no mark of this index (a mirror of an earlier version, or a folder of the user's)"},
      {"mixed-box", "it holds notes.txt, which no mirror holds, so it is not taken for one"},
      {"cfgbox", "it holds .claude/settings.json, which no mirror holds, so it is not taken for one"},
      {"theirs-box", "its mark names another index (feedc0de), whose mirror it is"},
  };
  for (const auto& c : cases) {
    // Added and removed with no sync between.
    store->add_remote_host(c.host);
    store->remove_remote_host(c.host);
    EXPECT_EQ(purge_orphan_caches(*store, c.host), "left " + fs::join(remotes, c.host) + " in place: " + c.why);
  }
  EXPECT_EQ(purge_orphan_caches(*store), std::nullopt);
  EXPECT_EQ(testing::tree_state(remotes), before);
}

// A "remotes" that is a link is never listed through: nothing behind it goes, and the
// purge says why.
TEST(PurgeOrphanCaches, NothingThroughALinkedRemotesFolder) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  fs::TempDir user;
  fs::write_file(user / "Documents/letter.txt", "mine");
  fs::write_file(user / "photos/cat.jpg", "mine");
  fs::write_file(user / "old-box/.lirn-mirror", "looks marked");
  stdfs::create_directory_symlink(user.path(), dir / "remotes");
  const auto before = testing::tree_state(user.path());
  EXPECT_EQ(purge_orphan_caches(*store, "old-box"),
            "cannot purge stale mirrors in " + (dir / "remotes") + ": " + (dir / "remotes") +
                " is a symbolic link, which Lirn never follows to a mirror");
  EXPECT_EQ(testing::tree_state(user.path()), before);
}

TEST(PurgeOrphanCaches, RemovesNothingWhenTheHostsCannotBeListed) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  store->add_remote_host("dev-box");
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  ASSERT_EQ(refusal(make_private_mirror(dir / "remotes/old-box", store->index_id().value())), std::nullopt);
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "orphan, but not provably so");
  {
    // The listing fails: its table is gone.
    auto raw = sql::Connection::open(dir / "lirn.db", sql::OpenMode::ReadWrite);
    raw.exec("DROP TABLE remote_hosts");
  }
  EXPECT_THROW(store->list_remote_hosts(), Error);
  EXPECT_EQ(purge_orphan_caches(*store, "old-box"), std::nullopt);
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

}  // namespace
}  // namespace lirn::gateway
