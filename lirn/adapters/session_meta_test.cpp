#include "lirn/adapters/session_meta.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

TranscriptMessage msg(MessageKind kind, std::optional<int64_t> ts) {
  TranscriptMessage m;
  m.kind = kind;
  m.timestamp = ts;
  return m;
}

TEST(SessionMeta, StartsFromTheFile) {
  const SessionFileRef ref{"file-id", "/x/file-id.jsonl", 5000, 42, AgentId::Kiro};
  const std::vector<TranscriptMessage> messages = {msg(MessageKind::Text, 1), msg(MessageKind::Meta, 2),
                                                   msg(MessageKind::CompactSummary, 3), msg(MessageKind::Text, 4)};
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
// before it began.
TEST(SessionMeta, TimesAreInOrder) {
  struct Case {
    const char* name;
    int64_t mtime, created, updated;
    std::vector<std::optional<int64_t>> message_times;
    int64_t created_at, updated_at;
  };
  const Case cases[] = {
      {"both recorded", 5000, 100, 200, {}, 100, 200},
      {"nothing recorded", 5000, 0, 0, {}, 5000, 5000},
      {"no update: the file's time", 5000, 100, -1, {}, 100, 5000},
      {"no start, an earlier update", 5000, 0, 200, {}, 200, 200},
      {"no start, earlier messages", 5000, 0, 3000, {2000, std::nullopt, 1000, 3000}, 1000, 3000},
      {"no start, messages after the file's time", 5000, 0, 9000, {7000, 9000}, 5000, 9000},
      {"no start and no file time", 0, 0, 200, {}, 200, 200},
      {"a start after the last update", 5000, 9000, 200, {100, 200}, 9000, 9000},
      {"a start after the file's time", 5000, 9000, 0, {}, 9000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionFileRef ref{"s", "/x/s.jsonl", c.mtime, 1, AgentId::ClaudeCode};
    std::vector<TranscriptMessage> messages;
    for (const auto& t : c.message_times) messages.push_back(msg(MessageKind::Text, t));
    SessionMeta meta;
    set_times(meta, ref, c.created, c.updated, messages);
    EXPECT_EQ(meta.created_at, c.created_at);
    EXPECT_EQ(meta.updated_at, c.updated_at);
  }
}

TEST(SessionMeta, LatestMessageTime) {
  const std::vector<TranscriptMessage> messages = {msg(MessageKind::Text, 300), msg(MessageKind::Text, std::nullopt),
                                                   msg(MessageKind::Meta, 100)};
  EXPECT_EQ(latest_message_time(messages, 0), 300);
  EXPECT_EQ(latest_message_time(messages, 400), 400);
  EXPECT_EQ(latest_message_time({}, 7), 7);
}

}  // namespace
}  // namespace lirn
