/*
 * RowTree::add numbers each record that has a string uuid, in file order. It keeps each row's
 * parent link and sidechain flag, and tracks the last main user or assistant row as the leaf.
 * shown_rows walks from that leaf up to a root, marks every row before the break when the walk
 * breaks, then adds the rows below the leaf and all sidechain rows.
 */
#include "lirn/adapters/claude/thread.hpp"

namespace lirn::claude {

using json::string_member;
using json::true_member;

std::optional<uint32_t> RowTree::add(const Json& rec) {
  const std::string* uuid = string_member(rec, "uuid");
  if (uuid == nullptr) return kNoRow;
  const auto index = static_cast<uint32_t>(rows_.size());
  // The index is taken before insertion so the id maps to the row about to be pushed; a repeated
  // id leaves both ids_ and rows_ untouched.
  if (!ids_.try_emplace(*uuid, index).second) return std::nullopt;
  Row row;
  const std::string* type = string_member(rec, "type");
  if (const std::string* parent = string_member(rec, "parentUuid")) {
    row.parent = *parent;
  } else if (type != nullptr && *type == "system") {
    // A compaction starts a new root; its logical parent carries the thread across.
    const std::string* subtype = string_member(rec, "subtype");
    const std::string* logical = string_member(rec, "logicalParentUuid");
    if (subtype != nullptr && *subtype == "compact_boundary" && logical != nullptr) row.parent = *logical;
  }
  row.sidechain = true_member(rec, "isSidechain");
  // Sidechain rows never become the leaf, so the walk follows the main thread.
  if (!row.sidechain && type != nullptr && (*type == "user" || *type == "assistant")) leaf_ = index;
  rows_.push_back(std::move(row));
  return index;
}

std::optional<uint32_t> RowTree::row_of(const std::string& uuid) const {
  if (uuid.empty()) return std::nullopt;
  const auto it = ids_.find(uuid);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<bool> RowTree::shown_rows() const {
  if (leaf_ == kNoRow) return {};
  std::vector<bool> shown(rows_.size(), false);
  uint32_t row = leaf_;
  uint32_t whole_before = 0;  // rows before this one stay whatever their branch
  for (;;) {
    shown[row] = true;
    if (rows_[row].parent.empty()) break;
    const auto parent = row_of(rows_[row].parent);
    // A parent is checked before the walk moves to it, so an already marked parent means a cycle.
    // For u1→a1→u1, the walk marks a1 and u1, then stops.
    if (!parent || shown[*parent]) {  // a missing row, or a loop
      whole_before = row;
      break;
    }
    row = *parent;
  }
  // For example, with rows u1, a1, old, u2 (whose parent is gone) and a2, the walk stops at u2
  // (row 3), so rows 0 to 2 are all marked.
  for (uint32_t i = 0; i < whole_before; ++i) shown[i] = true;
  // Rows written after the last message that continue from it (notes, progress).
  std::vector<bool> below_leaf(rows_.size(), false);
  below_leaf[leaf_] = true;
  // One forward pass works because a parent that appears earlier in the file is already marked; a
  // parent written after its child is not followed.
  for (uint32_t i = leaf_ + 1; i < rows_.size(); ++i) {
    const auto parent = row_of(rows_[i].parent);
    if (parent && below_leaf[*parent]) below_leaf[i] = shown[i] = true;
  }
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].sidechain) shown[i] = true;
  }
  return shown;
}

}  // namespace lirn::claude
