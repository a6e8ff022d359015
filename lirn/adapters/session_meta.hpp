#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lirn/model/records.hpp"

// The session facts that file-backed adapters fill the same way; each adapter adds
// what its format says (title, model, tokens, branch) itself.
namespace lirn {

// How many of `messages` are of kind Text: the count a session shows.
int64_t text_message_count(const std::vector<TranscriptMessage>& messages);

// The metadata a session file starts from: the key, agent and native id `native_id`,
// the file's path and size, and the text_message_count of `messages`.
SessionMeta file_session_meta(AgentId agent, std::string native_id, const SessionFileRef& ref,
                              const std::vector<TranscriptMessage>& messages);

// Sets the project folder and its name ("Unknown project" for "").
void set_project(SessionMeta& meta, std::string path);

// The latest message time, or `since` when no message is later.
int64_t latest_message_time(const std::vector<TranscriptMessage>& messages, int64_t since);

// Sets the session's times; the file's modification time stands in for one not above 0.
void set_times(SessionMeta& meta, const SessionFileRef& ref, int64_t created, int64_t updated);

}  // namespace lirn
