#pragma once

// Test helpers for foreign stores: a writer's lock held on a store, a stopwatch, and a
// working folder changed for a while.

#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include "lirn/util/sqlite.hpp"

namespace lirn::testing {

// Holds the exclusive lock of a rollback-journal store, as an agent in the middle of a
// write does: every reader gets "database is locked" once its busy timeout runs out.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) : conn_(sql::Connection::open(path, sql::OpenMode::ReadWrite)) {
    conn_.exec("BEGIN EXCLUSIVE");
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() {
    try {
      conn_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // closing the connection releases the lock as well
    }
  }

 private:
  sql::Connection conn_;
};

// Milliseconds since the watch was made.
class Stopwatch {
 public:
  int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Makes `path` the working folder while the object lives.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }

 private:
  std::filesystem::path previous_;
};

}  // namespace lirn::testing
