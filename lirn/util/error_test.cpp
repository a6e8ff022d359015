/*
 * Tests the Error chain. Wrapping puts context first and leaves the inner error as it was.
 * with_context wraps an Error, a standard exception and a thrown int alike, and passes return
 * values through. error_chain reads both kinds of exception, and throw_errno gives the system text
 * with or without context.
 */
#include "lirn/util/error.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace lirn {
namespace {

TEST(Error, ChainOutermostFirst) {
  const Error inner("disk I/O error");
  const Error outer = inner.wrap("failed to initialize SQLite schema");
  EXPECT_STREQ(outer.what(), "failed to initialize SQLite schema");
  EXPECT_EQ(outer.message(), "failed to initialize SQLite schema");
  EXPECT_EQ(outer.full(), "failed to initialize SQLite schema: disk I/O error");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"failed to initialize SQLite schema", "disk I/O error"}));
  EXPECT_EQ(inner.full(), "disk I/O error");  // wrapping leaves the original alone
  // An empty chain still holds one empty message, so full() gives "" rather than failing.
  EXPECT_EQ(Error(std::vector<std::string>{}).full(), "");
}

TEST(Error, WithContextWrapsWhateverIsThrown) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"lirn error", [] { throw Error(std::vector<std::string>{"b", "c"}); }, {"ctx", "b", "c"}},
      {"std exception", [] { throw std::runtime_error("boom"); }, {"ctx", "boom"}},
      {"anything else", [] { throw 42; }, {"ctx", "unknown error"}},
  };
  for (const auto& c : cases) {
    try {
      with_context("ctx", c.thrower);
      // Reached only if with_context returns instead of throwing; every thrower throws, so
      // reaching this marks the case as failed.
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.chain) << c.name;
    }
  }
  // A callable that does not throw has its result passed back unchanged through decltype(auto).
  EXPECT_EQ(with_context("ctx", [] { return 7; }), 7);
}

TEST(Error, ChainOfAnyException) {
  EXPECT_EQ(error_chain(std::runtime_error("plain")), std::vector<std::string>{"plain"});
  EXPECT_EQ(error_chain(Error("a").wrap("b")), (std::vector<std::string>{"b", "a"}));
}

TEST(Error, ErrnoText) {
  try {
    throw_errno(ENOENT);
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "No such file or directory");
  }
  try {
    throw_errno("failed to open /x", EACCES);
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "failed to open /x: Permission denied");
    EXPECT_STREQ(e.what(), "failed to open /x");
  }
}

}  // namespace
}  // namespace lirn
