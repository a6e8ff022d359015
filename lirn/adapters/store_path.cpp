/*
 * Builds and splits store-backed session paths of the form store#id, and turns ids as stored into
 * UTF-8 keys. store_part probes the file system to find where the store ends. stored_session_id
 * first uses a store the caller already knows and only then falls back to store_part.
 * store_native_id escapes ill-formed bytes and backslashes. listed_native_ids applies it across
 * one store's list and withholds a key that a valid listed id already owns, and taken_key_error
 * words that case.
 */
#include "lirn/adapters/store_path.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {

std::string store_session_path(std::string_view store, std::string_view id) {
  std::string out(store);
  out += '#';
  out += id;
  return out;
}

std::string store_part(const std::string& session_path) {
  // A path that exists as a whole is the store, even when it holds '#'; for example, a file named
  // odd#name.
  if (fs::file_info(session_path, fs::Follow::NoLinks)) return session_path;
  // Tries each '#' from the left. For a#b/x.db#s#2, the prefix a is not a regular file but
  // a#b/x.db is, so the id s#2 stays whole.
  for (size_t hash = session_path.find('#'); hash != std::string::npos; hash = session_path.find('#', hash + 1)) {
    std::string prefix = session_path.substr(0, hash);
    if (fs::is_regular_file(prefix)) return prefix;
  }
  // When nothing on disk decides, the last '#' splits, so x.db#s#1 gives the store x.db#s.
  const size_t hash = session_path.rfind('#');
  return hash == std::string::npos ? session_path : session_path.substr(0, hash);
}

std::optional<std::string> stored_session_id(const std::string& session_path, std::string_view store) {
  // Checked before any file-system probe, so a store that is gone from disk still splits where the
  // caller says: /gone#1/x.db#a#b gives a#b.
  if (session_path.size() > store.size() && session_path.starts_with(store) && session_path[store.size()] == '#') {
    return session_path.substr(store.size() + 1);
  }
  const std::string part = store_part(session_path);
  // store_part gave back the whole path, so no "#id" follows a store.
  if (part.size() >= session_path.size()) return std::nullopt;
  return session_path.substr(part.size() + 1);
}

std::string store_native_id(std::string_view stored) {
  if (utf8::is_valid(stored)) return std::string(stored);
  std::string out;
  out.reserve(stored.size() + 8);
  const auto escape = [&](unsigned char byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  size_t i = 0;
  while (i < stored.size()) {
    const utf8::Decoded d = utf8::decode(stored, i);
    if (!d.valid) {
      // Each byte of an ill-formed sequence is written as two hex digits, high nibble then low:
      // byte 0xff gives \xff.
      for (size_t k = 0; k < d.len; ++k) escape(static_cast<unsigned char>(stored[i + k]));
    } else if (stored[i] == '\\') {
      // A backslash is escaped as \x5c, but only in ids that are not UTF-8. A literal "\xff" in a
      // stored id then reads "\x5cxff" and cannot match the escape of byte 0xff.
      escape('\\');
    } else {
      out.append(stored.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::vector<std::optional<std::string>> listed_native_ids(const std::vector<std::string_view>& ids) {
  std::unordered_set<std::string_view> own;  // ids that are their own native id
  for (const std::string_view id : ids) {
    if (utf8::is_valid(id)) own.insert(id);
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (const std::string_view id : ids) {
    std::string native = store_native_id(id);
    // Only a valid id is in `own`, so a valid id never gives way. An ill-formed id loses its key
    // only when a valid listed id is that exact key.
    const bool taken = !own.contains(id) && own.contains(native);
    out.push_back(taken ? std::nullopt : std::optional(std::move(native)));
  }
  return out;
}

std::string taken_key_error(std::string_view agent, std::string_view stored) {
  return fmt::format("its id is not UTF-8, and the key it would have is another session's: `{}:{}`", agent,
                     store_native_id(stored));
}

}  // namespace lirn
