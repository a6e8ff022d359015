// query_bench: fills a fresh index with synthetic sessions of agent-conversation text
// (the same for a given seed) and prints the median latency of the index queries
// behind every search: full-text search, substring search, the roots listing, the
// paged session search and the statistics; then a search over messages that each hold
// a long run of one letter, as a ratio to its full-text match alone, and a 3-character
// word given 32 times over long runs, as a ratio to the word given once.
//
//   query_bench [--messages 110000] [--runs 15] [--seed 42] [--db PATH]
//
// With --db the index is filled at PATH and kept; an index already filled there is
// reused as it is, so that runs after a change skip the fill.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/rng.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/civil.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace {

using namespace lirn;
using bench::Rng;

constexpr std::string_view kCommon[] = {
    "the", "to", "a", "and", "of", "is", "in", "it", "that", "for", "this", "with", "we", "be", "on", "not",
    "can", "you", "should", "now", "so", "if", "then", "but", "as", "from", "are", "was", "will", "just",
    "let", "me", "I'll", "there", "when", "which", "also", "all", "one", "still", "here", "what", "need",
};
constexpr std::string_view kTech[] = {
    "function", "test", "error", "file", "build", "change", "update", "fix", "config", "index", "query",
    "session", "message", "parser", "handler", "request", "response", "server", "client", "timeout",
    "connection", "database", "migration", "schema", "column", "table", "transaction", "cache", "lock",
    "thread", "mutex", "async", "callback", "router", "middleware", "token", "model", "agent", "branch",
    "commit", "merge", "deploy", "container", "memory", "pointer", "vector", "string", "integer", "struct",
    "class", "method", "interface", "generic", "lifetime", "borrow", "panic", "assert", "benchmark",
    "latency", "refactor", "rename", "module", "import", "export", "package", "dependency", "version",
    "release", "warning", "linker", "compile", "runtime", "exception", "stack", "trace", "socket",
};
constexpr std::string_view kPaths[] = {
    "src/main.rs", "src/lib.rs", "lirn/store/search.cpp", "app/routes/api.ts", "pkg/server/handler.go",
    "tests/test_parser.py", "Cargo.toml", "package.json", "docs/README.md", "web/src/App.tsx",
};
constexpr std::string_view kAgents[] = {"claude-code", "codex", "cursor", "gemini", "grok", "opencode", "kimi"};

void words(Rng& rng, std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty() && out.back() != '\n') out += ' ';
    const double pick = rng.unit();
    if (pick < 0.55) {
      out += kCommon[rng.zipf(std::size(kCommon))];
    } else if (pick < 0.93) {
      out += kTech[rng.zipf(std::size(kTech))];
    } else if (pick < 0.97) {
      out += kPaths[rng.below(std::size(kPaths))];
    } else {
      // An identifier of two technical words, or a number.
      if (rng.chance(0.6)) {
        out += kTech[rng.below(std::size(kTech))];
        out += '_';
        out += kTech[rng.below(std::size(kTech))];
      } else {
        out += std::to_string(rng.below(100000));
      }
    }
  }
}

std::string prose(Rng& rng, size_t chars) {
  std::string out;
  while (out.size() < chars) {
    words(rng, out, 6 + rng.below(14));
    out += rng.chance(0.2) ? "?\n" : ". ";
  }
  return out;
}

std::string code_block(Rng& rng) {
  std::string out = "```\n";
  const size_t lines = 3 + rng.below(20);
  for (size_t i = 0; i < lines; ++i) {
    out += std::string(2 * rng.below(4), ' ');
    out += kTech[rng.below(std::size(kTech))];
    out += "(";
    out += kTech[rng.below(std::size(kTech))];
    out += ", ";
    out += std::to_string(rng.below(1000));
    out += ");\n";
  }
  return out + "```\n";
}

std::string message_text(Rng& rng, Role role) {
  if (role == Role::User) return prose(rng, rng.log_uniform(20, 600));
  std::string text = prose(rng, rng.log_uniform(80, 3000));
  if (rng.chance(0.3)) text += code_block(rng);
  if (rng.chance(0.3)) {
    text += "\nexec: cargo test\n";
    words(rng, text, 20 + rng.below(60));
  }
  return text;
}

// The corpus's "today": session times lie in the 400 days before it.
constexpr civil::Date kToday{2025, 6, 1};

struct Corpus {
  int64_t messages = 0;
  int64_t sessions = 0;
};

Corpus fill(Store& store, uint64_t seed, int64_t target_messages) {
  Rng rng(seed);
  const int64_t now_ms = civil::days_from_civil(kToday) * 86400000 + 12 * 3600000;
  Corpus corpus;
  std::vector<std::vector<std::pair<std::string, std::string>>> links(std::size(kAgents));
  std::vector<std::string> previous(std::size(kAgents));
  while (corpus.messages < target_messages) {
    const size_t agent_index = rng.zipf(std::size(kAgents));
    SessionMeta meta;
    meta.agent = *AgentId::from_str(kAgents[agent_index]);
    meta.native_id = "s" + std::to_string(corpus.sessions);
    meta.key = session_key(meta.agent, "", meta.native_id);
    const size_t project = rng.zipf(40);
    meta.project_path = "/home/dev/work/project-" + std::to_string(project);
    meta.project_name = "project-" + std::to_string(project);
    meta.title = prose(rng, 30).substr(0, 60);
    meta.created_at = now_ms - static_cast<int64_t>(rng.below(400)) * 86400000 -
                      static_cast<int64_t>(rng.below(86400)) * 1000;
    meta.model = rng.chance(0.5) ? "model-large" : "model-small";
    meta.archived = rng.chance(0.03);
    meta.file_path = "/home/dev/.agent/" + meta.key + ".jsonl";

    std::vector<IndexUnit> units;
    const size_t count = rng.log_uniform(4, 200);
    int64_t ts = meta.created_at;
    for (size_t i = 0; i < count; ++i) {
      IndexUnit unit;
      unit.seq = static_cast<int64_t>(i);
      unit.role = i % 2 == 0 ? Role::User : Role::Assistant;
      ts += static_cast<int64_t>(rng.log_uniform(2, 900)) * 1000;
      unit.ts = ts;
      unit.text = message_text(rng, unit.role);
      units.push_back(std::move(unit));
    }
    meta.updated_at = ts;
    meta.message_count = static_cast<int64_t>(units.size());
    meta.tokens_used = static_cast<int64_t>(units.size()) * 900;
    store.write_session_guarded(meta, meta.updated_at, units);
    // About one session in eight is a subagent run of the agent's previous session.
    if (!previous[agent_index].empty() && rng.chance(0.125)) {
      links[agent_index].emplace_back(meta.key, previous[agent_index]);
    } else {
      previous[agent_index] = meta.key;
    }
    if (rng.chance(0.01)) store.set_user_data(meta.key, std::nullopt, true);
    corpus.messages += meta.message_count;
    ++corpus.sessions;
  }
  for (size_t a = 0; a < std::size(kAgents); ++a) {
    store.replace_parent_links(*AgentId::from_str(kAgents[a]), links[a]);
  }
  return corpus;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `op` once to warm up, then `runs` times; prints median, min and max and returns
// the median in ms.
double measure(const char* name, int runs, const std::function<size_t()>& op) {
  const size_t results = op();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    op();
    ms.push_back(seconds_since(start) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %9.2f ms   (min %.2f, max %.2f; %zu results)\n", name, ms[ms.size() / 2], ms.front(),
              ms.back(), results);
  return ms[ms.size() / 2];
}

// Three messages that each hold a 32K run of one letter, among ordinary ones: every
// offset of a run matches, so the search's per-match work is what it measures, against
// the full-text match of the same rows alone.
void measure_long_runs(int runs) {
  fs::TempDir dir("lirn-query-bench-runs-");
  const std::string path = dir / "lirn.db";
  const auto store = Store::open(path);
  Rng rng(7);
  SessionMeta meta;
  meta.agent = *AgentId::from_str("codex");
  meta.native_id = "long-runs";
  meta.key = session_key(meta.agent, "", meta.native_id);
  meta.file_path = "/home/dev/.agent/long-runs.jsonl";
  meta.created_at = meta.updated_at = civil::days_from_civil(kToday) * 86400000;
  std::vector<IndexUnit> units;
  for (int i = 0; i < 30; ++i) {
    IndexUnit unit;
    unit.seq = i;
    unit.role = Role::Assistant;
    unit.ts = meta.created_at + i;
    unit.text = i % 10 == 5 ? prose(rng, 200) + std::string(32768, 'x') + prose(rng, 200) : message_text(rng, unit.role);
    units.push_back(std::move(unit));
  }
  meta.message_count = static_cast<int64_t>(units.size());
  store->write_session_guarded(meta, meta.updated_at, units);

  auto conn = sql::Connection::open(path, sql::OpenMode::ReadOnly);
  const double search = measure("full-text search \"xxxxxxxx\" (three 32K runs)", runs,
                                [&] { return store->search_with("xxxxxxxx", {}).first.size(); });
  const double match = measure("  the full-text match of the same rows alone", runs, [&] {
    auto stmt = conn.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"xxxxxxxx\"'");
    stmt.step();
    return static_cast<size_t>(stmt.int64(0));
  });
  std::printf("  search / its match alone: %.2fx\nlong_run_ratio=%.3f\n", search / match, search / match);
}

// 20 sessions of 8 messages that are each a 32K run of "=": a 3-character word given
// 32 times (the most a search takes) matches nothing more than the word given once, so
// the search costs about what the word alone costs.
void measure_many_words(int runs) {
  fs::TempDir dir("lirn-query-bench-words-");
  const auto store = Store::open(dir / "lirn.db");
  for (int s = 0; s < 20; ++s) {
    SessionMeta meta;
    meta.agent = *AgentId::from_str("claude-code");
    meta.native_id = "equals-" + std::to_string(s);
    meta.key = session_key(meta.agent, "", meta.native_id);
    meta.file_path = "/home/dev/.agent/" + meta.native_id + ".jsonl";
    meta.created_at = meta.updated_at = civil::days_from_civil(kToday) * 86400000 + s;
    std::vector<IndexUnit> units;
    for (int i = 0; i < 8; ++i) {
      IndexUnit unit;
      unit.seq = i;
      unit.role = i % 2 == 0 ? Role::User : Role::Assistant;
      unit.ts = meta.created_at + i;
      unit.text = std::string(32768, '=');
      units.push_back(std::move(unit));
    }
    meta.message_count = static_cast<int64_t>(units.size());
    store->write_session_guarded(meta, meta.updated_at, units);
  }
  std::string many;
  for (int i = 0; i < 32; ++i) many += i == 0 ? "===" : " ===";
  const double one = measure("full-text search \"===\" (160 32K runs)", runs,
                             [&] { return store->search_with("===", {}).first.size(); });
  const double repeated = measure("  the same word 32 times", runs,
                                  [&] { return store->search_with(many, {}).first.size(); });
  std::printf("  32 words / one word: %.2fx\nmany_word_ratio=%.3f\n", repeated / one, repeated / one);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t target = bench::option(argc, argv, "--messages", 110000);
  const int runs = static_cast<int>(bench::option(argc, argv, "--runs", 15));
  const auto seed = static_cast<uint64_t>(bench::option(argc, argv, "--seed", 42));
  try {
    setenv("TZ", "UTC", 1);
    tzset();
    fs::TempDir dir("lirn-query-bench-");
    const char* kept = bench::text_option(argc, argv, "--db");
    const std::string path = kept ? kept : dir / "lirn.db";
    const auto store = Store::open(path);
    Corpus corpus;
    const auto start = std::chrono::steady_clock::now();
    if (store->latest_activity()) {
      SessionFilter all;
      all.include_archived = true;
      corpus.sessions = store->list_sessions(all).second;
      std::printf("index: reusing %s (%lld sessions)\n", path.c_str(), static_cast<long long>(corpus.sessions));
    } else {
      corpus = fill(*store, seed, target);
      const auto size = fs::file_info(path);
      std::printf("index: %lld sessions, %lld messages, seed %llu, filled in %.1f s, %.1f MB (+WAL)\n",
                  static_cast<long long>(corpus.sessions), static_cast<long long>(corpus.messages),
                  static_cast<unsigned long long>(seed), seconds_since(start),
                  size ? static_cast<double>(size->size) / 1e6 : 0.0);
    }
    std::printf("median of %d runs after one warm-up\n\n", runs);

    auto search = [&](const char* text) {
      return [&store, text] { return store->search_with(text, {}).first.size(); };
    };
    measure("full-text search \"connection timeout\"", runs, search("connection timeout"));
    measure("full-text search \"linker\"", runs, search("linker"));
    measure("full-text search \"the\" (in most messages)", runs, search("the"));
    measure("substring search \"to timeout\"", runs, search("to timeout"));
    measure("substring search \"is\"", runs, search("is"));
    measure("roots listing (first page of 50)", runs, [&] {
      SessionFilter filter;
      filter.roots = true;
      filter.limit = 50;
      return store->list_sessions(filter).first.size();
    });
    measure("paged session search \"connection timeout\"", runs,
            [&] { return store->search_session_page("connection timeout", 50, 0).size(); });
    measure("statistics", runs, [&] { return store->insights(kToday).daily.size(); });
    measure_long_runs(runs);
    measure_many_words(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
