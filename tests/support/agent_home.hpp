#pragma once

// A temporary agent home for tests: a fresh folder that LIRN_HOME points at while the
// object lives, filled from fixture files with explicit modification times.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/util/fs.hpp"

#ifndef LIRN_FIXTURES_DIR
#error "LIRN_FIXTURES_DIR must be defined for tests"
#endif

namespace lirn::testing {

// The full path of a file or folder under tests/fixtures.
inline std::string fixture_path(std::string_view rel) { return fs::join(LIRN_FIXTURES_DIR, rel); }

class AgentHome {
 public:
  AgentHome() : dir_("lirn-home-") {
    if (const char* old = std::getenv("LIRN_HOME")) previous_ = old;
    ::setenv("LIRN_HOME", dir_.path().c_str(), 1);
  }
  ~AgentHome() {
    if (previous_) {
      ::setenv("LIRN_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("LIRN_HOME");
    }
  }
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  // The full path of `rel` inside the home.
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

  // Writes `content` to `rel` (parent folders created) with the given modification time.
  std::string write(std::string_view rel, std::string_view content, int64_t mtime_ms) const {
    const std::string dest = dir_ / rel;
    fs::write_file(dest, content);
    fs::set_mtime_ms(dest, mtime_ms);
    return dest;
  }

  // Copies the fixture file `fixture` to `rel` with the given modification time.
  std::string add_file(std::string_view fixture, std::string_view rel, int64_t mtime_ms) const {
    return write(rel, fs::read_file(fixture_path(fixture)), mtime_ms);
  }

  // Copies every file below the fixture folder `fixture` into `rel`, keeping the layout,
  // and gives each copied file the same modification time.
  void add_tree(std::string_view fixture, std::string_view rel, int64_t mtime_ms) const {
    namespace stdfs = std::filesystem;
    const stdfs::path from(fixture_path(fixture));
    for (const auto& entry : stdfs::recursive_directory_iterator(from)) {
      if (!entry.is_regular_file()) continue;
      const std::string sub = stdfs::relative(entry.path(), from).string();
      add_file(fs::join(fixture, sub), fs::join(rel, sub), mtime_ms);
    }
  }

  // Sets the modification time of `rel` inside the home.
  void set_mtime(std::string_view rel, int64_t mtime_ms) const { fs::set_mtime_ms(dir_ / rel, mtime_ms); }

 private:
  fs::TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace lirn::testing
