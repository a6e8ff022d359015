// Valid JSON that a strict parser refuses, in every agent's own store: a string cut
// inside a surrogate pair and a number past a double must cost no message, nor must
// bytes that are not UTF-8 inside a string. And a damaged stamp, valid but no time a
// record can carry, must date no message.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/adapters/antigravity/antigravity.hpp"
#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/codex/codex.hpp"
#include "lirn/adapters/cursor/cursor.hpp"
#include "lirn/adapters/dsh/dsh.hpp"
#include "lirn/adapters/dsh/log_testing.hpp"
#include "lirn/adapters/gemini/gemini.hpp"
#include "lirn/adapters/grok/grok.hpp"
#include "lirn/adapters/hermes/hermes.hpp"
#include "lirn/adapters/kimi/kimi.hpp"
#include "lirn/adapters/kiro/kiro.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/opencode/opencode.hpp"
#include "lirn/adapters/pi/pi.hpp"
#include "lirn/adapters/qoder/qoder.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"

namespace lirn {
namespace {

constexpr int64_t kMtime = 1741000000000;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Form { File, Zstd, Store };

// One agent's fixture session, with a message text and a number member it reads.
struct OddAgent {
  const char* name;
  Form form;
  // Fixture files under tests/fixtures: one copied to `dest` (File; Zstd compresses
  // it), or SQL scripts run in order into the store at `dest` (Store). The last one
  // holds `text`.
  std::vector<const char*> fixtures;
  const char* dest;
  std::function<AdapterPtr(const testing::AgentHome&)> make;
  const char* session;  // native id
  const char* text;     // a message text as the fixture writes it
  // A member the adapter reads, as the fixture writes it; the one nearest after
  // `text`'s object is taken, else the first.
  const char* read_member;
  // The stamp the message holding `text` takes, as the fixture writes it (once), and a
  // damaged one in its place; none when that message carries no time of its own, or
  // when the store orders its messages by that time (a damaged one moves them).
  std::pair<const char*, const char*> stamp;
  // What the read member's absence changes in the texts (a tool input shown), if anything.
  std::pair<const char*, const char*> absent_shows = {"", ""};
};

const std::vector<OddAgent>& odd_agents() {
  static const std::vector<OddAgent> agents = {
      {"claude-code", Form::File, {"claude-code/projects/-home-dev-app/5f0c2a1e-login.jsonl"},
       ".claude/projects/-home-dev-app/5f0c2a1e-login.jsonl",
       [](const auto& home) { return std::make_unique<ClaudeAdapter>(home / ".claude/projects"); }, "5f0c2a1e-login",
       "Let me read it.", R"("input_tokens":10)",
       {R"("timestamp":"2025-03-01T10:00:02.000Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"codex", Form::File, {"codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl"},
       ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl",
       [](const auto& home) {
         return std::make_unique<CodexAdapter>(home / ".codex/sessions", home / ".codex/archived_sessions",
                                               home / ".codex/state_5.sqlite");
       },
       "0195a1b2-main", "Fixed: the check now uses user.ok.", R"("total_tokens":250)",
       {R"("timestamp":"2025-03-01T10:00:30.000Z","type":"response_item")",
        R"("timestamp":"1970-01-01T00:00:00.005Z","type":"response_item")"}},
      {"codex zstd", Form::Zstd, {"codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl"},
       ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl.zst",
       [](const auto& home) {
         return std::make_unique<CodexAdapter>(home / ".codex/sessions", home / ".codex/archived_sessions",
                                               home / ".codex/state_5.sqlite");
       },
       "0195a1b2-main", "Fixed: the check now uses user.ok.", R"("total_tokens":250)", {}},
      {"qoder", Form::File, {"qoder/projects/-home-dev-app/sess-main.jsonl"},
       ".qoder/projects/-home-dev-app/sess-main.jsonl",
       [](const auto& home) { return std::make_unique<QoderAdapter>(home / ".qoder/projects"); }, "sess-main", "Done.",
       R"("total_tokens":100)", {R"("timestamp":"2025-03-01T10:00:30Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"cursor", Form::File, {"cursor/agent-transcripts/7c1d-conv/7c1d2e3f.jsonl"},
       ".cursor/projects/home-dev-app/agent-transcripts/7c1d-conv/7c1d2e3f.jsonl",
       [](const auto& home) { return std::make_unique<CursorAdapter>(home / ".cursor/projects"); }, "7c1d2e3f",
       "Looking at the auth code.", R"("path":"src/auth.ts")", {},
       {"read_file src/auth.ts", R"(read_file {"path":null})"}},
      {"gemini", Form::File, {"gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-4b8e.jsonl"},
       ".gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-4b8e.jsonl",
       [](const auto& home) { return std::make_unique<GeminiAdapter>(home / ".gemini/tmp", home / ".gemini/projects.json"); },
       "session-2025-03-01T10-00-4b8e", "The token check is inverted.", R"("input":900)",
       {R"("timestamp":"2025-03-01T10:01:00.000Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"pi", Form::File, {"pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_0b1c2d3e-login.jsonl"},
       ".pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_0b1c2d3e-login.jsonl",
       [](const auto& home) { return std::make_unique<PiAdapter>(AgentId::Pi, home / ".pi/agent/sessions"); },
       "0b1c2d3e-login", "Fixed: the handler now awaits the session.", R"("totalTokens":340)",
       {R"("timestamp":"2025-03-01T10:00:09.000Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"omp", Form::File, {"omp/agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-7a.jsonl"},
       ".omp/agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-7a.jsonl",
       [](const auto& home) { return std::make_unique<PiAdapter>(AgentId::Omp, home / ".omp/agent/sessions"); },
       "omp-7a", "Added the flag.", R"("totalTokens":77)",
       {R"("timestamp":"2025-04-01T09:00:03.000Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"kimi", Form::File, {"kimi-current/sessions/9c1e/session_20250310_upload/agents/main/wire.jsonl"},
       ".kimi-code/sessions/9c1e/session_20250310_upload/agents/main/wire.jsonl",
       [](const auto& home) {
         return std::make_unique<KimiAdapter>(home / ".kimi-code/sessions", home / ".kimi-code/session_index.jsonl");
       },
       "session_20250310_upload", "It fails on a timeout; raising it.", R"("time":1741600005000)",
       {R"("time":1741600005000)", R"("time":5)"}},
      {"kiro", Form::File, {"kiro/sessions/cli/2025/03/4c1e-flaky.jsonl"}, ".kiro/sessions/cli/2025/03/4c1e-flaky.jsonl",
       [](const auto& home) { return std::make_unique<KiroAdapter>(home / ".kiro/sessions/cli"); }, "4c1e-flaky",
       "It depends on the clock.", R"("timestamp":1740823230.5)", {}},
      {"dsh", Form::File, {"dsh/session.jsonl"}, ".dsh/sessions/g/login/session.jsonl",
       [](const auto& home) { return std::make_unique<DshAdapter>(home / ".dsh/sessions"); }, "ses-login",
       "The redirect is missing.", R"("inputTokens":50)",
       {R"("time":1741000003000)", R"("time":5)"}},
      {"dsh zstd", Form::Zstd, {"dsh/session.jsonl"}, ".dsh/sessions/g/login/session.jsonl.zstd",
       [](const auto& home) { return std::make_unique<DshAdapter>(home / ".dsh/sessions"); }, "ses-login",
       "The redirect is missing.", R"("inputTokens":50)", {}},
      {"grok", Form::File, {"grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl"},
       ".grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl",
       [](const auto& home) { return std::make_unique<GrokAdapter>(home / ".grok/sessions", home / ".grok"); }, "s-main",
       "ired.", R"("timestamp":"2025-03-01T10:00:03Z")",
       {R"("timestamp":"2025-03-01T10:00:01Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"openclaw", Form::File, {"openclaw/agents/main/sessions/7d1e-main.jsonl"},
       ".openclaw/agents/main/sessions/7d1e-main.jsonl",
       [](const auto& home) { return std::make_unique<OpenclawAdapter>(home / ".openclaw/agents"); }, "7d1e-main",
       "Moved the standup to 10:00.", R"("totalTokens":2400)",
       {R"("timestamp":"2026-03-08T13:05:03.000Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"openclaw store", Form::Store, {"openclaw/schema.sql", "openclaw/rows.sql"},
       ".openclaw/agents/work/agent/openclaw-agent.sqlite",
       [](const auto& home) { return std::make_unique<OpenclawAdapter>(home / ".openclaw/agents"); }, "w-root",
       "Here is the draft.", R"("timestamp":"2026-03-08T12:01:00Z")",
       {R"("timestamp":"2026-03-08T12:01:00Z")", R"("timestamp":"1970-01-01T00:00:00.005Z")"}},
      {"opencode", Form::Store, {"opencode/session.sql", "opencode/session_v2.sql", "opencode/rows.sql"}, "opencode.db",
       [](const auto& home) { return std::make_unique<OpencodeAdapter>(std::vector<std::string>{home / "opencode.db"}); },
       "ses_v1", "A missing header.", R"("created":1700000002000)",
       {R"("created":1700000002000)", R"("created":5)"}},
      {"hermes", Form::Store, {"hermes/root.sql"}, ".hermes/state.db",
       [](const auto& home) { return std::make_unique<HermesAdapter>(std::vector<std::string>{home / ".hermes/state.db"}); },
       "h-main", "Found it", R"("name":"read")", {}, {"read /a", "tool /a"}},
  };
  return agents;
}

// One kind of odd JSON, written into the fixture as an edit.
struct OddCase {
  const char* name;
  const char* written_after_text;  // put after the message text, inside its string
  std::string read_after_text;     // what the message text then reads
  enum { None, ReadMember, UnreadMember } number = None;  // where 1e400 goes
  // A member no reader reads, put first in every record of a file (in a store, in the
  // record that holds the text); it must change nothing.
  const char* in_every_record = nullptr;
};

const OddCase kCases[] = {
    {"a lone high surrogate", R"( \ud83d)", " " + kReplacement},
    {"a lone low surrogate", R"( \udc00 kept)", " " + kReplacement + " kept"},
    {"1e400 in a member that is read", "", "", OddCase::ReadMember},
    {"1e400 in a member that is not read", "", "", OddCase::UnreadMember},
    {"bytes that are not UTF-8", " \xFF\xFE", " " + kReplacement + kReplacement},
    {"a cut sequence, an overlong, an encoded surrogate",
     " \xE2\x82 \xC0\xAF \xED\xA0\x80 kept \xF0\x9F\x98",
     " " + kReplacement + " " + kReplacement + kReplacement + " " + kReplacement + kReplacement + kReplacement +
         " kept " + kReplacement},
    {"bytes that are not UTF-8 in every record", "", "", OddCase::None, "\"lirnNotRead\":\"\xFF\xFE\""},
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `member` put first in the object that opens at `text[brace]`.
void insert_member(std::string& text, size_t brace, std::string_view member) {
  text.insert(brace + 1, std::string(member) + (text[brace + 1] == '}' ? "" : ","));
}

// The fixture text with `c` written into it.
std::string edited(const OddAgent& agent, const OddCase& c, std::string text) {
  const size_t at = text.find(agent.text);
  EXPECT_NE(at, std::string::npos) << agent.name;
  const size_t object = text.rfind('{', at);  // the object that holds the text
  if (c.number == OddCase::UnreadMember) text.insert(object + 1, R"("lirnNotRead":1e400,)");
  if (c.number == OddCase::ReadMember) {
    const std::string_view member = agent.read_member;
    size_t found = text.find(member, object);
    if (found == std::string::npos) found = text.find(member);
    EXPECT_NE(found, std::string::npos) << agent.name;
    const size_t value = member.find(':') + 1;
    text.replace(found + value, member.size() - value, "1e400");
  }
  replace_all(text, agent.text, std::string(agent.text) + c.written_after_text);
  if (c.in_every_record == nullptr) return text;
  if (agent.form == Form::Store) {
    insert_member(text, object, c.in_every_record);
    return text;
  }
  std::vector<size_t> lines{0};
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) lines.push_back(nl + 1);
  for (auto start = lines.rbegin(); start != lines.rend(); ++start) {
    if (*start < text.size() && text[*start] == '{') insert_member(text, *start, c.in_every_record);
  }
  return text;
}

// Fills `home` with the agent's fixture, edited by `edit`.
void fill(const testing::AgentHome& home, const OddAgent& agent, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> texts;
  for (const char* fixture : agent.fixtures) texts.push_back(fs::read_file(testing::fixture_path(fixture)));
  texts.back() = edit(std::move(texts.back()));
  if (agent.form == Form::File) {
    home.write(agent.dest, texts.back(), kMtime);
    return;
  }
  if (agent.form == Form::Zstd) {
    home.write(agent.dest, dsh::testing::zstd_compress(texts.back()), kMtime);
    return;
  }
  std::filesystem::create_directories(std::filesystem::path(home / agent.dest).parent_path());
  auto conn = sql::Connection::open(home / agent.dest, sql::OpenMode::ReadWriteCreate);
  for (const auto& sql : texts) conn.exec(sql);
  conn.close();
}

// What both parses give, as the texts a reader and the index see.
struct Read {
  std::vector<std::string> messages;
  std::vector<std::string> units;
  uint32_t transcript_unknown = 0;
  uint32_t session_unknown = 0;
  std::string title;
  std::string project;  // path and name
  // The time of the first message, and of the first index unit, holding the agent's text.
  std::optional<int64_t> text_time;
  std::optional<int64_t> text_unit_time;
};

Read read_session(const OddAgent& agent, const std::function<std::string(std::string)>& edit) {
  testing::AgentHome home;
  fill(home, agent, edit);
  const AdapterPtr adapter = agent.make(home);
  const SessionFileRef ref = testing::listed_with_id(*adapter, agent.session);
  Read out;
  if (ref.path.empty()) return out;
  try {
    const ParsedTranscript transcript = adapter->parse_transcript(ref);
    bool found = false;
    for (const auto& m : transcript.messages) {
      out.messages.push_back(m.text);
      if (!found && m.text.find(agent.text) != std::string::npos) {
        out.text_time = m.timestamp;
        found = true;
      }
    }
    out.transcript_unknown = transcript.unknown_lines;
    const ParsedSession session = adapter->parse_session(ref);
    found = false;
    for (const auto& u : session.units) {
      out.units.push_back(u.text);
      if (!found && u.text.find(agent.text) != std::string::npos) {
        out.text_unit_time = u.ts;
        found = true;
      }
    }
    out.session_unknown = session.unknown_lines;
    out.title = session.meta.title;
    out.project = session.meta.project_path + " | " + session.meta.project_name;
  } catch (const std::exception& e) {
    ADD_FAILURE() << agent.name << ": " << e.what();
  }
  return out;
}

// Every message of the untouched fixture is there, its text carrying what was written
// after it, no more lines are unreadable than before, and the session keeps its title
// and project.
TEST(OddJson, EveryAgentKeepsTheMessage) {
  for (const auto& agent : odd_agents()) {
    const Read plain = read_session(agent, [](std::string text) { return text; });
    bool shown = false;
    for (const auto& m : plain.messages) shown = shown || m.find(agent.text) != std::string::npos;
    if (!shown) {
      ADD_FAILURE() << agent.name << ": the fixture's text is not in a message";
      continue;
    }
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(agent.name) + ", " + c.name);
      const Read odd = read_session(agent, [&](std::string text) { return edited(agent, c, std::move(text)); });
      Read want = plain;
      replace_all(want.title, agent.text, agent.text + c.read_after_text);
      for (auto* texts : {&want.messages, &want.units}) {
        for (auto& t : *texts) {
          replace_all(t, agent.text, agent.text + c.read_after_text);
          if (c.number == OddCase::ReadMember && *agent.absent_shows.first != '\0') {
            replace_all(t, agent.absent_shows.first, agent.absent_shows.second);
          }
        }
      }
      EXPECT_EQ(odd.messages, want.messages);
      EXPECT_EQ(odd.units, want.units);
      EXPECT_EQ(odd.transcript_unknown, plain.transcript_unknown);
      EXPECT_EQ(odd.session_unknown, plain.session_unknown);
      EXPECT_EQ(odd.title, want.title);
      EXPECT_EQ(odd.project, want.project);
    }
  }
}

// A file beside a session, or a store's column, whose JSON gives the session's title,
// project or subagents.
struct OddSideFile {
  const char* name;
  // Fixture files copied to their place in the home; a ".sql" one is run into the
  // store at its place instead.
  std::vector<std::pair<const char*, const char*>> files;
  size_t edited;       // the file that holds `needle`
  const char* needle;  // a text of one of its strings, as written there
  std::function<AdapterPtr(const testing::AgentHome&)> make;
  const char* session;  // native id
  // Where another record of the file states the fact the needle's string gives as
  // written, what the facts show: that one stands, not the one the mend rewrote.
  const char* stated_elsewhere = nullptr;
};

// What a session's metadata and subagents show.
std::string side_facts(const OddSideFile& row, const std::string& written_after_needle) {
  testing::AgentHome home;
  for (size_t i = 0; i < row.files.size(); ++i) {
    const auto& [fixture, dest] = row.files[i];
    std::string text = fs::read_file(testing::fixture_path(fixture));
    if (i == row.edited) {
      const size_t at = text.find(row.needle);
      EXPECT_NE(at, std::string::npos) << row.name;
      if (at != std::string::npos) text.insert(at + std::string_view(row.needle).size(), written_after_needle);
    }
    if (!std::string_view(fixture).ends_with(".sql")) {
      home.write(dest, text, kMtime);
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(home / dest).parent_path());
    auto conn = sql::Connection::open(home / dest, sql::OpenMode::ReadWriteCreate);
    conn.exec(text);
    conn.close();
  }
  const AdapterPtr adapter = row.make(home);
  const SessionFileRef ref = testing::listed_with_id(*adapter, row.session);
  if (ref.path.empty()) return "not listed";
  try {
    const SessionMeta meta = adapter->parse_session(ref).meta;
    std::string out = meta.title + " | " + meta.project_path + " | " + meta.project_name;
    for (const auto& sub : adapter->parse_transcript(ref).sidechains) out += " | " + sub.description.value_or("-");
    return out;
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

// Bytes that are not UTF-8 in a string of such JSON read as the replacement character
// written in their place would, and cost none of the file's other facts; where another
// record states the fact as written, that one stands.
TEST(OddJson, SideFilesAndStoreColumnsReadStringsThatAreNotUtf8) {
  const OddSideFile rows[] = {
      {"claude-code subagent meta",
       {{"claude-code/projects/-home-dev-app/5f0c2a1e-login.jsonl", ".claude/projects/-home-dev-app/5f0c2a1e-login.jsonl"},
        {"claude-code/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.jsonl",
         ".claude/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.jsonl"},
        {"claude-code/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.meta.json",
         ".claude/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.meta.json"}},
       2, "Check tests", [](const auto& home) { return std::make_unique<ClaudeAdapter>(home / ".claude/projects"); },
       "5f0c2a1e-login"},
      {"kiro sidecar",
       {{"kiro/sessions/cli/2025/03/4c1e-flaky.jsonl", ".kiro/sessions/cli/2025/03/4c1e-flaky.jsonl"},
        {"kiro/sessions/cli/2025/03/4c1e-flaky.json", ".kiro/sessions/cli/2025/03/4c1e-flaky.json"}},
       1, "Fix the flaky login test",
       [](const auto& home) { return std::make_unique<KiroAdapter>(home / ".kiro/sessions/cli"); }, "4c1e-flaky"},
      {"kimi state",
       {{"kimi-current/sessions/9c1e/session_20250310_upload/agents/main/wire.jsonl",
         ".kimi-code/sessions/9c1e/session_20250310_upload/agents/main/wire.jsonl"},
        {"kimi-current/sessions/9c1e/session_20250310_upload/state.json",
         ".kimi-code/sessions/9c1e/session_20250310_upload/state.json"}},
       1, "Flaky upload test",
       [](const auto& home) {
         return std::make_unique<KimiAdapter>(home / ".kimi-code/sessions", home / ".kimi-code/session_index.jsonl");
       },
       "session_20250310_upload"},
      {"kimi session index",
       {{"kimi/sessions/3f2a9c/session_20250301_login/agents/main/wire.jsonl",
         ".kimi/sessions/3f2a9c/session_20250301_login/agents/main/wire.jsonl"},
        {"kimi/sessions/3f2a9c/session_20250301_login/state.json",
         ".kimi/sessions/3f2a9c/session_20250301_login/state.json"},
        {"kimi/session_index.jsonl", ".kimi/session_index.jsonl"}},
       2, "/home/dev/web",
       [](const auto& home) {
         return std::make_unique<KimiAdapter>(home / ".kimi/sessions", home / ".kimi/session_index.jsonl");
       },
       "session_20250301_login", "Login redirect | /home/dev/old | old"},
      {"grok summary",
       {{"grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl", ".grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl"},
        {"grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/summary.json", ".grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/summary.json"}},
       1, "Fix the login bug",
       [](const auto& home) { return std::make_unique<GrokAdapter>(home / ".grok/sessions", home / ".grok"); }, "s-main"},
      {"gemini projects",
       {{"gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-4b8e.jsonl",
         ".gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-4b8e.jsonl"},
        {"gemini/projects.json", ".gemini/projects.json"}},
       1, "/home/dev/app",
       [](const auto& home) { return std::make_unique<GeminiAdapter>(home / ".gemini/tmp", home / ".gemini/projects.json"); },
       "session-2025-03-01T10-00-4b8e"},
      {"openclaw session index",
       {{"openclaw/agents/main/sessions/7d1e-main.jsonl", ".openclaw/agents/main/sessions/7d1e-main.jsonl"},
        {"openclaw/agents/main/sessions/sessions.json", ".openclaw/agents/main/sessions/sessions.json"}},
       1, "Morning briefing",
       [](const auto& home) { return std::make_unique<OpenclawAdapter>(home / ".openclaw/agents"); }, "7d1e-main"},
      {"antigravity workspace column",
       {{"antigravity/store.sql", ".gemini/antigravity-cli/conversation_summaries.db"}}, 0, "/home/u/my",
       [](const auto& home) {
         return std::make_unique<AntigravityAdapter>(home / ".gemini/antigravity-cli/conversation_summaries.db");
       },
       "c-main"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string plain = side_facts(row, "");
    const std::string want = side_facts(row, kReplacement + kReplacement);
    EXPECT_NE(want, plain) << "the needle shows nowhere";
    EXPECT_EQ(side_facts(row, "\xFF\xFE"), row.stated_elsewhere ? row.stated_elsewhere : want);
  }
}

// A stamp before 1990 is no time a record can carry: the message it came with keeps
// its place and text but shows, and is indexed with, no time.
TEST(OddJson, ADamagedStampDatesNoMessage) {
  for (const auto& agent : odd_agents()) {
    if (agent.stamp.first == nullptr) continue;
    SCOPED_TRACE(agent.name);
    const Read plain = read_session(agent, [](std::string text) { return text; });
    if (!plain.text_time) {
      ADD_FAILURE() << "the fixture's message has no time";
      continue;
    }
    EXPECT_EQ(plain.text_unit_time, plain.text_time);
    const Read damaged = read_session(agent, [&](std::string text) {
      const size_t at = text.find(agent.stamp.first);
      EXPECT_NE(at, std::string::npos);
      EXPECT_EQ(text.find(agent.stamp.first, at + 1), std::string::npos) << "the stamp is written more than once";
      if (at != std::string::npos) text.replace(at, std::string_view(agent.stamp.first).size(), agent.stamp.second);
      return text;
    });
    EXPECT_EQ(damaged.messages, plain.messages);
    EXPECT_EQ(damaged.text_time, std::nullopt);
    EXPECT_EQ(damaged.text_unit_time, std::nullopt);
  }
}

}  // namespace
}  // namespace lirn
