#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The names DeepSeek Harness gives a session's event log. Each format generation has
// its own file, so a migrated log leaves the older generation's file behind, frozen.
namespace lirn::dsh {

struct LogName {
  uint64_t generation = 0;  // 0: "session.jsonl"; N: "session.vN.jsonl"
  bool compressed = false;  // ".zstd" appended

  friend bool operator==(const LogName&, const LogName&) = default;
};

// What a file name says of the log it holds; none for a name the agent never gives a
// log: a generation written "v0", with a leading zero, in upper case or beyond 64 bits,
// and any other ending (a ".tmp" file is half written).
std::optional<LogName> log_name(std::string_view name);

// The file name of a log: "session.jsonl", "session.v4.jsonl.zstd".
std::string log_file_name(LogName log);

}  // namespace lirn::dsh
