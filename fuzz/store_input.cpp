/*
 * Turns one fuzz input into a store's files on disk. split_parts cuts the input into one part per
 * slot. write_store then writes each non-empty part under the root as text, a zstd file or a
 * SQLite database. A SQLite part that does not begin with the file header is run as an SQL script
 * on a new database, under limits on size, attachments, statements and steps. join_parts goes the
 * other way: it joins seed parts and can first turn each one into the file bytes its encoding
 * makes.
 */
#include "fuzz/store_input.hpp"

#include <sqlite3.h>
#include <zstd.h>

#include <filesystem>
#include <system_error>

#include "fuzz/target.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn::fuzz {
namespace {

// The header's trailing NUL is one of its 16 bytes, so the view is built with an explicit length.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::string_view kZstdMagic = "\x28\xB5\x2F\xFD";

// Progress callbacks (each after 1,000 virtual-machine steps) a script may take.
constexpr int kScriptBudget = 2'000;

// Store building needs tables, rows and queries; a script may not reach other files
// (ATTACH, and VACUUM INTO through it) or change the connection's settings (PRAGMA).
int allow_store_building(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA: return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

// SQLite calls this every 1,000 steps, and a nonzero return interrupts the statement. The counter
// is shared by all statements, so a whole script gets about 2,000,000 steps.
int over_budget(void* calls) { return ++*static_cast<int*>(calls) > kScriptBudget; }

void run_script(const std::string& path, std::string_view script) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  sqlite3* db = conn.handle();
  conn.exec("PRAGMA max_page_count = 2048");  // 8 MiB at the default page size
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(db, &allow_store_building, nullptr);
  int calls = 0;
  sqlite3_progress_handler(db, 1'000, &over_budget, &calls);
  try {
    conn.exec(std::string(script));
  } catch (const Error&) {
    // A script stops at its first failing statement; what ran before it stays.
  }
  conn.close();
}

std::string compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(n)) fault(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

void write_part(const std::string& path, Encoding encoding, std::string_view part) {
  switch (encoding) {
    case Encoding::Text: fs::write_file(path, part); return;
    // A part that already starts with the zstd magic is written unchanged, so damaged frames reach
    // the file; any other part is compressed at level 1.
    case Encoding::Zstd: fs::write_file(path, part.starts_with(kZstdMagic) ? std::string(part) : compress(part)); return;
    case Encoding::Sqlite:
      if (part.starts_with(kSqliteHeader)) {
        fs::write_file(path, part);
      } else {
        run_script(path, part);
      }
      return;
  }
}

// The file `encoding` makes of `part`, as bytes.
std::string raw_form(Encoding encoding, const std::string& part) {
  switch (encoding) {
    case Encoding::Text: return part;
    case Encoding::Zstd: return compress(part);
    case Encoding::Sqlite: {
      const std::string path = fs::join(scratch_dir(), "seed.db");
      // The old file is removed first, so the script starts on an empty database rather than the
      // previous seed's.
      std::filesystem::remove(path);
      run_script(path, part);
      std::string bytes = fs::read_file(path);
      std::filesystem::remove(path);
      return bytes;
    }
  }
  return part;
}

}  // namespace

// Gives at most `slots` parts, and text after the last cut is dropped. With a one-byte separator |
// and two slots, "a|b|c" gives "a" and "b". Empty input gives one empty part.
std::vector<std::string_view> split_parts(std::string_view input, size_t slots) {
  std::vector<std::string_view> parts;
  while (parts.size() < slots) {
    const size_t cut = input.find(kPartSeparator);
    parts.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + kPartSeparator.size());
  }
  return parts;
}

void write_store(const std::string& root, std::span<const Slot> slots, std::string_view input) {
  std::error_code ec;
  // The previous input's files go first, so an empty or missing part leaves its slot absent.
  std::filesystem::remove_all(root, ec);
  if (ec) fault("cannot clear " + root + ": " + ec.message());
  std::filesystem::create_directories(root);
  const auto parts = split_parts(input, slots.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].empty()) write_part(fs::join(root, slots[i].path), slots[i].encoding, parts[i]);
  }
}

std::string join_parts(std::span<const Slot> slots, const std::vector<std::string>& parts, bool raw) {
  std::string out;
  // Stops at the shorter of parts and slots. Separators go only between parts, so split_parts
  // recovers non-raw parts that hold no separator.
  for (size_t i = 0; i < parts.size() && i < slots.size(); ++i) {
    if (i > 0) out += kPartSeparator;
    out += raw ? raw_form(slots[i].encoding, parts[i]) : parts[i];
  }
  return out;
}

}  // namespace lirn::fuzz
