/*
 * Finds Hermes Agent SQLite stores and presents their sessions through the generic StoreAdapter
 * machinery. Construction resolves the store paths once. The root's state.db comes first, then the
 * profile stores in path order, and any folder that could not be read is kept in located_ and
 * repeated in every later listing. Quick metadata is built from the session row alone, while
 * read_session also reads and assembles the message rows under the store's lease. Parent links are
 * worked out store by store, and only between sessions of the same store.
 */
#include "lirn/adapters/hermes/hermes.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"

namespace lirn {
namespace {

// HERMES_HOME counts only when it is set, non-empty and holds a regular state.db once made
// absolute. A HERMES_HOME of "custom" with no custom/state.db falls back to .hermes under the
// agent home, whose store need not exist.
std::string default_root() {
  if (const char* env = std::getenv("HERMES_HOME"); env && *env) {
    if (std::string root = fs::absolute_normal_path(env); fs::is_regular_file(fs::join(root, "state.db"))) return root;
  }
  return fs::join(agent_home(), ".hermes");
}

// Bundles the paths with the problems met while finding them, so a delegating constructor can take
// both from one call and search the disk only once.
std::pair<std::vector<std::string>, ListingReport> dbs_found_under(const std::string& root) {
  ListingReport problems;
  std::vector<std::string> dbs = hermes_dbs_under(root, problems);
  return {std::move(dbs), std::move(problems)};
}

// Shared by quick metadata, which passes no messages, and by read_session. With no messages the
// title can only come from the row, and message_count is 0. An empty branch or source, a source of
// "cli" and a token sum of 0 or less leave those fields unset.
SessionMeta build_meta(const HermesRow& row, const SessionFileRef& ref, const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta = session_meta_of(AgentId::Hermes, ref);
  meta.title = session_title(row.title, messages);
  set_project(meta, row.cwd);
  if (row.git_branch && !row.git_branch->empty()) meta.git_branch = row.git_branch;
  meta.model = model_name(row.model);
  if (row.source && !row.source->empty() && *row.source != "cli") meta.source = row.source;
  if (row.token_sum > 0) meta.tokens_used = row.token_sum;
  set_times(meta, ref, row.created_ms, row.updated_ms, row.first_message_ms);
  meta.message_count = text_message_count(messages);
  return meta;
}

}  // namespace

// The root's state.db leads whether or not it exists, and only the profile stores are sorted. With
// profiles a, a-b and b the result is root, a, a-b, b.
std::vector<std::string> hermes_dbs_under(const std::string& root, ListingReport& problems) {
  std::vector<std::string> out{fs::join(root, "state.db")};
  std::vector<std::string> profiles;
  const std::string folder = fs::join(root, "profiles");
  for (const auto& name : entry_names(folder, problems)) {
    // One that cannot be examined is kept, so that reading it names why.
    std::string db = fs::join(fs::join(folder, name), "state.db");
    if (fs::may_be_regular_file(db)) profiles.push_back(std::move(db));
  }
  std::sort(profiles.begin(), profiles.end(), fs::path_less);
  out.insert(out.end(), profiles.begin(), profiles.end());
  return out;
}

HermesAdapter::HermesAdapter() : HermesAdapter(dbs_found_under(default_root())) {}

HermesAdapter::HermesAdapter(std::pair<std::vector<std::string>, ListingReport> found)
    : HermesAdapter(found.first, {}, std::move(found.second)) {}

HermesAdapter::HermesAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options,
                             ListingReport located)
    : StoreAdapter(AgentId::Hermes, db_paths, options, {"sessions", "messages"}, {{"messages", "session_id"}}),
      located_(std::move(located)) {}

std::vector<SessionFileRef> HermesAdapter::list_session_files(ListingReport& report) const {
  // Problems met while finding the stores go into the caller's report on every call, ahead of what
  // the base listing adds.
  for (const auto& problem : located_.unreadable()) report.unreadable(problem.path, problem.error);
  return StoreAdapter::list_session_files(report);
}

StoreRows<HermesRow> HermesAdapter::query_rows(sql::Connection& conn, const Store& store) const {
  return hermes::query_rows(conn, store.extra.of(conn));
}

StoreRows<HermesRow> HermesAdapter::query_session_rows(sql::Connection& conn, const Store& store,
                                                      const std::string& id) const {
  return hermes::query_rows(conn, store.extra.of(conn), id);
}

std::optional<std::vector<std::string>> HermesAdapter::query_session_ids(sql::Connection& conn, const Store&) const {
  return ids_read_somehow(conn, {"SELECT id FROM main.sessions", "SELECT id FROM main.sessions NOT INDEXED",
                                 "SELECT session_id FROM main.messages"});
}

std::vector<KeyColumn> HermesAdapter::row_keys() const { return {{"sessions", "id"}}; }

std::optional<RowStamp> HermesAdapter::listed(const HermesRow& row) const {
  // A row with no messages, or one spawned by a tool, is not listed. The stamp pairs the update
  // time with the content length.
  if (row.message_count < 1 || row.source == "tool") return std::nullopt;
  return RowStamp{row.updated_ms, row.content_len};
}

SessionMeta HermesAdapter::row_meta(const SessionFileRef& ref, const HermesRow& row, const Store&) const {
  // No messages are passed, so the title falls back to the row's title (or "Untitled") and the
  // message count is 0.
  return build_meta(row, ref, {});
}

StoreSession HermesAdapter::read_session(const SessionFileRef& ref, Images) const {
  const Store* store = store_of(ref.path);
  // Only a ref whose path maps to one of this adapter's stores can be read. Any other ref throws
  // before a read is attempted.
  if (!store) throw Error("hermes store for " + ref.path + " not in this instance");
  const std::string id = stored_id(ref, *store);
  const Listed listed = listed_row(*store, id, "cannot open hermes store");
  if (!listed.row) throw Error("hermes session " + ref.native_id + " not in store");
  // Messages are read inside the listed store's lease, then assembled and numbered from 0 before
  // build_meta sees them. That way the title and message count follow the assembled transcript.
  std::vector<TranscriptMessage> messages = hermes::assemble_messages(listed.lease.read([&](sql::Connection& conn) {
    return hermes::read_messages(conn, store->extra.of(conn), id);
  }));
  number_messages(messages);
  StoreSession out;
  out.meta = build_meta(*listed.row, ref, messages);
  out.messages = std::move(messages);
  return out;
}

bool HermesAdapter::manages_parent_links() const { return true; }

std::vector<std::pair<std::string, std::string>> HermesAdapter::parent_links() const {
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& store : stores()) {
    // A store whose rows cannot be read adds no links instead of failing the whole call.
    const auto all = rows_or_none([&] { return rows(*store); });
    if (!all) continue;
    // The key of a session, absent where its id is not UTF-8 and the key it would have
    // is the id of another session of the store: that key is the other's.
    const auto key = [&](const std::string& id) -> std::optional<std::string> {
      std::string native = store_native_id(id);
      if (native != id && (*all)->find(native)) return std::nullopt;
      return "hermes:" + native;
    };
    for (const HermesRow& row : (*all)->rows) {
      // The parent must be a row of the same store, so links never cross stores even where two
      // stores share an id. A pair is kept only when both ends have a key.
      if (!row.parent_id || !(*all)->find(*row.parent_id)) continue;
      auto child = key(row.id);
      auto parent = key(*row.parent_id);
      if (child && parent) links.emplace_back(std::move(*child), std::move(*parent));
    }
  }
  return links;
}

AdapterPtr HermesAdapter::with_custom_root(const std::string& root) const {
  const std::string absolute = fs::absolute_path(root);
  // A regular file is taken as the only store, with no located problems. Any other path is
  // searched like a Hermes root.
  if (fs::is_regular_file(absolute)) {
    return std::make_unique<HermesAdapter>(std::vector<std::string>{absolute}, options());
  }
  auto [dbs, located] = dbs_found_under(absolute);
  return std::make_unique<HermesAdapter>(dbs, options(), std::move(located));
}

bool HermesAdapter::supports_individual_root_removal() const { return stores().size() > 1; }

std::optional<AdapterPtr> HermesAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  // Passes located_ on, so the problems met while finding the stores are still reported after
  // roots are dropped.
  return AdapterPtr(std::make_unique<HermesAdapter>(paths_without(roots), options(), located_));
}

}  // namespace lirn
