#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "lirn/model/records.hpp"

namespace lirn {
class AgentAdapter;
class Store;
}  // namespace lirn

namespace lirn::tools {

// The last parsed transcript, reused while its source is unchanged (same session,
// path, change stamp and size). Thread-safe; the lock is never held while parsing.
class TranscriptCache {
 public:
  TranscriptCache() = default;
  TranscriptCache(TranscriptCache&& other) noexcept;
  TranscriptCache& operator=(TranscriptCache&& other) noexcept;
  TranscriptCache(const TranscriptCache&) = delete;
  TranscriptCache& operator=(const TranscriptCache&) = delete;

  // The session's transcript, from the cache or parsed by `adapter`; a parse error
  // (lirn::Error) propagates and leaves the cache as it was.
  std::shared_ptr<const ParsedTranscript> get_or_parse(const AgentAdapter& adapter, const SessionMeta& meta);

 private:
  struct Entry {
    std::string key;  // the session key: two sessions may share one source path
    std::string path;
    int64_t stamp = 0;
    int64_t size = 0;
    std::shared_ptr<const ParsedTranscript> transcript;
  };
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The change stamp of a session source: a file's modification time, or for a
// store-backed path ("<db>#<id>") the later of the database's and its WAL's.
int64_t source_stamp(const SessionFileRef& ref);

// A session by key, else by native id. Gives the metadata, or a message for the
// caller (no such session; an ambiguous native id); a store failure throws
// ToolError::Internal.
std::variant<SessionMeta, std::string> find_session(Store& store, const std::string& key);

}  // namespace lirn::tools
