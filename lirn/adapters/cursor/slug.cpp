/*
 * Turns a project folder name back into a path by splitting it at every dash into words and
 * probing the file system for an existing folder built from them. When no folder matches,
 * decode_slug reads every dash as a slash instead, and project_path_of finds the folder name three
 * levels above a session file.
 */
#include "lirn/adapters/cursor/slug.hpp"

#include <optional>
#include <span>
#include <vector>

#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::cursor {
namespace {

// Joins the first n words with "-" into one component, n = 1 first, skips components that are not
// folders under built, and searches the rest below the first that is; for built "/home" and words
// {"my", "proj"} it probes "/home/my" and then "/home/my-proj".
std::optional<std::string> dfs(const std::string& built, std::span<const std::string_view> words) {
  // No words left, so built is the answer: every component added on the way was checked to be a
  // folder.
  if (words.empty()) return built;
  std::string component;
  for (size_t n = 1; n <= words.size(); ++n) {
    if (n > 1) component += '-';
    component += words[n - 1];
    const std::string next = fs::join(built, component);
    if (!fs::is_directory(next)) continue;
    if (auto found = dfs(next, words.subspan(n))) return found;
  }
  return std::nullopt;
}

}  // namespace

std::string decode_slug(std::string_view slug) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  for (;;) {
    const size_t dash = slug.find('-', pos);
    // Leading, trailing or doubled dashes give empty words, and "" gives one empty word.
    words.push_back(slug.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  // Only a found path is made valid UTF-8; the fallback keeps the slug's bytes.
  if (auto found = dfs("/", words)) return utf8::to_valid(*found);
  std::string fallback = "/" + std::string(slug);
  for (char& c : fallback) {
    if (c == '-') c = '/';
  }
  return fallback;
}

std::string project_path_of(std::string_view session_path) {
  std::optional<std::string_view> dir = session_path;
  // Stops early once parent_of runs out of folders, leaving dir empty.
  for (int up = 0; up < 3 && dir; ++up) dir = parent_of(*dir);
  const auto slug = dir ? final_component(*dir) : std::nullopt;
  if (!slug) return "";
  return decode_slug(utf8::to_valid(*slug));
}

}  // namespace lirn::cursor
