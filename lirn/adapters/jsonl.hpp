#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/adapters/json_repair.hpp"
#include "lirn/model/records.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/json.hpp"

// The JSON-lines reader every JSON-lines adapter parses its files with.
namespace lirn {

class JsonPrune;
class PrunedJsonParser;

// Where a LineReader gets its bytes (a file, a decompressor).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `n` bytes of `buf`; the count read, 0 at the end, or -1 on an error.
  virtual ptrdiff_t read(char* buf, size_t n) = 0;
};

inline constexpr size_t kLineBufferBytes = size_t{1} << 20;
// The longest line a LineReader hands out by default. A tiny compressed file can
// expand to a line of many gigabytes; a cap keeps the buffer from following it.
inline constexpr size_t kMaxLineBytes = size_t{256} << 20;
// Readable bytes kept after the end of the data in a LineReader's buffer, so a line
// can be handed to a parser that reads a little past the end of its input.
inline constexpr size_t kLinePadding = 64;

// Splits a byte stream into lines with large reads. The buffer grows to hold the
// longest line up to `max_line` bytes; a longer line is passed over up to its line feed
// and counted in too_long(), and reading goes on with the next line. A final line
// without a line feed is read; a read error ends the stream. Not copyable.
class LineReader {
 public:
  // Opens `path` as open_agent_file does; throws its lirn::Error when it cannot.
  explicit LineReader(const std::string& path, size_t capacity = kLineBufferBytes,
                      size_t max_line = kMaxLineBytes);
  explicit LineReader(fs::Fd fd, size_t capacity = kLineBufferBytes, size_t max_line = kMaxLineBytes);
  explicit LineReader(std::unique_ptr<ByteSource> source, size_t capacity = kLineBufferBytes,
                      size_t max_line = kMaxLineBytes);

  // The next line without its line feed, valid until the next call and followed in
  // memory by at least kLinePadding readable bytes; none at the end.
  std::optional<std::string_view> next();
  // Whether reading stopped on an error rather than at the end of the stream.
  bool failed() const { return failed_; }
  // How many lines longer than the cap were passed over.
  uint32_t too_long() const { return too_long_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  bool fill();
  void drop_line();

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<char, Free> buf_;  // malloc'd: realloc can grow it in place
  size_t cap_ = 0;
  size_t max_line_ = 0;
  size_t begin_ = 0;  // first byte not yet handed out
  size_t scan_ = 0;   // bytes before this were searched for a line feed already
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  bool failed_ = false;
  uint32_t too_long_ = 0;
};

// Nesting deeper than this makes a line unparsable (it would exhaust the stack of the
// recursive code that walks records).
inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON text; none when it is not valid JSON or is nested deeper than
// kMaxJsonDepth. A lone surrogate escape and bytes that are not UTF-8 inside a string
// read as U+FFFD, a number too large for a double as null (see MendedText); the strings
// so rewritten are added to `mended` when it is given.
std::optional<Json> parse_json_line(std::string_view line, MendedStrings* mended = nullptr);

// The JSON document of a side file read as read_agent_side_file reads it; none when the
// file cannot be read or does not hold one JSON text.
std::optional<Json> read_json_side_file(const std::string& path, MendedStrings* mended = nullptr);
// The same; a side file that is there but cannot be read is added to `unreadable` with
// why (an absent one, or one that holds no JSON text, is not).
std::optional<Json> read_json_side_file(const std::string& path, std::vector<UnreadablePath>& unreadable,
                                        MendedStrings* mended = nullptr);

// Reads a JSON-lines file record by record. Blank lines are passed over; a line that is
// not valid JSON, or is longer than the LineReader's cap, is counted in skipped() and
// passed over; a read error is counted once and ends the file, so a reader that keeps
// failing always ends.
class JsonlReader {
 public:
  explicit JsonlReader(const std::string& path);
  explicit JsonlReader(fs::Fd fd);
  explicit JsonlReader(LineReader lines);
  // Records come with the members `prune` names left out (read faster; the same
  // lines are counted as skipped). `prune` must outlive the reader.
  JsonlReader(LineReader lines, const JsonPrune& prune);
  JsonlReader(const std::string& path, const JsonPrune& prune);
  ~JsonlReader();
  JsonlReader(JsonlReader&&) noexcept;

  // Moves the next record into `record`; false at the end.
  bool next(Json& record);
  uint32_t skipped() const { return skipped_ + lines_.too_long(); }
  // The strings the mend rewrote in the records read so far.
  const MendedStrings& mended() const { return mended_; }

 private:
  LineReader lines_;
  std::unique_ptr<PrunedJsonParser> pruned_;
  MendedStrings mended_;
  uint32_t skipped_ = 0;
  bool done_ = false;
};

// Hands every record of `reader` to `parser.record(Json&)` in order, then gives what
// `parser.finish(n)` gives for the n lines the reader skipped.
template <class Parser>
auto read_records(JsonlReader& reader, Parser& parser) {
  Json record;
  while (reader.next(record)) parser.record(record);
  return parser.finish(reader.skipped());
}

}  // namespace lirn
