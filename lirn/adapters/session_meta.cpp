#include "lirn/adapters/session_meta.hpp"

#include <algorithm>
#include <utility>

#include "lirn/adapters/titles.hpp"

namespace lirn {

int64_t text_message_count(const std::vector<TranscriptMessage>& messages) {
  return std::count_if(messages.begin(), messages.end(),
                       [](const TranscriptMessage& m) { return m.kind == MessageKind::Text; });
}

SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref) {
  SessionMeta meta;
  meta.key = session_key(agent, "", ref.native_id);
  meta.agent = agent;
  meta.native_id = ref.native_id;
  meta.file_path = ref.path;
  meta.file_size = ref.size;
  return meta;
}

SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref, std::string native_id,
                            const std::vector<TranscriptMessage>& messages) {
  SessionMeta meta = session_meta_of(agent, ref);
  meta.key = session_key(agent, "", native_id);
  meta.native_id = std::move(native_id);
  meta.message_count = text_message_count(messages);
  return meta;
}

void set_project(SessionMeta& meta, std::string path) {
  meta.project_name = project_name_of(path);
  meta.project_path = std::move(path);
}

int64_t latest_message_time(const std::vector<TranscriptMessage>& messages, int64_t since) {
  for (const auto& m : messages) {
    if (m.timestamp && *m.timestamp > since) since = *m.timestamp;
  }
  return since;
}

void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated,
               const std::vector<TranscriptMessage>& messages) {
  meta.updated_at = updated > 0 ? updated : ref.mtime_ms;
  if (created > 0) {
    meta.created_at = created;
  } else {
    // The file's time is when it was last written, not begun: any time the session
    // itself records that is earlier is closer to its start.
    int64_t start = ref.mtime_ms;
    const auto take_earlier = [&start](int64_t t) {
      if (t > 0 && (start <= 0 || t < start)) start = t;
    };
    take_earlier(updated);
    for (const auto& m : messages) take_earlier(m.timestamp.value_or(0));
    meta.created_at = start;
  }
  meta.updated_at = std::max(meta.updated_at, meta.created_at);
}

}  // namespace lirn
