#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/sqlite.hpp"

// A store listing read one table at a time. Each table is read in one pass of its own
// and the passes are joined here by session id, so no query plan (nor the planner
// statistics a store carries) can make a listing read a table once per session.
namespace lirn {

// Small figures of type `Figures` gathered per session in one pass over a table. A
// session id is the stored bytes of a text value, matched byte for byte, as SQLite
// compares two text columns; a value of another storage class names no session.
template <class Figures>
class BySession {
 public:
  // The figures of the session that column `col` of the current row names, made empty
  // on first use; null when the column holds no text.
  Figures* at(const sql::Statement& st, int col) {
    if (st.column_type(col) != SQLITE_TEXT) return nullptr;
    const std::string_view id = st.text_view(col);
    if (const auto it = by_id_.find(id); it != by_id_.end()) return &it->second;
    return &by_id_.try_emplace(std::string(id)).first->second;
  }
  // The figures gathered for the session that column `col` of the current row names;
  // null when there are none or the column holds no text.
  const Figures* find(const sql::Statement& st, int col) const {
    if (st.column_type(col) != SQLITE_TEXT) return nullptr;
    const auto it = by_id_.find(st.text_view(col));
    return it == by_id_.end() ? nullptr : &it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Figures, Hash, std::equal_to<>> by_id_;
};

// The earliest and the latest of the values taken; absent until one is.
template <class T>
struct Extent {
  std::optional<T> first;
  std::optional<T> last;

  void take(T v) {
    if (!first || v < *first) first = v;
    if (!last || v > *last) last = v;
  }
};

// The rows of one listing of a store, with an index by id built once, so that each
// session's parse finds its row without a search. `Key` is the row's id member.
// Neither copyable nor movable: the index points into the rows.
template <class Row, auto Key = &Row::id>
class ListedRows : public StoreRows<Row> {
 public:
  explicit ListedRows(StoreRows<Row> all) : StoreRows<Row>(std::move(all)) {
    by_id_.reserve(this->rows.size());
    for (const Row& row : this->rows) by_id_.emplace(row.*Key, &row);
  }
  ListedRows(const ListedRows&) = delete;
  ListedRows& operator=(const ListedRows&) = delete;

  // The first row of `id`; null when there is none.
  const Row* find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }
  // The first row of `id` that was set aside as unreadable; null when there is none.
  const UnreadableRow* find_unreadable(std::string_view id) const {
    for (const UnreadableRow& bad : this->unreadable) {
      if (bad.id == id) return &bad;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string_view, const Row*> by_id_;
};

}  // namespace lirn
