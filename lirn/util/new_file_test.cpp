/*
 * Exercises NewFile in a temporary folder opened as a descriptor. One test replaces a hard link, a
 * symbolic link and an absent name, and the user's file behind the links must keep its content and
 * mode. Another leaves a file uncommitted and makes a commit fail; in both cases only the original
 * entries may remain. A last test checks that is_new_file_name accepts only the exact name shape.
 */
#include "lirn/util/new_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "tests/support/env_guard.hpp"

namespace lirn::fs {
namespace {

namespace stdfs = std::filesystem;

// `dir` receives what NewFile writes; `user` holds the file that the links in `dir` reach.
struct NewFileTest : ::testing::Test {
  TempDir dir;
  TempDir user;
  // Members are built in declaration order, so `dir` exists before it is opened here.
  Fd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

  // The names are sorted so that ElementsAre can compare them in a fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : stdfs::directory_iterator(dir.path())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    // lstat reads the entry itself, so a name that were still a link would show the link's own
    // bits rather than its target's.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// What stood at the name is replaced, never written through: another name of that file
// (a user's file linked in) and what a link leads to keep their content and mode.
TEST_F(NewFileTest, ReplacesTheNameNotWhatItHeld) {
  // Under umask 077 an open with 0644 would lose the group and other bits; the test expects 0644
  // anyway, which only create's fchmod gives.
  const testing::UmaskGuard umask(077);
  write_file(user / "notes.txt", "mine");
  ::chmod((user / "notes.txt").c_str(), 0644);
  stdfs::create_hard_link(user / "notes.txt", dir / "linked");
  stdfs::create_symlink(user / "notes.txt", dir / "link");
  for (const char* name : {"linked", "link", "absent"}) {
    int err = -1;
    NewFile file = NewFile::create(folder.get(), name, 0644, err);
    ASSERT_TRUE(file) << name << ": " << err;
    EXPECT_EQ(file.write("new"), 0);
    EXPECT_EQ(file.commit(), 0) << name;
    EXPECT_EQ(read_file(dir / name), "new") << name;
    EXPECT_EQ(mode_of(dir / name), 0644u) << name << ": the mode asked for, whatever the umask";
    // A link count of 1 shows a fresh file; "linked" had shared the user's file, which then had
    // two links.
    EXPECT_EQ(stdfs::hard_link_count(dir / name), 1u) << name;
  }
  EXPECT_EQ(read_file(user / "notes.txt"), "mine");
  EXPECT_EQ(mode_of(user / "notes.txt"), 0644u);
  // The list holds no temporary names: every commit renamed its file into place.
  EXPECT_THAT(names(), ::testing::ElementsAre("absent", "link", "linked"));
}

// Uncommitted, or unable to take the name, the new file goes and the name keeps what it
// held.
TEST_F(NewFileTest, LeavesNothingBehindWhenNotPutInPlace) {
  write_file(dir / "kept", "old");
  {
    int err = -1;
    NewFile file = NewFile::create(folder.get(), "kept", 0600, err);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.write("half"), 0);
    // Before the scope ends, the temporary file stands beside "kept".
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_THAT(names(), ::testing::ElementsAre("kept"));
  EXPECT_EQ(read_file(dir / "kept"), "old");

  // "folder" is now a directory, so renaming a file over it fails with EISDIR.
  write_file(dir / "folder/inside", "mine");
  int err = -1;
  NewFile file = NewFile::create(folder.get(), "folder", 0600, err);
  ASSERT_TRUE(file);
  EXPECT_EQ(file.commit(), EISDIR);
  EXPECT_THAT(names(), ::testing::ElementsAre("folder", "kept"));
  EXPECT_EQ(read_file(dir / "folder/inside"), "mine");
}

// The cases vary the digit count, the digit case, a non-hex letter, a missing suffix, and text
// placed before the name or inside the infix.
TEST(NewFileName, OnlyTheNamesItGives) {
  const struct {
    std::string_view entry;
    bool is_new;
  } cases[] = {
      {".lirn-mirror.lirn-new-0a1b2c3d", true},   {".lirn-mirror.lirn-new-0a1b2c3", false},
      {".lirn-mirror.lirn-new-0a1b2c3d4", false}, {".lirn-mirror.lirn-new-0A1B2C3D", false},
      {".lirn-mirror.lirn-new-0a1b2c3g", false},  {".lirn-mirror", false},
      {"x.lirn-mirror.lirn-new-0a1b2c3d", false}, {".lirn-mirror.x.lirn-new-0a1b2c3d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_new_file_name(c.entry, ".lirn-mirror"), c.is_new) << c.entry;
}

}  // namespace
}  // namespace lirn::fs
