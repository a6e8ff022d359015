/*
 * Unit tests for the Kiro parsing functions, driven by small JSON-lines texts written to temporary
 * files. A table of record cases checks, message by message, timestamps, roles, filtering, skip
 * counts, mended text and Meta kinds. Separate tests cover images, clipping and missing files. A
 * sidecar table checks field extraction and the choice of model. A metadata test traces the title,
 * time and count fallbacks through build_meta.
 */
#include "lirn/adapters/kiro/parse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lirn/adapters/images.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn::kiro {
namespace {

// One expected message, compared field by field. kind defaults to plain text, so only injected
// context needs to say Meta.
struct Expected {
  Role role;
  std::string text;
  std::optional<int64_t> ts;
  MessageKind kind = MessageKind::Text;
};

// Writes `content` to a temporary s.jsonl and parses it, so each case runs against a real file
// through the real reader.
ParseResult parse_text(const std::string& content, Images images = Images::Off) {
  return testing::parse_temp_file("s.jsonl", content,
                                  [&](const std::string& path) { return parse_kiro_jsonl(path, images); });
}

// Builds a record in the shape that record_role and the data lookup expect: a kind string and a
// data member.
Json record(const char* kind, Json data) { return {{"kind", kind}, {"data", std::move(data)}}; }

// Builds a data object with content plus a time in epoch seconds under meta.timestamp, which is
// where record_time looks.
Json at(Json content, Json ts) { return {{"content", std::move(content)}, {"meta", {{"timestamp", std::move(ts)}}}}; }

TEST(KiroParse, RecordsBecomeMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Expected> messages;
    uint32_t skipped;
  };
  // Rejected times: 1700000000.5 is fractional, -5 is implausible, INT64_MAX overflows when
  // multiplied by 1000, "1700000000" is a string, and 18446744073709551615 exceeds int64. In the
  // nothing-readable case, even null data adds nothing and counts nothing. In the skip case, six
  // of eight lines count, because the last two are blank. Meta applies only to user records, and
  // the leading blanks of injected context are trimmed.
  const Case cases[] = {
      {"seconds become milliseconds",
       {record("Prompt", at("hi", 1700000000)).dump()},
       {{Role::User, "hi", 1700000000000}},
       0},
      {"a fractional, negative or oversized time gives none",
       {record("Prompt", at("a", 1700000000.5)).dump(), record("Prompt", at("b", -5)).dump(),
        record("Prompt", at("c", 9223372036854775807LL)).dump(), record("Prompt", at("d", "1700000000")).dump(),
        R"({"kind":"Prompt","data":{"content":"e","meta":{"timestamp":18446744073709551615}}})"},
       {{Role::User, "a", std::nullopt},
        {Role::User, "b", std::nullopt},
        {Role::User, "c", std::nullopt},
        {Role::User, "d", std::nullopt},
        {Role::User, "e", std::nullopt}},
       0},
      {"implausible times give none: before 1990, or milliseconds read as seconds",
       {record("Prompt", at("early", 5)).dump(), record("Prompt", at("ms", 1741000000000LL)).dump()},
       {{Role::User, "early", std::nullopt}, {Role::User, "ms", std::nullopt}},
       0},
      {"consecutive assistant records stay apart",
       {record("AssistantMessage", {{"content", "one"}}).dump(),
        record("AssistantMessage", {{"content", "two"}}).dump()},
       {{Role::Assistant, "one", std::nullopt}, {Role::Assistant, "two", std::nullopt}},
       0},
      {"content with nothing readable adds nothing and counts nothing",
       {record("Prompt", {{"content", Json::array()}}).dump(), record("Prompt", {{"content", "   "}}).dump(),
        record("Prompt", {{"other", 1}}).dump(), record("Prompt", nullptr).dump()},
       {},
       0},
      {"other kinds, missing data and broken lines count",
       {record("ToolUse", {{"content", "x"}}).dump(), R"({"kind":"Prompt"})", R"({"data":{"content":"x"}})",
        R"({"kind":7,"data":{}})", "{broken", std::string("{\"kind\":\"Prompt\",\"data\":{\"content\":\"x\"}}\xff"),
        "   ", ""},
       {},
       6},
      {"bytes that are not UTF-8 in a string read as U+FFFD",
       {std::string("{\"kind\":\"Prompt\",\"data\":{\"content\":\"caf\xE9 \xff\xfe\"}}")},
       {{Role::User, "caf\uFFFD \uFFFD\uFFFD", std::nullopt}},
       0},
      {"injected user context is Meta, the same text from the assistant is not",
       {record("Prompt", {{"content", "  <system-reminder>x</system-reminder>"}}).dump(),
        record("AssistantMessage", {{"content", "<system-reminder>x</system-reminder>"}}).dump()},
       {{Role::User, "<system-reminder>x</system-reminder>", std::nullopt, MessageKind::Meta},
        {Role::Assistant, "<system-reminder>x</system-reminder>", std::nullopt}},
       0},
  };
  // Each case parses its lines as one file, checks the skip count, and then checks every message's
  // 0-based seq, role, text, time and kind.
  for (const auto& c : cases) {
    const auto r = parse_text(testing::jsonl_text(c.lines));
    EXPECT_EQ(r.skipped, c.skipped) << c.name;
    ASSERT_EQ(r.messages.size(), c.messages.size()) << c.name;
    for (size_t i = 0; i < r.messages.size(); ++i) {
      const auto& m = r.messages[i];
      EXPECT_EQ(m.seq, static_cast<int64_t>(i)) << c.name;
      EXPECT_EQ(m.role, c.messages[i].role) << c.name << " #" << i;
      EXPECT_EQ(m.text, c.messages[i].text) << c.name << " #" << i;
      EXPECT_EQ(m.timestamp, c.messages[i].ts) << c.name << " #" << i;
      EXPECT_EQ(m.kind, c.messages[i].kind) << c.name << " #" << i;
    }
  }
}

TEST(KiroParse, ImagesOnlyWhenWanted) {
  const std::string png = testing::kPng;
  // A minimal image block. Its data must decode to kPng, the bytes the attachment is compared with
  // below.
  const Json image = {{"type", "image"}, {"source", {{"media_type", "image/png"}, {"data", "iVBORw0KGgpwaXhlbHM="}}}};
  const std::string line = record("Prompt", {{"content", Json::array({image})}}).dump() + "\n";

  const auto off = parse_text(line, Images::Off);
  ASSERT_EQ(off.messages.size(), 1u);
  // With images off, the image leaves only a text placeholder and no attachment is kept.
  EXPECT_EQ(off.messages[0].text, "[image]");
  EXPECT_TRUE(off.messages[0].images.empty());

  const auto on = parse_text(line, Images::On);
  ASSERT_EQ(on.messages.size(), 1u);
  // With images on, the placeholder is left out of the text, and the attachment sits at offset 0
  // of the empty text.
  EXPECT_EQ(on.messages[0].text, "");
  ASSERT_EQ(on.messages[0].images.size(), 1u);
  EXPECT_EQ(on.messages[0].images[0], (ImageAttachment{"image/png", png, 0}));
  EXPECT_FALSE(image_budget_remaining()) << "the parse leaves the budget as it found it";
}

TEST(KiroParse, LongTextIsClipped) {
  // 40000 characters is over kMessageTextLimit, so the text is cut at the limit, the truncation
  // marker is appended, and truncated is set.
  const auto r = parse_text(record("Prompt", {{"content", std::string(40000, 'x')}}).dump() + "\n");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].truncated);
  EXPECT_EQ(r.messages[0].text, std::string(kMessageTextLimit, 'x') + std::string(kTruncationMarker));
}

TEST(KiroParse, MissingTranscriptFails) {
  fs::TempDir dir;
  // A path that does not exist makes the parse throw instead of returning an empty result.
  EXPECT_THROW(parse_kiro_jsonl(dir / "gone.jsonl", Images::Off), Error);
}

TEST(KiroSidecar, ReadsFieldsAndModel) {
  struct Case {
    const char* name;
    std::optional<std::string> sidecar;  // none: no sidecar file
    Sidecar expected;
    bool folder = false;  // a folder stands where the sidecar belongs
  };
  // In the first case, the +02:00 offset turns 10:00:00.250 local time into 08:00:00.250 UTC,
  // which is 1740816000250 ms, and 10:01:00Z is 1740823260000. The model cases show that a present
  // model_id decides alone: an empty, blank or null id gives no model instead of falling back to
  // model_name.
  const Case cases[] = {
      {"model id wins over model name",
       R"({"cwd":"/w","title":"T","created_at":"2025-03-01T10:00:00.250+02:00","updated_at":"2025-03-01T10:01:00Z",
           "session_state":{"rts_model_state":{"model_info":{"model_id":"m-id","model_name":"M"}}}})",
       {"/w", "T", "m-id", 1740816000250, 1740823260000}},
      {"an empty model id gives no model, not the name",
       R"({"session_state":{"rts_model_state":{"model_info":{"model_id":"","model_name":"M"}}}})",
       {"", "", std::nullopt, 0, 0}},
      {"a blank model id gives no model, not the name",
       R"({"session_state":{"rts_model_state":{"model_info":{"model_id":" \u00a0 ","model_name":"M"}}}})",
       {"", "", std::nullopt, 0, 0}},
      {"a blank model name gives no model",
       R"({"session_state":{"rts_model_state":{"model_info":{"model_name":"   "}}}})",
       {"", "", std::nullopt, 0, 0}},
      {"a model id that is not text gives no model",
       R"({"session_state":{"rts_model_state":{"model_info":{"model_id":null,"model_name":"M"}}}})",
       {"", "", std::nullopt, 0, 0}},
      {"without a model id the name is used",
       R"({"session_state":{"rts_model_state":{"model_info":{"model_name":"M"}}}})",
       {"", "", "M", 0, 0}},
      {"times given as numbers count as absent",
       R"({"created_at":1740823200,"updated_at":1740823200000})",
       {"", "", std::nullopt, 0, 0}},
      {"implausible times count as absent",
       R"({"created_at":"1989-12-31T23:59:59Z","updated_at":"2999-01-01T00:00:00Z"})",
       {"", "", std::nullopt, 0, 0}},
      {"fields that are not text are empty", R"({"cwd":3,"title":["x"]})", {"", "", std::nullopt, 0, 0}},
      {"not JSON", "{\"cwd\":\"/w\"", {}},
      {"no sidecar", std::nullopt, {}},
      {"a sidecar that cannot be read is named", std::nullopt, {}, true},
  };
  // Each case gets a fresh folder. The transcript s.jsonl is never created, since read_sidecar
  // only reads s.json.
  for (const auto& c : cases) {
    fs::TempDir dir;
    if (c.sidecar) fs::write_file(dir / "s.json", *c.sidecar);
    if (c.folder) {
      // A folder in the sidecar's place is the only case reported as unreadable. A missing or
      // malformed sidecar is silently empty.
      ASSERT_EQ(::mkdir((dir / "s.json").c_str(), 0755), 0);
    }
    std::vector<UnreadablePath> unreadable;
    EXPECT_EQ(read_sidecar(dir / "s.jsonl", unreadable), c.expected) << c.name;
    const std::vector<UnreadablePath> named = {{dir / "s.json", "not a regular file"}};
    EXPECT_EQ(unreadable, c.folder ? named : std::vector<UnreadablePath>{}) << c.name;
  }
}

TEST(KiroMeta, TimesTitleAndCounts) {
  const int64_t t = 1741000000000;  // times below are milliseconds after it
  // Its mtime of t+5000 is the fallback used for the missing sidecar times below.
  const SessionFileRef ref{"s1", "/x/s1.jsonl", t + 5000, 10, AgentId::Kiro};
  auto msg = [](Role role, const char* text, std::optional<int64_t> ts, MessageKind kind = MessageKind::Text) {
    TranscriptMessage m;
    m.role = role;
    m.text = text;
    m.timestamp = ts;
    m.kind = kind;
    return m;
  };
  // The four messages are Meta context, a blank prompt, the real question and an answer. The count
  // of 3 excludes only the Meta message, and the title skips both the Meta and the blank message.
  const std::vector<TranscriptMessage> messages = {
      msg(Role::User, "<environment_context>x</environment_context>", t + 100000, MessageKind::Meta),
      msg(Role::User, "  ", t + 150000), msg(Role::User, "Real question", t + 200000),
      msg(Role::Assistant, "Answer", t + 300000)};

  // No sidecar title here, so the title comes from the messages. created_at is taken from the
  // sidecar. updated_at is the last message at t+300000, which is later than the sidecar's
  // t+250000.
  const auto stale = build_meta(ref, Sidecar{"/w/app", "", std::nullopt, t + 50000, t + 250000}, messages);
  EXPECT_EQ(stale.key, "kiro:s1");
  EXPECT_EQ(stale.title, "Real question");
  EXPECT_EQ(stale.created_at, t + 50000);
  EXPECT_EQ(stale.updated_at, t + 300000) << "a later message time beats the sidecar's";
  EXPECT_EQ(stale.message_count, 3);
  EXPECT_EQ(stale.project_name, "app");

  // The stored title loses its markup. A created_at of 0 falls back to the file's mtime, and the
  // sidecar's update at t+400000 beats the last message at t+300000.
  const auto fresh = build_meta(ref, Sidecar{"", "<b>Stored</b> title", "m", 0, t + 400000}, messages);
  EXPECT_EQ(fresh.title, "Stored title");
  EXPECT_EQ(fresh.created_at, t + 5000);
  EXPECT_EQ(fresh.updated_at, t + 400000);
  EXPECT_EQ(fresh.project_name, "Unknown project");
  EXPECT_EQ(fresh.model, "m");

  // With neither a sidecar nor messages, the default title is used and updated_at falls back to
  // the file's mtime.
  const auto bare = build_meta(ref, Sidecar{}, {});
  EXPECT_EQ(bare.title, "Untitled");
  EXPECT_EQ(bare.updated_at, t + 5000);
  EXPECT_EQ(bare.message_count, 0);
}

}  // namespace
}  // namespace lirn::kiro
