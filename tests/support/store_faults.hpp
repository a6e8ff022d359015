#pragma once

// Test helpers for damaged agent stores: what may stand where a session or side file
// belongs (opening either the ordinary way blocks on a pipe without a writer, or never
// ends reading /dev/zero), and what a listing reports it could not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/util/error.hpp"

namespace lirn::testing {

enum class Special { Fifo, DevZero };

inline constexpr Special kSpecials[] = {Special::Fifo, Special::DevZero};

inline const char* special_name(Special kind) { return kind == Special::Fifo ? "a named pipe" : "a link to /dev/zero"; }

// Puts `kind` at `path` in place of whatever file is there; the folder must exist.
inline void make_special(const std::string& path, Special kind) {
  ::unlink(path.c_str());
  const int rc = kind == Special::Fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str());
  ASSERT_EQ(rc, 0) << path;
}

// The whole chain of the lirn::Error `f` throws; "" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

// The paths `adapter`'s listing reports as existing but unreadable, sorted.
inline std::vector<std::string> unreadable_paths(const AgentAdapter& adapter) {
  ListingReport report;
  adapter.list_session_files(report);
  std::vector<std::string> paths;
  for (const auto& u : report.unreadable()) paths.push_back(u.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace lirn::testing
