#include "lirn/gateway/remote_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "lirn/util/fs.hpp"
#include "tests/support/env_guard.hpp"

namespace lirn::gateway {
namespace {

using namespace std::chrono_literals;

ToolOutput ran(const std::variant<ToolOutput, std::string>& result) {
  if (const auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::get<ToolOutput>(result);
}

TEST(RunTool, CapturesBothStreamsAndTheEnding) {
  const auto out = ran(run_tool("sh", "sh", {"-c", "printf out; printf 'e1\\ne2' >&2; exit 3"}, 10s));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.out, "out");
  EXPECT_EQ(out.err, "e1\ne2");

  // More than a pipe holds on both streams at once: neither may block the other.
  const auto big = ran(run_tool("sh", "sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, 10s));
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 300000u);

  const auto killed = ran(run_tool("sh", "sh", {"-c", "echo bye >&2; kill -KILL $$"}, 10s));
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.err, "bye\n");
}

TEST(RunTool, ArgumentsAreWordsNotShellText) {
  const auto out = ran(run_tool("printf", "coreutils", {"%s|", "a b", "$HOME", ";x", "'q'", "-oX"}, 10s));
  EXPECT_EQ(out.out, "a b|$HOME|;x|'q'|-oX|");
}

TEST(RunTool, NoInputAndNoInheritedDescriptors) {
  // Would wait for ever on an inherited terminal or pipe.
  const auto cat = ran(run_tool("cat", "coreutils", {}, 10s));
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_EQ(cat.out, "");

  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  const auto fds = ran(run_tool("sh", "sh", {"-c", "ls /proc/$$/fd"}, 10s));
  ::close(leaked);
  EXPECT_EQ(fds.out.find(std::to_string(leaked) + "\n"), std::string::npos) << fds.out;
}

// Given input, the program reads it whole on its standard input, however large, before
// or without reading anything else, and holds no other descriptor for it.
TEST(RunTool, InputComesOnStandardInput) {
  std::string text(3'000'000, 'x');
  text += std::string("\0end\n", 5);
  const auto cat = ran(run_tool("cat", "coreutils", {}, 10s, std::nullopt, {}, text));
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_EQ(cat.out, text);
  const auto fds = ran(run_tool("sh", "sh", {"-c", "ls /proc/$$/fd"}, 10s, std::nullopt, {}, std::string_view("x")));
  EXPECT_EQ(fds.out, "0\n1\n2\n");
  EXPECT_EQ(ran(run_tool("wc", "coreutils", {"-c"}, 10s, std::nullopt, {}, std::string_view())).out, "0\n");
}

TEST(RunTool, StartFailures) {
  EXPECT_EQ(std::get<std::string>(run_tool("lirn-no-such-tool", "Some Package", {}, 10s)),
            "lirn-no-such-tool not found on PATH \u2014 install Some Package to sync remote hosts");

  fs::TempDir dir;
  fs::write_file(dir / "lirn-not-runnable", "#!/bin/sh\n");
  ::chmod((dir / "lirn-not-runnable").c_str(), 0644);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  const auto result = run_tool("lirn-not-runnable", "x", {}, 10s);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(std::get<std::string>(result), "failed to run lirn-not-runnable: Permission denied");
}

// Given a folder's descriptor, the program starts in the folder opened, not in what
// has taken its path since; a program found through a relative PATH folder still runs.
TEST(RunTool, StartsInTheOpenedFolder) {
  namespace stdfs = std::filesystem;
  fs::TempDir dir;
  fs::write_file(dir / "mirror/inside", "");
  const fs::Fd mirror(::open((dir / "mirror").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(mirror);
  stdfs::rename(dir / "mirror", dir / "moved");
  fs::write_file(dir / "elsewhere/outside", "");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "mirror");
  const std::string moved = stdfs::canonical(dir / "moved");

  const auto listed = ran(run_tool("sh", "sh", {"-c", "ls; pwd -P"}, 10s, mirror.get()));
  EXPECT_EQ(listed.out, "inside\n" + moved + "\n");

  fs::write_file(dir / "bin/lirn-where", "#!/bin/sh\npwd -P\n");
  ::chmod((dir / "bin/lirn-where").c_str(), 0755);
  const testing::EnvGuard path("PATH", stdfs::relative(dir / "bin").string());
  EXPECT_EQ(ran(run_tool("lirn-where", "x", {}, 10s, mirror.get())).out, moved + "\n");
}

TEST(RunTool, AHungProgramIsStoppedAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::get<std::string>(run_tool("sh", "sh", {"-c", "sleep 20 & sleep 20"}, 1s)),
            "sh did not finish within 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A helper left running in the background after the program ends does not hold the
  // caller until the helper ends.
  const auto bg_start = std::chrono::steady_clock::now();
  const auto bg = ran(run_tool("sh", "sh", {"-c", "sleep 3 & echo done"}, 30s));
  EXPECT_EQ(bg.out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - bg_start, 2500ms);
}

// A stop asked for from another thread ends the program and its helpers at once; one
// asked for before starts nothing.
TEST(RunTool, AStopEndsTheProgram) {
  std::stop_source source;
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto stopped = run_tool("sh", "sh", {"-c", "sleep 30 & sleep 30"}, 60s, std::nullopt, source.get_token());
  stopper.join();
  EXPECT_EQ(std::get<std::string>(stopped), "sh was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  fs::TempDir dir;
  const auto never = run_tool("sh", "sh", {"-c", "touch '" + (dir / "ran") + "'"}, 10s, std::nullopt,
                              source.get_token());
  EXPECT_EQ(std::get<std::string>(never), "sh was stopped");
  EXPECT_FALSE(fs::exists(dir / "ran", fs::Follow::NoLinks));
}

}  // namespace
}  // namespace lirn::gateway
