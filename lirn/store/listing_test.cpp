/*
 * Tests the session listing, lookup, project, search and agent-count queries of Store against a
 * QueryIndex fixture, mostly through case tables. Rows are added with add or add_all;
 * idx.mark(key, favorite, pinned) writes the user flags; raw() runs SQL directly to set columns or
 * corrupt values. Several tables rely on the default order, which is pinned first, then activity
 * descending, then key ascending. The roots cases show how children fold into their parent and
 * when an archived or missing parent turns a child into a root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/store/query_test_fixture.hpp"
#include "lirn/store/store.hpp"

// Filters in the case tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lirn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::keys_of;
using testing::QueryIndex;
using Keys = std::vector<std::string>;

TEST(LikeHelpers, EscapeAndPlaceholders) {
  // Each of backslash, percent and underscore gets one backslash in front, to match the ESCAPE '\'
  // in the LIKE clauses. "\%" therefore becomes three backslashes followed by a percent sign.
  EXPECT_EQ(escape_like("plain"), "plain");
  EXPECT_EQ(escape_like("100%_a\\b"), "100\\%\\_a\\\\b");
  EXPECT_EQ(escape_like("\\%"), "\\\\\\%");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST(ListSessions, EachFilterNarrowsThePage) {
  QueryIndex idx;
  idx.add_all({
      {.key = "codex:a", .title = "Fix 100% coverage", .project_path = "/p/one", .project_name = "one", .updated = 100},
      {.key = "claude-code:b", .agent = "claude-code", .title = "rename foo_bar", .project_path = "/p/two",
       .project_name = "two", .updated = 200},
      {.key = "codex:c", .title = "old stuff", .project_path = "/p/one", .updated = 300, .archived = 1},
      {.key = "gemini:d", .agent = "gemini", .title = "plain", .project_path = "/p/three",
       .project_name = "under_score", .updated = 400},
      {.key = "codex:e", .title = "100 percent", .project_path = "/p/two", .updated = 50},
      {.key = "codex:f", .title = "foozbar", .project_path = "/p/four", .project_name = "underscore", .updated = 60},
  });
  // In the mark calls, the second argument is the favourite flag and the third is the pinned flag.
  // Only the value 1 counts as set, so codex:e with 2 is not a favourite.
  idx.mark("gemini:d", 1, 0);
  idx.mark("codex:e", 2, 0);  // only 1 counts as a mark

  struct Case {
    const char* name;
    SessionFilter filter;
    Keys keys;
  };
  // Without include_archived, codex:c stays hidden. Rows are ordered by updated time descending:
  // 400, 200, 100, 60, 50. The "since" filter is inclusive, so codex:a at exactly 100 passes, and
  // in the combined case codex:e at 50 fails 55. Project paths must match exactly, not as a
  // prefix. In "100%" and "foo_bar" the wildcard characters match only themselves, so "100
  // percent" and "foozbar" do not match.
  const Case cases[] = {
      {"no filter", {}, {"gemini:d", "claude-code:b", "codex:a", "codex:f", "codex:e"}},
      {"one agent", {.agents = {AgentId::Codex}}, {"codex:a", "codex:f", "codex:e"}},
      {"two agents", {.agents = {AgentId::Gemini, AgentId::ClaudeCode}}, {"gemini:d", "claude-code:b"}},
      {"project exact", {.projects = {"/p/two"}}, {"claude-code:b", "codex:e"}},
      {"project prefix matches nothing", {.projects = {"/p"}}, {}},
      {"since", {.since = 100}, {"gemini:d", "claude-code:b", "codex:a"}},
      {"favourites", {.favorites_only = true}, {"gemini:d"}},
      {"archived included", {.include_archived = true},
       {"gemini:d", "codex:c", "claude-code:b", "codex:a", "codex:f", "codex:e"}},
      {"percent is literal", {.query = "100%"}, {"codex:a"}},
      {"underscore is literal", {.query = "foo_bar"}, {"claude-code:b"}},
      {"underscore in project name", {.query = "_score"}, {"gemini:d"}},
      {"query trimmed, ASCII case ignored", {.query = "  FIX "}, {"codex:a"}},
      {"white-space query filters nothing", {.query = " \t "},
       {"gemini:d", "claude-code:b", "codex:a", "codex:f", "codex:e"}},
      {"filters combine", {.since = 55, .agents = {AgentId::Codex}}, {"codex:a", "codex:f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = c.filter;
    // Page size 2 is smaller than most expected lists, which shows that the total counts every
    // matching row. The second call uses limit 0, which falls back to the default page of 500, to
    // get the full key order.
    filter.limit = 2;  // the total ignores the page size
    const auto [page, total] = idx.store().list_sessions(filter);
    EXPECT_EQ(total, static_cast<int64_t>(c.keys.size()));
    filter.limit = 0;
    EXPECT_EQ(keys_of(idx.store().list_sessions(filter).first), c.keys);
  }
}

TEST(ListSessions, RowConversion) {
  QueryIndex idx;
  struct Case {
    const char* agent;
    int64_t archived, favorite, pinned;
    AgentId want_agent;
    bool want_archived, want_favorite, want_pinned;
  };
  // Agent names are matched exactly, so "CODEX" and "cod" fall back to ClaudeCode. For archived,
  // favourite and pinned, only 1 reads as true, so 2 and -1 read as false.
  const Case cases[] = {
      {"gemini", 1, 1, 1, AgentId::Gemini, true, true, true},
      {"CODEX", 0, 0, 0, AgentId::ClaudeCode, false, false, false},
      {"cod", 2, 2, 2, AgentId::ClaudeCode, false, false, false},
      {"openclaw", 0, -1, 1, AgentId::Openclaw, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k:" + std::to_string(n++);
    idx.add({.key = key, .agent = c.agent, .archived = c.archived});
    idx.mark(key, c.favorite, c.pinned);
    const auto meta = idx.store().get_session(key);
    ASSERT_TRUE(meta.has_value()) << key;
    EXPECT_EQ(meta->agent, c.want_agent) << c.agent;
    EXPECT_EQ(meta->archived, c.want_archived) << key;
    EXPECT_EQ(meta->favorite, c.want_favorite) << key;
    EXPECT_EQ(meta->pinned, c.want_pinned) << key;
  }

  // Every field, with the optional ones present and absent.
  idx.add({.key = "codex:full", .title = "T", .project_path = "/w", .project_name = "w", .created = 5, .updated = 9,
           .messages = 12, .tokens = 3400, .model = "gpt", .host = "devbox", .native = "full"});
  idx.raw().exec("UPDATE sessions SET git_branch='main', source='cli', file_size=77 WHERE key='codex:full'");
  const auto full = idx.store().get_session("codex:full");
  ASSERT_TRUE(full);
  SessionMeta want;
  want.key = "codex:full";
  want.agent = AgentId::Codex;
  want.native_id = "full";
  want.host = "devbox";
  want.title = "T";
  want.project_path = "/w";
  want.project_name = "w";
  want.git_branch = "main";
  want.created_at = 5;
  want.updated_at = 9;
  want.message_count = 12;
  want.tokens_used = 3400;
  want.model = "gpt";
  want.source = "cli";
  want.file_path = "/src/codex:full";
  want.file_size = 77;
  EXPECT_EQ(*full, want);

  idx.add({.key = "codex:bare"});
  const auto bare = idx.store().get_session("codex:bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->git_branch || bare->tokens_used || bare->model || bare->source);

  // A value of the wrong type fails the whole call instead of reading as 0.
  idx.raw().exec("UPDATE sessions SET created_at='soon' WHERE key='codex:bare'");
  EXPECT_THROW(idx.store().get_session("codex:bare"), Error);
  EXPECT_THROW(idx.store().list_sessions({.include_archived = true}), Error);
}

TEST(ListSessions, RootsFoldChildrenIntoParents) {
  QueryIndex idx;
  idx.add_all({
      {.key = "p1", .created = 1, .updated = 100, .messages = 3},
      {.key = "c1", .created = 2, .updated = 200, .messages = 4, .parent = "p1"},
      {.key = "c2", .created = 3, .updated = 500, .messages = 10, .archived = 1, .parent = "p1"},
      {.key = "g1", .created = 4, .updated = 900, .messages = 7, .parent = "c1"},  // grandchild: one level only
      {.key = "p2", .created = 5, .updated = 300, .messages = 1, .archived = 1},
      {.key = "c3", .created = 6, .updated = 250, .messages = 2, .parent = "p2"},
      {.key = "o1", .created = 7, .updated = 150, .messages = 1, .parent = "gone"},
  });
  struct Case {
    const char* name;
    SessionFilter filter;
    // key, rolled-up activity, rolled-up message count
    std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  };
  // With archived sessions excluded, p1 rolls in c1, giving max(100, 200) = 200 activity and 3 + 4
  // = 7 messages. g1 is neither a root nor folded into p1, because only one level rolls up. c3
  // becomes a root because p2 is archived, and o1 does too because its parent does not exist. With
  // archived sessions included, p1 becomes 500 and 17, and p2 becomes 300 and 3.
  const Case cases[] = {
      {"archived excluded: child of an archived parent is a root",
       {.roots = true},
       {{"c3", 250, 2}, {"p1", 200, 7}, {"o1", 150, 1}}},
      {"since compares the rolled-up activity", {.since = 160, .roots = true}, {{"c3", 250, 2}, {"p1", 200, 7}}},
      {"since above every child", {.since = 201, .roots = true}, {{"c3", 250, 2}}},
      {"archived included: archived children fold in",
       {.include_archived = true, .roots = true},
       {{"p1", 500, 17}, {"p2", 300, 3}, {"o1", 150, 1}}},
      {"sorted by rolled-up message count",
       {.roots = true, .sort = SessionSort::Messages},
       {{"p1", 200, 7}, {"c3", 250, 2}, {"o1", 150, 1}}},
      {"sorted by own creation time", {.roots = true, .ascending = true, .sort = SessionSort::Created},
       {{"p1", 200, 7}, {"c3", 250, 2}, {"o1", 150, 1}}},
      {"plain mode: children on their own, nothing rolled up", {.since = 260}, {{"g1", 900, 7}}},
      {"plain mode: a parent's own time fails since",
       {.since = 150},
       {{"g1", 900, 7}, {"c3", 250, 2}, {"c1", 200, 4}, {"o1", 150, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [page, total] = idx.store().list_sessions(c.filter);
    std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
    for (const auto& m : page) rows.emplace_back(m.key, m.updated_at, m.message_count);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(total, static_cast<int64_t>(c.rows.size()));
  }
}

TEST(ListSessions, PinnedFirstThenKeyTieBreak) {
  QueryIndex idx;
  idx.add_all({
      {.key = "k:b", .created = 4, .updated = 100, .messages = 2},
      {.key = "k:a", .created = 4, .updated = 100, .messages = 9},
      {.key = "k:c", .created = 1, .updated = 50, .messages = 5},
      {.key = "k:d", .created = 8, .updated = 200, .messages = 2},
  });
  idx.mark("k:c", 0, 1);
  idx.mark("k:d", 1, 0);
  struct Case {
    SessionSort sort;
    bool ascending, ignore_pinned;
    Keys keys;
  };
  // k:c is pinned and sorts first whenever pins count, even in ascending order. k:d is only a
  // favourite. Rows with equal sort values always sort by key ascending: k:a before k:b at 100,
  // and k:b before k:d at 2 messages, in either direction.
  const Case cases[] = {
      {SessionSort::Activity, false, false, {"k:c", "k:d", "k:a", "k:b"}},
      {SessionSort::Activity, true, false, {"k:c", "k:a", "k:b", "k:d"}},
      {SessionSort::Activity, false, true, {"k:d", "k:a", "k:b", "k:c"}},
      {SessionSort::Activity, true, true, {"k:c", "k:a", "k:b", "k:d"}},
      {SessionSort::Created, false, true, {"k:d", "k:a", "k:b", "k:c"}},
      {SessionSort::Created, true, false, {"k:c", "k:a", "k:b", "k:d"}},
      {SessionSort::Messages, false, true, {"k:a", "k:c", "k:b", "k:d"}},
      {SessionSort::Messages, true, true, {"k:b", "k:d", "k:c", "k:a"}},
  };
  for (const auto& c : cases) {
    const SessionFilter filter{.ascending = c.ascending, .ignore_pinned = c.ignore_pinned, .sort = c.sort};
    EXPECT_EQ(keys_of(idx.store().list_sessions(filter).first), c.keys)
        << "sort " << static_cast<int>(c.sort) << " asc " << c.ascending << " ignore " << c.ignore_pinned;
  }
}

TEST(ListSessions, PagingAndLimitClamps) {
  QueryIndex idx;
  std::vector<testing::Row> rows;
  for (int i = 0; i < 501; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k:%03d", i);
    rows.push_back({.key = key, .updated = 7});
  }
  idx.add_all(rows);
  struct Case {
    int64_t limit, offset;
    size_t size;
    const char* first;
  };
  // All 501 rows share the same updated time, so key order decides the page. A limit below 1 gives
  // 500 rows. 600 is not capped, so all 501 come back. A negative offset counts as 0, and an
  // offset of 501 gives an empty page while the total stays 501.
  const Case cases[] = {
      {0, 0, 500, "k:000"}, {-3, 0, 500, "k:000"}, {10, 495, 6, "k:495"},
      {2, -5, 2, "k:000"},  {600, 0, 501, "k:000"}, {5, 501, 0, nullptr},
  };
  for (const auto& c : cases) {
    const auto [page, total] = idx.store().list_sessions({.limit = c.limit, .offset = c.offset});
    EXPECT_EQ(total, 501) << c.limit << "/" << c.offset;
    ASSERT_EQ(page.size(), c.size) << c.limit << "/" << c.offset;
    if (c.first) {
      EXPECT_EQ(page.front().key, c.first);
    }
  }
}

TEST(ListSessions, OverlongQueryIsAClearError) {
  QueryIndex idx;
  idx.add({.key = "k:1", .title = "anything"});
  // 60000 characters is rejected by the LIKE-pattern check that both listing and search run before
  // their main query, and the error message says "too long".
  const std::string huge(60000, 'a');
  try {
    idx.store().list_sessions({.query = huge});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("too long"));
  }
  EXPECT_THROW(idx.store().search_session_page(huge, 10, 0), Error);
}

TEST(Lookup, ByKeyNativeIdAndLatestActivity) {
  QueryIndex idx;
  EXPECT_EQ(idx.store().latest_activity(), std::nullopt);
  EXPECT_FALSE(idx.store().has_sessions());
  idx.add_all({
      {.key = "codex:n1", .updated = 0, .native = "n1"},
      {.key = "claude-code:n1", .agent = "claude-code", .updated = 0, .native = "n1"},
      {.key = "codex:devbox:n1", .updated = 0, .host = "devbox", .native = "n1"},
      {.key = "codex:n2", .updated = 0, .native = "n2"},
  });
  // latest_activity treats a maximum of 0 as no activity. The archived child added later still
  // counts, because latest_activity does not filter on archived.
  EXPECT_EQ(idx.store().latest_activity(), std::nullopt);  // every time is 0
  EXPECT_TRUE(idx.store().has_sessions());

  // Native ids match exactly and case-sensitively, and the sessions come back sorted by key.
  EXPECT_THAT(keys_of(idx.store().find_by_native_id("n1")),
              ElementsAre("claude-code:n1", "codex:devbox:n1", "codex:n1"));
  EXPECT_TRUE(idx.store().find_by_native_id("N1").empty());
  EXPECT_EQ(idx.store().get_session("codex:devbox:n1")->host, "devbox");
  EXPECT_EQ(idx.store().get_session("codex:n3"), std::nullopt);

  idx.add({.key = "codex:child", .updated = 4000, .archived = 1, .parent = "codex:n1"});
  EXPECT_EQ(idx.store().latest_activity(), 4000);
  EXPECT_TRUE(idx.store().get_session("codex:child")->archived);
}

TEST(ListProjects, CountsRootsWithRolledUpActivity) {
  QueryIndex idx;
  idx.add_all({
      {.key = "a1", .project_path = "/w/app", .project_name = "old-name", .updated = 100},
      {.key = "a2", .project_path = "/w/app", .project_name = "app", .updated = 300},
      {.key = "a2-child", .project_path = "/w/app", .project_name = "app", .updated = 700, .parent = "a2"},
      {.key = "lib", .project_path = "/w/lib", .project_name = "lib", .updated = 500},
      {.key = "lib-old", .project_path = "/w/lib", .project_name = "lib", .updated = 900, .archived = 1},
      {.key = "gone", .project_path = "/w/gone", .project_name = "gone", .updated = 50, .archived = 1},
      {.key = "none", .updated = 10},
  });
  // Only non-archived roots are counted. a2-child raises app's activity to 700 but does not add to
  // its count of 2. Sessions with no project group under an empty path and name. When archived
  // sessions are included, lib-old lifts lib to 900 and puts it first.
  EXPECT_THAT(idx.store().list_projects(false),
              ElementsAre(ProjectInfo{"/w/app", "app", 2, 700}, ProjectInfo{"/w/lib", "lib", 1, 500},
                          ProjectInfo{"", "", 1, 10}));
  EXPECT_THAT(idx.store().list_projects(true),
              ElementsAre(ProjectInfo{"/w/lib", "lib", 2, 900}, ProjectInfo{"/w/app", "app", 2, 700},
                          ProjectInfo{"/w/gone", "gone", 1, 50}, ProjectInfo{"", "", 1, 10}));
}

TEST(SearchSessionPage, TitleProjectOrMessageMatch) {
  QueryIndex idx;
  idx.add_all({
      {.key = "s:title", .title = "Refactor the parser", .updated = 100},
      {.key = "s:proj", .title = "x", .project_name = "parser-lib", .updated = 200},
      {.key = "s:msg", .title = "y", .updated = 300},
      {.key = "s:short", .title = "z", .updated = 400},
      {.key = "s:quote", .title = "q", .updated = 500},
      {.key = "s:old", .title = "parser archived", .updated = 600, .archived = 1},
      {.key = "s:child", .title = "parser child", .updated = 700, .parent = "s:msg"},
      {.key = "s:pct", .title = "at 100% now", .updated = 800},
      {.key = "s:nopct", .title = "at 1000 now", .updated = 900},
  });
  idx.messages({
      {.key = "s:msg", .text = "the Parser crashed on input"},
      {.key = "s:child", .text = "child parser run and a tokenizer"},
      {.key = "s:short", .text = "go to the db"},
      {.key = "s:quote", .text = "she said \"hello\" twice"},
      {.key = "s:msg", .text = "tokenizer and lexer"},
  });
  idx.mark("s:title", 0, 1);
  struct Case {
    const char* query;
    Keys keys;
  };
  // For "parser", s:title is pinned and comes first. s:msg matches through a message despite the
  // capital P, and s:proj matches through its project name. s:old is archived and s:child is not a
  // root, so neither appears. A query that contains a word shorter than three characters is
  // matched as one literal substring of a message, so "to go" finds nothing. An unbalanced quote
  // does not cause an error.
  const Case cases[] = {
      // Full-text over messages, title and project by LIKE; pinned first, then activity.
      {"parser", {"s:title", "s:msg", "s:proj"}},
      // Two words of 3+ characters: both must occur in one message (of the session itself).
      {"lexer tokenizer", {"s:msg"}},
      // A short word: the whole query as one substring of a message.
      {"go to", {"s:short"}},
      {"to go", {}},
      {"\"hello\"", {"s:quote"}},
      {"\"hello", {"s:quote"}},
      {"100%", {"s:pct"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(idx.store().search_session_page(c.query, 50, 0)), c.keys) << c.query;
  }
  // Limit 0 gives pages of 1, 500 pages of 100, a negative offset starts at the top.
  EXPECT_THAT(keys_of(idx.store().search_session_page("parser", 0, 0)), ElementsAre("s:title"));
  EXPECT_THAT(keys_of(idx.store().search_session_page("parser", 1, 1)), ElementsAre("s:msg"));
  EXPECT_THAT(keys_of(idx.store().search_session_page("parser", 2, -5)), ElementsAre("s:title", "s:msg"));
  EXPECT_EQ(idx.store().search_session_page("parser", 500, 0).size(), 3u);
}

TEST(SearchSessionPage, LimitClampsAtOneHundred) {
  QueryIndex idx;
  std::vector<testing::Row> rows;
  for (int i = 0; i < 120; ++i) rows.push_back({.key = "k:" + std::to_string(i), .title = "match", .updated = i});
  idx.add_all(rows);
  // There are 120 matches: a limit of 500 is cut to 100, and the second page at offset 100 holds
  // the remaining 20.
  EXPECT_EQ(idx.store().search_session_page("match", 500, 0).size(), 100u);
  EXPECT_EQ(idx.store().search_session_page("match", 500, 100).size(), 20u);
}

TEST(AgentCounts, CountsNonArchivedRoots) {
  QueryIndex idx;
  EXPECT_TRUE(idx.store().agent_counts().empty());
  idx.add_all({
      {.key = "codex:p", .archived = 1},
      {.key = "codex:c", .parent = "codex:p"},  // parent archived: a root
      {.key = "codex:x", .archived = 1},
      {.key = "grok:p", .agent = "grok"},
      {.key = "kiro:c", .agent = "kiro", .parent = "grok:p"},  // parent present: not counted
      {.key = "kimi:o", .agent = "kimi", .parent = "nowhere"},
  });
  // codex:p and codex:x are archived and not counted. codex:c is counted because its archived
  // parent makes it a root. kiro:c is left out because its parent exists, and kimi:o is counted
  // because its parent does not.
  EXPECT_EQ(idx.store().agent_counts(), (std::map<std::string, int64_t>{{"codex", 1}, {"grok", 1}, {"kimi", 1}}));
}

}  // namespace
}  // namespace lirn
