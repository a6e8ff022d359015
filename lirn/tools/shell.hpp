#pragma once

#include <string>
#include <string_view>

namespace lirn {

// The text as one word of a POSIX shell command line: plain words
// ([A-Za-z0-9_./:=@-]+) unchanged, anything else single-quoted.
std::string sh_quote(std::string_view text);

}  // namespace lirn
