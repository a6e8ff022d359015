#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lirn/adapters/content.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// Reading one DeepSeek Harness event log, plain or zstd-compressed.
namespace lirn::dsh {

inline constexpr size_t kLogBufferBytes = size_t{1} << 20;
// Listing reads only the header line, which is usually small; the buffer grows for a
// longer one up to the cap every line is read with.
inline constexpr size_t kHeaderBufferBytes = 8192;

// The session facts of a "session" event.
struct DshHeader {
  std::string id;
  std::string cwd;         // "" when absent
  int64_t created_at = 0;  // epoch ms, 0 = unknown
  bool subagent = false;   // started by another session

  friend bool operator==(const DshHeader&, const DshHeader&) = default;
};

struct DshParse {
  std::optional<int64_t> tokens_used;       // none until a positive usage is reported
  std::vector<TranscriptMessage> messages;  // numbered 0 to n-1
  std::optional<DshHeader> header;          // the last valid one
  std::optional<std::string> title;
  std::optional<std::string> model;
  int64_t last_event_time = 0;  // epoch ms, the largest plausible one; 0 = none
  uint32_t unknown_lines = 0;   // lines not used, a read error included
};

// A line reader over the log's text handing out lines of up to `max_line` bytes,
// decompressed when the file name's extension is "zstd". Throws lirn::Error when the
// file cannot be opened or the decoder set up.
LineReader open_log(const std::string& path, size_t capacity, size_t max_line = kMaxLineBytes);

// The header a "session" event carries; none for any other value. An id that
// `mended` holds (the mend rewrote it) reads as "", as an empty id does: no key is made
// of it.
std::optional<DshHeader> parse_header(const Json& event, const MendedStrings& mended = {});

// Reads the whole log at `path`. A read, decompression or UTF-8 error ends the reading
// (counted once) and keeps what came before. Throws lirn::Error when the log cannot be
// opened. With images on, arms this thread's image budget unless it is armed already.
DshParse parse_dsh_log(const std::string& path, Images images);

SessionMeta build_meta(const SessionFileRef& ref, const DshParse& parse);

}  // namespace lirn::dsh
