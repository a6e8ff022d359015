#include "lirn/util/path.hpp"

#include <gtest/gtest.h>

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

TEST(PathTest, AbsolutePathJoinsRelativeOnesToTheWorkingFolder) {
  TempDir dir;
  const std::string old = absolute_path("");
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string here = absolute_path("");
  EXPECT_TRUE(here.starts_with('/'));
  EXPECT_EQ(absolute_path("state/x"), join(here, "state/x"));
  EXPECT_EQ(absolute_path("/abs/x"), "/abs/x");
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

}  // namespace
}  // namespace lirn::fs
