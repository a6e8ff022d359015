#pragma once

// Test helpers over what an adapter lists: one session found by its id, and the ids of
// a listing in a stable order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"

namespace lirn::testing {

// The session `adapter` lists with `native_id`; a test failure and an empty reference
// when it lists none.
inline SessionFileRef listed_with_id(const AgentAdapter& adapter, const std::string& native_id) {
  for (const auto& ref : adapter.list_session_files()) {
    if (ref.native_id == native_id) return ref;
  }
  ADD_FAILURE() << "no session " << native_id;
  return {};
}

// `refs` sorted by native id.
inline std::vector<SessionFileRef> by_id(std::vector<SessionFileRef> refs) {
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.native_id < b.native_id; });
  return refs;
}

// The native ids of `refs`, in their order.
inline std::vector<std::string> ids_of(const std::vector<SessionFileRef>& refs) {
  std::vector<std::string> ids;
  for (const auto& ref : refs) ids.push_back(ref.native_id);
  return ids;
}

// The native ids of what `adapter` lists, sorted.
inline std::vector<std::string> listed_ids(const AgentAdapter& adapter) {
  return ids_of(by_id(adapter.list_session_files()));
}

}  // namespace lirn::testing
