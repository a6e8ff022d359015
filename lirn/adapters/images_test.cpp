/*
 * Exercises image detection and decoding, the size limits and the per-thread budget. It also
 * checks how content_parts treats image parts with images on and off, and how image markers are
 * removed.
 */
#include "lirn/adapters/images.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lirn/adapters/content.hpp"
#include "lirn/util/base64.hpp"
#include "tests/support/tiny_png.hpp"

namespace lirn {
namespace {

using testing::kPng;

// Defaults to the standard alphabet with "=" fill, the form the decoder tries first.
std::string b64(std::string_view bytes, base64::Alphabet a = base64::Alphabet::Standard,
                base64::Padding p = base64::Padding::Required) {
  return base64::encode(bytes, a, p);
}

// Decodes from depth 0 and keeps only the resulting media type, or none.
std::optional<std::string> decoded_type(const Json& part) {
  const auto image = decode_image_part(part, 0);
  if (!image) return std::nullopt;
  return image->media_type;
}

TEST(ImageMediaType, FirstStringMemberDecides) {
  EXPECT_EQ(image_media_type(Json{{"media_type", "IMAGE/PNG"}}), std::nullopt);  // prefix is case-sensitive
  EXPECT_EQ(image_media_type(Json{{"mediaType", "image/PNG; charset=x"}}), "image/png");
  EXPECT_EQ(image_media_type(Json{{"media_type", 5}, {"mime", "image/gif"}}), "image/gif");
  EXPECT_EQ(image_media_type(Json{{"media_type", "text/plain"}, {"mime", "image/gif"}}), std::nullopt);
  EXPECT_EQ(image_media_type(Json{{"mime", "image"}}), std::nullopt);
}

// "inlineData": null counts because only the key is checked; a bare string is never a part.
TEST(IsImagePart, Table) {
  struct Case {
    Json part;
    bool image;
  };
  const Case cases[] = {
      {{{"type", "input_image"}}, true},
      {{{"type", "Image-URL"}}, true},
      {{{"mimeType", "image/png"}}, true},
      {{{"inlineData", nullptr}}, true},
      {{{"source", {{"media_type", "image/jpeg"}}}}, true},
      {{{"source", {{"media_type", "text/plain"}}}}, false},
      {{{"type", "text"}, {"text", "x"}}, false},
      {"image", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_part(c.part), c.image) << c.part.dump();
}

TEST(HasImageContent, FollowsWrappers) {
  EXPECT_TRUE(has_image_content(Json{{"content", Json::array({"x", {{"type", "image"}}})}}));
  EXPECT_TRUE(has_image_content(Json{{"data", {{"mime", "image/png"}}}}));
  EXPECT_FALSE(has_image_content(Json{{"content", "just text"}}));
  EXPECT_FALSE(has_image_content(Json(42)));
}

// bmp is "BM" followed by ten zero bytes, which is enough to sniff as BMP. wrapped has a newline,
// then a CR, LF and space, inserted into the base64 to show that white space is skipped.
TEST(DecodeImagePart, Table) {
  const std::string png64 = b64(kPng);
  std::string bmp = "BM";
  bmp += std::string(10, '\0');
  std::vector<int> png_bytes;
  for (const char c : kPng) png_bytes.push_back(static_cast<unsigned char>(c));
  std::string wrapped = png64;
  wrapped.insert(4, "\n");
  wrapped.insert(10, "\r\n ");
  struct Case {
    const char* what;
    Json part;
    std::optional<std::string> type;
  };
  // When a "source" object declares WebP, that type wins over the BMP bytes; with a text/plain
  // declaration, the same bytes are sniffed as BMP. The "empty" case decodes to no bytes and is
  // refused.
  const Case cases[] = {
      {"data URI under image_url", {{"type", "input_image"}, {"image_url", "data:image/png;base64," + png64}}, "image/png"},
      {"nested url object", {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png64}}}}, "image/png"},
      {"web address", {{"type", "image"}, {"url", "https://example.com/a.png"}}, std::nullopt},
      {"file path", {{"type", "image"}, {"path", "/etc/passwd"}}, std::nullopt},
      {"no base64 marker", {{"type", "image"}, {"url", "data:image/png," + png64}}, std::nullopt},
      {"not an image type", {{"type", "image"}, {"url", "data:text/plain;base64," + png64}}, std::nullopt},
      {"marker among parameters", {{"url", "data:image/png;name=a;base64," + png64}}, "image/png"},
      {"unpadded", {{"type", "image"}, {"data", b64(kPng, base64::Alphabet::Standard, base64::Padding::None)}}, std::nullopt},
      {"line breaks inside", {{"type", "image"}, {"data", wrapped}}, "image/png"},
      {"url-safe", {{"type", "image"}, {"data", b64("\xFF\xD8\xFF\xFB\xFF", base64::Alphabet::UrlSafe)}}, "image/jpeg"},
      {"claude source", {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/webp"}, {"data", b64(bmp)}}}}, "image/webp"},
      {"declared type wins", {{"mime_type", "image/x-custom"}, {"data", b64("not an image")}}, "image/x-custom"},
      {"declared non-image sniffed", {{"type", "image"}, {"mime_type", "text/plain"}, {"data", b64(bmp)}}, "image/bmp"},
      {"unknown bytes", {{"type", "image"}, {"data", b64("plain words")}}, std::nullopt},
      {"byte array", {{"type", "image"}, {"data", png_bytes}}, "image/png"},
      {"byte array 256", {{"type", "image"}, {"data", Json::array({66, 77, 256})}}, std::nullopt},
      {"byte array -1", {{"type", "image"}, {"data", Json::array({66, 77, -1})}}, std::nullopt},
      {"byte array float", {{"type", "image"}, {"data", Json::array({66, 77.0})}}, std::nullopt},
      {"inline svg", {{"mimeType", "image/svg+xml"}, {"data", "<svg xmlns='x'/>"}}, "image/svg+xml"},
      {"sniffed svg", {{"type", "image"}, {"data", b64("<?xml?><svg/>")}}, "image/svg+xml"},
      {"gemini inlineData", {{"inlineData", {{"mimeType", "image/gif"}, {"data", b64("GIF89a....")}}}}, "image/gif"},
      {"tiff", {{"type", "image"}, {"data", b64(std::string("MM\0*", 4))}}, "image/tiff"},
      {"empty", {{"type", "image"}, {"data", ""}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_type(c.part), c.type) << c.what;
}

// Five "source" wrappers put the data at depth 5, which still decodes; a sixth puts it at depth 6,
// the limit.
TEST(DecodeImagePart, StopsAtDepthSix) {
  Json part = {{"data", b64(kPng)}};
  for (int i = 0; i < 5; ++i) part = Json{{"source", part}};
  EXPECT_TRUE(decode_image_part(part, 0));  // the image sits at depth 5
  part = Json{{"source", part}};
  EXPECT_FALSE(decode_image_part(part, 0));
}

// Exactly kMaxImageBytes passes and one byte more fails. The bytes are only 'B's and are accepted
// because the declared type wins over sniffing.
TEST(AttachmentFromBytes, SizeLimits) {
  EXPECT_FALSE(attachment_from_bytes(std::string(kMaxImageBytes + 1, 'B'), "image/png"));
  EXPECT_TRUE(attachment_from_bytes(std::string(kMaxImageBytes, 'B'), "image/png"));
  EXPECT_FALSE(attachment_from_bytes("", "image/png"));
  EXPECT_FALSE(decode_base64_image(std::string(kMaxImageBase64 + 4, 'A'), "image/png"));
}

// The budget is 67108864 bytes and each image here is 12582912. With no scope, all six images
// pass. The nested scope draws on the outer one and leaves 54525952. Four more images fit, leaving
// 4194304, so the fifth and sixth are refused while a 1000-byte image still fits. A fresh scope
// admits five.
TEST(ImageBudget, ArmedPerThreadAndRestored) {
  const auto six_images = [] {
    int kept = 0;
    for (int i = 0; i < 6; ++i) kept += attachment_from_bytes(std::string(kMaxImageBytes, 'B'), "image/png") ? 1 : 0;
    return kept;
  };
  EXPECT_EQ(image_budget_remaining(), std::nullopt);
  EXPECT_EQ(six_images(), 6);
  {
    ImageBudgetScope scope;
    EXPECT_EQ(image_budget_remaining(), kImageBudgetBytes);
    {
      ImageBudgetScope nested;  // draws on the outer budget
      EXPECT_TRUE(attachment_from_bytes(std::string(kMaxImageBytes, 'B'), "image/png"));
    }
    EXPECT_EQ(image_budget_remaining(), kImageBudgetBytes - kMaxImageBytes);
    // The budget lives in thread_local storage, so a new thread starts without one.
    std::thread other([] { EXPECT_EQ(image_budget_remaining(), std::nullopt); });
    other.join();
    EXPECT_EQ(six_images(), 4);
    // A small image that still fits is kept after a big one was refused.
    EXPECT_TRUE(attachment_from_bytes(std::string(1000, 'B'), "image/png"));
  }
  EXPECT_EQ(image_budget_remaining(), std::nullopt);
  ImageBudgetScope fresh;
  EXPECT_EQ(six_images(), 5);
}

// The Off scope arms nothing, so the On scope created after it arms the budget. On leaving the
// block, the On scope clears it and the Off scope leaves it alone.
TEST(ImageBudget, ArmedOnlyWhenImagesAreOn) {
  {
    const ImageBudgetScope off(Images::Off);
    EXPECT_EQ(image_budget_remaining(), std::nullopt);
    const ImageBudgetScope on(Images::On);
    EXPECT_EQ(image_budget_remaining(), kImageBudgetBytes);
  }
  EXPECT_EQ(image_budget_remaining(), std::nullopt);
}

// With images off, the part shows as "[image]" between blank lines. With images on, it is decoded
// and left out of the text, and its offset 5 marks where it stood, right after "look:".
TEST(CollectContent, ImagePartsWithImagesOnAndOff) {
  const Json parts = Json::array({"look:", {{"type", "input_image"}, {"image_url", "data:image/png;base64," + b64(kPng)}},
                                  "done"});
  const auto off = content_parts(parts, Images::Off);
  EXPECT_EQ(off.text, "look:\n\n[image]\n\ndone");
  EXPECT_TRUE(off.images.empty());
  const auto on = content_parts(parts, Images::On);
  EXPECT_EQ(on.text, "look:\n\ndone");
  ASSERT_EQ(on.images.size(), 1u);
  EXPECT_EQ(on.images[0].text_offset, 5u);
  EXPECT_EQ(on.images[0].data, kPng);
  // Nothing decodable: the part still shows as an image.
  EXPECT_EQ(content_parts(Json{{"type", "image"}, {"url", "https://x/y.png"}}, Images::On).text, "[image]");
}

// A marker without "path=" is kept, with only the leading spaces trimmed. An unclosed marker loses
// just its tag, one without ">" is left whole, and adjacent markers are both removed.
TEST(StripImageTags, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"look <image name=[Image #1] path=/tmp/a.png>pasted</image> here", "look  here"},
      {"no markers", "no markers"},
      {"  <image name=[Image #2]>kept</image>", "<image name=[Image #2]>kept</image>"},
      {"a <image name=[Image #3] path=/x.png>unclosed", "a unclosed"},
      {"a <image name=[Image #4 without end", "a <image name=[Image #4 without end"},
      {"<image name=[Image #1] path=p>x</image><image name=[Image #2] path=q>y</image>tail", "tail"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_image_tags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lirn
