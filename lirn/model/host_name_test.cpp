#include "lirn/model/host_name.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

TEST(ValidHostName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"dev-box", true},
      {"build_01", true},
      {"a..b", true},
      {"me@dev-box", true},
      {"10.0.0.7", true},
      {"Host.Example.COM", true},
      {"x", true},
      {std::string(253, 'a'), true},
      {"me@" + std::string(250, 'a'), true},
      {std::string(254, 'a'), false},  // longer than a DNS name can be
      {"me@" + std::string(251, 'a'), false},
      {std::string(300, 'a'), false},
      {"", false},
      {"-dev", false},
      {".dev", false},
      {"_dev", false},
      {"@dev-box", false},
      {"dev box", false},
      {"dev:22", false},
      {"dev/box", false},
      {"~dev", false},
      {"dev\tbox", false},
      {"d\xC3\xA9v", false},  // non-ASCII letter
      {"dev\n", false},
      // A user part and a host part, each starting with a letter or digit.
      {"me@-oProxyCommand=x", false},
      {"me@-dev", false},
      {"me@.dev", false},
      {"me@_dev", false},
      {"me@", false},
      {"-o@dev", false},
      {"a@b@c", false},
      {"me@@dev", false},
      {"9@9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_host_name(c.name), c.valid) << '"' << c.name << '"';
}

}  // namespace
}  // namespace lirn
