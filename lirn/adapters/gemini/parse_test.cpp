/*
 * Tests parse_gemini_jsonl, build_meta and project_dirs_from_json on short session files, each
 * written as a temporary file and parsed on its own. Records are built as JSON. Helpers without
 * "id" produce the older "$set" list form; helpers with "id" produce the appended form. The cases
 * cover which lines are skipped and counted, roles by type, session and message times, images,
 * clipping, replay of upserts, checkpoints and rewinds, tokens and model, metadata fallbacks and
 * the projects map.
 */
#include "lirn/adapters/gemini/parse.hpp"

#include <gtest/gtest.h>

#include "lirn/util/base64.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/jsonl_file.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn::gemini {
namespace {

using testing::kPng;

// Writes the lines to "session-t.jsonl" in a temporary place and parses them; images are off
// unless a test asks for them.
GeminiParse parse_lines(const std::vector<std::string>& lines, Images images = Images::Off) {
  return testing::parse_temp_file("session-t.jsonl", testing::jsonl_text(lines),
                                  [&](const std::string& path) { return parse_gemini_jsonl(path, images); });
}

// A "$set" line carrying only a message list; with no id lines in the file, this keeps the older
// form.
std::string set_line(Json messages) { return Json{{"$set", {{"messages", std::move(messages)}}}}.dump(); }

// An element with no "id", so on its own it never switches the file to the appended form.
Json msg(Json type, Json content, const char* ts = nullptr) {
  Json m = {{"type", std::move(type)}, {"content", std::move(content)}};
  if (ts != nullptr) m["timestamp"] = ts;
  return m;
}

std::vector<std::string> texts(const GeminiParse& p) {
  std::vector<std::string> out;
  for (const auto& m : p.messages) out.push_back(m.text);
  return out;
}

// Only the second list survives. The non-array list, the scalar "$set" and the metadata-only
// "$set" change nothing and are not counted as skipped.
TEST(GeminiParse, OnlyTheLastMessageListCounts) {
  const auto p = parse_lines({
      set_line(Json::array({msg("user", "a"), msg("gemini", "b"), msg("user", "c")})),
      set_line(Json::array({msg("user", "d"), msg("gemini", "e")})),
      R"({"$set":{"messages":{"not":"an array"}}})",  // changes nothing, not counted
      R"({"$set":"scalar"})",
      R"({"$set":{"lastUpdated":"2025-01-01T00:00:00Z"}})",
  });
  EXPECT_EQ(texts(p), (std::vector<std::string>{"d", "e"}));
  // Messages are renumbered from 0 in the list that survives.
  EXPECT_EQ(p.messages[1].seq, 1);
  EXPECT_EQ(p.skipped, 0u);
}

// In the older form only the exact type "user" is the user's; "info" and "User" both read as the
// assistant's.
TEST(GeminiParse, ElementsBecomeMessagesByType) {
  const auto p = parse_lines({set_line(Json::array({
      msg("user", "  asked  "),
      msg("gemini", "answered"),
      msg("info", "cancelled"),
      msg("User", "not exactly user"),
      msg(7, "no string type"),       // counted
      Json{{"content", "no type"}},   // counted
      msg("gemini", ""),              // gathers nothing: dropped silently
      msg("gemini", Json::array({{{"functionCall", {{"name", "ls"}}}}})),
      Json{{"type", "gemini"}},       // no content
      "not an object",                // no string type: counted
      msg("user", Json::array({{{"text", "part one"}}, "part two"})),
  }))});
  // Surrounding spaces are trimmed, and the content parts are joined with a blank line.
  EXPECT_EQ(texts(p), (std::vector<std::string>{"asked", "answered", "cancelled", "not exactly user",
                                                "part one\n\npart two"}));
  const Role roles[] = {Role::User, Role::Assistant, Role::Assistant, Role::Assistant, Role::User};
  for (size_t i = 0; i < p.messages.size(); ++i) {
    EXPECT_EQ(p.messages[i].role, roles[i]) << i;
    EXPECT_EQ(p.messages[i].seq, static_cast<int64_t>(i));
  }
  // The numeric type, the missing type and the bare string are counted. Empty content, the
  // functionCall-only element and the element with no content are dropped without being counted.
  EXPECT_EQ(p.skipped, 3u);
}

// Lines that fit no record kind are counted; only a string "sessionId" makes a header.
TEST(GeminiParse, LinesThatAreNeitherListNorHeaderAreCounted) {
  const auto p = parse_lines({
      "{not json",
      "   ",
      R"({"projectHash":"x"})",
      R"([1,2])",
      R"({"sessionId":5})",
      std::string(200, '[') + std::string(200, ']'),  // nested too deep
      R"({"sessionId":"s1"})",
  });
  EXPECT_EQ(p.skipped, 5u);
  // The last header with a string id names the session.
  EXPECT_EQ(p.session_id, "s1");
}

// The start is the header's, or failing that the first message's time; the last time is the latest
// of lastUpdated and the message times.
TEST(GeminiParse, SessionTimes) {
  const char* kT1 = "2025-03-01T10:00:00Z";  // 1740823200000
  const char* kT2 = "2025-03-01T10:05:00Z";  // 1740823500000
  const char* kT3 = "2025-03-01T10:10:00Z";  // 1740823800000
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int64_t start, last;
  };
  const std::string two = set_line(Json::array({msg("user", "q", kT2), msg("gemini", "a", kT3)}));
  const Case cases[] = {
      {"header times only", {Json{{"sessionId", "s"}, {"startTime", kT1}, {"lastUpdated", kT2}}.dump()},
       1740823200000, 1740823500000},
      {"no startTime: first message time", {Json{{"sessionId", "s"}}.dump(), two}, 1740823500000, 1740823800000},
      {"lastUpdated earlier than the last message", {Json{{"sessionId", "s"}, {"lastUpdated", kT1}}.dump(), two},
       1740823500000, 1740823800000},
      {"lastUpdated later than the messages", {Json{{"sessionId", "s"}, {"startTime", kT1}, {"lastUpdated", "2025-03-02T00:00:00Z"}}.dump(), two},
       1740823200000, 1740873600000},
      {"unparsable startTime resets it", {Json{{"sessionId", "s"}, {"startTime", kT1}}.dump(),
                                          Json{{"sessionId", "s"}, {"startTime", "yesterday"}}.dump(), two},
       1740823500000, 1740823800000},
      {"a later header without times keeps them", {Json{{"sessionId", "s"}, {"startTime", kT1}}.dump(),
                                                  Json{{"sessionId", "s2"}, {"startTime", 12}}.dump()},
       1740823200000, 0},
      {"messages without times", {set_line(Json::array({msg("user", "q"), msg("gemini", "a", "soon")}))}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto p = parse_lines(c.lines);
    EXPECT_EQ(p.start, c.start) << c.name;
    EXPECT_EQ(p.last, c.last) << c.name;
  }
  const auto p = parse_lines({two});
  EXPECT_EQ(p.messages[0].timestamp, 1740823500000);
  // A message with no timestamp gets none.
  EXPECT_EQ(parse_lines({set_line(Json::array({msg("user", "q")}))}).messages[0].timestamp, std::nullopt);
}

// The same lines are parsed with images on and with images off.
TEST(GeminiParse, ImagesAndInjectedContext) {
  const std::string png64 = base64::encode(kPng, base64::Alphabet::Standard, base64::Padding::Required);
  const std::vector<std::string> lines = {set_line(Json::array({
      msg("user", Json::array({{{"text", "<session_context>cwd</session_context>"}}})),
      msg("user", Json::array({{{"text", " look "}}, {{"inlineData", {{"mimeType", "image/png"}, {"data", png64}}}}})),
      msg("user", Json::array({{{"inlineData", {{"mimeType", "image/png"}, {"data", png64}}}}})),
  }))};
  const auto on = parse_lines(lines, Images::On);
  ASSERT_EQ(on.messages.size(), 3u);
  // Injected session context is kept, but marked Meta.
  EXPECT_EQ(on.messages[0].kind, MessageKind::Meta);
  EXPECT_EQ(on.messages[1].kind, MessageKind::Text);
  EXPECT_EQ(on.messages[1].text, "look");
  ASSERT_EQ(on.messages[1].images.size(), 1u);
  // Offset 4 is the length of the trimmed "look", so the image sits after the text.
  EXPECT_EQ(on.messages[1].images[0], (ImageAttachment{"image/png", kPng, 4}));
  EXPECT_EQ(on.messages[2].text, "");  // an image alone still makes a message
  EXPECT_EQ(on.messages[2].images.size(), 1u);

  const auto off = parse_lines(lines, Images::Off);
  // With images off, each image becomes a "[image]" placeholder.
  EXPECT_EQ(off.messages[1].text, "look\n\n[image]");
  EXPECT_TRUE(off.messages[1].images.empty());
  EXPECT_EQ(off.messages[2].text, "[image]");
}

// 40000 characters are cut to 32768, followed by the marker, and the message is flagged as
// truncated.
TEST(GeminiParse, LongTextIsClipped) {
  const auto p = parse_lines({set_line(Json::array({msg("gemini", std::string(40000, 'x'))}))});
  EXPECT_TRUE(p.messages[0].truncated);
  EXPECT_EQ(p.messages[0].text, std::string(32768, 'x') + "\n\u2026 (truncated)");
}

std::string line(Json record) { return record.dump(); }

// A record with an "id", which switches the file to the appended form; `extra` adds or overrides
// keys.
Json appended(const char* id, const char* type, Json content, Json extra = Json::object()) {
  Json m = {{"id", id}, {"type", type}, {"content", std::move(content)}};
  m.update(extra);
  return m;
}

// In each case the lines are replayed in order, and none of them is counted as skipped.
TEST(GeminiParse, ReplaysAppendedLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"a later line replaces the message in its place",
       {line(appended("a", "user", "q")), line(appended("b", "gemini", "partial")), line(appended("c", "user", "q2")),
        line(appended("b", "gemini", "whole"))},
       {"q", "whole", "q2"}},
      {"a checkpoint replaces the list, later lines add to it",
       {line(appended("a", "user", "q")), set_line(Json::array({appended("x", "user", "kept"), msg("gemini", "no id")})),
        line(appended("y", "gemini", "after")), line(appended("x", "user", "kept, edited"))},
       {"kept, edited", "no id", "after"}},
      {"an empty message list changes nothing here",
       {line(appended("a", "user", "q")), set_line(Json::array())}, {"q"}},
      {"a rewind drops the message and all after it",
       {line(appended("a", "user", "q")), line(appended("b", "gemini", "r")), line(appended("c", "user", "q2")),
        line(appended("d", "gemini", "r2")), R"({"$rewindTo":"c"})", line(appended("e", "user", "q3"))},
       {"q", "r", "q3"}},
      {"a rewind to an unknown id drops everything",
       {line(appended("a", "user", "q")), R"({"$rewindTo":"zz"})", line(appended("b", "user", "new"))}, {"new"}},
      {"a rewound id may come back at the end",
       {line(appended("a", "user", "q")), line(appended("b", "gemini", "r")), R"({"$rewindTo":"a"})",
        line(appended("b", "gemini", "r again")), line(appended("a", "user", "q again"))},
       {"r again", "q again"}},
  };
  for (const auto& c : cases) {
    const auto p = parse_lines(c.lines);
    EXPECT_EQ(texts(p), c.texts) << c.name;
    EXPECT_EQ(p.skipped, 0u) << c.name;
  }
}

// In the appended form, notices become System Meta messages, and "gemini" records carry tool calls
// and thoughts.
TEST(GeminiParse, AppendedMessagesByType) {
  const auto p = parse_lines({
      line(appended("1", "user", "<session_context>x</session_context>")),
      line(appended("2", "info", "Request cancelled.")),
      line(appended("3", "error", "Quota exceeded.")),
      line(appended("4", "warning", "Slow network.")),
      line(appended("5", "gemini", "",
                    {{"toolCalls", Json::array({{{"id", "c1"}, {"name", "run_shell_command"},
                                                 {"args", {{"command", "make"}}}, {"status", "error"},
                                                 {"resultDisplay", "make: *** No rule"}},
                                                "not a call"})},
                     {"tokens", {{"total", -5}}}})),
      line(appended("6", "gemini", "", {{"thoughts", Json::array({{{"subject", "Only thinking"}}})}})),
      line(appended("7", "gemini", "", {{"thoughts", Json::array({{{"other", 1}}})}})),  // nothing to show
      line(appended("8", "model", "an older type")),
      line(Json{{"id", "9"}, {"type", 5}}),                                                 // counted
      R"({"$rewindTo":7})",                                                                 // counted
  });
  ASSERT_EQ(p.messages.size(), 7u);
  EXPECT_EQ(p.messages[0].kind, MessageKind::Meta);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(p.messages[i].role, Role::System) << i;
    EXPECT_EQ(p.messages[i].kind, MessageKind::Meta) << i;
  }
  // The non-object "not a call" is passed over. With no "result", the call's output falls back to
  // resultDisplay, and status "error" marks it as failed.
  const auto& call = p.messages[4].tool_calls.at(0);
  EXPECT_EQ(p.messages[4].tool_calls.size(), 1u);
  EXPECT_EQ(call.output, "make: *** No rule");
  EXPECT_TRUE(call.is_error);
  EXPECT_EQ(p.messages[5].thinking, "Only thinking");
  EXPECT_EQ(p.messages[6].role, Role::Assistant);
  // A negative token total adds nothing, so the count stays 0.
  EXPECT_EQ(p.tokens, 0);
  // The message with a numeric type and the rewind to a number are counted; id 7, which shows
  // nothing, is dropped without being counted.
  EXPECT_EQ(p.skipped, 2u);
}

// A model name that is only whitespace, including a no-break space, names no model, so it does not
// replace the one named earlier.
TEST(GeminiParse, ABlankModelLeavesTheLastNamedOne) {
  const auto p = parse_lines({
      line(appended("1", "gemini", "a", {{"model", "gemini-2.5-pro"}})),
      line(appended("2", "gemini", "b", {{"model", " \u00a0 "}})),
  });
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[1].model, std::nullopt);
  EXPECT_EQ(p.model, "gemini-2.5-pro");
  EXPECT_EQ(parse_lines({line(appended("1", "gemini", "a", {{"model", "   "}}))}).model, std::nullopt);
}

// A start in 2999 and a lastUpdated in 1970 are both dropped, and the 3000 message time is ignored
// too, so only 10:00 remains.
TEST(GeminiParse, ImplausibleTimesAreNotSessionTimes) {
  const auto p = parse_lines({
      Json{{"sessionId", "s"}, {"startTime", "2999-01-01T00:00:00Z"}, {"lastUpdated", "1970-01-01T00:00:01Z"}}.dump(),
      set_line(Json::array({msg("user", "q", "2025-03-01T10:00:00Z"), msg("gemini", "a", "3000-01-01T00:00:00Z")})),
  });
  EXPECT_EQ(p.start, 1740823200000);
  EXPECT_EQ(p.last, 1740823200000);
  EXPECT_EQ(p.messages[0].timestamp, 1740823200000);
  EXPECT_EQ(p.messages[1].timestamp, std::nullopt);  // nor the time of their message
}

// A missing file throws instead of giving an empty parse.
TEST(GeminiParse, MissingFileFails) {
  fs::TempDir dir;
  EXPECT_THROW(parse_gemini_jsonl(dir / "session-gone.jsonl", Images::Off), Error);
}

// The header id is used when it is non-empty; otherwise the ref's native id names the session.
TEST(GeminiMeta, NativeIdTitleAndCounts) {
  const SessionFileRef ref{"session-file", "/t/p/chats/session-file.jsonl", 1741000000000, 42, AgentId::Gemini};
  struct Case {
    std::optional<std::string> header_id;
    const char* native_id;
  };
  for (const auto& c : {Case{"abc-123", "abc-123"}, Case{std::nullopt, "session-file"}, Case{"", "session-file"}}) {
    GeminiParse p;
    p.session_id = c.header_id;
    const auto meta = build_meta(ref, p, "");
    EXPECT_EQ(meta.native_id, c.native_id);
    EXPECT_EQ(meta.key, std::string("gemini:") + c.native_id);
  }

  GeminiParse p;
  // An injected reminder is neither counted nor used as the title.
  p.messages.push_back(text_msg(Role::User, "<system-reminder>x</system-reminder>", 0));
  p.messages.push_back(text_msg(Role::Assistant, "assistant first", 0));
  p.messages.push_back(text_msg(Role::User, "  the   real question ", 0));
  const auto meta = build_meta(ref, p, "/home/dev/app/");
  // The title comes from the first real user message, with its whitespace collapsed.
  EXPECT_EQ(meta.title, "the real question");
  EXPECT_EQ(meta.message_count, 2);
  EXPECT_EQ(meta.project_path, "/home/dev/app/");
  EXPECT_EQ(meta.project_name, "app");
  // With no times in the parse, both times fall back to the ref's modification time.
  EXPECT_EQ(meta.created_at, 1741000000000);
  EXPECT_EQ(meta.updated_at, 1741000000000);
  EXPECT_EQ(meta.file_path, ref.path);
  EXPECT_EQ(meta.file_size, 42);
  EXPECT_EQ(meta.agent, AgentId::Gemini);
  EXPECT_EQ(meta.tokens_used, std::nullopt);
  EXPECT_EQ(meta.model, std::nullopt);

  // No messages at all gives the "Untitled" title.
  const auto untitled = build_meta(ref, GeminiParse{}, "");
  EXPECT_EQ(untitled.title, "Untitled");
  EXPECT_EQ(untitled.project_name, "Unknown project");
}

// The map is inverted from directory-to-folder into folder-to-directory.
TEST(GeminiProjects, MapsFoldersToDirectories) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> dirs;
  };
  const Case cases[] = {
      {"inverted", R"({"projects":{"/home/a":"a-1","/home/b":"b-2"}})", {{"a-1", "/home/a"}, {"b-2", "/home/b"}}},
      {"later key wins", R"({"projects":{"/z":"same","/a":"same"}})", {{"same", "/z"}}},
      {"non-string values skipped", R"({"projects":{"/a":1,"/b":"b","/c":null}})", {{"b", "/b"}}},
      {"not JSON", "{\"projects\":", {}},
      {"projects not an object", R"({"projects":["a"]})", {}},
      {"no projects", R"({"other":{}})", {}},
      {"not an object", "[]", {}},
      {"empty", "", {}},
      {"nested too deep", R"({"projects":{"/a":"a"},"x":)" + std::string(200, '[') + std::string(200, ']') + "}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(project_dirs_from_json(c.text), c.dirs) << c.name;
}

}  // namespace
}  // namespace lirn::gemini
