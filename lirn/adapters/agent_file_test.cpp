/*
 * Tests that open_agent_file and read_agent_side_file refuse pipes, links to pipes or devices,
 * folders and missing paths with the expected message and without hanging. They also check that
 * regular files are read in blocking mode up to a byte cap.
 */
#include "lirn/adapters/agent_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "lirn/util/error.hpp"

namespace lirn {
namespace {

// The full text of the lirn::Error that f throws, or empty when it throws none; any other
// exception escapes.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

// Every kind of file an agent's store may hold in place of a session or side file.
TEST(AgentFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  fs::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (dir / "link-to-pipe").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"pipe", "not a regular file"},
      {"link-to-pipe", "not a regular file"},
      {"zero", "not a regular file"},
      {"folder", "not a regular file"},
      {"missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { open_agent_file(dir / c.name); }), c.error) << c.name;
    EXPECT_EQ(error_of([&] { read_agent_side_file(dir / c.name); }), c.error) << c.name;
  }
}

TEST(AgentFile, ReadsRegularFilesInBlockingModeUpToTheCap) {
  fs::TempDir dir;
  fs::write_file(dir / "meta.json", "{\"a\":1}");
  const fs::Fd fd = open_agent_file(dir / "meta.json");
  // The file was opened without blocking, yet the descriptor must come back in blocking mode.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(read_agent_side_file(dir / "meta.json"), "{\"a\":1}");
  // The content is 7 bytes, so a cap of 7 reads it and a cap of 6 is refused.
  EXPECT_EQ(read_agent_side_file(dir / "meta.json", 7), "{\"a\":1}");
  EXPECT_EQ(error_of([&] { read_agent_side_file(dir / "meta.json", 6); }), "larger than 6 bytes");
  fs::write_file(dir / "empty.json", "");
  EXPECT_EQ(read_agent_side_file(dir / "empty.json"), "");
}

}  // namespace
}  // namespace lirn
