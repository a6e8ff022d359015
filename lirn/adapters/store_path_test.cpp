#include "lirn/adapters/store_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// A session path splits where its store ends: at the first "#" after which no more of
// the path is the store's, so an id holding "#" is kept whole.
TEST(StorePathTest, SplitsWhereTheStoreEnds) {
  fs::TempDir dir;
  fs::write_file(dir / "a#b/x.db", "");
  fs::write_file(dir / "odd#name", "");
  fs::write_file(dir / "s.db", "");
  std::filesystem::create_directories(dir / "d");
  struct Case {
    std::string path;
    std::string store;
    std::optional<std::string> id;  // that stored_session_id gives for the store it names
  };
  const Case cases[] = {
      {dir / "x.db#s1", dir / "x.db", "s1"},  // no store there: the last "#"
      {dir / "x.db#s#1", dir / "x.db#s", "1"},
      {dir / "a#b/x.db#s2", dir / "a#b/x.db", "s2"},
      {dir / "a#b/x.db#s#2", dir / "a#b/x.db", "s#2"},
      {dir / "s.db#a#b#", dir / "s.db", "a#b#"},
      {dir / "s.db#", dir / "s.db", ""},
      {dir / "d#x", dir / "d", "x"},  // a folder is no store
      {dir / "a#b/x.db", dir / "a#b/x.db", std::nullopt},
      {dir / "odd#name", dir / "odd#name", std::nullopt},
      {dir / "plain.db", dir / "plain.db", std::nullopt},
      {"#only", "", "only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_part(c.path), c.store) << c.path;
    EXPECT_EQ(stored_session_id(c.path, dir / "elsewhere.db"), c.id) << c.path;
  }
  EXPECT_EQ(store_session_path("/s/\xff.db", "id\xfe"), "/s/\xff.db#id\xfe");
  // The store a reader knows it by is taken as given, whatever the file system holds.
  EXPECT_EQ(stored_session_id("/gone#1/x.db#a#b", "/gone#1/x.db"), "a#b");
  EXPECT_EQ(stored_session_id("/gone/x.db#a", "/gone/x.dbx"), "a");
}

// Every store id has a key that is UTF-8 text: a valid id is its own, and one that is not
// is written with escapes no two such ids share.
TEST(StorePathTest, AnIdThatIsNotUtf8IsNamedByEscapes) {
  struct Case {
    std::string_view stored;
    std::string_view native;
  };
  const Case cases[] = {
      {"ses_1", "ses_1"},
      {"caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},  // valid: kept as it is, backslash and all
      {"", ""},
      {"hx\xff", "hx\\xff"},
      {"hx\xfe", "hx\\xfe"},
      {"\xe2\x82", "\\xe2\\x82"},  // one cut sequence: each of its bytes
      {"\xc0\xaf" "A\xed\xa0\x80", "\\xc0\\xafA\\xed\\xa0\\x80"},  // overlong, surrogate
      {"a\\xff\xff", "a\\x5cxff\\xff"},  // a backslash escaped too, so this is not "a\xff\xff"
      {"a\\x5cxff\xff", "a\\x5cx5cxff\\xff"},
      {"\xff\x01\xe9", "\\xff\x01\\xe9"},  // a control character is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_native_id(c.stored), c.native) << ::testing::PrintToString(std::string(c.stored));
    EXPECT_TRUE(utf8::is_valid(store_native_id(c.stored)));
  }
}

// Two sessions never share a key: one whose id is not UTF-8 gives way to the session
// whose id its escaped form is, and no other.
TEST(StorePathTest, ASessionGivesWayOnlyToTheOneWhoseIdItsKeyIs) {
  using Ids = std::vector<std::optional<std::string>>;
  EXPECT_EQ(listed_native_ids({"hx\xff", "hx\xfe", "a"}), (Ids{"hx\\xff", "hx\\xfe", "a"}));
  EXPECT_EQ(listed_native_ids({"hx\xff", "hx\\xff", "hx\\xfe"}), (Ids{std::nullopt, "hx\\xff", "hx\\xfe"}));
  EXPECT_EQ(listed_native_ids({"hx\\xff", "hx\xff"}), (Ids{"hx\\xff", std::nullopt}));
  EXPECT_EQ(listed_native_ids({}), Ids{});
  EXPECT_EQ(taken_key_error("hermes", "hx\xff"),
            "its id is not UTF-8, and the key it would have is another session's: `hermes:hx\\xff`");
}

}  // namespace
}  // namespace lirn
