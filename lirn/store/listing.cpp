// Session listing and lookup on the reader connection.
#include <fmt/format.h>

#include <algorithm>

#include "lirn/store/query_util.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

using query::Archived;

// Maps the caller's flag onto the mode that the rolled-up SQL helpers take. Listing and counting
// must use the same mode so that roots and rolled values agree with the archived filter.
Archived archived_mode(bool include_archived) {
  return include_archived ? Archived::Included : Archived::Excluded;
}

// The trimmed title/project query of a listing, or none when it filters nothing.
std::optional<std::string_view> listing_query(const SessionFilter& filter) {
  // Trimming first means a query made only of white space adds no LIKE clause, so it filters
  // nothing instead of matching everything containing spaces.
  if (!filter.query) return std::nullopt;
  const auto trimmed = text::trim(*filter.query);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Activity column for plain mode. It is a named constant because activity_expression returns a
// reference, which must not point at a temporary.
const std::string kUpdatedAt = "s.updated_at";

// What `since` is compared with: in roots mode a parent is as recent as its latest child.
const std::string& activity_expression(const SessionFilter& filter, Archived archived) {
  return filter.roots ? query::rolled_activity(archived) : kUpdatedAt;
}

const std::string& sort_expression(const SessionFilter& filter, Archived archived) {
  // Activity is also the choice for any sort value not named in the switch. In roots mode, sorting
  // by messages uses the total rolled up from children.
  static const std::string kCreated = "s.created_at", kMessages = "s.message_count";
  switch (filter.sort) {
    case SessionSort::Created: return kCreated;
    case SessionSort::Messages: return filter.roots ? query::rolled_messages(archived) : kMessages;
    case SessionSort::Activity: break;
  }
  return activity_expression(filter, archived);
}

// Only exactly 1 is true: 0, 2 and -1 all read as false. strict_int64 throws on a value of the
// wrong type instead of returning 0.
bool flag_set(const sql::Statement& row, int col) { return row.strict_int64(col) == 1; }

std::vector<SessionMeta> read_metas(sql::Statement& stmt) {
  std::vector<SessionMeta> out;
  while (stmt.step()) out.push_back(row_to_meta(stmt));
  return out;
}

}  // namespace

// Column indexes 0–18 must follow the order of the selected column list used by every caller
// (kSessionColumns or rolled_columns). An agent id that does not parse, compared case-sensitively,
// becomes ClaudeCode. Missing git branch, tokens, model or source stay empty optionals.
SessionMeta row_to_meta(const sql::Statement& row) {
  SessionMeta m;
  m.key = row.strict_text(0);
  m.agent = AgentId::from_str(row.strict_text(1)).value_or(AgentId::ClaudeCode);
  m.native_id = row.strict_text(2);
  m.title = row.strict_text(3);
  m.project_path = row.strict_text(4);
  m.project_name = row.strict_text(5);
  m.git_branch = row.strict_opt_text(6);
  m.created_at = row.strict_int64(7);
  m.updated_at = row.strict_int64(8);
  m.message_count = row.strict_int64(9);
  m.tokens_used = row.strict_opt_int64(10);
  m.model = row.strict_opt_text(11);
  m.source = row.strict_opt_text(12);
  m.archived = flag_set(row, 13);
  m.file_path = row.strict_text(14);
  m.file_size = row.strict_int64(15);
  m.favorite = flag_set(row, 16);
  m.pinned = flag_set(row, 17);
  m.host = row.strict_text(18);
  return m;
}

// Puts a backslash before backslash, percent and underscore, so they match literally under ESCAPE
// '\'. For example, "100%_a" becomes "100\%\_a".
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// Builds the list of anonymous positional parameters for an IN clause, e.g. 3 gives "?,?,?".
// Callers only use it with a count of at least 1, since "IN ()" would be a syntax error.
std::string placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Each clause's values are pushed onto params in the same order as its "?" appears in the clauses.
// Binding is positional, so reordering the clauses without their values would bind them to the
// wrong columns. Too many agents or projects throws before any SQL is built.
void push_session_filters(const SessionFilter& filter, const std::string& activity_expr,
                          std::vector<std::string>& clauses, std::vector<sql::Value>& params) {
  if (filter.agents.size() > kMaxFilterItems || filter.projects.size() > kMaxFilterItems) {
    throw Error(std::string(kTooManyFilterItems));
  }
  if (!filter.agents.empty()) {
    clauses.push_back(fmt::format("s.agent_id IN ({})", placeholders(filter.agents.size())));
    for (const auto agent : filter.agents) params.emplace_back(std::string(agent.as_str()));
  }
  if (!filter.projects.empty()) {
    clauses.push_back(fmt::format("s.project_path IN ({})", placeholders(filter.projects.size())));
    for (const auto& path : filter.projects) params.emplace_back(path);
  }
  if (filter.since) {
    clauses.push_back(fmt::format("{} >= ?", activity_expr));
    params.emplace_back(*filter.since);
  }
  // COALESCE is needed because sessions without a user_data row get NULL from the LEFT JOIN.
  // Without it they would never compare equal to 1.
  if (filter.favorites_only) clauses.emplace_back("COALESCE(u.favorite, 0) = 1");
  if (!filter.include_archived) clauses.emplace_back("s.archived = 0");
  if (const auto q = listing_query(filter)) {
    clauses.emplace_back("(s.title LIKE ? ESCAPE '\\' OR s.project_name LIKE ? ESCAPE '\\')");
    const auto pattern = query::like_contains(*q);
    // The same pattern is bound twice, once for the title and once for the project name, because
    // the clause uses two anonymous "?" parameters.
    params.emplace_back(pattern);
    params.emplace_back(pattern);
  }
}

std::pair<std::vector<SessionMeta>, int64_t> Store::list_sessions(const SessionFilter& filter) {
  const Archived archived = archived_mode(filter.include_archived);
  const std::string& activity = activity_expression(filter, archived);
  std::vector<std::string> clauses;
  std::vector<sql::Value> params;
  push_session_filters(filter, activity, clauses, params);
  // The root condition is added after the filters and has no parameters, so the bound parameter
  // positions stay unchanged.
  if (filter.roots) clauses.push_back(query::root_condition(archived));
  const std::string where = clauses.empty() ? "" : "WHERE " + join(clauses, " AND ");

  // The count query uses the same WHERE clause and parameters as the page but has no LIMIT, so the
  // total does not depend on the page size.
  const std::string count_sql =
      "SELECT COUNT(*) FROM sessions s LEFT JOIN user_data u ON u.session_key = s.key " + where;
  // Pinned rows come first unless ignore_pinned is set, always descending. s.key ASC breaks ties
  // in both sort directions, which keeps pages stable when many rows share a value.
  const std::string page_sql = fmt::format(
      "SELECT {} FROM sessions s LEFT JOIN user_data u ON u.session_key = s.key\n"
      "             {}\n"
      "             ORDER BY {}{} {}, s.key ASC LIMIT ? OFFSET ?",
      filter.roots ? query::rolled_columns(archived) : query::kSessionColumns, where,
      filter.ignore_pinned ? "" : "COALESCE(u.pinned,0) DESC, ", sort_expression(filter, archived),
      filter.ascending ? "ASC" : "DESC");
  // A limit below 1 means the default of 500. There is no upper cap. A negative offset counts as
  // 0.
  const int64_t limit = filter.limit >= 1 ? filter.limit : 500;
  const int64_t offset = std::max<int64_t>(filter.offset, 0);

  return with_reader([&](sql::Connection& conn) {
    // The pattern is checked on the connection before either query runs, so an overlong query
    // fails with a clear Error instead of an SQLite failure.
    if (const auto q = listing_query(filter)) query::check_like_pattern(conn, query::like_contains(*q));
    auto& count = conn.cached(count_sql);
    sql::ResetGuard count_guard(count);
    query::bind_values(count, 1, params);
    // COUNT(*) always returns exactly one row, so its result is read without checking step.
    count.step();
    const int64_t total = count.strict_int64(0);

    auto& page = conn.cached(page_sql);
    sql::ResetGuard page_guard(page);
    query::bind_values(page, 1, params);
    // LIMIT and OFFSET follow the filter values: with n parameters they bind at n+1 and n+2.
    const int next = static_cast<int>(params.size()) + 1;
    page.bind(next, limit).bind(next + 1, offset);
    return std::pair{read_metas(page), total};
  });
}

std::optional<SessionMeta> Store::get_session(const std::string& key) {
  // Built once and held static, so the connection's statement cache sees the same SQL text on
  // every call.
  static const std::string kSql = "SELECT " + query::kSessionColumns +
                                  " FROM sessions s LEFT JOIN user_data u ON u.session_key = s.key WHERE s.key = ?1";
  return with_reader([&](sql::Connection& conn) -> std::optional<SessionMeta> {
    auto& stmt = conn.cached(kSql);
    sql::ResetGuard guard(stmt);
    stmt.bind(1, key);
    if (!stmt.step()) return std::nullopt;
    return row_to_meta(stmt);
  });
}

std::vector<SessionMeta> Store::find_by_native_id(const std::string& native_id) {
  static const std::string kSql = "SELECT " + query::kSessionColumns +
                                  " FROM sessions s LEFT JOIN user_data u ON u.session_key = s.key\n"
                                  "             WHERE s.native_id = ?1 ORDER BY s.key";
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached(kSql);
    sql::ResetGuard guard(stmt);
    stmt.bind(1, native_id);
    return read_metas(stmt);
  });
}

std::optional<int64_t> Store::latest_activity() {
  return with_reader([&](sql::Connection& conn) -> std::optional<int64_t> {
    auto& stmt = conn.cached("SELECT MAX(updated_at) FROM sessions");
    sql::ResetGuard guard(stmt);
    stmt.step();
    const auto latest = stmt.strict_opt_int64(0);
    // An empty table gives NULL, and a maximum of 0 or less also counts as no activity. Archived
    // sessions and children are included.
    if (latest && *latest > 0) return latest;
    return std::nullopt;
  });
}

bool Store::has_sessions() {
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached("SELECT EXISTS (SELECT 1 FROM sessions)");
    sql::ResetGuard guard(stmt);
    stmt.step();
    return stmt.strict_int64(0) != 0;
  });
}

std::vector<ProjectInfo> Store::list_projects(bool include_archived) {
  const Archived archived = archived_mode(include_archived);
  // Only roots are counted, and the latest activity of their children is folded in. Archived
  // sessions are dropped from the WHERE clause only when include_archived is false. Projects with
  // the most recent activity come first.
  const std::string sql = fmt::format(
      "SELECT s.project_path, s.project_name, COUNT(*), MAX({}) AS activity\n"
      "             FROM sessions s\n"
      "             WHERE {}{}\n"
      "             GROUP BY s.project_path ORDER BY activity DESC",
      query::rolled_activity(archived), include_archived ? "" : "s.archived = 0 AND ",
      query::root_condition(archived));
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached(sql);
    sql::ResetGuard guard(stmt);
    std::vector<ProjectInfo> out;
    while (stmt.step()) {
      out.push_back({stmt.strict_text(0), stmt.strict_text(1), stmt.strict_int64(2), stmt.strict_int64(3)});
    }
    return out;
  });
}

std::vector<SessionMeta> Store::search_session_page(const std::string& text, int64_t limit, int64_t offset) {
  const auto trimmed = text::trim(text);
  const auto words = query::split_words(trimmed);
  // An empty query would be an empty (invalid) full-text expression: it finds nothing.
  if (words.list.empty()) return {};
  if (words.list.size() > kMaxSearchWords) throw Error(std::string(kTooManyWords));

  const auto excluded = Archived::Excluded;
  const std::string pattern = query::like_contains(trimmed);
  // ?1 is the LIKE pattern for title and project, reused twice. ?2 is either a full-text
  // expression or the same pattern, depending on words.full_text. Only non-archived roots are
  // returned, and a root matches through its own messages only.
  const std::string sql = fmt::format(
      "SELECT {} FROM sessions s\n"
      "            LEFT JOIN user_data u ON u.session_key = s.key\n"
      "            WHERE s.archived = 0 AND {} AND\n"
      "            (s.title LIKE ?1 ESCAPE '\\' OR s.project_name LIKE ?1 ESCAPE '\\'\n"
      "             OR s.key IN ({}))\n"
      "            ORDER BY COALESCE(u.pinned, 0) DESC, {} DESC, s.key ASC LIMIT ?3 OFFSET ?4",
      query::rolled_columns(excluded), query::root_condition(excluded),
      words.full_text ? "SELECT m.session_key FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
                        "WHERE messages_fts MATCH ?2"
                      : "SELECT session_key FROM messages WHERE text LIKE ?2 ESCAPE '\\'",
      query::rolled_activity(excluded));
  const std::string message_match = words.full_text ? query::fts_match_expression(words.list) : pattern;

  return with_reader([&](sql::Connection& conn) {
    query::check_like_pattern(conn, pattern);
    auto& stmt = conn.cached(sql);
    sql::ResetGuard guard(stmt);
    stmt.bind(1, pattern).bind(2, message_match);
    // The limit is clamped to 1..100, so 0 gives a one-row page and 500 gives 100. A negative
    // offset counts as 0.
    stmt.bind(3, std::clamp<int64_t>(limit, 1, 100)).bind(4, std::max<int64_t>(offset, 0));
    return read_metas(stmt);
  });
}

std::map<std::string, int64_t> Store::agent_counts() {
  // Counts only non-archived roots. The map is keyed by the agent_id text as stored, not by a
  // parsed AgentId.
  static const std::string kSql =
      "SELECT s.agent_id, COUNT(*) FROM sessions s\n"
      "             WHERE s.archived = 0 AND " +
      query::root_condition(Archived::Excluded) + "\n             GROUP BY s.agent_id";
  return with_reader([&](sql::Connection& conn) {
    auto& stmt = conn.cached(kSql);
    sql::ResetGuard guard(stmt);
    std::map<std::string, int64_t> out;
    while (stmt.step()) out[stmt.strict_text(0)] = stmt.strict_int64(1);
    return out;
  });
}

}  // namespace lirn
