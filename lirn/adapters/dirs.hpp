#pragma once

#include <dirent.h>

#include <string>
#include <vector>

// Reading folders without the standard library's exceptions: adapters skip what
// they cannot read.
namespace lirn {

// An open folder; get() is nullptr when it could not be opened.
class DirReader {
 public:
  explicit DirReader(const std::string& path) : dir_(::opendir(path.c_str())) {}
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  // The next entry other than "." and ".."; nullptr at the end or on an error.
  const dirent* next();

 private:
  DIR* dir_;
};

// The entry names of a folder in directory order; empty when it cannot be read.
std::vector<std::string> entry_names(const std::string& dir);

}  // namespace lirn
