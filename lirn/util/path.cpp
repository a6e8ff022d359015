#include "lirn/util/path.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "lirn/util/fs.hpp"

namespace lirn::fs {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  if (absolute) out.push_back(path.substr(0, 1));
  size_t pos = 0;
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    // "." names the folder it follows; only a relative path's first one says anything.
    if (part.empty() || (part == "." && (absolute || !out.empty()))) continue;
    out.push_back(part);
  }
  return out;
}

std::string path_key(std::string_view path) {
  std::string out;
  for (const std::string_view part : path_components(path)) {
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_less(std::string_view a, std::string_view b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string absolute_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::string(path);
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return std::string(path);
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  if (path == ".") path = {};
  return join(cwd.get(), path);
}

std::string absolute_normal_path(std::string_view path) {
  std::string normal = std::filesystem::path(absolute_path(path)).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace lirn::fs
