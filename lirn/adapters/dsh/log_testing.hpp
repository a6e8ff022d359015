#pragma once

// Test helpers: event logs written plain or zstd-compressed.

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <string_view>

namespace lirn::dsh::testing {

inline std::string zstd_compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The lines joined, each followed by a line feed.
inline std::string log_of(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace lirn::dsh::testing
