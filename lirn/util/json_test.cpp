/*
 * Tests the helpers that read members of a Json value, and json_shape, the scan that counts
 * values, top-level batch elements and nesting depth before a text is parsed. The member helpers
 * give none, an empty string, a null pointer or the shared null value when a key is missing, holds
 * the wrong type, or is reached through something that is not an object. The shape tests compare
 * the counts with what a parser would build from the same text, strings and escapes included, and
 * compare too_deep with a limit.
 */
#include "lirn/util/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lirn::json {
namespace {

// int64_value accepts only integers within int64: the unsigned value one past the maximum, the
// double 1.0, the string "5", true and null all give none.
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
    // The same value read through a one-member object, so int64_member and int64_value must agree
    // on every case.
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
  // string_or_empty gives "" for an empty string, a number and a missing key alike;
  // non_empty_member gives none for all three.
  const Case cases[] = {{"s", "text", "text"}, {"e", "", std::nullopt}, {"n", "", std::nullopt}, {"x", "", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(string_or_empty(doc, c.key), c.or_empty) << c.key;
    EXPECT_EQ(non_empty_member(doc, c.key), c.non_empty) << c.key;
  }
  // A non-object has no members, so even a matching array element gives "".
  EXPECT_EQ(string_or_empty(Json::array({"s"}), "s"), "");
  // trimmed_member strips surrounding spaces, tabs and newlines while keeping inner spaces; a
  // value that is all white space gives none, as does a number or a missing key.
  const Json padded = {{"p", "  x y \n"}, {"b", " \t"}, {"n", 1}};
  EXPECT_EQ(trimmed_member(padded, "p"), "x y");
  EXPECT_EQ(trimmed_member(padded, "b"), std::nullopt);
  EXPECT_EQ(trimmed_member(padded, "n"), std::nullopt);
  EXPECT_EQ(trimmed_member(padded, "x"), std::nullopt);

  // member_at walks one object member per key; an empty path gives the document itself, and a
  // missing key or a step through a non-object gives nullptr.
  ASSERT_NE(member_at(doc, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(*member_at(doc, {"a", "b", "c"}), 1);
  EXPECT_EQ(member_at(doc, {}), &doc);
  EXPECT_EQ(member_at(doc, {"a", "x", "c"}), nullptr);
  EXPECT_EQ(member_at(doc, {"n", "c"}), nullptr) << "a step through a number";

  // member_or_null returns a reference; anything missing refers to the one shared null_value(), as
  // the address comparison shows, so the reference never dangles.
  EXPECT_EQ(member_or_null(doc, "s"), "text");
  EXPECT_TRUE(member_or_null(doc, "x").is_null());
  EXPECT_TRUE(member_or_null(Json(5), "s").is_null());
  EXPECT_EQ(&member_or_null(doc, "x"), &null_value());
}

// The scan that guards parsing must never count less than a parser would build: strings
// hide structure, escapes hide quotes, member names are not values, and text that is not
// JSON still counts what a parser reads before it fails.
TEST(JsonShape, CountsWhatAParserWouldBuild) {
  // `values` counts every value a parser would build, containers included; `batch` counts elements
  // of a top-level array and stays 0 otherwise. In "[-1.5e+10,0,true,false,null]" five scalars
  // plus the array give 6, batch 5. In `[[1,2],{"a":[3]}]` the outer array, [1,2], 1, 2, the
  // object, [3] and 3 give 7, batch 2. Texts that are not JSON still count what is read before the
  // fault.
  struct Case {
    const char* name;
    std::string text;
    size_t values;
    size_t batch;
  };
  const Case cases[] = {
      {"empty text", "", 0, 0},
      {"one number", "5", 1, 0},
      {"white space around", " \t\r\n 5 \n", 1, 0},
      {"empty array", "[]", 1, 0},
      {"empty object", "{}", 1, 0},
      {"batch of scalars", "[-1.5e+10,0,true,false,null]", 6, 5},
      {"white space inside", "[ 1 ,\n2\t,\r3 ]", 4, 3},
      {"batch of objects", R"([{"id":1,"method":"ping"},{}])", 5, 2},
      {"nested values are not batch elements", R"([[1,2],{"a":[3]}])", 7, 2},
      {"an object is no batch", R"({"a":1,"b":[true,null]})", 5, 0},
      {"member names are not values", R"({ "a" : "b" , "c" : [ ] })", 3, 0},
      {"brackets and commas inside strings", R"(["[,{]}", ",,,", "a:b"])", 4, 3},
      {"escaped quote inside a string", R"(["a\",[", "x"])", 3, 2},
      {"escaped backslash before the closing quote", R"(["\\", "x", "\\\\"])", 4, 3},
      {"escaped quote inside a member name", R"({"a\":[":1})", 2, 0},
      {"unicode escape of a bracket", R"(["\u005b\u007b", 1])", 3, 2},
      {"byte-order mark before a batch", "\xEF\xBB\xBF[1,2]", 3, 2},
      {"unterminated batch", R"([1,2,"abc)", 4, 3},
      {"a string a parser reads as a value before the colon", R"(["a":1])", 3, 2},
      {"colons do not take values away", R"([0,0,0]::::::)", 4, 3},
  };
  for (const auto& c : cases) {
    // A limit of 128 lies above every nesting in these cases, so too_deep must stay false.
    const JsonShape shape = json_shape(c.text, 128);
    EXPECT_FALSE(shape.too_deep) << c.name;
    EXPECT_EQ(shape.values, c.values) << c.name;
    EXPECT_EQ(shape.batch, c.batch) << c.name;
  }
}

// too_deep is set once the open levels exceed max_depth: 128 levels pass a limit of 128, while 129
// fail it. In "]]]]][[[" the early closers leave the depth at zero instead of lowering it, so the
// three openers reach 3, above the limit of 2.
TEST(JsonShape, StopsWhereNestingPassesTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_depth;
    bool too_deep;
  };
  const Case cases[] = {
      {"at the limit", std::string(128, '[') + std::string(128, ']'), 128, false},
      {"one level more", std::string(129, '[') + std::string(129, ']'), 128, true},
      {"objects count as levels", R"({"a":{"b":{"c":1}}})", 2, true},
      {"mixed, at the limit", R"({"a":[{"b":1}]})", 3, false},
      {"closed levels are not counted again", "[[1],[2],[3]]", 2, false},
      {"brackets inside strings", "[\"" + std::string(200, '[') + "\"]", 1, false},
      {"a quote escaped inside a string keeps it open", R"(["\"[[[[", 1])", 1, false},
      {"unmatched closers do not lower the depth", "]]]]][[[", 2, true},
      {"a huge unclosed run", std::string(2 * 1024 * 1024, '{'), 128, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_shape(c.text, c.max_depth).too_deep, c.too_deep) << c.name;
}

}  // namespace
}  // namespace lirn::json
