/*
 * Reads and writes the file names of a session's event log. log_name strips an optional ".zstd"
 * suffix, requires the "session" stem and ".jsonl" ending, and accepts only an empty middle or
 * ".v" with digits. log_file_name joins the parts in the reverse order.
 */
#include "lirn/adapters/dsh/log_name.hpp"

#include <charconv>

namespace lirn::dsh {
namespace {

constexpr std::string_view kStem = "session";
constexpr std::string_view kGenerationMark = ".v";
constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kZstd = ".zstd";

}  // namespace

std::optional<LogName> log_name(std::string_view name) {
  LogName log;
  if (name.ends_with(kZstd)) {
    log.compressed = true;
    name.remove_suffix(kZstd.size());
  }
  // The size check keeps the length subtraction on the next line from wrapping.
  if (name.size() < kStem.size() + kJsonl.size() || !name.starts_with(kStem) || !name.ends_with(kJsonl)) {
    return std::nullopt;
  }
  std::string_view tag = name.substr(kStem.size(), name.size() - kStem.size() - kJsonl.size());
  if (tag.empty()) return log;
  if (!tag.starts_with(kGenerationMark)) return std::nullopt;
  tag.remove_prefix(kGenerationMark.size());
  // Generation 0 has no mark, and no generation is written with a leading zero.
  if (tag.empty() || tag.front() < '1' || tag.front() > '9') return std::nullopt;
  const char* end = tag.data() + tag.size();
  // from_chars fails on values beyond 64 bits, and stops early on trailing non-digits: "4a" stops
  // after the 4.
  const auto [stop, error] = std::from_chars(tag.data(), end, log.generation);
  if (error != std::errc() || stop != end) return std::nullopt;
  return log;
}

std::string log_file_name(LogName log) {
  std::string name(kStem);
  if (log.generation > 0) {
    name += kGenerationMark;
    name += std::to_string(log.generation);
  }
  name += kJsonl;
  if (log.compressed) name += kZstd;
  return name;
}

}  // namespace lirn::dsh
