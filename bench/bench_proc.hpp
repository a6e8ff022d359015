#pragma once

// Child processes for the benchmark driver: run a program with a given environment,
// its output captured in files, and measure its wall time and peak memory (the same
// wait4 resource figure that `/usr/bin/time -v` reports as maximum resident set size).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"

extern char** environ;

namespace bench {

struct Proc {
  double seconds = 0;
  long max_rss_kb = 0;
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The current environment with `drop` removed and `set` ("NAME=value") added.
inline std::vector<std::string> make_env(const std::vector<std::string>& drop, const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const auto same = [&](const std::string& s) { return s.substr(0, s.find('=')) == name; };
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    if (std::any_of(set.begin(), set.end(), same)) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Runs argv[0] (searched on PATH) and waits for it. Standard output and error go to
// files under `scratch` and are read back after the process ends (so a large output
// never blocks it); standard input is /dev/null. With `discard_out` the output goes
// to /dev/null and is not kept.
inline Proc run_proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& scratch, bool discard_out = false) {
  const std::string out_path = scratch + "/proc.out", err_path = scratch + "/proc.err";
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const double t0 = now_seconds();
  const pid_t pid = fork();
  if (pid < 0) die(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = discard_out ? open("/dev/null", O_WRONLY) : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    environ = envp.data();
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) die(std::string("wait4: ") + strerror(errno));
  Proc p;
  p.seconds = now_seconds() - t0;
  p.max_rss_kb = usage.ru_maxrss;
  p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!discard_out) p.out = slurp(out_path);
  p.err = slurp(err_path);
  return p;
}

// The value of "key=value" in a program's key=value output; "" when absent.
inline std::string kv(const std::string& text, const std::string& key) {
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace bench
