/*
 * Tests the shared session helpers one behaviour at a time. A session starts from its file's path
 * and size under the id found inside it, counting only text messages. A project path yields its
 * name. set_times orders the start and update across sixteen cases of recorded, missing and
 * damaged stamps. The message time bounds skip stamps that are missing or implausible.
 */
#include "lirn/adapters/session_meta.hpp"

#include <gtest/gtest.h>

#include "lirn/adapters/time.hpp"

namespace lirn {
namespace {

// Sets only the kind and the stamp; nullopt leaves the message unstamped.
TranscriptMessage msg(MessageKind kind, std::optional<int64_t> ts) {
  TranscriptMessage m;
  m.kind = kind;
  m.timestamp = ts;
  return m;
}

TEST(SessionMeta, StartsFromTheFile) {
  // The fields are, in order: the file's id, its path, its modification time, its size and the
  // agent. Size 42 is read back below; the time is not checked here.
  const SessionFileRef ref{"file-id", "/x/file-id.jsonl", 5000, 42, AgentId::Kiro};
  const std::vector<TranscriptMessage> messages = {msg(MessageKind::Text, 1), msg(MessageKind::Meta, 2),
                                                   msg(MessageKind::CompactSummary, 3), msg(MessageKind::Text, 4)};
  // The id passed here, not the file's, makes both the key and native_id. Of the four messages,
  // the two of kind Text give a count of 2; Meta and CompactSummary are left out.
  const SessionMeta meta = session_meta_of(AgentId::Kiro, ref, "header-id", messages);
  EXPECT_EQ(meta.key, "kiro:header-id");
  EXPECT_EQ(meta.agent, AgentId::Kiro);
  EXPECT_EQ(meta.native_id, "header-id");
  EXPECT_EQ(meta.file_path, "/x/file-id.jsonl");
  EXPECT_EQ(meta.file_size, 42);
  EXPECT_EQ(meta.message_count, 2);
  EXPECT_EQ(text_message_count({}), 0);
}

TEST(SessionMeta, Project) {
  SessionMeta meta;
  set_project(meta, "/home/dev/app");
  EXPECT_EQ(meta.project_path, "/home/dev/app");
  EXPECT_EQ(meta.project_name, "app");
  set_project(meta, "");
  EXPECT_EQ(meta.project_name, "Unknown project");
}

// The file's time stands in for what is not recorded, but never makes a session end
// before it began; only plausible times count, wherever they come from.
TEST(SessionMeta, TimesAreInOrder) {
  const int64_t t = iso_ms("2025-03-01T10:00:00Z");  // times below are milliseconds after it
  const int64_t ahead = iso_ms("2100-01-01T00:00:00Z");
  struct Case {
    const char* name;
    int64_t mtime, created, updated;
    std::vector<std::optional<int64_t>> message_times;
    int64_t created_at, updated_at;
  };
  // For "no start, earlier messages" the update is the recorded t + 3000. The start begins at the
  // file time t + 5000, drops to the update t + 3000 and then to the earliest message at t + 1000.
  // For "a start after the last update" the start t + 9000 is kept and the update t + 200 is
  // raised to it.
  const Case cases[] = {
      {"both recorded", t + 5000, t + 100, t + 200, {}, t + 100, t + 200},
      {"nothing recorded", t + 5000, 0, 0, {}, t + 5000, t + 5000},
      {"no update: the file's time", t + 5000, t + 100, -1, {}, t + 100, t + 5000},
      {"no start, an earlier update", t + 5000, 0, t + 200, {}, t + 200, t + 200},
      {"no start, earlier messages", t + 5000, 0, t + 3000, {t + 2000, std::nullopt, t + 1000, t + 3000}, t + 1000,
       t + 3000},
      {"no start, a damaged message stamp beside good ones", t + 5000, 0, t + 3000, {t + 2000, 5, t + 1000}, t + 1000,
       t + 3000},
      {"no start, only damaged message stamps", t + 5000, 0, 0, {5, ahead}, t + 5000, t + 5000},
      {"no start, messages after the file's time", t + 5000, 0, t + 9000, {t + 7000, t + 9000}, t + 5000, t + 9000},
      {"no start and no file time", 0, 0, t + 200, {}, t + 200, t + 200},
      {"a start after the last update", t + 5000, t + 9000, t + 200, {t + 100, t + 200}, t + 9000, t + 9000},
      {"a start after the file's time", t + 5000, t + 9000, 0, {}, t + 9000, t + 9000},
      {"a file touched far ahead", ahead, 0, 0, {t + 1000, t + 2000}, t + 1000, t + 1000},
      {"a file touched far ahead, an update recorded", ahead, 0, t + 3000, {t + 1000}, t + 1000, t + 3000},
      {"a file dated at the epoch", 5, t + 100, 0, {}, t + 100, t + 100},
      {"no plausible time at all", ahead, 0, 0, {5}, 0, 0},
      {"a damaged recorded start and update", t + 5000, 5, ahead, {t + 1000}, t + 1000, t + 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the modification time changes from case to case in the file ref, and every message is
    // of kind Text.
    const SessionFileRef ref{"s", "/x/s.jsonl", c.mtime, 1, AgentId::ClaudeCode};
    std::vector<TranscriptMessage> messages;
    for (const auto& m : c.message_times) messages.push_back(msg(MessageKind::Text, m));
    SessionMeta meta;
    set_times(meta, ref, c.created, c.updated, messages);
    EXPECT_EQ(meta.created_at, c.created_at);
    EXPECT_EQ(meta.updated_at, c.updated_at);
  }
}

TEST(SessionMeta, MessageTimeBounds) {
  const int64_t t = iso_ms("2025-03-01T10:00:00Z");
  // The Meta message at t + 100 is the earliest. Kinds are not filtered, the stamps 5 and year
  // 2100 are not plausible, and the unstamped message is skipped.
  const std::vector<TranscriptMessage> messages = {msg(MessageKind::Text, t + 300), msg(MessageKind::Text, 5),
                                                   msg(MessageKind::Text, std::nullopt),
                                                   msg(MessageKind::Meta, t + 100),
                                                   msg(MessageKind::Text, iso_ms("2100-01-01T00:00:00Z"))};
  EXPECT_EQ(latest_message_time(messages, 0), t + 300);
  // A since later than every message comes back as it is, and with no messages since comes back
  // unchanged.
  EXPECT_EQ(latest_message_time(messages, t + 400), t + 400);
  EXPECT_EQ(latest_message_time({}, 7), 7);
  EXPECT_EQ(earliest_message_time(messages), t + 100);
  // A list whose only stamp is implausible has no earliest time and gives 0.
  EXPECT_EQ(earliest_message_time({msg(MessageKind::Text, 5)}), 0);
}

}  // namespace
}  // namespace lirn
