/*
 * Tests CodexAdapter against a fixture home with four active rollouts and one archived rollout,
 * written with one fixed mtime. The tests cover listing order, indexing parses and display
 * transcripts, thread-table metadata and its merge, and homes taken from CODEX_HOME or custom
 * roots. They also cover excluded roots, ".zst" rollouts, per-scan caching of the state database,
 * unreadable tables and rows, non-UTF-8 file names, and missing files. Each test builds a new
 * adapter after CODEX_HOME is unset, so the default home is ".codex" under the test's agent home.
 */
#include "lirn/adapters/codex/codex.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "lirn/adapters/codex/threads_db_testing.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"

namespace lirn {
namespace {

// The mtime in milliseconds given to every fixture file. Quick metadata falls back to it for
// created_at.
constexpr int64_t kMtime = 1741000000000;
// Home-relative paths of two fixture rollouts. They are joined with home_ to look up references
// and quick-metadata entries, which are keyed by full path.
constexpr const char* kMain = ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl";
constexpr const char* kReview = ".codex/sessions/2025/03/03/rollout-2025-03-03T14-00-00-0195d5e6-review.jsonl";

class CodexAdapterTest : public ::testing::Test {
 protected:
  // CODEX_HOME is unset before the adapter is built, so the default constructor takes ".codex"
  // under the test home.
  void SetUp() override {
    ::unsetenv("CODEX_HOME");
    home_.add_tree("codex/sessions", ".codex/sessions", kMtime);
    home_.add_tree("codex/archived_sessions", ".codex/archived_sessions", kMtime);
    adapter_ = std::make_unique<CodexAdapter>();
  }

  // Looks up the listed reference with this native id, so a test works on exactly what the listing
  // returned.
  SessionFileRef ref_of(const std::string& native_id) const {
    return testing::listed_with_id(*adapter_, native_id);
  }

  testing::AgentHome home_;
  std::unique_ptr<CodexAdapter> adapter_;
};

// The unit texts in order, so an indexing parse can be compared as one vector.
std::vector<std::string> unit_texts(const ParsedSession& s) {
  std::vector<std::string> out;
  for (const auto& u : s.units) out.push_back(u.text);
  return out;
}

// The first four entries are active and are compared as a set, because their order is not checked.
// The fifth must be the archived one, because archived rollouts are appended after active ones.
TEST_F(CodexAdapterTest, ListsActiveThenArchivedRollouts) {
  const auto refs = adapter_->list_session_files();
  ASSERT_EQ(refs.size(), 5u);
  std::set<std::string> active;
  for (size_t i = 0; i < 4; ++i) active.insert(refs[i].native_id);
  EXPECT_EQ(active, (std::set<std::string>{"0195a1b2-main", "0195c3d4-events", "0195d5e6-review", "custom-name"}));
  EXPECT_EQ(refs[4].native_id, "0195aaaa-old");
  EXPECT_EQ(refs[4].agent, AgentId::Codex);
  EXPECT_EQ(refs[4].mtime_ms, kMtime);

  // file_ref on a listed path must equal the listed reference, and a dot-prefixed rollout is
  // refused even though it has a rollout name.
  EXPECT_EQ(adapter_->file_ref(home_ / kMain), ref_of("0195a1b2-main"));
  home_.write(".codex/sessions/.rollout-2025-03-01T10-00-00-x.jsonl", "{}\n", kMtime);
  EXPECT_EQ(adapter_->file_ref(home_ / ".codex/sessions/.rollout-2025-03-01T10-00-00-x.jsonl"), std::nullopt);
}

// An indexing parse of the main fixture. The title drops the markup kept in the first unit's text,
// and tool calls appear in units as the tool name followed by its input.
TEST_F(CodexAdapterTest, ParsesASessionForIndexing) {
  const auto parsed = adapter_->parse_session(ref_of("0195a1b2-main"));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "codex:0195a1b2-main");
  EXPECT_EQ(m.agent, AgentId::Codex);
  EXPECT_EQ(m.native_id, "0195a1b2-main");
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Fix the login bug in src/login.ts");
  EXPECT_EQ(m.project_path, "/home/dev/app");
  EXPECT_EQ(m.project_name, "app");
  EXPECT_EQ(m.git_branch, "main");
  EXPECT_EQ(m.model, "gpt-5-codex");
  EXPECT_EQ(m.source, "CLI");
  EXPECT_EQ(m.created_at, 1740823200000);
  EXPECT_EQ(m.updated_at, 1740823240000);
  EXPECT_EQ(m.message_count, 5);
  EXPECT_EQ(m.tokens_used, 250);
  EXPECT_FALSE(m.archived);
  EXPECT_EQ(m.file_path, home_ / kMain);
  EXPECT_EQ(parsed.unknown_lines, 3u);
  EXPECT_EQ(unit_texts(parsed),
            (std::vector<std::string>{
                "Fix the login bug in <b>src/login.ts</b>", "\nshell {\"command\":[\"cat\",\"src/login.ts\"]}",
                "The check is inverted.\napply_patch *** Begin Patch *** End Patch",
                "\nexec {\"command\":[\"npm\",\"test\"],\"type\":\"exec\"}", "Fixed: the check now uses user.ok."}));
  // Units keep their message's seq. The eight transcript messages are numbered 0 to 7, message 0
  // is meta, so the first unit is 1 and the fifth is 7.
  EXPECT_EQ(parsed.units[0].seq, 1);
  EXPECT_EQ(parsed.units[4].seq, 7);
  EXPECT_EQ(parsed.units[4].ts, 1740823230000);
}

// The display transcript of the same file has eight messages numbered 0 to 7. Two are meta and one
// is a compact summary, which leaves the five units and the message_count of 5 seen above.
TEST_F(CodexAdapterTest, ParsesATranscript) {
  const auto t = adapter_->parse_transcript(ref_of("0195a1b2-main"));
  EXPECT_TRUE(t.sidechains.empty());
  EXPECT_EQ(t.unknown_lines, 3u);
  ASSERT_EQ(t.messages.size(), 8u);
  const std::pair<Role, MessageKind> shape[] = {
      {Role::User, MessageKind::Meta},      {Role::User, MessageKind::Text},
      {Role::Assistant, MessageKind::Text}, {Role::Assistant, MessageKind::Text},
      {Role::Assistant, MessageKind::Text}, {Role::System, MessageKind::CompactSummary},
      {Role::System, MessageKind::Meta},    {Role::Assistant, MessageKind::Text},
  };
  for (size_t i = 0; i < t.messages.size(); ++i) {
    EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
    EXPECT_EQ(std::make_pair(t.messages[i].role, t.messages[i].kind), shape[i]) << i;
  }
  // A tool call's output is attached to the assistant message that made it. A call with no
  // matching output keeps output unset rather than empty.
  const auto& first = t.messages[2];
  EXPECT_EQ(first.thinking, "Looking at the login code.");
  ASSERT_EQ(first.tool_calls.size(), 1u);
  EXPECT_EQ(first.tool_calls[0].id, "call_1");
  EXPECT_EQ(first.tool_calls[0].input, "{\"command\":[\"cat\",\"src/login.ts\"]}");
  EXPECT_EQ(first.tool_calls[0].output, "export function login(user) {\n  return !user.ok;\n}");
  EXPECT_EQ(first.timestamp, 1740823205000);
  EXPECT_EQ(t.messages[3].tool_calls.at(0).output, "Success\n{\"code\":0,\"type\":\"exit\"}");
  EXPECT_EQ(t.messages[4].thinking, "Now run the tests.");
  EXPECT_EQ(t.messages[4].tool_calls.at(0).id, "ls_1");
  EXPECT_EQ(t.messages[4].tool_calls.at(0).output, std::nullopt);
  EXPECT_EQ(t.messages[6].text, "Sandbox rules apply.");
}

// For every listed file both parses must give equal metadata and skipped-line counts. Units
// rebuilt from the transcript must also equal the indexing units, except for the review session.
TEST_F(CodexAdapterTest, IndexingAndDisplayAgree) {
  for (const auto& ref : adapter_->list_session_files()) {
    const auto session = adapter_->parse_session(ref);
    const auto transcript = adapter_->parse_transcript(ref);
    EXPECT_EQ(session.meta, transcript.meta) << ref.path;
    EXPECT_EQ(session.unknown_lines, transcript.unknown_lines) << ref.path;
    if (ref.native_id != "0195d5e6-review") {
      EXPECT_EQ(session.units, units_from_messages(transcript.messages)) << ref.path;
    }
  }
}

// A session built from events only. Its message_count of 2 counts the user and assistant messages
// but not the trailing meta one, and fields the file never gives stay unset.
TEST_F(CodexAdapterTest, EventOnlyConversation) {
  const auto t = adapter_->parse_transcript(ref_of("0195c3d4-events"));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "How do I add a route?");
  EXPECT_EQ(t.messages[1].text, "Use the router.");
  EXPECT_EQ(t.messages[1].role, Role::Assistant);
  EXPECT_EQ(t.messages[2].kind, MessageKind::Meta);
  EXPECT_EQ(t.meta.title, "How do I add a route?");
  EXPECT_EQ(t.meta.message_count, 2);
  EXPECT_EQ(t.meta.source, "IDE extension");
  EXPECT_EQ(t.meta.tokens_used, std::nullopt);
  EXPECT_EQ(t.meta.model, std::nullopt);
  EXPECT_EQ(t.meta.git_branch, std::nullopt);
  EXPECT_EQ(t.meta.project_name, "web");
  EXPECT_EQ(t.meta.created_at, 1740907800000);
  EXPECT_EQ(t.meta.updated_at, 1740907806000);
}

// The image inside the user's text leaves a double space, and its text_offset is the text's full
// length. The title collapses the double space into one.
TEST_F(CodexAdapterTest, ReviewSession) {
  const auto t = adapter_->parse_transcript(ref_of("0195d5e6-review"));
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "Please look at this  and review");
  ASSERT_EQ(t.messages[0].images.size(), 1u);
  EXPECT_EQ(t.messages[0].images[0].media_type, "image/png");
  EXPECT_EQ(t.messages[0].images[0].text_offset, t.messages[0].text.size());
  EXPECT_EQ(t.messages[1].role, Role::Assistant);
  EXPECT_EQ(t.messages[1].text,
            "## Code review\n\n**Result:** Changes requested \u00b7 **Confidence:** 90%\n\nOne bug.\n\n"
            "### Findings\n\n#### 1. [P1] Missing null check\n\n`user` may be null.\n\n"
            "**Location:** `/home/dev/api/src/user.ts:10\u201312`\n\n**Confidence:** 80%");
  EXPECT_EQ(t.messages[1].timestamp, 1741010403000);
  EXPECT_EQ(t.messages[2].text, "## Code review\n\n**Result:** Passed\n\n### Findings\n\nNo findings.");
  EXPECT_EQ(t.meta.title, "Please look at this and review");
  EXPECT_EQ(t.meta.source, "Codex Desktop");
  EXPECT_EQ(t.meta.git_branch, "");

  // The indexing unit adds "[image]" after the text, which the transcript keeps as a separate
  // image. This is why the review session is left out of the unit comparison above.
  const auto s = adapter_->parse_session(ref_of("0195d5e6-review"));
  EXPECT_EQ(s.units.at(0).text, "Please look at this  and review\n\n[image]");
}

// The archived flag follows the folder the file came from. A loose file with no project gets an
// empty path and the "Unknown project" name, and its key is taken from its file name.
TEST_F(CodexAdapterTest, ArchivedAndLooseFiles) {
  const auto old = adapter_->parse_session(ref_of("0195aaaa-old")).meta;
  EXPECT_TRUE(old.archived);
  EXPECT_EQ(old.title, "Archive me");
  EXPECT_EQ(old.source, "exec");
  EXPECT_EQ(old.created_at, 1740038400000);

  const auto loose = adapter_->parse_session(ref_of("custom-name")).meta;
  EXPECT_FALSE(loose.archived);
  EXPECT_EQ(loose.key, "codex:custom-name");
  EXPECT_EQ(loose.created_at, 1741300000000);
  EXPECT_EQ(loose.project_path, "");
  EXPECT_EQ(loose.project_name, "Unknown project");
}

TEST_F(CodexAdapterTest, ThreadTableMetadata) {
  // With no state database, quick metadata is nullopt rather than an empty map.
  EXPECT_EQ(adapter_->quick_meta(adapter_->list_session_files()), std::nullopt);

  // The main row names its rollout under another folder, yet it still matches the listed file, so
  // matching goes by file name.
  codex::testing::RowSql main{"'thread-main'", "'/elsewhere/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl'",
                              "'/home/dev/app'", "'Fix the login bug'"};
  main.name = "'Login work'";
  main.source = "'cli'";
  main.tokens_used = "9";
  codex::testing::RowSql review{"'thread-review'", "'rollout-2025-03-03T14-00-00-0195d5e6-review.jsonl'", "'/api'",
                                "'<user_action>x</user_action>'"};
  codex::testing::write_threads_db(home_ / ".codex/state_5.sqlite", {main, review});

  const auto refs = adapter_->list_session_files();
  const auto quick = adapter_->quick_meta(refs);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->size(), 2u);
  const auto& q = quick->at(home_ / kMain);
  EXPECT_EQ(q.key, "codex:thread-main");
  EXPECT_EQ(q.title, "Login work");
  // The row gives no creation time here, so created_at falls back to the file's mtime.
  EXPECT_EQ(q.created_at, kMtime);
  EXPECT_EQ(quick->at(home_ / kReview).title, "Untitled");

  const auto ref = ref_of("0195a1b2-main");
  // After merging, the key, native id and title come from the thread row. Source, tokens (250
  // rather than the row's 9) and message count stay as the parse found them.
  const auto merged = adapter_->merge_quick_meta(adapter_->parse_session(ref).meta, q);
  EXPECT_EQ(merged.key, "codex:thread-main");
  EXPECT_EQ(merged.native_id, "thread-main");
  EXPECT_EQ(merged.title, "Login work");
  EXPECT_EQ(merged.source, "CLI");  // the parse found one
  EXPECT_EQ(merged.tokens_used, 250);
  EXPECT_EQ(merged.message_count, 5);

  const auto review_ref = ref_of("0195d5e6-review");
  // The parse's real title wins over "Untitled", while the key still comes from the thread.
  const auto kept = adapter_->merge_quick_meta(adapter_->parse_session(review_ref).meta, quick->at(review_ref.path));
  EXPECT_EQ(kept.title, "Please look at this and review");
  EXPECT_EQ(kept.key, "codex:thread-review");
}

// A thread row that cannot be read is reported by its store-backed path, or counted when
// it has no text id; the other rows still give their sessions' thread data.
TEST_F(CodexAdapterTest, AThreadRowThatCannotBeReadIsReportedAndTheOthersStand) {
  const std::string db = home_ / ".codex/state_5.sqlite";
  codex::testing::RowSql main{"'thread-main'", "'rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl'", "'/home/dev/app'",
                              "'Fix the login flow'"};
  main.name = "'Named thread'";
  codex::testing::RowSql review{"'thread-review'", "'rollout-2025-03-03T14-00-00-0195d5e6-review.jsonl'", "'/api'",
                                "'t'"};
  const codex::testing::RowSql no_cwd{"'thread-broken'", "'rollout-x.jsonl'", "NULL", "'t'"};
  const codex::testing::RowSql no_id{"NULL", "'rollout-y.jsonl'", "'/p'", "'t'"};
  // Of four rows, the one with no id is only counted and the one with no cwd is reported. The
  // other two rows still match their rollouts.
  codex::testing::write_threads_db(db, {no_id, main, no_cwd, review});

  ListingReport report;
  const auto refs = adapter_->list_session_files(report);
  ASSERT_EQ(report.unreadable().size(), 1u);
  // A row's report path is the database path plus "#" and the row id.
  EXPECT_EQ(report.unreadable()[0].path, db + "#thread-broken");
  EXPECT_EQ(report.skipped_rows(), 1u);
  const auto quick = adapter_->quick_meta(refs);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->at(home_ / kMain).title, "Named thread");
  EXPECT_EQ(quick->at(home_ / kReview).key, "codex:thread-review");
}

// An existing CODEX_HOME is used even though it holds only an archived rollout, and its state file
// sits directly under it.
TEST_F(CodexAdapterTest, CodexHomeComesFromTheEnvironment) {
  home_.write("custom/archived_sessions/rollout-2025-01-01T00-00-00-abc.jsonl", "{}\n", kMtime);
  ::setenv("CODEX_HOME", (home_ / "custom").c_str(), 1);
  CodexAdapter custom;
  EXPECT_EQ(custom.data_roots(),
            (std::vector<std::string>{home_ / "custom/sessions", home_ / "custom/archived_sessions"}));
  EXPECT_EQ(custom.state_db(), home_ / "custom/state_5.sqlite");
  ASSERT_EQ(custom.list_session_files().size(), 1u);
  EXPECT_EQ(custom.list_session_files()[0].native_id, "abc");

  ::setenv("CODEX_HOME", (home_ / "nothing-here").c_str(), 1);
  EXPECT_EQ(CodexAdapter().sessions_dir(), home_ / ".codex/sessions");
}

TEST_F(CodexAdapterTest, CustomRoots) {
  home_.write("store/2025/01/rollout-2025-01-01T00-00-00-a.jsonl", "{}\n", kMtime);
  ASSERT_EQ(::mkdir((home_ / "plain").c_str(), 0755), 0);
  struct Case {
    const char* root;
    const char* sessions;
    const char* archived;
  };
  // The "store" folder holds rollouts in dated subfolders, so it is read as a sessions folder. The
  // empty "plain" folder is read as a home. The state file always sits directly under the given
  // root.
  const Case cases[] = {
      {".codex", ".codex/sessions", ".codex/archived_sessions"},
      {".codex/sessions", ".codex/sessions", ".codex/sessions/archived_sessions"},
      {".codex/archived_sessions", ".codex/archived_sessions/sessions", ".codex/archived_sessions"},
      {"store", "store", "store/archived_sessions"},
      {"plain", "plain/sessions", "plain/archived_sessions"},
  };
  for (const auto& c : cases) {
    const auto adapter = adapter_->with_custom_root(home_ / c.root);
    const auto& codex = dynamic_cast<const CodexAdapter&>(*adapter);
    EXPECT_EQ(codex.sessions_dir(), home_ / c.sessions) << c.root;
    EXPECT_EQ(codex.archived_dir(), home_ / c.archived) << c.root;
    EXPECT_EQ(codex.state_db(), home_ / (std::string(c.root) + "/state_5.sqlite")) << c.root;
    EXPECT_EQ(codex.data_roots().size(), 2u);
  }
  // A sessions folder read as a root lists each file once, with its archived flag.
  home_.write(".codex/sessions/archived_sessions/rollout-2025-01-01T00-00-00-z.jsonl", "{}\n", kMtime);
  // With ".codex/sessions" as root, the archived folder lies inside the sessions folder. The four
  // fixtures plus "z" give 5 references, "z" appears once, and its parse marks it archived.
  const auto nested = adapter_->with_custom_root(home_ / ".codex/sessions");
  const auto refs = nested->list_session_files();
  EXPECT_EQ(refs.size(), 5u);
  const auto z = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.native_id == "z"; });
  ASSERT_NE(z, refs.end());
  EXPECT_TRUE(nested->parse_session(*z).meta.archived);
}

TEST_F(CodexAdapterTest, ExcludingRoots) {
  const std::string sessions = home_ / ".codex/sessions";
  const std::string archived = home_ / ".codex/archived_sessions";
  // The trailing slash still matches the archived folder, leaving the four active rollouts.
  auto without_archived = adapter_->excluding_data_roots({archived + "/"});
  ASSERT_TRUE(without_archived && *without_archived);
  EXPECT_EQ((*without_archived)->data_roots(), std::vector<std::string>{sessions});
  EXPECT_EQ((*without_archived)->list_session_files().size(), 4u);

  // Excluding the sessions folder too, this time written with a doubled slash, leaves no roots and
  // an empty listing.
  auto none = (*without_archived)->excluding_data_roots({home_ / ".codex//sessions"});
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->data_roots().empty());
  EXPECT_TRUE((*none)->list_session_files().empty());

  // A parent folder and a folder with a similar name exclude nothing, and the original adapter
  // keeps both roots.
  auto unchanged = adapter_->excluding_data_roots({home_ / ".codex", home_ / ".codex/sessions-old"});
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ((*unchanged)->data_roots(), (std::vector<std::string>{sessions, archived}));
  EXPECT_EQ(adapter_->data_roots().size(), 2u);
}

std::string zstd_frame(std::string_view text) {
  // The buffer is sized to zstd's worst-case bound and then shrunk to the compressed length at
  // level 3.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The text of a file as two zstd frames, cut at a line break in its middle.
std::string two_frames(const std::string& text) {
  // The cut falls just after the first line break at or past the middle, so both frames end on
  // whole lines.
  const size_t cut = text.find('\n', text.size() / 2) + 1;
  return zstd_frame(std::string_view(text).substr(0, cut)) + zstd_frame(std::string_view(text).substr(cut));
}

TEST_F(CodexAdapterTest, CompressedRollouts) {
  const std::string packed = ".codex/sessions/2025/04/01/rollout-2025-04-01T08-00-00-0196beef-packed.jsonl.zst";
  home_.write(packed, two_frames(fs::read_file(home_ / kMain)), kMtime);
  // Beside its plain file a compressed copy is not a session of its own.
  const std::string sibling = std::string(kMain) + ".zst";
  home_.write(sibling, two_frames(fs::read_file(home_ / kMain)), kMtime);

  const auto refs = adapter_->list_session_files();
  // The five fixture rollouts plus the standalone packed one make 6. The sibling beside the main
  // rollout is not listed.
  ASSERT_EQ(refs.size(), 6u);
  EXPECT_TRUE(std::none_of(refs.begin(), refs.end(), [&](const auto& r) { return r.path == home_ / sibling; }));
  const auto ref = ref_of("0196beef-packed");
  EXPECT_EQ(ref.path, home_ / packed);
  EXPECT_EQ(adapter_->file_ref(home_ / packed), ref);
  EXPECT_EQ(adapter_->file_ref(home_ / sibling), std::nullopt);

  // It reads as its plain text does.
  const auto plain = adapter_->parse_transcript(ref_of("0195a1b2-main"));
  const auto t = adapter_->parse_transcript(ref);
  EXPECT_EQ(t.messages, plain.messages);
  EXPECT_EQ(t.unknown_lines, plain.unknown_lines);
  EXPECT_EQ(t.meta.key, "codex:0196beef-packed");
  EXPECT_EQ(adapter_->parse_session(ref).units, adapter_->parse_session(ref_of("0195a1b2-main")).units);

  // The main rollout's paths include its ".zst" sibling, which exists. The packed file has no
  // plain partner on disk, so its paths are just itself.
  EXPECT_EQ(adapter_->session_paths(plain.meta), (std::vector<std::string>{home_ / kMain, home_ / sibling}));
  EXPECT_EQ(adapter_->session_paths(t.meta), (std::vector<std::string>{home_ / packed}));

  // The thread table names the rollout by its plain name.
  codex::testing::write_threads_db(
      home_ / ".codex/state_5.sqlite",
      {{"'thread-packed'", "'/c/rollout-2025-04-01T08-00-00-0196beef-packed.jsonl'", "'/p'", "'Packed work'"}});
  const auto quick = adapter_->quick_meta({ref});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->at(ref.path).key, "codex:thread-packed");

  // A damaged compressed file reads what comes before the damage, like a cut plain one.
  home_.write(packed, zstd_frame("{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/z\"}}\n") + "garbage", kMtime);
  EXPECT_EQ(adapter_->parse_session(ref_of("0196beef-packed")).meta.project_path, "/z");
}

TEST_F(CodexAdapterTest, TheThreadTableIsReadOncePerScanAndReportedWhenUnreadable) {
  const std::string db = home_ / ".codex/state_5.sqlite";
  ListingReport missing;
  // A missing database is not reported as unreadable.
  adapter_->list_session_files(missing);
  EXPECT_TRUE(missing.unreadable().empty());

  codex::testing::write_threads_db(db, {{"'thread-main'", "'rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl'", "'/p'", "'t'"}});
  // A fixed mtime gives the database a known stamp, so overwriting it with the same stamp leaves
  // the cache key unchanged.
  fs::set_mtime_ms(db, kMtime);
  adapter_->begin_scan({});
  ListingReport readable;
  const auto refs = adapter_->list_session_files(readable);
  EXPECT_TRUE(readable.unreadable().empty());
  // Damaged behind the same stamp during the scan: the scan keeps what it read.
  fs::write_file(db, "not a database");
  fs::set_mtime_ms(db, kMtime);
  // Within one scan the cached table is still served after the file is damaged, because its stamp
  // has not changed.
  ASSERT_TRUE(adapter_->quick_meta(refs));
  EXPECT_EQ(adapter_->quick_meta(refs)->at(home_ / kMain).key, "codex:thread-main");

  // A new scan clears the cache. The damaged file is read, reported once by its path, quick
  // metadata becomes nullopt, and all five rollouts are still listed.
  adapter_->begin_scan({});
  ListingReport damaged;
  EXPECT_EQ(adapter_->list_session_files(damaged).size(), 5u);
  ASSERT_EQ(damaged.unreadable().size(), 1u);
  EXPECT_EQ(damaged.unreadable()[0].path, db);
  EXPECT_EQ(adapter_->quick_meta(refs), std::nullopt);
}

// What stands in the thread table's place and is no table, or a table this SQLite cannot
// read, is reported with why, and the rollouts are still listed; an endless view used to
// keep the listing reading forever. A view this SQLite cannot read beside the thread
// table used to cost the whole store; now it costs nothing.
TEST_F(CodexAdapterTest, SomethingElseInTheThreadTablesPlaceIsReported) {
  const std::string db = home_ / ".codex/state_5.sqlite";
  const struct {
    const char* what;
    const char* sql;
    const char* reason;
  } cases[] = {
      {"a view", "ALTER TABLE threads RENAME TO kept; CREATE VIEW threads AS SELECT * FROM kept;",
       "\"threads\" is a view, not a table"},
      {"an endless view",
       "ALTER TABLE threads RENAME TO kept; CREATE VIEW threads AS WITH RECURSIVE c(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT kept.* FROM kept, c;",
       "\"threads\" is a view, not a table"},
      {"a virtual table", "DROP TABLE threads; CREATE VIRTUAL TABLE threads USING fts5(id, rollout_path);",
       "\"threads\" is a virtual table, not a table"},
      {"a table of a newer SQLite",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'extra TEXT', "
       "'extra TEXT, later DEFAULT (1_000)') WHERE name = 'threads'; PRAGMA writable_schema = OFF;",
       "\"threads\" is declared in a form this SQLite (" SQLITE_VERSION ") cannot read: unrecognized token: "
       "\"1_000\""},
      {"a view of a newer SQLite beside it",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('view', 'v_agg', 'v_agg', 0, "
       "'CREATE VIEW v_agg AS SELECT string_agg(id, '','' ORDER BY id) FROM threads'); "
       "PRAGMA writable_schema = OFF;",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db);
    codex::testing::write_threads_db(
        db, {{"'thread-main'", "'rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl'", "'/p'", "'t'"}});
    sql::Connection::open(db, sql::OpenMode::ReadWrite).exec(c.sql);
    // Each case gets its own stamp, kMtime plus one second times the case's index, so no case
    // reuses a table cached from an earlier one.
    fs::set_mtime_ms(db, kMtime + 1000 * static_cast<int64_t>(&c - cases));
    adapter_->begin_scan({});
    ListingReport report;
    const auto refs = adapter_->list_session_files(report);
    EXPECT_EQ(refs.size(), 5u);
    // A null reason marks a case whose thread table must stay readable, with its row matched to
    // the main rollout.
    if (c.reason == nullptr) {
      EXPECT_TRUE(report.unreadable().empty());
      const auto quick = adapter_->quick_meta(refs);
      ASSERT_TRUE(quick);
      EXPECT_EQ(quick->at(home_ / kMain).key, "codex:thread-main");
    } else {
      ASSERT_EQ(report.unreadable().size(), 1u);
      EXPECT_EQ(report.unreadable()[0].path, db);
      EXPECT_EQ(report.unreadable()[0].error, c.reason);
    }
    adapter_->end_scan();
  }
}

// Both a relative CODEX_HOME and a relative custom root are resolved against "work" when they are
// given. After the working folder is restored, both adapters still point into "work/rel-home".
TEST_F(CodexAdapterTest, ARelativeCodexHomeIsTakenFromTheCurrentFolderOnce) {
  home_.write("work/rel-home/sessions/rollout-2025-01-01T00-00-00-rel.jsonl", "{}\n", kMtime);
  const auto previous = fs::stdfs::current_path();
  fs::stdfs::current_path(home_ / "work");
  ::setenv("CODEX_HOME", "rel-home", 1);
  const CodexAdapter adapter;
  const auto custom = adapter.with_custom_root("rel-home");
  fs::stdfs::current_path(previous);
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(adapter.sessions_dir(), home_ / "work/rel-home/sessions");
  EXPECT_EQ(adapter.state_db(), home_ / "work/rel-home/state_5.sqlite");
  EXPECT_EQ(custom->data_roots(), adapter.data_roots());
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].path, home_ / "work/rel-home/sessions/rollout-2025-01-01T00-00-00-rel.jsonl");
}

// The 0xFF byte becomes U+FFFD in the native id, while the path keeps the raw byte, so the file
// can still be found, parsed and matched by file_ref.
TEST_F(CodexAdapterTest, AFileNameThatIsNotUtf8KeepsItsBytes) {
  const std::string raw = ".codex/sessions/2025/05/rollout-2025-05-01T00-00-00-caf\xff.jsonl";
  home_.write(raw, fs::read_file(home_ / kMain), kMtime);
  const auto ref = ref_of("caf\ufffd");
  EXPECT_EQ(ref.path, home_ / raw);
  EXPECT_EQ(adapter_->parse_session(ref).meta.title, "Fix the login bug in src/login.ts");
  EXPECT_EQ(adapter_->file_ref(home_ / raw), ref);
}

TEST_F(CodexAdapterTest, UnreadableFileFails) {
  // A reference to a path that does not exist makes both kinds of parse throw Error.
  auto ref = ref_of("custom-name");
  ref.path += ".gone";
  EXPECT_THROW(adapter_->parse_session(ref), Error);
  EXPECT_THROW(adapter_->parse_transcript(ref), Error);
}

}  // namespace
}  // namespace lirn
