#pragma once

// Test helper: session files written for one parse, in a temporary folder that is gone
// once the parse has returned.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"

namespace lirn::testing {

// The lines, each followed by a line feed.
inline std::string jsonl_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The records dumped one a line.
inline std::string jsonl_text(const std::vector<Json>& records) {
  std::string text;
  for (const auto& record : records) text += record.dump() + "\n";
  return text;
}

// What `parse(path)` gives for a file named `name` holding `content` in a fresh
// temporary folder.
template <class Parse>
auto parse_temp_file(std::string_view name, std::string_view content, Parse&& parse) {
  fs::TempDir dir;
  const std::string path = dir / name;
  fs::write_file(path, content);
  return std::forward<Parse>(parse)(path);
}

}  // namespace lirn::testing
