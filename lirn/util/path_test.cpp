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

}  // namespace
}  // namespace lirn::fs
