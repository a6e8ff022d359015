/*
 * Reads the index id of a file without writing there or beside it: index_id_at stats the path,
 * opens it immutable when its write-ahead log is missing or empty, or read-only through the
 * existing shared memory when the log holds something, and checks the schema_meta row with
 * usable_index_id.
 */
#include "lirn/store/index_id.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {

bool usable_index_id(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

IndexIdAt index_id_at(const std::string& path) {
  using State = IndexIdAt::State;
  const auto unknown = [](std::string why) { return IndexIdAt{State::Unknown, {}, std::move(why)}; };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is Gone, the default state; other stat errors are Unknown.
    if (fs::is_absence(errno)) return {};
    return unknown(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return {State::None, {}, {}};
  const auto wal = fs::file_info(path + "-wal");
  const bool logged = wal && wal->size > 0;
  // Reading a non-empty log without the -shm file would make SQLite create one.
  if (logged && !fs::file_info(path + "-shm")) {
    return unknown("its write-ahead log cannot be read without making a file beside it");
  }
  sql::Connection conn;
  try {
    conn = logged ? sql::Connection::open(path, sql::OpenMode::ReadOnly) : sql::Connection::open_immutable(path);
    conn.busy_timeout(1000);
    auto table = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_meta'");
    if (!table.step()) return {State::None, {}, {}};
    auto row = conn.prepare("SELECT value FROM schema_meta WHERE key = 'index_id'");
    // A NULL, integer or blob value names no index, as does text that is not 32 lower-case hex
    // digits.
    if (!row.step() || row.column_type(0) != SQLITE_TEXT) return {State::None, {}, {}};
    std::string id = row.text(0);
    if (!usable_index_id(id)) return {State::None, {}, {}};
    return {State::Holds, std::move(id), {}};
  } catch (const std::exception& e) {
    // A file that is no database keeps no id; any other failure tells nothing.
    if (conn.is_open() && sqlite3_errcode(conn.handle()) == SQLITE_NOTADB) return {State::None, {}, {}};
    return unknown(e.what());
  }
}

}  // namespace lirn
