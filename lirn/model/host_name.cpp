/*
 * Checks a host name, bare or as user@host, within kMaxHostNameBytes.
 */
#include "lirn/model/host_name.hpp"

namespace lirn {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_part(std::string_view part) {
  // A part must start with a letter or digit, and may then hold only letters, digits, '-', '.' and
  // '_'.
  if (part.empty() || !is_ascii_alnum(part.front())) return false;
  for (const char c : part) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool valid_host_name(std::string_view name) {
  if (name.size() > kMaxHostNameBytes) return false;
  const size_t at = name.find('@');
  // The name is split at the first '@'. Any later '@' fails the host part.
  if (at == std::string_view::npos) return valid_part(name);
  return valid_part(name.substr(0, at)) && valid_part(name.substr(at + 1));
}

}  // namespace lirn
