// mend_bench: what reading a line whose strings hold bytes that are not UTF-8 costs,
// against the same line clean. One Claude Code session file of one user line of
// --mib MiB is parsed for indexing (the adapter's parse_session, as a build does), clean
// and damaged, each in a process of its own so that its peak memory is its own; the two
// run in turns, and the medians of time and peak memory are printed with their ratios.
// Two shapes of line: one long text, clean ASCII against every byte 0xFF (each bad byte
// reads as U+FFFD, three bytes, so some growth is inherent), and millions of short
// strings, each ending in a letter against each ending in 0xFF (every one rewritten).
//
//   mend_bench [--mib 50] [--runs 5] [--dir DIR]
//
// Prints a table, then "mend_time_ratio=", "mend_memory_ratio=" (the long text),
// "mend_many_time_ratio=" and "mend_many_memory_ratio=" (the short strings) lines.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.hpp"
#include "lirn/adapters/claude/claude.hpp"
#include "lirn/util/fs.hpp"

namespace {

using namespace lirn;

constexpr std::string_view kHead =
    R"({"type":"user","sessionId":"s1","uuid":"u1","cwd":"/home/dev/app","timestamp":"2025-03-01T10:00:00Z",)"
    R"("message":{"role":"user","content":")";
constexpr std::string_view kTail = "\"}}\n";

std::ofstream open_session(const std::string& path) {
  fs::stdfs::create_directories(fs::stdfs::path(path).parent_path());
  return std::ofstream(path, std::ios::binary | std::ios::trunc);
}

void close_session(std::ofstream& out, const std::string& path) {
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A session file of one line of `bytes` bytes whose message text is all `fill`.
void write_session(const std::string& path, size_t bytes, char fill) {
  std::ofstream out = open_session(path);
  out << kHead;
  const std::string chunk(size_t{1} << 20, fill);
  for (size_t left = bytes - kHead.size() - kTail.size(); left > 0;) {
    const size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << kTail;
  close_session(out, path);
}

// A session file of one line of about `bytes` bytes: a short message beside an array of
// short distinct strings, each ending in `last`.
void write_many_strings(const std::string& path, size_t bytes, char last) {
  std::ofstream out = open_session(path);
  std::string line(kHead.substr(0, kHead.find("\"message\"")));
  line += "\"junk\":[";
  for (size_t i = 0; line.size() < bytes; ++i) {
    if (i > 0) line += ',';
    line += "\"s" + std::to_string(i) + last + '"';
  }
  line += R"(],"message":{"role":"user","content":"hello"}})";
  out << line << '\n';
  close_session(out, path);
}

struct Run {
  double seconds = 0;
  double peak_bytes = 0;
};

// Parses the session of `projects` for indexing in a child process; its time and peak
// resident memory. Throws when the parse does not give the one message.
Run parse_in_child(const std::string& projects) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    double seconds = -1;
    try {
      const ClaudeAdapter adapter(projects);
      const auto refs = adapter.list_session_files();
      const double start = bench::now_seconds();
      const ParsedSession parsed = adapter.parse_session(refs.at(0));
      seconds = bench::now_seconds() - start;
      if (parsed.meta.message_count != 1) seconds = -1;
    } catch (const std::exception&) {
      seconds = -1;
    }
    (void)!::write(fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = -1;
  const bool read = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !read || seconds < 0) {
    throw std::runtime_error("the parse of " + projects + " failed");
  }
  return {seconds, static_cast<double>(usage.ru_maxrss) * 1024};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded_main(argc, argv, [](int c, char** v) {
    bench::Args args(c, v);
    const size_t mib = std::stoul(args.value("--mib", "50"));
    const int runs = std::max(1, std::stoi(args.value("--runs", "5")));
    const std::string kept = args.value("--dir", "");
    args.finish();
    fs::TempDir temp("lirn-mend-bench-");
    const std::string dir = kept.empty() ? temp.path() : kept;
    const size_t bytes = std::max<size_t>(mib << 20, kHead.size() + kTail.size() + 1);
    write_session(fs::join(dir, "clean/-home-dev-app/s1.jsonl"), bytes, 'a');
    write_session(fs::join(dir, "bad/-home-dev-app/s1.jsonl"), bytes, '\xFF');
    write_many_strings(fs::join(dir, "many-clean/-home-dev-app/s1.jsonl"), bytes, 'x');
    write_many_strings(fs::join(dir, "many-bad/-home-dev-app/s1.jsonl"), bytes, '\xFF');

    // Medians of time and peak memory, per folder, the folders parsed in turns.
    const std::vector<std::string> folders = {"clean", "bad", "many-clean", "many-bad"};
    std::vector<std::vector<double>> secs(folders.size()), mems(folders.size());
    for (int i = 0; i < runs; ++i) {
      for (size_t f = 0; f < folders.size(); ++f) {
        const Run run = parse_in_child(fs::join(dir, folders[f]));
        secs[f].push_back(run.seconds);
        mems[f].push_back(run.peak_bytes);
      }
    }
    std::printf("one Claude Code line of %zu MiB parsed for indexing, median of %d runs in turns\n", mib, runs);
    const std::tuple<const char*, const char*, const char*> shapes[] = {
        {"clean (ASCII text)", "every byte of its text 0xFF (read as U+FFFD)", "mend"},
        {"short strings, clean", "short strings, each ending in 0xFF", "mend_many"}};
    for (size_t s = 0; s < 2; ++s) {
      const auto [clean_name, bad_name, key] = shapes[s];
      const double cs = median(secs[2 * s]), cm = median(mems[2 * s]);
      const double bs = median(secs[2 * s + 1]), bm = median(mems[2 * s + 1]);
      std::printf("  %-44s %9.3f s   %8.1f MiB peak\n", clean_name, cs, cm / 1048576);
      std::printf("  %-44s %9.3f s   %8.1f MiB peak\n", bad_name, bs, bm / 1048576);
      std::printf("  not UTF-8 / clean: time %.2fx, peak memory %.2fx\n", bs / cs, bm / cm);
      std::printf("%s_time_ratio=%.3f\n%s_memory_ratio=%.3f\n", key, bs / cs, key, bm / cm);
    }
    return 0;
  });
}
