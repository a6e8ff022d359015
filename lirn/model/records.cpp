/*
 * Builds the text key of a session, flattens text into one shortened display line, and rebuilds a
 * session's file reference, preferring live file-system values over stored ones.
 */
#include "lirn/model/records.hpp"

#include "lirn/util/fs.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {

std::string session_key(AgentId agent, std::string_view host, std::string_view native_id) {
  std::string key(agent.as_str());
  key += ':';
  // An empty host adds nothing, so ("codex", "", "x") gives "codex:x" while ("codex", "dev", "x")
  // gives "codex:dev:x".
  if (!host.empty()) {
    key += host;
    key += ':';
  }
  key += native_id;
  return key;
}

std::string one_line(std::string_view text, size_t max_chars) {
  std::string joined;
  joined.reserve(text.size());
  for (const auto piece : text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // The cut counts UTF-8 characters, not bytes; equal sizes mean nothing was cut, so no ellipsis
  // is added.
  const std::string_view head = utf8::first_chars(joined, max_chars);
  if (head.size() == joined.size()) return joined;
  std::string out(head);
  out += "\xE2\x80\xA6";
  return out;
}

SessionFileRef SessionFileRef::from_meta(const SessionMeta& meta) {
  SessionFileRef ref;
  ref.native_id = meta.native_id;
  ref.path = meta.file_path;
  ref.agent = meta.agent;
  if (const auto info = fs::file_info(meta.file_path, fs::Follow::Links)) {
    ref.size = info->size;
    // A time of zero or below counts as unknown, so the stored updated_at stands in while the live
    // size is still used.
    ref.mtime_ms = info->mtime_ms > 0 ? info->mtime_ms : meta.updated_at;
  } else {
    ref.mtime_ms = meta.updated_at;
    ref.size = meta.file_size;
  }
  return ref;
}

}  // namespace lirn
