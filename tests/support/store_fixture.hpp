#pragma once

// Test helpers for agents' SQLite stores: a store made from fixture SQL, and the
// reference of one of its sessions as a listing gives it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn::testing {

// A new store at `path` (its folders made) holding what the fixture SQL files under
// tests/fixtures create, in order; open for writing.
inline sql::Connection fixture_store(const std::string& path, const std::vector<std::string_view>& fixtures) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  for (const auto fixture : fixtures) conn.exec(fs::read_file(fixture_path(fixture)));
  return conn;
}

// The reference `adapter` lists for the store-backed session path `path`; when it lists
// none, the one a caller would hold from an earlier scan: the id after the last "#",
// modified at `mtime_ms`, of size 0.
inline SessionFileRef listed_ref(const AgentAdapter& adapter, const std::string& path, int64_t mtime_ms) {
  for (const auto& ref : adapter.list_session_files()) {
    if (ref.path == path) return ref;
  }
  return SessionFileRef{path.substr(path.rfind('#') + 1), path, mtime_ms, 0, adapter.agent()};
}

}  // namespace lirn::testing
