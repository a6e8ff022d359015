#pragma once

namespace lirn {

inline constexpr const char* kVersion = LIRN_VERSION;

}  // namespace lirn
