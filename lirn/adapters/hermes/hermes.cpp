#include "lirn/adapters/hermes/hermes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/content.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/hermes/messages.hpp"
#include "lirn/adapters/hermes/store.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using fs::same_path;

std::string default_root() {
  if (const char* env = std::getenv("HERMES_HOME"); env && *env) {
    if (std::string root = fs::absolute_path(env); fs::is_regular_file(fs::join(root, "state.db"))) return root;
  }
  return fs::join(agent_home(), ".hermes");
}

}  // namespace

std::vector<std::string> hermes_dbs_under(const std::string& root, ListingReport& problems) {
  std::vector<std::string> out{fs::join(root, "state.db")};
  std::vector<std::string> profiles;
  const std::string folder = fs::join(root, "profiles");
  for (const auto& name : entry_names(folder, problems)) {
    std::string db = fs::join(fs::join(folder, name), "state.db");
    if (fs::is_regular_file(db)) profiles.push_back(std::move(db));
  }
  std::sort(profiles.begin(), profiles.end());
  out.insert(out.end(), profiles.begin(), profiles.end());
  return out;
}

HermesAdapter::HermesAdapter() : stores_("hermes") {
  for (const auto& path : hermes_dbs_under(default_root(), located_)) {
    dbs_.push_back(std::make_unique<HermesDb>(fs::absolute_path(path)));
  }
}

HermesAdapter::HermesAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options,
                             ListingReport located)
    : located_(std::move(located)), stores_("hermes", options) {
  for (const auto& path : db_paths) dbs_.push_back(std::make_unique<HermesDb>(fs::absolute_path(path)));
}

AgentId HermesAdapter::agent() const { return AgentId::Hermes; }

std::vector<SessionFileRef> HermesAdapter::list_session_files(ListingReport& report) const {
  std::vector<SessionFileRef> refs;
  for (const auto& problem : located_.unreadable()) report.unreadable(problem.path, problem.error);
  for (const auto& db : dbs_) {
    const auto rows = listed_rows(db->path, report, [&] { return db->rows(stores_); });
    if (!rows) continue;
    for (const HermesRow& row : rows->rows) {
      if (row.message_count < 1 || row.source == "tool") continue;
      SessionFileRef ref;
      ref.native_id = row.id;
      ref.path = utf8::to_valid(db->path) + "#" + row.id;
      ref.mtime_ms = row.updated_ms;
      ref.size = row.content_len;
      ref.agent = AgentId::Hermes;
      refs.push_back(std::move(ref));
    }
  }
  return refs;
}

std::optional<std::map<std::string, SessionMeta>> HermesAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  std::map<std::string, SessionMeta> out;
  std::vector<std::string> parts;
  parts.reserve(refs.size());
  for (const auto& ref : refs) parts.push_back(store_part(ref.path));
  for (const auto& db : dbs_) {
    const auto rows = rows_or_none([&] { return db->rows(stores_); });
    if (!rows) continue;
    std::unordered_map<std::string, const HermesRow*> by_id;
    for (const HermesRow& row : rows->rows) by_id.emplace(row.id, &row);
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!same_path(parts[i], db->path)) continue;
      if (auto it = by_id.find(refs[i].native_id); it != by_id.end()) {
        out[refs[i].path] = build_meta(*it->second, refs[i], {});
      }
    }
  }
  return out;
}

SessionMeta HermesAdapter::build_meta(const HermesRow& row, const SessionFileRef& ref,
                                      const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta;
  meta.key = "hermes:" + row.id;
  meta.agent = AgentId::Hermes;
  meta.native_id = row.id;
  if (std::string title = clean_title_candidate(row.title); !title.empty()) {
    meta.title = std::move(title);
  } else {
    meta.title = title_from_messages(messages).value_or("Untitled");
  }
  meta.project_path = row.cwd;
  meta.project_name = project_name_of(row.cwd);
  if (row.git_branch && !row.git_branch->empty()) meta.git_branch = row.git_branch;
  if (row.model && !row.model->empty()) meta.model = row.model;
  if (row.source && !row.source->empty() && *row.source != "cli") meta.source = row.source;
  if (row.token_sum > 0) meta.tokens_used = row.token_sum;
  meta.created_at = row.created_ms < 1 ? ref.mtime_ms : row.created_ms;
  meta.updated_at = row.updated_ms < 1 ? ref.mtime_ms : row.updated_ms;
  meta.message_count = static_cast<int64_t>(
      std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.kind == MessageKind::Text; }));
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

HermesDb* HermesAdapter::db_of(const std::string& session_path) const {
  const std::string part = store_part(session_path);
  for (const auto& db : dbs_) {
    if (same_path(part, db->path)) return db.get();
  }
  return nullptr;
}

std::pair<SessionMeta, std::vector<TranscriptMessage>> HermesAdapter::parse(const SessionFileRef& ref) const {
  HermesDb* db = db_of(ref.path);
  if (!db) throw Error("hermes store for " + ref.path + " not in this instance");
  const auto rows = rows_or_none([&] { return db->rows(stores_); });
  const HermesRow* row = nullptr;
  if (rows) {
    for (const HermesRow& r : rows->rows) {
      if (r.id == ref.native_id) {
        row = &r;
        break;
      }
    }
  }
  if (!row) throw Error("hermes session " + ref.native_id + " not in store");
  auto lease = lease_or_throw(stores_, db->path, "cannot open hermes store");
  std::vector<TranscriptMessage> messages =
      hermes::assemble_messages(hermes::read_messages(lease.conn(), db->schema_for(lease.conn()), ref.native_id));
  for (size_t i = 0; i < messages.size(); ++i) messages[i].seq = static_cast<int64_t>(i);
  SessionMeta meta = build_meta(*row, ref, messages);
  return {std::move(meta), std::move(messages)};
}

ParsedSession HermesAdapter::parse_session(const SessionFileRef& ref) const {
  auto [meta, messages] = parse(ref);
  ParsedSession out;
  out.meta = std::move(meta);
  out.units = units_from_messages(std::move(messages));
  return out;
}

ParsedTranscript HermesAdapter::parse_transcript(const SessionFileRef& ref) const {
  auto [meta, messages] = parse(ref);
  ParsedTranscript out;
  out.meta = std::move(meta);
  out.messages = std::move(messages);
  return out;
}

void HermesAdapter::begin_scan() const { stores_.begin_scan(); }

void HermesAdapter::end_scan() const { stores_.end_scan(); }

bool HermesAdapter::manages_parent_links() const { return true; }

std::vector<std::pair<std::string, std::string>> HermesAdapter::parent_links() const {
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& db : dbs_) {
    const auto rows = rows_or_none([&] { return db->rows(stores_); });
    if (!rows) continue;
    std::set<std::string> ids;
    for (const HermesRow& row : rows->rows) ids.insert(row.id);
    for (const HermesRow& row : rows->rows) {
      if (row.parent_id && ids.contains(*row.parent_id)) {
        links.emplace_back("hermes:" + row.id, "hermes:" + *row.parent_id);
      }
    }
  }
  return links;
}

std::vector<std::string> HermesAdapter::data_roots() const {
  std::vector<std::string> roots;
  for (const auto& db : dbs_) roots.push_back(db->path);
  return roots;
}

AdapterPtr HermesAdapter::with_custom_root(const std::string& root) const {
  const std::string absolute = fs::absolute_path(root);
  if (fs::is_regular_file(absolute)) {
    return std::make_unique<HermesAdapter>(std::vector<std::string>{absolute}, stores_.options());
  }
  ListingReport located;
  const auto dbs = hermes_dbs_under(absolute, located);
  return std::make_unique<HermesAdapter>(dbs, stores_.options(), std::move(located));
}

bool HermesAdapter::supports_individual_root_removal() const { return dbs_.size() > 1; }

std::optional<AdapterPtr> HermesAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  std::vector<std::string> kept;
  for (const auto& db : dbs_) {
    const bool excluded =
        std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return same_path(r, db->path); });
    if (!excluded) kept.push_back(db->path);
  }
  return AdapterPtr(std::make_unique<HermesAdapter>(kept, stores_.options(), located_));
}

}  // namespace lirn
