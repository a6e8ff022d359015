#pragma once

#include <memory>
#include <optional>
#include <string>

namespace lirn {

class ScanEvents;
class Store;

// Owns a staging index path: on destruction the file and its "-wal" and "-shm"
// companions are removed, whatever happened meanwhile.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  ~Staging() { clear(path_); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& path() const { return path_; }
  // Removes the file at `path`, then "-wal" and "-shm" beside it, ignoring errors.
  static void clear(const std::string& path);

 private:
  std::string path_;
};

// The staging path of a one-time build: "<index>.build-<pid>".
std::string staging_path_for(const std::string& index_path);

// Builds a complete index at `index_path` when nothing exists there: a forced scan of
// every default adapter into a staging file beside it, which is then linked into
// place without ever replacing an existing file. Returns none when an index already
// exists (nothing is done, or the finished build is discarded), else the new index
// opened read-only. Throws lirn::Error; no staging file survives any way out.
std::optional<std::shared_ptr<Store>> build_index(const std::string& index_path, ScanEvents& events);

// The steps of build_index that guard the index, exposed for tests.
namespace build_detail {

// Checkpoints the staging database completely and checks that its "-wal" is empty, so
// the file alone holds every row before it gets the index name. Throws lirn::Error.
void checkpoint_fully(const std::string& staging);

// Renames `from` to `to` unless something exists at `to`: 0, or -1 with errno set
// (EEXIST when `to` exists; EINVAL or ENOSYS where the system cannot promise that).
int rename_no_replace(const std::string& from, const std::string& to);

enum class Placed { Yes, AlreadyExists };
// Gives the finished staging file the index name, by hard link, else by a rename that
// never replaces; stale "-wal"/"-shm" files of the index path are removed first.
// Throws lirn::Error when neither works.
Placed put_in_place(const std::string& staging, const std::string& index_path);

}  // namespace build_detail

}  // namespace lirn
