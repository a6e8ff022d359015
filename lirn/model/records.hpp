#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/model/agent.hpp"

// The plain records every part of the system exchanges. Times are signed 64-bit
// milliseconds since the Unix epoch, 0 meaning unknown; texts are UTF-8.
namespace lirn {

struct SessionMeta {
  std::string key;
  AgentId agent = AgentId::ClaudeCode;
  std::string native_id;
  std::string host;  // "" for a session of this machine
  std::string title;
  std::string project_path;
  std::string project_name;
  std::optional<std::string> git_branch;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t message_count = 0;
  std::optional<int64_t> tokens_used;
  std::optional<std::string> model;
  std::optional<std::string> source;
  bool archived = false;
  std::string file_path;  // a file, or a store-backed session path ("<db>#<id>")
  int64_t file_size = 0;
  bool favorite = false;
  bool pinned = false;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

struct SessionFileRef {
  std::string native_id;
  std::string path;
  int64_t mtime_ms = 0;
  int64_t size = 0;
  AgentId agent = AgentId::ClaudeCode;

  // Rebuilds the source reference of a stored session, asking the file system for
  // the current size and time; falls back to the stored values when it cannot.
  static SessionFileRef from_meta(const SessionMeta& meta);

  friend bool operator==(const SessionFileRef&, const SessionFileRef&) = default;
};

struct ImageAttachment {
  std::string media_type;
  std::string data;  // raw bytes
  size_t text_offset = 0;

  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

struct ToolCallView {
  std::string id;
  std::string name;
  std::string input_preview;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> sidechain_id;
  bool is_error = false;

  friend bool operator==(const ToolCallView&, const ToolCallView&) = default;
};

struct TranscriptMessage {
  int64_t seq = 0;
  Role role = Role::User;
  MessageKind kind = MessageKind::Text;
  std::string text;
  bool truncated = false;
  std::vector<ToolCallView> tool_calls;
  std::optional<std::string> thinking;
  std::optional<int64_t> timestamp;
  std::optional<std::string> model;
  std::vector<ImageAttachment> images;

  friend bool operator==(const TranscriptMessage&, const TranscriptMessage&) = default;
};

struct SidechainInfo {
  std::string id;
  std::optional<std::string> agent_type;
  std::optional<std::string> description;
  std::optional<std::string> tool_use_id;

  friend bool operator==(const SidechainInfo&, const SidechainInfo&) = default;
};

struct IndexUnit {
  std::optional<std::string> sidechain_id;
  int64_t seq = 0;
  Role role = Role::User;
  std::optional<int64_t> ts;
  std::string text;

  friend bool operator==(const IndexUnit&, const IndexUnit&) = default;
};

// Something that is there but could not be read, and why (the system's text or the
// reader's own).
struct UnreadablePath {
  std::string path;
  std::string error;

  friend bool operator==(const UnreadablePath&, const UnreadablePath&) = default;
};

struct ParsedSession {
  SessionMeta meta;
  std::vector<IndexUnit> units;
  uint32_t unknown_lines = 0;
  // Side files of the session that are there but could not be read: the session holds
  // what the rest of its files gave.
  std::vector<UnreadablePath> unreadable = {};
};

// Shared read-only once built (the transcript cache hands it out by shared_ptr).
struct ParsedTranscript {
  SessionMeta meta;
  std::vector<TranscriptMessage> messages;
  std::vector<SidechainInfo> sidechains;
  uint32_t unknown_lines = 0;
};

struct SearchHit {
  SessionMeta meta;
  int64_t seq = 0;
  std::optional<std::string> sidechain_id;
  std::string role;
  std::optional<int64_t> ts;
  std::string snippet;  // the match wrapped in U+E000 … U+E001
};

struct ProjectInfo {
  std::string project_path;
  std::string project_name;
  int64_t sessions = 0;
  int64_t activity = 0;

  friend bool operator==(const ProjectInfo&, const ProjectInfo&) = default;
};

struct RemoteHost {
  std::string name;
  bool enabled = true;
  std::optional<int64_t> last_sync_at;
  std::optional<std::string> last_sync_error;

  friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
};

struct SessionFilter {
  std::optional<int64_t> since;
  std::vector<AgentId> agents;
  std::vector<std::string> projects;
  std::optional<std::string> query;
  int64_t limit = 0;
  int64_t offset = 0;
  bool favorites_only = false;
  bool include_archived = false;
  bool roots = false;
  bool ascending = false;
  bool ignore_pinned = false;
  SessionSort sort = SessionSort::Activity;
};

struct SearchFilter {
  std::optional<int64_t> since;
  std::vector<AgentId> agents;
  std::vector<std::string> projects;
  int64_t limit = 0;  // below 1 stands for 60
};

// "agent:native" for a local session, "agent:host:native" for a mirrored one.
std::string session_key(AgentId agent, std::string_view host, std::string_view native_id);

// The text on one line (white-space runs collapsed, trimmed), cut to `max_chars`
// characters followed by "…" when longer.
std::string one_line(std::string_view text, size_t max_chars);

}  // namespace lirn
