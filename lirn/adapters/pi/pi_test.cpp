/*
 * Runs PiAdapter against fixture trees copied into a temporary agent home. It covers listing and
 * id extraction, file_ref refusals, parsing for indexing and for display and whether the two
 * agree, and fallbacks for a session with no messages. It also covers header ids winning over file
 * names, the Omp agent, missing files, custom and relative roots, branched files, session names,
 * unreadable folders and the home lookup. Each fixture test gets both sample trees with mtime
 * kMtime and one adapter per agent.
 */
#include "lirn/adapters/pi/pi.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/path.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"
#include "tests/support/env_guard.hpp"

namespace lirn {
namespace {

using testing::EnvGuard;

// Every fixture file gets this mtime, so times that fall back to the file equal it.
constexpr int64_t kMtime = 1741000000000;
constexpr const char* kLogin = ".pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_0b1c2d3e-login.jsonl";

class PiAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs after the adapters are built. That works because the adapters hold only a root
    // path and read nothing until they list.
    home_.add_tree("pi/agent/sessions", ".pi/agent/sessions", kMtime);
    home_.add_tree("omp/agent/sessions", ".omp/agent/sessions", kMtime);
  }

  static SessionFileRef ref_of(const AgentAdapter& adapter, const std::string& native_id) {
    return testing::listed_with_id(adapter, native_id);
  }

  // home_ is declared before pi_ and omp_, so it is constructed first. Their constructors call
  // agent_home().
  testing::AgentHome home_;
  PiAdapter pi_;
  std::unique_ptr<PiAdapter> omp_ = PiAdapter::omp();
};

TEST_F(PiAdapterTest, ListsSessionsWithTheIdAfterTheLastUnderscore) {
  const auto refs = testing::by_id(pi_.list_session_files());
  const auto ids = testing::ids_of(refs);
  // by_id gives a fixed order. Each id is the part of the stem after its last underscore.
  EXPECT_EQ(ids, (std::vector<std::string>{"0b1c2d3e-login", "bare", "file-id"}));
  EXPECT_EQ(refs[0].path, home_ / kLogin);
  EXPECT_EQ(refs[0].mtime_ms, kMtime);
  EXPECT_EQ(refs[0].agent, AgentId::Pi);
  // file_ref on a listed path equals the listed ref, so the two routes agree.
  EXPECT_EQ(pi_.file_ref(home_ / kLogin), refs[0]);

  const auto omp_refs = omp_->list_session_files();
  ASSERT_EQ(omp_refs.size(), 1u);
  EXPECT_EQ(omp_refs[0].native_id, "omp-7a");
  EXPECT_EQ(omp_refs[0].agent, AgentId::Omp);
  EXPECT_EQ(omp_->agent(), AgentId::Omp);
  EXPECT_EQ(omp_->data_roots(), std::vector<std::string>{home_ / ".omp/agent/sessions"});
}

TEST_F(PiAdapterTest, FileRefRefusesWhatIsNotASessionFile) {
  // The next three files are a hidden file, an empty file and a non-jsonl file. The loop adds a
  // missing path, and file_ref must refuse all four.
  home_.write(".pi/agent/sessions/x/.hidden_a.jsonl", "{}\n", kMtime);
  home_.write(".pi/agent/sessions/x/empty_b.jsonl", "", kMtime);
  home_.write(".pi/agent/sessions/x/notes_c.txt", "{}\n", kMtime);
  for (const char* rel : {".hidden_a.jsonl", "empty_b.jsonl", "notes_c.txt", "missing_d.jsonl"}) {
    EXPECT_FALSE(pi_.file_ref(home_ / (std::string(".pi/agent/sessions/x/") + rel))) << rel;
  }
  // A root that does not exist lists nothing rather than throwing.
  EXPECT_TRUE(PiAdapter(AgentId::Pi, home_ / "nowhere").list_session_files().empty());
}

TEST_F(PiAdapterTest, ParsesASessionForIndexing) {
  const auto ref = ref_of(pi_, "0b1c2d3e-login");
  const auto parsed = pi_.parse_session(ref);
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "pi:0b1c2d3e-login");
  EXPECT_EQ(m.agent, AgentId::Pi);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Fix the login bug shown here");
  EXPECT_EQ(m.project_path, "/home/dev/app");
  EXPECT_EQ(m.project_name, "app");
  EXPECT_EQ(m.git_branch, std::nullopt);
  EXPECT_EQ(m.source, std::nullopt);
  EXPECT_EQ(m.created_at, 1740823200000);
  EXPECT_EQ(m.updated_at, 1740823209000);
  EXPECT_EQ(m.message_count, 5);  // the injected reminder is not counted
  EXPECT_EQ(m.tokens_used, 340);
  EXPECT_EQ(m.model, "claude-opus-4");
  EXPECT_EQ(m.file_path, ref.path);
  EXPECT_EQ(m.file_size, ref.size);
  // Broken JSON, an unknown record type and a "system" message; a byte that is not
  // UTF-8 costs only itself.
  EXPECT_EQ(parsed.unknown_lines, 3u);

  // The indexed units start at seq 1, because message 0 of the transcript is the Meta message,
  // which is not indexed. That leaves 5 units against 6 displayed messages.
  ASSERT_EQ(parsed.units.size(), 5u);
  EXPECT_EQ(parsed.units[0].seq, 1);
  // For indexing, an image becomes the marker "[image]" after a blank line.
  EXPECT_EQ(parsed.units[0].text, "Fix the login bug shown here\n\n[image]");
  EXPECT_EQ(parsed.units[1].text, "Let me read the handler.\nread src/login.ts");
  EXPECT_EQ(parsed.units[1].ts, 1740823205000);
  // The invalid byte becomes U+FFFD and the rest of the line is kept.
  EXPECT_EQ(parsed.units[2].text, "bad \uFFFD byte");
  EXPECT_EQ(parsed.units[3].text, "Fixed: the handler now awaits the session.");
  EXPECT_EQ(parsed.units[3].ts, 1740823209000);
  EXPECT_EQ(parsed.units[4].text, "Thanks, no time on this one");
  EXPECT_EQ(parsed.units[4].ts, std::nullopt);
}

TEST_F(PiAdapterTest, ParsesATranscriptForDisplay) {
  const auto t = pi_.parse_transcript(ref_of(pi_, "0b1c2d3e-login"));
  EXPECT_TRUE(t.sidechains.empty());
  EXPECT_EQ(t.unknown_lines, 3u);
  ASSERT_EQ(t.messages.size(), 6u);
  EXPECT_EQ(t.messages[0].kind, MessageKind::Meta);
  const auto& ask = t.messages[1];
  EXPECT_EQ(ask.text, "Fix the login bug shown here");
  ASSERT_EQ(ask.images.size(), 1u);
  EXPECT_EQ(ask.images[0].media_type, "image/png");
  // The image offset equals the text length, so the image sits at the end of the text.
  EXPECT_EQ(ask.images[0].text_offset, ask.text.size());
  const auto& answer = t.messages[2];
  EXPECT_EQ(answer.thinking, std::nullopt);  // Pi's thinking is not shown
  EXPECT_EQ(answer.model, "claude-sonnet-4");
  EXPECT_EQ(t.messages[3].text, "bad \uFFFD byte");
  EXPECT_EQ(t.messages[4].model, "claude-opus-4");
  ASSERT_EQ(answer.tool_calls.size(), 1u);
  EXPECT_EQ(answer.tool_calls[0].output, "export function login() {}");
  EXPECT_FALSE(answer.tool_calls[0].is_error);
  // Display messages are numbered 0, 1, 2 and so on, with no gaps.
  for (size_t i = 0; i < t.messages.size(); ++i) EXPECT_EQ(t.messages[i].seq, static_cast<int64_t>(i));
}

TEST_F(PiAdapterTest, IndexingAndDisplayAgree) {
  for (const AgentAdapter* adapter : {static_cast<const AgentAdapter*>(&pi_), static_cast<const AgentAdapter*>(omp_.get())}) {
    for (const auto& ref : adapter->list_session_files()) {
      const auto session = adapter->parse_session(ref);
      const auto transcript = adapter->parse_transcript(ref);
      // Indexing and display must agree on meta, on the unknown-line count, and on how many units
      // the transcript's messages produce.
      EXPECT_EQ(session.meta, transcript.meta) << ref.path;
      EXPECT_EQ(session.unknown_lines, transcript.unknown_lines) << ref.path;
      EXPECT_EQ(session.units.size(), units_from_messages(transcript.messages).size()) << ref.path;
    }
  }
}

TEST_F(PiAdapterTest, SessionWithoutMessagesFallsBackToTheFile) {
  const auto parsed = pi_.parse_session(ref_of(pi_, "bare"));
  EXPECT_EQ(parsed.meta.title, "Untitled");
  // With no messages, both times fall back to the file's mtime.
  EXPECT_EQ(parsed.meta.created_at, kMtime);
  EXPECT_EQ(parsed.meta.updated_at, kMtime);
  EXPECT_EQ(parsed.meta.project_path, "");
  EXPECT_EQ(parsed.meta.project_name, "Unknown project");
  EXPECT_EQ(parsed.meta.message_count, 0);
  EXPECT_EQ(parsed.meta.tokens_used, std::nullopt);
  EXPECT_EQ(parsed.unknown_lines, 0u);
  EXPECT_TRUE(parsed.units.empty());
}

TEST_F(PiAdapterTest, TheSessionRecordIdWinsOverTheFileName) {
  const auto ref = ref_of(pi_, "file-id");
  const auto meta = pi_.parse_session(ref).meta;
  // The header's id "record-id" overrides the file stem "file-id" for both native_id and key.
  EXPECT_EQ(meta.native_id, "record-id");
  EXPECT_EQ(meta.key, "pi:record-id");
  EXPECT_EQ(meta.title, "Rename the config loader");
  EXPECT_EQ(meta.message_count, 1);  // the blank message adds nothing
}

TEST_F(PiAdapterTest, OhMyPiSessionsCarryTheirOwnAgent) {
  const auto t = omp_->parse_transcript(ref_of(*omp_, "omp-7a"));
  EXPECT_EQ(t.meta.key, "omp:omp-7a");
  EXPECT_EQ(t.meta.agent, AgentId::Omp);
  EXPECT_EQ(t.meta.tokens_used, 77);
  EXPECT_EQ(t.meta.model, "gpt-5");
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.messages[1].text, "Added the flag.");
  EXPECT_EQ(t.messages[1].timestamp, 1743498003000);
  ASSERT_EQ(t.messages[1].tool_calls.size(), 1u);
  EXPECT_TRUE(t.messages[1].tool_calls[0].is_error);
  EXPECT_EQ(t.messages[1].tool_calls[0].input_preview, "grep -n flags src/cli.rs");
}

TEST_F(PiAdapterTest, MissingFileFailsWithTheSystemsText) {
  // The fields are native id, path, mtime, size and agent. The path does not exist.
  SessionFileRef ref{"gone", home_ / ".pi/agent/sessions/gone.jsonl", kMtime, 10, AgentId::Pi};
  try {
    (void)pi_.parse_session(ref);
    FAIL() << "no error";
  } catch (const Error& e) {
    // full() holds only the system's text for the failed open.
    EXPECT_EQ(e.full(), "No such file or directory");
  }
  // The display route fails the same way.
  EXPECT_THROW((void)pi_.parse_transcript(ref), Error);
}

TEST_F(PiAdapterTest, CustomRootFindsTheSessionsFolder) {
  // Under home/.pi the adapter finds agent/sessions. The "elsewhere" folder has none, so it stays
  // the root as given.
  const auto nested = pi_.with_custom_root(home_ / ".pi");
  EXPECT_EQ(nested->data_roots(), std::vector<std::string>{home_ / ".pi/agent/sessions"});
  EXPECT_EQ(nested->agent(), AgentId::Pi);
  const auto plain = omp_->with_custom_root(home_ / "elsewhere");
  EXPECT_EQ(plain->data_roots(), std::vector<std::string>{home_ / "elsewhere"});
  EXPECT_EQ(plain->agent(), AgentId::Omp);
}

// From version 2 on, going back to an earlier entry and on from there leaves the
// abandoned branch in the file; only the branch that was kept is shown.
TEST_F(PiAdapterTest, ABranchedFileShowsTheKeptPathOnly) {
  const std::string rel = ".pi/agent/sessions/--home-dev-app--/2025-05-01T08-00-00-000Z_tree-1.jsonl";
  // This copies a fixture in which an earlier entry was revisited, which leaves an abandoned
  // branch in the file.
  home_.add_file("pi/branched/2025-05-01T08-00-00-000Z_tree-1.jsonl", rel, kMtime);
  const auto t = pi_.parse_transcript(ref_of(pi_, "tree-1"));
  std::vector<std::string> shown;
  for (const auto& m : t.messages) {
    // A message with no text but with a tool call is shown as "$ " followed by the command, to
    // make the kept path readable.
    shown.push_back(m.text.empty() && !m.tool_calls.empty() ? "$ " + m.tool_calls[0].input_preview : m.text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Make the failing date test pass",
                       "Running the tests first.",
                       "Fix only the date parser",
                       "$ git diff --stat",
                       "The user asked to fix the failing ISO date test without rewriting the parser.",
                       "The date test passes now.",
                   }));
  EXPECT_EQ(t.messages[1].tool_calls[0].output, "1 failing: parses ISO dates");
  EXPECT_EQ(t.messages[3].tool_calls[0].output, " src/date.ts | 2 +-\n");
  EXPECT_EQ(t.messages[4].kind, MessageKind::CompactSummary);
  EXPECT_EQ(t.unknown_lines, 0u);
  EXPECT_EQ(t.meta.title, "Make the failing date test pass");
  // The compact summary is shown but not counted, which gives 5 of the 6 messages.
  EXPECT_EQ(t.meta.message_count, 5);  // the summary is not counted
  EXPECT_EQ(t.meta.model, "claude-opus-4");
  EXPECT_EQ(t.meta.tokens_used, 900);
  EXPECT_EQ(t.meta.updated_at, 1746086670000);

  const auto units = pi_.parse_session(ref_of(pi_, "tree-1")).units;
  std::string indexed;
  for (const auto& u : units) indexed += u.text + "\n";
  // Text from the abandoned branch never reaches the index. The user's command is indexed as "bash
  // git diff --stat".
  EXPECT_EQ(indexed.find("Rewrite"), std::string::npos);
  EXPECT_NE(indexed.find("bash git diff --stat"), std::string::npos);
}

TEST_F(PiAdapterTest, ASessionNameIsTheTitle) {
  // A version 3 header with ids makes this a tree. The trimmed session_info name becomes the title
  // ahead of the first user words.
  home_.write(".pi/agent/sessions/x/2025_named.jsonl",
              R"({"type":"session","version":3,"id":"named"})" "\n"
              R"({"type":"message","id":"a","parentId":null,"message":{"role":"user","content":"first words"}})" "\n"
              R"({"type":"session_info","id":"b","parentId":"a","name":"  Release checklist  "})" "\n",
              kMtime);
  EXPECT_EQ(pi_.parse_session(ref_of(pi_, "named")).meta.title, "Release checklist");
}

TEST(PiAdapterRootTest, ARelativeRootIsMadeAbsoluteOnce) {
  fs::TempDir dir;
  fs::write_file(dir / "sessions/p/2025_abc.jsonl", R"({"type":"session","id":"abc"})" "\n");
  const std::string old = std::filesystem::current_path().string();
  // The adapter is built inside the temporary folder and used only after changing back. The root
  // stays absolute and listing still finds the file, so the relative root was resolved once, at
  // construction.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const PiAdapter adapter(AgentId::Pi, "sessions");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_TRUE(adapter.root().starts_with('/'));
  const auto refs = adapter.list_session_files();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(fs::same_path(refs[0].path, fs::join(adapter.root(), "p/2025_abc.jsonl")));
  EXPECT_EQ(adapter.parse_session(refs[0]).meta.key, "pi:abc");
}

TEST(PiAdapterRootTest, AFolderThatCannotBeReadIsReported) {
  fs::TempDir dir;
  // A symlink that points to itself cannot be read. Listing returns nothing and records the path
  // once instead of throwing.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ListingReport report;
  EXPECT_TRUE(PiAdapter(AgentId::Pi, dir / "loop").list_session_files(report).empty());
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, dir / "loop");
}

TEST(PiAdapterHomeTest, EmptyLirnHomeFallsBackToTheHomeFolder) {
  fs::TempDir home;
  EnvGuard home_env("HOME", home.path());
  // An empty LIRN_HOME counts as unset, so the roots come from HOME.
  EnvGuard lirn_home("LIRN_HOME", "");
  EXPECT_EQ(PiAdapter().root(), home / ".pi/agent/sessions");
  EXPECT_EQ(PiAdapter::omp()->root(), home / ".omp/agent/sessions");
}

}  // namespace
}  // namespace lirn
