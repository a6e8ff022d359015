// The readers under every JSON-lines adapter: the line reader and the zstd source with
// buffers small enough that the fuzz inputs reach their edges (the adapters read with
// megabyte buffers), and the pruned JSON parser against the reference one.

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz/target.hpp"
#include "lirn/adapters/jsonl.hpp"
#include "lirn/adapters/pruned_json.hpp"
#include "lirn/adapters/zstd_source.hpp"
#include "lirn/util/fs.hpp"

namespace lirn::fuzz {
namespace {

// Hands out the input at most `chunk` bytes a read, then the end, or a read error.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string_view data, size_t chunk, bool fails) : data_(data), chunk_(chunk), fails_(fails) {}
  ptrdiff_t read(char* buf, size_t n) override {
    if (data_.empty()) return fails_ ? -1 : 0;
    n = std::min({n, chunk_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::string_view data_;
  size_t chunk_;
  bool fails_;
};

// Input: the buffer capacity, the read size (the high bit: the stream ends in a read
// error), then the bytes. Every line must come out as the bytes between line feeds; a
// read error drops only the unterminated last line.
void read_lines(std::string_view input) {
  if (input.size() < 2) return;
  const auto capacity = static_cast<uint8_t>(input[0]);
  const auto mode = static_cast<uint8_t>(input[1]);
  const bool fails = (mode & 0x80) != 0;
  input.remove_prefix(2);
  LineReader reader(std::make_unique<ChunkSource>(input, 1 + mode % 64, fails), capacity);
  std::string_view rest = input;
  while (const auto line = reader.next()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos && fails) fault("a line cut short by a read error was handed out");
    if (*line != rest.substr(0, nl)) {
      fault(fmt::format("line {:?} read as {:?}", std::string(rest.substr(0, nl)), std::string(*line)));
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (fails ? rest.find('\n') != std::string_view::npos : !rest.empty()) fault("lines were lost");
  if (reader.failed() != fails) fault("the reader's failed() is wrong");
}

std::vector<std::string> line_seeds() {
  const std::string text = fs::read_file(fixture_path("codex/sessions/custom-name.jsonl"));
  return {std::string("\x10\x03", 2) + text, std::string("\x40\x85", 2) + text, "\x20\x01\n\n{}\r\nno end"};
}

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// What streaming over the whole input at once gives, with output buffers of the size
// the source is read with (zstd decodes a frame in one pass when the buffer can hold it,
// and only that pass checks the frame's declared size): the bytes (up to `limit`) and
// whether the stream is sound (no error, not ending inside a frame).
struct Decoded {
  std::string bytes;
  bool sound = false;
  bool capped = false;
};

Decoded decode_whole(std::string_view compressed, size_t out_size, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> ctx(ZSTD_createDCtx());
  Decoded out;
  std::string buf(out_size, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  size_t rc = 0;  // 0 between frames, else inside one
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(rc)) return out;
    out.bytes.append(buf.data(), o.pos);
    if (out.bytes.size() >= limit) {
      out.capped = true;
      return out;
    }
    if (in.pos == in.size && o.pos == 0 && rc != 0) return out;  // the input ends inside a frame
  }
  out.sound = true;
  return out;
}

// Whether the bytes hold the magic number of a frame of zstd's pre-1.0 formats. zstd
// recognises such a frame only when its magic number arrives in one read, so these
// streams read differently with small buffers, in zstd itself.
bool has_legacy_magic(std::string_view bytes) {
  constexpr std::string_view kTail = "\xB5\x2F\xFD";
  for (size_t at = bytes.find(kTail); at != std::string_view::npos; at = bytes.find(kTail, at + 1)) {
    if (at > 0 && static_cast<uint8_t>(bytes[at - 1]) >= 0x1E && static_cast<uint8_t>(bytes[at - 1]) <= 0x27) {
      return true;
    }
  }
  return false;
}

fs::Fd memory_file(std::string_view bytes) {
  fs::Fd fd(::memfd_create("lirn-fuzz", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    fault("cannot hold the input in a memory file");
  }
  return fd;
}

// Input: the compressed read size, the decompressed read size, then a zstd stream. The
// source must give what streaming the whole input at once gives, and fail exactly when
// that finds the stream damaged or cut inside a frame.
void read_zstd(std::string_view input) {
  if (input.size() < 2) return;
  const size_t in_capacity = static_cast<uint8_t>(input[0]);
  const size_t out_size = 1 + static_cast<uint8_t>(input[1]);
  input.remove_prefix(2);
  if (has_legacy_magic(input)) return;
  constexpr size_t kLimit = 1 << 16;
  const Decoded want = decode_whole(input, out_size, kLimit);
  ZstdSource source(memory_file(input), in_capacity);
  std::string got;
  std::string buf(out_size, '\0');
  ptrdiff_t n = 0;
  while (got.size() < kLimit && (n = source.read(buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
  if (want.capped) return;
  if (want.sound) {
    if (n != 0) fault("a sound stream read as an error");
    if (got != want.bytes) fault("the source's bytes differ from the stream's");
  } else if (n == 0) {
    fault("a damaged or cut stream read as a sound one");
  }
}

std::string zstd_frame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::vector<std::string> zstd_seeds() {
  const std::string text = fs::read_file(fixture_path("dsh/session.jsonl"));
  const std::string frame = zstd_frame(text);
  const std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00" "abc", 11);
  return {std::string("\x07\x0f", 2) + frame, std::string("\x01\x00", 2) + frame + zstd_frame("tail\n"),
          std::string("\x10\x40", 2) + skippable + frame, std::string("\x40\x40", 2) + frame.substr(0, frame.size() - 3)};
}

// The reference value without the members `node` names, as the pruned parser leaves
// them out.
Json pruned(const Json& value, const JsonPrune::Node* node) {
  if (node == nullptr) return value;
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      const auto it = node->children.find(key);
      if (it == node->children.end()) {
        out[key] = item;
      } else if (!it->second.drop) {
        out[key] = pruned(item, &it->second);
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto it = node->children.find("*");
    if (it == node->children.end()) return value;
    Json out = Json::array();
    if (it->second.drop) return out;
    for (const auto& item : value) out.push_back(pruned(item, &it->second));
    return out;
  }
  return value;
}

// Input: a byte whose low bit picks pruning, then one JSON text. The pruned parser must
// accept exactly what the reference parser accepts, with the same value but for the
// members it leaves out; a text it hands to the reference parser (an integer past 64
// bits, a NUL that nlohmann takes for the end, a lone surrogate escape or a number past
// a double, which that parser mends) keeps them, which costs only time.
void parse_pruned(std::string_view input) {
  if (input.empty()) return;
  static const JsonPrune kNothing{};
  static const JsonPrune kSome{{"message", "content", "*", "content"}, {"payload", "output"}, {"drop", "*"}};
  // One parser each for all inputs, as one serves all the lines of a file.
  static PrunedJsonParser parse_all(kNothing), parse_some(kSome);
  const bool some = (input[0] & 1) != 0;
  const JsonPrune& prune = some ? kSome : kNothing;
  PrunedJsonParser& fast = some ? parse_some : parse_all;
  input.remove_prefix(1);
  const auto got = fast.parse(input);
  const auto want = parse_json_line(input);
  if (got.has_value() != want.has_value()) {
    fault(fmt::format("the pruned parser {} a text the reference parser {}", got ? "accepts" : "refuses",
                      want ? "accepts" : "refuses"));
  }
  if (want && *got != *want && *got != pruned(*want, &prune.root())) {
    fault("the pruned parser's value differs: " + dump_json(*got) + " against " + dump_json(*want));
  }
}

// Lines of agent files, each with and without pruning.
std::vector<std::string> json_seeds() {
  std::vector<std::string> seeds;
  for (const char* path : {"claude-code/projects/-home-dev-app/5f0c2a1e-login.jsonl",
                           "codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl"}) {
    const std::string text = fs::read_file(fixture_path(path));
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = std::min(text.find('\n', start), text.size());
      for (const char mode : {'\0', '\1'}) seeds.push_back(mode + text.substr(start, end - start));
      start = end + 1;
    }
  }
  seeds.push_back(std::string(1, '\0') + R"({"n":-0,"u":18446744073709551615,"f":1e-400,"s":"\ud83d\ude00"})");
  seeds.push_back(std::string(1, '\1') + R"({"message":{"content":[{"content":"x","t":"cut \ud83d"}]},"n":-1e400})");
  seeds.push_back(std::string(1, '\0') + R"({"s":"\udc00 \\ud83d \ud83d\u0041","k":[1e400,"1e400"]})");
  return seeds;
}

}  // namespace

std::vector<Target> reader_targets() {
  return {
      {"line-reader", nullptr, &read_lines, &line_seeds},
      {"zstd-source", nullptr, &read_zstd, &zstd_seeds},
      {"pruned-json", nullptr, &parse_pruned, &json_seeds},
  };
}

}  // namespace lirn::fuzz
