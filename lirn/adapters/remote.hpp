#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/mirror_folder.hpp"
#include "lirn/model/agent.hpp"

// Remote hosts' agent stores, read from their local mirrors: the fixed layout of those
// stores relative to a home folder, where a host's mirror lies, and the adapter wrapper
// that makes every session read from a mirror carry the host in its key.
namespace lirn {

// Where one agent keeps its store, relative to a home folder (and, identically, to a
// host's mirror folder), and what of it a mirror copies.
struct RemoteAgentLayout {
  std::string_view root;                       // the agent's data root
  std::span<const std::string_view> paths;     // files and folders probed and copied
  std::span<const std::string_view> excludes;  // file-name patterns ("*" wildcard) left out
  AgentId agent;
};

// One row per agent, in the default adapters' order. Constant data.
std::span<const RemoteAgentLayout> remote_agent_layouts();

// The folder that holds the index file (the parent of `index_path`: "" for a bare file
// name); none when the path has no parent ("" or "/").
std::optional<std::string> index_folder(std::string_view index_path);
// "remotes" in the index folder; none when the index path has no parent.
std::optional<std::string> remotes_folder(std::string_view index_path);
// The mirror of `host` inside the remotes folder. None when there is no remotes folder
// or the name is not a valid host name, so a stored name can never lead outside it.
std::optional<std::string> remote_mirror_folder(std::string_view index_path, std::string_view host);

// A default adapter re-rooted into a host's mirror. Every session it reads carries the
// host in its metadata and its key ("agent:host:native"); listings and paths are the
// inner adapter's, unchanged, less what leads out of the mirror. Owns the inner adapter.
//
// Every call into the inner adapter first checks the mirror by the rule of
// mirror_folder.hpp for its owner (this host and the index), then runs within a
// ConfinedReads scope of the mirror as reached: none of its reads follows a link out of
// it (the host's links, or one put in place of "remotes" or the mirror since), and no
// session whose source lies outside it is listed. A refused mirror is read for nothing:
// its listing reports the mirror unreadable (so its indexed sessions are kept), and a
// parse fails with the reason.
class RemoteAdapter final : public AgentAdapter {
 public:
  RemoteAdapter(AdapterPtr inner, std::string mirror, MirrorOwner owner);

  const AgentAdapter& inner() const { return *inner_; }

  AgentId agent() const override;
  std::string host() const override;
  bool detect() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<SessionFileRef> file_ref(const std::string& path) const override;
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  SessionMeta merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  std::vector<TranscriptMessage> load_sidechain(const SessionFileRef& ref,
                                                const std::string& sidechain_id) const override;
  std::vector<std::string> session_paths(const SessionMeta& meta) const override;
  void begin_scan(const StopCheck& stop) const override;
  void end_scan() const override;
  bool manages_parent_links() const override;
  std::vector<std::pair<std::string, std::string>> parent_links() const override;
  bool is_parent_link_event(const std::string& path) const override;
  std::vector<std::string> data_roots() const override;
  std::vector<std::string> watch_paths() const override;
  AdapterPtr with_custom_root(const std::string& root) const override;
  bool supports_individual_root_removal() const override;
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

  // The inner key re-keyed for this host: the part after its first ":" (the whole key
  // without one) becomes the native part of "agent:host:native".
  std::string rekey(std::string_view inner_key) const;
  // `meta` with its key re-keyed and its host set; nothing else changes.
  SessionMeta rewrite_meta(SessionMeta meta) const;

 private:
  AdapterPtr inner_;
  std::string mirror_;  // the host's mirror folder, which every read stays inside
  MirrorOwner owner_;   // the host, and the index whose mirror it must be
};

// One wrapper per layout row whose agent has an adapter in `adapters` (the first one of
// that agent), in table order, each re-rooted at `mirror` joined with the row's root and
// reading it as `owner`'s mirror. The given adapters are not changed.
std::vector<AdapterPtr> create_remote_adapters(std::span<const AdapterPtr> adapters, std::string_view mirror,
                                               const MirrorOwner& owner);

}  // namespace lirn
