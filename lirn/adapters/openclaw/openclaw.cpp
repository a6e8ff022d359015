/*
 * Lists and parses OpenClaw sessions from two sources in each agent folder: rows of the agent's
 * SQLite store and JSON-lines transcripts in its sessions folder. Store rows and each
 * sessions.json index are read through per-path mtime caches, kept in maps that each have their
 * own mutex, so repeated listings reuse a read while the file is unchanged. Sessions marked as
 * spawned by another, whether by the store row or by the index, are left out of listings. Parsing
 * goes through openclaw::parse, with images on or off depending on the view asked for.
 */
#include "lirn/adapters/openclaw/openclaw.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <unordered_set>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/openclaw/layout.hpp"
#include "lirn/adapters/openclaw/parse.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using openclaw::SharedIndex;

// The tables of an agent store that are read.
std::vector<std::string> store_tables() {
  // stores_ is built with these tables and the look-ups below; row_keys adds the keys used when a
  // session's rows are read.
  return {"session_windows", "session_nodes", "transcript_events", "session_transcript_active_events"};
}

std::vector<KeyColumn> store_lookups() {
  return {{"transcript_events", "session_id"}, {"session_transcript_active_events", "session_id"}};
}

// What the read of one session's row looks rows up by, beside the look-ups.
std::vector<KeyColumn> row_keys() { return {{"session_windows", "session_id"}, {"session_nodes", "session_key"}}; }

}  // namespace

OpenclawAdapter::OpenclawAdapter()
    : agents_dir_(openclaw::default_agents_dir()), stores_("openclaw", {}, store_tables(), store_lookups()) {}

OpenclawAdapter::OpenclawAdapter(const std::string& agents_dir, StoreOpenOptions options)
    : agents_dir_(fs::absolute_path(agents_dir)), stores_("openclaw", options, store_tables(), store_lookups()) {}

AgentId OpenclawAdapter::agent() const { return AgentId::Openclaw; }

template <class T>
std::shared_ptr<MtimeCache<T>> OpenclawAdapter::cache_of(std::mutex& mu, CacheMap<T>& map, const std::string& path) {
  // The lock covers only finding or creating the map slot; the returned shared_ptr is used outside
  // it, so callers for the same path share one cache.
  std::lock_guard lock(mu);
  auto& entry = map[path];
  if (!entry) entry = std::make_shared<MtimeCache<T>>();
  return entry;
}

std::optional<OpenclawAdapter::Rows> OpenclawAdapter::rows(const std::string& store) const {
  const auto cache = cache_of(row_caches_mu_, row_caches_, store);
  return cached_store_read(*cache, stores_, store, [&](const StoreLease& lease) {
    std::vector<KeyColumn> keys = row_keys();
    // The lease is keyed by both the row keys and the store's look-up columns.
    keys.insert(keys.end(), stores_.lookups().begin(), stores_.lookups().end());
    // rows_around_damage is given a query for all rows, a way to list session ids, and a query for
    // one id's rows; the ids are tried from session_windows, then session_windows without its
    // index, then transcript_events.
    return Rows(std::make_shared<const Rows::element_type>(rows_around_damage<openclaw::ClawRow>(
        lease, keys, [](sql::Connection& c) { return openclaw::query_rows(c); },
        [](sql::Connection& c) {
          return std::optional(ids_read_somehow(
              c, {"SELECT session_id FROM main.session_windows", "SELECT session_id FROM main.session_windows NOT INDEXED",
                  "SELECT session_id FROM main.transcript_events"}));
        },
        [](sql::Connection& c, const std::string& id) { return openclaw::query_rows(c, id); })));
  });
}

SessionRow<openclaw::ClawRow, &openclaw::ClawRow::session_id> OpenclawAdapter::session_row(
    const std::string& store, const std::string& id) const {
  // One session is read by id, given both the cached whole-store rows and a direct per-id query;
  // the error text names the store path.
  return lirn::session_row<openclaw::ClawRow, &openclaw::ClawRow::session_id>(
      stores_, store, id, "cannot open openclaw store " + store, [&] { return rows(store); },
      [&](sql::Connection& conn) { return openclaw::query_rows(conn, id); });
}

SharedIndex OpenclawAdapter::session_index(const std::string& sessions_dir, ListingReport* report) const {
  const std::string path = openclaw::index_of(sessions_dir);
  const auto cache = cache_of(indexes_mu_, indexes_, path);
  const auto info = fs::file_info(path);
  const bool there = info || !fs::is_absence(errno);  // or there but cannot be examined
  // A missing or unexaminable file uses mtime 0 as its cache key; a read failure is reported only
  // when the file seemed to be there, so an agent without an index stays silent.
  auto index = cache->get_or_try_build(info ? info->mtime_ms : 0, [&]() -> std::optional<SharedIndex> {
    std::string text;
    try {
      text = read_agent_side_file(path);
    } catch (const std::exception& e) {
      if (report != nullptr && there) report->unreadable(path, e.what());
      return std::nullopt;
    }
    auto parsed = openclaw::parse_session_index(text);
    // Text that is not a JSON object builds nothing, the same as a failed read.
    if (!parsed) return std::nullopt;
    return std::make_shared<const openclaw::SessionIndex>(std::move(*parsed));
  });
  // Any failure gives an empty index, so callers then treat no session as spawned.
  return index ? *index : std::make_shared<const openclaw::SessionIndex>();
}

void OpenclawAdapter::list_store(const std::string& agent_dir, std::vector<SessionFileRef>& out,
                                 ListingReport& report) const {
  const std::string store = openclaw::store_of(agent_dir);
  const auto rows = listed_rows(store, report, [&] { return this->rows(store); });
  if (!rows) return;
  std::vector<const openclaw::ClawRow*> shown;
  std::vector<std::string_view> ids;
  for (const auto& row : (*rows)->rows) {
    // Rows marked as spawned and rows with no events are not listed.
    if (row.spawned_by || row.event_count <= 0) continue;
    shown.push_back(&row);
    ids.push_back(row.session_id);
  }
  // native_ids has one entry per id in order, so native_ids[i] matches shown[i]; an empty entry is
  // reported with taken_key_error instead of being listed.
  const auto native_ids = listed_native_ids(ids);
  for (size_t i = 0; i < shown.size(); ++i) {
    const openclaw::ClawRow& row = *shown[i];
    // The id as stored, so the session's rows are found by its bytes.
    std::string path = store_session_path(store, row.session_id);
    if (!native_ids[i]) {
      report.unreadable(std::move(path), taken_key_error("openclaw", row.session_id));
      continue;
    }
    // Store sessions take their time and size from the row's hint and content byte count, not from
    // file stats.
    out.push_back(SessionFileRef{*native_ids[i], std::move(path), row.hint.updated_at, row.content_bytes,
                                 AgentId::Openclaw});
  }
}

void OpenclawAdapter::list_transcripts(const std::string& agent_dir, std::vector<SessionFileRef>& out,
                                       ListingReport& report) const {
  const std::string sessions = openclaw::sessions_of(agent_dir);
  DirReader reader(sessions);
  // A sessions folder that cannot be opened is reported and the index is not read.
  if (reader.get() == nullptr) {
    reader.report_failure(sessions, report);
    return;
  }
  const SharedIndex index = session_index(sessions, &report);
  // The views point into the index's keys, which stay alive because index is held for the whole
  // loop.
  std::unordered_set<std::string_view> spawned;
  for (const auto& [id, entry] : *index) {
    if (openclaw::is_spawned(entry)) spawned.insert(id);
  }
  const int dfd = ::dirfd(reader.get());
  while (const dirent* entry = reader.next()) {
    const std::string_view raw(entry->d_name);
    if (!openclaw::is_transcript_name(utf8::to_valid(raw))) continue;
    const auto st = examine_entry(dfd, sessions, entry->d_name, report);
    // Anything that cannot be examined, is not a regular file, or is empty is skipped.
    if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) continue;
    // The path keeps the bytes it has on disk, so a name that is not valid UTF-8 can
    // still be opened.
    SessionFileRef ref = stat_ref(AgentId::Openclaw, utf8::to_valid(jsonl_stem(raw)), fs::join(sessions, raw), *st);
    // A topic transcript such as "s1-topic-7" is hidden when its base id "s1" is spawned, as well
    // as when its own id is.
    if (spawned.contains(ref.native_id) || spawned.contains(openclaw::base_id(ref.native_id))) continue;
    out.push_back(std::move(ref));
  }
  reader.report_failure(sessions, report);
}

std::vector<SessionFileRef> OpenclawAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> out;
  // Each agent folder adds its store sessions first and then its transcript sessions.
  for (const auto& agent_dir : openclaw::agent_dirs(agents_dir_, report)) {
    list_store(agent_dir, out, report);
    list_transcripts(agent_dir, out, report);
  }
  return out;
}

std::optional<SessionFileRef> OpenclawAdapter::file_ref(const std::string& path) const {
  // Only transcript paths resolve here; a store path gives none.
  if (!openclaw::owns_transcript(agents_dir_, path)) return std::nullopt;
  return default_file_ref(AgentId::Openclaw, path);
}

ParsedSession OpenclawAdapter::parse_session(const SessionFileRef& ref) const {
  // Images are off for the unit view; parse_transcript asks for them.
  auto session = openclaw::parse(*this, ref, Images::Off);
  ParsedSession out;
  out.meta = std::move(session.meta);
  out.units = units_from_messages(std::move(session.parse.messages));
  out.unknown_lines = session.parse.unknown_lines;
  return out;
}

ParsedTranscript OpenclawAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto session = openclaw::parse(*this, ref, Images::On);
  ParsedTranscript out;
  out.meta = std::move(session.meta);
  out.messages = std::move(session.parse.messages);
  out.unknown_lines = session.parse.unknown_lines;
  return out;
}

void OpenclawAdapter::begin_scan(const StopCheck& stop) const { stores_.begin_scan(stop); }

void OpenclawAdapter::end_scan() const { stores_.end_scan(); }

std::vector<std::string> OpenclawAdapter::data_roots() const { return {agents_dir_}; }

AdapterPtr OpenclawAdapter::with_custom_root(const std::string& root) const {
  // The new adapter keeps this one's store open options but starts with its own empty caches.
  return std::make_unique<OpenclawAdapter>(openclaw::custom_agents_dir(root), stores_.options());
}

}  // namespace lirn
