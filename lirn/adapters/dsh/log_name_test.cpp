/*
 * Checks log_name with a table of names that must parse and names that must not. For each accepted
 * name it also checks that log_file_name rebuilds exactly that string, so the two functions agree
 * on every valid name.
 */
#include "lirn/adapters/dsh/log_name.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lirn::dsh {
namespace {

TEST(DshLogNameTest, OnlyTheNamesTheAgentWritesAreLogs) {
  struct Case {
    const char* name;
    std::optional<LogName> want;
  };
  // The largest accepted generation is 2^64−1, and one more must overflow to none. The rejected
  // names cover leading zeros, "v0", letter case, signs, spaces, a missing mark, and wrong or
  // doubled suffixes.
  const std::vector<Case> cases = {
      {"session.jsonl", LogName{0, false}},
      {"session.jsonl.zstd", LogName{0, true}},
      {"session.v1.jsonl", LogName{1, false}},
      {"session.v4.jsonl", LogName{4, false}},
      {"session.v4.jsonl.zstd", LogName{4, true}},
      {"session.v10.jsonl", LogName{10, false}},
      {"session.v18446744073709551615.jsonl", LogName{18446744073709551615u, false}},
      // Names of no generation: the agent never writes them, or has not finished writing.
      {"session.v0.jsonl", std::nullopt},
      {"session.v04.jsonl", std::nullopt},
      {"session.v00.jsonl.zstd", std::nullopt},
      {"session.V4.jsonl", std::nullopt},
      {"Session.jsonl", std::nullopt},
      {"session.JSONL", std::nullopt},
      {"session.v4.jsonl.tmp", std::nullopt},
      {"session.jsonl.tmp", std::nullopt},
      {"session.v4.jsonl.zst", std::nullopt},
      {"session.v4.jsonl.zstd.zstd", std::nullopt},
      {"session.v.jsonl", std::nullopt},
      {"session.v-4.jsonl", std::nullopt},
      {"session.v+4.jsonl", std::nullopt},
      {"session.v4a.jsonl", std::nullopt},
      {"session.v 4.jsonl", std::nullopt},
      {"session.4.jsonl", std::nullopt},
      {"session.v4.json", std::nullopt},
      {"session.v4jsonl", std::nullopt},
      {"sessionv4.jsonl", std::nullopt},
      {"session.v18446744073709551616.jsonl", std::nullopt},
      {".session.jsonl", std::nullopt},
      {"session.jsonl.", std::nullopt},
      {"session", std::nullopt},
      {".jsonl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the name identifies which case failed.
    EXPECT_EQ(log_name(c.name), c.want) << c.name;
    if (c.want) {
      // This round trip fails if log_file_name writes a form log_name reads differently, such as
      // "v0" for generation 0.
      EXPECT_EQ(log_file_name(*c.want), c.name);
    }
  }
}

}  // namespace
}  // namespace lirn::dsh
