#pragma once

// A test fixture over one adapter reading a fresh agent home.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/agent_home.hpp"
#include "tests/support/listed.hpp"

namespace lirn::testing {

// Holds the agent home and an `Adapter` made with its default store there; the adapter
// is made before SetUp fills the home, so it must read nothing when it is made.
template <class Adapter>
class AdapterFixture : public ::testing::Test {
 protected:
  SessionFileRef ref_of(const std::string& native_id) const { return listed_with_id(adapter_, native_id); }
  std::vector<std::string> listed_ids() const { return testing::listed_ids(adapter_); }

  AgentHome home_;
  Adapter adapter_;
};

}  // namespace lirn::testing
