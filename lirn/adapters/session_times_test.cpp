// Every agent's sessions begin no later than they were last updated, whether the start
// is recorded or the file's time stands in for it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lirn/adapters/roster.hpp"
#include "lirn/adapters/time.hpp"
#include "lirn/util/json.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn {
namespace {

using testing::AgentHome;

// The conversation: a question and its answer, then nothing until the file is written
// again a day later (a rename, a copy, a sync).
const int64_t kAsked = iso_ms("2025-03-01T10:00:01Z");
const int64_t kAnswered = iso_ms("2025-03-01T10:05:00Z");
// The file is written a day after the answer. A start taken from the file would therefore differ
// from kAsked, and one taken from the messages would differ from kFileTime. The test asserts this
// order before it runs.
const int64_t kFileTime = iso_ms("2025-03-02T00:00:00Z");
// File times no session can have: a file touched ahead to 2100, and one touched to a time
// in milliseconds taken as seconds (a file system clamps it to 2446, or keeps year 57000).
const int64_t kFarAhead = iso_ms("2100-01-01T00:00:00Z");
// kFileTime times 1000 is of the order of 10^15, well within int64_t.
const int64_t kMsAsSeconds = kFileTime * 1000;
// A damaged stamp: 5 ms after the epoch.
constexpr int64_t kDamaged = 5;
// A start recorded after the last message: a session forked from copied messages.
const int64_t kForked = iso_ms("2025-03-01T10:15:00Z");
// The same instant as kForked, written as ISO text for formats that record their start as a
// string.
constexpr const char* kForkedIso = "2025-03-01T10:15:00Z";

// One JSON record per line, each followed by a newline, the last included.
std::string lines(std::initializer_list<Json> records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

// A Pi-format session (Pi, Oh My Pi, OpenClaw); the header carries `start` when given.
std::string pi_session(const char* id, const char* start) {
  // Without start the header has no timestamp, so the start has to come from the messages.
  Json header = {{"type", "session"}, {"version", 3}, {"id", id}, {"cwd", "/w"}};
  if (start != nullptr) header["timestamp"] = start;
  // The question gets a null parentId and the answer points to it by id.
  const auto message = [](const char* mid, const char* parent, const char* ts, Json body) {
    return Json{{"type", "message"}, {"id", mid}, {"parentId", parent ? Json(parent) : Json()},
                {"timestamp", ts}, {"message", std::move(body)}};
  };
  return lines({header, message("u1", nullptr, "2025-03-01T10:00:01Z", {{"role", "user"}, {"content", "hi"}}),
                message("a1", "u1", "2025-03-01T10:05:00Z", {{"role", "assistant"}, {"content", "ok"}})});
}

void write_pi(const AgentHome& home, const char* dot_folder, const char* start) {
  // The agents sharing this format are written the same way, each under its own home folder, with
  // the file time set to kFileTime.
  home.write(std::string(dot_folder) + "/agent/sessions/--w--/2025-03-01T10-00-00-000Z_p1.jsonl",
             pi_session("p1", start), kFileTime);
}

void write_openclaw(const AgentHome& home, const char* start) {
  home.write(".openclaw/agents/main/sessions/o1.jsonl", pi_session("o1", start), kFileTime);
}

void write_grok(const AgentHome& home, Json summary) {
  // Here the stamps are numbers in milliseconds, not ISO strings. The summary passed by the case
  // decides whether a created time is recorded.
  const auto update = [](int64_t ts, const char* kind, const char* text) {
    return Json{{"timestamp", ts},
                {"params", {{"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  };
  const std::string dir = ".grok/sessions/%2Fw/g1/";
  home.write(dir + "updates.jsonl",
             lines({update(kAsked, "user_message_chunk", "hi"), update(kAnswered, "agent_message_chunk", "ok")}),
             kFileTime);
  home.write(dir + "summary.json", summary.dump(), kFileTime);
}

void write_kiro(const AgentHome& home, Json sidecar) {
  const auto record = [](const char* kind, Json content, int64_t ms) {
    // Stamps are written in whole seconds. kAsked and kAnswered fall on whole seconds, so dividing
    // by 1000 loses nothing and the expected times stay kAsked and kAnswered.
    return Json{{"kind", kind}, {"data", {{"content", std::move(content)}, {"meta", {{"timestamp", ms / 1000}}}}}};
  };
  home.write(".kiro/sessions/cli/k1.jsonl",
             lines({record("Prompt", Json::array({{{"type", "text"}, {"text", "hi"}}}), kAsked),
                    record("AssistantMessage", "ok", kAnswered)}),
             kFileTime);
  // The sidecar next to the log holds the cwd, plus created_at when the case gives one.
  home.write(".kiro/sessions/cli/k1.json", sidecar.dump(), kFileTime);
}

// With `damaged`, an earlier question is stamped kDamaged.
void write_dsh(const AgentHome& home, std::optional<int64_t> created, bool damaged = false) {
  Json header = {{"type", "session"}, {"id", "d1"}, {"cwd", "/w"}};
  // createdAt is written only when given, as a number of milliseconds.
  if (created) header["createdAt"] = *created;
  const auto user = [](int64_t time, const char* text) {
    return Json{{"type", "user/message"},
                {"time", time},
                {"data", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  };
  const Json reply = {{"type", "assistant/message"},
                      {"time", kAnswered},
                      {"data", {{"message", {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}}}};
  // The damaged log puts a question stamped kDamaged before the real one. The expected start stays
  // kAsked, so the implausible stamp must not count as the earliest.
  const std::string log = damaged ? lines({header, user(kDamaged, "before"), user(kAsked, "hi"), reply})
                                  : lines({header, user(kAsked, "hi"), reply});
  home.write(".dsh/sessions/g/d1/session.jsonl", log, kFileTime);
}

// A Claude Code session whose records carry `stamp`, each the same.
void write_claude(const AgentHome& home, Json stamp) {
  const auto record = [&stamp](const char* type, const char* uuid, const char* parent, const char* text) {
    return Json{{"type", type}, {"uuid", uuid}, {"parentUuid", parent ? Json(parent) : Json()},
                {"sessionId", "c1"}, {"cwd", "/w"}, {"timestamp", stamp},
                {"message", {{"role", type}, {"content", text}}}};
  };
  // Both records carry the same stamp. With kDamaged no record time is plausible, so the file time
  // kFileTime dates both the start and the update.
  home.write(".claude/projects/-w/c1.jsonl",
             lines({record("user", "u1", nullptr, "hi"), record("assistant", "a1", "u1", "ok")}), kFileTime);
}

// A Qoder CLI session whose file was last touched at `file_time`; its records are dated
// when `timed`.
void write_qoder(const AgentHome& home, int64_t file_time, bool timed = true) {
  // With timed false, no record has a timestamp, so only the file time could date the session;
  // when that time is also implausible, both expected times are 0.
  const auto record = [timed](const char* type, const char* uuid, const char* parent, const char* ts,
                              const char* text) {
    Json r = {{"type", type}, {"uuid", uuid}, {"parentUuid", parent ? Json(parent) : Json()},
              {"sessionId", "q1"}, {"cwd", "/w"}, {"message", {{"role", type}, {"content", text}}}};
    if (timed) r["timestamp"] = ts;
    return r;
  };
  // The modification time is the case's file_time, not kFileTime. A far-ahead time, or one in
  // milliseconds read as seconds, is ignored, and the record times give kAsked and kAnswered.
  home.write(".qoder/projects/-w/q1.jsonl",
             lines({record("user", "u1", nullptr, "2025-03-01T10:00:01Z", "hi"),
                    record("assistant", "a1", "u1", "2025-03-01T10:05:00Z", "ok")}),
             file_time);
}

void write_kimi(const AgentHome& home, Json state, bool timed) {
  const std::string dir = ".kimi-code/sessions/g/session_k1/";
  Json prompt = {{"type", "turn.prompt"}, {"input", "hi"}};
  // Without timed the prompt carries no time, and the state file's times are all there is to read.
  if (timed) prompt["time"] = kAsked;
  home.write(dir + "agents/main/wire.jsonl", lines({prompt}), kFileTime);
  home.write(dir + "state.json", state.dump(), kFileTime);
}

void write_gemini(const AgentHome& home) {
  // startTime is kForked, later than lastUpdated and both messages, so the expected update is
  // raised to kForked as well.
  const Json header = {{"sessionId", "g1"}, {"projectHash", "ab"}, {"startTime", kForkedIso},
                       {"lastUpdated", "2025-03-01T10:05:00Z"}, {"kind", "main"}};
  const Json messages = {{"$set",
                          {{"messages", Json::array({{{"id", "m1"}, {"type", "user"},
                                                      {"timestamp", "2025-03-01T10:00:01Z"}, {"content", "hi"}},
                                                     {{"id", "m2"}, {"type", "gemini"},
                                                      {"timestamp", "2025-03-01T10:05:00Z"}, {"content", "ok"}}})}}}};
  home.write(".gemini/tmp/w-ab/chats/session-2025-03-01T10-00-g1.jsonl", lines({header, messages}), kFileTime);
}

// The Copilot fixture store, changed by `sql`.
void write_copilot(const AgentHome& home, const char* sql) {
  // The store is built from the listed SQL files, then changed by the case's statements.
  testing::fixture_store(home / ".copilot/session-store.db", {"copilot/store.sql"}).exec(sql);
}

// The OpenCode fixture store of both generations, changed by `sql`.
void write_opencode(const AgentHome& home, const char* sql) {
  // Both table generations are created, so a case can change the older session and message tables
  // or the newer session_v2 and session_message tables.
  testing::fixture_store(home / ".local/share/opencode/opencode.db",
                         {"opencode/session.sql", "opencode/session_v2.sql", "opencode/rows.sql"})
      .exec(sql);
}

// created and updated are the expected start and update in epoch milliseconds, with 0 meaning no
// time was known.
struct Case {
  const char* name;
  AgentId agent;
  std::function<void(const AgentHome&)> write;
  int64_t created, updated;
  const char* id = "";  // the session to read; "" when the agent lists one
  bool stamped = false;  // the listing stamps its row with the update, so a later one is seen
};

// The file-based cases follow one pattern. With no recorded start, the start is the first message
// and the update the last. With a start recorded after the messages, both times are that start.
const Case kCases[] = {
    {"Pi without a start", AgentId::Pi, [](const AgentHome& h) { write_pi(h, ".pi", nullptr); }, kAsked, kAnswered},
    {"Pi forked", AgentId::Pi, [](const AgentHome& h) { write_pi(h, ".pi", kForkedIso); }, kForked, kForked},
    {"Oh My Pi without a start", AgentId::Omp, [](const AgentHome& h) { write_pi(h, ".omp", nullptr); }, kAsked,
     kAnswered},
    {"Oh My Pi forked", AgentId::Omp, [](const AgentHome& h) { write_pi(h, ".omp", kForkedIso); }, kForked, kForked},
    {"OpenClaw without a start", AgentId::Openclaw, [](const AgentHome& h) { write_openclaw(h, nullptr); }, kAsked,
     kAnswered},
    {"OpenClaw forked", AgentId::Openclaw, [](const AgentHome& h) { write_openclaw(h, kForkedIso); }, kForked,
     kForked},
    {"Grok without created_at", AgentId::Grok, [](const AgentHome& h) { write_grok(h, {{"info", {{"cwd", "/w"}}}}); },
     kAsked, kAnswered},
    {"Grok created after its messages", AgentId::Grok,
     [](const AgentHome& h) { write_grok(h, {{"info", {{"cwd", "/w"}}}, {"created_at", kForkedIso}}); }, kForked,
     kForked},
    {"Kiro without created_at", AgentId::Kiro, [](const AgentHome& h) { write_kiro(h, {{"cwd", "/w"}}); }, kAsked,
     kAnswered},
    {"Kiro created after its messages", AgentId::Kiro,
     [](const AgentHome& h) { write_kiro(h, {{"cwd", "/w"}, {"created_at", kForkedIso}}); }, kForked, kForked},
    {"DeepSeek Harness without createdAt", AgentId::Dsh, [](const AgentHome& h) { write_dsh(h, std::nullopt); },
     kAsked, kAnswered},
    {"DeepSeek Harness created after its events", AgentId::Dsh, [](const AgentHome& h) { write_dsh(h, kForked); },
     kForked, kForked},
    {"Kimi with only an update time", AgentId::Kimi,
     [](const AgentHome& h) { write_kimi(h, {{"updatedAt", "2025-03-01T10:05:00Z"}}, false); }, kAnswered,
     kAnswered},
    {"Kimi created after its update", AgentId::Kimi,
     [](const AgentHome& h) {
       // createdAt falls after updatedAt, so the update is raised and both times come out as
       // kForked.
       write_kimi(h, {{"createdAt", kForkedIso}, {"updatedAt", "2025-03-01T10:05:00Z"}}, true);
     },
     kForked, kForked},
    {"Gemini started after its messages", AgentId::Gemini, write_gemini, kForked, kForked},
    {"Copilot created after its update", AgentId::Copilot,
     [](const AgentHome& h) {
       // created_at is set after the row's update, so the update is raised to it.
       write_copilot(h, "UPDATE sessions SET created_at = '2025-03-01 10:15:00' WHERE id = 's-full'");
     },
     kForked, kForked, "s-full"},
    // Dates come only from plausible times: a damaged stamp beside good ones, and a
    // file time no session can have, date nothing.
    {"DeepSeek Harness with a damaged stamp", AgentId::Dsh,
     [](const AgentHome& h) { write_dsh(h, std::nullopt, true); }, kAsked, kAnswered},
    {"Claude Code with only damaged stamps", AgentId::ClaudeCode, [](const AgentHome& h) { write_claude(h, kDamaged); },
     kFileTime, kFileTime},
    {"Qoder touched far ahead", AgentId::Qoder, [](const AgentHome& h) { write_qoder(h, kFarAhead); }, kAsked,
     kAnswered},
    {"Qoder touched to milliseconds taken as seconds", AgentId::Qoder,
     [](const AgentHome& h) { write_qoder(h, kMsAsSeconds); }, kAsked, kAnswered},
    {"Qoder without record times, touched far ahead", AgentId::Qoder,
     [](const AgentHome& h) { write_qoder(h, kFarAhead, false); }, 0, 0},
    // Store rows without a recorded start begin at their earliest plausible turn.
    {"Copilot without a start", AgentId::Copilot,
     [](const AgentHome& h) {
       // The added turn is stamped five seconds after the epoch, so the earliest plausible turn,
       // at 10:01, becomes the start.
       write_copilot(h, "UPDATE sessions SET created_at = NULL WHERE id = 's-full';"
                        "INSERT INTO turns VALUES (9, 's-full', 2, 'damaged', 'stamp', '1970-01-01 00:00:05')");
     },
     iso_ms("2025-03-01T10:01:00Z"), iso_ms("2025-03-01T10:05:00Z"), "s-full"},
    {"Hermes without a start", AgentId::Hermes,
     [](const AgentHome& h) {
       auto conn = testing::fixture_store(h / ".hermes/state.db", {"hermes/root.sql"});
       // The start is cleared and a message with an implausibly small time is added. The expected
       // start is a later message's time, so the added message is passed over.
       conn.exec("UPDATE sessions SET started_at = NULL WHERE id = 'h-main';"
                 "INSERT INTO messages VALUES (11, 'h-main', 'user', 'damaged', NULL, NULL, NULL, NULL, 0.005)");
     },
     1700000001000, 1700000009000, "h-main"},
    {"OpenCode without a start", AgentId::Opencode,
     [](const AgentHome& h) {
       // m0 has a created time of 5 and m9 holds text that is not JSON. Neither may become the
       // start, and the unreadable row must not stop the read.
       write_opencode(h, "UPDATE session SET time_created = NULL WHERE id = 'ses_v1';"
                         "INSERT INTO message VALUES ('m0', 'ses_v1', 0,"
                         " '{\"role\":\"user\",\"time\":{\"created\":5}}');"
                         "INSERT INTO message VALUES ('m9', 'ses_v1', 9, 'not json')");
     },
     1700000001000, 1700000100000, "ses_v1"},
    {"OpenCode without a start, its messages in one table", AgentId::Opencode,
     [](const AgentHome& h) {
       // Messages with seq above 0 get 1700000250000 plus their seq, and seq 0 gets 5. The
       // earliest plausible message is therefore seq 1, at 1700000250001, which is the expected
       // start.
       write_opencode(h, "UPDATE session_v2 SET time_created = NULL WHERE id = 'ses_v2';"
                         "UPDATE session_message SET data = json_set(data, '$.time.created', 1700000250000 + seq)"
                         "  WHERE session_id = 'ses_v2' AND seq > 0;"
                         "UPDATE session_message SET data = json_set(data, '$.time.created', 5) WHERE seq = 0");
     },
     1700000250001, 1700000300000, "ses_v2"},
    {"OpenCode whose message table keeps no data", AgentId::Opencode,
     [](const AgentHome& h) {
       // With the message data gone, no message time can be read, and the expected times come from
       // the session row alone.
       write_opencode(h, "ALTER TABLE message DROP COLUMN data");
     },
     1700000200000, 1700000300000, "ses_v2"},
    // Store rows without a plausible recorded update were last updated at their latest
    // plausible turn.
    {"Copilot without a start or an update", AgentId::Copilot,
     [](const AgentHome& h) {
       // The new session has neither a start nor an update. Its turns use two text forms plus one
       // in 2100, so the start is the 10:01 turn and the update the 10:04 turn, and the 2100 turn
       // is passed over.
       write_copilot(h, "INSERT INTO sessions VALUES ('c1', '/w', NULL, 'S', NULL, NULL);"
                        "INSERT INTO turns VALUES (10, 'c1', 0, 'q', 'a', '2025-03-01 10:01:00'),"
                        " (11, 'c1', 1, 'q2', 'a2', '2025-03-01T10:04:00Z'),"
                        " (12, 'c1', 2, 'q3', 'a3', '2100-01-01 00:00:00')");
     },
     iso_ms("2025-03-01T10:01:00Z"), iso_ms("2025-03-01T10:04:00Z"), "c1", true},
    {"Copilot updated far ahead", AgentId::Copilot,
     [](const AgentHome& h) {
       // An update in 2100 is not plausible, so the latest plausible turn, 10:04, takes its place.
       write_copilot(h, "UPDATE sessions SET updated_at = '2100-01-01 00:00:00' WHERE id = 's-full'");
     },
     iso_ms("2025-03-01T10:00:00Z"), iso_ms("2025-03-01T10:04:00Z"), "s-full", true},
    {"OpenCode without an update", AgentId::Opencode,
     [](const AgentHome& h) {
       // The update falls back to a time the session's rows carry, and the listing must report
       // that same value.
       write_opencode(h, "UPDATE session SET time_updated = NULL WHERE id = 'ses_v1'");
     },
     1700000000000, 1700000002000, "ses_v1", true},
    {"OpenCode updated far ahead, its messages in one table", AgentId::Opencode,
     [](const AgentHome& h) {
       // Every message, seq 0 included, gets 1700000250000 plus its seq. The expected update is
       // the largest of these, not the far-ahead recorded update.
       write_opencode(h, "UPDATE session_v2 SET time_updated = 4102444800000 WHERE id = 'ses_v2';"
                         "UPDATE session_message SET data = json_set(data, '$.time.created', 1700000250000 + seq)"
                         "  WHERE session_id = 'ses_v2'");
     },
     1700000200000, 1700000250003, "ses_v2", true},
    {"OpenCode created after its update", AgentId::Opencode,
     [](const AgentHome& h) {
       // time_created is set past the update, so both times come out as that start.
       write_opencode(h, "UPDATE session SET time_created = 1700000200000 WHERE id = 'ses_v1'");
     },
     1700000200000, 1700000200000, "ses_v1"},
};

TEST(SessionTimes, CreatedIsNeverAfterUpdated) {
  // Without this order, the cases expecting kAsked and kAnswered could not tell message times from
  // the file time.
  ASSERT_LT(kAnswered, kFileTime);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    c.write(home);
    // Each case uses a fresh AgentHome, and the adapters are created only after the case has
    // written its files.
    const auto adapters = create_adapters();
    const AgentAdapter* adapter = nullptr;
    for (const auto& a : adapters) {
      // Only the first adapter of the case's agent is used; any later adapter of the same agent is
      // ignored.
      if (a->agent() == c.agent && adapter == nullptr) adapter = a.get();
    }
    ASSERT_NE(adapter, nullptr);
    SessionFileRef ref;
    // An empty id means the listing must hold exactly this one session; otherwise the session with
    // that id is looked up.
    if (*c.id == '\0') {
      const auto refs = adapter->list_session_files();
      ASSERT_EQ(refs.size(), 1u);
      ref = refs[0];
    } else {
      ref = testing::listed_with_id(*adapter, c.id);
    }
    // The listing's time is checked before any parsing, so the value comes from listing alone.
    if (c.stamped) {
      EXPECT_EQ(ref.mtime_ms, c.updated);
    }
    // Each meta is held both to the order rule and to the exact expected times.
    const auto check = [&c](const SessionMeta& meta) {
      EXPECT_LE(meta.created_at, meta.updated_at);
      EXPECT_EQ(meta.created_at, c.created);
      EXPECT_EQ(meta.updated_at, c.updated);
    };
    check(adapter->parse_session(ref).meta);
    // quick_meta may give nothing, or may leave this path out. Only when it covers the path must
    // its times match those of the full parse.
    if (const auto quick = adapter->quick_meta({ref}); quick && quick->contains(ref.path)) {
      SCOPED_TRACE("quick metadata");
      check(quick->at(ref.path));
    }
  }
}

}  // namespace
}  // namespace lirn
