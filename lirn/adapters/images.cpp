/*
 * Finds and decodes images embedded in JSON message content. is_image_part and has_image_content
 * only detect images. decode_image_part walks nested wrappers and tries data URIs, base64 strings
 * and byte arrays. Every decoded byte string ends in attachment_from_bytes, which settles the
 * media type and charges the per-thread budget held in t_budget. ImageBudgetScope arms and clears
 * that budget, and strip_image_tags removes image markers from user text.
 */
#include "lirn/adapters/images.hpp"

#include <array>

#include "lirn/adapters/content.hpp"
#include "lirn/util/base64.hpp"
#include "lirn/util/json.hpp"
#include "lirn/util/text.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

using json::member;
using json::string_member;

// Remaining image bytes for this thread; empty means no budget is armed and nothing is charged.
thread_local std::optional<uint64_t> t_budget;

// Parts at this depth are refused, so a call that starts at depth 0 decodes at most five wrappers
// down.
constexpr unsigned kMaxImageDepth = 6;

bool is_image_type(std::string_view type) { return type.size() >= 6 && text::starts_with(type, "image/"); }

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return text::starts_with(s, prefix); }

// Recognizes a few formats by their leading bytes; WebP needs bytes 8 to 11 after a RIFF start.
// Failing those, it reports SVG when the first 512 bytes are valid UTF-8 and contain "<svg".
std::optional<std::string> sniff_media_type(std::string_view b) {
  if (b.size() >= 8 && starts_with_bytes(b, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.size() >= 3 && starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a"))) return "image/gif";
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 2 && starts_with_bytes(b, "BM")) return "image/bmp";
  if (b.size() >= 4 && (starts_with_bytes(b, std::string_view("II*\0", 4)) ||
                        starts_with_bytes(b, std::string_view("MM\0*", 4)))) {
    return "image/tiff";
  }
  const std::string_view head = b.substr(0, 512);
  if (utf8::is_valid(head) && head.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return std::nullopt;
}

bool charge_budget(size_t bytes) {
  if (!t_budget) return true;
  // An image that does not fit is refused without being charged, so a smaller one later can still
  // pass.
  if (bytes > *t_budget) return false;
  *t_budget -= bytes;
  return true;
}

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

ImageBudgetScope::ImageBudgetScope() : ImageBudgetScope(Images::On) {}

// Arms only when no budget is armed yet. A nested scope therefore draws on the outer budget, and
// only the scope that armed it clears it.
ImageBudgetScope::ImageBudgetScope(Images images) : armed_here_(images == Images::On && !t_budget.has_value()) {
  if (armed_here_) t_budget = kImageBudgetBytes;
}

ImageBudgetScope::~ImageBudgetScope() {
  if (armed_here_) t_budget.reset();
}

std::optional<uint64_t> image_budget_remaining() { return t_budget; }

std::optional<std::string> image_media_type(const Json& part) {
  // The first string-valued key decides. A non-image type there returns none, even if a later key
  // holds an image type.
  for (const char* key : {"media_type", "mediaType", "mime_type", "mimeType", "mime"}) {
    const std::string* type = string_member(part, key);
    if (type == nullptr) continue;
    if (!is_image_type(*type)) return std::nullopt;
    // Parameters after ";" are dropped and the type is lowered, so "image/PNG; charset=x" gives
    // "image/png". The "image/" check runs before lowering.
    std::string out = type->substr(0, type->find(';'));
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return std::nullopt;
}

bool is_image_part(const Json& part) {
  if (!part.is_object()) return false;
  if (const auto kind = part_kind(part); kind && kind->find("image") != std::string::npos) return true;
  if (image_media_type(part)) return true;
  for (const char* key : {"inlineData", "inline_data", "image_url", "imageUrl"}) {
    if (part.contains(key)) return true;
  }
  const Json* source = member(part, "source");
  return source != nullptr && image_media_type(*source).has_value();
}

bool has_image_content(const Json& value) {
  const Json* v = &value;
  for (;;) {
    if (is_image_part(*v)) return true;
    if (v->is_object()) {
      const Json* next = member(*v, "content");
      if (next == nullptr) next = member(*v, "data");
      if (next == nullptr) return false;
      v = next;
    } else if (v->is_array()) {
      for (const auto& element : *v) {
        if (has_image_content(element)) return true;
      }
      return false;
    } else {
      return false;
    }
  }
}

// Tries nested "source" and "inlineData" objects first, then address-like keys, then "data". The
// first image found wins.
std::optional<ImageAttachment> decode_image_part(const Json& part, unsigned depth) {
  if (depth >= kMaxImageDepth || !part.is_object()) return std::nullopt;
  const unsigned next = depth + 1;
  for (const char* key : {"source", "inlineData", "inline_data"}) {
    if (const Json* nested = member(part, key)) {
      if (auto image = decode_image_part(*nested, next)) return image;
    }
  }
  const auto declared = image_media_type(part);
  const std::optional<std::string_view> media =
      declared ? std::optional<std::string_view>(*declared) : std::nullopt;
  for (const char* key : {"image_url", "imageUrl", "url", "uri", "fileUri", "file_uri", "path"}) {
    const Json* v = member(part, key);
    if (v == nullptr) continue;
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      // Only data URIs are decoded; other strings, such as web addresses and file paths, are
      // passed over and never opened.
      if (!text::starts_with(s, "data:")) continue;
      if (auto image = decode_data_uri(s)) return image;
    } else if (auto image = decode_image_part(*v, next)) {
      return image;
    }
  }
  const Json* data = member(part, "data");
  if (data == nullptr) return std::nullopt;
  if (data->is_string()) {
    const auto& s = data->get_ref<const std::string&>();
    if (text::starts_with(s, "data:")) return decode_data_uri(s);
    if (media == "image/svg+xml" && s.find("<svg") != std::string::npos) return attachment_from_bytes(s, media);
    return decode_base64_image(s, media);
  }
  if (data->is_array()) {
    // The element count bounds the byte count, so an oversized array is refused before anything is
    // copied.
    if (data->size() > kMaxImageBytes) return std::nullopt;
    std::string bytes;
    bytes.reserve(data->size());
    for (const auto& element : *data) {
      // Each element must be an integer from 0 to 255; a float or any other value fails the whole
      // array.
      if (element.is_number_unsigned()) {
        const auto v = element.get<uint64_t>();
        if (v > 255) return std::nullopt;
        bytes += static_cast<char>(v);
      } else if (element.is_number_integer()) {
        const auto v = element.get<int64_t>();
        if (v < 0 || v > 255) return std::nullopt;
        bytes += static_cast<char>(v);
      } else {
        return std::nullopt;
      }
    }
    return attachment_from_bytes(std::move(bytes), media);
  }
  if (data->is_object()) return decode_image_part(*data, next);
  return std::nullopt;
}

std::optional<ImageAttachment> decode_data_uri(std::string_view uri) {
  if (!text::starts_with(uri, "data:")) return std::nullopt;
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The header runs from "data:" to the first comma. Its first ";" field is the media type, and
  // "base64" may be any later field, as in "data:image/png;name=a;base64,".
  std::string_view header = uri.substr(5, comma - 5);
  size_t semi = header.find(';');
  const std::string_view media = header.substr(0, semi);
  if (!is_image_type(media)) return std::nullopt;
  bool base64 = false;
  while (semi != std::string_view::npos) {
    header.remove_prefix(semi + 1);
    semi = header.find(';');
    if (header.substr(0, semi) == "base64") base64 = true;
  }
  if (!base64) return std::nullopt;
  return decode_base64_image(uri.substr(comma + 1), media);
}

std::optional<ImageAttachment> decode_base64_image(std::string_view text, std::optional<std::string_view> media_type) {
  // The limit applies to the raw text, white space included, before decoding.
  if (text.size() > kMaxImageBase64) return std::nullopt;
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!is_ascii_space(c)) compact += c;
  }
  auto bytes = base64::decode(compact, base64::Alphabet::Standard, base64::Padding::Required);
  if (!bytes) bytes = base64::decode(compact, base64::Alphabet::UrlSafe, base64::Padding::Required);
  if (!bytes) return std::nullopt;
  return attachment_from_bytes(std::move(*bytes), media_type);
}

std::optional<ImageAttachment> attachment_from_bytes(std::string bytes, std::optional<std::string_view> media_type) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return std::nullopt;
  std::optional<std::string> type;
  // A declared type is used only when it starts with "image/"; otherwise the bytes are sniffed.
  if (media_type && is_image_type(*media_type)) {
    type = std::string(*media_type);
  } else {
    type = sniff_media_type(bytes);
  }
  // The budget is charged only once a type is known, so unrecognized bytes use none of it.
  if (!type || !charge_budget(bytes.size())) return std::nullopt;
  return ImageAttachment{std::move(*type), std::move(bytes), 0};
}

std::string strip_image_tags(std::string_view text) {
  static constexpr std::string_view kOpen = "<image name=[Image #";
  if (text.find(kOpen) == std::string_view::npos) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t start = text.find(kOpen, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    const size_t gt = text.find('>', start + kOpen.size());
    // With no ">" after the opening text, the rest is kept as it stands.
    if (gt == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    // Only a marker whose opening tag contains "] path=" is removed. Its content goes with it up
    // to "</image>" (8 characters), or only the tag goes when no close follows. Other markers
    // stay, and the search resumes after their opening text.
    if (text.substr(start, gt + 1 - start).find("] path=") != std::string_view::npos) {
      const size_t close = text.find("</image>", gt + 1);
      pos = close == std::string_view::npos ? gt + 1 : close + 8;
    } else {
      out.append(kOpen);
      pos = start + kOpen.size();
    }
  }
  // Only the ends are trimmed; spaces around a removed marker stay inside the text.
  return std::string(text::trim(out));
}

}  // namespace lirn
