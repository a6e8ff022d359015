/*
 * Encodes bytes to base64 and decodes them back, in the standard or URL-safe alphabet, with or
 * without "=" fill. Encoding packs each three bytes into a 24-bit value and emits four 6-bit
 * indexes into the alphabet. Decoding reverses this through a 256-entry reverse table built at
 * compile time, and rejects text no encoder would write.
 */
#include "lirn/util/base64.hpp"

#include <array>
#include <cstdint>

namespace lirn::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;

// Every byte outside the alphabet, '=' included, maps to kInvalid, so decode needs no separate
// check for fill or white space.
constexpr std::array<uint8_t, 256> make_table(std::string_view chars) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Reserves the padded length; for example, 2 bytes give (2 + 2) / 3 * 4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A one- or two-byte tail is shifted as if zeros followed. For the bytes 0xFB 0xFF, v = 0xFBFF00
  // gives indexes 62, 63 and 60, written "-_8" in the URL-safe alphabet, then one "=".
  const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += chars[v >> 18 & 63];
  out += chars[v >> 12 & 63];
  if (rest == 2) out += chars[v >> 6 & 63];
  if (padding == Padding::Required) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  size_t len = text.size();
  if (padding == Padding::Required) {
    if (len % 4 != 0) return std::nullopt;
    // At most two trailing '=' are stripped. Any other '=' stays and fails the table lookup, so
    // "Z===" and "Zg==Zg==" are rejected.
    if (len > 0 && text[len - 1] == '=') --len;
    if (len > 0 && text[len - 1] == '=') --len;
  }
  const size_t rest = len % 4;
  // One leftover character carries only six bits, which is less than a byte.
  if (rest == 1) return std::nullopt;
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  auto sextet = [&](size_t k, bool& ok) -> uint32_t {
    const uint8_t v = table[static_cast<unsigned char>(text[k])];
    // ok is only ever cleared, so a single check after a whole group catches an invalid character
    // anywhere in it.
    if (v == kInvalid) ok = false;
    return v;
  };
  bool ok = true;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    const uint32_t v = sextet(i, ok) << 18 | sextet(i + 1, ok) << 12 | sextet(i + 2, ok) << 6 | sextet(i + 3, ok);
    if (!ok) return std::nullopt;
    out += static_cast<char>(v >> 16 & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  if (rest == 2) {
    const uint32_t v = sextet(i, ok) << 18 | sextet(i + 1, ok) << 12;
    // Two characters hold 12 bits but yield only 8, so the four unused bits must be zero; this
    // rejects "Zh==".
    if (!ok || (v & 0xFFFF) != 0) return std::nullopt;
    out += static_cast<char>(v >> 16 & 0xFF);
  } else if (rest == 3) {
    const uint32_t v = sextet(i, ok) << 18 | sextet(i + 1, ok) << 12 | sextet(i + 2, ok) << 6;
    if (!ok || (v & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>(v >> 16 & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  }
  return out;
}

}  // namespace lirn::base64
