// One fuzz target per adapter: the input becomes the files of a small store under a
// scratch root, and the roster's adapter of that agent reads it through every parse
// entry, as a scan and a transcript reader would.

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <typeinfo>

#include "fuzz/store_input.hpp"
#include "fuzz/target.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::fuzz {
namespace {

using enum Encoding;

// A store's files and the fixtures its seeds are made of. Each seed names one fixture
// per slot, in slot order ("" leaves the slot without a file; "a+b" joins two files).
struct AdapterCase {
  std::string_view name;
  AgentId agent;
  std::vector<Slot> slots;
  std::vector<std::vector<std::string_view>> seeds;
};

// Adding an adapter is one row: its agent, the files of one small store (paths as its
// with_custom_root expects under the root) and the fixtures that fill them.
const std::vector<AdapterCase>& adapter_cases() {
  static const std::vector<AdapterCase> cases = {
      {"claude-code",
       AgentId::ClaudeCode,
       {{"projects/-home-dev-app/5f0c2a1e-login.jsonl"},
        {"projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.jsonl"},
        {"projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.meta.json"}},
       {{"claude-code/projects/-home-dev-app/5f0c2a1e-login.jsonl",
         "claude-code/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.jsonl",
         "claude-code/projects/-home-dev-app/5f0c2a1e-login/subagents/agent-a1b2.meta.json"},
        {"claude-code/projects/-home-dev-app/bad-line.jsonl"},
        {"claude-code/projects/-home-dev-app/meta-only.jsonl"},
        {"claude-code/branched/-home-dev-web/7e3d9b20-branched.jsonl"}}},
      {"codex",
       AgentId::Codex,
       {{"sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl"}, {"state_5.sqlite", Sqlite}},
       {{"codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl", "codex/state_5.sql"},
        {"codex/sessions/2025/03/02/rollout-2025-03-02T09-30-00-0195c3d4-events.jsonl"},
        {"codex/sessions/2025/03/03/rollout-2025-03-03T14-00-00-0195d5e6-review.jsonl"},
        {"codex/sessions/custom-name.jsonl"},
        {"codex/archived_sessions/2025/02/20/rollout-2025-02-20T08-00-00-0195aaaa-old.jsonl"}}},
      {"qoder", AgentId::Qoder, {{"projects/-home-dev-app/sess-main.jsonl"}}, {{"qoder/projects/-home-dev-app/sess-main.jsonl"}}},
      {"copilot", AgentId::Copilot, {{"session-store.db", Sqlite}}, {{"copilot/store.sql"}}},
      {"cursor",
       AgentId::Cursor,
       {{"projects/-home-dev-app/agent-transcripts/7c1d-conv/7c1d2e3f.jsonl"},
        {"projects/-home-dev-app/agent-transcripts/7c1d-conv/subagents/sub-4a.jsonl"}},
       {{"cursor/agent-transcripts/7c1d-conv/7c1d2e3f.jsonl", "cursor/agent-transcripts/7c1d-conv/subagents/sub-4a.jsonl"},
        {"cursor/agent-transcripts/9e0a-conv/9e0a.jsonl"}}},
      {"opencode",
       AgentId::Opencode,
       {{"opencode/opencode.db", Sqlite}},
       {{"opencode/session.sql+opencode/session_v2.sql+opencode/rows.sql"},
        {"opencode/session_v2.sql+opencode/session_message_noseq.sql+opencode/rows.sql"}}},
      {"kiro",
       AgentId::Kiro,
       {{"sessions/cli/2025/03/4c1e-flaky.jsonl"}, {"sessions/cli/2025/03/4c1e-flaky.json"}},
       {{"kiro/sessions/cli/2025/03/4c1e-flaky.jsonl", "kiro/sessions/cli/2025/03/4c1e-flaky.json"},
        {"kiro/sessions/cli/plain.jsonl"}}},
      {"gemini",
       AgentId::Gemini,
       {{"tmp/app-3f2a/chats/session-2025-04-01T09-00-7c1d.jsonl"},
        {"tmp/app-3f2a/chats/7c1d-main/7c1d-sub.jsonl"},
        {"projects.json"}},
       {{"gemini/appended/tmp/app-3f2a/chats/session-2025-04-01T09-00-7c1d.jsonl",
         "gemini/appended/tmp/app-3f2a/chats/7c1d-main/7c1d-sub.jsonl", "gemini/projects.json"},
        {"gemini/tmp/app-3f2a/chats/session-2025-03-01T10-00-4b8e.jsonl", "", "gemini/projects.json"},
        {"gemini/tmp/orphan-9c/chats/session-2025-03-02-plain.jsonl"}}},
      {"pi",
       AgentId::Pi,
       {{"agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_0b1c2d3e-login.jsonl"}},
       {{"pi/agent/sessions/--home-dev-app--/2025-03-01T10-00-00-000Z_0b1c2d3e-login.jsonl"},
        {"pi/agent/sessions/--home-dev-app--/2025-03-02T08-00-00-000Z_bare.jsonl"},
        {"pi/agent/sessions/--home-dev-other--/2025-03-03T08-00-00-000Z_file-id.jsonl"},
        {"pi/branched/2025-05-01T08-00-00-000Z_tree-1.jsonl"}}},
      {"omp",
       AgentId::Omp,
       {{"agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-7a.jsonl"}},
       {{"omp/agent/sessions/--home-dev-tool--/2025-04-01T09-00-00-000Z_omp-7a.jsonl"}}},
      {"grok",
       AgentId::Grok,
       {{"sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl"},
        {"sessions/%2Fhome%2Fdev%2Fapp/s-main/summary.json"},
        {"sessions/%2Fhome%2Fdev%2Fapp/s-main/subagents/a1/meta.json"},
        {"sessions/%2Fhome%2Fdev%2Fapp/s-child/updates.jsonl"},
        {"sessions/%2Fhome%2Fdev%2Fapp/s-child/summary.json"}},
       {{"grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/updates.jsonl", "grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/summary.json",
         "grok/sessions/%2Fhome%2Fdev%2Fapp/s-main/subagents/a1/meta.json",
         "grok/sessions/%2Fhome%2Fdev%2Fapp/s-child/updates.jsonl",
         "grok/sessions/%2Fhome%2Fdev%2Fapp/s-child/summary.json"}}},
      {"kimi",
       AgentId::Kimi,
       {{"sessions/3f2a9c/session_20250301_login/agents/main/wire.jsonl"},
        {"sessions/3f2a9c/session_20250301_login/state.json"},
        {"session_index.jsonl"}},
       {{"kimi/sessions/3f2a9c/session_20250301_login/agents/main/wire.jsonl",
         "kimi/sessions/3f2a9c/session_20250301_login/state.json", "kimi/session_index.jsonl"},
        {"kimi/sessions/77b0/session_new/agents/main/wire.jsonl", "kimi/sessions/77b0/session_new/state.json"},
        {"kimi/sessions/3f2a9c/notes_x/agents/main/wire.jsonl", "kimi/sessions/3f2a9c/notes_x/state.json"},
        {"kimi-current/sessions/9c1e/session_20250310_upload/agents/main/wire.jsonl",
         "kimi-current/sessions/9c1e/session_20250310_upload/state.json"}}},
      {"antigravity", AgentId::Antigravity, {{"conversation_summaries.db", Sqlite}}, {{"antigravity/store.sql"}}},
      {"dsh", AgentId::Dsh, {{"sessions/g1/s1/session.jsonl"}}, {{"dsh/session.jsonl"}}},
      {"dsh-zstd", AgentId::Dsh, {{"sessions/g1/s1/session.jsonl.zstd", Zstd}}, {{"dsh/session.jsonl"}}},
      {"dsh-generations",
       AgentId::Dsh,
       {{"sessions/g1/s1/session.jsonl"}, {"sessions/g1/s1/session.v4.jsonl"}, {"sessions/g1/s1/session.v4.jsonl.zstd", Zstd}},
       {{"dsh/session.jsonl", "dsh/session.v4.jsonl"}, {"", "", "dsh/session.v4.jsonl"}}},
      {"hermes",
       AgentId::Hermes,
       {{"state.db", Sqlite}},
       {{"hermes/root.sql"}, {"hermes/profile_old.sql"}, {"hermes/rewound.sql"}}},
      {"openclaw",
       AgentId::Openclaw,
       {{"agents/main/sessions/7d1e-main.jsonl"},
        {"agents/main/sessions/7d1e-main-topic-42.jsonl"},
        {"agents/main/sessions/c9-child.jsonl"},
        {"agents/main/sessions/sessions.json"}},
       {{"openclaw/agents/main/sessions/7d1e-main.jsonl", "openclaw/agents/main/sessions/7d1e-main-topic-42.jsonl",
         "openclaw/agents/main/sessions/c9-child.jsonl", "openclaw/agents/main/sessions/sessions.json"},
        {"openclaw/agents/main/sessions/c9-child-topic-1.jsonl"},
        {"openclaw/agents/main/sessions/7d1e-main.reset.2026-03-07.jsonl"}}},
      {"openclaw-store",
       AgentId::Openclaw,
       {{"agents/work/agent/openclaw-agent.sqlite", Sqlite}},
       {{"openclaw/schema.sql+openclaw/rows.sql"}}},
  };
  return cases;
}

// Runs `call`; lirn::Error is how a parse entry fails, any other exception a finding.
template <class F>
void expect_only_errors(std::string_view name, std::string_view entry, F&& call) {
  try {
    call();
  } catch (const Error&) {
    // A store that cannot be read fails with lirn::Error, as promised.
  } catch (const std::exception& e) {
    fault(fmt::format("{}: {} threw {} instead of lirn::Error: {}", name, entry, typeid(e).name(), e.what()));
  }
}

// Every entry a scan and a transcript reader call, over whatever the store holds.
void read_store(std::string_view name, const AgentAdapter& adapter) {
  std::vector<SessionFileRef> refs;
  std::optional<std::map<std::string, SessionMeta>> quick;
  expect_only_errors(name, "listing", [&] {
    adapter.begin_scan({});
    ListingReport report;
    refs = adapter.list_session_files(report);
    quick = adapter.quick_meta(refs);
    adapter.parent_links();
  });
  for (const auto& ref : refs) {
    std::optional<std::string> session_key;
    expect_only_errors(name, "parse_session", [&] {
      ParsedSession parsed = adapter.parse_session(ref);
      session_key = parsed.meta.key;
      if (quick) {
        if (const auto it = quick->find(ref.path); it != quick->end()) {
          session_key = adapter.merge_quick_meta(std::move(parsed.meta), it->second).key;
        }
      }
    });
    expect_only_errors(name, "parse_transcript", [&] {
      ParsedTranscript transcript = adapter.parse_transcript(ref);
      for (const auto& side : transcript.sidechains) adapter.load_sidechain(ref, side.id);
      if (session_key && !quick && *session_key != transcript.meta.key) {
        fault(fmt::format("{}: the index key {} and the transcript key {} differ", name, *session_key,
                          transcript.meta.key));
      }
    });
  }
  adapter.end_scan();
}

// The fixture files of one seed entry ("a+b" is a's bytes then b's).
std::string fixture_text(std::string_view entry) {
  std::string out;
  while (!entry.empty()) {
    const size_t plus = entry.find('+');
    out += fs::read_file(fixture_path(entry.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    entry.remove_prefix(plus + 1);
  }
  return out;
}

std::vector<std::string> case_seeds(const AdapterCase& c) {
  const bool has_raw_form = std::any_of(c.slots.begin(), c.slots.end(), [](const Slot& s) { return s.encoding != Text; });
  std::vector<std::string> seeds;
  for (const auto& seed : c.seeds) {
    std::vector<std::string> parts;
    for (const auto entry : seed) parts.push_back(fixture_text(entry));
    seeds.push_back(join_parts(c.slots, parts, false));
    if (has_raw_form) seeds.push_back(join_parts(c.slots, parts, true));
  }
  return seeds;
}

// The default adapter of `agent`, from the roster; the fuzz input's store is read
// through its with_custom_root, as a store the user added by path would be.
std::shared_ptr<const AgentAdapter> roster_adapter(AgentId agent) {
  for (auto& adapter : create_adapters()) {
    if (adapter->agent() == agent) return std::shared_ptr<const AgentAdapter>(std::move(adapter));
  }
  fault(fmt::format("no adapter of {} in the roster", agent.as_str()));
}

}  // namespace

std::vector<Target> adapter_targets() {
  std::vector<Target> targets;
  for (const AdapterCase& c : adapter_cases()) {
    std::shared_ptr<const AgentAdapter> proto = roster_adapter(c.agent);
    targets.push_back(Target{
        std::string(c.name),
        nullptr,
        [proto, &c](std::string_view input) {
          const std::string root = fs::join(scratch_dir(), "store");
          write_store(root, c.slots, input);
          read_store(c.name, *proto->with_custom_root(root));
        },
        [&c] { return case_seeds(c); },
    });
  }
  return targets;
}

// The stores of the adapter seeds, for targets that need a populated roster.
std::vector<AdapterPtr> seeded_roster(const std::string& dir) {
  std::vector<AdapterPtr> adapters;
  for (const AdapterCase& c : adapter_cases()) {
    const std::string root = fs::join(dir, c.name);
    write_store(root, c.slots, case_seeds(c).front());
    adapters.push_back(roster_adapter(c.agent)->with_custom_root(root));
  }
  return adapters;
}

}  // namespace lirn::fuzz
