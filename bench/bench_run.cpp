// bench_run: the benchmark driver. Generates (or reuses) a synthetic corpus, runs
// every measurement several times, interleaved so that each ratio compares runs made
// side by side, and prints a table of medians, min-max and the ratios against goals.
//
//   bench_run --bin BENCH_DIR --cli LIRN_CLI --work DIR [--size 100M] [--seed 42]
//             [--repeat 9] [--build-repeat 3] [--smoke yes]
//
// BENCH_DIR holds the bench programs (gen_corpus, bulk_load, scan_bench, bare_query,
// query_bench, store_show_bench, mend_bench); LIRN_CLI is the lirn-cli program under test.
//
// The corpus is DIR/corpus-SIZE-SEED, kept between runs. Exit status: 0 when every
// program ran and every result check passed (goals never fail the run), else 1.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_proc.hpp"
#include "bench/bench_report.hpp"
#include "bench/bench_util.hpp"

namespace bench {
namespace {

namespace stdfs = std::filesystem;

// Filled once by prepare_corpus and read by every measurement. dir is WORK/corpus-SIZE-SEED and
// home is dir/home, which becomes HOME and LIRN_HOME for each child; bytes sums the sizes of the
// listed .jsonl files; sessions and big come from the "sessions" and "big_sessions" keys of
// corpus.info.
struct Corpus {
  std::string dir, home;
  std::vector<std::string> files;  // the session files, as the Claude Code listing finds them
  double bytes = 0;
  size_t sessions = 0, big = 0;
  // Each manifest line adds its id under its phrase; being a set, a repeated line counts once,
  // which is what check_rare compares a search's sessions against.
  std::map<std::string, std::set<std::string>> planted;  // phrase -> native ids
};

// Splits PATH at ':' and returns true at the first non-empty directory that holds an executable of
// that name. Empty entries are skipped, not read as the current directory, and an unset PATH gives
// false; the answer decides whether the rg rows and goals are run at all.
bool has_program(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// run() calls the measurements in a fixed order; measure_build must come first because it sets
// index_ and baseline_, which the rescan, search and statistics measurements read.
class Driver {
 public:
  // Members initialise in declaration order and smoke_ is declared before size_ and the repeat
  // counts, so its value can pick their defaults: 2M, 1 and 1 in a smoke run, else 100M, 9 and 3.
  // The three paths are made absolute against the current directory.
  explicit Driver(Args& args)
      : bin_(stdfs::absolute(args.value("--bin")).string()),
        cli_(stdfs::absolute(args.value("--cli")).string()),
        work_(stdfs::absolute(args.value("--work")).string()),
        smoke_(args.value("--smoke", "no") == "yes"),
        size_(args.value("--size", smoke_ ? "2M" : "100M")),
        seed_(args.value("--seed", "42")),
        repeat_(std::stoi(args.value("--repeat", smoke_ ? "1" : "9"))),
        build_repeat_(std::stoi(args.value("--build-repeat", smoke_ ? "1" : "3"))) {
    args.finish();
    stdfs::create_directories(work_);
    // Every child's output and error files live here and are overwritten by each run, which works
    // because run_proc waits for each child before the next starts.
    scratch_ = work_ + "/scratch";
    stdfs::create_directories(scratch_);
  }

  int run() {
    prepare_corpus();
    // The listed variables are dropped and HOME and LIRN_HOME both point at the corpus home, so
    // children find the corpus's session files under it; every other variable passes through
    // unchanged.
    env_ = make_env({"CODEX_HOME", "QODER_CONFIG_DIR", "HERMES_HOME", "OPENCLAW_STATE_DIR", "OPENCODE_DB",
                     "XDG_DATA_HOME", "LIRN_HOME", "HOME"},
                    {"LIRN_HOME=" + corpus_.home, "HOME=" + corpus_.home});
    if (smoke_) std::cout << "smoke run: checks that the harness works; its timings and goals mean nothing\n";
    std::cout << "corpus: " << corpus_.dir << "\n  " << fmt_mb(corpus_.bytes) << " of session files, "
              << corpus_.sessions << " sessions (" << corpus_.big << " of 2-20 MB); " << repeat_
              << " runs per measurement, " << build_repeat_ << " per build; warm page cache\n\n";
    // Measurements run one after another, never overlapping, so each timing is taken with the
    // machine otherwise idle from this driver's side.
    measure_build();
    measure_rescan();
    measure_search();
    measure_queries();
    measure_store_show();
    measure_mend();
    report_.print(std::cout);
    if (!query_output_.empty()) std::cout << "\nquery_bench:\n" << query_output_;
    if (!show_output_.empty()) std::cout << "\nstore_show_bench:\n" << show_output_;
    if (!mend_output_.empty()) std::cout << "\nmend_bench:\n" << mend_output_;
    // Failures are printed after the tables so they stay visible; goals, met or missed, never
    // change the exit status.
    for (const auto& f : failures_) std::cout << "CHECK FAILED: " << f << "\n";
    return failures_.empty() ? 0 : 1;
  }

 private:
  std::string tool(const std::string& name) const { return bin_ + "/" + name; }

  // All children share env_ and the one scratch folder.
  Proc run(const std::vector<std::string>& argv, bool discard_out = false) {
    return run_proc(argv, env_, scratch_, discard_out);
  }
  // Runs a program that must succeed; a failure is recorded and its output shown.
  Proc run_checked(const std::vector<std::string>& argv, const std::string& what) {
    Proc p = run(argv);
    if (p.exit_code != 0) fail(what + " exited with " + std::to_string(p.exit_code) + ": " + p.err.substr(0, 2000));
    return p;
  }
  void fail(const std::string& what) {
    std::cerr << "bench_run: " << what << "\n";
    failures_.push_back(what);
  }
  // A missing key reads as 0, so a failed child yields zero figures rather than stopping the run;
  // a present value that is not a number makes std::stod throw.
  static double num(const std::string& text, const std::string& key) {
    const std::string v = kv(text, key);
    return v.empty() ? 0 : std::stod(v);
  }

  // The corpus is regenerated only when corpus.info disagrees with the request; otherwise the
  // files from an earlier run with the same size and seed are reused.
  void prepare_corpus() {
    corpus_.dir = work_ + "/corpus-" + size_ + "-" + seed_;
    const std::string info_path = corpus_.dir + "/corpus.info";
    const std::string info = slurp(info_path);
    // A missing corpus.info slurps as "", whose keys are all "", so a first run always generates.
    if (kv(info, "version") != std::to_string(kCorpusVersion) || kv(info, "seed") != seed_ ||
        kv(info, "size_requested") != std::to_string(parse_size(size_))) {
      std::cout << "generating a " << size_ << " corpus (seed " << seed_ << ") in " << corpus_.dir << "\n";
      // gen_corpus runs with the driver's own environment (make_env with nothing dropped or set),
      // because env_ is only built after this returns.
      Proc p = run_proc({tool("gen_corpus"), "--out", corpus_.dir, "--size", size_, "--seed", seed_},
                        make_env({}, {}), scratch_);
      if (p.exit_code != 0) die("gen_corpus failed: " + p.err);
    }
    // The info is read again so the counts come from the corpus now on disk, whether reused or
    // just generated.
    const std::string fresh = slurp(info_path);
    corpus_.home = corpus_.dir + "/home";
    corpus_.sessions = static_cast<size_t>(num(fresh, "sessions"));
    corpus_.big = static_cast<size_t>(num(fresh, "big_sessions"));
    // Lines that are empty or start with '#' are skipped; the first tab field is the phrase, the
    // second the native id, and any further fields are ignored. A line with no tab gives a phrase
    // with an empty id.
    std::ifstream manifest(corpus_.dir + "/manifest.tsv");
    for (std::string line; std::getline(manifest, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::stringstream fields(line);
      std::string phrase, native;
      std::getline(fields, phrase, '\t');
      std::getline(fields, native, '\t');
      corpus_.planted[phrase].insert(native);
    }
    // Looks only one level down: each directory under .claude/projects, then the regular .jsonl
    // files directly inside it. Non-directories at the top and deeper folders are not read; a
    // missing projects folder makes the iterator throw.
    for (const auto& project : stdfs::directory_iterator(corpus_.home + "/.claude/projects")) {
      if (!project.is_directory()) continue;
      for (const auto& f : stdfs::directory_iterator(project.path())) {
        if (f.is_regular_file() && f.path().extension() == ".jsonl") {
          corpus_.files.push_back(f.path().string());
          corpus_.bytes += static_cast<double>(f.file_size());
        }
      }
    }
    // Both counts should describe the same corpus; a mismatch is recorded, not fatal, so the
    // measurements still run.
    if (corpus_.files.size() != corpus_.sessions) fail("the corpus lists a different number of session files");
  }

  // Files go to cat in batches of 2000 to bound each argument list, output discarded; e.g. 4500
  // files make three cats of 2000, 2000 and 500, whose times are summed.
  double cat_all() {
    double seconds = 0;
    for (size_t i = 0; i < corpus_.files.size(); i += 2000) {
      std::vector<std::string> argv = {"cat"};
      for (size_t j = i; j < std::min(i + 2000, corpus_.files.size()); ++j) argv.push_back(corpus_.files[j]);
      const Proc p = run(argv, true);
      if (p.exit_code != 0) fail("cat exited with " + std::to_string(p.exit_code));
      seconds += p.seconds;
    }
    return seconds;
  }

  // Removes the database with its -wal and -shm side files; a path that does not exist is simply
  // skipped by std::filesystem::remove.
  static void remove_db(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(path + suffix);
  }

  void measure_build();
  void measure_rescan();
  void measure_search();
  void measure_queries();
  void measure_store_show();
  void measure_mend();
  void measure_statistics();
  void check_rare(const std::string& phrase, const Proc& cli, const Proc& bare, const Proc* rg);
  static std::string build_advice(double build, double bound, double writes, double parse);
  static std::string parse_advice(double build, double parse, double json, double writes);

  std::string bin_, cli_, work_, scratch_;
  bool smoke_;
  std::string size_, seed_;
  int repeat_, build_repeat_;
  Corpus corpus_;
  std::vector<std::string> env_;
  std::string index_;     // the index of the first build, read by the later measurements
  std::string baseline_;  // the same rows in the full-text layout of an untuned build
  std::vector<std::string> failures_;
  Report report_;
  std::string query_output_;
  std::string show_output_;
  std::string mend_output_;
};

// Each round times cat, one build, four bulk_load modes from index_ into bound_db and four
// scan_bench passes, all back to back so each ratio compares neighbouring runs.
void Driver::measure_build() {
  report_.section("Full build: lirn-cli index into a new index, against its bounds");
  cat_all();  // warm the page cache
  Samples cat, build, rss, bound, per_session, build_writes, store, parse, parse_whole, json, lines;
  index_ = work_ + "/index.db";
  // The same rows written as builds wrote them before their full-text settings were
  // tuned (one transaction, default settings): the baseline of the search measurements.
  baseline_ = work_ + "/baseline.db";
  const std::string other = work_ + "/index-run.db", bound_db = work_ + "/bound.db";
  double index_bytes = 0, bound_bytes = 0, messages = 0, text_bytes = 0;
  for (int i = 0; i < build_repeat_; ++i) {
    cat.add(cat_all());
    // Only round 0 writes index_, which later measurements read; later rounds build into a second
    // file that is deleted afterwards, and remove_db first makes every build start from no file.
    const std::string db = i == 0 ? index_ : other;
    remove_db(db);
    const Proc p = run_checked({cli_, "--db", db, "index"}, "lirn-cli index");
    build.add(p.seconds);
    rss.add(static_cast<double>(p.max_rss_kb) / 1024.0);
    // Checked only on a zero exit, since a failure is already recorded; e.g. with 3000 sessions
    // the output must begin "Indexed 3000 session", which "sessions" also satisfies.
    const std::string expect = "Indexed " + std::to_string(corpus_.sessions) + " session";
    if (p.exit_code == 0 && p.out.rfind(expect, 0) != 0) fail("lirn-cli index said: " + p.out);
    if (i == 0) {
      index_bytes = static_cast<double>(stdfs::file_size(index_));
      // Runs once, after the first build; anything but the exact text "0" under "mismatches",
      // including a missing key, is recorded as a failure.
      const Proc agree = run_checked({tool("scan_bench"), "agree"}, "scan_bench agree");
      if (kv(agree.out, "mismatches") != "0") {
        fail("indexing and display disagree on " + kv(agree.out, "mismatches") + " files: " + agree.err.substr(0, 500));
      }
    } else {
      remove_db(other);
    }
    // Returns the Proc so the bound run's db_bytes, messages and text_bytes can be read; those
    // three are overwritten each round, so the table shows the last round's.
    const auto load = [&](const std::string& mode, Samples& into) {
      const Proc b = run_checked({tool("bulk_load"), "--from", index_, "--db", bound_db, "--mode", mode},
                                 "bulk_load --mode " + mode);
      into.add(num(b.out, "seconds"));
      return b;
    };
    load("per-session", per_session);
    load("build-writes", build_writes);
    load("store", store);
    // The bound mode is loaded last in each round, so the file left at bound_db after the loop is
    // the last round's bound load, which becomes the baseline.
    const Proc b = load("bound", bound);
    bound_bytes = num(b.out, "db_bytes");
    messages = num(b.out, "messages");
    text_bytes = num(b.out, "text_bytes");
    parse.add(num(run_checked({tool("scan_bench"), "parse"}, "scan_bench parse").out, "seconds"));
    parse_whole.add(num(run_checked({tool("scan_bench"), "parse-whole"}, "scan_bench parse-whole").out, "seconds"));
    json.add(num(run_checked({tool("scan_bench"), "json"}, "scan_bench json").out, "seconds"));
    lines.add(num(run_checked({tool("scan_bench"), "lines"}, "scan_bench lines").out, "seconds"));
  }
  // The old baseline and its side files go first; after the rename, remove_db on bound_db clears
  // any -wal or -shm it left behind.
  remove_db(baseline_);
  stdfs::rename(bound_db, baseline_);
  remove_db(bound_db);

  // b, the median build time, is the denominator of every share; e.g. a 100e6-byte corpus built in
  // 4 s reads "25.0 MB/s raw", and a 1 s parse "25% of the build".
  const double mb = corpus_.bytes / 1e6, b = build.median();
  const auto share = [&](const Samples& s) { return fmt("%.0f%% of the build", 100 * s.median() / b); };
  // E.g. writes taking 3 s against a 2.5 s bound read "1.20x the bound".
  const auto per_bound = [&](const Samples& s) { return fmt("%.2fx the bound", s.median() / bound.median()); };
  report_.row({"read every session file (cat > /dev/null)", cat, fmt("%.0f MB/s", mb / cat.median())});
  report_.row({"lirn-cli index", build,
               fmt("%.1f MB/s raw; ", mb / b) + fmt("%.1fx cat; ", b / cat.median()) +
                   fmt("peak RSS %.0f MB", rss.median())});
  report_.row({"  index size", {}, fmt_mb(index_bytes) + fmt(" = %.2fx the raw corpus", index_bytes / corpus_.bytes)});
  report_.row({"write bound: same rows, one transaction", bound,
               fmt("%.0f sessions, ", static_cast<double>(corpus_.sessions)) + fmt("%.0f rows, ", messages) +
                   fmt_mb(text_bytes) + " text, " + fmt_mb(bound_bytes) + " file"});
  report_.row({"  the build's writes alone (BatchScanWriter, no parse)", build_writes, per_bound(build_writes)});
  report_.row({"  same rows, plain inserts, a transaction per session", per_session, per_bound(per_session)});
  report_.row({"  same rows, write_session_guarded (incremental path)", store, per_bound(store)});
  report_.row({"parse only (Claude adapter, no writes)", parse, share(parse)});
  report_.row({"  the same parse reading whole records (the reader before)", parse_whole, share(parse_whole)});
  report_.row({"  JSON lines read and parsed only", json, share(json)});
  report_.row({"  lines read only", lines, share(lines)});

  // Below 0.9e9 bytes the goals stated for 1 GB are marked as not applying: they print as met* or
  // missed* and do not count against all_goals_met.
  const bool gigabyte = corpus_.bytes >= 0.9e9;
  const double ratio = b / bound.median();
  report_.goal({"build / write bound (one transaction, default full-text settings)", fmt("%.2fx", ratio),
                "<= 0.85x @ 1 GB", ratio <= 0.85, gigabyte,
                build_advice(b, bound.median(), build_writes.median(), parse.median())});
  // The build parses ahead of its writes, so what it spends outside SQLite is what it
  // takes beyond its own writes done alone.
  const double outside = std::max(0.0, b - build_writes.median()) / b;
  report_.goal({"share of build time outside SQLite (build - its writes)", fmt("%.1f%%", 100 * outside),
                "<= 5% @ 1 GB", outside <= 0.05, gigabyte,
                parse_advice(b, parse.median(), json.median(), build_writes.median())});
  // This goal takes the default applies, so it counts at every corpus size.
  const double parse_ratio = parse.median() / parse_whole.median();
  report_.goal({"parse for indexing / the same reading whole records", fmt("%.2fx", parse_ratio), "<= 0.4x",
                parse_ratio <= 0.4});
  report_.goal({"peak memory of lirn-cli index", fmt("%.0f MB", rss.median()), "< 64 MB @ 1 GB",
                rss.median() < 64, gigabyte});
}

// Where the build's time over the bound goes, from the diagnostic rows.
std::string Driver::build_advice(double build, double bound, double writes, double parse) {
  // Above 1.15x the bound the writes themselves explain the gap; e.g. writes 3.0 s against a 2.5 s
  // bound give 1.20 and the write-path message. Otherwise the build time beyond its writes is put
  // to parsing.
  if (writes / bound > 1.15) {
    return fmt("the build's writes alone take %.2fx the bound: the write path (guard, savepoints, ", writes / bound) +
           "full-text entries) is where the time goes";
  }
  return fmt("the writes alone are %.2fx the bound; ", writes / bound) +
         fmt("the rest (%.0f%% of the build) is parsing that the writes do not hide", 100 * (build - writes) / build) +
         fmt(" (parse alone %.0f%% of the build)", 100 * parse / build);
}

// The JSON figure is a share of the parse, not of the build. Whichever of parse and writes is
// longer decides the advice, treating the two as overlapped halves of the build.
std::string Driver::parse_advice(double build, double parse, double json, double writes) {
  std::string a = fmt("parse alone is %.0f%% of the build, ", 100 * parse / build) +
                  fmt("JSON reading %.0f%% of the parse; ", 100 * json / parse);
  if (parse >= writes) {
    return a + "parsing is the longer of the two overlapped halves: a faster JSON parser (or skipping the "
               "tool-result copies the index never reads) shortens the build directly";
  }
  return a + "with parsing fully hidden behind the writes the build would take about " + fmt_secs(writes) +
         "; check that the parse-ahead threads keep the writer fed (a deeper queue, or more threads)";
}

// scan_bench repeats the rescan itself inside one process and prints the times as a
// comma-separated list, so this runs a single child.
void Driver::measure_rescan() {
  report_.section("Rescan with nothing changed: run_scan, not forced, default roster, NullEvents");
  const Proc p = run_checked({tool("scan_bench"), "rescan", "--db", index_, "--repeat", std::to_string(repeat_)},
                             "scan_bench rescan");
  Samples scan;
  std::stringstream list(kv(p.out, "seconds"));
  // A missing "seconds" key gives an empty list, an empty Samples and a median of 0.
  for (std::string v; std::getline(list, v, ',');) scan.add(std::stod(v));
  if (kv(p.out, "unchanged") != "yes") fail("the rescan changed the index: " + p.out);
  // Scaled linearly to 3000 sessions; e.g. a 0.5 s median over 6000 sessions gives 0.25 s, under
  // the 0.3 s limit. The goal applies only with 3000 or more sessions, and its label says
  // "(scaled)" otherwise.
  const double per3000 = scan.median() * 3000 / static_cast<double>(corpus_.sessions);
  report_.row({fmt("run_scan over %.0f unchanged sessions", static_cast<double>(corpus_.sessions)), scan,
               "open + roster " + fmt_secs(num(p.out, "setup_seconds")) + "; per 3000 sessions " + fmt_secs(per3000)});
  report_.goal({"rescan, nothing changed, 3000 sessions" +
                    std::string(corpus_.sessions >= 3000 ? "" : " (scaled)"),
                fmt_secs(per3000), "< 0.3 s", per3000 < 0.3, corpus_.sessions >= 3000});
}

void Driver::measure_search() {
  report_.section("Search as a user runs it: a fresh lirn-cli search process, warm cache");
  const bool rg = has_program("rg");
  // Rare phrases: the least, a middling and the most planted one.
  std::vector<std::pair<size_t, std::string>> by_count;
  // Sorting (count, phrase) pairs orders by how often a phrase was planted, ties broken by phrase.
  for (const auto& [phrase, ids] : corpus_.planted) by_count.emplace_back(ids.size(), phrase);
  std::sort(by_count.begin(), by_count.end());
  std::vector<std::string> rare;
  // Indices 0, n/2 and n-1; repeats are dropped, so two phrases give two queries. With no planted
  // phrases n-1 wraps to the largest size_t and all three indices fail the bound, leaving only the
  // common words.
  for (size_t i : {size_t{0}, by_count.size() / 2, by_count.size() - 1}) {
    if (i < by_count.size() && std::find(rare.begin(), rare.end(), by_count[i].second) == rare.end()) {
      rare.push_back(by_count[i].second);
    }
  }
  std::vector<std::pair<std::string, bool>> queries;  // (query, rare)
  for (const auto& q : rare) queries.emplace_back(q, true);
  for (const char* q : {"return", "because"}) queries.emplace_back(q, false);

  // Each query runs lirn-cli, both bare_query forms on the index, bare_query on the baseline and,
  // when present, rg.
  for (const auto& [query, is_rare] : queries) {
    const std::vector<std::string> cli_argv = {cli_, "--db", index_, "search", query};
    const std::vector<std::string> bare_argv = {tool("bare_query"), "--db", index_, "--query", query};
    std::vector<std::string> plain_argv = bare_argv;
    plain_argv.insert(plain_argv.end(), {"--form", "plain"});
    const std::vector<std::string> baseline_argv = {tool("bare_query"), "--db", baseline_, "--query", query};
    // --no-ignore: the corpus may sit inside a git work tree whose ignore rules cover it.
    const std::vector<std::string> rg_argv = {"rg", "-F", "-l", "--no-ignore", query,
                                              corpus_.home + "/.claude/projects"};
    Samples cli, bare, plain, baseline, grep;
    Proc last_cli, last_bare, last_plain, last_baseline, last_rg;
    // rg runs unchecked because it exits 1 when nothing matches; its time still counts.
    for (int i = smoke_ ? 0 : -1; i < repeat_; ++i) {  // round -1 warms up and is not counted
      last_cli = run_checked(cli_argv, "lirn-cli search");
      last_bare = run_checked(bare_argv, "bare_query");
      last_plain = run_checked(plain_argv, "bare_query --form plain");
      last_baseline = run_checked(baseline_argv, "bare_query on the untuned layout");
      if (rg) last_rg = run(rg_argv);
      if (i < 0) continue;
      cli.add(last_cli.seconds);
      bare.add(last_bare.seconds);
      plain.add(last_plain.seconds);
      baseline.add(last_baseline.seconds);
      if (rg) grep.add(last_rg.seconds);
    }
    // Rows and sessions come from the last round's store-form bare_query.
    const std::string sessions = kv(last_bare.out, "sessions");
    if (is_rare) {
      // The second call checks the plain form's sessions with no rg count; lirn-cli's output is
      // checked both times.
      check_rare(query, last_cli, last_bare, rg ? &last_rg : nullptr);
      check_rare(query, last_cli, last_plain, nullptr);
    }
    const std::string label = (is_rare ? "rare \"" : "common \"") + query + "\"";
    report_.row({label + ": lirn-cli search", cli,
                 "top " + kv(last_bare.out, "rows") + " hits in " + sessions + " sessions"});
    const double vs_bare = cli.median() / bare.median();
    report_.row({"  bare SQLite query process, FTS5 ranking the hits", bare, fmt("lirn-cli = %.2fx", vs_bare)});
    report_.row({"  bare, plain form (ORDER BY bm25(messages_fts))", plain,
                 fmt("lirn-cli = %.2fx", cli.median() / plain.median())});
    const double vs_baseline = bare.median() / baseline.median();
    report_.row({"  bare, same rows in an untuned build's full-text layout", baseline,
                 fmt("the build's index = %.2fx", vs_baseline)});
    // Only the "rows" counts are compared, not which rows they are.
    if (kv(last_baseline.out, "rows") != kv(last_bare.out, "rows")) {
      fail("\"" + query + "\" finds other rows in the untuned layout");
    }
    if (rg) {
      // rg -l prints one path per line, so counting newlines counts files.
      const size_t files = static_cast<size_t>(std::count(last_rg.out.begin(), last_rg.out.end(), '\n'));
      report_.row({"  rg -F -l over the raw corpus", grep,
                   fmt("%.0f files; ", static_cast<double>(files)) +
                       fmt("lirn-cli = %.2fx", cli.median() / grep.median())});
    } else {
      report_.row({"  rg -F -l over the raw corpus", {}, "not run: rg is not installed"});
    }
    // Common words get a tighter limit (1.5x) than rare phrases (2.0x); against rg a rare phrase
    // must be strictly faster, a common word at most equal.
    const double limit = is_rare ? 2.0 : 1.5;
    report_.goal({label + ": lirn-cli / bare query", fmt("%.2fx", vs_bare), fmt("<= %.1fx", limit),
                  vs_bare <= limit});
    if (rg) {
      const double vs_rg = cli.median() / grep.median();
      report_.goal({label + ": lirn-cli / rg -F -l", fmt("%.2fx", vs_rg), is_rare ? "< 1x" : "<= 1x",
                    is_rare ? vs_rg < 1 : vs_rg <= 1});
    }
    if (is_rare) {
      report_.goal({label + ": the build's index / an untuned build's (bare query)", fmt("%.2fx", vs_baseline),
                    "<= 1.05x", vs_baseline <= 1.05});
    }
  }
  measure_statistics();
}

// Statistics read no full-text structure, so the build's tuning must leave them as fast.
void Driver::measure_statistics() {
  Samples tuned, untuned;
  // At least three rounds, even when a smoke run sets repeat_ to 1; tuned and untuned alternate
  // within each round.
  for (int i = 0; i < std::max(repeat_, 3); ++i) {
    for (const auto& [db, into] : {std::pair{index_, &tuned}, std::pair{baseline_, &untuned}}) {
      // The first of each process's runs warms its connection; the second is counted.
      const Proc p = run_checked({tool("scan_bench"), "insights", "--db", db, "--repeat", "2"}, "scan_bench insights");
      // Takes the text after the first comma, the second run; e.g. "0.20,0.05" gives 0.05. With no
      // comma find returns npos, npos + 1 wraps to 0 and the whole value is parsed.
      into->add(std::stod(kv(p.out, "seconds").substr(kv(p.out, "seconds").find(',') + 1)));
    }
  }
  const double ratio = tuned.median() / untuned.median();
  report_.row({"statistics (Store::insights) on the build's index", tuned, ""});
  report_.row({"  the same on an untuned build's layout", untuned, fmt("the build's index = %.2fx", ratio)});
  report_.goal({"statistics: the build's index / an untuned build's", fmt("%.2fx", ratio), "<= 1.05x", ratio <= 1.05});
}

// A planted phrase must be found in exactly the sessions the manifest names, by
// every one of the three searches.
void Driver::check_rare(const std::string& phrase, const Proc& cli, const Proc& bare, const Proc* rg) {
  // Only ever called with phrases from the manifest, so operator[] finds an existing set.
  const std::set<std::string>& want = corpus_.planted[phrase];
  std::set<std::string> got;
  std::stringstream lines(bare.out);
  for (std::string line; std::getline(lines, line);) {
    // 12 is the length of "claude-code:"; what follows is compared with the manifest's ids, and
    // lines without that prefix are ignored.
    if (line.rfind("claude-code:", 0) == 0) got.insert(line.substr(12));
  }
  if (got != want) fail("bare query for \"" + phrase + "\" found other sessions than planted");
  // lirn-cli's output must begin with the planted count followed by " session".
  const std::string head = std::to_string(want.size()) + " session";
  if (cli.out.rfind(head, 0) != 0) fail("lirn-cli search \"" + phrase + "\" said: " + cli.out.substr(0, 200));
  if (rg) {
    const auto files = static_cast<size_t>(std::count(rg->out.begin(), rg->out.end(), '\n'));
    if (files != want.size()) fail("rg found \"" + phrase + "\" in " + std::to_string(files) + " files");
  }
}

void Driver::measure_queries() {
  report_.section("Query benchmark (bench/query_bench)");
  // A program that is not built leaves a note row and no failure.
  if (access(tool("query_bench").c_str(), X_OK) != 0) {
    report_.row({"query_bench", {}, "not built"});
    return;
  }
  // Its index is its own (filled from its seed) and kept in the work folder, so that
  // later runs skip the fill.
  std::vector<std::string> argv = {tool("query_bench"), "--db", work_ + "/query_bench.db"};
  if (smoke_) argv.insert(argv.end(), {"--messages", "2000", "--runs", "2"});
  const Proc p = run_checked(argv, "query_bench");
  query_output_ = p.out;
  // Samples{{p.seconds}} holds one sample, so median, min and max all show the single run's time.
  report_.row({"query_bench " + (smoke_ ? std::string("(2,000 messages)") : std::string("(110,000 messages)")),
               Samples{{p.seconds}}, "its own table is printed below the goals"});
  // The ratio query_bench prints under `key`, checked against its limit.
  const auto ratio_goal = [&](const char* key, const std::string& goal, double limit) {
    const std::string value = kv(p.out, key);
    if (value.empty()) {
      if (p.exit_code == 0) fail(std::string("query_bench gave no ") + key);
      return;
    }
    const double ratio = std::stod(value);
    report_.goal({goal, fmt("%.2fx", ratio), fmt("<= %gx", limit), ratio <= limit});
  };
  // A message's snippet costs in proportion to its matches, so a long run of one letter,
  // matched at every offset, leaves the search about as fast as its match.
  ratio_goal("long_run_ratio", "search over three 32K runs of a letter / its full-text match alone", 10);
  // A phrase's matches are read once however often the query names it.
  ratio_goal("many_word_ratio", "one 3-character word 32 times over 160 32K runs / the word once", 3);
}

void Driver::measure_store_show() {
  report_.section("Reading one session of a store (bench/store_show_bench)");
  // As for query_bench, a missing program only adds a note row.
  if (access(tool("store_show_bench").c_str(), X_OK) != 0) {
    report_.row({"store_show_bench", {}, "not built"});
    return;
  }
  // Its stores are kept in the work folder, so that later runs skip making them.
  std::vector<std::string> argv = {tool("store_show_bench"), "--dir", work_ + "/store_show"};
  if (smoke_) argv.insert(argv.end(), {"--sessions", "20", "--runs", "2"});
  const Proc p = run_checked(argv, "store_show_bench");
  show_output_ = p.out;
  report_.row({"store_show_bench " + (smoke_ ? std::string("(20 sessions)") : std::string("(2,000 sessions)")),
               Samples{{p.seconds}}, "its own table is printed below the goals"});
  // One session's read takes its own rows, however many sessions the store holds.
  for (const auto& [key, goal] : {std::pair{"opencode_show_ratio", "OpenCode: one session of 2,000 / of a store of one"},
                                  std::pair{"copilot_show_ratio", "Copilot CLI: one session of 2,000 / of a store of one"}}) {
    // Same rule as ratio_goal: a missing ratio fails only after a clean exit; each ratio's limit
    // is 2x.
    const std::string value = kv(p.out, key);
    if (value.empty()) {
      if (p.exit_code == 0) fail(std::string("store_show_bench gave no ") + key);
      continue;
    }
    const double ratio = std::stod(value);
    report_.goal({goal, fmt("%.2fx", ratio), "<= 2x", ratio <= 2});
  }
}

void Driver::measure_mend() {
  report_.section("A line whose text is not UTF-8, against the same line clean (bench/mend_bench)");
  // As above, a missing program only adds a note row.
  if (access(tool("mend_bench").c_str(), X_OK) != 0) {
    report_.row({"mend_bench", {}, "not built"});
    return;
  }
  std::vector<std::string> argv = {tool("mend_bench")};
  if (smoke_) argv.insert(argv.end(), {"--mib", "2", "--runs", "1"});
  const Proc p = run_checked(argv, "mend_bench");
  mend_output_ = p.out;
  report_.row({"mend_bench " + (smoke_ ? std::string("(lines of 2 MiB)") : std::string("(lines of 50 MiB)")),
               Samples{{p.seconds}}, "its own table is printed below the goals"});
  // Each bad byte reads as three bytes of U+FFFD: some growth is inherent, no more.
  for (const auto& [key, goal, limit] :
       {std::tuple{"mend_time_ratio", "line not UTF-8 / clean: parse time", 2.0},
        std::tuple{"mend_memory_ratio", "line not UTF-8 / clean: peak memory", 2.5},
        std::tuple{"mend_many_time_ratio", "short strings not UTF-8 / clean: parse time", 2.0},
        std::tuple{"mend_many_memory_ratio", "short strings not UTF-8 / clean: peak memory", 2.5}}) {
    const std::string value = kv(p.out, key);
    if (value.empty()) {
      if (p.exit_code == 0) fail(std::string("mend_bench gave no ") + key);
      continue;
    }
    const double ratio = std::stod(value);
    // These goals apply only outside a smoke run, so with 2 MiB lines they print as met* or
    // missed* and count for nothing; the limit prints with one decimal, e.g. "<= 2.5x".
    report_.goal({goal, fmt("%.2fx", ratio), fmt("<= %.1fx", limit), ratio <= limit, !smoke_});
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // Args and the Driver are built inside the guarded function; the Driver's constructor creates
  // the work and scratch folders before run() starts.
  return bench::guarded_main(argc, argv, [](int c, char** v) {
    bench::Args args(c, v);
    return bench::Driver(args).run();
  });
}
