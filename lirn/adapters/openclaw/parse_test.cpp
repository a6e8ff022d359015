/*
 * Exercises reading OpenClaw sessions through an OpenclawAdapter, both from transcript files
 * copied into a temporary home and from sessions written into a SQLite store with ClawStore. Each
 * fixture test gets a fresh home with the agent tree copied in. Files are reached through the
 * adapter's own file_ref, and store sessions through a hand-built "<store>#<id>" reference. The
 * checks cover the branch chosen for display, the metadata and its fallbacks, the typed text that
 * becomes a title, image handling, and the errors a store read raises. The scan test relies on
 * begin_scan and end_scan bracketing reads, so a failure inside one scan is gone at the next.
 */
#include "lirn/adapters/openclaw/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/openclaw/store_testing.hpp"
#include "lirn/util/base64.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn::openclaw {
namespace {

using testing::ClawStore;

// Modification time given to every fixture file and to store references; the topic test adds 1000
// to it to mark the index as rewritten.
constexpr int64_t kMtime = 1772980000000;
// Both paths are relative to the test home: the main agent's transcript folder, and a store in a
// second agent folder that the store tests wipe and rebuild.
constexpr const char* kSessions = ".openclaw/agents/main/sessions";
constexpr const char* kStore = ".openclaw/agents/work/agent/openclaw-agent.sqlite";

// Builds one transcript event line: a message event with a fixed timestamp, linked to its parent
// by id, so tests lay out branches by choosing parents.
std::string msg(const std::string& id, std::optional<std::string> parent, const std::string& role, Json content) {
  Json e = {{"type", "message"},
            {"id", id},
            {"timestamp", "2026-03-08T12:00:00Z"},
            {"message", {{"role", role}, {"content", std::move(content)}}}};
  // Set after construction so a root message carries an explicit null parentId rather than no key
  // at all.
  e["parentId"] = parent ? Json(*parent) : Json(nullptr);
  return e.dump();
}

class OpenclawParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OPENCLAW_STATE_DIR");
    home_.add_tree("openclaw/agents", ".openclaw/agents", kMtime);
  }

  // Resolves a transcript in the main sessions folder through the adapter, as a scan would; a path
  // it does not recognise records a failure and yields an empty reference so the test can go on.
  SessionFileRef file(const std::string& stem) const {
    auto ref = adapter_->file_ref(home_ / (std::string(kSessions) + "/" + stem + ".jsonl"));
    EXPECT_TRUE(ref) << stem;
    return ref.value_or(SessionFileRef{});
  }
  // Built by hand in the "<store>#<id>" form parse.hpp accepts, with a size of 1; the part before
  // "#" is the store file, and no file has the whole name.
  SessionFileRef stored(const std::string& id) const {
    return SessionFileRef{id, home_ / (std::string(kStore) + "#" + id), kMtime, 1, AgentId::Openclaw};
  }
  static std::vector<std::string> texts(const std::vector<TranscriptMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
  }

  lirn::testing::AgentHome home_;
  std::unique_ptr<OpenclawAdapter> adapter_ = std::make_unique<OpenclawAdapter>();
};

// The 7d1e-main fixture holds an abandoned branch; four messages remain on the current one.
TEST_F(OpenclawParseTest, ATranscriptFileShowsItsCurrentBranch) {
  const auto t = adapter_->parse_transcript(file("7d1e-main"));
  ASSERT_EQ(t.messages.size(), 4u);
  EXPECT_TRUE(t.messages[0].text.starts_with("Sender (untrusted metadata):"));  // shown whole
  EXPECT_TRUE(t.messages[0].text.ends_with("What is on my calendar today?"));
  const auto& answer = t.messages[1];
  EXPECT_EQ(answer.text, "You have a standup at 09:00.");
  EXPECT_EQ(answer.thinking, "Look at today's calendar.");
  ASSERT_EQ(answer.tool_calls.size(), 1u);
  EXPECT_EQ(answer.tool_calls[0].output, "09:00 standup");
  EXPECT_EQ(texts(t.messages)[2], "Move the standup to 10:00");  // not the abandoned "Cancel the standup"
  EXPECT_EQ(t.unknown_lines, 0u);

  const auto& m = t.meta;
  EXPECT_EQ(m.key, "openclaw:7d1e-main");
  EXPECT_EQ(m.title, "Morning briefing");  // the index entry's label
  EXPECT_EQ(m.project_path, "/home/dev/notes");
  EXPECT_EQ(m.project_name, "notes");
  EXPECT_EQ(m.created_at, 1772974800000);
  EXPECT_EQ(m.updated_at, 1772975103000);
  EXPECT_EQ(m.message_count, 4);
  EXPECT_EQ(m.tokens_used, 2400);
  EXPECT_EQ(m.model, "gpt-5.1");
  EXPECT_EQ(m.source, std::nullopt);
  // The reported size is the transcript file's own size on disk.
  EXPECT_EQ(m.file_size, fs::file_info(m.file_path)->size);

  // Reading for the index must give the same metadata as reading for display, and one unit per
  // displayed message.
  const auto s = adapter_->parse_session(file("7d1e-main"));
  EXPECT_EQ(s.meta, m);
  EXPECT_EQ(s.units.size(), 4u);
}

// At first the topic file has no entry of its own in sessions.json, so its title comes from the
// base session's entry.
TEST_F(OpenclawParseTest, ATopicTakesTheHintOfItsOwnEntryElseOfItsBase) {
  EXPECT_EQ(adapter_->parse_session(file("7d1e-main-topic-42")).meta.title, "Morning briefing");
  const std::string index = std::string(kSessions) + "/sessions.json";
  Json entries = Json::parse(fs::read_file(home_ / index));
  // A new entry whose sessionId names the topic file, carrying only a displayName.
  entries["topic"] = {{"sessionId", "7d1e-main-topic-42"}, {"displayName", "Groceries"}};
  // Written with a later modification time so the adapter sees the index as changed.
  home_.write(index, entries.dump(), kMtime + 1000);
  EXPECT_EQ(adapter_->parse_session(file("7d1e-main-topic-42")).meta.title, "Groceries");
}

// The first user message is a sender block with nothing typed after it, so its typed text is empty
// and the title comes from the second message.
TEST_F(OpenclawParseTest, TheTitleIsWhatThePersonTyped) {
  const std::string sender =
      "Sender (untrusted metadata):\n```json\n{\"label\":\"Dev\"}\n```\n\n[Sun 2026-03-08 22:03 GMT+9] Book a table";
  home_.write(std::string(kSessions) + "/plain.jsonl",
              msg("a", std::nullopt, "user", "Sender (untrusted metadata):\n```json\n{}\n```") + "\n" +
                  msg("b", "a", "user", sender) + "\n",
              kMtime);
  const auto t = adapter_->parse_transcript(file("plain"));
  EXPECT_EQ(t.meta.title, "Book a table");
  // The message itself keeps the sender block and time tag; only the title is cut down to the
  // typed words.
  EXPECT_EQ(t.messages[1].text, sender);
}

TEST(TypedTextTest, LeavesOutTheSenderBlockAndTheTimeTag) {
  struct Case {
    std::string text;
    std::string typed;
  };
  // Both prefixes stripped; a time tag alone, with the spaces after it dropped; a sender block
  // whose fence never closes leaves nothing; a bracket that is not a time tag stays; surrounding
  // whitespace is trimmed.
  const Case cases[] = {
      {"Sender (untrusted metadata):\n```json\n{\"id\":1}\n```\n\n[Sun 2026-03-08 22:03 GMT+9] hello", "hello"},
      {"[Mon 2026-03-09 08:00 UTC]   good morning", "good morning"},
      {"Sender (untrusted metadata):\n```json\n{\"id\":1}", ""},
      {"[draft] not a time tag", "[draft] not a time tag"},
      {"  plain words  ", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_text(c.text), c.typed) << c.text;
}

TEST_F(OpenclawParseTest, ImagesAreDecodedOnlyForDisplay) {
  // A text part and an image part whose data is base64 in the standard alphabet with padding.
  const Json content = Json::array({{{"type", "text"}, {"text", "look"}},
                                     {{"type", "image"},
                                      {"mimeType", "image/png"},
                                      {"data", base64::encode(std::string("\x89PNG\r\n\x1A\nxx", 10),
                                                              base64::Alphabet::Standard, base64::Padding::Required)}}});
  home_.write(std::string(kSessions) + "/img.jsonl", msg("a", std::nullopt, "user", content) + "\n", kMtime);
  // For the index the image becomes an "[image]" placeholder after a blank line.
  EXPECT_EQ(adapter_->parse_session(file("img")).units.at(0).text, "look\n\n[image]");
  const auto t = adapter_->parse_transcript(file("img"));
  // For display the text stands alone and the decoded image travels separately.
  EXPECT_EQ(t.messages.at(0).text, "look");
  EXPECT_EQ(t.messages.at(0).images.size(), 1u);
}

// A store session: its events in seq order, the branch its active-events list records
// (else the parent links), and its row's hint.
TEST_F(OpenclawParseTest, AStoreSessionFollowsItsRecordedBranch) {
  // setup alters the common store before reading; unknown is the expected count of unreadable
  // events.
  struct Case {
    const char* name;
    std::function<void(ClawStore&)> setup;
    std::vector<std::string> texts;
    uint32_t unknown;
  };
  const Case cases[] = {
      {"parent links without a record", [](ClawStore&) {}, {"one", "two", "kept"}, 0},
      {"the recorded branch wins",
       [](ClawStore& s) {
         // Records positions 1 to 4 as seqs 1 to 4, so the branch runs through "abandoned" at seq
         // 4 rather than the newer leaf at seq 5.
         for (const int64_t seq : {1, 2, 3, 4}) s.active("s", seq, seq);
       },
       {"one", "two", "abandoned"},
       0},
      {"recorded seqs without an event are skipped",
       [](ClawStore& s) {
         // Positions 1 to 3 name seqs 2, 99 and 5; seq 99 has no event and drops out, leaving
         // "one" then "kept".
         s.active("s", 2, 1);
         s.active("s", 99, 2);
         s.active("s", 5, 3);
       },
       {"one", "kept"},
       0},
      {"a record naming no event shows the header alone", [](ClawStore& s) { s.active("s", 99, 1); }, {}, 0},
      {"no record table", [](ClawStore& s) { s.conn().exec("DROP TABLE session_transcript_active_events"); },
       {"one", "two", "kept"}, 0},
      {"unreadable events are counted",
       [](ClawStore& s) {
         // Seq 6 is not JSON and the next row's seq is text, so two events count as unknown while
         // the branch from parent links is unchanged.
         s.event("s", 6, "{broken");
         s.conn().exec("INSERT INTO transcript_events (session_id, seq, event_json) VALUES ('s', 'seven', '{}')");
       },
       {"one", "two", "kept"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty work agent folder so no rows from the previous case remain.
    std::filesystem::remove_all(home_ / ".openclaw/agents/work");
    ClawStore store(home_ / kStore);
    // The window supplies the title and the channel that becomes the source.
    store.window({.session_id = "s", .channel = "telegram", .display_name = "Stored"});
    // Seq 1 is the session header; its cwd becomes the project path.
    store.event("s", 1, R"({"type":"session","version":3,"id":"s","cwd":"/srv/bot"})");
    store.event("s", 2, msg("a", std::nullopt, "user", "one"));
    store.event("s", 3, msg("b", "a", "assistant", "two"));
    // Messages c and d both answer b; without a recorded branch the parent links lead to d,
    // written later.
    store.event("s", 4, msg("c", "b", "user", "abandoned"));
    store.event("s", 5, msg("d", "b", "user", "kept"));
    c.setup(store);
    const OpenclawAdapter adapter;  // fresh caches for a store rewritten in the same second
    const auto t = adapter.parse_transcript(stored("s"));
    EXPECT_EQ(texts(t.messages), c.texts);
    EXPECT_EQ(t.unknown_lines, c.unknown);
    // The metadata from the window and header holds in every case, even when no message is shown.
    EXPECT_EQ(t.meta.title, "Stored");
    EXPECT_EQ(t.meta.project_path, "/srv/bot");
    EXPECT_EQ(t.meta.source, "telegram");
    EXPECT_EQ(t.meta.file_path, home_ / (std::string(kStore) + "#s"));
  }
}

// A scan's look-ups of the recorded branches go through the index the store has for them
// when its statistics call that index useless; the agent renames the index while the scan
// reads. The next session's branch cannot be read then, and that session fails: shown by
// its parent links instead, it would be indexed with a branch nobody chose, as whole.
TEST_F(OpenclawParseTest, ARecordedBranchTheStoreCannotGiveFailsTheSession) {
  ClawStore store(home_ / kStore);
  // Two sessions, each recording the branch through "chosen" although "newest" is the later child
  // of b.
  for (const std::string id : {"s", "t"}) {
    store.window({.session_id = id});
    store.event(id, 1, msg("a", std::nullopt, "user", "one"));
    store.event(id, 2, msg("b", "a", "assistant", "two"));
    store.event(id, 3, msg("c", "b", "user", "chosen"));
    store.event(id, 4, msg("d", "b", "user", "newest"));
    for (const int64_t seq : {1, 2, 3}) store.active(id, seq, seq);
  }
  // The stat line gives ten million rows for the whole index and for each key prefix, which is
  // what makes the planner judge active_by_session useless.
  store.conn().exec(
      "CREATE INDEX events_by_session ON transcript_events(session_id, seq);"
      "CREATE INDEX active_by_session ON session_transcript_active_events(session_id, active_position);"
      "ANALYZE; UPDATE sqlite_stat1 SET stat = '10000000 10000000 10000000' WHERE idx = 'active_by_session';");
  const OpenclawAdapter adapter;
  // Inside one scan, session s reads its recorded branch while the index still has its first name.
  adapter.begin_scan({});
  EXPECT_EQ(texts(adapter.parse_transcript(stored("s")).messages), (std::vector<std::string>{"one", "two", "chosen"}));
  // Renames the index mid-scan by dropping it and creating the same one under another name.
  store.conn().exec(
      "DROP INDEX active_by_session;"
      "CREATE INDEX active_events_by_session ON session_transcript_active_events(session_id, active_position);");
  // Any successful read fails the test and prints what was read; the error must name the index
  // that vanished.
  try {
    const auto t = adapter.parse_transcript(stored("t"));
    ADD_FAILURE() << "read: " << ::testing::PrintToString(texts(t.messages));
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), ::testing::HasSubstr("active_by_session"));
  }
  adapter.end_scan();
  // The next scan reads it.
  adapter.begin_scan({});
  EXPECT_EQ(texts(adapter.parse_transcript(stored("t")).messages), (std::vector<std::string>{"one", "two", "chosen"}));
  adapter.end_scan();
}

TEST_F(OpenclawParseTest, AStoreSessionThatIsNotThereIsNotInStore) {
  ClawStore store(home_ / kStore);
  store.window({.session_id = "s"});
  // A session spawned by s, holding one event, is read like any other.
  store.window({.session_id = "spawned", .spawned_by = "s"});
  store.event("spawned", 1, msg("a", std::nullopt, "user", "sub task"));
  EXPECT_EQ(adapter_->parse_session(stored("spawned")).meta.message_count, 1);  // listed or not, it reads
  try {
    (void)adapter_->parse_session(stored("nope"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "openclaw session nope not in store");
  }
}

// Each field comes from the parse first, then the hint, then the reference; for model and tokens a
// value the parse sets, even empty, blank or zero, ends the search.
TEST(ClawBuildMetaTest, HintFillsWhatTheTranscriptLacks) {
  // Mtime 1700000000000 and size 10 are the reference values the last fallback uses.
  const SessionFileRef ref{"id", "/a/sessions/id.jsonl", 1700000000000, 10, AgentId::Openclaw};
  struct Case {
    const char* name;
    ClawParse parse;
    RowHint hint;
    std::function<void(const SessionMeta&)> check;
  };
  const Case cases[] = {
      {"the transcript first",
       {.tokens = 5, .model = "p-model", .name = "Named", .started_at = 1740000000000, .updated_at = 1740000500000},
       {.tokens = 9, .title = "Hint", .model = "h-model", .created_at = 1730000000000, .updated_at = 1730000500000},
       [](const SessionMeta& m) {
         EXPECT_EQ(m.title, "Named");
         EXPECT_EQ(m.tokens_used, 5);
         EXPECT_EQ(m.model, "p-model");
         EXPECT_EQ(m.created_at, 1740000000000);
         EXPECT_EQ(m.updated_at, 1740000500000);
       }},
      {"then the hint",
       {},
       {.tokens = 9, .title = "Hint", .model = "h-model", .created_at = 1730000000000, .updated_at = 1730000500000},
       [](const SessionMeta& m) {
         EXPECT_EQ(m.title, "Hint");
         EXPECT_EQ(m.tokens_used, 9);
         EXPECT_EQ(m.model, "h-model");
         EXPECT_EQ(m.created_at, 1730000000000);
         EXPECT_EQ(m.updated_at, 1730000500000);
       }},
      {"then the file",
       {},
       {},
       [](const SessionMeta& m) {
         // With neither parse nor hint, the title and project fall to fixed names and both times
         // to the reference's mtime.
         EXPECT_EQ(m.title, "Untitled");
         EXPECT_EQ(m.tokens_used, std::nullopt);
         EXPECT_EQ(m.model, std::nullopt);
         EXPECT_EQ(m.created_at, 1700000000000);
         EXPECT_EQ(m.updated_at, 1700000000000);
         EXPECT_EQ(m.project_name, "Unknown project");
       }},
      {"a switch to no model is final", {.model = ""}, {.model = "h-model"},
       [](const SessionMeta& m) { EXPECT_EQ(m.model, std::nullopt); }},
      {"a switch to a blank model is final too", {.model = "   "}, {.model = "h-model"},
       [](const SessionMeta& m) { EXPECT_EQ(m.model, std::nullopt); }},
      {"a blank hint names no model", {}, {.model = " \u00a0"},
       [](const SessionMeta& m) { EXPECT_EQ(m.model, std::nullopt); }},
      {"no token count unless above 0", {.tokens = 0}, {.tokens = 9},
       [](const SessionMeta& m) { EXPECT_EQ(m.tokens_used, std::nullopt); }},
      {"cli is no source", {}, {.channel = "cli"}, [](const SessionMeta& m) { EXPECT_EQ(m.source, std::nullopt); }},
      {"an empty channel is no source", {}, {.channel = ""},
       [](const SessionMeta& m) { EXPECT_EQ(m.source, std::nullopt); }},
      {"a channel is the source", {}, {.channel = "discord"},
       [](const SessionMeta& m) { EXPECT_EQ(m.source, "discord"); }},
  };
  // Every case keeps the key built from the reference id and the size from the reference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto meta = build_meta(ref, c.parse, c.hint);
    EXPECT_EQ(meta.key, "openclaw:id");
    EXPECT_EQ(meta.file_size, 10);
    c.check(meta);
  }
}

}  // namespace
}  // namespace lirn::openclaw
