/*
 * Finds and parses Grok Build sessions: every "updates.jsonl" in a session folder two levels below
 * the sessions root becomes a file ref whose native id is that folder's name. Each parse combines
 * the update stream, the session's summary and a shared group context of worktrees and subagent
 * parents. That context is loaded lazily under ctx_mu_ and swapped whole at begin_scan. Callers
 * hold it through a shared_ptr, so a swap never disturbs a copy already handed out.
 */
#include "lirn/adapters/grok/grok.hpp"

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/adapters/grok/parse.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kUpdatesName = "updates.jsonl";

}  // namespace

// Both roots derive from the same agent home: the store itself and its "sessions" folder.
GrokAdapter::GrokAdapter()
    : GrokAdapter(fs::join(fs::join(agent_home(), ".grok"), "sessions"), fs::join(agent_home(), ".grok")) {}

GrokAdapter::GrokAdapter(std::string sessions_root, std::string grok_root)
    : sessions_root_(fs::absolute_path(sessions_root)), grok_root_(fs::absolute_path(grok_root)) {}

AgentId GrokAdapter::agent() const { return AgentId::Grok; }

std::vector<SessionFileRef> GrokAdapter::list_session_files(ListingReport& report) const {
  const auto ctx = group_ctx();
  // Store and side-file failures recorded in the context are repeated on every listing, so each
  // report names them.
  if (ctx->worktrees_error) report.unreadable(grok::worktrees_db(grok_root_), *ctx->worktrees_error);
  for (const auto& side : ctx->unreadable) report.unreadable(side.path, side.error);
  // Two wildcard levels: the project folder, then the session folder, which is probed for its
  // update stream.
  return list_folders(sessions_root_, {.folders = {"*", "*"}}, [&](const std::string& session_dir) {
    return updates_ref(fs::join(session_dir, kUpdatesName), report);
  }, report);
}

std::optional<SessionFileRef> GrokAdapter::file_ref(const std::string& path) const {
  // Outside a listing there is nowhere to report a stream that exists but cannot be examined, so
  // those notes are dropped.
  ListingReport ignored;
  return updates_ref(path, ignored);
}

std::optional<SessionFileRef> GrokAdapter::updates_ref(const std::string& path, ListingReport& report) const {
  const auto name = final_component(path);
  if (!name || utf8::to_valid(*name) != kUpdatesName) return std::nullopt;
  const auto dir = parent_of(path);
  if (!dir) return std::nullopt;
  auto ref = default_file_ref(AgentId::Grok, path, report);
  if (!ref) return std::nullopt;
  const auto session = final_component(*dir);
  if (!session) return std::nullopt;
  ref->native_id = utf8::to_valid(*session);
  return ref;
}

std::shared_ptr<const grok::GroupCtx> GrokAdapter::group_ctx() const {
  std::lock_guard lock(ctx_mu_);
  // Loading while holding the lock means concurrent first callers share a single load.
  if (!ctx_) ctx_ = grok::load_group_ctx(stores_, sessions_root_, grok_root_);
  return ctx_;
}

void GrokAdapter::begin_scan(const StopCheck& stop) const {
  stores_.begin_scan(stop);
  // Loaded before taking the lock, so readers keep the old context meanwhile; stores_ must start
  // its scan first so that the load reads through it.
  auto fresh = grok::load_group_ctx(stores_, sessions_root_, grok_root_);
  std::lock_guard lock(ctx_mu_);
  ctx_ = std::move(fresh);
}

void GrokAdapter::end_scan() const { stores_.end_scan(); }

SessionParse GrokAdapter::parse(const SessionFileRef& ref, Purpose purpose) const {
  auto parsed = grok::parse_grok_updates(ref.path, images_for(purpose));
  const auto ctx = group_ctx();
  std::vector<UnreadablePath> unreadable;
  // read_summary appends any side file it cannot read, and that list is returned with the parse.
  auto meta = grok::build_meta(ref, grok::read_summary(ref.path, unreadable), parsed.messages, grok_root_, *ctx);
  return {.meta = std::move(meta),
          .messages = std::move(parsed.messages),
          .unknown_lines = parsed.skipped,
          .unreadable = std::move(unreadable)};
}

std::vector<std::string> GrokAdapter::session_paths(const SessionMeta& meta) const {
  // An empty or missing parent falls back to the file path itself.
  if (const auto dir = parent_of(meta.file_path); dir && !dir->empty()) return {utf8::to_valid(*dir)};
  return {meta.file_path};
}

bool GrokAdapter::manages_parent_links() const { return true; }

std::vector<std::pair<std::string, std::string>> GrokAdapter::parent_links() const {
  return grok::parent_links(*group_ctx());
}

bool GrokAdapter::is_parent_link_event(const std::string& path) const {
  // Paths outside the root never count, even when one of their folders is named "subagents".
  if (sessions_root_.empty() || !path_owns(sessions_root_, path)) return false;
  std::string_view rest = std::string_view(path).substr(sessions_root_.size());
  while (!rest.empty()) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "subagents") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  return false;
}

std::vector<std::string> GrokAdapter::data_roots() const { return {sessions_root_}; }

AdapterPtr GrokAdapter::with_custom_root(const std::string& given) const {
  // Anchored first, so that a relative "sessions" still finds the Grok Build home above it.
  const std::string root = fs::absolute_path(given);
  const std::string sessions = fs::join(root, "sessions");
  // An existing "sessions" folder marks `root` as the Grok Build home.
  if (const auto info = fs::file_info(sessions); info && info->is_dir) {
    return std::make_unique<GrokAdapter>(sessions, root);
  }
  if (const auto last = final_component(root); last && *last == "sessions") {
    const auto parent = parent_of(root);
    // A root with no usable parent serves as its own home.
    return std::make_unique<GrokAdapter>(root, parent && !parent->empty() ? std::string(*parent) : root);
  }
  return std::make_unique<GrokAdapter>(root, root);
}

}  // namespace lirn
