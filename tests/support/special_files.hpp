#pragma once

// Test helpers: what an agent's store may hold where a session or side file belongs.
// Opening either one the ordinary way blocks (a pipe without a writer) or never ends
// (a read of /dev/zero).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

}  // namespace lirn::testing
