#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"

// One assistant reply written over several records, and the tool calls it makes: the
// pieces are gathered here, then become one transcript message.
namespace lirn {

// The pieces of one assistant reply, in the order its records give them.
struct ReplyParts {
  ParsedContent content;
  std::vector<std::string> thinking;  // non-blank pieces, kept as given
  std::vector<ToolCallView> tool_calls;
  std::optional<std::string> model;

  // Keeps a thinking piece unless it is blank.
  void add_thinking(std::string_view piece);
  // Whether there is nothing to show: no content, thinking or call (a model is not shown).
  bool empty() const { return content.empty() && thinking.empty() && tool_calls.empty(); }
};

// The message of a finished reply: assistant, kind Text, its text and images set as
// set_message_content sets them at kMessageTextLimit, its thinking pieces as
// joined_thinking joins them at kToolTextLimit, and the time `ts` when above 0.
TranscriptMessage reply_message(ReplyParts parts, int64_t ts);

// Where the tool calls of a transcript stand, by call id, so that a result read later
// reaches its call. A call without an id is never found; of two calls with one id, the
// later one is. Positions hold while messages are only appended.
class ToolCallIndex {
 public:
  struct Place {
    size_t message;
    size_t call;
  };

  // Indexes the calls of `msg`, the message at `message`, from its `first`-th call on.
  void add(size_t message, const TranscriptMessage& msg, size_t first = 0);
  // Where the call `id` stands; none when no indexed call has that id.
  std::optional<Place> find(const std::string& id) const;

 private:
  std::unordered_map<std::string, Place> places_;
};

// A reply streamed as records that share a message id (Claude Code, Qoder CLI; Cursor's
// records carry none, so there a run of assistant records is one reply). Not thread-safe.
class StreamedReply {
 public:
  // Whether a record of reply `id` (none when the record names no id) belongs to the
  // open reply: one is open, and it has this id or none yet (it takes this one then).
  bool continues(const std::optional<std::string>& id);
  // Opens a new reply with `id`, made at `ts` (epoch ms, 0 = unknown); a reply still
  // open is dropped, so close() it first.
  void open(std::optional<std::string> id, int64_t ts);
  // The pieces of the open reply; only while one is open.
  ReplyParts& parts() { return *parts_; }
  // Closes the open reply: its reply_message(), or none when no reply was open or it
  // holds nothing to show.
  std::optional<TranscriptMessage> close();

 private:
  std::optional<ReplyParts> parts_;
  std::optional<std::string> id_;
  int64_t ts_ = 0;
};

// Where merge_reply put a reply: the message, and the position of its first call there.
struct MergedReply {
  size_t message;
  size_t first_call;
};

// Adds a reply written as several messages (Pi, DeepSeek Harness, Hermes Agent) to the
// last message of `messages` when that is the assistant's, else to a new assistant
// message made at `ts`. Text joins with a blank line and is clipped once at
// kMessageTextLimit, thinking the same at kToolTextLimit; once a limit is reached later
// text (or thinking) is dropped, while images still attach at the text's end. The
// model, when given, replaces the message's; the calls are appended.
MergedReply merge_reply(std::vector<TranscriptMessage>& messages, ReplyParts parts, int64_t ts);

// Gives the call at `at` a tool result: its text as the output (clipped at
// kToolTextLimit; an empty text leaves the output as it was), the failed mark when
// `failed`, and its images at the end of the message's text.
void attach_tool_result(std::vector<TranscriptMessage>& messages, ToolCallIndex::Place at, ParsedContent result,
                        bool failed);

}  // namespace lirn
