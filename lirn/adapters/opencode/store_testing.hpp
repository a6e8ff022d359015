/*
 * Creates SQLite stores for tests in the layout a Schema names, then inserts rows through the one
 * connection it keeps open. The constructor loads the fixture scripts that fixtures() picks. After
 * that, session(), message(), part() and the two session_message inserts add rows in whatever
 * order a test needs. Every insert binds its values by position, so an optional left as nullopt is
 * stored as NULL.
 */
#pragma once

// Test helper: builds OpenCode stores with the tables and rows a test asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/util/sqlite.hpp"
#include "tests/support/store_fixture.hpp"

namespace lirn::opencode::testing {

// One session row; every field is bound, so NULLs are std::nullopt.
struct SessionSql {
  // This has no default of its own, so an id the test leaves unset is inserted as an empty string,
  // not as NULL.
  std::string id = {};
  std::optional<std::string> parent_id = std::nullopt;
  std::optional<std::string> directory = "/home/dev/app";
  std::optional<std::string> title = "Fix the build";
  std::optional<std::string> version = "1.4.2";
  std::optional<std::string> model = std::nullopt;
  // Set any of these to nullopt to store NULL in that column.
  std::optional<int64_t> tokens_input = 10, tokens_output = 20, tokens_reasoning = 5;
  // time_updated defaults to 100000 ms after time_created. time_archived stays NULL unless a test
  // sets it.
  std::optional<int64_t> time_created = 1700000000000, time_updated = 1700000100000, time_archived = std::nullopt;
};

// V2WithoutSeq: the newer generation whose "session_message" has no "seq".
enum class Schema { V1, V2, Both, V2WithoutSeq };

class OcStore {
 public:
  // Creates a store at `path` with the tables of `schema` (from tests/fixtures/opencode).
  OcStore(const std::string& path, Schema schema) : path_(path), conn_(lirn::testing::fixture_store(path, fixtures(schema))) {}

  const std::string& path() const { return path_; }
  sql::Connection& conn() { return conn_; }

  // `table` is pasted into the SQL text rather than bound, so it must name a table that the
  // fixture created, such as "session" or "session_v2".
  void session(const SessionSql& s, const std::string& table = "session") {
    conn_
        .prepare("INSERT INTO " + table +
                 " (id, parent_id, directory, title, version, model, tokens_input, tokens_output, tokens_reasoning,"
                 " time_created, time_updated, time_archived) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)")
        .bind_all(s.id, s.parent_id, s.directory, s.title, s.version, s.model, s.tokens_input, s.tokens_output,
                  s.tokens_reasoning, s.time_created, s.time_updated, s.time_archived)
        .run();
  }
  void message(const std::string& id, const std::string& session_id, int64_t time_created, const std::string& data) {
    conn_.prepare("INSERT INTO message (id, session_id, time_created, data) VALUES (?1,?2,?3,?4)")
        .bind_all(id, session_id, time_created, data)
        .run();
  }
  void part(const std::string& id, const std::string& message_id, const std::string& session_id,
            const std::string& data) {
    conn_.prepare("INSERT INTO part (id, message_id, session_id, data) VALUES (?1,?2,?3,?4)")
        .bind_all(id, message_id, session_id, data)
        .run();
  }
  // A row of a "session_message" table without "seq".
  void session_message_at(const std::string& id, const std::string& session_id, int64_t time_created,
                          const std::string& type, const std::string& data) {
    // The statement lists type before time_created, so the bind order follows the column list and
    // not this method's parameter order.
    conn_.prepare("INSERT INTO session_message (id, session_id, type, time_created, data) VALUES (?1,?2,?3,?4,?5)")
        .bind_all(id, session_id, type, time_created, data)
        .run();
  }
  // This leaves id and time_created out of the insert. It needs a session_message table that has
  // "seq", which the V2WithoutSeq layout lacks.
  void session_message(const std::string& session_id, int64_t seq, const std::string& type, const std::string& data) {
    conn_.prepare("INSERT INTO session_message (session_id, seq, type, data) VALUES (?1,?2,?3,?4)")
        .bind_all(session_id, seq, type, data)
        .run();
  }

 private:
  // The scripts are listed in this order. V1 gets session.sql. V2 gets session_v2.sql. Both gets
  // the two. V2WithoutSeq gets session_v2.sql followed by session_message_noseq.sql.
  static std::vector<std::string_view> fixtures(Schema schema) {
    std::vector<std::string_view> out;
    if (schema == Schema::V1 || schema == Schema::Both) out.push_back("opencode/session.sql");
    if (schema != Schema::V1) out.push_back("opencode/session_v2.sql");
    if (schema == Schema::V2WithoutSeq) out.push_back("opencode/session_message_noseq.sql");
    return out;
  }

  std::string path_;
  sql::Connection conn_;
};

}  // namespace lirn::opencode::testing
