#include "lirn/adapters/jsonl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/json_dom.hpp"
#include "lirn/adapters/json_repair.hpp"
#include "lirn/adapters/pruned_json.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/text.hpp"

namespace lirn {
namespace {

class FdSource final : public ByteSource {
 public:
  explicit FdSource(fs::Fd fd) : fd_(std::move(fd)) {}
  ptrdiff_t read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  fs::Fd fd_;
};

}  // namespace

LineReader::LineReader(const std::string& path, size_t capacity, size_t max_line)
    : LineReader(open_agent_file(path), capacity, max_line) {}

LineReader::LineReader(fs::Fd fd, size_t capacity, size_t max_line)
    : LineReader(std::make_unique<FdSource>(std::move(fd)), capacity, max_line) {}

LineReader::LineReader(std::unique_ptr<ByteSource> source, size_t capacity, size_t max_line)
    : source_(std::move(source)), max_line_(max_line) {
  // One byte past the longest line is room enough to see its line feed.
  if (max_line_ < capacity) capacity = max_line_ + 1;
  cap_ = capacity < 16 ? 16 : capacity;
  buf_.reset(static_cast<char*>(std::malloc(cap_ + kLinePadding)));
  if (!buf_) throw std::bad_alloc();
}

bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) {
    // One line fills the whole buffer: grow it, a line may be tens of megabytes.
    // realloc moves big blocks by remapping pages rather than copying them. next()
    // drops a line longer than max_line_ before the buffer outgrows max_line_ + 1.
    const size_t grown = cap_ <= max_line_ / 2 ? cap_ * 2 : max_line_ + 1;
    char* bigger = static_cast<char*>(std::realloc(buf_.get(), grown + kLinePadding));
    if (bigger == nullptr) throw std::bad_alloc();
    (void)buf_.release();
    buf_.reset(bigger);
    cap_ = grown;
  }
  const ptrdiff_t n = source_->read(buf_.get() + end_, cap_ - end_);
  if (n > 0) {
    end_ += static_cast<size_t>(n);
    return true;
  }
  eof_ = true;
  if (n < 0) {
    failed_ = true;
    end_ = begin_;  // a partly read line is not handed out
  }
  return false;
}

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    if (scan_ < begin_) scan_ = begin_;
    if (const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      const std::string_view line(buf_.get() + begin_, at - begin_);
      begin_ = scan_ = at + 1;
      if (line.size() <= max_line_) return line;
      ++too_long_;  // a buffer bigger than the cap held it whole
      continue;
    }
    scan_ = end_;
    if (end_ - begin_ > max_line_) {
      drop_line();
      continue;
    }
    if (eof_ || !fill()) {
      if (begin_ == end_) return std::nullopt;
      const std::string_view line(buf_.get() + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return line;
    }
  }
}

void LineReader::drop_line() {
  ++too_long_;
  for (;;) {
    begin_ = scan_ = end_;  // no line feed before end_
    if (eof_ || !fill()) return;
    if (const void* nl = std::memchr(buf_.get() + begin_, '\n', end_ - begin_)) {
      begin_ = scan_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      return;
    }
  }
}

std::optional<Json> parse_json_line(std::string_view line, MendedStrings* mended) {
  if (auto out = json_dom::parse_written(line)) return out;
  // nlohmann cannot resume after what it refuses, so a refused text is read again as
  // the mend reads it: a lone surrogate escape, a string that is not UTF-8 or a number
  // past a double are mended, and a text refused for another reason is refused again.
  // Only refused texts pay for that pass, and it copies nothing.
  return json_dom::parse_mended(line, mended);
}

std::optional<Json> read_json_side_file(const std::string& path, MendedStrings* mended) {
  try {
    return parse_json_line(read_agent_side_file(path), mended);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_json_side_file(const std::string& path, std::vector<UnreadablePath>& unreadable,
                                        MendedStrings* mended) {
  std::optional<std::string> text;
  try {
    text = read_side_file_if_there(path);
  } catch (const std::exception& e) {
    unreadable.push_back({path, e.what()});
  }
  if (!text) return std::nullopt;
  return parse_json_line(*text, mended);
}

static_assert(PrunedJsonParser::kPadding <= kLinePadding);

JsonlReader::JsonlReader(const std::string& path) : lines_(path) {}
JsonlReader::JsonlReader(fs::Fd fd) : lines_(std::move(fd)) {}
JsonlReader::JsonlReader(LineReader lines) : lines_(std::move(lines)) {}
JsonlReader::JsonlReader(const std::string& path, const JsonPrune& prune) : JsonlReader(LineReader(path), prune) {}

JsonlReader::JsonlReader(LineReader lines, const JsonPrune& prune)
    : lines_(std::move(lines)), pruned_(std::make_unique<PrunedJsonParser>(prune)) {}

JsonlReader::~JsonlReader() = default;
JsonlReader::JsonlReader(JsonlReader&&) noexcept = default;

bool JsonlReader::next(Json& record) {
  while (!done_) {
    const auto line = lines_.next();
    if (!line) {
      done_ = true;
      if (lines_.failed()) ++skipped_;
      break;
    }
    const std::string_view body = text::trim(*line);
    if (body.empty()) continue;
    if (auto parsed = pruned_ ? pruned_->parse_padded(body, &mended_) : parse_json_line(body, &mended_)) {
      record = std::move(*parsed);
      return true;
    }
    ++skipped_;
  }
  return false;
}

}  // namespace lirn
