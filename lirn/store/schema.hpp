#pragma once

#include <string>
#include <string_view>

#include "lirn/util/sqlite.hpp"

// Where the index lives, its schema and its migrations. The public entry points
// (default_db_path, open_conn, ...) are declared in store.hpp.
namespace lirn::store_detail {

// Every CREATE statement of a current index, except the two indexes on columns an
// older `sessions` table only gains by migration.
extern const char* const kSchemaSql;

// The index path inside `data_dir` ("." when there is none), adopting the legacy
// index of the same data directory once. Never fails.
std::string db_path_in(const std::string& data_dir);

// Copies the legacy index files into `index_dir` as `lirn.db` and companions: each
// file through a temporary name, "-wal" and "-shm" first, the main file last. All or
// nothing: on any failure the files it placed are removed. Returns success.
bool adopt_legacy_index(const std::string& legacy_main, const std::string& index_dir);

// Creates the missing folders of `dir` (and its parents) with mode 0700; existing
// folders are left as they are. Throws the system's error.
void create_private_dirs(const std::string& dir);

// Gives the index on `conn` an id of its own (schema_meta's "index_id" row) when it has
// no usable one (usable_index_id): it names the index in the marks of the mirrors it
// makes, so that no other index in the same folder takes them for its own. A lost or
// unusable id is made anew; the mirrors marked with the old one name this index's file,
// whose new id tells that their maker is gone, so this index takes them back. Throws the
// database's error.
void ensure_index_id(sql::Connection& conn);

// Creates `path` empty with mode 0600 when it does not exist yet, so SQLite's own
// files (which copy the main file's mode) stay private too. Throws on failure.
void create_private_file(const std::string& path);

}  // namespace lirn::store_detail
