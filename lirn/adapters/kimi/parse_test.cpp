/*
 * Tests the Kimi adapter against temporary files written case by case: how wire-log records become
 * messages, skip counts and bookkeeping facts; how session folders and state files are found; how
 * the session index is read; and how build_meta ranks its sources. Most tests run a table of cases
 * and put each case's name on its failures.
 */
#include "lirn/adapters/kimi/parse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/images.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"
#include "tests/support/store_faults.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn::kimi {
namespace {

// Writes the lines as a temporary "wire.jsonl" and parses it, with images off unless asked.
ParseResult parse_lines(const std::vector<std::string>& lines, Images images = Images::Off) {
  return testing::parse_temp_file("wire.jsonl", testing::jsonl_text(lines),
                                  [&](const std::string& path) { return parse_kimi_wire(path, images); });
}

// Builds a prompt record. Passing "turn.steer" as the type gives a steer instead.
Json prompt(Json input, const char* type = "turn.prompt") { return {{"type", type}, {"input", std::move(input)}}; }

// Builds a "context.append_message" record carrying the given role and content.
Json appended(const char* role, Json content) {
  return {{"type", "context.append_message"}, {"message", {{"role", role}, {"content", std::move(content)}}}};
}

// None of these lines carries a "time", so every message must come out with no timestamp and no
// model. Each message's seq must match its position.
TEST(KimiWire, RecordsBecomeMessages) {
  struct Expected {
    Role role;
    std::string text;
    MessageKind kind = MessageKind::Text;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Expected> messages;
    uint32_t skipped;
  };
  // The steer's text " and test " comes out trimmed as "and test".
  const Case cases[] = {
      {"prompts and steers are user turns",
       {prompt("fix it").dump(),
        prompt(Json::array({{{"type", "text"}, {"text", " and test "}}}), "turn.steer").dump()},
       {{Role::User, "fix it"}, {Role::User, "and test"}},
       0},
      {"consecutive assistant messages stay apart",
       {appended("assistant", "one").dump(),
        appended("assistant", Json::array({{{"type", "text"}, {"text", "two"}}})).dump()},
       {{Role::Assistant, "one"}, {Role::Assistant, "two"}},
       0},
      {"appended messages of other roles add and count nothing",
       {appended("user", "u").dump(), appended("tool", "t").dump(), appended("system", "s").dump(),
        R"({"type":"context.append_message","message":{"content":"no role"}})",
        R"({"type":"context.append_message","message":"not an object"})"},
       {},
       0},
      {"known bookkeeping and every other turn record are ignored",
       {R"({"type":"metadata"})", R"({"type":"config.update"})", R"({"type":"tools.set_active_tools"})",
        R"({"type":"context.append_loop_event"})", R"({"type":"turn.begin"})", R"({"type":"turn.end"})",
        R"({"type":"turn."})"},
       {},
       0},
      {"unknown types, missing types, missing messages and broken lines count",
       {R"({"type":"step.begin"})", R"({"type":"Turn.prompt","input":"x"})", R"({"type":7})", R"({"input":"x"})",
        R"({"type":"context.append_message"})", "[1,2", std::string("{\"type\":\"turn.prompt\",\"input\":\"x\"}\xc3"),
        "  ", ""},
       {},
       7},
      {"bytes that are not UTF-8 in a string read as U+FFFD",
       {std::string("{\"type\":\"turn.prompt\",\"input\":\"cut \xc3\"}")},
       {{Role::User, "cut \uFFFD"}},
       0},
      {"empty input adds nothing",
       {prompt("  ").dump(), prompt(Json::array()).dump(), R"({"type":"turn.prompt"})",
        appended("assistant", nullptr).dump()},
       {},
       0},
      {"injected context is Meta",
       {prompt("<system-reminder>r</system-reminder>").dump(), prompt("real").dump()},
       {{Role::User, "<system-reminder>r</system-reminder>", MessageKind::Meta}, {Role::User, "real"}},
       0},
  };
  // The counting case counts seven lines: "step.begin", the wrongly cased "Turn.prompt", a numeric
  // type, a missing type, an append with no message, "[1,2", and a record followed by a stray
  // byte. The blank and whitespace lines count as nothing.
  for (const auto& c : cases) {
    const auto r = parse_lines(c.lines);
    EXPECT_EQ(r.skipped, c.skipped) << c.name;
    ASSERT_EQ(r.messages.size(), c.messages.size()) << c.name;
    for (size_t i = 0; i < r.messages.size(); ++i) {
      const auto& m = r.messages[i];
      EXPECT_EQ(m.seq, static_cast<int64_t>(i)) << c.name;
      EXPECT_EQ(m.role, c.messages[i].role) << c.name << " #" << i;
      EXPECT_EQ(m.text, c.messages[i].text) << c.name << " #" << i;
      EXPECT_EQ(m.kind, c.messages[i].kind) << c.name << " #" << i;
      EXPECT_EQ(m.timestamp, std::nullopt) << c.name;
      EXPECT_EQ(m.model, std::nullopt) << c.name;
    }
  }
}

// The same two records are read with images off and on. Off, each image leaves an "[image]" mark,
// joined to the text by a blank line. On, the image is attached and the text holds only the words.
TEST(KimiWire, ImagesOnlyWhenWanted) {
  const std::string png = testing::kPng;
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgpwaXhlbHM="}}}};
  const std::vector<std::string> lines = {prompt(Json::array({{{"type", "text"}, {"text", "see"}}, image})).dump(),
                                          appended("assistant", Json::array({image})).dump()};

  const auto off = parse_lines(lines, Images::Off);
  ASSERT_EQ(off.messages.size(), 2u);
  EXPECT_EQ(off.messages[0].text, "see\n\n[image]");
  EXPECT_EQ(off.messages[1].text, "[image]");

  const auto on = parse_lines(lines, Images::On);
  ASSERT_EQ(on.messages.size(), 2u);
  EXPECT_EQ(on.messages[0].text, "see");
  EXPECT_EQ(on.messages[0].images, (std::vector<ImageAttachment>{{"image/png", png, 3}}));
  EXPECT_EQ(on.messages[1].text, "");
  EXPECT_EQ(on.messages[1].images, (std::vector<ImageAttachment>{{"image/png", png, 0}}));
  // The budget parse_kimi_wire armed is gone once it returns, so none is left on this thread.
  EXPECT_FALSE(image_budget_remaining());
}

// A log that does not exist makes parse_kimi_wire throw instead of giving an empty result.
TEST(KimiWire, MissingLogFails) {
  fs::TempDir dir;
  EXPECT_THROW(parse_kimi_wire(dir / "wire.jsonl", Images::Off), Error);
}

TEST(KimiPaths, SessionFolderOfAWireLog) {
  struct Case {
    const char* path;
    std::optional<std::string> dir;
  };
  // Only the folder three levels up is checked. "/agents/main/wire.jsonl" climbs to "/", whose
  // name cannot match the prefix.
  const Case cases[] = {
      {"/s/g/session_abc/agents/main/wire.jsonl", "/s/g/session_abc"},
      {"session_abc/agents/main/wire.jsonl", "session_abc"},
      {"/s/g/session_/x/y/wire.jsonl", "/s/g/session_"},  // the middle names play no part
      {"/s/g/sessionabc/agents/main/wire.jsonl", std::nullopt},
      {"/s/g/Session_abc/agents/main/wire.jsonl", std::nullopt},
      {"/s/g/session/agents/main/wire.jsonl", std::nullopt},
      {"agents/main/wire.jsonl", std::nullopt},
      {"/agents/main/wire.jsonl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_dir_of(c.path), c.dir) << c.path;

  // parent_of ignores a trailing slash and stops at the root, and the root and an empty path have
  // no parent.
  EXPECT_EQ(parent_of("/a/b/"), "/a");
  EXPECT_EQ(parent_of("/a"), "/");
  EXPECT_EQ(parent_of("a"), "");
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
}

TEST(KimiState, ReadsTitleAndTimes) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no state file
    KimiState expected;
    bool folder = false;  // a folder stands where the state file belongs
  };
  // The fractional seconds are cut to milliseconds, giving 1740823200123. 11:30 at +01:00 is 10:30
  // UTC, which gives 1740825000000.
  const Case cases[] = {
      {"title and RFC 3339 times at any offset",
       R"({"title":"Login","createdAt":"2025-03-01T10:00:00.123456Z","updatedAt":"2025-03-01T11:30:00+01:00"})",
       {"Login", 1740823200123, 1740825000000}},
      {"the placeholder title counts as none", R"({"title":"New Session"})", {}},
      {"times as numbers count as absent",
       R"({"title":"T","createdAt":1740823200,"updatedAt":1740823200000})",
       {"T", 0, 0}},
      {"implausible times count as absent",
       R"({"title":"T","createdAt":"1970-01-01T00:00:01Z","updatedAt":"2999-01-01T00:00:00Z"})",
       {"T", 0, 0}},
      {"a title that is not text", R"({"title":5,"createdAt":"yesterday"})", {}},
      {"not JSON", R"({"title":"T")", {}},
      {"no file", std::nullopt, {}},
      {"a state file that cannot be read is named", std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    const std::string wire = dir / "session_1/agents/main/wire.jsonl";
    fs::write_file(wire, "{}\n");
    const std::string state = dir / "session_1/state.json";
    if (c.state) fs::write_file(state, *c.state);
    // A folder standing at the state file's path is the one case that must be reported in
    // `unreadable`, as "not a regular file".
    if (c.folder) {
      ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    }
    std::vector<UnreadablePath> unreadable;
    EXPECT_EQ(read_state(wire, unreadable), c.expected) << c.name;
    const std::vector<UnreadablePath> named = {{state, "not a regular file"}};
    // An absent file, bad JSON or unusable fields must report nothing.
    EXPECT_EQ(unreadable, c.folder ? named : std::vector<UnreadablePath>{}) << c.name;
  }

  // Outside a session folder no state file is looked for.
  fs::TempDir dir;
  fs::write_file(dir / "other/state.json", R"({"title":"T"})");
  std::vector<UnreadablePath> unreadable;
  // A state.json exists here, but the wire log's third parent is not named "session_…", so it is
  // never opened.
  EXPECT_EQ(read_state(dir / "other/agents/main/wire.jsonl", unreadable), KimiState{});
}

TEST(KimiIndex, LaterRowsWinAndBadRowsArePassedOver) {
  fs::TempDir dir;
  // Row a is stated twice and "/new" wins. Row b has a null folder. Row c's stray byte inside its
  // string becomes U+FFFD. Row e is dropped because a byte trails its object. The array row is not
  // an object. Row d has no final newline but is still read.
  fs::write_file(dir / "index.jsonl",
                 "{\"sessionId\":\"a\",\"workDir\":\"/old\"}\r\n"
                 "{\"sessionId\":\"b\",\"workDir\":null}\n"
                 "garbage\n"
                 "{\"sessionId\":\"c\",\"workDir\":\"/\xff\"}\n"
                 "{\"sessionId\":\"e\",\"workDir\":\"/e\"}\xff\n"
                 "[\"sessionId\",\"workDir\"]\n"
                 "{\"sessionId\":\"a\",\"workDir\":\"/new\"}\n"
                 "{\"sessionId\":\"d\",\"workDir\":\"/d\"}");
  EXPECT_EQ(read_session_index(dir / "index.jsonl").cwds, (CwdMap{{"a", "/new"}, {"c", "/\uFFFD"}, {"d", "/d"}}));
  EXPECT_TRUE(read_session_index(dir / "missing.jsonl").cwds.empty());
  // A folder passed as the index yields no folders.
  EXPECT_TRUE(read_session_index(dir.path()).cwds.empty()) << "a folder is no index";
}

// The bookkeeping records of current wire logs: times, working folder, model, usage.
TEST(KimiWire, BookkeepingRecordsGiveTimesFolderModelAndTokens) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    WireFacts wire;
    std::vector<std::optional<int64_t>> message_times;
    uint32_t skipped = 0;
  };
  // In the second case "soon" is no time, so the first record's 1741600000.5 seconds starts the
  // session at 1741600000500. The text time 2025-03-10T10:00:01Z ends it at 1741600801000.
  const Case cases[] = {
      {"record times date messages; the metadata's creation starts the session",
       {R"({"type":"metadata","created_at":1741600000000})", R"({"type":"turn.prompt","time":1741600001000,"input":"a"})",
        R"({"type":"context.append_message","time":1741600002000,"message":{"role":"assistant","content":"b"}})",
        R"({"type":"turn.end","time":1741600003000})"},
       {1741600000000, 1741600003000, "", std::nullopt, std::nullopt},
       {1741600001000, 1741600002000}},
      {"without a creation time the first record's time starts it; seconds and text are read too",
       {R"({"type":"metadata","created_at":"soon"})", R"({"type":"turn.begin","time":1741600000.5})",
        R"({"type":"turn.prompt","time":"2025-03-10T10:00:01Z","input":"a"})"},
       {1741600000500, 1741600801000, "", std::nullopt, std::nullopt},
       {1741600801000}},
      {"implausible times count as absent instead of dating the session",
       {R"({"type":"metadata","created_at":1e300})", R"({"type":"turn.prompt","time":1741600001000000000,"input":"ns"})",
        R"({"type":"turn.prompt","time":5,"input":"early"})", R"({"type":"turn.prompt","time":32503680000000,"input":"3000"})",
        R"({"type":"turn.prompt","time":1741600009000,"input":"ok"})"},
       {1741600009000, 1741600009000, "", std::nullopt, std::nullopt},
       {std::nullopt, std::nullopt, std::nullopt, 1741600009000}},
      {"the last working folder and model win; usage is summed",
       {R"({"type":"config.update","cwd":"/first"})", R"({"type":"config.update","cwd":"/second","model":"k"})",
        R"({"type":"config.update","cwd":""})", R"({"type":"config.update","cwd":7})",
        R"({"type":"usage.record","model":"m1","usage":{"inputOther":10,"output":5,"inputCacheRead":3,"inputCacheCreation":2}})",
        R"({"type":"usage.record","model":"m2","usage":{"inputOther":100}})", R"({"type":"usage.record","model":""})",
        R"({"type":"usage.record","model":"   "})", R"({"type":"usage.record","model":"\u3000"})",
        R"({"type":"permission.set_mode","mode":"auto"})"},
       {0, 0, "/second", "m2", 120},
       {}},
      {"a negative figure counts as absent, the others count; fractions and huge counts add nothing",
       {R"({"type":"usage.record","usage":{"inputOther":-500,"output":40}})",
        R"({"type":"usage.record","usage":{"inputOther":7,"output":1.5,"inputCacheRead":18446744073709551615}})",
        R"({"type":"usage.record","usage":{"output":0}})", R"({"type":"usage.record","usage":"lots"})",
        R"({"type":"usage.record","usage":{"inputOther":-1,"output":-1}})"},
       {0, 0, "", std::nullopt, 47},
       {}},
      {"a blank model names none", {R"({"type":"usage.record","model":"   "})"}, {}, {}},
      {"no positive usage gives no token count",
       {R"({"type":"usage.record","usage":{"output":0}})", R"({"type":"usage.record"})"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    const auto r = parse_lines(c.lines);
    EXPECT_EQ(r.wire, c.wire) << c.name;
    EXPECT_EQ(r.skipped, c.skipped) << c.name;
    ASSERT_EQ(r.messages.size(), c.message_times.size()) << c.name;
    for (size_t i = 0; i < r.messages.size(); ++i) EXPECT_EQ(r.messages[i].timestamp, c.message_times[i]) << c.name;
  }
}

// The wire facts are only filled where state and index leave gaps. In the second case the state's
// creation time 1741500000000 wins, but the later of the two update times is 1741600090000, which
// comes from the wire log.
TEST(KimiMeta, StateAndIndexComeBeforeTheWireLog) {
  const SessionFileRef ref{"session_x", "/s/g/session_x/agents/main/wire.jsonl", 1741000007000, 3, AgentId::Kimi};
  const WireFacts wire{1741600000000, 1741600090000, "/from/wire", "kimi-k2", 4540};
  struct Case {
    const char* name;
    KimiState state;
    std::string index_cwd;
    int64_t created, updated;
    std::string project;
  };
  const Case cases[] = {
      {"the wire log fills what state and index leave out", {}, "", 1741600000000, 1741600090000, "/from/wire"},
      {"state times and the index's folder come first", {"", 1741500000000, 1741500001000}, "/from/index",
       1741500000000, 1741600090000, "/from/index"},
      {"a later state update wins", {"", 0, 1741700000000}, "", 1741600000000, 1741700000000, "/from/wire"},
  };
  for (const auto& c : cases) {
    const auto meta = build_meta(ref, c.state, c.index_cwd, {}, wire);
    EXPECT_EQ(meta.created_at, c.created) << c.name;
    EXPECT_EQ(meta.updated_at, c.updated) << c.name;
    EXPECT_EQ(meta.project_path, c.project) << c.name;
    EXPECT_EQ(meta.model, "kimi-k2") << c.name;
    EXPECT_EQ(meta.tokens_used, 4540) << c.name;
  }
}

// An absent index gives no error text. A folder, or any of the special files the support code can
// make, is reported as "not a regular file" and yields no folders.
TEST(KimiIndex, TellsAnUnreadableIndexFromAnAbsentOne) {
  fs::TempDir dir;
  EXPECT_EQ(read_session_index(dir / "missing.jsonl").error, "");
  EXPECT_EQ(read_session_index(dir.path()).error, "not a regular file");
  for (const auto kind : testing::kSpecials) {
    testing::make_special(dir / "index.jsonl", kind);
    const auto read = read_session_index(dir / "index.jsonl");
    EXPECT_EQ(read.error, "not a regular file") << testing::special_name(kind);
    EXPECT_TRUE(read.cwds.empty());
  }
}

TEST(KimiMeta, TitleTimesAndCounts) {
  const SessionFileRef ref{"session_x", "/s/g/session_x/agents/main/wire.jsonl", 1741000007000, 3, AgentId::Kimi};
  TranscriptMessage meta_msg;
  meta_msg.kind = MessageKind::Meta;
  meta_msg.text = "<system-reminder>r</system-reminder>";
  TranscriptMessage asked;
  asked.text = "Write a changelog";
  TranscriptMessage answer;
  answer.role = Role::Assistant;
  answer.text = "Done";
  const std::vector<TranscriptMessage> messages = {meta_msg, asked, answer};

  // message_count is 2 because the Meta message is left out of the count. With no wire facts
  // given, model and tokens stay empty.
  const auto stored = build_meta(ref, KimiState{"Stored", 1741000000100, 1741000000200}, "/home/dev/web", messages);
  EXPECT_EQ(stored.key, "kimi:session_x");
  EXPECT_EQ(stored.title, "Stored");
  EXPECT_EQ(stored.created_at, 1741000000100);
  EXPECT_EQ(stored.updated_at, 1741000000200);
  EXPECT_EQ(stored.project_name, "web");
  EXPECT_EQ(stored.message_count, 2);
  EXPECT_EQ(stored.model, std::nullopt);
  EXPECT_EQ(stored.tokens_used, std::nullopt);

  // "<br>" does not count as a title, so the first real user text is used. Zero state times fall
  // back to the source reference's time, 1741000007000. With no folder from index or wire, the
  // project becomes "Unknown project".
  const auto fallback = build_meta(ref, KimiState{"<br>", 0, 0}, "", messages);
  EXPECT_EQ(fallback.title, "Write a changelog");
  EXPECT_EQ(fallback.created_at, 1741000007000);
  EXPECT_EQ(fallback.updated_at, 1741000007000);
  EXPECT_EQ(fallback.project_name, "Unknown project");

  // With only a Meta message, no title can be found and the session is "Untitled".
  EXPECT_EQ(build_meta(ref, KimiState{}, "", {meta_msg}).title, "Untitled");
}

}  // namespace
}  // namespace lirn::kimi
