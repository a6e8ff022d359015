#include "lirn/util/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "lirn/util/fs.hpp"

namespace lirn::fs {
namespace {

TEST(PathTest, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a//b", "/a/./b", true},
      {"a/b", "a//b/.", true},
      {"./a/b", "./a//b", true},
      {"a/b", "./a/b", false},
      {"/a/b", "a/b", false},
      {"/a/b", "/a/bc", false},
      {"/a/b/..", "/a", false},
      {"", "", true},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_EQ(path_key("/a//./b/"), "/a/b");
  EXPECT_EQ(path_key("./a"), "./a");
}

TEST(PathTest, PathLessOrdersComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"/p/a/state.db", "/p/a-b/state.db", true},  // as whole texts "-" would sort before "/"
      {"/p/a-b/state.db", "/p/a/state.db", false},
      {"/p/a", "/p/a/x", true},
      {"/p/a/x", "/p/b", true},
      {"/p/B", "/p/a", true},
      {"/p/\xc3\xa9", "/p/z", false},  // bytes, not signed chars
      {"/p//a/", "/p/./a", false},
      {"/p/./a", "/p//a/", false},
      {"", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_less(c.a, c.b), c.less) << c.a << " vs " << c.b;
}

TEST(PathTest, AbsolutePathAnchorsRelativeOnesAtTheWorkingFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"/abs/x", "/abs/x"}, {"", ""},    {"rel", cwd + "/rel"},           {"rel/", cwd + "/rel/"},
      {".", cwd},           {"./", cwd}, {"./.kiro/x", cwd + "/.kiro/x"}, {".//a", cwd + "/a"},
      {"../up", cwd + "/../up"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.given), c.want) << c.given;
}

// One folder, however it was spelt, gives one text: paths built on it are compared and
// stored as bytes.
TEST(PathTest, AbsoluteNormalPathHasOneSpellingPerFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  const std::string parent = cwd.parent_path().string();
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"../home", parent + "/home"},
      {"./x/../../home/", parent + "/home"},
      {"home/./a//b/", cwd.string() + "/home/a/b"},
      {".", cwd.string()},
      {"/a/b/../c/.", "/a/c"},
      {"/a/../../..", "/"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_normal_path(c.given), c.want) << c.given;
}

// The system reads "link/.." as the folder above the link's target; a folder named that
// way must be the one read, while a path that only passes through links keeps their names
// (they are stored in session paths).
TEST(PathTest, AbsoluteNormalPathGoesUpWhereTheSystemDoes) {
  const TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir / "deep/a/b/inner");
  std::filesystem::create_directories(dir / "h2");
  ASSERT_EQ(::symlink("deep/a/b", (dir / "lk").c_str()), 0);
  ASSERT_EQ(::symlink("lk", (dir / "lk2").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {dir / "lk/../h2", real + "/deep/a/h2"},
      {dir / "lk/../../h2", real + "/deep/h2"},
      {dir / "lk2/../h2", real + "/deep/a/h2"},
      {dir / "new/../lk/../h2", real + "/deep/a/h2"},
      {dir / "lk/../not-yet/more/../x", real + "/deep/a/not-yet/x"},
      // Up from a real folder below the link: the link's name stays.
      {dir / "lk/inner/../h2", dir / "lk/h2"},
      {dir / "lk/h2", dir / "lk/h2"},
      {dir / "lk2/", dir / "lk2"},
      // Nothing there to follow: by name.
      {dir / "lk/missing/../h2", dir / "lk/h2"},
      {dir / "dangling/../h2", dir / "h2"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_normal_path(c.given), c.want) << c.given;

  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(absolute_normal_path("lk/../h2"), real + "/deep/a/h2");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace lirn::fs
