#pragma once

#include <cstddef>
#include <string_view>

namespace lirn {

inline constexpr size_t kMaxHostNameBytes = 253;

// Whether `name` may be handed to ssh as a destination: ASCII letters, digits, "-",
// ".", "_", at most one "@", and the user part and the host part each starting with a
// letter or digit (so no name can be read as an ssh option); at most kMaxHostNameBytes
// bytes in all. The empty name, which marks local sessions, is never a host name.
bool valid_host_name(std::string_view name);

}  // namespace lirn
