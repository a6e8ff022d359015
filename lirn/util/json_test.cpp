#include "lirn/util/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lirn::json {
namespace {

TEST(JsonMembers, Int64Value) {
  struct Case {
    Json value;
    std::optional<int64_t> number;
  };
  const Case cases[] = {
      {0, 0},
      {-7, -7},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1, std::nullopt},
      {1.0, std::nullopt},
      {"5", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(int64_value(c.value), c.number) << c.value.dump();
    EXPECT_EQ(int64_member(Json{{"n", c.value}}, "n"), c.number) << c.value.dump();
  }
  EXPECT_EQ(int64_member(Json::object(), "n"), std::nullopt);
}

TEST(JsonMembers, StringsAndPaths) {
  const Json doc = {{"s", "text"}, {"e", ""}, {"n", 3}, {"a", {{"b", {{"c", 1}}}}}};
  struct Case {
    const char* key;
    std::string or_empty;
    std::optional<std::string> non_empty;
  };
  const Case cases[] = {{"s", "text", "text"}, {"e", "", std::nullopt}, {"n", "", std::nullopt}, {"x", "", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(string_or_empty(doc, c.key), c.or_empty) << c.key;
    EXPECT_EQ(non_empty_member(doc, c.key), c.non_empty) << c.key;
  }
  EXPECT_EQ(string_or_empty(Json::array({"s"}), "s"), "");
  const Json padded = {{"p", "  x y \n"}, {"b", " \t"}, {"n", 1}};
  EXPECT_EQ(trimmed_member(padded, "p"), "x y");
  EXPECT_EQ(trimmed_member(padded, "b"), std::nullopt);
  EXPECT_EQ(trimmed_member(padded, "n"), std::nullopt);
  EXPECT_EQ(trimmed_member(padded, "x"), std::nullopt);

  ASSERT_NE(member_at(doc, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*member_at(doc, {"a", "b", "c"}), 1);
  EXPECT_EQ(member_at(doc, {}), &doc);
  EXPECT_EQ(member_at(doc, {"a", "x", "c"}), nullptr);
  EXPECT_EQ(member_at(doc, {"n", "c"}), nullptr) << "a step through a number";

  EXPECT_EQ(member_or_null(doc, "s"), "text");
  EXPECT_TRUE(member_or_null(doc, "x").is_null());
  EXPECT_TRUE(member_or_null(Json(5), "s").is_null());
  EXPECT_EQ(&member_or_null(doc, "x"), &null_value());
}

}  // namespace
}  // namespace lirn::json
