/*
 * Builds OpenClaw SQLite stores for tests. The constructor creates the store from the fixture
 * schema and keeps its connection open. Each insert method then writes one row through a prepared
 * statement with numbered parameters. Rows go in exactly in the order the test calls the methods.
 */
#pragma once

// Test helper: builds OpenClaw stores from tests/fixtures/openclaw/schema.sql and the
// rows a test asks for.

#include <cstdint>
#include <optional>
#include <string>

#include "lirn/util/sqlite.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn::openclaw::testing {

// One session_windows row; every field is bound, so NULLs are std::nullopt.
struct WindowSql {
  std::string session_id = {};
  std::optional<std::string> session_key = std::nullopt;  // defaults to "agent:main:" + id
  std::optional<std::string> spawned_by = std::nullopt;
  // The two stamps default to fixed values 100000 apart, so a default window has distinct created
  // and updated times. Set either one to std::nullopt to leave it out.
  std::optional<int64_t> created_at = 1740000000000, updated_at = 1740000100000;
  std::optional<int64_t> transcript_updated_at = std::nullopt, started_at = std::nullopt;
  std::optional<std::string> model = std::nullopt, channel = std::nullopt, display_name = std::nullopt;
};

class ClawStore {
 public:
  // Creates the store at `path`, with its folders.
  explicit ClawStore(const std::string& path)
      : path_(path), conn_(lirn::testing::fixture_store(path, {"openclaw/schema.sql"})) {}

  const std::string& path() const { return path_; }
  sql::Connection& conn() { return conn_; }

  // Without a session_key, the key is built from the id: session_id "abc" gets "agent:main:abc".
  // Parameters ?1 to ?10 follow the column list, not the struct's field order, so session_key
  // binds first.
  void window(const WindowSql& w) {
    conn_
        .prepare(
            "INSERT INTO session_windows (session_key, session_id, spawned_by, created_at, updated_at,"
            " transcript_updated_at, started_at, model, channel, display_name) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)")
        .bind_all(w.session_key.value_or("agent:main:" + w.session_id), w.session_id, w.spawned_by, w.created_at,
                  w.updated_at, w.transcript_updated_at, w.started_at, w.model, w.channel, w.display_name)
        .run();
  }
  // Keyed by session key, not session id; an empty optional argument is bound like an empty
  // WindowSql field.
  void node(const std::string& key, std::optional<std::string> label, std::optional<std::string> display_name,
            std::optional<std::string> entry_json) {
    conn_.prepare("INSERT INTO session_nodes (session_key, label, display_name, entry_json) VALUES (?1,?2,?3,?4)")
        .bind_all(key, label, display_name, entry_json)
        .run();
  }
  // The caller picks seq; created_at stays unbound unless it is given.
  void event(const std::string& session_id, int64_t seq, const std::string& event_json,
             std::optional<int64_t> created_at = std::nullopt) {
    conn_.prepare("INSERT INTO transcript_events (session_id, seq, event_json, created_at) VALUES (?1,?2,?3,?4)")
        .bind_all(session_id, seq, event_json, created_at)
        .run();
  }
  // Puts event `event_seq` of the session at `position` in the active-event table.
  void active(const std::string& session_id, int64_t event_seq, int64_t position) {
    conn_
        .prepare(
            "INSERT INTO session_transcript_active_events (session_id, event_seq, active_position) VALUES (?1,?2,?3)")
        .bind_all(session_id, event_seq, position)
        .run();
  }

 private:
  std::string path_;
  // The one connection every insert uses; it lives as long as the ClawStore.
  sql::Connection conn_;
};

}  // namespace lirn::openclaw::testing
