#pragma once

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <string>

#include "lirn/adapters/jsonl.hpp"
#include "lirn/util/fs.hpp"

// Streaming zstd decompression as a byte source for the JSON-lines reader.
namespace lirn {

// Decompresses a zstd stream (one or more frames) read from a file descriptor it owns.
// A corrupt frame, or a stream that ends inside a frame, reads as an error (-1), and
// every later read fails too. Not copyable.
class ZstdSource final : public ByteSource {
 public:
  // Reads the compressed bytes `in_capacity` at a time. Throws lirn::Error when the
  // decoder cannot be created.
  ZstdSource(fs::Fd fd, size_t in_capacity);

  ptrdiff_t read(char* buf, size_t n) override;

 private:
  struct FreeDStream {
    void operator()(ZSTD_DStream* ds) const { ZSTD_freeDStream(ds); }
  };

  ptrdiff_t fail();

  fs::Fd fd_;
  std::unique_ptr<ZSTD_DStream, FreeDStream> ds_;
  std::unique_ptr<char[]> in_buf_;
  size_t in_cap_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool in_frame_ = false;  // a frame was begun and not yet finished or flushed
  bool failed_ = false;
};

// A line reader over the zstd-compressed file at `path` that hands out lines of up to
// `max_line` bytes: the file is read through a buffer of `capacity` bytes and the
// decompressed text through another. Opens the file as open_agent_file does and throws
// its lirn::Error when it cannot.
LineReader open_zstd_lines(const std::string& path, size_t capacity, size_t max_line = kMaxLineBytes);

}  // namespace lirn
