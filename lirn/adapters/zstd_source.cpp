#include "lirn/adapters/zstd_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/util/error.hpp"

namespace lirn {

ZstdSource::ZstdSource(fs::Fd fd, size_t in_capacity)
    : fd_(std::move(fd)),
      ds_(ZSTD_createDStream()),
      in_buf_(new char[in_capacity == 0 ? 1 : in_capacity]),
      in_cap_(in_capacity == 0 ? 1 : in_capacity) {
  if (!ds_) throw Error("cannot create a zstd decoder");
  const size_t rc = ZSTD_initDStream(ds_.get());
  if (ZSTD_isError(rc)) throw Error(ZSTD_getErrorName(rc));
}

ptrdiff_t ZstdSource::fail() {
  failed_ = true;
  return -1;
}

ptrdiff_t ZstdSource::read(char* buf, size_t n) {
  if (failed_) return -1;
  if (n == 0) return 0;
  for (;;) {
    // The decoder may hold output beyond what the last call had room for, so it is
    // asked again inside a frame even when no input is left.
    if (in_.pos < in_.size || in_frame_) {
      ZSTD_outBuffer out{buf, n, 0};
      const size_t rc = ZSTD_decompressStream(ds_.get(), &out, &in_);
      if (ZSTD_isError(rc)) return fail();
      in_frame_ = rc != 0;
      if (out.pos > 0) return static_cast<ptrdiff_t>(out.pos);
      if (in_.pos < in_.size) continue;
    }
    ssize_t got;
    do {
      got = ::read(fd_.get(), in_buf_.get(), in_cap_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail();
    if (got == 0) return in_frame_ ? fail() : 0;  // the stream ended inside a frame
    in_ = ZSTD_inBuffer{in_buf_.get(), static_cast<size_t>(got), 0};
  }
}

LineReader open_zstd_lines(const std::string& path, size_t capacity, size_t max_line) {
  return LineReader(std::make_unique<ZstdSource>(open_agent_file(path), capacity), capacity, max_line);
}

}  // namespace lirn
