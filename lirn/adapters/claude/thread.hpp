#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lirn/util/json.hpp"

// The main thread of a Claude Code transcript. Every row carries "uuid" and
// "parentUuid", so a file is a tree: an edited prompt or a rewind leaves the abandoned
// branch in the file, and a later compaction appends earlier rows again.
namespace lirn::claude {

// Built row by row while the file is read, in one pass; answers at the end which rows
// the session shows. Cost is linear in the number of rows.
class RowTree {
 public:
  static constexpr uint32_t kNoRow = UINT32_MAX;

  // Registers `rec` when it has a text "uuid" and gives its row number; kNoRow for a
  // record without one (always shown); none when the uuid was seen before in the file
  // (a re-appended row: skip it, the first copy stays).
  std::optional<uint32_t> add(const Json& rec);

  // Per row, whether it is shown: the path from the last user or assistant row up to
  // the root (a compaction boundary is crossed through "logicalParentUuid"), the rows
  // that hang below that last row, and every sidechain row. When a link names a row
  // missing from the file, every row before the break stays. Empty when there is no
  // such last row: then every row is shown.
  std::vector<bool> shown_rows() const;

 private:
  struct Row {
    std::string parent;  // "" for a root
    bool sidechain = false;
  };

  std::optional<uint32_t> row_of(const std::string& uuid) const;

  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<Row> rows_;
  uint32_t leaf_ = kNoRow;
};

}  // namespace lirn::claude
