/*
 * Exercises LineReader, JsonlReader and read_json_side_file on files in a temporary folder and on
 * two in-memory ByteSource fakes. read_all drains a reader into a Read, and the table tests push
 * each case through it. TrickleSource hands out three bytes per read and can fail once its text
 * runs out, which checks short reads and the single count for an error. MeasuringSource records
 * the largest read it was asked for, which bounds how far the reader's buffer grew.
 */
#include "lirn/adapters/jsonl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lirn/util/error.hpp"

namespace lirn {
namespace {

// skipped is taken only after next() has returned false, so it includes the single count a failing
// read adds at the end.
struct Read {
  std::vector<Json> records;
  uint32_t skipped = 0;
};

// Each record is copied into the vector because next() moves the following record into the same
// rec object.
Read read_all(const std::string& path) {
  Read out;
  JsonlReader reader(path);
  Json rec;
  while (reader.next(rec)) out.records.push_back(rec);
  out.skipped = reader.skipped();
  return out;
}

// Traced cases: "truncated last line" hands out the last line without a line feed, it fails to
// parse, and it is skipped once. A byte that is not UTF-8 inside a string is mended, but one
// outside a string is refused again. The unicode white space case expects text::trim to strip
// U+00A0 and U+2003 so the record still parses.
TEST(JsonlReader, SkipsAndCountsDamagedLines) {
  struct Case {
    const char* what;
    std::string content;
    size_t records;
    uint32_t skipped;
  };
  const Case cases[] = {
      {"blank lines are not counted", "{\"a\":1}\n\n   \n\t\r\n{\"a\":2}\n", 2, 0},
      {"crlf endings", "{\"a\":1}\r\n{\"a\":2}\r\n", 2, 0},
      {"final line without line feed", "{\"a\":1}\n{\"a\":2}", 2, 0},
      {"truncated last line", "{\"a\":1}\n{\"a\":", 1, 1},
      {"bad json", "{\"a\":1}\nnot json\n{\"a\":2}\n", 2, 1},
      {"invalid utf-8 in a string reads as U+FFFD", "{\"a\":\"caf\xE9\"}\n{\"a\":2}\n", 2, 0},
      {"invalid utf-8 outside strings", "{\"a\":1}\xE9\n{\"a\":2}\n", 1, 1},
      {"trailing garbage", "{\"a\":1} x\n", 0, 1},
      {"two values on a line", "{\"a\":1}{\"a\":2}\n", 0, 1},
      {"empty file", "", 0, 0},
      {"unicode white space around a record", "\u00a0{\"a\":1}\u2003\n", 1, 0},
      {"lone surrogate escapes are valid JSON", "{\"a\":\"cut \\ud83d\"}\n{\"\\udc00\":1}\n", 2, 0},
      {"a number past a double is valid JSON", "{\"a\":1e400,\"b\":-1e400}\n", 1, 0},
  };
  fs::TempDir dir;
  for (const auto& c : cases) {
    // The same path serves every case, so each case's content replaces the one before.
    const std::string path = dir / "f.jsonl";
    fs::write_file(path, c.content);
    const auto read = read_all(path);
    EXPECT_EQ(read.records.size(), c.records) << c.what;
    EXPECT_EQ(read.skipped, c.skipped) << c.what;
  }
}

// The 5 MiB blob line is far longer than the default 1 MiB buffer, so fill() must double it (1, 2,
// 4, then 8 MiB). The 3000 short lines after it check that reading goes on correctly after the
// growth. That gives 1 + 1 + 3000 = 3002 records.
TEST(JsonlReader, ReadsLinesFarLongerThanItsBuffer) {
  fs::TempDir dir;
  const std::string big(5 << 20, 'b');
  std::string content = "{\"n\":1}\n{\"blob\":\"" + big + "\"}\n";
  for (int i = 0; i < 3000; ++i) content += "{\"n\":" + std::to_string(i) + "}\n";
  fs::write_file(dir / "big.jsonl", content);
  const auto read = read_all(dir / "big.jsonl");
  ASSERT_EQ(read.records.size(), 3002u);
  EXPECT_EQ(read.records[1]["blob"].get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(read.records.back()["n"], 2999);
  EXPECT_EQ(read.skipped, 0u);
}

// ok nests exactly kMaxJsonDepth deep and must parse. deep opens 200000 arrays and must be
// refused, not crash. Of the three lines, two are records and one is skipped.
TEST(JsonlReader, RefusesNestingThatWouldExhaustTheStack) {
  fs::TempDir dir;
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string deep(200000, '[');
  fs::write_file(dir / "deep.jsonl", ok + "\n" + deep + "\n{\"a\":1}\n");
  const auto read = read_all(dir / "deep.jsonl");
  EXPECT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.skipped, 1u);
}

TEST(JsonlReader, ReadErrorCountsOnceAndEnds) {
  fs::TempDir dir;
  // read() on a folder fails every time; the reader must still end.
  JsonlReader reader(fs::Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)));
  // The first next() hits the failed read, which sets done_ and counts once. The second next()
  // returns at once, so the count stays at 1.
  Json rec;
  EXPECT_FALSE(reader.next(rec));
  EXPECT_FALSE(reader.next(rec));
  EXPECT_EQ(reader.skipped(), 1u);
}

// Hands out its text a few bytes at a time, then fails (or ends) on every later read.
class TrickleSource final : public ByteSource {
 public:
  TrickleSource(std::string text, bool fail_at_end) : text_(std::move(text)), fail_(fail_at_end) {}
  // At most three bytes per call. Once the text is used up, every call returns -1 (fail_) or 0.
  // calls counts every call, failed ones included.
  ptrdiff_t read(char* buf, size_t n) override {
    ++calls;
    if (pos_ == text_.size()) return fail_ ? -1 : 0;
    const size_t k = std::min({n, size_t{3}, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return static_cast<ptrdiff_t>(k);
  }
  int calls = 0;

 private:
  std::string text_;
  size_t pos_ = 0;
  bool fail_;
};

// The buffer starts at 16 bytes and the default cap stays in force. The 111-byte long line
// ({"long":" is 9 bytes, then 100 x's, then 2) makes fill() double the buffer to 32, 64 and then
// 128 bytes.
TEST(JsonlReader, ShortReadsAndAFailingSource) {
  const std::string text = "{\"a\":1}\n{\"long\":\"" + std::string(100, 'x') + "\"}\n{\"partial\":";
  auto source = std::make_unique<TrickleSource>(text, true);
  TrickleSource* raw = source.get();
  JsonlReader reader(LineReader(std::move(source), 16));
  Json rec;
  ASSERT_TRUE(reader.next(rec));
  EXPECT_EQ(rec["a"], 1);
  ASSERT_TRUE(reader.next(rec));
  EXPECT_EQ(rec["long"].get_ref<const std::string&>().size(), 100u);
  // The failing read sets end_ back to begin_, so "{"partial":" is never parsed. It counts through
  // failed() rather than as bad JSON.
  EXPECT_FALSE(reader.next(rec));  // the partial line is dropped with the error
  const int calls = raw->calls;
  EXPECT_FALSE(reader.next(rec));
  EXPECT_EQ(raw->calls, calls);  // no read after the failure
  EXPECT_EQ(reader.skipped(), 1u);

  // This source ends cleanly with 0, so the final line without a line feed is handed out and
  // nothing is skipped.
  JsonlReader ending(LineReader(std::make_unique<TrickleSource>("{\"a\":1}\n{\"b\":2}", false), 16));
  int records = 0;
  while (ending.next(rec)) ++records;
  EXPECT_EQ(records, 2);
  EXPECT_EQ(ending.skipped(), 0u);
}

// Hands out its text in reads of up to `chunk` bytes and remembers the largest read
// asked for, which is the room the reader's buffer had.
class MeasuringSource final : public ByteSource {
 public:
  MeasuringSource(std::string text, size_t chunk, size_t* largest)
      : text_(std::move(text)), chunk_(chunk), largest_(largest) {}
  // n is the free room cap_ - end_ in the reader's buffer. Its maximum is therefore at most the
  // buffer's size. A read past the end returns 0 because k is 0.
  ptrdiff_t read(char* buf, size_t n) override {
    *largest_ = std::max(*largest_, n);
    const size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return static_cast<ptrdiff_t>(k);
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t* largest_;
};

// Each case has its own max_line, and the constructor clamps the buffer to max_line + 1 (but never
// below 16). So a 32-byte cap gives a 33-byte buffer, whichever capacity is asked for.
TEST(JsonlReader, PassesOverLinesLongerThanTheCap) {
  // A record of exactly `size` bytes.
  const auto record = [](size_t size) {
    // The lambda inserts size - 8 x's between the quotes of the 8-byte {"x":""}. record(32)
    // therefore holds 24 x's, which is `full`.
    std::string r = "{\"x\":\"\"}";
    return r.insert(6, size - r.size(), 'x');
  };
  struct Case {
    const char* what;
    size_t max_line;
    std::string content;
    std::vector<Json> records;
    uint32_t skipped;
  };
  const Json one{{"a", 1}}, two{{"a", 2}}, full{{"x", std::string(24, 'x')}};
  // Traced case: with max_line 8 the buffer is still 16 bytes. So the 9-byte {"a":222} fits whole,
  // its line feed is found, and next() drops it through its too_long_ branch rather than through
  // drop_line().
  const Case cases[] = {
      {"a line one byte over the cap, then more lines", 32, record(33) + "\n{\"a\":1}\n{\"a\":2}\n", {one, two}, 1},
      {"a line exactly at the cap", 32, "{\"a\":1}\n" + record(32) + "\n{\"a\":2}\n", {one, full, two}, 0},
      {"a last line at the cap without a line feed", 32, "{\"a\":1}\n" + record(32), {one, full}, 0},
      {"a line many buffers long", 32, "{\"a\":1}\n" + record(100000) + "\n{\"a\":2}\n", {one, two}, 1},
      {"two long lines in a row", 32, record(50) + "\n" + record(70) + "\n{\"a\":2}\n", {two}, 2},
      {"a long last line without a line feed", 32, "{\"a\":1}\n" + record(5000), {one}, 1},
      {"a long line that is not JSON counts once", 32, std::string(300, '[') + "\n{\"a\":1}\n", {one}, 1},
      {"a cap below the smallest buffer", 8, "{\"a\":1}\n{\"a\":222}\n{\"a\":2}\n", {one, two}, 1},
  };
  for (const auto& c : cases) {
    // Both the small 16-byte and the default capacity run with 5-byte and 1 MiB reads. Every case
    // should give the same result however the bytes arrive.
    for (const size_t capacity : {size_t{16}, kLineBufferBytes}) {
      for (const size_t chunk : {size_t{5}, size_t{1} << 20}) {
        size_t largest = 0;
        JsonlReader reader(
            LineReader(std::make_unique<MeasuringSource>(c.content, chunk, &largest), capacity, c.max_line));
        std::vector<Json> got;
        Json rec;
        while (reader.next(rec)) got.push_back(rec);
        EXPECT_EQ(got, c.records) << c.what << " / " << capacity << " / " << chunk;
        EXPECT_EQ(reader.skipped(), c.skipped) << c.what << " / " << capacity << " / " << chunk;
        // The buffer never grows past one byte more than the cap (16 bytes at least).
        EXPECT_LE(largest, std::max<size_t>(c.max_line + 1, 16)) << c.what << " / " << capacity;
      }
    }
  }
}

// The Error that open_agent_file throws carries the system's text for the error number.
TEST(JsonlReader, MissingFileThrowsTheSystemText) {
  try {
    JsonlReader reader("/nonexistent/lirn/file.jsonl");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

// LineReader itself keeps empty lines; only JsonlReader passes over blank ones. The last line,
// which has no line feed, is still handed out.
TEST(LineReader, HandsOutEveryLineOnce) {
  fs::TempDir dir;
  fs::write_file(dir / "l.txt", "a\n\nb\nlast");
  LineReader lines(dir / "l.txt");
  std::vector<std::string> got;
  while (const auto line = lines.next()) got.emplace_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_FALSE(lines.failed());
}

// A side file must hold exactly one JSON text. The surrogate case expects the UTF-8 bytes of
// U+FFFD, and 1e400 is expected to read as null.
TEST(ReadJsonSideFile, OneDocumentOrNone) {
  fs::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<Json> doc;
  };
  const Case cases[] = {
      {"an object", R"({"a":1})", Json{{"a", 1}}},
      {"with white space around", " [1, 2]\n", Json::array({1, 2})},
      {"a lone surrogate and a number past a double", R"({"t":"\udc00","n":1e400})",
       Json{{"t", "\xEF\xBF\xBD"}, {"n", nullptr}}},
      {"two documents", "{}\n{}\n", std::nullopt},
      {"not JSON", "{\"a\":", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "side.json";
    ::unlink(path.c_str());
    if (c.content) fs::write_file(path, *c.content);
    EXPECT_EQ(read_json_side_file(path), c.doc) << c.name;
  }
  EXPECT_EQ(read_json_side_file(dir.path()), std::nullopt) << "a folder";
  // A named pipe with no writer must give none instead of hanging the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(read_json_side_file(dir / "pipe.json"), std::nullopt) << "a named pipe, read without blocking";
}

}  // namespace
}  // namespace lirn
