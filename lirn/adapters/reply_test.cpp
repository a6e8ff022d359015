/*
 * Tests the reply helpers through their public calls. Table cases drive StreamedReply the way a
 * reader would, feeding records with and without ids. merge_reply gets transcripts that end in
 * user or assistant messages, plus texts past both limits. ToolCallIndex is built with duplicate
 * and empty ids, and attach_tool_result is checked for its output, its failure mark and where its
 * images land.
 */
#include "lirn/adapters/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirn {
namespace {

// The name is fixed and is never checked; only the id matters to these tests.
ToolCallView call(const std::string& id) {
  ToolCallView c;
  c.id = id;
  c.name = "run";
  return c;
}

ReplyParts text_parts(const std::string& text) {
  ReplyParts parts;
  parts.content.push_text(text);
  return parts;
}

// A time of 0 leaves the user message without a timestamp.
TranscriptMessage user_msg(const std::string& text) { return text_msg(Role::User, text, 0); }

TEST(StreamedReply, RecordsJoinTheOpenReplyByMessageId) {
  struct Record {
    std::optional<std::string> id;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<std::string> replies;
  };
  // Each case lists record ids and texts, and the reply texts expected in order. In "the first id
  // is taken later", x opens a reply with no id, A is adopted by it, and B closes it, giving
  // "x\n\na" then "b". The single-space text yields no reply at all.
  const Case cases[] = {
      {"one id", {{"A", "a1"}, {"A", "a2"}}, {"a1\n\na2"}},
      {"a new id closes the open reply", {{"A", "a"}, {"B", "b"}}, {"a", "b"}},
      {"records without an id continue", {{"A", "a"}, {std::nullopt, "x"}, {"A", "y"}}, {"a\n\nx\n\ny"}},
      {"the first id is taken later", {{std::nullopt, "x"}, {"A", "a"}, {"B", "b"}}, {"x\n\na", "b"}},
      {"no ids at all: one reply", {{std::nullopt, "x"}, {std::nullopt, "y"}}, {"x\n\ny"}},
      {"a reply of nothing shows nothing", {{"A", " "}, {"B", "b"}}, {"b"}},
  };
  // Mirrors a reader's loop: a record that does not continue the open reply closes it and opens
  // one with its own id, and then the record's text is added.
  for (const auto& c : cases) {
    StreamedReply reply;
    std::vector<std::string> replies;
    for (const auto& r : c.records) {
      if (!reply.continues(r.id)) {
        if (auto msg = reply.close()) replies.push_back(msg->text);
        reply.open(r.id, 0);
      }
      reply.parts().content.push_text(r.text);
    }
    if (auto msg = reply.close()) replies.push_back(msg->text);
    EXPECT_EQ(replies, c.replies) << c.name;
    // close() has already reset the parts, so a second call finds no reply open.
    EXPECT_FALSE(reply.close()) << c.name << ": closing twice gives nothing";
  }
}

TEST(StreamedReply, TheMessageCarriesTimeModelThinkingAndCalls) {
  StreamedReply reply;
  reply.open("A", 5000);
  // The blank piece is dropped, " first " keeps its spaces, and the two kept pieces are joined by
  // a blank line.
  reply.parts().add_thinking("  ");
  reply.parts().add_thinking(" first ");
  reply.parts().add_thinking("second");
  reply.parts().tool_calls.push_back(call("c1"));
  reply.parts().model = "m";
  const auto msg = reply.close();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->role, Role::Assistant);
  EXPECT_EQ(msg->kind, MessageKind::Text);
  EXPECT_EQ(msg->text, "");
  EXPECT_EQ(msg->thinking, " first \n\nsecond");
  EXPECT_EQ(msg->timestamp, 5000);
  EXPECT_EQ(msg->model, "m");
  ASSERT_EQ(msg->tool_calls.size(), 1u);

  reply.open(std::nullopt, 0);
  reply.parts().model = "m";
  EXPECT_FALSE(reply.close()) << "a model alone is nothing to show";
  reply.open(std::nullopt, 0);
  // Ten characters past the limit: the text is cut to kMessageTextLimit, the marker is appended
  // and the message is marked truncated. A ts of 0 leaves no timestamp.
  reply.parts().content.push_text(std::string(kMessageTextLimit + 10, 'x'));
  const auto long_msg = reply.close();
  ASSERT_TRUE(long_msg);
  EXPECT_EQ(long_msg->timestamp, std::nullopt);
  EXPECT_TRUE(long_msg->truncated);
  EXPECT_EQ(long_msg->text, std::string(kMessageTextLimit, 'x') + std::string(kTruncationMarker));
}

TEST(MergeReply, JoinsTheLastAssistantMessageOrStartsOne) {
  struct Case {
    const char* name;
    std::vector<TranscriptMessage> before;
    std::vector<std::string> texts;  // after merging "b" at time 9000
    size_t message;
  };
  const Case cases[] = {
      {"an empty transcript gets an assistant message", {}, {"b"}, 0},
      {"after a user message a new one starts", {user_msg("q")}, {"q", "b"}, 1},
      {"the last assistant message grows", {user_msg("q"), text_msg(Role::Assistant, "a", 1000)}, {"q", "a\n\nb"}, 1},
      {"an earlier assistant message is left alone",
       {text_msg(Role::Assistant, "a", 1000), user_msg("q")},
       {"a", "q", "b"},
       2},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptMessage> messages = c.before;
    // Every case merges "b" at 9000 and expects the index of the message that received it.
    const MergedReply at = merge_reply(messages, text_parts("b"), 9000);
    EXPECT_EQ(at.message, c.message) << c.name;
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_EQ(messages[at.message].role, Role::Assistant) << c.name;
  }
  std::vector<TranscriptMessage> messages;
  // The second merge grows the message created by the first one.
  merge_reply(messages, text_parts("a"), 1000);
  merge_reply(messages, text_parts("b"), 9000);
  EXPECT_EQ(messages[0].timestamp, 1000) << "the first piece's time stays";
}

TEST(MergeReply, LimitsClipOnceAndLaterPiecesAreDropped) {
  std::vector<TranscriptMessage> messages;
  // The first 20000 'a' fit within the limit. The second merge adds "\n\n" and then 'b', so
  // kMessageTextLimit - 20002 'b' remain before the marker. Thinking works the same way, with
  // 10000 and kToolTextLimit.
  ReplyParts first = text_parts(std::string(20000, 'a'));
  first.add_thinking(std::string(10000, 'r'));
  merge_reply(messages, std::move(first), 0);
  ReplyParts second = text_parts(std::string(20000, 'b'));
  second.add_thinking(std::string(10000, 's'));
  merge_reply(messages, std::move(second), 0);
  const std::string text = messages[0].text;
  const std::string thinking = *messages[0].thinking;
  EXPECT_TRUE(messages[0].truncated);
  EXPECT_EQ(text, std::string(20000, 'a') + "\n\n" + std::string(kMessageTextLimit - 20002, 'b') +
                      std::string(kTruncationMarker));
  EXPECT_EQ(thinking, std::string(10000, 'r') + "\n\n" + std::string(kToolTextLimit - 10002, 's') +
                          std::string(kTruncationMarker));

  // Text and thinking are both past their limits now, so their new pieces are dropped. The image,
  // the call and the model still apply.
  ReplyParts late = text_parts("late");
  late.add_thinking("late");
  late.content.push_image(ImageAttachment{"image/png", "px", 0});
  late.tool_calls.push_back(call("c"));
  late.model = "m2";
  const MergedReply at = merge_reply(messages, std::move(late), 0);
  EXPECT_EQ(messages[0].text, text);
  EXPECT_EQ(messages[0].thinking, thinking);
  ASSERT_EQ(messages[0].images.size(), 1u);
  EXPECT_EQ(messages[0].images[0].text_offset, text.size()) << "images still attach, at the text's end";
  EXPECT_EQ(messages[0].model, "m2");
  // The message had no calls before, so the new call sits at 0.
  EXPECT_EQ(at.first_call, 0u);
  EXPECT_EQ(messages[0].tool_calls.size(), 1u);
}

TEST(MergeReply, AnImageInTheClippedTailMovesToTheEnd) {
  std::vector<TranscriptMessage> messages;
  ReplyParts parts = text_parts(std::string(kMessageTextLimit - 1, 'a'));
  // kMessageTextLimit - 1 plus 4 characters puts the text 3 past the limit, so the image's offset
  // lies in the clipped tail.
  parts.content.text += "bbbb";
  parts.content.push_image(ImageAttachment{"image/png", "px", 0});
  merge_reply(messages, std::move(parts), 0);
  ASSERT_EQ(messages[0].images.size(), 1u);
  EXPECT_EQ(messages[0].images[0].text_offset, messages[0].text.size());
}

TEST(ToolCallIndex, FindsCallsByIdTheLaterOneWinning) {
  std::vector<TranscriptMessage> messages(2);
  messages[0].tool_calls = {call("a"), call(""), call("b")};
  messages[1].tool_calls = {call("x"), call("a")};
  ToolCallIndex index;
  // Message 1 is indexed only from its call 1, so "x" is never added. Its "a" replaces the earlier
  // (0, 0).
  index.add(0, messages[0]);
  index.add(1, messages[1], 1);
  struct Case {
    std::string id;
    std::optional<std::pair<size_t, size_t>> place;
  };
  const Case cases[] = {
      {"a", std::pair<size_t, size_t>{1, 1}},
      {"b", std::pair<size_t, size_t>{0, 2}},
      {"x", std::nullopt},  // before the first call indexed
      {"", std::nullopt},   // a call without an id is never found
      {"zz", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto at = index.find(c.id);
    ASSERT_EQ(at.has_value(), c.place.has_value()) << c.id;
    if (at) {
      EXPECT_EQ(std::make_pair(at->message, at->call), *c.place) << c.id;
    }
  }
}

TEST(AttachToolResult, OutputFailureAndImages) {
  struct Case {
    const char* name;
    std::optional<std::string> output_before;
    std::string result_text;
    bool failed;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"a text becomes the output", std::nullopt, "done", false, "done"},
      {"an empty text leaves the output", "earlier", "", false, "earlier"},
      {"an empty text gives none", std::nullopt, "", true, std::nullopt},
      {"a long text is clipped", std::nullopt, std::string(kToolTextLimit + 1, 'o'), false,
       std::string(kToolTextLimit, 'o') + std::string(kTruncationMarker)},
  };
  for (const auto& c : cases) {
    std::vector<TranscriptMessage> messages(1);
    messages[0].text = "call";
    messages[0].tool_calls = {call("a")};
    messages[0].tool_calls[0].output = c.output_before;
    // Every case carries one image, which lands at offset 4, the length of "call".
    ParsedContent result{c.result_text, {ImageAttachment{"image/png", "px", 0}}};
    attach_tool_result(messages, {0, 0}, std::move(result), c.failed);
    EXPECT_EQ(messages[0].tool_calls[0].output, c.output) << c.name;
    EXPECT_EQ(messages[0].tool_calls[0].is_error, c.failed) << c.name;
    ASSERT_EQ(messages[0].images.size(), 1u) << c.name;
    EXPECT_EQ(messages[0].images[0].text_offset, 4u) << c.name;
  }
  std::vector<TranscriptMessage> messages(1);
  messages[0].tool_calls = {call("a")};
  // A failed result followed by one that did not fail still leaves is_error set.
  attach_tool_result(messages, {0, 0}, ParsedContent{}, true);
  attach_tool_result(messages, {0, 0}, ParsedContent{}, false);
  EXPECT_TRUE(messages[0].tool_calls[0].is_error) << "a later result does not clear the mark";
}

}  // namespace
}  // namespace lirn
