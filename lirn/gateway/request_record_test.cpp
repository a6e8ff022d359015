/*
 * Checks the record readers table by table: each case pairs a body with the value it should yield,
 * or with none. The cases cover accepted layouts, syntax refusals, exact typing, integer limits,
 * optional defaults and the nesting limit. decode_record is also called directly with its own
 * field table.
 */
#include "lirn/gateway/request_record.hpp"

#include <gtest/gtest.h>

namespace lirn::gateway {
namespace {

TEST(ReadPairRequest, ObjectOrArrayWithAStringCode) {
  struct Case {
    std::string body;
    std::optional<std::string> code;
  };
  // Each row gives the expected code, or none for a body that must be refused; the escaped
  // character must come out as UTF-8 bytes.
  const Case cases[] = {
      {R"({"code":"abc"})", "abc"},
      {" \r\n\t{\"code\" : \"abc\"}\n ", "abc"},
      {R"(["abc"])", "abc"},
      {R"({"other":1,"code":"abc","more":{"x":[1,2]}})", "abc"},
      // An unknown member's own inner members are its business.
      {R"({"code":"abc","extra":{"x":1,"x":2}})", "abc"},
      {R"({"code":"caf\u00e9"})", "caf\xC3\xA9"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {R"({"code":123})", std::nullopt},
      {R"({"code":null})", std::nullopt},
      {R"({"code":"a","code":"a"})", std::nullopt},
      {R"({"code":"a","code":"b"})", std::nullopt},
      {R"(["abc","def"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"code":"abc"} x)", std::nullopt},
      {R"({"code":"abc"}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"code\":\"abc\"}", std::nullopt},
      {"{\"code\":\"ab\xFF\"}", std::nullopt},
      {R"({"code":"abc",})", std::nullopt},
      {R"(/* c */ {"code":"abc"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_pair_request(c.body);
    // ASSERT_EQ ends the test on a mismatch, so *c.code below is reached only when a value was
    // both expected and returned.
    ASSERT_EQ(got.has_value(), c.code.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->code, *c.code) << c.body;
    }
  }
}

TEST(ReadFlagRequest, KeyThenBoolean) {
  // Object members may come in any order; the array form must follow the table order, key then
  // value.
  const auto obj = read_flag_request(R"({"value":true,"key":"codex:1"})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->key, "codex:1");
  EXPECT_TRUE(obj->value);
  const auto arr = read_flag_request(R"(["codex:1",false])");
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->value);

  // Refused: a quoted or numeric boolean, a missing value, swapped array order, an extra element
  // and a numeric key.
  for (const char* body : {R"({"key":"k","value":"true"})", R"({"key":"k","value":1})", R"({"key":"k"})",
                           R"(["k"])", R"([true,"k"])", R"(["k",true,1])", R"({"key":1,"value":true})"}) {
    EXPECT_FALSE(read_flag_request(body)) << body;
  }
}

TEST(ReadPageRequest, OptionalMembersAndSignedIntegers) {
  // All three page fields are Optional, so an empty object yields PageRequest's defaults.
  const auto defaults = read_page_request("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->query, "");
  EXPECT_EQ(defaults->limit, 100);
  EXPECT_EQ(defaults->offset, 0);

  // A negative limit passes because decoding checks type, not range; the two-element array leaves
  // offset at 0.
  const auto arr = read_page_request(R"(["q",-3])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->query, "q");
  EXPECT_EQ(arr->limit, -3);
  EXPECT_EQ(arr->offset, 0);
  EXPECT_TRUE(read_page_request("[]"));

  // The largest value arrives through the unsigned branch of typed, the smallest through the
  // signed one.
  const auto extremes = read_page_request(R"({"limit":9223372036854775807,"offset":-9223372036854775808})");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->limit, INT64_MAX);
  EXPECT_EQ(extremes->offset, INT64_MIN);

  // Refused: any float even when integral, a quoted number, null for a string, one past each int64
  // end, four elements for three fields, a boolean and a repeated member.
  for (const char* body : {R"({"limit":1.5})", R"({"limit":1.0})", R"({"limit":1e3})", R"({"limit":"5"})",
                           R"({"query":null})", R"({"limit":9223372036854775808})",
                           R"({"offset":-9223372036854775809})", R"(["q",1,2,3])", R"({"limit":true})",
                           R"({"limit":1,"limit":2})"}) {
    EXPECT_FALSE(read_page_request(body)) << body;
  }
}

TEST(DecodeRecord, DeepNestingIsRefusedBeforeParsing) {
  // Levels: outer object 1, more 2, x 3, inner object 4, equal to kMaxRecordDepth. The next body
  // adds an array, making 5.
  EXPECT_TRUE(read_pair_request(R"({"code":"abc","more":{"x":[{"y":1}]}})"));  // four levels
  EXPECT_FALSE(read_pair_request(R"({"code":"abc","more":{"x":[{"y":[1]}]}})"));
  for (const size_t depth : {size_t{5}, size_t{1000}, size_t{100000}}) {
    // The hosts body nests depth + 1 levels; the key body's braces are also left unclosed, so it
    // is malformed as well as too deep.
    const std::string list = "{\"hosts\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_FALSE(read_sync_request(list)) << depth;
    const std::string key = "{\"key\":\"k\",\"x\":" + std::string(depth, '{') + "}";
    EXPECT_FALSE(read_key_request(key)) << depth;
  }
  // Brackets inside strings are text, not nesting.
  const auto sync = read_sync_request("{\"hosts\":[\"" + std::string(1000, '[') + "\"]}");
  ASSERT_TRUE(sync);
  // The host comes back as the same 1000 brackets, untouched by the depth scan.
  EXPECT_EQ(sync->hosts.front(), std::string(1000, '['));
}

TEST(DecodeRecord, TypesAreExact) {
  static constexpr Field kFields[] = {{"s", FieldType::String, Presence::Required},
                                      {"b", FieldType::Bool, Presence::Required},
                                      {"i", FieldType::Int, Presence::Optional}};
  // An empty string, false and 0 are present values and fill their slots, unlike a left-out
  // member.
  const auto v = decode_record(R"({"i":0,"b":false,"s":""})", kFields);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>((*v)[0]), "");
  EXPECT_EQ(std::get<bool>((*v)[1]), false);
  EXPECT_EQ(std::get<int64_t>((*v)[2]), 0);
  // Two elements for three fields leave the Optional Int as monostate.
  const auto absent = decode_record(R"(["",true])", kFields);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[2]));
}

TEST(ReadRemoteRequests, NamesFlagsAndHostLists) {
  EXPECT_EQ(read_host_request(R"({"name":"dev-box"})")->name, "dev-box");
  EXPECT_EQ(read_host_request(R"(["dev box"])")->name, "dev box");  // the name rule is the store's
  // "host" is an unknown member, so the Required name is missing; the two-element array exceeds
  // the single field.
  for (const std::string bad : {"", "{}", R"({"name":1})", R"({"host":"a"})", R"(["a","b"])"}) {
    EXPECT_FALSE(read_host_request(bad)) << bad;
  }

  const auto on = read_enabled_request(R"({"enabled":false,"name":"dev-box"})");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->name, "dev-box");
  EXPECT_FALSE(on->enabled);
  EXPECT_TRUE(read_enabled_request(R"(["dev-box",true])")->enabled);
  for (const std::string bad : {R"({"name":"a","enabled":"false"})", R"({"enabled":true})", R"({"name":"a"})",
                                R"({"name":"a","enabled":0})", R"(["a"])"}) {
    EXPECT_FALSE(read_enabled_request(bad)) << bad;
  }

  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> hosts;
  };
  // A positional array whose one element is the list is accepted, but a list of lists inside the
  // object is not. Repeated hosts stay in order, and null is not an empty list.
  const Case cases[] = {
      {"{}", std::vector<std::string>{}},
      {"[]", std::vector<std::string>{}},
      {R"({"hosts":[]})", std::vector<std::string>{}},
      {R"({"hosts":["a","b","a"]})", std::vector<std::string>{"a", "b", "a"}},
      {R"([["a"]])", std::vector<std::string>{"a"}},
      {"", std::nullopt},
      {R"({"hosts":null})", std::nullopt},
      {R"({"hosts":"a"})", std::nullopt},
      {R"({"hosts":["a",1]})", std::nullopt},
      {R"({"hosts":[["a"]]})", std::nullopt},
      {R"({"hosts":[],"hosts":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_sync_request(c.body);
    ASSERT_EQ(got.has_value(), c.hosts.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->hosts, *c.hosts) << c.body;
    }
  }
}

}  // namespace
}  // namespace lirn::gateway
