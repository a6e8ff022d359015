/*
 * Lets a local agent adapter read the mirrored copy of a remote host's home. For each agent,
 * kLayouts gives the folder in the mirror that its adapter is re-rooted at, the paths the mirror
 * copies and the names it leaves out. create_remote_adapters wraps one re-rooted adapter per
 * layout in a RemoteAdapter. Most RemoteAdapter methods first build a MirrorReads on the stack, so
 * the owner check and the read scope last only for that one inner call. Results are then kept to
 * that scope, and their session keys and host are rewritten to the owner's host.
 */
#include "lirn/adapters/remote.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "lirn/adapters/confined_reads.hpp"
#include "lirn/adapters/mirror_folder.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/model/host_name.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

using Paths = std::span<const std::string_view>;

constexpr Paths kNoExcludes{};

constexpr std::string_view kClaude[] = {".claude/projects"};
// The Codex layout is rooted at .codex itself because its copied paths include both session
// folders and the state database beside them.
constexpr std::string_view kCodex[] = {".codex/sessions", ".codex/archived_sessions", ".codex/state_5.sqlite",
                                       ".codex/state_5.sqlite-wal"};
constexpr std::string_view kQoder[] = {".qoder/projects"};
constexpr std::string_view kCopilot[] = {".copilot/session-store.db", ".copilot/session-store.db-wal"};
constexpr std::string_view kCursor[] = {".cursor/projects"};
constexpr std::string_view kOpencode[] = {
    ".local/share/opencode/opencode.db", ".local/share/opencode/opencode.db-wal",
    ".local/share/opencode/opencode-next.db", ".local/share/opencode/opencode-next.db-wal"};
constexpr std::string_view kKiro[] = {".kiro/sessions/cli"};
constexpr std::string_view kGemini[] = {".gemini/tmp", ".gemini/projects.json"};
constexpr std::string_view kPi[] = {".pi/agent/sessions"};
constexpr std::string_view kOmp[] = {".omp/agent/sessions"};
constexpr std::string_view kGrok[] = {".grok/sessions"};
constexpr std::string_view kGrokExcludes[] = {"session_search.sqlite*"};
constexpr std::string_view kKimi[] = {".kimi-code/sessions", ".kimi-code/session_index.jsonl"};
constexpr std::string_view kAntigravity[] = {".gemini/antigravity-cli/conversation_summaries.db",
                                             ".gemini/antigravity-cli/conversation_summaries.db-wal"};
constexpr std::string_view kDsh[] = {".dsh/sessions"};
constexpr std::string_view kHermes[] = {".hermes/state.db", ".hermes/state.db-wal"};
constexpr std::string_view kOpenclaw[] = {".openclaw/agents"};
constexpr std::string_view kOpenclawExcludes[] = {"auth-profiles.json", "openclaw-agent.sqlite*"};

// The mirrors copy no "-shm" file: a shared-memory index is rebuilt by whoever opens
// the copied database.
constexpr std::array<RemoteAgentLayout, 16> kLayouts = {{
    {".claude/projects", kClaude, kNoExcludes, AgentId::ClaudeCode},
    {".codex", kCodex, kNoExcludes, AgentId::Codex},
    {".qoder/projects", kQoder, kNoExcludes, AgentId::Qoder},
    {".copilot", kCopilot, kNoExcludes, AgentId::Copilot},
    {".cursor/projects", kCursor, kNoExcludes, AgentId::Cursor},
    {".local/share/opencode", kOpencode, kNoExcludes, AgentId::Opencode},
    {".kiro/sessions/cli", kKiro, kNoExcludes, AgentId::Kiro},
    {".gemini/tmp", kGemini, kNoExcludes, AgentId::Gemini},
    {".pi/agent/sessions", kPi, kNoExcludes, AgentId::Pi},
    {".omp/agent/sessions", kOmp, kNoExcludes, AgentId::Omp},
    {".grok/sessions", kGrok, kGrokExcludes, AgentId::Grok},
    {".kimi-code/sessions", kKimi, kNoExcludes, AgentId::Kimi},
    {".gemini/antigravity-cli", kAntigravity, kNoExcludes, AgentId::Antigravity},
    {".dsh/sessions", kDsh, kNoExcludes, AgentId::Dsh},
    {".hermes", kHermes, kNoExcludes, AgentId::Hermes},
    {".openclaw/agents", kOpenclaw, kOpenclawExcludes, AgentId::Openclaw},
}};

// Whether the source a session path names (a file, a folder or a store) lies inside the
// caller's ConfinedReads scope once links are resolved.
bool inside_scope(const std::string& session_path) { return confined_path(store_part(session_path)).has_value(); }

// The reads of one call into an inner adapter: the mirror checked by the rule, then
// confined to it as reached, or to nothing when it is refused or not there.
class MirrorReads {
 public:
  // reach_ must be set before scope_ reads it, and the members' declaration order ensures this. A
  // mirror that is neither refused nor reached leaves scope_ built from an empty optional.
  MirrorReads(const std::string& mirror, const MirrorOwner& owner)
      : mirror_(mirror),
        reach_(reach_mirror(mirror, owner)),
        scope_(reach_.state == MirrorReach::State::Reached ? std::optional(reach_.root) : std::nullopt) {}

  bool refused() const { return reach_.state == MirrorReach::State::Refused; }
  bool reached() const { return reach_.state == MirrorReach::State::Reached; }
  const std::string& why() const { return reach_.why; }
  // Throws why a refused mirror is not read, so that a parse names it.
  void throw_if_refused() const {
    if (refused()) throw Error(fmt::format("the mirror {} is not read: {}", mirror_, reach_.why));
  }

 private:
  // This member is a reference, so the caller's string must outlive the object. That is why
  // create_remote_adapters copies its string_view into a local string first.
  const std::string& mirror_;
  MirrorReach reach_;
  ConfinedReads scope_;
};

}  // namespace

std::span<const RemoteAgentLayout> remote_agent_layouts() { return kLayouts; }

// Trailing slashes go first, then the last component, then the slashes before it. So "/d/idx"
// gives "/d", "a//b//" gives "a", "//x" gives "/", and a bare "idx" gives an empty string. "", "/"
// and "///" give none.
std::optional<std::string> index_folder(std::string_view index_path) {
  std::string_view path = index_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string("/") : std::string(parent);
}

std::optional<std::string> remotes_folder(std::string_view index_path) {
  const auto folder = index_folder(index_path);
  if (!folder) return std::nullopt;
  // For example, "/d/idx" gives "/d/remotes".
  return fs::join(*folder, "remotes");
}

std::optional<std::string> remote_mirror_folder(std::string_view index_path, std::string_view host) {
  // A valid name is one plain path component: no "/", never "." or "..".
  if (!valid_host_name(host)) return std::nullopt;
  const auto remotes = remotes_folder(index_path);
  if (!remotes) return std::nullopt;
  // For index /d/idx and host box, the mirror is /d/remotes/box.
  return fs::join(*remotes, host);
}

RemoteAdapter::RemoteAdapter(AdapterPtr inner, std::string mirror, MirrorOwner owner)
    : inner_(std::move(inner)), mirror_(std::move(mirror)), owner_(std::move(owner)) {}

AgentId RemoteAdapter::agent() const { return inner_->agent(); }
std::string RemoteAdapter::host() const { return owner_.host; }

bool RemoteAdapter::detect() const {
  // A mirror that is refused or absent is not detected, and the inner adapter is then not asked.
  const MirrorReads reads(mirror_, owner_);
  // The inner adapter looks at its roots without the confined readers: only in a mirror
  // the rule takes.
  return reads.reached() && inner_->detect();
}

std::vector<SessionFileRef> RemoteAdapter::list_session_files(ListingReport& report) const {
  const MirrorReads reads(mirror_, owner_);
  // Only a refused mirror is reported as unreadable. A mirror that is not there lists whatever the
  // inner adapter finds, then goes through the same scope filter.
  if (reads.refused()) {
    report.unreadable(mirror_, reads.why());
    return {};
  }
  auto refs = inner_->list_session_files(report);
  std::erase_if(refs, [&](const SessionFileRef& ref) { return !inside_scope(ref.path); });
  return refs;
}

std::optional<SessionFileRef> RemoteAdapter::file_ref(const std::string& path) const {
  const MirrorReads reads(mirror_, owner_);
  auto ref = inner_->file_ref(path);
  // The inner adapter's answer is kept only when the reference it builds stays in scope. Unlike
  // the parse methods, a refused mirror does not make this throw.
  if (ref && !inside_scope(ref->path)) return std::nullopt;
  return ref;
}

std::optional<std::map<std::string, SessionMeta>> RemoteAdapter::quick_meta(
    const std::vector<SessionFileRef>& refs) const {
  const MirrorReads reads(mirror_, owner_);
  auto quick = inner_->quick_meta(refs);
  // The map keys stay as they are; only the metadata inside is rekeyed to the owner's host.
  if (quick) {
    for (auto& [path, meta] : *quick) meta = rewrite_meta(std::move(meta));
  }
  return quick;
}

SessionMeta RemoteAdapter::merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const {
  return inner_->merge_quick_meta(std::move(meta), quick);
}

ParsedSession RemoteAdapter::parse_session(const SessionFileRef& ref) const {
  const MirrorReads reads(mirror_, owner_);
  // A refused mirror throws before the inner adapter opens anything, so the error names the mirror
  // and its reason rather than a failed file read.
  reads.throw_if_refused();
  ParsedSession parsed = inner_->parse_session(ref);
  parsed.meta = rewrite_meta(std::move(parsed.meta));
  return parsed;
}

ParsedTranscript RemoteAdapter::parse_transcript(const SessionFileRef& ref) const {
  const MirrorReads reads(mirror_, owner_);
  reads.throw_if_refused();
  ParsedTranscript parsed = inner_->parse_transcript(ref);
  parsed.meta = rewrite_meta(std::move(parsed.meta));
  return parsed;
}

std::vector<TranscriptMessage> RemoteAdapter::load_sidechain(const SessionFileRef& ref,
                                                             const std::string& sidechain_id) const {
  const MirrorReads reads(mirror_, owner_);
  // Unlike parse_session, the result is returned without any rewriting.
  reads.throw_if_refused();
  return inner_->load_sidechain(ref, sidechain_id);
}

std::vector<std::string> RemoteAdapter::session_paths(const SessionMeta& meta) const {
  const MirrorReads reads(mirror_, owner_);
  return inner_->session_paths(meta);
}

void RemoteAdapter::begin_scan(const StopCheck& stop) const {
  const MirrorReads reads(mirror_, owner_);
  inner_->begin_scan(stop);
}

void RemoteAdapter::end_scan() const {
  const MirrorReads reads(mirror_, owner_);
  inner_->end_scan();
}

bool RemoteAdapter::manages_parent_links() const { return inner_->manages_parent_links(); }

std::vector<std::pair<std::string, std::string>> RemoteAdapter::parent_links() const {
  const MirrorReads reads(mirror_, owner_);
  auto links = inner_->parent_links();
  for (auto& [child, parent] : links) {
    // Both ends are rekeyed, so the links name the same keys that rewrite_meta gives the sessions.
    child = rekey(child);
    parent = rekey(parent);
  }
  return links;
}

bool RemoteAdapter::is_parent_link_event(const std::string& path) const {
  const MirrorReads reads(mirror_, owner_);
  return inner_->is_parent_link_event(path);
}

std::vector<std::string> RemoteAdapter::data_roots() const { return inner_->data_roots(); }
std::vector<std::string> RemoteAdapter::watch_paths() const { return inner_->watch_paths(); }

AdapterPtr RemoteAdapter::with_custom_root(const std::string& root) const {
  const MirrorReads reads(mirror_, owner_);
  // The re-rooted adapter keeps this mirror and owner, so its reads are checked the same way.
  return std::make_unique<RemoteAdapter>(inner_->with_custom_root(root), mirror_, owner_);
}

bool RemoteAdapter::supports_individual_root_removal() const { return inner_->supports_individual_root_removal(); }

std::optional<AdapterPtr> RemoteAdapter::excluding_data_roots(const std::vector<std::string>& roots) const {
  const MirrorReads reads(mirror_, owner_);
  auto reduced = inner_->excluding_data_roots(roots);
  // An empty optional and a null adapter both mean that no reduced adapter is returned.
  if (!reduced || !*reduced) return std::nullopt;
  return std::make_unique<RemoteAdapter>(std::move(*reduced), mirror_, owner_);
}

std::string RemoteAdapter::rekey(std::string_view inner_key) const {
  // Only the first colon splits the key. "qoder:sess-main" gives the native id "sess-main", a key
  // with no colon is taken whole, and a native id holding ":" keeps it. The agent comes from the
  // inner adapter, not from the old prefix.
  const size_t colon = inner_key.find(':');
  const std::string_view native = colon == std::string_view::npos ? inner_key : inner_key.substr(colon + 1);
  return session_key(inner_->agent(), owner_.host, native);
}

SessionMeta RemoteAdapter::rewrite_meta(SessionMeta meta) const {
  meta.key = rekey(meta.key);
  meta.host = owner_.host;
  return meta;
}

std::vector<AdapterPtr> create_remote_adapters(std::span<const AdapterPtr> adapters, std::string_view mirror,
                                               const MirrorOwner& owner) {
  std::vector<AdapterPtr> out;
  // Layouts form the outer loop and the first adapter of the row's agent wins. So there is at most
  // one adapter per layout, in kLayouts order, and an agent with no row gets no remote adapter.
  for (const RemoteAgentLayout& row : kLayouts) {
    for (const AdapterPtr& adapter : adapters) {
      if (adapter->agent() != row.agent) continue;
      // Re-rooting may look into the mirror already (some adapters find their stores).
      const std::string folder(mirror);
      // folder is a std::string that lives longer than reads, which keeps a reference to it; the
      // new adapter takes its own copy.
      const MirrorReads reads(folder, owner);
      out.push_back(std::make_unique<RemoteAdapter>(adapter->with_custom_root(fs::join(mirror, row.root)), folder, owner));
      break;
    }
  }
  return out;
}

}  // namespace lirn
