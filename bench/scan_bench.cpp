// scan_bench: in-process measurements of the scan and of the parts of a build that
// happen outside SQLite. The agent home is LIRN_HOME, as for the programs.
//
//   scan_bench rescan --db INDEX [--repeat 5]   run_scan, not forced, over the default
//                                                roster, as the gateway's refresh does
//   scan_bench parse                             the Claude Code adapter's listing and
//                                                parse_session of every file, no writes
//   scan_bench parse-whole                       the same parse for indexing, reading
//                                                whole records (the reader before the
//                                                pruned one): the baseline of parse
//   scan_bench agree                             parse_session against the units and
//                                                metadata of parse_transcript, every file
//   scan_bench json                              only the JSON-lines reading and parsing
//   scan_bench lines                             only the splitting into lines
//   scan_bench insights --db INDEX [--repeat 5]  the usage statistics of an index
//
// Prints key=value lines; "seconds" is a comma-separated list for rescan.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/claude/claude.hpp"
#include "lirn/adapters/claude/parse.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace bench {
namespace {

std::string index_fingerprint(const std::string& db) {
  auto conn = lirn::sql::Connection::open(db, lirn::sql::OpenMode::ReadOnly);
  auto s = conn.prepare(
      "SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM messages), "
      "(SELECT coalesce(max(id), 0) FROM messages)");
  s.step();
  return std::to_string(s.int64(0)) + "/" + std::to_string(s.int64(1)) + "/" + std::to_string(s.int64(2));
}

int rescan(Args& args) {
  const std::string db = args.value("--db");
  const int repeat = std::stoi(args.value("--repeat", "5"));
  args.finish();
  const std::string before = index_fingerprint(db);
  std::string seconds;
  {
    const double t0 = now_seconds();
    std::shared_ptr<lirn::Store> store = lirn::Store::open(db);
    lirn::AdapterRoster roster = lirn::create_adapter_roster_for(*store);
    std::cout << "setup_seconds=" << now_seconds() - t0 << "\n";
    lirn::NullEvents events;
    for (int i = 0; i < repeat; ++i) {
      const double t = now_seconds();
      lirn::run_scan(roster.adapters, store, events, lirn::ScanMode::Incremental);
      seconds += (i ? "," : "") + std::to_string(now_seconds() - t);
    }
  }
  // A session written again gets new message row ids, so an equal fingerprint means
  // that nothing was parsed or written.
  std::cout << "seconds=" << seconds << "\nunchanged=" << (before == index_fingerprint(db) ? "yes" : "no")
            << "\nindex=" << before << "\n";
  return 0;
}

std::vector<lirn::SessionFileRef> session_files() {
  const lirn::ClaudeAdapter adapter;
  return adapter.list_session_files();
}

// The indexing parse of one file with whole records, as parse_session was before its
// reader left out what indexing never reads.
lirn::ParsedSession parse_whole(const lirn::SessionFileRef& ref) {
  lirn::JsonlReader reader(ref.path);
  auto parse = lirn::claude::parse_claude_records(reader, lirn::claude::Sidechains::Drop, lirn::Images::Off,
                                                  lirn::Purpose::Index);
  lirn::ParsedSession out;
  out.meta = lirn::claude::build_meta(ref, parse);
  out.units = lirn::units_from_messages(std::move(parse.messages));
  out.unknown_lines = parse.skipped;
  return out;
}

int parse(Args& args, bool whole) {
  args.finish();
  const double t0 = now_seconds();
  const lirn::ClaudeAdapter adapter;
  const std::vector<lirn::SessionFileRef> refs = adapter.list_session_files();
  size_t units = 0, unit_bytes = 0, bytes = 0;
  for (const auto& ref : refs) {
    const lirn::ParsedSession parsed = whole ? parse_whole(ref) : adapter.parse_session(ref);
    units += parsed.units.size();
    for (const auto& u : parsed.units) unit_bytes += u.text.size();
    bytes += static_cast<size_t>(ref.size);
  }
  const double seconds = now_seconds() - t0;
  std::cout << "seconds=" << seconds << "\nfiles=" << refs.size() << "\nbytes=" << bytes << "\nunits=" << units
            << "\nunit_bytes=" << unit_bytes << "\n";
  return 0;
}

// Indexing and display must agree on every file: the pruned reader may leave out only
// what no unit or session field is made from.
int agree(Args& args) {
  args.finish();
  const lirn::ClaudeAdapter adapter;
  size_t files = 0, mismatches = 0;
  for (const auto& ref : adapter.list_session_files()) {
    ++files;
    const lirn::ParsedSession session = adapter.parse_session(ref);
    const lirn::ParsedTranscript transcript = adapter.parse_transcript(ref);
    if (session.meta != transcript.meta || session.units != lirn::units_from_messages(transcript.messages) ||
        session.unknown_lines != transcript.unknown_lines) {
      if (++mismatches <= 5) std::cerr << "indexing and display differ: " << ref.path << "\n";
    }
  }
  std::cout << "files=" << files << "\nmismatches=" << mismatches << "\n";
  return 0;
}

int insights(Args& args) {
  const std::string db = args.value("--db");
  const int repeat = std::stoi(args.value("--repeat", "5"));
  args.finish();
  auto store = lirn::Store::open_read_only(db);
  std::string seconds;
  for (int i = 0; i < repeat; ++i) {
    const double t = now_seconds();
    (void)store->insights(lirn::civil::Date{2026, 1, 15});
    seconds += (i ? "," : "") + std::to_string(now_seconds() - t);
  }
  std::cout << "seconds=" << seconds << "\n";
  return 0;
}

int json(Args& args, bool parse_json) {
  args.finish();
  const std::vector<lirn::SessionFileRef> refs = session_files();
  const double t0 = now_seconds();
  size_t lines = 0, records = 0;
  for (const auto& ref : refs) {
    lirn::LineReader reader(ref.path);
    while (auto line = reader.next()) {
      ++lines;
      if (parse_json && lirn::parse_json_line(*line)) ++records;
    }
  }
  std::cout << "seconds=" << now_seconds() - t0 << "\nfiles=" << refs.size() << "\nlines=" << lines
            << "\nrecords=" << records << "\n";
  return 0;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::vector<std::string> words = args.positional();
  if (words.size() != 1) die("usage: scan_bench rescan|parse|parse-whole|agree|insights|json|lines [options]");
  if (!lirn::fs::env_non_empty("LIRN_HOME")) die("LIRN_HOME must name the corpus home");
  if (words[0] == "rescan") return rescan(args);
  if (words[0] == "parse") return parse(args, false);
  if (words[0] == "parse-whole") return parse(args, true);
  if (words[0] == "agree") return agree(args);
  if (words[0] == "insights") return insights(args);
  if (words[0] == "json") return json(args, true);
  if (words[0] == "lines") return json(args, false);
  die("unknown mode " + words[0]);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::guarded_main(argc, argv, bench::run); }
