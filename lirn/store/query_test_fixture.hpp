/*
 * Builds a temporary database through Store::open and a second read-write connection on the same
 * file, then writes rows with plain SQL so a test controls every stored value. Tests call add or
 * add_all for sessions, mark for favorite and pinned flags, and message or messages for searchable
 * text. keys_of reduces a result list to its session keys.
 */
#pragma once

// A small index for the query tests: rows are written with plain SQL on a connection
// of its own, so a test can store exactly the values (odd agent ids, flags of 2,
// parent links, orphan messages) whose reading it checks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/store/store.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::testing {

struct Row {
  std::string key{};
  std::string agent = "codex";
  std::string title{};
  std::string project_path{};
  std::string project_name{};
  int64_t created = 0;
  int64_t updated = 0;
  int64_t messages = 0;
  std::optional<int64_t> tokens{};
  std::optional<std::string> model{};
  int64_t archived = 0;
  std::string parent{};
  std::string host{};
  std::string native{};  // the key when empty
};

struct Msg {
  std::string key{};
  int64_t seq = 0;
  std::string text{};
  std::optional<int64_t> ts{};
  std::string role = "user";
  std::optional<std::string> sidechain{};
};

class QueryIndex {
 public:
  // The initializers use path_, which is ready because members are built in declaration order:
  // dir_, then path_, then store_ and raw_. Both connections open one file.
  QueryIndex() : store_(Store::open(path_)), raw_(sql::Connection::open(path_, sql::OpenMode::ReadWrite)) {}

  Store& store() { return *store_; }
  const std::string& path() const { return path_; }
  sql::Connection& raw() { return raw_; }

  void add(const Row& r) {
    auto s = raw_.prepare(
        "INSERT INTO sessions(key, agent_id, native_id, title, project_path, project_name, created_at,"
        " updated_at, message_count, tokens_used, model, archived, file_path, parent_key, host)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    // An empty native id falls back to the key, and file_path is "/src/" plus the key, so key "a"
    // is stored with file path "/src/a".
    s.bind_all(r.key, r.agent, r.native.empty() ? r.key : r.native, r.title, r.project_path, r.project_name,
               r.created, r.updated, r.messages, r.tokens, r.model, r.archived, "/src/" + r.key, r.parent, r.host);
    s.run();
  }

  void add_all(const std::vector<Row>& rows) {
    raw_.exec("BEGIN");
    for (const auto& r : rows) add(r);
    raw_.exec("COMMIT");
  }

  void mark(const std::string& key, int64_t favorite, int64_t pinned) {
    // INSERT OR REPLACE makes a later call for the same session overwrite its earlier flags.
    auto s = raw_.prepare("INSERT OR REPLACE INTO user_data(session_key, favorite, pinned) VALUES (?,?,?)");
    s.bind_all(key, favorite, pinned);
    s.run();
  }

  // A searchable message row with its full-text entry.
  void message(const Msg& m) {
    auto s = raw_.prepare("INSERT INTO messages(session_key, sidechain_id, seq, role, ts, text) VALUES (?,?,?,?,?,?)");
    s.bind_all(m.key, m.sidechain, m.seq, m.role, m.ts, m.text);
    s.run();
    auto f = raw_.prepare("INSERT INTO messages_fts(rowid, text) VALUES (?,?)");
    // The full-text row takes the message row's rowid, so a match in messages_fts joins back to
    // messages by id.
    f.bind_all(raw_.last_insert_rowid(), m.text);
    f.run();
  }

  void messages(const std::vector<Msg>& list) {
    raw_.exec("BEGIN");
    for (const auto& m : list) message(m);
    raw_.exec("COMMIT");
  }

 private:
  fs::TempDir dir_;
  std::string path_ = dir_ / "lirn.db";
  std::shared_ptr<Store> store_;
  sql::Connection raw_;
};

inline std::vector<std::string> keys_of(const std::vector<SessionMeta>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.key);
  return out;
}

}  // namespace lirn::testing
