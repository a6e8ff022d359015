#pragma once

#include <string>

#include "lirn/util/fs.hpp"

namespace lirn {

// The staging path of a one-time build: "<index>.build-<pid>".
std::string staging_path_for(const std::string& index_path);

// Owns this process's staging index while a build runs. It holds an advisory lock
// (flock) on the file for its whole life, which is how other builds tell a live
// staging file from a leftover; on destruction the files are removed, then the lock
// released. SQLite's own locks are fcntl locks and never meet this one.
class Staging {
 public:
  // Creates (or takes over) the staging file of this process for `index_path` and
  // locks it; the index folder must exist. Throws lirn::Error.
  static Staging claim(const std::string& index_path);

  Staging(Staging&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  const std::string& path() const { return path_; }

  // Removes the "-wal", "-shm" and "-journal" companions of `path`, then the file,
  // ignoring errors. Companions first: a file that still exists keeps its lock's meaning.
  static void clear(const std::string& path);

 private:
  Staging(std::string path, fs::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  fs::Fd lock_;  // the flock'd descriptor; closing it releases the lock
};

// Removes every staging file of `index_path` ("<index>.build-<pid>" with its "-wal",
// "-shm" and "-journal") whose lock can be taken, whatever its pid: no live build owns
// it. Staging files of live builds are kept; errors are ignored.
void remove_stale_staging(const std::string& index_path);

}  // namespace lirn
