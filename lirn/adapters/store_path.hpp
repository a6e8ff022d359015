#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Store-backed session paths: "<store path>#<session id>", naming a session that lives
// inside an agent's SQLite store.
namespace lirn {

// The session path of `id` in the store at `store`; the bytes of both are kept as they
// are, so the store can be opened again and the session's rows found by the id as stored.
std::string store_session_path(std::string_view store, std::string_view id);

// The store a session path names: the whole text when something exists at it in the
// file system (a link counts); else the text before the first "#" before which a regular
// file (links followed) ends, so that an id holding "#" stays whole; else the text before
// its last "#" (the whole text without one).
std::string store_part(const std::string& session_path);

// The session id, as stored, that `session_path` names in the store at `store`: the bytes
// after "<store>#" when the path starts so, else those after its store part and "#";
// absent when the path names no session of a store.
std::optional<std::string> stored_session_id(const std::string& session_path, std::string_view store);

// The native id, and so the key, of a session whose id in its store is `stored`: the id
// itself when it is valid UTF-8; else the id with each byte of an ill-formed sequence,
// and each backslash, written "\xhh" (two lowercase hex digits, as a terminal is shown
// such a byte). So every store id has a key that is UTF-8 text, valid ids keep theirs,
// and two ids that are not UTF-8 never share one.
std::string store_native_id(std::string_view stored);

// The native ids of one store's listed sessions, `ids` being their ids as stored, in
// order: each one's store_native_id, or absent where that is the id of another session
// of `ids` (which keeps it as its own), so that no key stands for two sessions.
std::vector<std::optional<std::string>> listed_native_ids(const std::vector<std::string_view>& ids);
// Why a session of agent `agent` whose id as stored is `stored` is not listed, when
// listed_native_ids gives it none.
std::string taken_key_error(std::string_view agent, std::string_view stored);

}  // namespace lirn
