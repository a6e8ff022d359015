/*
 * Keeps the one most recently parsed transcript for reuse, and turns a caller's key into a
 * session. get_or_parse stamps the source with source_stamp. Under the mutex it compares session
 * key, path, stamp and size with the entry. On a miss it parses through the adapter with the lock
 * released, then replaces the entry. find_session gives either the metadata or a message for the
 * caller.
 */
#include "lirn/tools/transcript_cache.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/tool_error.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"

namespace lirn::tools {

// Only the source is locked, because the object being built is not yet shared; the source ends up
// empty.
TranscriptCache::TranscriptCache(TranscriptCache&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  entry_ = std::move(other.entry_);
  other.entry_.reset();
}

TranscriptCache& TranscriptCache::operator=(TranscriptCache&& other) noexcept {
  // This check must come before locking, since scoped_lock would otherwise lock the same mutex
  // twice.
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  entry_ = std::move(other.entry_);
  other.entry_.reset();
  return *this;
}

int64_t source_stamp(const SessionFileRef& ref) {
  // An existing file uses the time the reference already carries; any other path is stamped from
  // the store's database.
  if (fs::file_info(ref.path)) return ref.mtime_ms;
  return db_cache_stamp(store_part(ref.path));
}

std::shared_ptr<const ParsedTranscript> TranscriptCache::get_or_parse(const AgentAdapter& adapter,
                                                                      const SessionMeta& meta) {
  const SessionFileRef ref = SessionFileRef::from_meta(meta);
  const int64_t stamp = source_stamp(ref);
  {
    std::lock_guard lock(mutex_);
    if (entry_ && entry_->key == meta.key && entry_->path == ref.path && entry_->stamp == stamp &&
        entry_->size == ref.size) {
      return entry_->transcript;
    }
  }
  // A throwing parse never reaches the assignment below, so the old entry stays. Two threads may
  // both parse here, and the later write wins.
  auto transcript = std::make_shared<const ParsedTranscript>(adapter.parse_transcript(ref));
  std::lock_guard lock(mutex_);
  entry_ = Entry{meta.key, ref.path, stamp, ref.size, transcript};
  return transcript;
}

std::variant<SessionMeta, std::string> find_session(Store& store, const std::string& key) {
  std::vector<SessionMeta> found;
  try {
    // The native-id lookup runs only when the exact key misses.
    if (auto meta = store.get_session(key)) return std::move(*meta);
    found = store.find_by_native_id(key);
  } catch (const std::exception& e) {
    throw ToolError::internal_from(e);
  }
  if (found.empty()) {
    return fmt::format(
        "No session with key `{}`. Keys look like `claude-code:<id>` (or `<agent>:<host>:<id>` for remote hosts); "
        "get one from lirn_search or lirn_list_sessions.",
        text::escape_line(text::excerpt(key)));
  }
  if (found.size() == 1) return std::move(found.front());
  std::string lines;
  for (const auto& m : found) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- `{}` ({}{})", text::escape_line(m.key), m.agent.display_name(),
                         m.host.empty() ? "" : " @" + text::escape_line(m.host));
  }
  return fmt::format("`{}` is ambiguous — {} sessions share that id:\n{}", text::escape_line(text::excerpt(key)),
                     found.size(), lines);
}

}  // namespace lirn::tools
