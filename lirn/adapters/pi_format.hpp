#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/reply.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// Rendering of the message stream that Pi, Oh My Pi and OpenClaw write: objects with a
// "role" ("user", "assistant", "toolResult", or "bashExecution" for a command the user
// ran from the prompt), a "content" string or part array, and on assistant messages a
// "model" and a "usage" object.
namespace lirn {

struct PiRenderOptions {
  bool include_thinking = false;         // keep the "thinking" parts of assistant messages
  bool runtime_context_meta = false;     // user messages with "runtimeContextCarrier" become Meta
  bool structured_tool_results = false;  // read tool results item by item (tool_result_parts)
  // A "model_change" entry sets the session's model. Off, the model is the one that
  // last answered: a switch just before quitting names a model that never replied.
  bool model_switches = false;
  Images images = Images::Off;
  // The strings the mend rewrote in the session's records, when known: a model it
  // rewrote stands only where no model is named as written.
  const MendedStrings* mended = nullptr;
};

// Turns one session's messages, pushed in order, into transcript messages: a run of
// assistant messages merges into one, tool results attach to the call they answer.
// Keeps the last model and token total. One renderer per parse; not thread-safe.
class PiRender {
 public:
  explicit PiRender(PiRenderOptions options = {}) : options_(options) {}

  // Adds one message with its time (epoch ms, 0 = unknown). False, with nothing
  // changed, when its role is missing or not one of the four known ones.
  bool push(const Json& message, int64_t ts);
  // Appends a message made elsewhere (a summary, a custom message) in its place; the
  // next assistant message starts a new transcript message after it.
  void append(TranscriptMessage message) { messages_.push_back(std::move(message)); }
  // Makes `model` the last model, as a session's own model switch does. A switch to a
  // blank model ("" or white space) is kept: it leaves the session without a model,
  // whatever named one before. A model the mend rewrote (`mended`) stands only where
  // none is named as written.
  void set_model(std::string model, bool mended = false) { (mended ? mended_model_ : model_) = std::move(model); }

  // The transcript so far; `seq` is left 0 until take_messages().
  const std::vector<TranscriptMessage>& messages() const { return messages_; }
  // The transcript numbered 0 to n-1; the renderer is spent afterwards.
  std::vector<TranscriptMessage> take_messages();
  // The "model" the last assistant message that named one (model_name) and added
  // something named, or the model of a later switch, blank or not.
  const std::optional<std::string>& model() const { return model_ ? model_ : mended_model_; }
  // The last "usage.totalTokens" of such a message that is a non-negative integer;
  // absent until one is seen.
  std::optional<int64_t> tokens() const { return tokens_; }

 private:
  void push_user(const Json& message, const Json& content, int64_t ts);
  void push_assistant(const Json& message, const Json& content, int64_t ts);
  void push_tool_result(const Json& message, const Json& content);
  void push_bash_execution(const Json& message, int64_t ts);

  PiRenderOptions options_;
  std::vector<TranscriptMessage> messages_;
  std::optional<std::string> model_;
  std::optional<std::string> mended_model_;
  std::optional<int64_t> tokens_;
  ToolCallIndex call_index_;
};

}  // namespace lirn
