#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/adapters/content.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/json.hpp"

// Inline images in message content, and the per-thread image byte budget.
namespace lirn {

inline constexpr size_t kMaxImageBytes = 12582912;       // decoded bytes of one image
inline constexpr size_t kMaxImageBase64 = 16777216;      // base64 text of one image
inline constexpr uint64_t kImageBudgetBytes = 67108864;  // all images of one transcript parse

// Arms this thread's image byte budget at kImageBudgetBytes unless it is already armed
// (a nested parse then draws on the outer one), and puts back the state it found when it
// leaves scope. While armed, every decoded image is charged; one that does not fit is
// dropped. Not movable: it restores exactly once, on the thread that made it.
class ImageBudgetScope {
 public:
  ImageBudgetScope();
  // The same when images are on; with them off (nothing is decoded), does nothing.
  explicit ImageBudgetScope(Images images);
  ~ImageBudgetScope();
  ImageBudgetScope(const ImageBudgetScope&) = delete;
  ImageBudgetScope& operator=(const ImageBudgetScope&) = delete;

 private:
  bool armed_here_;
};

// The bytes still allowed on this thread; none when no budget is armed.
std::optional<uint64_t> image_budget_remaining();

// The declared "image/…" media type of a part (up to ";", ASCII lowered); none otherwise.
std::optional<std::string> image_media_type(const Json& part);

bool is_image_part(const Json& part);
// Whether an image part stands in the value, following "content"/"data" wrappers and arrays.
bool has_image_content(const Json& value);

// The image a part holds (base64 "data", data URIs, byte arrays, nested "source" and
// "inlineData" objects). File paths and web addresses are never read. Offset 0.
std::optional<ImageAttachment> decode_image_part(const Json& part, unsigned depth);
// A "data:image/…;base64," URI.
std::optional<ImageAttachment> decode_data_uri(std::string_view uri);
// Standard base64, else URL-safe, both with "=" fill; ASCII white space is ignored.
std::optional<ImageAttachment> decode_base64_image(std::string_view text, std::optional<std::string_view> media_type);
// An attachment of 1 to kMaxImageBytes bytes; the declared "image/…" type wins, else the
// type is sniffed from the bytes (none when unknown). Charges the thread's budget.
std::optional<ImageAttachment> attachment_from_bytes(std::string bytes, std::optional<std::string_view> media_type);

// A user text with the agent's "<image name=[Image #N] path=…>…</image>" markers removed, trimmed.
std::string strip_image_tags(std::string_view text);

}  // namespace lirn
