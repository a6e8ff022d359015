#include "lirn/gateway/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirn::gateway {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiter, OneLineAtOnceThenACountPerInterval) {
  std::vector<std::string> lines;
  LogLimiter log(10s, [&](std::string_view line) { lines.emplace_back(line); });
  const auto t0 = LogLimiter::Clock::time_point{} + 1000s;
  log.event("request refused: too many open connections", t0);
  EXPECT_EQ(lines, std::vector<std::string>{"request refused: too many open connections"});
  for (int i = 1; i <= 500; ++i) log.event("request refused: too many open connections", t0 + i * 10ms);
  log.flush(t0 + 9s);
  EXPECT_EQ(lines.size(), 1u) << "a flood within the interval writes nothing more";
  log.flush(t0 + 10s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "request refused: too many open connections (500 more in the last 10000 ms)");
  // A quiet interval after that: nothing to report, and the next event is written at once.
  log.flush(t0 + 30s);
  EXPECT_EQ(lines.size(), 2u);
  log.event("accept failed: Too many open files", t0 + 31s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "accept failed: Too many open files");
  log.flush(t0 + 45s);
  EXPECT_EQ(lines.size(), 3u) << "a single event has no count to report";
}

// What a line names (a --db path, an option, an entry inside a mirror) cannot start a
// line of its own, nor drive the terminal.
TEST(LogLine, WhatALineNamesStaysOnIt) {
  EXPECT_EQ(log_text("cannot open Lirn index /x\nlirn-gateway: listening on http://forged"),
            "lirn-gateway: cannot open Lirn index /x\\x0alirn-gateway: listening on http://forged\n");
  EXPECT_EQ(log_text("left /r/devbox\r\n\tin place: \x1b[31m\xff"),
            "lirn-gateway: left /r/devbox\\x0d\\x0a\\x09in place: \\x1b[31m\\xff\n");
  EXPECT_EQ(log_text("listening on http://127.0.0.1:9477"), "lirn-gateway: listening on http://127.0.0.1:9477\n");
}

}  // namespace
}  // namespace lirn::gateway
