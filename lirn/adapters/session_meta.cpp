/*
 * Fills in the SessionMeta fields that adapters set the same way: key, agent, id, path and size
 * from a listed file, the text message count, the project folder and name, and the start and
 * update times. The time helpers pass every stamp through plausible_ms and treat a result not
 * above zero as unrecorded. set_times combines the recorded start and update, the file's
 * modification time and the earliest message time into a start that never falls after the update.
 */
#include "lirn/adapters/session_meta.hpp"

#include <algorithm>
#include <utility>

#include "lirn/adapters/time.hpp"
#include "lirn/adapters/titles.hpp"

namespace lirn {

int64_t text_message_count(const std::vector<TranscriptMessage>& messages) {
  // Only messages of kind Text are counted; an empty list gives 0.
  return std::count_if(messages.begin(), messages.end(),
                       [](const TranscriptMessage& m) { return m.kind == MessageKind::Text; });
}

SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref) {
  SessionMeta meta;
  // The key is made from the file's id with an empty second argument. The other overload replaces
  // it when the session carries an id of its own.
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
  // The key is built from native_id before native_id is moved into the field below. With the two
  // lines swapped, the key would be built from a moved-from string.
  meta.key = session_key(agent, "", native_id);
  meta.native_id = std::move(native_id);
  meta.message_count = text_message_count(messages);
  return meta;
}

void set_project(SessionMeta& meta, std::string path) {
  // The name is taken from path before path is moved into the field.
  meta.project_name = project_name_of(path);
  meta.project_path = std::move(path);
}

int64_t file_time(const SessionFileRef& ref) { return plausible_ms(ref.mtime_ms); }

int64_t latest_message_time(const std::vector<TranscriptMessage>& messages, int64_t since) {
  for (const auto& m : messages) {
    // Messages of every kind count, not only Text. A message with no stamp is read as 0, so it can
    // win only when since is negative.
    if (const int64_t t = plausible_ms(m.timestamp.value_or(0)); t > since) since = t;
  }
  return since;
}

int64_t earliest_message_time(const std::vector<TranscriptMessage>& messages) {
  int64_t earliest = 0;
  for (const auto& m : messages) {
    const int64_t t = plausible_ms(m.timestamp.value_or(0));
    // earliest == 0 means no time has been seen yet, so the first positive time is taken and later
    // times only when smaller. Stamps t + 2000, none and t + 1000 give t + 1000.
    if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
  }
  return earliest;
}

void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated, int64_t earliest) {
  // A stamp a reader let through unchecked (a zeroed clock, seconds read as
  // milliseconds) must not date the session, nor sort it first.
  created = plausible_ms(created);
  updated = plausible_ms(updated);
  earliest = plausible_ms(earliest);
  const int64_t file_ms = file_time(ref);
  // The update is settled first because below it may also stand in as an earlier start.
  meta.updated_at = updated > 0 ? updated : file_ms;
  if (created > 0) {
    meta.created_at = created;
  } else {
    // The file's time is when it was last written, not begun: any time the session
    // itself records that is earlier is closer to its start.
    int64_t start = file_ms;
    const auto take_earlier = [&start](int64_t t) {
      if (t > 0 && (start <= 0 || t < start)) start = t;
    };
    take_earlier(updated);
    take_earlier(earliest);
    meta.created_at = start;
  }
  // Raising the update to the start covers a start recorded after everything else. Start t + 9000
  // with update t + 200 gives t + 9000 for both.
  meta.updated_at = std::max(meta.updated_at, meta.created_at);
}

void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated,
               const std::vector<TranscriptMessage>& messages) {
  set_times(meta, ref, created, updated, earliest_message_time(messages));
}

}  // namespace lirn
