#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/json_repair.hpp"
#include "lirn/model/records.hpp"

// The session facts that adapters fill the same way; each adapter adds what its format
// says (title, model, tokens, branch) itself.
namespace lirn {

// How many of `messages` are of kind Text: the count a session shows.
int64_t text_message_count(const std::vector<TranscriptMessage>& messages);

// The metadata a session of `agent` starts from: its key, agent and id from `ref`, and
// its source path and size.
SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref);
// The same under the session's own id `native_id` (its key made from that id), and with
// the text_message_count of `messages`: what a session file starts from.
SessionMeta session_meta_of(AgentId agent, const SessionFileRef& ref, std::string native_id,
                            const std::vector<TranscriptMessage>& messages);

// A session fact that several records may state (its folder, branch, model, title): the
// value its rule picks, the first or the last stated, among the values read as written;
// a value the mend rewrote counts only when no record states one as written, so a few
// damaged bytes in one record never outrank the same fact stated intact in another.
class StatedFact {
 public:
  enum class Pick { First, Last };
  explicit StatedFact(Pick pick) : pick_(pick) {}

  // A record states `value`; `mended` when the mend rewrote it.
  void state(std::string value, bool mended) {
    std::optional<std::string>& slot = mended ? mended_ : intact_;
    if (pick_ == Pick::Last || !slot) slot = std::move(value);
  }
  // The same, the record's string being `value` and `mended` those the mend rewrote;
  // `value` may be a string read from it (trimmed, say), `written` is as it reads.
  void state(std::string value, const std::string& written, const MendedStrings& mended) {
    state(std::move(value), mended.contains(written));
  }
  void state(const std::string& written, const MendedStrings& mended) { state(written, written, mended); }

  // Takes in what `later` was stated, as if its records came after this fact's.
  void add(const StatedFact& later) {
    for (auto [mine, theirs] : {std::pair{&intact_, &later.intact_}, std::pair{&mended_, &later.mended_}}) {
      if (*theirs && (pick_ == Pick::Last || !*mine)) *mine = *theirs;
    }
  }

  // The value picked; none when no record states one.
  const std::optional<std::string>& value() const { return intact_ ? intact_ : mended_; }

 private:
  Pick pick_;
  std::optional<std::string> intact_;
  std::optional<std::string> mended_;
};

// Sets the project folder and its name ("Unknown project" for "").
void set_project(SessionMeta& meta, std::string path);

// The modification time of the ref's file when it is plausible (plausible_ms); else 0:
// a file touched far ahead, or to before any agent wrote, dates no session.
int64_t file_time(const SessionFileRef& ref);

// The latest plausible message time, or `since` when no message is later.
int64_t latest_message_time(const std::vector<TranscriptMessage>& messages, int64_t since);

// The earliest plausible message time; 0 when no message has one.
int64_t earliest_message_time(const std::vector<TranscriptMessage>& messages);

// Sets the session's times from its recorded start `created` and last update `updated`
// (epoch ms; 0 when not recorded) and the earliest time its messages carry, `earliest`
// (0 when none). Only plausible times count (plausible_ms); any other is not recorded.
// An update not recorded is the file's time (file_time). A start not recorded is the
// earliest time known of the session: the file's time, unless the recorded update or
// `earliest` is earlier. The update is never before the start: a start recorded after
// everything else (a session forked from older messages) is its last update too. With
// no plausible time at all both are 0, unknown.
void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated, int64_t earliest);
// The same with `earliest` the earliest_message_time of `messages`.
void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated,
               const std::vector<TranscriptMessage>& messages = {});

}  // namespace lirn
