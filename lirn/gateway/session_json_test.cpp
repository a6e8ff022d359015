/*
 * Pins the exact serialized form of the three conversions. Whole dumps are compared where the key
 * set and null handling matter, and single fields elsewhere. The expected dumps list keys
 * alphabetically, not in the order the objects are built.
 */
#include "lirn/gateway/session_json.hpp"

#include <gtest/gtest.h>

namespace lirn::gateway {
namespace {

TEST(SessionJson, EveryKeyWithNullsForAbsentValues) {
  SessionMeta meta;
  meta.key = "codex:box:abc";
  meta.agent = AgentId::Codex;
  meta.native_id = "abc";
  meta.host = "box";
  meta.title = "T";
  meta.created_at = 5;
  meta.updated_at = 6;
  meta.message_count = 3;
  meta.file_size = 99;
  // These two fields are set so that the expected dump proves they are not sent.
  meta.file_path = "/secret/path";
  meta.archived = true;
  // An empty branch is a present value, so it is sent as "" rather than null.
  meta.git_branch = "";
  meta.favorite = true;
  EXPECT_EQ(dump_json(session_json(meta)),
            R"({"agent":"codex","createdAt":5,"favorite":true,"gitBranch":"","host":"box","id":"abc",)"
            R"("key":"codex:box:abc","messageCount":3,"model":null,"pinned":false,"projectName":"",)"
            R"("projectPath":"","sizeBytes":99,"source":null,"title":"T","tokensUsed":null,"updatedAt":6})");
  // Zero is present too, so tokensUsed becomes 0, not null.
  meta.tokens_used = 0;
  EXPECT_EQ(session_json(meta)["tokensUsed"], 0);
}

TEST(TranscriptMessageJson, ToolCallsAndImages) {
  TranscriptMessage m;
  m.seq = 4;
  m.role = Role::Assistant;
  m.kind = MessageKind::CompactSummary;
  m.text = "0123456789";
  m.tool_calls.push_back(ToolCallView{"t1", "Bash", "ls", std::nullopt, std::nullopt, "side", true});
  // The first three images trace the padding: one byte gives "YQ==", two bytes give "YWI=", and
  // none gives an empty string.
  m.images.push_back(ImageAttachment{"image/png", "a", 10});
  m.images.push_back(ImageAttachment{"image/png", "ab", 0});
  m.images.push_back(ImageAttachment{"image/gif", "", 3});
  // The expected "+/8=" uses the characters where the standard alphabet differs from a URL-safe
  // one.
  m.images.push_back(ImageAttachment{"image/gif", "\xFB\xFF", 3});
  const Json j = transcript_message_json(m);
  EXPECT_EQ(dump_json(j["toolCalls"]),
            R"([{"id":"t1","input":null,"inputPreview":"ls","isError":true,"name":"Bash","output":null}])");
  EXPECT_EQ(j["kind"], "compact-summary");
  EXPECT_EQ(j["role"], "assistant");
  EXPECT_EQ(j["images"][0]["data"], "YQ==");
  EXPECT_EQ(j["images"][0]["textOffset"], 10);
  EXPECT_EQ(j["images"][1]["data"], "YWI=");
  EXPECT_EQ(j["images"][2]["data"], "");
  EXPECT_EQ(j["images"][3]["data"], "+/8=");
  EXPECT_TRUE(j["thinking"].is_null());
  EXPECT_TRUE(j["timestamp"].is_null());
  EXPECT_TRUE(j["model"].is_null());

  // A default message shows the defaults: role user, kind text, seq 0, empty arrays and null
  // optionals.
  const Json plain = transcript_message_json(TranscriptMessage{});
  EXPECT_EQ(dump_json(plain),
            R"({"images":[],"kind":"text","model":null,"role":"user","seq":0,"text":"",)"
            R"("thinking":null,"timestamp":null,"toolCalls":[],"truncated":false})");
}

TEST(InsightsJson, EmptyIndex) {
  InsightsData data;
  // With only the date set, every count is zero and each fixed-size array keeps its length: 24
  // hourly, 7 weekday, 12 monthly.
  data.as_of = civil::Date{2025, 3, 7};
  EXPECT_EQ(dump_json(insights_json(data)),
            R"({"agents":[],"asOf":"2025-03-07","currentStreak":0,"daily":[],"dailySessions":[],"firstTs":0,)"
            R"("hourly":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"longestStreak":0,)"
            R"("models":[],"monthly":[0,0,0,0,0,0,0,0,0,0,0,0],"projectCount":0,"projects":[],"prompts":0,)"
            R"("sessions":0,"tokens":0,"trendAgents":[],"weekday":[0,0,0,0,0,0,0])"
            "}");
  data.daily = {{civil::Date{2025, 3, 6}, 2}};
  data.agents = {UsageTally{"codex", 1, 2, 3}};
  // A series built with empty braces still has weekly entries, because the length comes from
  // TrendSeries' own field, which insights_json copies as is.
  data.trend_agents = {TrendSeries{"codex", {}}};
  const Json j = insights_json(data);
  EXPECT_EQ(dump_json(j["daily"]), R"([["2025-03-06",2]])");
  EXPECT_EQ(dump_json(j["agents"]), R"([{"name":"codex","prompts":2,"sessions":1,"tokens":3}])");
  EXPECT_EQ(j["trendAgents"][0]["weekly"].size(), 53u);
}

}  // namespace
}  // namespace lirn::gateway
