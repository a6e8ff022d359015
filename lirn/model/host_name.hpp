#pragma once

#include <string_view>

namespace lirn {

// Whether `name` may be handed to ssh as a destination: ASCII letters, digits, "-",
// ".", "_", at most one "@", and the user part and the host part each starting with a
// letter or digit (so no name can be read as an ssh option).
bool valid_host_name(std::string_view name);

}  // namespace lirn
