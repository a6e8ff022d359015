#include "lirn/adapters/dirs.hpp"

#include <string_view>

namespace lirn {

const dirent* DirReader::next() {
  if (dir_ == nullptr) return nullptr;
  while (const dirent* e = ::readdir(dir_)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") return e;
  }
  return nullptr;
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  DirReader reader(dir);
  while (const dirent* e = reader.next()) names.emplace_back(e->d_name);
  return names;
}

}  // namespace lirn
