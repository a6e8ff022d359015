// gen_corpus: writes a seeded, deterministic synthetic Claude Code home for the
// benchmarks, with a manifest of planted rare phrases and a summary.
//
//   gen_corpus --out DIR --size 100M [--seed 42] [--jobs N]
//
// The output depends only on the size and the seed, not on the number of jobs.
//
// DIR/home/.claude/projects/<project>/<session>.jsonl  session transcripts
// DIR/manifest.tsv   phrase, native id, path of every planted phrase
// DIR/corpus.info    key=value summary (sessions, bytes, common words, ...)


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/corpus_session.hpp"

namespace bench {
namespace {

namespace stdfs = std::filesystem;

// Draws session sizes until their sum reaches `total`, then gives each plan a project, a start
// time, a subagent choice and an id, and finally assigns each planted phrase to its sessions, all
// from one `Rng` seeded with `seed` in that order, so a seed and size always give the same plans.
std::vector<Plan> make_plans(uint64_t seed, uint64_t total) {
  Rng rng(seed);
  std::vector<Plan> plans;
  uint64_t sum = 0;
  while (sum < total) {
    Plan p;
    p.index = plans.size();
    const uint64_t remaining = total - sum;
    p.target = rng.chance(0.015) ? rng.log_uniform(2e6, 20e6) : rng.log_uniform(20e3, 200e3);
    // A session that would overshoot is cut to what is left, but never below 20000 bytes: with
    // total 100000, sum 90000 and target 150000, it becomes 20000, the sum ends at 110000 and the
    // loop stops.
    if (p.target > remaining) p.target = std::max<uint64_t>(remaining, 20000);
    sum += p.target;
    plans.push_back(std::move(p));
  }
  // About the square root of the session count, but at least 3: 500 plans give 22 projects.
  const size_t projects = std::max<size_t>(3, static_cast<size_t>(std::sqrt(static_cast<double>(plans.size()))));
  const int64_t begin = 1717200000000;  // 2024-06-01
  const int64_t span = 578LL * 86400000;  // to the end of 2025
  for (Plan& p : plans) {
    // The min keeps the index at most projects - 1 even when the draw reaches its upper bound.
    p.project = std::min(rng.log_uniform(1, static_cast<double>(projects) + 1) - 1, projects - 1);
    p.start_ms = begin + static_cast<int64_t>(rng.unit() * static_cast<double>(span));
    p.subagents = rng.chance(0.04);
    p.native_id = uuid(rng);
  }
  for (size_t ph = 0; ph < std::size(kPhrases); ++ph) {
    // Capping `want` at the plan count lets the retry loop below always find enough distinct
    // sessions.
    const size_t want = std::min(kPhrases[ph].sessions, plans.size());
    std::vector<bool> used(plans.size(), false);
    // `k` advances only on an unused plan, so a phrase never lands twice in one session.
    for (size_t k = 0; k < want;) {
      const size_t i = rng.next() % plans.size();
      if (used[i]) continue;
      used[i] = true;
      plans[i].phrases.push_back(ph);
      ++k;
    }
  }
  return plans;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string out_dir = args.value("--out");
  const uint64_t total = parse_size(args.value("--size"));
  const uint64_t seed = std::stoull(args.value("--seed", "42"));
  const unsigned jobs = static_cast<unsigned>(std::stoul(args.value("--jobs", std::to_string(std::max(1u, std::thread::hardware_concurrency())))));
  args.finish();

  const auto t0 = std::chrono::steady_clock::now();
  const std::string root = out_dir + "/home/.claude/projects";
  // Everything already in `out_dir` is deleted, not just an older corpus.
  stdfs::remove_all(out_dir);
  stdfs::create_directories(root);
  const Vocabulary vocab(seed);
  const std::vector<Plan> plans = make_plans(seed, total);
  std::vector<Output> outputs(plans.size());
  std::vector<std::thread> workers;
  std::atomic<size_t> next{0};
  // Workers claim plan indices through the atomic counter and each writes only its own `outputs`
  // slot, so they need no lock, and the files do not depend on which thread wrote them.
  for (unsigned w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < plans.size();) outputs[i] = SessionWriter(vocab, plans[i], seed).write(root);
    });
  }
  for (auto& t : workers) t.join();

  uint64_t bytes = 0, other = 0, records = 0, big = 0;
  std::ofstream manifest(out_dir + "/manifest.tsv");
  manifest << "# phrase\tnative_id\tpath\trole\n";
  for (size_t i = 0; i < plans.size(); ++i) {
    bytes += outputs[i].bytes;
    other += outputs[i].other_bytes;
    records += outputs[i].records;
    // Counts sessions larger than 2 MiB (2097152 bytes).
    big += outputs[i].bytes > (1u << 21);
    for (const auto& [p, role] : outputs[i].planted) {
      manifest << kPhrases[p].text << '\t' << plans[i].native_id << '\t' << outputs[i].path << '\t' << role << '\n';
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ofstream info(out_dir + "/corpus.info");
  info << "version=" << kCorpusVersion << "\nseed=" << seed << "\nsize_requested=" << total << "\nsessions=" << plans.size()
       << "\nsession_bytes=" << bytes << "\nother_bytes=" << other << "\nrecords=" << records
       << "\nbig_sessions=" << big << "\ncommon_words=return,because\ngen_seconds=" << secs << "\n";
  manifest.close();
  info.close();
  // Both streams are closed first so that a failed final flush also shows in their state.
  if (!manifest || !info) die("cannot write the manifest or summary in " + out_dir);
  std::cout << "generated " << plans.size() << " sessions, " << bytes << " bytes in " << secs << " s\n";
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, bench::run); }
