/*
 * Parses one OpenClaw session into messages and metadata. parse() picks the route from what the
 * path is: a regular file owned as a transcript is read as JSONL events, and anything else must
 * name a store of this adapter, whose rows in transcript_events are read, along with the recorded
 * active branch when the store has one. Both routes go through render_pi_session, and build_meta
 * then merges the parsed values with a RowHint taken from the store row or the sessions.json
 * index, preferring the parsed ones. typed_text strips a leading sender block and a dated tag, so
 * titles start at what was typed.
 */
#include "lirn/adapters/openclaw/parse.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include <fmt/format.h>

#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/model_name.hpp"
#include "lirn/adapters/openclaw/layout.hpp"
#include "lirn/adapters/openclaw/openclaw.hpp"
#include "lirn/adapters/session_meta.hpp"
#include "lirn/adapters/store_listing.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/adapters/titles.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn::openclaw {
namespace {

// A user message may begin with this line and a fenced block of metadata, which typed_text skips.
constexpr std::string_view kSender = "Sender (untrusted metadata):";

// order holds indexes into events for the active branch; skipped counts rows whose seq or event
// could not be used.
struct StoreEvents {
  std::vector<Json> events;
  std::optional<std::vector<size_t>> order;
  uint32_t skipped = 0;
  MendedStrings mended;  // the strings the mend rewrote in the events
};

// Used for every refusal as well as for a truly missing row, so the two cannot be told apart by
// message.
Error not_in_store(const SessionFileRef& ref) {
  return Error(fmt::format("openclaw session {} not in store", ref.native_id));
}

// Whether the store has the table of recorded branches with every column read of it.
bool records_branches(sql::Connection& conn) {
  // The store's own table, not what stands in its place for a scan's look-ups.
  sql::Statement st = conn.prepare(
      "SELECT count(*) FROM pragma_table_xinfo('session_transcript_active_events', 'main')"
      " WHERE name COLLATE NOCASE IN ('session_id', 'event_seq', 'active_position')");
  // The count is 3 only when all three read columns exist, names compared without case.
  return st.step() && st.int64(0) == 3;
}

// The recorded active branch as indexes into `seqs`; none when the store records none.
// Throws a store error met while reading it: without all of it the session would show
// another branch.
std::optional<std::vector<size_t>> active_order(sql::Connection& conn, const std::string& id,
                                                const std::vector<int64_t>& seqs) {
  // Optional because preparing fails when the table is absent, and that failure is handled below.
  std::optional<sql::Statement> st;
  try {
    st = conn.prepare("SELECT event_seq FROM session_transcript_active_events\n        WHERE " +
                      only_session("session_id", 1, id) + " ORDER BY active_position");
  } catch (const std::exception&) {
    // The table is optional; where the store has it, the failure is the store's.
    if (records_branches(conn)) throw;
    // Without the table the caller passes no order to pi_current_branch.
    return std::nullopt;
  }
  bind_only_session(*st, 1, id);
  std::vector<int64_t> active;
  while (st->step()) {
    // A non-integer position is dropped, not failed.
    if (st->column_type(0) == SQLITE_INTEGER) active.push_back(st->int64(0));
  }
  // A session with no recorded rows is handled like a store without the table.
  if (active.empty()) return std::nullopt;
  std::unordered_map<int64_t, size_t> at;
  // Maps each read seq to its event index. With seqs [1,2,5] and active [5,1,9], order becomes
  // [2,0]; 9 names no read event and is dropped.
  for (size_t i = 0; i < seqs.size(); ++i) at[seqs[i]] = i;
  std::vector<size_t> order;
  for (const int64_t seq : active) {
    if (const auto it = at.find(seq); it != at.end()) order.push_back(it->second);
  }
  return order;
}

StoreEvents read_store_events(sql::Connection& conn, const std::string& id) {
  StoreEvents out;
  std::vector<int64_t> seqs;
  sql::Statement st = conn.prepare("SELECT seq, event_json FROM transcript_events WHERE " +
                                   only_session("session_id", 1, id) + " ORDER BY seq");
  bind_only_session(st, 1, id);
  // A store error mid-way fails the session: what was read before it is not all of it.
  while (st.step()) {
    std::optional<Json> event;
    // An event needs an integer seq and a text body that parses; parse_json_line records any
    // strings it mends in out.mended.
    if (st.column_type(0) == SQLITE_INTEGER && st.column_type(1) == SQLITE_TEXT) event = parse_json_line(st.text_view(1), &out.mended);
    if (!event) {
      ++out.skipped;
      continue;
    }
    // seqs stays parallel to events, which lets active_order turn seqs into event indexes.
    seqs.push_back(st.int64(0));
    out.events.push_back(std::move(*event));
  }
  // Read on the same connection, after all events, so only events actually kept can be indexed.
  out.order = active_order(conn, id, seqs);
  return out;
}

// The options point at `mended`, which must outlive rendering; both callers pass their own local
// set.
PiRenderOptions render_options(Images images, const MendedStrings& mended) {
  return PiRenderOptions{
      .include_thinking = true,
      .runtime_context_meta = true,
      .structured_tool_results = true,
      .model_switches = true,
      .images = images,
      .mended = &mended};
}

// Looks up the exact id first, then the base id, so a file whose id derives from a base session
// can take that base session's entry.
RowHint index_hint(const OpenclawAdapter& adapter, const SessionFileRef& ref) {
  const auto parent = parent_of(ref.path);
  if (!parent || parent->empty()) return {};
  // No report is passed, so an index that cannot be read just yields an empty hint here.
  const SharedIndex index = adapter.session_index(std::string(*parent), nullptr);
  auto it = index->find(ref.native_id);
  if (it == index->end()) it = index->find(std::string(base_id(ref.native_id)));
  return it != index->end() ? hint_of_entry(it->second) : RowHint{};
}

ClawSession parse_transcript_file(const OpenclawAdapter& adapter, const SessionFileRef& ref, Images images) {
  PiEvents read = read_pi_events(ref.path);
  // A transcript file records no branch, so pi_current_branch gets no order.
  ClawParse parse =
      render_pi_session(pi_current_branch(std::move(read.events), std::nullopt), render_options(images, read.mended));
  parse.unknown_lines += read.skipped;
  SessionMeta meta = build_meta(ref, parse, index_hint(adapter, ref));
  return ClawSession{std::move(meta), std::move(parse)};
}

ClawSession parse_store_session(const OpenclawAdapter& adapter, const std::string& store, const SessionFileRef& ref,
                                Images images) {
  // The session id comes from the part of the path after the store, falling back to the
  // reference's native id.
  const std::string id = stored_session_id(ref.path, store).value_or(ref.native_id);
  StoreEvents read;
  RowHint hint;
  {
    const auto listed = adapter.session_row(store, id);
    // A row missing from an owned store gives the same error as a refused path.
    if (!listed.row) throw not_in_store(ref);
    hint = listed.row->hint;
    read = listed.lease.read([&](sql::Connection& conn) { return read_store_events(conn, id); });
  }
  ClawParse parse =
      render_pi_session(pi_current_branch(std::move(read.events), read.order), render_options(images, read.mended));
  parse.unknown_lines += read.skipped;
  SessionMeta meta = build_meta(ref, parse, hint);
  return ClawSession{std::move(meta), std::move(parse)};
}

std::optional<std::string> nonempty(std::string title) {
  return title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
}

// The parsed name wins over the hint's title, and whichever is chosen is the only named candidate:
// if it cleans to empty, the other is not tried. After that the first user text message whose
// typed_text cleans to something non-empty is used, and "Untitled" when none does.
std::string title_of(const ClawParse& parse, const RowHint& hint) {
  const auto& named = parse.name ? parse.name : hint.title;
  if (named) {
    if (auto title = nonempty(clean_title_candidate(*named))) return *title;
  }
  for (const auto& m : parse.messages) {
    if (m.role != Role::User || m.kind != MessageKind::Text) continue;
    if (auto title = nonempty(clean_title_candidate(typed_text(m.text)))) return *title;
  }
  return "Untitled";
}

// Whether a bracketed tag holds a date ("2026-03-08").
bool holds_date(std::string_view tag) {
  // Tests every 10-character window for the shape dddd-dd-dd; only the shape is checked, so
  // "9999-99-99" counts too.
  for (size_t i = 0; i + 10 <= tag.size(); ++i) {
    const std::string_view d = tag.substr(i, 10);
    auto digits = [&](size_t from, size_t n) {
      return std::all_of(d.begin() + from, d.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (digits(0, 4) && d[4] == '-' && digits(5, 2) && d[7] == '-' && digits(8, 2)) return true;
  }
  return false;
}

}  // namespace

ClawSession parse(const OpenclawAdapter& adapter, const SessionFileRef& ref, Images images) {
  // A missing path or a non-regular file, such as a pipe, takes the store route and is refused
  // unless it names a store this adapter owns.
  const auto info = fs::file_info(ref.path);
  if (info && info->is_regular) {
    if (!owns_transcript(adapter.agents_dir(), ref.path)) throw not_in_store(ref);
    return parse_transcript_file(adapter, ref, images);
  }
  const std::string store = store_part(ref.path);
  if (!owns_store(adapter.agents_dir(), store)) throw not_in_store(ref);
  return parse_store_session(adapter, store, ref, images);
}

SessionMeta build_meta(const SessionFileRef& ref, const ClawParse& parse, const RowHint& hint) {
  SessionMeta meta = session_meta_of(AgentId::Openclaw, ref, ref.native_id, parse.messages);
  meta.title = title_of(parse, hint);
  set_project(meta, parse.cwd);
  // A time of zero or less counts as unknown: parsed 0 with a hint of 5 gives 5.
  const auto first_known = [](int64_t t, int64_t otherwise) { return t > 0 ? t : otherwise; };
  set_times(meta, ref, first_known(parse.started_at, hint.created_at), first_known(parse.updated_at, hint.updated_at),
            parse.messages);
  // Parsed tokens replace the hint's entirely; a count of zero or less leaves tokens_used unset.
  const auto tokens = parse.tokens ? parse.tokens : hint.tokens;
  if (tokens && *tokens > 0) meta.tokens_used = tokens;
  // A switch to a blank model is final: the session has none, whatever the hint says.
  meta.model = model_name(parse.model ? parse.model : hint.model);
  // An empty channel or "cli" leaves the source unset.
  if (hint.channel && !hint.channel->empty() && *hint.channel != "cli") meta.source = hint.channel;
  return meta;
}

// From a message starting with the sender line, its fenced block and then "[Mon 9999-99-99 10:00]
// hello", it returns "hello". A sender line without a closing fence, or with nothing after the
// closing fence's line, gives an empty result.
std::string_view typed_text(std::string_view text) {
  std::string_view rest = text::trim_start(text);
  if (rest.starts_with(kSender)) {
    const size_t open = rest.find("```", kSender.size());
    const size_t close = open == std::string_view::npos ? open : rest.find("\n```", open + 3);
    if (close == std::string_view::npos) return {};
    const size_t line_end = rest.find('\n', close + 4);
    rest = text::trim_start(line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1));
  }
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // Only a tag holding a date shape is dropped; "[note] x" keeps its tag.
    if (close != std::string_view::npos && holds_date(rest.substr(1, close - 1))) rest = rest.substr(close + 1);
  }
  return text::trim(rest);
}

}  // namespace lirn::openclaw
