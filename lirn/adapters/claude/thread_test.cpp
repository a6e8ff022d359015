/*
 * Tests RowTree. Each case feeds rows to add in order and compares shown_rows, rendered as a
 * string of '1' and '0', with the expected pattern. The cases cover edited prompts, compaction
 * boundaries, rows below the last message, missing parents, loops, sidechains and repeats. A
 * second test checks the numbers and markers that add returns.
 */
#include "lirn/adapters/claude/thread.hpp"

#include <gtest/gtest.h>

namespace lirn::claude {
namespace {

// A null parent is written as JSON null, which add treats as a root, the same as an absent member.
Json row(const char* type, const char* uuid, const char* parent, Json extra = Json::object()) {
  Json rec = {{"type", type}, {"uuid", uuid}, {"parentUuid", parent != nullptr ? Json(parent) : Json(nullptr)}};
  rec.update(extra);
  return rec;
}

// Which rows of `records` are shown, as a string of '1' and '0' in file order (repeats
// are left out, as they are skipped); "" when every row is shown.
std::string shown(const std::vector<Json>& records) {
  RowTree tree;
  // The result of add is discarded; a repeat adds no row, so the pattern has one character per
  // distinct uuid.
  for (const auto& rec : records) (void)tree.add(rec);
  std::string out;
  for (const bool b : tree.shown_rows()) out += b ? '1' : '0';
  return out;
}

TEST(ClaudeRowTree, ShowsThePathToTheLastMessage) {
  const Json boundary = {{"subtype", "compact_boundary"}, {"logicalParentUuid", "a1"}};
  struct Case {
    const char* name;
    std::vector<Json> records;
    const char* want;
  };
  // In the compaction case, the leaf is a2. The walk goes a2, s1, c1, then through c1's
  // logicalParentUuid to a1 and u1. Only x, which hung off a1 before the boundary, stays unshown:
  // 110111. In the edit case, u2e also answers a1, so u2 and a2 drop out.
  const std::vector<Case> cases = {
      {"a straight thread", {row("user", "u1", nullptr), row("assistant", "a1", "u1")}, "11"},
      {"an edited prompt leaves its old branch",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("user", "u2", "a1"), row("assistant", "a2", "u2"),
        row("user", "u2e", "a1"), row("assistant", "a3", "u2e")},
       "110011"},
      {"an edited first prompt is a second root",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("user", "u1e", nullptr), row("assistant", "a2", "u1e")},
       "0011"},
      {"a compaction boundary is crossed by its logical parent",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("user", "x", "a1"),
        row("system", "c1", nullptr, boundary), row("user", "s1", "c1"), row("assistant", "a2", "s1")},
       "110111"},
      {"progress and tool results are links of the chain",
       {row("assistant", "a1", nullptr), row("progress", "p1", "a1"), row("user", "r1", "p1"), row("assistant", "a2", "r1")},
       "1111"},
      {"rows below the last message stay",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("system", "n1", "a1"), row("system", "n2", "n1"),
        row("system", "other", "u1")},
       "11110"},
      {"a missing parent keeps every row before the break",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("user", "old", "a1"), row("user", "u2", "gone"),
        row("assistant", "a2", "u2")},
       "11111"},
      {"a missing parent after an abandoned branch",
       {row("user", "u1", "gone"), row("assistant", "a1", "u1"), row("user", "b", "a1"), row("assistant", "a2", "a1")},
       "1101"},
      {"a loop ends the walk like a missing row",
       {row("user", "u1", "a1"), row("assistant", "a1", "u1")}, "11"},
      {"sidechain rows always stay",
       {row("user", "u1", nullptr), row("user", "s", "x", {{"isSidechain", true}}), row("assistant", "a1", "u1")}, "111"},
      {"a repeated uuid is skipped",
       {row("user", "u1", nullptr), row("assistant", "a1", "u1"), row("user", "u1", nullptr), row("user", "u2", "a1")},
       "111"},
      {"without a user or assistant row every row is shown", {row("system", "n1", nullptr), row("progress", "p", "n1")}, ""},
      {"rows without a uuid are not rows of the tree", {Json{{"type", "user"}}, Json{{"type", "assistant"}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.records), c.want) << c.name;
}

// Only records with a uuid take numbers. The custom-title record returns kNoRow and a1 still gets
// 1. A uuid that is not a string and a record that is not an object also give kNoRow.
TEST(ClaudeRowTree, NumbersRowsAndFlagsRepeats) {
  RowTree tree;
  EXPECT_EQ(tree.add(row("user", "u1", nullptr)), 0u);
  EXPECT_EQ(tree.add(Json{{"type", "custom-title"}}), RowTree::kNoRow);
  EXPECT_EQ(tree.add(row("assistant", "a1", "u1")), 1u);
  EXPECT_EQ(tree.add(row("assistant", "a1", "u1")), std::nullopt);
  EXPECT_EQ(tree.add(Json{{"uuid", 7}}), RowTree::kNoRow);
  EXPECT_EQ(tree.add(Json::array({1})), RowTree::kNoRow);
}

}  // namespace
}  // namespace lirn::claude
