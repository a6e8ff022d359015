#pragma once

// Test helper: the bytes of a tiny PNG (its signature, then a few more bytes) that the
// image code takes for an image, for tests of images inline in messages.

#include <string>

namespace lirn::testing {

inline const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

}  // namespace lirn::testing
