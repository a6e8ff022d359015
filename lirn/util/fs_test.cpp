#include "lirn/util/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lirn::fs {
namespace {

// A range lands at its own offsets, so that what lies outside it (a hole of a sparse
// copy, say) is left as it is, and a source that ends early ends the copy there.
TEST(CopyRange, CopiesAtTheSameOffsetsAndStopsWhereTheSourceEnds) {
  const struct {
    const char* what;
    int64_t from;
    int64_t to;
    int64_t reached;
    std::string copy;
  } cases[] = {
      {"the whole file", 0, 10, 10, "0123456789"},
      {"a range, the bytes before it left", 4, 7, 7, std::string(4, '\0') + "456"},
      {"past the source's end", 6, 100, 10, std::string(6, '\0') + "6789"},
      {"nothing", 3, 3, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "in", "0123456789");
    Fd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    int64_t at = c.from;
    EXPECT_EQ(copy_range(in.get(), out.get(), at, c.to), 0);
    EXPECT_EQ(at, c.reached);
    out.close();
    EXPECT_EQ(read_file(dir / "out"), c.copy);
  }
}

TEST(CopyRange, GivesTheErrnoOfAFailedWrite) {
  TempDir dir;
  write_file(dir / "in", "0123456789");
  Fd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  Fd read_only(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  int64_t at = 0;
  EXPECT_EQ(copy_range(in.get(), read_only.get(), at, 10), EBADF);
}

}  // namespace
}  // namespace lirn::fs
