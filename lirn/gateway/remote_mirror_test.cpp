#include "lirn/gateway/remote_mirror.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn::gateway {
namespace {

namespace stdfs = std::filesystem;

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
