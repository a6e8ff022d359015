#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/adapter_base.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_listing.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

// Adapters whose sessions are rows of their agent's SQLite store files.
namespace lirn {

// One session read out of a store; its messages are numbered 0 to n-1.
using StoreSession = SessionParse;

// What a listed row says of its session's source: when it last changed, how large it is.
struct RowStamp {
  int64_t mtime_ms = 0;
  int64_t size = 0;
};

// The base of an adapter over one or more store files, each session a row (`Row`, with
// its text `id` as stored) named "<store>#<id>", its native id the id's store_native_id.
// Each store's rows are cached until the store changes, found by id, and a parse within
// a scan takes its session's row from them, while one outside a scan reads that
// session's row alone; a scan opens each store once; a damaged page of a store costs the
// sessions whose rows it held, where the adapter can read sessions one by one; `Extra`
// is state kept per store that guards itself.
// Thread-safe as far as the derived adapter's hooks are.
template <class Row, class Extra = std::monostate>
class StoreAdapter : public OneParseAdapter {
 public:
  using Rows = std::shared_ptr<const ListedRows<Row>>;

  // One store file: its absolute path (which need not exist), its rows and its state.
  struct Store {
    explicit Store(std::string p) : path(std::move(p)) {}
    std::string path;
    mutable MtimeCache<Rows> cache;
    mutable Extra extra;
  };

  AgentId agent() const override { return agent_; }
  using AgentAdapter::list_session_files;
  // The listed rows of every store, store by store; a store or row that cannot be read
  // is reported.
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // The rows' metadata of the refs read from this adapter's stores; none when no store
  // could be read.
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  void begin_scan(const StopCheck& stop) const override { handles_.begin_scan(stop); }
  void end_scan() const override { handles_.end_scan(); }
  // The store paths, in order.
  std::vector<std::string> data_roots() const override;

 protected:
  // The store at `path`, made absolute, which every session path is read from; `tables`
  // are the tables the adapter reads (see open_store_ro), and `lookups` the columns it
  // looks a session's rows up by (see StoreHandles).
  StoreAdapter(AgentId agent, const std::string& path, StoreOpenOptions options,
               std::vector<std::string> tables = {}, std::vector<KeyColumn> lookups = {});
  // The stores at `paths`, made absolute; a session path is read from the one its store
  // part names.
  StoreAdapter(AgentId agent, const std::vector<std::string>& paths, StoreOpenOptions options,
               std::vector<std::string> tables = {}, std::vector<KeyColumn> lookups = {});

  const std::vector<std::unique_ptr<Store>>& stores() const { return stores_; }
  const StoreOpenOptions& options() const { return handles_.options(); }
  // The store `session_path` is read from; null when it is none of this adapter's.
  const Store* store_of(const std::string& session_path) const;
  // The store's rows, cached; absent when nothing is at its path. Throws lirn::Error when
  // the store cannot be opened or queried.
  std::optional<Rows> rows(const Store& store) const;
  // The id, as stored, of the session `ref` names in `store` (see stored_session_id); its
  // native id where its path names none.
  static std::string stored_id(const SessionFileRef& ref, const Store& store) {
    return stored_session_id(ref.path, store.path).value_or(ref.native_id);
  }
  // The paths of the stores that none of `roots` names.
  std::vector<std::string> paths_without(const std::vector<std::string>& roots) const;
  // A session's row, the rows that keep it alive, and the store open for reading it.
  using Listed = SessionRow<Row>;
  // The row of `id`, as stored (see stored_id): within a scan from the store's cached rows, outside one read for
  // that session alone (see session_row). Throws lirn::Error `cannot_open` when nothing
  // is at the store's path or it cannot be opened (the reason below it), and the store's
  // own error when its rows cannot be read.
  Listed listed_row(const Store& store, std::string_view id, const std::string& cannot_open) const;

 private:
  // The rows of the open store; throws on a store error.
  virtual StoreRows<Row> query_rows(sql::Connection& conn, const Store& store) const = 0;
  // The rows of the session `id` alone, read from its own rows only; throws on a store
  // error.
  virtual StoreRows<Row> query_session_rows(sql::Connection& conn, const Store& store, const std::string& id) const = 0;
  // The ids of the sessions a listing would read, for reading them one by one where a
  // damaged page stops the listing; absent when they cannot be read apart from it.
  virtual std::optional<std::vector<std::string>> query_session_ids(sql::Connection&, const Store&) const {
    return std::nullopt;
  }
  // The columns query_session_rows finds a session's own rows by, beside the look-ups
  // (see StoreHandles): where a damaged page stops the listing, each is given an index
  // search as the look-ups are, so that the sessions are read one by one in linear time.
  virtual std::vector<KeyColumn> row_keys() const { return {}; }
  // What the row says of its session; none when the row is not listed.
  virtual std::optional<RowStamp> listed(const Row& row) const = 0;
  // The metadata the row alone gives the session `ref`.
  virtual SessionMeta row_meta(const SessionFileRef& ref, const Row& row, const Store& store) const = 0;
  // The session `ref` names. Throws lirn::Error when it cannot be read.
  virtual StoreSession read_session(const SessionFileRef& ref, Images images) const = 0;
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const final {
    return read_session(ref, images_for(purpose));
  }

  // Which store a session path is read from.
  enum class Choice { TheOnlyStore, ByStorePart };
  StoreAdapter(AgentId agent, const std::vector<std::string>& paths, StoreOpenOptions options,
               std::vector<std::string> tables, std::vector<KeyColumn> lookups, Choice choice);

  AgentId agent_;
  Choice choice_;
  std::vector<std::unique_ptr<Store>> stores_;
  mutable StoreHandles handles_;
};

template <class Row, class Extra>
StoreAdapter<Row, Extra>::StoreAdapter(AgentId agent, const std::string& path, StoreOpenOptions options,
                                       std::vector<std::string> tables, std::vector<KeyColumn> lookups)
    : StoreAdapter(agent, std::vector<std::string>{path}, options, std::move(tables), std::move(lookups),
                   Choice::TheOnlyStore) {}

template <class Row, class Extra>
StoreAdapter<Row, Extra>::StoreAdapter(AgentId agent, const std::vector<std::string>& paths, StoreOpenOptions options,
                                       std::vector<std::string> tables, std::vector<KeyColumn> lookups)
    : StoreAdapter(agent, paths, options, std::move(tables), std::move(lookups), Choice::ByStorePart) {}

template <class Row, class Extra>
StoreAdapter<Row, Extra>::StoreAdapter(AgentId agent, const std::vector<std::string>& paths, StoreOpenOptions options,
                                       std::vector<std::string> tables, std::vector<KeyColumn> lookups, Choice choice)
    : agent_(agent),
      choice_(choice),
      handles_(std::string(agent.as_str()), options, std::move(tables), std::move(lookups)) {
  stores_.reserve(paths.size());
  for (const auto& path : paths) stores_.push_back(std::make_unique<Store>(fs::absolute_path(path)));
}

template <class Row, class Extra>
std::vector<SessionFileRef> StoreAdapter<Row, Extra>::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& store : stores_) {
    const auto all = listed_rows(store->path, report, [&] { return rows(*store); });
    if (!all) continue;
    std::vector<const Row*> shown;
    std::vector<std::string_view> ids;
    for (const Row& row : (*all)->rows) {
      if (!listed(row)) continue;
      shown.push_back(&row);
      ids.push_back(row.id);
    }
    const auto native_ids = listed_native_ids(ids);
    // The store's path and the id as bytes, as every listed path keeps them: parsing finds
    // the store again by comparing with it, and the session's rows by the id as stored.
    for (size_t i = 0; i < shown.size(); ++i) {
      const Row& row = *shown[i];
      std::string path = store_session_path(store->path, row.id);
      if (!native_ids[i]) {
        report.unreadable(std::move(path), taken_key_error(agent_.as_str(), row.id));
        continue;
      }
      const RowStamp stamp = *listed(row);
      refs.push_back(SessionFileRef{*native_ids[i], std::move(path), stamp.mtime_ms, stamp.size, agent_});
    }
  }
  return refs;
}

template <class Row, class Extra>
std::optional<std::map<std::string, SessionMeta>> StoreAdapter<Row, Extra>::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  std::vector<const Store*> owners;
  owners.reserve(refs.size());
  for (const auto& ref : refs) owners.push_back(store_of(ref.path));
  std::map<std::string, SessionMeta> out;
  bool any_rows = false;
  for (const auto& store : stores_) {
    const auto all = rows_or_none([&] { return rows(*store); });
    if (!all) continue;
    any_rows = true;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (owners[i] != store.get()) continue;
      if (const Row* row = (*all)->find(stored_id(refs[i], *store))) {
        out.insert_or_assign(refs[i].path, row_meta(refs[i], *row, *store));
      }
    }
  }
  if (!any_rows) return std::nullopt;
  return out;
}

template <class Row, class Extra>
std::vector<std::string> StoreAdapter<Row, Extra>::data_roots() const {
  std::vector<std::string> out;
  out.reserve(stores_.size());
  for (const auto& store : stores_) out.push_back(store->path);
  return out;
}

template <class Row, class Extra>
auto StoreAdapter<Row, Extra>::store_of(const std::string& session_path) const -> const Store* {
  if (choice_ == Choice::TheOnlyStore) return stores_.front().get();
  const std::string part = store_part(session_path);
  for (const auto& store : stores_) {
    if (fs::same_path(part, store->path)) return store.get();
  }
  return nullptr;
}

template <class Row, class Extra>
auto StoreAdapter<Row, Extra>::rows(const Store& store) const -> std::optional<Rows> {
  return cached_store_read(store.cache, handles_, store.path, [&](const StoreLease& lease) {
    std::vector<KeyColumn> keys = row_keys();
    keys.insert(keys.end(), handles_.lookups().begin(), handles_.lookups().end());
    return Rows(std::make_shared<const ListedRows<Row>>(rows_around_damage<Row>(
        lease, keys, [&](sql::Connection& c) { return query_rows(c, store); },
        [&](sql::Connection& c) { return query_session_ids(c, store); },
        [&](sql::Connection& c, const std::string& id) { return query_session_rows(c, store, id); })));
  });
}

template <class Row, class Extra>
std::vector<std::string> StoreAdapter<Row, Extra>::paths_without(const std::vector<std::string>& roots) const {
  std::vector<std::string> kept;
  for (const auto& store : stores_) {
    bool named = false;
    for (const auto& root : roots) named = named || fs::same_path(root, store->path);
    if (!named) kept.push_back(store->path);
  }
  return kept;
}

template <class Row, class Extra>
auto StoreAdapter<Row, Extra>::listed_row(const Store& store, std::string_view id, const std::string& cannot_open) const
    -> Listed {
  return session_row<Row>(
      handles_, store.path, id, cannot_open, [&] { return rows(store); },
      [&](sql::Connection& conn) { return query_session_rows(conn, store, std::string(id)); });
}

}  // namespace lirn
