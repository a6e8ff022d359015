#pragma once

// Small helpers shared by the benchmark programs: argument reading, sizes, timing
// and a main wrapper that turns exceptions into one error line.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Bumped whenever the generator's output changes, so that the driver regenerates a
// corpus that an older generator wrote.
inline constexpr int kCorpusVersion = 1;

// The value after the argument `name`, or null when it is not given.
inline const char* text_option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return nullptr;
}

// The number after the argument `name`, or `fallback` when it is not given.
inline int64_t option(int argc, char** argv, std::string_view name, int64_t fallback) {
  const char* text = text_option(argc, argv, name);
  return text ? std::strtoll(text, nullptr, 10) : fallback;
}

[[noreturn]] inline void die(const std::string& message) { throw std::runtime_error(message); }

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "100M", "1G", "512K" or a plain byte count; K, M and G are powers of 1024.
inline uint64_t parse_size(const std::string& text) {
  size_t used = 0;
  uint64_t n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (const std::exception&) {
    die("not a size: " + text);
  }
  const std::string unit = text.substr(used);
  if (unit.empty()) return n;
  if (unit == "K" || unit == "k") return n << 10;
  if (unit == "M" || unit == "m") return n << 20;
  if (unit == "G" || unit == "g") return n << 30;
  die("not a size: " + text);
}

// "--key value" options, "--flag" switches (a switch is an option whose next word
// starts with "--" or that ends the line), and positional words.
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--", 0) == 0 && a.size() > 2) {
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
          options_[a] = argv[++i];
        } else {
          options_[a] = "";
        }
      } else {
        positional_.push_back(a);
      }
    }
  }
  std::string value(const std::string& key) {
    auto it = options_.find(key);
    if (it == options_.end()) die("missing " + key);
    return take(it);
  }
  std::string value(const std::string& key, const std::string& fallback) {
    auto it = options_.find(key);
    return it == options_.end() ? fallback : take(it);
  }
  bool flag(const std::string& key) {
    auto it = options_.find(key);
    if (it == options_.end()) return false;
    if (!it->second.empty()) die(key + " takes no value");
    take(it);
    return true;
  }
  std::vector<std::string> positional() {
    auto p = std::move(positional_);
    positional_.clear();
    return p;
  }
  // Fails on anything not asked for.
  void finish() const {
    if (!options_.empty()) die("unknown option " + options_.begin()->first);
    if (!positional_.empty()) die("unexpected argument " + positional_.front());
  }

 private:
  std::string take(std::map<std::string, std::string>::iterator it) {
    std::string v = it->second;
    options_.erase(it);
    return v;
  }
  std::map<std::string, std::string> options_;
  std::vector<std::string> positional_;
};

template <class F>
int guarded_main(int argc, char** argv, F&& run) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace bench
