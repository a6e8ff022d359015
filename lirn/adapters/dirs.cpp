#include "lirn/adapters/dirs.hpp"

#include <string_view>

#include "lirn/adapters/confined_reads.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

DirReader::DirReader(const std::string& path) : dir_(nullptr), error_(0) {
  const auto target = confined_path(path);
  if (target) dir_ = ::opendir(target->c_str());
  if (dir_ == nullptr) error_ = errno;
}

const dirent* DirReader::next() {
  if (dir_ == nullptr) return nullptr;
  for (;;) {
    errno = 0;  // readdir tells the end from an error only through errno
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) error_ = errno;
      return nullptr;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") return e;
  }
}

bool DirReader::report_failure(const std::string& path, ListingReport& report) const {
  // A folder that is not there is empty, not unreadable: most agents are not installed.
  if (error_ == 0 || fs::is_absence(error_)) return false;
  report.unreadable(path, errno_text(error_));
  return true;
}

std::vector<std::string> entry_names(const std::string& dir) {
  ListingReport ignored;
  return entry_names(dir, ignored);
}

std::vector<std::string> entry_names(const std::string& dir, ListingReport& report) {
  std::vector<std::string> names;
  DirReader reader(dir);
  while (const dirent* e = reader.next()) names.emplace_back(e->d_name);
  reader.report_failure(dir, report);
  return names;
}

}  // namespace lirn
