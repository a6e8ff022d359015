#include "lirn/adapters/opencode/opencode.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/opencode/parse.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using opencode::known_db_paths;
using opencode::push_unique;
using opencode::same_path;

bool any_known_db(const std::string& dir) {
  for (const auto& p : known_db_paths(dir)) {
    if (fs::is_regular_file(p)) return true;
  }
  return false;
}

std::vector<std::string> discover_db_paths() {
  const std::string default_root =
      fs::absolute_path(fs::join(fs::join(fs::join(agent_home(), ".local"), "share"), "opencode"));
  std::string root = default_root;
  if (const auto xdg = fs::env_non_empty("XDG_DATA_HOME")) {
    const std::string candidate = fs::join(fs::absolute_path(*xdg), "opencode");
    if (any_known_db(candidate)) root = candidate;
  }
  std::vector<std::string> paths;
  if (const auto env_db = fs::env_non_empty("OPENCODE_DB"); env_db && !same_path(*env_db, ":memory:")) {
    const std::string db = fs::join(root, *env_db);  // an absolute value stands alone
    if (fs::is_regular_file(db)) push_unique(paths, db);
  }
  for (const auto& p : known_db_paths(root)) push_unique(paths, p);
  if (!same_path(root, default_root)) {
    for (const auto& p : known_db_paths(default_root)) {
      if (fs::is_regular_file(p)) push_unique(paths, p);
    }
  }
  return paths;
}

std::string session_path(const std::string& db_path, const std::string& id) {
  return utf8::to_valid(db_path) + "#" + id;
}

}  // namespace

std::optional<OpencodeAdapter::Rows> OpencodeAdapter::OcDb::rows(StoreHandles& stores) const {
  return cached_store_read(*cache, stores, path, [](sql::Connection& conn) {
    return std::make_shared<const opencode::OcRows>(opencode::query_rows(conn, std::nullopt));
  });
}

OpencodeAdapter::OpencodeAdapter() : OpencodeAdapter(discover_db_paths()) {}

OpencodeAdapter::OpencodeAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options)
    : stores_("opencode", options) {
  std::vector<std::string> unique;
  for (const auto& p : db_paths) push_unique(unique, fs::absolute_path(p));
  dbs_.reserve(unique.size());
  for (auto& p : unique) dbs_.push_back(OcDb{std::move(p)});
}

AgentId OpencodeAdapter::agent() const { return AgentId::Opencode; }

std::vector<SessionFileRef> OpencodeAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& db : dbs_) {
    const auto rows = listed_rows(db.path, report, [&] { return db.rows(stores_); });
    if (!rows) continue;
    for (const auto& row : (*rows)->rows) {
      if (row.content_len < 1) continue;
      refs.push_back(SessionFileRef{row.id, session_path(db.path, row.id), row.time_updated, row.content_len,
                                    AgentId::Opencode});
    }
  }
  return refs;
}

std::optional<std::map<std::string, SessionMeta>> OpencodeAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  std::map<std::string, SessionMeta> out;
  bool any_rows = false;
  std::vector<std::string> parts;
  parts.reserve(refs.size());
  for (const auto& ref : refs) parts.push_back(store_part(ref.path));
  for (const auto& db : dbs_) {
    const auto rows = rows_or_none([&] { return db.rows(stores_); });
    if (!rows) continue;
    any_rows = true;
    std::unordered_map<std::string_view, const opencode::OcRow*> by_id;
    by_id.reserve((*rows)->rows.size());
    for (const auto& row : (*rows)->rows) by_id[row.id] = &row;
    if (by_id.empty()) continue;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!same_path(parts[i], db.path)) continue;
      const auto it = by_id.find(refs[i].native_id);
      if (it == by_id.end()) continue;
      out.insert_or_assign(refs[i].path, opencode::build_meta(refs[i], *it->second, db.path, 0));
    }
  }
  if (!any_rows) return std::nullopt;
  return out;
}

opencode::ParsedOc OpencodeAdapter::parse(const SessionFileRef& ref, Images images) const {
  const std::string db_path = store_part(ref.path);
  const auto db = std::find_if(dbs_.begin(), dbs_.end(), [&](const OcDb& d) { return same_path(d.path, db_path); });
  if (db == dbs_.end()) throw Error("opencode database is outside adapter roots");
  auto lease = lease_or_throw(stores_, db->path, "cannot open opencode db");
  return opencode::parse(lease.conn(), db->path, *db->order, ref, images);
}

ParsedSession OpencodeAdapter::parse_session(const SessionFileRef& ref) const {
  auto parsed = parse(ref, Images::Off);
  ParsedSession out;
  out.meta = std::move(parsed.meta);
  out.units = units_from_messages(std::move(parsed.messages));
  out.unknown_lines = parsed.skipped;
  return out;
}

ParsedTranscript OpencodeAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto parsed = parse(ref, Images::On);
  ParsedTranscript out;
  out.meta = std::move(parsed.meta);
  out.messages = std::move(parsed.messages);
  out.unknown_lines = parsed.skipped;
  return out;
}

void OpencodeAdapter::begin_scan() const { stores_.begin_scan(); }

void OpencodeAdapter::end_scan() const { stores_.end_scan(); }

std::vector<std::string> OpencodeAdapter::data_roots() const {
  std::vector<std::string> out;
  out.reserve(dbs_.size());
  for (const auto& db : dbs_) out.push_back(db.path);
  return out;
}

AdapterPtr OpencodeAdapter::with_custom_root(const std::string& root) const {
  if (fs::is_regular_file(root)) return std::make_unique<OpencodeAdapter>(std::vector<std::string>{root}, stores_.options());
  const std::string candidate = fs::join(root, "opencode");
  const auto info = fs::file_info(candidate);
  const bool use_candidate = (info && info->is_dir) || any_known_db(candidate);
  return std::make_unique<OpencodeAdapter>(known_db_paths(use_candidate ? candidate : root), stores_.options());
}

bool OpencodeAdapter::supports_individual_root_removal() const { return true; }

std::optional<AdapterPtr> OpencodeAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  std::vector<std::string> kept;
  for (const auto& db : dbs_) {
    bool excluded = false;
    for (const auto& r : roots) excluded = excluded || same_path(db.path, r);
    if (!excluded) kept.push_back(db.path);
  }
  return std::make_unique<OpencodeAdapter>(kept, stores_.options());
}

}  // namespace lirn
