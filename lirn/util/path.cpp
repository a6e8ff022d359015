/*
 * Handles paths as text. path_components splits on "/" and drops empty and redundant "." parts;
 * path_key, same_path and path_less all work on that list. absolute_path puts the working folder
 * in front of a relative path. absolute_normal_path then resolves ".." component by component, and
 * it consults lstat and realpath only when going up from a symbolic link.
 */
#include "lirn/util/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "lirn/util/fs.hpp"

namespace lirn::fs {

// "/a//./b/" gives "/", "a", "b", while "./a" gives ".", "a". The loop runs while pos <= size, so
// a last part without a trailing slash is read. An empty path reads one empty part and yields an
// empty list.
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
    // No slash is added after the root component, so "/" and "a" join as "/a".
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_less(std::string_view a, std::string_view b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  // Views compare through char_traits<char>, which orders as unsigned char, so bytes sort by
  // value; "" sorts before "/" because an empty list precedes any other.
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string absolute_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::string(path);
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return std::string(path);
  // Each leading "./" and the slashes after it are dropped, so ".//a" becomes "a".
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  if (path == ".") path = {};
  return join(cwd.get(), path);
}

std::string absolute_normal_path(std::string_view path) {
  const std::string absolute = absolute_path(path);
  // Without an absolute base, plain lexical normalization is used, with trailing slashes trimmed
  // but a single character kept.
  if (!absolute.starts_with('/')) {  // "", or no current folder to anchor at
    std::string normal = std::filesystem::path(absolute).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
  }
  std::string out = "/";
  const auto parts = path_components(absolute);
  // The first component is the root "/", already in `out`. For "/a/b/../c/." the parts are /, a,
  // b, .., c: `out` grows to "/a/b", drops to "/a" at "..", and ends at "/a/c".
  for (auto part = parts.begin() + 1; part != parts.end(); ++part) {
    if (*part != "..") {
      if (out.size() > 1) out += '/';
      out += *part;
      continue;
    }
    // "link/.." is the folder above the link's target for the system, not the folder
    // holding the link; anything else (a folder, or nothing yet) goes up by its name.
    struct stat st {};
    // When the prefix so far is a link, it is replaced by its real path before going up; if
    // realpath fails, as for a dangling link, the name is kept.
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (auto real = real_path(out)) out = std::move(*real);
    }
    const size_t slash = out.rfind('/');
    // A slash at 0 means the parent is the root, so "/" stays "/": "/a/../../.." ends at "/".
    out.resize(slash == 0 ? 1 : slash);
  }
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  // realpath with a null buffer allocates the result, which the unique_ptr frees.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace lirn::fs
