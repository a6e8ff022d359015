#pragma once

#include <string>
#include <string_view>

// The id an index keeps for itself (the "index_id" row of schema_meta), which names it in
// the marks of the mirrors it makes, and that id read from another index file.
namespace lirn {

// Whether `id` is an id as an index makes it: 32 lower-case hexadecimal digits. Any other
// value of the row (empty, NULL, another type, text changed by hand) names no index, and
// the next writable open puts a new id in its place.
bool usable_index_id(std::string_view id);

// What an index file says of its id.
struct IndexIdAt {
  enum class State {
    Gone,     // nothing there
    None,     // a file that keeps no usable id: no index, or an index without one
    Holds,    // a usable id, `id`
    Unknown,  // it could not be read: `why`
  };
  State state = State::Gone;
  std::string id;
  std::string why;
};

// The id of the index file at `path` (a link to it followed), read without a write there
// or beside it: a file whose write-ahead log holds nothing is read as it lies, with no
// lock and no "-wal" or "-shm" made; one whose log holds something (in use, or left by a
// crash) only through the shared memory beside it, as SQLite reads it, and is Unknown
// without that.
IndexIdAt index_id_at(const std::string& path);

}  // namespace lirn
