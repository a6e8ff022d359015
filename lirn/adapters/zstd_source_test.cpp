/*
 * Tests ZstdSource through the line reader. Text is compressed here with the zstd library, written
 * to a temporary file and read back line by line. The cases cover frames read across many buffer
 * sizes, truncated or damaged input, a line that expands far past the line cap, an empty file and
 * a missing one.
 */
#include "lirn/adapters/zstd_source.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// One frame; with a checksum the decoder can tell a flipped byte from data.
std::string compress(std::string_view text, bool checksum = false) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound gives the worst-case output size, so one ZSTD_compress2 call has room; the
  // string is then cut to the n bytes written.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), text.data(), text.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct ReadResult {
  std::vector<std::string> lines;
  bool failed = false;
};

// Drains the reader completely and records failed() afterwards; capacity sizes both the compressed
// read buffer and the decompressed buffer given to open_zstd_lines.
ReadResult read_all(const std::string& bytes, size_t capacity) {
  fs::TempDir dir("lirn-zstd-");
  const std::string path = dir / "log.zstd";
  fs::write_file(path, bytes);
  LineReader reader = open_zstd_lines(path, capacity);
  ReadResult out;
  while (const auto line = reader.next()) out.lines.emplace_back(*line);
  out.failed = reader.failed();
  return out;
}

std::string many_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  return text;
}

TEST(ZstdSource, DecodesFramesWhateverTheBufferSize) {
  const std::string first = many_lines(500);
  const std::string second = "tail without newline";
  // Two frames back to back read as one stream.
  const std::string bytes = compress(first) + compress(second);
  // Capacities from 16 bytes to 1 MiB place the frame boundary and the line ends at different
  // points within reads; 500 lines from the first frame plus the unterminated tail from the second
  // make 501.
  for (const size_t capacity : {size_t{16}, size_t{100}, size_t{8192}, size_t{1} << 20}) {
    const auto got = read_all(bytes, capacity);
    EXPECT_FALSE(got.failed) << capacity;
    ASSERT_EQ(got.lines.size(), 501u) << capacity;
    EXPECT_EQ(got.lines[499], "line 499 " + std::string(40, 'x'));
    EXPECT_EQ(got.lines[500], second);
  }
}

TEST(ZstdSource, DamagedStreamsFailAfterTheLinesBeforeTheDamage) {
  const std::string good = compress("kept\n");
  const std::string text = many_lines(2000);
  const std::string big = compress(text);
  std::string flipped = compress(text, true);
  // XOR with 0x5a damages a byte mid-frame; because the frame carries a checksum, the decoder can
  // report the damage.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  struct Case {
    const char* name;
    std::string bytes;
    bool exact = true;  // whether every line handed out is undamaged
  };
  const std::vector<Case> cases = {
      {"truncated frame", good + big.substr(0, big.size() / 2)},
      {"cut in the frame header", good + big.substr(0, 3)},
      // Output that reaches the reader before the checksum is met may be damaged.
      {"flipped byte", good + flipped, false},
      {"not zstd after a frame", good + "plain text\n"},
  };
  for (const auto& c : cases) {
    const auto got = read_all(c.bytes, 64);
    EXPECT_TRUE(got.failed) << c.name;
    ASSERT_FALSE(got.lines.empty()) << c.name;
    EXPECT_EQ(got.lines.front(), "kept") << c.name;
    // No partial line is handed out.
    for (size_t i = 1; c.exact && i < got.lines.size(); ++i) {
      EXPECT_EQ(got.lines[i], "line " + std::to_string(i - 1) + " " + std::string(40, 'x')) << c.name;
    }
  }
}

// Passes reads through to another source and remembers the largest read asked for.
class Measuring final : public ByteSource {
 public:
  Measuring(std::unique_ptr<ByteSource> inner, size_t* largest) : inner_(std::move(inner)), largest_(largest) {}
  ptrdiff_t read(char* buf, size_t n) override {
    *largest_ = std::max(*largest_, n);
    return inner_->read(buf, n);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  size_t* largest_;
};

TEST(ZstdSource, ALineThatExpandsPastTheCapIsDroppedWithoutGrowingTheBuffer) {
  // A few hundred compressed bytes that expand to one 32 MiB line.
  const std::string bytes = compress("first\n" + std::string(size_t{32} << 20, 'x') + "\nafter\n");
  // Keeps the compressed input small, so the test is about expansion rather than file size.
  ASSERT_LT(bytes.size(), size_t{64} << 10);
  fs::TempDir dir("lirn-zstd-");
  const std::string path = dir / "log.zstd";
  fs::write_file(path, bytes);
  constexpr size_t kCap = 4096;
  size_t largest = 0;
  // Measuring sits between the reader and ZstdSource and records the largest read asked for; the
  // reader's buffer is 1 MiB but its line cap is 4096.
  LineReader reader(std::make_unique<Measuring>(std::make_unique<ZstdSource>(open_agent_file(path), 4096), &largest),
                    size_t{1} << 20, kCap);
  std::vector<std::string> lines;
  while (const auto line = reader.next()) lines.emplace_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "after"}));
  EXPECT_EQ(reader.too_long(), 1u);
  EXPECT_FALSE(reader.failed());
  // A largest read of at most kCap + 1 shows the reader did not grow its requests toward the 32
  // MiB line it dropped.
  EXPECT_LE(largest, kCap + 1);
}

// An empty file ends outside any frame, so it reads as end of stream, not as failure.
TEST(ZstdSource, EmptyFileIsAnEmptyStream) {
  const auto got = read_all("", 64);
  EXPECT_FALSE(got.failed);
  EXPECT_TRUE(got.lines.empty());
}

TEST(ZstdSource, MissingFileThrows) {
  EXPECT_THROW(open_zstd_lines("/nonexistent/lirn/log.zstd", 64), Error);
}

}  // namespace
}  // namespace lirn
