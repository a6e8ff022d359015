/*
 * Table test of sh_quote: plain words pass unchanged, while empty, spaced, tilde, non-ASCII,
 * dollar, comma, plus and quote inputs are single-quoted, with each embedded single quote written
 * as '\''.
 */
#include "lirn/tools/shell.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

TEST(ShQuote, PlainWordsStayAndEverythingElseIsSingleQuoted) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/local/bin/lirn-cli", "/usr/local/bin/lirn-cli"},
      {"a-b_c.d/e:f=g", "a-b_c.d/e:f=g"},
      {"user@host", "user@host"},
      {"", "''"},
      {"/opt/My Tools/lirn-cli", "'/opt/My Tools/lirn-cli'"},
      {"it's", "'it'\\''s'"},
      {"~/x", "'~/x'"},
      {"café", "'café'"},
      {"$HOME", "'$HOME'"},
      {"a,b", "'a,b'"},
      {"a+b", "'a+b'"},
      {"\"q\"", "'\"q\"'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(sh_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lirn
