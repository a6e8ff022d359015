#pragma once

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/sqlite.hpp"

// A store listing read one table at a time. Each table is read in one pass of its own
// and the passes are joined here by session id, so no query plan (nor the planner
// statistics a store carries) can make a listing read a table once per session.
namespace lirn {

// The one rule by which a row of a store names a session, in listings and in the reads
// of one session alike: the row's id column holds text with exactly the bytes of the
// session's id, or an integer whose decimal digits are those bytes (a column of numeric
// type keeps the "42" an agent wrote as 42). The store's collation and conversions never
// decide alone: under NOCASE "Mixed" is not "mixed", nor is 42 "042".

// The session id the value in column `col` names: a view of a text's bytes, or of
// `digits`, filled with an integer's decimal digits; absent for any other value.
std::optional<std::string_view> session_named(const sql::Statement& st, int col, std::string& digits);

// An SQL condition true for the rows whose `column` names the session `id`, once
// bind_only_session has bound it with the same `param`. It takes parameter ?param, and
// ?param+1 too where the id is an integer's decimal digits; an index of the store on the
// column, in the column's own collation, still serves it: one session's read stays a
// search.
std::string only_session(std::string_view column, int param, std::string_view id);
void bind_only_session(sql::Statement& st, int param, std::string_view id);

// Small figures of type `Figures` gathered per session in one pass over a table, each
// row counted for the session its id column names (see session_named).
template <class Figures>
class BySession {
 public:
  // The figures of the session that column `col` of the current row names, made empty
  // on first use; null when the column names none.
  Figures* at(const sql::Statement& st, int col) {
    std::string digits;
    const auto id = session_named(st, col, digits);
    if (!id) return nullptr;
    if (const auto it = by_id_.find(*id); it != by_id_.end()) return &it->second;
    return &by_id_.try_emplace(std::string(*id)).first->second;
  }
  // The figures gathered for the session that column `col` of the current row names;
  // null when there are none or the column names none.
  const Figures* find(const sql::Statement& st, int col) const {
    std::string digits;
    const auto id = session_named(st, col, digits);
    if (!id) return nullptr;
    const auto it = by_id_.find(*id);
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

// Whether `e` says that SQLite met a damaged page of the store.
bool is_damaged_page(const std::exception& e);

// The ids of the sessions that the first column of the first of `queries` that reads
// names (see session_named), each once, in byte order: where a damaged page stops one,
// the next lists them another way (the same table read without its index, the ids of a
// table looked up by session). Throws the last one's error when none reads, and at once
// an error that is not a damaged page.
std::vector<std::string> ids_read_somehow(sql::Connection& conn, const std::vector<std::string>& queries);

// While it lives, every statement prepared on `conn` is judged before it runs: one that
// would read a table of the store (or a temporary copy of one) whole, rather than search
// it, fails to prepare with WholeTableRead.
class SearchesOnly {
 public:
  explicit SearchesOnly(sql::Connection& conn);
  ~SearchesOnly();
  SearchesOnly(const SearchesOnly&) = delete;
  SearchesOnly& operator=(const SearchesOnly&) = delete;

 private:
  sql::Connection& conn_;
  std::set<std::string, std::less<>> judged_;  // statements found to search alone
};

// What SearchesOnly throws: the statement would read the table it names whole.
class WholeTableRead : public Error {
 public:
  using Error::Error;
};

// The name of a table of the store, or of a temporary one, that the statement `sql`
// would read whole (a scan of it or of one of its indexes, or an index built for the
// statement); absent when it reaches every table through searches alone. Throws when
// the statement cannot be prepared.
std::optional<std::string> table_read_whole(sql::Connection& conn, std::string_view sql);

// The rows `listing` (a callable taking sql::Connection& and giving StoreRows<Row>) gives
// from the store `lease` holds. When a damaged page of the store stops it, the rows of
// each session `ids` (a callable taking sql::Connection& and giving the sessions' ids as
// an optional vector, absent when they cannot be read one by one) names, read one by one
// by `one` (a callable taking sql::Connection& and an id, giving StoreRows<Row>); a
// session whose rows the damage keeps from being read is set aside with why. Sessions
// are read one by one only where `keys` names every column their rows are found by and
// each of those look-ups can be an index search (see StoreLease::search_by), and only as
// long as every statement `one` runs searches its tables rather than reading one whole,
// so that reading them all takes time linear in the store; elsewhere the damage fails the
// listing, at once.
template <class Row, class Listing, class Ids, class One>
StoreRows<Row> rows_around_damage(const StoreLease& lease, const std::vector<KeyColumn>& keys, Listing&& listing,
                                  Ids&& ids, One&& one) {
  sql::Connection& conn = lease.conn();
  std::exception_ptr damage;
  try {
    return listing(conn);
  } catch (const std::exception& e) {
    if (!is_damaged_page(e) || keys.empty()) throw;
    damage = std::current_exception();
  }
  if (!lease.search_by(keys)) std::rethrow_exception(damage);
  std::optional<std::vector<std::string>> sessions;
  try {
    sessions = ids(conn);
  } catch (const std::exception& e) {
    if (!is_damaged_page(e)) throw;
  }
  if (!sessions) std::rethrow_exception(damage);
  StoreRows<Row> out;
  const SearchesOnly searches(conn);
  for (const std::string& id : *sessions) {
    try {
      StoreRows<Row> session = one(conn, id);
      std::move(session.rows.begin(), session.rows.end(), std::back_inserter(out.rows));
      std::move(session.unreadable.begin(), session.unreadable.end(), std::back_inserter(out.unreadable));
    } catch (const WholeTableRead&) {
      std::rethrow_exception(damage);
    } catch (const std::exception& e) {
      if (!is_damaged_page(e)) throw;
      out.unreadable.push_back(UnreadableRow{id, e.what()});
    }
  }
  return out;
}

// A session's row, the rows it came with, and the store open for reading the session.
template <class Row, auto Key = &Row::id>
struct SessionRow {
  std::shared_ptr<const ListedRows<Row, Key>> rows;
  const Row* row;  // null when the rows hold none of the id
  StoreLease lease;
};

// The row of the session `id` of the store at `path`, and the store leased for reading
// it. Within a scan the row comes from `listing` (a callable giving the store's listed
// rows as an optional shared ListedRows, cached for the scan), so that a scan lists a
// store once; outside one it comes from `one` (a callable taking sql::Connection& and
// giving the StoreRows of that session alone), read under the lease's bounds, so that
// reading one session never reads the whole store. Throws lirn::Error `cannot_open` when
// nothing is at `path` or it cannot be opened (the reason below it), and the store's own
// error when the rows cannot be read.
template <class Row, auto Key = &Row::id, class Listing, class One>
SessionRow<Row, Key> session_row(StoreHandles& stores, const std::string& path, std::string_view id,
                                 const std::string& cannot_open, Listing&& listing, One&& one) {
  using Rows = std::shared_ptr<const ListedRows<Row, Key>>;
  if (stores.scan() == 0) {
    StoreLease lease = lease_or_throw(stores, path, cannot_open);
    Rows rows = std::make_shared<const ListedRows<Row, Key>>(lease.read(one));
    const Row* row = rows->find(id);
    return {std::move(rows), row, std::move(lease)};
  }
  std::optional<Rows> all;
  try {
    all = listing();
  } catch (const std::exception&) {
    (void)lease_or_throw(stores, path, cannot_open);  // a store that cannot be opened says so below `cannot_open`
    throw;
  }
  if (!all) throw Error(cannot_open);
  StoreLease lease = lease_or_throw(stores, path, cannot_open);
  const Row* row = (*all)->find(id);
  return {std::move(*all), row, std::move(lease)};
}

}  // namespace lirn
