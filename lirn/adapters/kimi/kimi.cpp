/*
 * Finds Kimi session wire logs two folders below the sessions root and turns each into a
 * SessionFileRef named after its session folder. It parses them with the kimi:: helpers, adding
 * the working folder looked up in the session index. The index is read through a cache keyed by
 * its modification time. So listing, cwd_for and parse share one read until that time changes.
 */
#include "lirn/adapters/kimi/kimi.hpp"

#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

// The leading slash makes ends_with match only a whole "agents" path part. substr(1) drops it for
// fs::join.
constexpr std::string_view kWireTail = "/agents/main/wire.jsonl";
constexpr std::string_view kIndexName = "session_index.jsonl";

// The id is made valid UTF-8, while the ref's path keeps the raw bytes so that it still opens. It
// is empty when the path has no final part.
std::string session_name(const std::string& dir) {
  const auto name = final_component(dir);
  return name ? utf8::to_valid(*name) : std::string();
}

}  // namespace

KimiAdapter::KimiAdapter()
    : KimiAdapter(fs::join(agent_home(), ".kimi-code/sessions"),
                  fs::join(agent_home(), ".kimi-code/session_index.jsonl")) {}

KimiAdapter::KimiAdapter(std::string sessions_root, std::string session_index)
    : sessions_root_(fs::absolute_path(sessions_root)), session_index_(fs::absolute_path(session_index)) {}

AgentId KimiAdapter::agent() const { return AgentId::Kimi; }

std::vector<SessionFileRef> KimiAdapter::list_session_files(ListingReport& report) const {
  // {"*", "*"} matches only folders exactly two levels below the root, for example
  // sessions/<group>/<session>.
  auto refs = list_folders(sessions_root_, {.folders = {"*", "*"}}, [&](const std::string& session_dir) {
    return wire_ref(fs::join(session_dir, kWireTail.substr(1)), report);
  }, report);
  // This also reads or refreshes the cached index, so an index that exists but cannot be read is
  // reported while listing.
  if (const auto read = index(); read && !read->error.empty()) report.unreadable(session_index_, read->error);
  return refs;
}

std::optional<SessionFileRef> KimiAdapter::file_ref(const std::string& path) const {
  ListingReport ignored;
  return wire_ref(path, ignored);
}

// The checks run from cheapest to costliest: the tail match, then the session folder check, then
// default_file_ref, which examines the file and reports failures.
std::optional<SessionFileRef> KimiAdapter::wire_ref(const std::string& path, ListingReport& report) const {
  if (!text::ends_with(utf8::to_valid(path), kWireTail)) return std::nullopt;
  const auto dir = kimi::session_dir_of(path);
  if (!dir) return std::nullopt;
  auto ref = default_file_ref(AgentId::Kimi, path, report);
  if (!ref) return std::nullopt;
  ref->native_id = session_name(*dir);
  return ref;
}

std::shared_ptr<const kimi::SessionIndex> KimiAdapter::index() const {
  const auto info = fs::file_info(session_index_);
  // A missing index has stamp 0, so after it vanishes the cache is rebuilt once for that stamp.
  const int64_t stamp = info ? info->mtime_ms : 0;
  const auto read = cwd_cache_.get_or_try_build(stamp, [this] {
    return std::optional(std::make_shared<const kimi::SessionIndex>(kimi::read_session_index(session_index_)));
  });
  // When no index could be built this is null, and cwd_for answers "".
  return read.value_or(nullptr);
}

std::string KimiAdapter::cwd_for(const std::string& session_id) const {
  const auto read = index();
  if (!read) return "";
  const auto it = read->cwds.find(session_id);
  return it != read->cwds.end() ? it->second : std::string();
}

// A state.json that cannot be read goes into unreadable. The working folder is looked up by the
// ref's native id, which is the session folder's name.
SessionParse KimiAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = kimi::parse_kimi_wire(ref.path, images_for(purpose));
  std::vector<UnreadablePath> unreadable;
  auto meta = kimi::build_meta(ref, kimi::read_state(ref.path, unreadable), cwd_for(ref.native_id), parsed.messages,
                               parsed.wire);
  return {.meta = std::move(meta),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped,
          .unreadable = std::move(unreadable)};
}

std::vector<std::string> KimiAdapter::session_paths(const SessionMeta& meta) const {
  // A path that has no session folder falls back to the file itself.
  if (auto dir = kimi::session_dir_of(meta.file_path)) return {utf8::to_valid(*dir)};
  return {meta.file_path};
}

std::vector<std::string> KimiAdapter::data_roots() const { return {sessions_root_}; }

// The new adapter is built fresh, so it shares no cached index with this one.
AdapterPtr KimiAdapter::with_custom_root(const std::string& root) const {
  auto [sessions, index] = store_with_side_file(root, "sessions", kIndexName);
  return std::make_unique<KimiAdapter>(std::move(sessions), std::move(index));
}

}  // namespace lirn
