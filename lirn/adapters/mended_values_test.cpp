// A string the mend rewrote (bytes that are not UTF-8 read as U+FFFD) stands for bytes
// that were lost: it never names a session, never finds one, and never outranks the same
// fact a record states as written.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/codex/codex.hpp"
#include "lirn/adapters/dsh/dsh.hpp"
#include "lirn/adapters/gemini/gemini.hpp"
#include "lirn/adapters/grok/grok.hpp"
#include "lirn/adapters/kimi/kimi.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/pi/pi.hpp"
#include "lirn/adapters/qoder/qoder.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn {
namespace {

// Written as every file's mtime. The second session of a pair gets one second more.
constexpr int64_t kMtime = 1741000000000;
// The UTF-8 bytes of the replacement character, which the mend writes in place of each byte that
// is not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using MakeAdapter = std::function<AdapterPtr(const testing::AgentHome&)>;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // matched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The keys of every session `adapter` lists, as their parses give them, sorted.
std::vector<std::string> parsed_keys(const AgentAdapter& adapter) {
  // Keys are taken from parse_session, not from the listing, so they show what the parse decided
  // after reading the id. Sorting makes the comparison independent of listing order.
  std::vector<std::string> keys;
  for (const auto& ref : adapter.list_session_files()) keys.push_back(adapter.parse_session(ref).meta.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An agent whose session key is taken from an id its files hold.
struct IdRow {
  const char* name;
  // One session's file, its id written as "@ID@".
  std::string text;
  // Where two such sessions go in the home.
  const char* first;
  const char* second;
  // Builds the agent's adapter with its roots placed inside the given test home.
  MakeAdapter make;
  // The keys of the two when their ids are damaged: named by their files, as a session
  // without an id is.
  std::vector<std::string> fallback_keys;
};

// Rows for pi, omp, gemini and dsh. pi and omp share PiAdapter with different agent ids and roots.
// Each fallback key is the agent name plus what the adapter takes from the path: for pi and omp
// the text after the timestamp and underscore, for gemini the file stem, and for dsh the folder
// holding session.jsonl.
std::vector<IdRow> id_rows() {
  return {
      {"pi",
       "{\"type\":\"session\",\"version\":3,\"id\":\"@ID@\",\"timestamp\":\"2025-03-01T10:00:00.000Z\","
       "\"cwd\":\"/home/dev/app\"}\n"
       "{\"type\":\"message\",\"timestamp\":\"2025-03-01T10:00:01.000Z\",\"message\":{\"role\":\"user\","
       "\"content\":\"hello\"}}\n",
       ".pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_file0.jsonl",
       ".pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_file1.jsonl",
       [](const auto& home) { return std::make_unique<PiAdapter>(AgentId::Pi, home / ".pi/agent/sessions"); },
       {"pi:file0", "pi:file1"}},
      {"omp",
       "{\"type\":\"session\",\"version\":3,\"id\":\"@ID@\",\"timestamp\":\"2025-04-01T09:00:00.000Z\","
       "\"cwd\":\"/home/dev/tool\"}\n"
       "{\"type\":\"message\",\"timestamp\":\"2025-04-01T09:00:01.000Z\",\"message\":{\"role\":\"user\","
       "\"content\":\"hello\"}}\n",
       ".omp/agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-a.jsonl",
       ".omp/agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-b.jsonl",
       [](const auto& home) { return std::make_unique<PiAdapter>(AgentId::Omp, home / ".omp/agent/sessions"); },
       {"omp:omp-a", "omp:omp-b"}},
      {"gemini",
       "{\"sessionId\":\"@ID@\",\"projectHash\":\"ab12\",\"startTime\":\"2025-03-01T10:00:00.000Z\","
       "\"lastUpdated\":\"2025-03-01T10:04:00.000Z\",\"kind\":\"main\"}\n"
       "{\"id\":\"m1\",\"type\":\"user\",\"timestamp\":\"2025-03-01T10:00:05.000Z\",\"content\":[{\"text\":\"hello\"}]}\n",
       ".gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-aaaa.jsonl",
       ".gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-bbbb.jsonl",
       [](const auto& home) { return std::make_unique<GeminiAdapter>(home / ".gemini/tmp", home / ".gemini/projects.json"); },
       {"gemini:session-2025-03-01T10-00-aaaa", "gemini:session-2025-03-01T10-00-bbbb"}},
      {"dsh",
       "{\"type\":\"session\",\"id\":\"@ID@\",\"cwd\":\"/home/dev/shop\",\"createdAt\":1741000000000,"
       "\"time\":1741000000000}\n"
       "{\"type\":\"user/message\",\"time\":1741000002000,\"data\":{\"content\":[{\"type\":\"text\","
       "\"text\":\"hello\"}],\"source\":{\"kind\":\"user\"}}}\n",
       ".dsh/sessions/g/one/session.jsonl", ".dsh/sessions/g/two/session.jsonl",
       [](const auto& home) { return std::make_unique<DshAdapter>(home / ".dsh/sessions"); }, {"dsh:one", "dsh:two"}},
  };
}

// Two sessions whose ids differ only in bytes that are not UTF-8 stay two, each named
// by its file; one damaged id leaves the key the file gives, not one no file names.
TEST(MendedValues, AnIdTheMendRewroteNamesNoSession) {
  // For each agent, three separate homes are built in turn. The first has two ids that differ only
  // in a bad byte, the second has one id with a bad byte, and the third has an id whose U+FFFD is
  // written as real text.
  for (const auto& row : id_rows()) {
    SCOPED_TRACE(row.name);
    const auto with_id = [&](const std::string& id) {
      std::string text = row.text;
      // Substitutes the id into the row's template. On their own, the bytes 0xFF and 0xFE are not
      // valid UTF-8, so the reader mends each into U+FFFD.
      replace_all(text, "@ID@", id);
      return text;
    };
    {
      testing::AgentHome home;
      home.write(row.first, with_id("dup\xFF"), kMtime);
      home.write(row.second, with_id("dup\xFE"), kMtime + 1000);
      // Both ids mend to the same text, "dup" followed by U+FFFD. Keying by that text would merge
      // two sessions into one, so each must fall back to its file's name.
      EXPECT_EQ(parsed_keys(*row.make(home)), row.fallback_keys);
    }
    {
      testing::AgentHome home;
      home.write(row.first, with_id("s-1\xFF"), kMtime);
      // A lone damaged id falls back as well, so no key carries text that the file never stated.
      EXPECT_EQ(parsed_keys(*row.make(home)), std::vector<std::string>{row.fallback_keys[0]});
    }
    {
      // An id read as written still names the session, U+FFFD and all.
      testing::AgentHome home;
      // Here U+FFFD is written as its real UTF-8 bytes. That is ordinary text, not a mend, so it
      // stays in the key.
      home.write(row.first, with_id("s-1" + kReplacement), kMtime);
      // The agent prefix is the part of the fallback key before its colon, for example "pi" from
      // "pi:file0".
      const std::string agent = row.fallback_keys[0].substr(0, row.fallback_keys[0].find(':'));
      EXPECT_EQ(parsed_keys(*row.make(home)), std::vector<std::string>{agent + ":s-1" + kReplacement});
    }
  }
}

// A session another file names by id: a subagent's parent, a folder listed for an id.
TEST(MendedValues, AnIdTheMendRewroteFindsNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // home path, content
    MakeAdapter make;
    // Turns the adapter into one comparable string: the found project folder, or the list of
    // parent links.
    std::function<std::string(const AgentAdapter&)> found;  // what the lookup gives
    // The intact layout is the same files with both bad bytes removed everywhere.
    std::string intact;                                    // with "\xFF" and "\xFE" left out of paths and files
    std::string damaged;
  };
  // Used for the index lookups: the project folder of the single listed session, or a marker
  // string when the listing does not give exactly one session.
  const auto project = [](const AgentAdapter& adapter) {
    const auto refs = adapter.list_session_files();
    return refs.size() == 1 ? adapter.parse_session(refs[0]).meta.project_path : std::string("not one session");
  };
  // Used for the subagent lookup: every child-to-parent link joined into one string, so that both
  // which links exist and how many are checked.
  const auto links = [](const AgentAdapter& adapter) {
    std::string out;
    for (const auto& [child, parent] : adapter.parent_links()) out += child + " -> " + parent + "; ";
    return out;
  };
  // Intact grok meta links both the child id and s-sub to s-par. Damaged, no link names the mended
  // parent or child, and s-sub links to s-main, the session folder holding it. For kimi and
  // gemini, the damaged folder name and the damaged index id differ in their bytes but mend alike.
  // The empty expected project shows they must not be matched.
  const Case cases[] = {
      {"grok subagent meta",
       {{".grok/sessions/%2Fhome%2Fdev%2Fapp/.cwd", "/home/dev/app"},
        {".grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl", "{}\n"},
        {".grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/subagents/a1/meta.json",
         "{\"parent_session_id\":\"s-par\xFF\",\"child_session_id\":\"s-kid\xFF\",\"subagent_id\":\"s-sub\"}"}},
       [](const auto& home) { return std::make_unique<GrokAdapter>(home / ".grok/sessions", home / ".grok"); }, links,
       "grok:s-kid -> grok:s-par; grok:s-sub -> grok:s-par; ", "grok:s-sub -> grok:s-main; "},
      // The folder's name and the id naming it differ, but read alike once made text.
      {"kimi session index",
       {{".kimi-code/sessions/9c1e/session_a\xFE/agents/main/wire.jsonl",
         "{\"type\":\"turn.prompt\",\"time\":1741600001000,\"input\":[{\"type\":\"text\",\"text\":\"hi\"}]}\n"},
        {".kimi-code/session_index.jsonl", "{\"sessionId\":\"session_a\xFF\",\"workDir\":\"/home/dev/other\"}\n"}},
       [](const auto& home) {
         return std::make_unique<KimiAdapter>(home / ".kimi-code/sessions", home / ".kimi-code/session_index.jsonl");
       },
       project, "/home/dev/other", ""},
      {"gemini projects",
       {{".gemini/tmp/app-3f2a\xFE/chats/session-2025-03-01T10-00-aaaa.jsonl",
         "{\"id\":\"m1\",\"type\":\"user\",\"timestamp\":\"2025-03-01T10:00:05.000Z\",\"content\":\"hi\"}\n"},
        {".gemini/projects.json", "{\"projects\":{\"/home/dev/app\":\"app-3f2a\xFF\"}}"}},
       [](const auto& home) { return std::make_unique<GeminiAdapter>(home / ".gemini/tmp", home / ".gemini/projects.json"); },
       project, "/home/dev/app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice over a fresh home: first with the bytes 0xFF and 0xFE stripped, then
    // with them kept.
    for (const bool damaged : {false, true}) {
      testing::AgentHome home;
      for (const auto& [where, content] : c.files) {
        std::string path = where, text = content;
        // Paths are stripped as well as contents, because the kimi and gemini cases put the bad
        // bytes into folder names.
        for (std::string* s : {&path, &text}) {
          if (!damaged) replace_all(*s, "\xFF", "");
          if (!damaged) replace_all(*s, "\xFE", "");
        }
        home.write(path, text, kMtime);
      }
      const AdapterPtr adapter = c.make(home);
      // The same lookup must give the intact answer when the bytes are gone and the damaged answer
      // when they stay.
      EXPECT_EQ(c.found(*adapter), damaged ? c.damaged : c.intact) << (damaged ? "damaged" : "intact");
    }
  }
}

// A fact two records of a session state: each written as "@A@" and "@B@" in turn.
struct FactRow {
  const char* name;
  // A template holding @A@ and @B@ that becomes one session file once the two values are
  // substituted.
  std::string text;
  // The home path the session file is written to, inside the adapter's root.
  const char* dest;
  MakeAdapter make;
  // Picks the compared fact out of a parsed session's metadata.
  std::function<std::string(const SessionMeta&)> fact;
  const char* a;  // the values the two records state when read as written
  const char* b;
  bool first_wins;  // the fact's rule when both are read as written
};

// Each of these renders one fact as a string. A missing branch or model reads "(none)", so an
// absent value can be told apart from an empty one.
std::string project(const SessionMeta& m) { return m.project_path; }
std::string branch(const SessionMeta& m) { return m.git_branch.value_or("(none)"); }
std::string model(const SessionMeta& m) { return m.model.value_or("(none)"); }
std::string title(const SessionMeta& m) { return m.title; }

std::vector<FactRow> fact_rows() {
  // The claude-code and qoder rows use the same record builders. Their rows differ only in which
  // record wins for the folder.
  const auto claude = [](const auto& home) { return std::make_unique<ClaudeAdapter>(home / ".claude/projects"); };
  const char* claude_dest = ".claude/projects/-home-dev-app/5f0c2a1e-facts.jsonl";
  // A user record with extra members spliced in. The timestamp's seconds digit is the uuid without
  // its first letter, so "u1" is at 10:00:01 and "u3" at 10:00:03.
  const auto claude_user = [](const std::string& uuid, const std::string& parent, const std::string& members) {
    return "{\"type\":\"user\",\"uuid\":\"" + uuid + "\",\"parentUuid\":" + parent + "," + members +
           ",\"timestamp\":\"2025-03-01T10:00:0" + uuid.substr(1) + "Z\",\"message\":{\"role\":\"user\","
           "\"content\":\"question " + uuid + "\"}}\n";
  };
  // An assistant reply that carries a model. Its message id is "m" followed by the uuid, and
  // parentUuid links it to the prompt it answers.
  const auto claude_reply = [](const std::string& uuid, const std::string& parent, const std::string& model) {
    return "{\"type\":\"assistant\",\"uuid\":\"" + uuid + "\",\"parentUuid\":\"" + parent +
           "\",\"timestamp\":\"2025-03-01T10:00:0" + uuid.substr(1) + "Z\",\"message\":{\"id\":\"m" + uuid +
           "\",\"role\":\"assistant\",\"model\":\"" + model + "\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n";
  };
  const auto codex = [](const auto& home) {
    return std::make_unique<CodexAdapter>(home / ".codex/sessions", home / ".codex/archived_sessions",
                                          home / ".codex/state_5.sqlite");
  };
  const char* codex_dest = ".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-facts.jsonl";
  // A single user prompt appended after the codex metadata records, so each codex session has a
  // message.
  const std::string codex_prompt =
      "{\"timestamp\":\"2025-03-01T10:00:09.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
      "\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"hello\"}]}}\n";
  const auto qoder = [](const auto& home) { return std::make_unique<QoderAdapter>(home / ".qoder/projects"); };
  const char* qoder_dest = ".qoder/projects/-home-dev-app/sess-facts.jsonl";
  const auto gemini = [](const auto& home) {
    return std::make_unique<GeminiAdapter>(home / ".gemini/tmp", home / ".gemini/projects.json");
  };
  const char* gemini_dest = ".gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-facts.jsonl";
  // @SUMMARY@ marks where the title row splices a summary member into the header. The model row
  // removes the marker instead.
  const std::string gemini_head =
      "{\"sessionId\":\"g-facts\",\"startTime\":\"2025-03-01T10:00:00.000Z\",\"kind\":\"main\"@SUMMARY@}\n"
      "{\"id\":\"m1\",\"type\":\"user\",\"timestamp\":\"2025-03-01T10:00:05.000Z\",\"content\":\"hello\"}\n";
  const auto pi = [](const auto& home) { return std::make_unique<PiAdapter>(AgentId::Pi, home / ".pi/agent/sessions"); };
  const char* pi_dest = ".pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_p-facts.jsonl";
  const std::string pi_head =
      "{\"type\":\"session\",\"version\":3,\"id\":\"p-facts\",\"timestamp\":\"2025-03-01T10:00:00.000Z\","
      "\"cwd\":\"/home/dev/app\"}\n"
      "{\"type\":\"message\",\"timestamp\":\"2025-03-01T10:00:01.000Z\",\"message\":{\"role\":\"user\","
      "\"content\":\"hello\"}}\n";
  // Each call adds an assistant reply carrying the model and then another user prompt, so the two
  // replies sit in separate turns.
  const auto pi_reply = [](const std::string& model) {
    return "{\"type\":\"message\",\"timestamp\":\"2025-03-01T10:00:02.000Z\",\"message\":{\"role\":\"assistant\","
           "\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"model\":\"" + model + "\"}}\n"
           "{\"type\":\"message\",\"timestamp\":\"2025-03-01T10:00:03.000Z\",\"message\":{\"role\":\"user\","
           "\"content\":\"more\"}}\n";
  };
  const auto dsh = [](const auto& home) { return std::make_unique<DshAdapter>(home / ".dsh/sessions"); };
  const char* dsh_dest = ".dsh/sessions/g/facts/session.jsonl";
  // A dsh header with the given folder. The folder row writes two headers, one before the prompt
  // and one after it.
  const auto dsh_head = [](const std::string& cwd) {
    return "{\"type\":\"session\",\"id\":\"d-facts\",\"cwd\":\"" + cwd + "\",\"createdAt\":1741000000000,"
           "\"time\":1741000000000}\n";
  };
  const std::string dsh_prompt =
      "{\"type\":\"user/message\",\"time\":1741000002000,\"data\":{\"content\":[{\"type\":\"text\",\"text\":\"hello\"}],"
      "\"source\":{\"kind\":\"user\"}}}\n";
  // An assistant record whose model sits under data.message.source.
  const auto dsh_reply = [](const std::string& model) {
    return "{\"type\":\"assistant/message\",\"time\":1741000003000,\"data\":{\"message\":{\"content\":[{\"type\":"
           "\"text\",\"text\":\"ok\"}],\"source\":{\"model\":\"" + model + "\"}}}}\n";
  };
  const auto kimi = [](const auto& home) {
    return std::make_unique<KimiAdapter>(home / ".kimi-code/sessions", home / ".kimi-code/session_index.jsonl");
  };
  const char* kimi_dest = ".kimi-code/sessions/9c1e/session_facts/agents/main/wire.jsonl";
  const std::string kimi_prompt =
      "{\"type\":\"turn.prompt\",\"time\":1741600001000,\"input\":[{\"type\":\"text\",\"text\":\"hello\"}]}\n";

  // first_wins is true only for the claude-code and codex folder rows. Every other fact in these
  // rows keeps the later of its two values when both are read as written.
  return {
      {"claude-code folder", claude_user("u1", "null", "\"cwd\":\"@A@\"") + claude_user("u2", "\"u1\"", "\"cwd\":\"@B@\""),
       claude_dest, claude, project, "/home/dev/app", "/home/dev/web", true},
      {"claude-code branch",
       claude_user("u1", "null", "\"gitBranch\":\"@A@\"") + claude_user("u2", "\"u1\"", "\"gitBranch\":\"@B@\""),
       claude_dest, claude, branch, "main", "next", false},
      {"claude-code model", claude_user("u1", "null", "\"cwd\":\"/a\"") + claude_reply("a2", "u1", "@A@") +
                                claude_user("u3", "\"a2\"", "\"cwd\":\"/a\"") + claude_reply("a4", "u3", "@B@"),
       claude_dest, claude, model, "claude-a", "claude-b", false},
      {"claude-code title",
       claude_user("u1", "null", "\"cwd\":\"/a\"") + "{\"type\":\"custom-title\",\"customTitle\":\"@A@\"}\n" +
           "{\"type\":\"custom-title\",\"customTitle\":\"@B@\"}\n",
       claude_dest, claude, title, "Title A", "Title B", false},
      {"codex folder",
       "{\"timestamp\":\"2025-03-01T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"f\",\"cwd\":\"@A@\"}}\n"
       "{\"timestamp\":\"2025-03-01T10:00:01.000Z\",\"type\":\"turn_context\",\"payload\":{\"cwd\":\"@B@\"}}\n" +
           codex_prompt,
       codex_dest, codex, project, "/home/dev/app", "/home/dev/web", true},
      {"codex model",
       "{\"timestamp\":\"2025-03-01T10:00:01.000Z\",\"type\":\"turn_context\",\"payload\":{\"model\":\"@A@\"}}\n"
       "{\"timestamp\":\"2025-03-01T10:00:02.000Z\",\"type\":\"turn_context\",\"payload\":{\"model\":\"@B@\"}}\n" +
           codex_prompt,
       codex_dest, codex, model, "gpt-a", "gpt-b", false},
      {"qoder folder", claude_user("u1", "null", "\"cwd\":\"@A@\"") + claude_user("u2", "\"u1\"", "\"cwd\":\"@B@\""),
       qoder_dest, qoder, project, "/home/dev/app", "/home/dev/web", false},
      {"qoder branch",
       claude_user("u1", "null", "\"gitBranch\":\"@A@\"") + claude_user("u2", "\"u1\"", "\"gitBranch\":\"@B@\""),
       qoder_dest, qoder, branch, "main", "next", false},
      {"qoder model", claude_user("u1", "null", "\"cwd\":\"/a\"") + claude_reply("a2", "u1", "@A@") +
                          claude_user("u3", "\"a2\"", "\"cwd\":\"/a\"") + claude_reply("a4", "u3", "@B@"),
       qoder_dest, qoder, model, "qoder-a", "qoder-b", false},
      {"qoder title",
       claude_user("u1", "null", "\"cwd\":\"/a\"") + "{\"type\":\"custom-title\",\"customTitle\":\"@A@\"}\n" +
           "{\"type\":\"custom-title\",\"customTitle\":\"@B@\"}\n",
       qoder_dest, qoder, title, "Title A", "Title B", false},
      {"gemini title", [&] {
         // @A@ goes into the header's summary and @B@ into a later $set record, so the two titles
         // come from different kinds of record.
         std::string text = gemini_head;
         replace_all(text, "@SUMMARY@", ",\"summary\":\"@A@\"");
         return text + "{\"$set\":{\"summary\":\"@B@\"}}\n";
       }(),
       gemini_dest, gemini, title, "Title A", "Title B", false},
      {"gemini model", [&] {
         std::string text = gemini_head;
         replace_all(text, "@SUMMARY@", "");
         return text +
                "{\"id\":\"m2\",\"type\":\"gemini\",\"timestamp\":\"2025-03-01T10:00:06.000Z\",\"content\":\"ok\","
                "\"model\":\"@A@\"}\n"
                "{\"id\":\"m3\",\"type\":\"gemini\",\"timestamp\":\"2025-03-01T10:00:07.000Z\",\"content\":\"ok\","
                "\"model\":\"@B@\"}\n";
       }(),
       gemini_dest, gemini, model, "gemini-a", "gemini-b", false},
      {"pi title",
       pi_head + "{\"type\":\"session_info\",\"name\":\"@A@\"}\n{\"type\":\"session_info\",\"name\":\"@B@\"}\n", pi_dest,
       pi, title, "Title A", "Title B", false},
      {"pi model", pi_head + pi_reply("@A@") + pi_reply("@B@"), pi_dest, pi, model, "pi-a", "pi-b", false},
      {"dsh folder", dsh_head("@A@") + dsh_prompt + dsh_head("@B@"), dsh_dest, dsh, project, "/home/dev/app",
       "/home/dev/web", false},
      {"dsh title",
       dsh_head("/a") + dsh_prompt +
           "{\"type\":\"session/title\",\"time\":1741000003000,\"data\":{\"title\":\"@A@\"}}\n"
           "{\"type\":\"session/title\",\"time\":1741000004000,\"data\":{\"title\":\"@B@\"}}\n",
       dsh_dest, dsh, title, "Title A", "Title B", false},
      {"dsh model", dsh_head("/a") + dsh_prompt + dsh_reply("@A@") + dsh_reply("@B@"), dsh_dest, dsh, model, "ds-a",
       "ds-b", false},
      {"kimi folder",
       "{\"type\":\"config.update\",\"time\":1741600000100,\"cwd\":\"@A@\"}\n" + kimi_prompt +
           "{\"type\":\"config.update\",\"time\":1741600002000,\"cwd\":\"@B@\"}\n",
       kimi_dest, kimi, project, "/home/dev/app", "/home/dev/web", false},
      {"kimi model",
       kimi_prompt + "{\"type\":\"usage.record\",\"time\":1741600005010,\"model\":\"@A@\"}\n" +
           "{\"type\":\"usage.record\",\"time\":1741600006010,\"model\":\"@B@\"}\n",
       kimi_dest, kimi, model, "kimi-a", "kimi-b", false},
  };
}

// Whichever record comes first, a fact stated as written outranks the same fact a mend
// rewrote; where every record's value was rewritten, the fact's own rule picks among them.
TEST(MendedValues, AFactTheMendRewroteNeverOutranksOneWrittenIntact) {
  // The value with a byte that is not UTF-8 in it, and as it then reads.
  const auto damaged = [](std::string v) { return v.insert(2, "\xFF"); };
  const auto read_damaged = [](std::string v) { return v.insert(2, kReplacement); };
  for (const auto& row : fact_rows()) {
    struct Case {
      const char* name;
      std::string a, b, want;
    };
    const std::string a = row.a, b = row.b;
    // With both values intact, the row's rule picks. With one damaged, the intact one wins
    // wherever it sits. With both damaged, the rule picks again and the mended text comes out, for
    // example "ma", U+FFFD, "in" for "main".
    const Case cases[] = {
        {"both as written", a, b, row.first_wins ? a : b},
        {"the first rewritten", damaged(a), b, b},
        {"the second rewritten", a, damaged(b), a},
        {"both rewritten", damaged(a), damaged(b), row.first_wins ? read_damaged(a) : read_damaged(b)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(row.name) + ", " + c.name);
      // Each case gets its own home holding one session, so no case sees another case's files.
      testing::AgentHome home;
      std::string text = row.text;
      replace_all(text, "@A@", c.a);
      replace_all(text, "@B@", c.b);
      home.write(row.dest, text, kMtime);
      const AdapterPtr adapter = row.make(home);
      const auto refs = adapter->list_session_files();
      // Every row's file must list as exactly one session, so the fact below belongs to that
      // session.
      ASSERT_EQ(refs.size(), 1u);
      EXPECT_EQ(row.fact(adapter->parse_session(refs[0]).meta), c.want);
      // The transcript parse must pick the same value as the index parse, so the list view and the
      // opened session agree.
      EXPECT_EQ(row.fact(adapter->parse_transcript(refs[0]).meta), c.want);
    }
  }
}

}  // namespace
}  // namespace lirn
