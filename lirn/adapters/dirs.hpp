#pragma once

#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"

// Reading folders without the standard library's exceptions: adapters skip what
// they cannot read.
namespace lirn {

// An open folder; get() is nullptr when it could not be opened. Within a ConfinedReads
// scope, a folder reached through a link out of the scope's folder is not opened: it
// reads as missing.
class DirReader {
 public:
  explicit DirReader(const std::string& path);
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  // The next entry other than "." and ".."; nullptr at the end or on an error.
  const dirent* next();
  // The errno of a failed open or read; 0 while none failed.
  int error() const { return error_; }
  // Reports a failure other than a missing folder into `report` under `path`; true
  // when there was one.
  bool report_failure(const std::string& path, ListingReport& report) const;

 private:
  DIR* dir_;
  int error_;
};

// The entry names of a folder in directory order; empty when it cannot be read.
std::vector<std::string> entry_names(const std::string& dir);
// The same; a folder that exists but cannot be read (or fails midway) is reported in
// `report` and gives what was read before the failure.
std::vector<std::string> entry_names(const std::string& dir, ListingReport& report);

}  // namespace lirn
