#include "lirn/adapters/store_path.hpp"

#include <gtest/gtest.h>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

TEST(StorePathTest, SplitsAtTheLastHashUnlessTheWholePathExists) {
  fs::TempDir dir;
  fs::write_file(dir / "a#b/x.db", "");
  fs::write_file(dir / "odd#name", "");
  struct Case {
    std::string path;
    std::string store;
  };
  const Case cases[] = {
      {dir / "x.db#s1", dir / "x.db"},
      {dir / "a#b/x.db#s2", dir / "a#b/x.db"},
      {dir / "a#b/x.db", dir / "a#b/x.db"},
      {dir / "odd#name", dir / "odd#name"},
      {dir / "plain.db", dir / "plain.db"},
      {"#only", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store_part(c.path), c.store) << c.path;
  EXPECT_EQ(store_session_path("/s/\xff.db", "id"), "/s/\xff.db#id");
}

}  // namespace
}  // namespace lirn
