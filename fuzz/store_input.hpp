#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Turning one fuzz input into the files of a small agent store.
namespace lirn::fuzz {

// How one part of an input becomes a file.
enum class Encoding {
  Text,    // the bytes as they are
  Zstd,    // one zstd frame of the bytes; bytes that already begin with a frame are kept
  Sqlite,  // a database: bytes that begin with SQLite's header are the file, anything
           // else is SQL run into a new database (bounded in time and size, no ATTACH)
};

// One file of the store, relative to its root.
struct Slot {
  std::string_view path;
  Encoding encoding = Encoding::Text;
};

// Separates the parts of an input, one part per slot in order.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

// The input's parts for `slots` slots: parts past the last slot are ignored, and a slot
// without a part, or with an empty one, gets no file.
std::vector<std::string_view> split_parts(std::string_view input, size_t slots);

// Replaces everything under `root` with the files the input's parts describe.
void write_store(const std::string& root, std::span<const Slot> slots, std::string_view input);

// A seed input: the parts joined with the separator. With `raw`, Sqlite parts become
// the database file their SQL builds and Zstd parts their frame, so a seed of either
// form is there for the fuzzer to mutate.
std::string join_parts(std::span<const Slot> slots, const std::vector<std::string>& parts, bool raw);

}  // namespace lirn::fuzz
