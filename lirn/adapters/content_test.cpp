/*
 * Unit tests for the content helpers: gathering text and images from JSON content values, part
 * kinds, joining parsed content, clipping, building text, content, compaction and tool-call
 * messages, input previews, and index units. Each test builds small inputs inline and compares
 * exact strings, sizes and image offsets, so a change to trimming, separators or offset arithmetic
 * shows up here as a mismatch.
 */
#include "lirn/adapters/content.hpp"

#include <gtest/gtest.h>

namespace lirn {
namespace {

// An image attachment whose offset is the value under test; no test here inspects its type or
// data.
ImageAttachment image_at(size_t offset) { return ImageAttachment{"image/png", "x", offset}; }

// Covers the paths through collect_content: a bare string, an array of mixed pieces, a type
// normalised from "Output-Text", text read from "data", a part wrapping an array in "data", an
// untyped object's "content", a tool_use part, and scalars that are not strings.
TEST(CollectContent, GathersTrimmedPieces) {
  EXPECT_EQ(content_parts("  word  ", Images::Off).text, "word");
  // The empty string contributes no piece, so a single blank-line separator joins "one" and the
  // trimmed "two".
  EXPECT_EQ(content_parts(Json::array({"one", "", {{"type", "text"}, {"text", "  two  "}}}), Images::Off).text,
            "one\n\ntwo");
  EXPECT_EQ(content_parts(Json{{"type", "Output-Text"}, {"text", "out"}}, Images::Off).text, "out");
  EXPECT_EQ(content_parts(Json{{"type", "input_text"}, {"data", "from data"}}, Images::Off).text, "from data");
  // "kind" is consulted only when there is no "type".
  EXPECT_EQ(content_parts(Json{{"type", 3}, {"kind", "text"}, {"data", "x"}}, Images::Off).text, "");
  EXPECT_EQ(content_parts(Json{{"kind", "text"}, {"data", "by kind"}}, Images::Off).text, "by kind");
  EXPECT_EQ(content_parts(Json{{"type", "part"}, {"data", Json::array({"wrapped"})}}, Images::Off).text, "wrapped");
  EXPECT_EQ(content_parts(Json{{"content", {{"text", "untyped"}}}}, Images::Off).text, "untyped");
  // A tool_use part's "text" member is not gathered.
  EXPECT_EQ(content_parts(Json{{"type", "tool_use"}, {"text", "hidden"}}, Images::Off).text, "");
  // Numbers, booleans and null inside an array add nothing.
  EXPECT_EQ(content_parts(Json::array({1, true, nullptr}), Images::Off).text, "");
}

TEST(CollectContent, DepthLimit) {
  Json depth4 = "deep";
  // Each wrap adds one array level, so after four wraps the string is met at depth 4, the deepest
  // level still read.
  for (int i = 0; i < 4; ++i) depth4 = Json::array({depth4});  // the string sits at depth 4
  EXPECT_EQ(content_parts(depth4, Images::Off).text, "deep");
  // One more array puts the string at depth 5, so nothing is gathered.
  EXPECT_EQ(content_parts(Json::array({depth4}), Images::Off).text, "");
}

TEST(PartKind, NormalisesCaseAndHyphens) {
  EXPECT_EQ(part_kind(Json{{"type", "Input-Text"}}), "input_text");
  EXPECT_EQ(part_kind(Json{{"kind", "IMAGE"}}), "image");
  // A "type" that is present but null gives no kind rather than falling back to "kind".
  EXPECT_EQ(part_kind(Json{{"type", nullptr}, {"kind", "text"}}), std::nullopt);
  EXPECT_EQ(part_kind(Json::object()), std::nullopt);
}

// Appended offsets move by the receiving text plus separator: "A" and "\n\n" make 3 bytes, so B's
// image at 1 lands at 4.
TEST(AppendWithSeparator, MovesImageOffsets) {
  ParsedContent b{"B", {image_at(1)}};
  ParsedContent a{"A", {}};
  a.append_with_separator(ParsedContent(b), "\n\n");
  EXPECT_EQ(a.text, "A\n\nB");
  ASSERT_EQ(a.images.size(), 1u);
  EXPECT_EQ(a.images[0].text_offset, 4u);

  ParsedContent empty;
  // With an empty receiving text no separator is added, so the offset stays 1.
  empty.append_with_separator(ParsedContent(b), "\n\n");
  EXPECT_EQ(empty.text, "B");
  EXPECT_EQ(empty.images[0].text_offset, 1u);

  // An image before any of B's text stays at the end of A's text, before the separator.
  ParsedContent c{"AAA", {}};
  c.append_with_separator(ParsedContent{"B", {image_at(0)}}, "--");
  EXPECT_EQ(c.text, "AAA--B");
  EXPECT_EQ(c.images[0].text_offset, 3u);
}

// A scalar item is written as its compact JSON on its own line, null adds no line, and an
// unrecognised part is dumped as compact JSON with its keys in sorted order.
TEST(ToolResultParts, OneLinePerItem) {
  EXPECT_EQ(tool_result_parts(Json::array({{{"type", "text"}, {"text", "ok"}}, 42, nullptr}), Images::Off).text,
            "ok\n42");
  EXPECT_EQ(tool_result_parts(Json::array({{{"type", "custom"}, {"b", 1}, {"a", 2}}, "tail"}), Images::Off).text,
            "{\"a\":2,\"b\":1,\"type\":\"custom\"}\ntail");
  // A plain string is taken whole, and null content gives empty text.
  EXPECT_EQ(tool_result_parts("plain output", Images::Off).text, "plain output");
  EXPECT_EQ(tool_result_parts(nullptr, Images::Off).text, "");
}

TEST(Clip, CutsOnCharacterBoundaries) {
  std::string text(32767, 'a');
  // The two-byte character straddles the 32768-byte limit, so the cut backs up to byte 32767, its
  // first byte, and drops it entirely.
  text += "\u00e9";  // bytes 32767 and 32768
  const auto clipped = clip(text, kMessageTextLimit);
  EXPECT_TRUE(clipped.truncated);
  EXPECT_EQ(clipped.text, std::string(32767, 'a') + "\n\u2026 (truncated)");

  // Exactly the limit fits: all 32768 bytes come back unchanged and unflagged.
  const auto whole = clip(std::string(32768, 'a'), kMessageTextLimit);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text.size(), 32768u);

  // No character start within reach: the cut falls back to 0.
  EXPECT_EQ(clip("\x80\x80\x80\x80", 2).text, "\n\u2026 (truncated)");
}

TEST(TextMsg, TrimsClipsAndClassifies) {
  // A user message whose text, once trimmed, opens with a system-reminder tag is Meta; the same
  // tag from the assistant stays Text.
  const auto meta = text_msg(Role::User, "   <system-reminder>x</system-reminder>", 5);
  EXPECT_EQ(meta.kind, MessageKind::Meta);
  EXPECT_EQ(meta.text, "<system-reminder>x</system-reminder>");
  EXPECT_EQ(meta.timestamp, 5);
  EXPECT_EQ(text_msg(Role::Assistant, "<system-reminder>", 1).kind, MessageKind::Text);
  // Zero and negative times both leave the timestamp unset.
  EXPECT_EQ(text_msg(Role::User, "hi", 0).timestamp, std::nullopt);
  EXPECT_EQ(text_msg(Role::User, "hi", -3).timestamp, std::nullopt);
  // The 40002-byte text exceeds the limit, so it is cut to 32768 bytes, the marker is appended and
  // the flag is set.
  const auto long_msg = text_msg(Role::System, "  " + std::string(40000, 'z'), 1);
  EXPECT_TRUE(long_msg.truncated);
  EXPECT_EQ(long_msg.text.size(), 32768u + kTruncationMarker.size());
}

TEST(SetMessageContent, KeepsImageOffsetsInsideTheFinalText) {
  TranscriptMessage msg;
  // Two leading spaces are trimmed, so offsets move back by two and stop at 0: 0 and 2 both become
  // 0, and 7, past the trimmed "abc", lands at its end, 3.
  set_message_content(msg, ParsedContent{"  abc  ", {image_at(0), image_at(2), image_at(7)}}, kMessageTextLimit);
  EXPECT_EQ(msg.text, "abc");
  ASSERT_EQ(msg.images.size(), 3u);
  EXPECT_EQ(msg.images[0].text_offset, 0u);
  EXPECT_EQ(msg.images[1].text_offset, 0u);
  EXPECT_EQ(msg.images[2].text_offset, 3u);

  // An image that stood in the clipped tail moves to the end of the clipped text.
  std::string long_text(10, 'a');
  // Ten bytes of 'a' then three two-byte characters make 16 bytes; the limit 11 falls inside the
  // first character, so the cut is at byte 10.
  long_text += "\u00e9\u00e9\u00e9";
  set_message_content(msg, ParsedContent{long_text, {image_at(5), image_at(16)}}, 11);
  EXPECT_TRUE(msg.truncated);
  EXPECT_EQ(msg.text, std::string(10, 'a') + std::string(kTruncationMarker));
  // The image at 5 lies inside the kept text and stays; the one at 16 stood in the removed tail
  // and goes to the end of the clipped text, marker included.
  EXPECT_EQ(msg.images[0].text_offset, 5u);
  EXPECT_EQ(msg.images[1].text_offset, msg.text.size());
}

TEST(ContentMsg, TextMsgThenContent) {
  // The offset 40 lies past the text, which trims to 36 bytes, so the image ends up at the text's
  // end.
  ParsedContent content{"  <system-reminder>x</system-reminder> ", {ImageAttachment{"image/png", "px", 40}}};
  const TranscriptMessage msg = content_msg(Role::User, std::move(content), 7);
  EXPECT_EQ(msg.text, "<system-reminder>x</system-reminder>");
  EXPECT_EQ(msg.kind, MessageKind::Meta);
  EXPECT_EQ(msg.timestamp, 7);
  ASSERT_EQ(msg.images.size(), 1u);
  EXPECT_EQ(msg.images[0].text_offset, msg.text.size());
  EXPECT_EQ(content_msg(Role::Assistant, ParsedContent{"<system-reminder>x</system-reminder>", {}}, 0).kind,
            MessageKind::Text);
  // Empty content at time 0 gives a message without a timestamp.
  EXPECT_EQ(content_msg(Role::Assistant, ParsedContent{}, 0).timestamp, std::nullopt);
}

TEST(CompactionNotice, AndNumbering) {
  const TranscriptMessage notice = compaction_notice(9);
  EXPECT_EQ(notice.role, Role::System);
  EXPECT_EQ(notice.kind, MessageKind::CompactSummary);
  EXPECT_EQ(notice.text, "\u2500\u2500 Context compacted \u2500\u2500");
  EXPECT_EQ(notice.timestamp, 9);
  EXPECT_EQ(compaction_notice(0).timestamp, std::nullopt);

  std::vector<TranscriptMessage> messages(3);
  // Numbering overwrites any existing seq, such as this 40, with the message's position.
  messages[1].seq = 40;
  number_messages(messages);
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].seq, static_cast<int64_t>(i));
}

TEST(ToolCallView, BuildsInputAndPreview) {
  // An empty name becomes "tool"; the input is rendered indented with sorted keys, while the
  // preview, having none of the preferred members, is the compact JSON.
  const auto call = tool_call_view("t1", "", Json{{"b", 1}, {"a", "x"}}, std::nullopt, false);
  EXPECT_EQ(call.name, "tool");
  EXPECT_EQ(call.input, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  EXPECT_EQ(call.input_preview, "{\"a\":\"x\",\"b\":1}");
  EXPECT_EQ(call.output, std::nullopt);
  EXPECT_EQ(call.sidechain_id, std::nullopt);

  // A null input renders no input text yet previews as "null"; the 20000-byte output is clipped to
  // the tool limit plus the marker.
  const auto null_input = tool_call_view("t2", "Bash", nullptr, std::string(20000, 'o'), true);
  EXPECT_EQ(null_input.input, std::nullopt);
  EXPECT_EQ(null_input.input_preview, "null");
  EXPECT_EQ(null_input.output->size(), kToolTextLimit + kTruncationMarker.size());
  EXPECT_TRUE(null_input.is_error);

  // Inputs that are not objects are rendered as JSON too: a string keeps its quotes and an empty
  // array is "[]".
  EXPECT_EQ(tool_call_view("t3", "Echo", "hi", std::nullopt, false).input, "\"hi\"");
  EXPECT_EQ(tool_call_view("t4", "E", Json::array(), std::nullopt, false).input, "[]");
  // An oversized input is clipped after rendering, just as output is.
  const auto huge = tool_call_view("t5", "Write", Json{{"content", std::string(20000, 'c')}}, std::nullopt, false);
  EXPECT_EQ(huge.input->size(), kToolTextLimit + kTruncationMarker.size());
}

TEST(MakePreview, PrefersReadableMembers) {
  // A member that is only white space is skipped, and runs of white space collapse to one space.
  EXPECT_EQ(make_preview(Json{{"path", "   "}, {"query", "two    words"}}), "two words");
  // A member that is not a string is passed over for the next one in the order.
  EXPECT_EQ(make_preview(Json{{"command", 5}, {"file_path", "a.txt"}}), "a.txt");
  // A string input is previewed itself, its newline turned into a space and its ends trimmed.
  EXPECT_EQ(make_preview("  line one\nline two "), "line one line two");
  EXPECT_EQ(make_preview(Json::array({1, 2})), "[1,2]");
  // 201 characters exceed the 200-character limit and are cut to 200 plus an ellipsis; exactly 200
  // are kept whole.
  EXPECT_EQ(make_preview(std::string(201, 'p')), std::string(200, 'p') + "\u2026");
  EXPECT_EQ(make_preview(std::string(200, 'p')), std::string(200, 'p'));
}

TEST(AppendToMessage, TextAndImages) {
  TranscriptMessage msg;
  msg.text = "A";
  append_content_to_message(msg, ParsedContent{"B", {image_at(1)}}, "\n\n");
  EXPECT_EQ(msg.text, "A\n\nB");
  EXPECT_EQ(msg.images[0].text_offset, 4u);
  // An image appended at the end takes the current text length, 4, whatever offset it carried.
  append_images_to_message_end(msg, {image_at(0)});
  EXPECT_EQ(msg.images[1].text_offset, 4u);
}

// Of four messages only the first and last become units: the one holding only white space and the
// Meta one are dropped.
TEST(UnitsFromMessages, TextMessagesWithToolLines) {
  std::vector<TranscriptMessage> messages(4);
  messages[0].seq = 0;
  messages[0].text = "";
  messages[0].tool_calls.push_back(tool_call_view("1", "Read", Json{{"file_path", "a.txt"}}, std::nullopt, false));
  messages[0].timestamp = 7;
  messages[1].seq = 1;
  messages[1].text = "  \n ";
  messages[2].seq = 2;
  messages[2].text = "hidden context";
  messages[2].kind = MessageKind::Meta;
  messages[3].seq = 3;
  messages[3].role = Role::Assistant;
  messages[3].text = std::string(40000, 'x');
  const auto units = units_from_messages(messages);
  ASSERT_EQ(units.size(), 2u);
  // With empty message text the unit is an empty line then the tool line, the name and its
  // file_path preview, and it keeps the message's timestamp.
  EXPECT_EQ(units[0], (IndexUnit{std::nullopt, 0, Role::User, 7, "\nRead a.txt"}));
  EXPECT_EQ(units[1].seq, 3);
  EXPECT_EQ(units[1].role, Role::Assistant);
  // Unit text is clipped at the message limit just as message text is.
  EXPECT_EQ(units[1].text.size(), kMessageTextLimit + kTruncationMarker.size());
}

}  // namespace
}  // namespace lirn
