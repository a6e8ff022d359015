#pragma once

#include <string>
#include <string_view>

// Store-backed session paths: "<store path>#<session id>", naming a session that lives
// inside an agent's SQLite store.
namespace lirn {

// The session path of `id` in the store at `store`; the store path's bytes are kept as
// they are, so the path can be opened again.
std::string store_session_path(std::string_view store, std::string_view id);

// The store a session path names: the whole text when something exists at it in the
// file system (a link counts), else the text before its last "#" (the whole text
// without one).
std::string store_part(const std::string& session_path);

}  // namespace lirn
