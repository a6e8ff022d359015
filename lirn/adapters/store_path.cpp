#include "lirn/adapters/store_path.hpp"

#include "lirn/util/fs.hpp"

namespace lirn {

std::string store_session_path(std::string_view store, std::string_view id) {
  std::string out(store);
  out += '#';
  out += id;
  return out;
}

std::string store_part(const std::string& session_path) {
  if (fs::file_info(session_path, fs::Follow::NoLinks)) return session_path;
  const size_t hash = session_path.rfind('#');
  return hash == std::string::npos ? session_path : session_path.substr(0, hash);
}

}  // namespace lirn
