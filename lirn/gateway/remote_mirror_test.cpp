#include "lirn/gateway/remote_mirror.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_remote_tools.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void set_mode(const std::string& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(MakePrivateMirror, CreatesOrSetsBothFoldersTo0700) {
  fs::TempDir dir;
  // Created whatever the umask, even one that leaves the owner no write.
  for (const mode_t mask : {022, 0277}) {
    const std::string mirror = dir / fmt::format("idx-{:o}/remotes/dev-box", mask);
    stdfs::create_directories(dir / fmt::format("idx-{:o}", mask));
    const testing::UmaskGuard umask(mask);
    ASSERT_EQ(make_private_mirror(mirror), std::nullopt) << mask;
    EXPECT_EQ(mode_of(stdfs::path(mirror).parent_path()), 0700u) << mask;
    EXPECT_EQ(mode_of(mirror), 0700u) << mask;
  }
  const testing::UmaskGuard umask(022);
  // There already, open to others; the index's own folder is not the mirror's to change.
  stdfs::create_directories(dir / "idx/remotes/old-box");
  set_mode(dir / "idx/remotes", 0755);
  set_mode(dir / "idx/remotes/old-box", 02775);
  ASSERT_EQ(make_private_mirror(dir / "idx/remotes/old-box"), std::nullopt);
  EXPECT_EQ(mode_of(dir / "idx/remotes"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx/remotes/old-box"), 0700u);
  EXPECT_EQ(mode_of(dir / "idx"), 0755u);

  fs::write_file(dir / "idx/remotes/file-box", "a file where the folder belongs");
  EXPECT_EQ(make_private_mirror(dir / "idx/remotes/file-box"),
            "cannot create cache dir " + (dir / "idx/remotes/file-box") + ": Not a directory");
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
      {".codex/unreadable", Case::Folder, 0311, 0300},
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

  tighten_mirror(mirror);
  for (const auto& c : cases) EXPECT_EQ(mode_of(stdfs::canonical(fs::join(mirror, c.rel))), c.after) << c.rel;
  EXPECT_EQ(mode_of(outside / "folder/secret"), 0644u);
  EXPECT_EQ(fs::read_file(outside / "folder/secret"), "mine");
  set_mode(mirror + "/.codex/unreadable", 0700);
}

TEST(PurgeOrphanCaches, KeepsStoredHostsAndFilesRemovesTheRest) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  // Without a remotes folder there is nothing to do.
  purge_orphan_caches(*store);
  EXPECT_FALSE(stdfs::exists(dir / "remotes"));

  store->add_remote_host("dev-box");
  store->add_remote_host("off-box");
  store->set_remote_host_enabled("off-box", false);
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  fs::write_file(dir / "remotes/off-box/.pi/agent/sessions/b.jsonl", "keep");
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "drop");
  fs::write_file(dir / "remotes/notes.txt", "a plain file stays");
  fs::TempDir outside;
  fs::write_file(outside / "precious/data", "mine");
  stdfs::create_directory_symlink(outside.path(), dir / "remotes/link-box");
  stdfs::create_directory_symlink(outside / "precious", dir / "remotes/old-box/.kiro");

  purge_orphan_caches(*store);
  EXPECT_EQ(fs::read_file(dir / "remotes/dev-box/.claude/projects/a.jsonl"), "keep");
  EXPECT_EQ(fs::read_file(dir / "remotes/off-box/.pi/agent/sessions/b.jsonl"), "keep");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "remotes/old-box")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "remotes/link-box")));
  EXPECT_TRUE(stdfs::exists(dir / "remotes/notes.txt"));
  EXPECT_EQ(fs::read_file(outside / "precious/data"), "mine");

  // A removed host's mirror goes with the next purge.
  store->remove_remote_host("off-box");
  purge_orphan_caches(*store);
  EXPECT_FALSE(stdfs::exists(dir / "remotes/off-box"));
  EXPECT_TRUE(stdfs::exists(dir / "remotes/dev-box"));
}

TEST(PurgeOrphanCaches, RemovesNothingWhenTheHostsCannotBeListed) {
  fs::TempDir dir;
  auto store = Store::open(dir / "lirn.db");
  store->add_remote_host("dev-box");
  fs::write_file(dir / "remotes/dev-box/.claude/projects/a.jsonl", "keep");
  fs::write_file(dir / "remotes/old-box/.codex/sessions/c.jsonl", "orphan, but not provably so");
  {
    // The listing fails: its table is gone.
    auto raw = sql::Connection::open(dir / "lirn.db", sql::OpenMode::ReadWrite);
    raw.exec("DROP TABLE remote_hosts");
  }
  EXPECT_THROW(store->list_remote_hosts(), Error);
  purge_orphan_caches(*store);
  EXPECT_EQ(fs::read_file(dir / "remotes/dev-box/.claude/projects/a.jsonl"), "keep");
  EXPECT_TRUE(stdfs::exists(dir / "remotes/old-box/.codex/sessions/c.jsonl"));
}

TEST(RemoveStaleCopies, ReportsWhatCannotBeInspected) {
  const std::string mirror = "/tmp/" + std::string(5000, 'm');
  EXPECT_EQ(remove_stale_copies(mirror, {}), "cannot inspect stale cache " + mirror + "/.claude/projects: File name too long");
}

TEST(RemoveStaleCopies, ReportsWhatCannotBeRemoved) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::TempDir dir;
  fs::write_file(dir / "m/.claude/projects/a.jsonl", "x");
  stdfs::permissions(dir / "m/.claude", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const auto error = remove_stale_copies(dir / "m", {});
  stdfs::permissions(dir / "m/.claude", stdfs::perms::owner_all);
  EXPECT_EQ(error, "cannot remove stale cache " + (dir / "m/.claude/projects") + ": Permission denied");
}

}  // namespace
}  // namespace lirn::gateway
