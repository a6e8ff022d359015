/*
 * Tests the Pi session pipeline from file to parse. It covers the events pi_current_branch keeps,
 * how render_pi_session treats each entry type, session facts and times, and the image budget. It
 * also covers read_pi_events on a file with bad lines, and the model each of the Pi, Oh My Pi and
 * OpenClaw adapters reports for the same session body. Small builders make entries, message events
 * and event arrays from JSON text.
 */
#include "lirn/adapters/pi_session.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "lirn/adapters/images.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/pi/pi.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

// An entry that names itself by "n" so that a test can tell which ones came through.
Json entry(const char* n, std::optional<const char*> id, std::optional<const char*> parent = std::nullopt) {
  // The "label" type is one the walk ignores, so these entries matter only to the branch logic.
  Json e = {{"type", "label"}, {"n", n}};
  if (id) e["id"] = *id;
  if (parent) e["parentId"] = *parent;
  return e;
}

// The header's id, "session-id", lets an entry name the header as its parent.
Json header() { return {{"type", "session"}, {"n", "h"}, {"id", "session-id"}}; }

std::vector<std::string> names(const std::vector<Json>& events) {
  std::vector<std::string> out;
  // A null event, as an index named twice yields, shows as "null", and an event without "n" shows
  // as "?".
  for (const auto& e : events) out.push_back(e.is_null() ? "null" : e.value("n", "?"));
  return out;
}

TEST(PiCurrentBranchTest, KeepsTheHeaderAndTheChainOfTheLastEntry) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::optional<std::vector<size_t>> order;
    std::vector<std::string> kept;
  };
  // In the first case the leaf is "new" (id 4); its parent 2 leads to b and then a, so "old" falls
  // away. In the header case, a's parent is the header's id, so the chain is header, a, b, and the
  // header comes out only once. With the recorded order {1, 2, 0}, index 0 is the header, already
  // placed first.
  const Case cases[] = {
      {"abandoned branch",
       {header(), entry("a", "1"), entry("b", "2", "1"), entry("old", "3", "2"), entry("new", "4", "2")},
       std::nullopt,
       {"h", "a", "b", "new"}},
      {"no ids: the header alone", {header(), entry("a", std::nullopt), entry("b", std::nullopt)}, std::nullopt, {"h"}},
      {"a parent that is missing ends the chain", {entry("a", "1"), entry("b", "2", "gone")}, std::nullopt, {"b"}},
      {"a cycle stops at the first repeat", {entry("a", "1", "2"), entry("b", "2", "1")}, std::nullopt, {"a", "b"}},
      {"a later duplicate id wins",
       {entry("first", "1"), entry("second", "1"), entry("leaf", "2", "1")},
       std::nullopt,
       {"second", "leaf"}},
      {"the header on the chain comes once, first",
       {entry("a", "1", "session-id"), header(), entry("b", "2", "1")},
       std::nullopt,
       {"h", "a", "b"}},
      {"trailing entries without ids are dropped",
       {header(), entry("a", "1"), entry("tail", std::nullopt)},
       std::nullopt,
       {"h", "a"}},
      {"a recorded order wins over the links",
       {header(), entry("a", "1"), entry("b", "2", "1"), entry("c", "3", "1")},
       std::vector<size_t>{1, 2, 0},
       {"h", "a", "b"}},
      {"an index named twice comes back null", {entry("a", "1"), entry("b", "2")}, std::vector<size_t>{1, 1}, {"b", "null"}},
      {"an empty order shows the header alone", {header(), entry("a", "1")}, std::vector<size_t>{}, {"h"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(pi_current_branch(c.events, c.order)), c.kept) << c.name;
}

constexpr const char* kAt = "2025-01-01T00:00:05Z";
// The epoch milliseconds of kAt, as the tests expect back.
constexpr int64_t kAtMs = 1735689605000;

// The entry carries kAt unless `ts` is nullopt, in which case the member is left out.
Json message_event(Json message, std::optional<Json> ts = Json(kAt)) {
  Json e = {{"type", "message"}, {"message", std::move(message)}};
  if (ts) e["timestamp"] = *ts;
  return e;
}

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// The events of a JSON array text.
std::vector<Json> events_of(const char* array) { return Json::parse(array).get<std::vector<Json>>(); }

TEST(RenderPiSessionTest, EachEntryType) {
  struct Case {
    const char* name;
    const char* events;
    std::vector<std::string> texts;  // kind letter (T, M, S) and text of each message
    uint32_t unknown;
  };
  auto texts_of = [](const PiSessionParse& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) {
      // Kinds other than Text and Meta, summaries among them, show as S.
      const char kind = m.kind == MessageKind::Text ? 'T' : m.kind == MessageKind::Meta ? 'M' : 'S';
      out.push_back(std::string(1, kind) + " " + m.text);
    }
    return out;
  };
  const Case cases[] = {
      {"compaction in its place",
       R"([{"type":"message","message":{"role":"user","content":"one"}},
           {"type":"compaction","summary":"earlier work"},
           {"type":"message","message":{"role":"user","content":"two"}}])",
       {"T one", "S earlier work", "T two"},
       0},
      {"branch summary", R"([{"type":"branch_summary","summary":"the other way"}])", {"S the other way"}, 0},
      {"blank summary", R"([{"type":"compaction","summary":"  "}])", {}, 0},
      {"shown custom message", R"([{"type":"custom_message","display":true,"content":"note"}])", {"M note"}, 0},
      {"hidden custom message", R"([{"type":"custom_message","display":false,"content":"note"}])", {}, 0},
      {"custom message with an image only: never decoded",
       R"([{"type":"custom_message","display":true,"content":[{"type":"image","data":"eA=="}]}])",
       {"M [image]"},
       0},
      {"bookkeeping",
       R"([{"type":"label"},{"type":"reset"},{"type":"custom"},{"type":"thinking_level_change"},
           {"type":"model_change"},{"type":"session_info"}])",
       {},
       0},
      {"unknown and typeless entries", R"([{"type":"mystery"},{"n":1},null])", {}, 3},
      {"message entry without a message", R"([{"type":"message"}])", {}, 1},
      {"rejected message", R"([{"type":"message","message":{"role":"system","content":"x"}}])", {}, 1},
  };
  for (const auto& c : cases) {
    // Default options: no model switches, no thinking, images off.
    const auto p = render_pi_session(events_of(c.events), PiRenderOptions{});
    EXPECT_EQ(texts_of(p), c.texts) << c.name;
    EXPECT_EQ(p.unknown_lines, c.unknown) << c.name;
  }
}

// One session with every kind of fact. The session_info without a name leaves the earlier name
// alone. updated_at takes the compaction's time, not that of the later custom message.
TEST(RenderPiSessionTest, SessionFacts) {
  const auto p = render_pi_session(events_of(R"([
      {"type":"session","id":"s1","cwd":"/w","timestamp":"2025-01-01T00:00:00Z"},
      {"type":"session_info","name":"  Named  "},
      {"type":"session_info","other":1},
      {"type":"message","timestamp":"2025-01-01T00:00:05Z",
       "message":{"role":"assistant","content":"hi","model":"m1","usage":{"totalTokens":7}}},
      {"type":"model_change","modelId":"m2"},
      {"type":"compaction","summary":"s","timestamp":"2025-01-01T00:00:09Z"},
      {"type":"custom_message","display":true,"content":"c","timestamp":"2025-01-01T00:01:00Z"}])"),
                                   PiRenderOptions{.model_switches = true});
  EXPECT_EQ(p.id, "s1");
  EXPECT_EQ(p.cwd, "/w");
  EXPECT_EQ(p.name, "Named");
  // With model_switches on, the switch to m2 after m1's reply wins.
  EXPECT_EQ(p.model, "m2");
  EXPECT_EQ(p.tokens, 7);
  EXPECT_EQ(p.started_at, 1735689600000);
  EXPECT_EQ(p.updated_at, 1735689609000);  // a custom message does not count as activity
  ASSERT_EQ(p.messages.size(), 3u);
  // The compaction summary sits second, with its entry's time.
  EXPECT_EQ(p.messages[1].timestamp, 1735689609000);
  EXPECT_EQ(p.messages[2].seq, 2);

  // A blank session_info takes the name back, and a switch to "" leaves the model an empty string
  // rather than none.
  const auto cleared = render_pi_session(
      events_of(R"([{"type":"session_info","name":"x"},{"type":"session_info","name":"  "},
                    {"type":"model_change","modelId":""}])"),
      PiRenderOptions{.model_switches = true});
  EXPECT_EQ(cleared.name, std::nullopt);
  EXPECT_EQ(cleared.model, "");
}

// Pi and Oh My Pi name the model that answered; OpenClaw follows the session's own
// model switches, the last of which wins even when nothing answered after it.
TEST(PiSessionModelTest, PiTakesTheModelThatAnsweredOpenclawTheLastSwitch) {
  // A message entry with an assistant reply; the model member is left out when `model` is nullptr.
  const auto reply = [](const char* id, const char* parent, const char* model) {
    Json message = {{"role", "assistant"}, {"content", "ok"}};
    if (model != nullptr) message["model"] = model;
    return Json{{"type", "message"}, {"id", id}, {"parentId", parent},
                {"timestamp", "2025-03-01T10:00:05Z"}, {"message", message}}.dump();
  };
  const auto change = [](const char* id, const char* parent, const char* model) {
    return Json{{"type", "model_change"}, {"id", id}, {"parentId", parent}, {"modelId", model}}.dump();
  };
  // The version 3 header and one user message, u1, whose null parentId makes it the root of the
  // chain.
  const std::string head =
      R"({"type":"session","version":3,"id":"s1","cwd":"/w","timestamp":"2025-03-01T10:00:00Z"})" "\n"
      R"({"type":"message","id":"u1","parentId":null,"timestamp":"2025-03-01T10:00:01Z",)"
      R"("message":{"role":"user","content":"hi"}})" "\n";
  using Model = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Model pi, openclaw;
  };
  // For a reply, an empty or blank model counts as naming none, so an earlier named model or
  // switch stands. For OpenClaw, a switch to a blank model clears the model.
  const Case cases[] = {
      {"a switch after the last reply", {reply("a1", "u1", "m1"), change("c1", "a1", "m2")}, "m1", "m2"},
      {"a switch, then a reply by the new model", {change("c1", "u1", "m2"), reply("a1", "c1", "m2")}, "m2", "m2"},
      {"a reply naming another model than the switch", {change("c1", "u1", "m2"), reply("a1", "c1", "m1")}, "m1",
       "m1"},
      {"a switch and no reply", {change("c1", "u1", "m2")}, std::nullopt, "m2"},
      {"a reply without a model after a switch", {change("c1", "u1", "m2"), reply("a1", "c1", nullptr)},
       std::nullopt, "m2"},
      {"a switch to no model after a reply", {reply("a1", "u1", "m1"), change("c1", "a1", "")}, "m1", std::nullopt},
      {"a reply naming an empty model after one that named it", {reply("a1", "u1", "m1"), reply("a2", "a1", "")},
       "m1", "m1"},
      {"a reply naming an empty model after a switch", {change("c1", "u1", "m2"), reply("a1", "c1", "")},
       std::nullopt, "m2"},
      {"only an empty name", {reply("a1", "u1", "")}, std::nullopt, std::nullopt},
      {"a switch to a blank model after a reply", {reply("a1", "u1", "m1"), change("c1", "a1", "   ")}, "m1",
       std::nullopt},
      {"a reply naming a blank model after one that named it", {reply("a1", "u1", "m1"), reply("a2", "a1", "   ")},
       "m1", "m1"},
      {"a reply naming a blank model after a switch", {change("c1", "u1", "m2"), reply("a1", "c1", "\u3000\t")},
       std::nullopt, "m2"},
      {"only a blank name", {reply("a1", "u1", " \u00a0 ")}, std::nullopt, std::nullopt},
  };
  // Each case writes the same body as a Pi, an Oh My Pi and an OpenClaw session file in a fresh
  // agent home, then compares the model each adapter reports.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AgentHome home;
    std::string body = head;
    for (const auto& line : c.lines) body += line + "\n";
    const std::string pi_file =
        home.write(".pi/agent/sessions/--w--/2025-03-01T10-00-00-000Z_s1.jsonl", body, 1741000000000);
    const std::string omp_file =
        home.write(".omp/agent/sessions/--w--/2025-03-01T10-00-00-000Z_s1.jsonl", body, 1741000000000);
    const std::string claw_file = home.write(".openclaw/agents/main/sessions/s1.jsonl", body, 1741000000000);
    PiAdapter pi;
    const auto omp = PiAdapter::omp();
    OpenclawAdapter openclaw;
    const auto pi_ref = pi.file_ref(pi_file);
    const auto omp_ref = omp->file_ref(omp_file);
    const auto claw_ref = openclaw.file_ref(claw_file);
    ASSERT_TRUE(pi_ref && omp_ref && claw_ref);
    EXPECT_EQ(pi.parse_transcript(*pi_ref).meta.model, c.pi);
    EXPECT_EQ(pi.parse_session(*pi_ref).meta.model, c.pi);
    EXPECT_EQ(omp->parse_session(*omp_ref).meta.model, c.pi);
    // No message of the Pi transcript carries a blank model; "none" stands in for a message with
    // no model.
    for (const auto& m : pi.parse_transcript(*pi_ref).messages) {
      EXPECT_NE(text::trim(m.model.value_or("none")), "");
    }
    EXPECT_EQ(openclaw.parse_transcript(*claw_ref).meta.model, c.openclaw);
    EXPECT_EQ(openclaw.parse_session(*claw_ref).meta.model, c.openclaw);
  }
}

// An implausible time counts as 0 for both the message and updated_at. A message time given in
// seconds is read back as milliseconds, so kAtMs / 1000 yields kAtMs. An implausible entry time
// falls back to the message's own time.
TEST(RenderPiSessionTest, ImplausibleTimesCountAsAbsent) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    const char* name;
    std::optional<Json> entry_ts;
    std::optional<Json> own_ts;
    int64_t time;
  };
  const Case cases[] = {
      {"entry time", Json(kAt), std::nullopt, kAtMs},
      {"the message's own milliseconds", std::nullopt, Json(kAtMs), kAtMs},
      {"the message's own seconds", Json("not a time"), Json(kAtMs / 1000), kAtMs},
      {"1e300", std::nullopt, Json(1e300), 0},
      {"nanoseconds read as milliseconds", std::nullopt, Json(kAtMs * 1000000), 0},
      {"before 1990", Json("1985-06-01T00:00:00Z"), std::nullopt, 0},
      {"two days ahead", std::nullopt, Json(now + 2 * 86400000), 0},
      {"an implausible entry time falls back to the message's", Json("2999-01-01T00:00:00Z"), Json(kAtMs), kAtMs},
  };
  for (const auto& c : cases) {
    Json message = user("hello");
    if (c.own_ts) message["timestamp"] = *c.own_ts;
    const auto p = render_pi_session({message_event(message, c.entry_ts)}, PiRenderOptions{});
    ASSERT_EQ(p.messages.size(), 1u) << c.name;
    EXPECT_EQ(p.messages[0].timestamp.value_or(0), c.time) << c.name;
    EXPECT_EQ(p.updated_at, c.time) << c.name;
  }
  // A header time that is not plausible leaves started_at at 0.
  const auto header = render_pi_session(events_of(R"([{"type":"session","timestamp":"1970-01-02T00:00:00Z"}])"),
                                        PiRenderOptions{});
  EXPECT_EQ(header.started_at, 0);
}

TEST(RenderPiSessionTest, ImagesArmTheBudgetForTheCallOnly) {
  // The budget is not armed before the call, and it is disarmed again once the call returns.
  ASSERT_FALSE(image_budget_remaining());
  (void)render_pi_session({message_event(user("x"))}, PiRenderOptions{.images = Images::On});
  EXPECT_FALSE(image_budget_remaining());
}

TEST(ReadPiEventsTest, CountsWhatIsNotJson) {
  fs::TempDir dir;
  // Of the four lines, the blank one is neither an event nor counted; only "not json" is skipped,
  // leaving two events.
  fs::write_file(dir / "s.jsonl", "{\"type\":\"session\"}\n\nnot json\n{\"type\":\"label\"}\n");
  const auto read = read_pi_events(dir / "s.jsonl");
  EXPECT_EQ(read.events.size(), 2u);
  EXPECT_EQ(read.skipped, 1u);
  // A file that cannot be opened throws rather than returning an empty result.
  EXPECT_THROW((void)read_pi_events(dir / "missing.jsonl"), Error);
}

}  // namespace
}  // namespace lirn
