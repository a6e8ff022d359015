#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/model/records.hpp"

namespace lirn {
class Store;
class ScanWriter;
}  // namespace lirn

// One session source to parse and write, split into a parse stage and a write stage.
// The parse stage only reads (adapters, tombstones), so a caller may prepare the next
// item while the previous one is written without changing any result.
namespace lirn::scan_detail {

struct Alternate {
  size_t adapter_ix = 0;
  SessionFileRef file;
  // The index holds the session from exactly this source, unchanged since it was
  // written, so falling back to it needs no parse and no write.
  bool indexed = false;
};

struct WorkItem {
  std::optional<SessionMeta> quick;
  SessionFileRef file;
  std::vector<Alternate> alternates;  // other sources of the same session, newest first
  size_t adapter_ix = 0;
  std::string key;  // the session key the listing gives its sources
};

enum class ItemOutcome {
  Hidden,  // the parsed session's key is hidden: nothing to write, no progress report
  Write,   // meta and units are to be written
  Kept,    // succeeded without a write
  Failed,
};

struct PreparedItem {
  ItemOutcome outcome = ItemOutcome::Failed;
  bool parsed = false;  // some source of the item parsed (a Failed outcome then means the index could not be checked)
  SessionMeta meta;
  std::vector<IndexUnit> units;
  int64_t mtime = 0;
  std::string path;       // the source that was parsed
  bool fallback = false;  // the source is an alternate
  std::vector<std::string> reports;  // "[scanner] " lines of the parse stage, in order
  std::vector<UnreadablePath> unreadable;  // side files of the written session that could not be read
  std::string parse_error;           // why the item's first source failed to parse, if it did
  size_t alternates_tried = 0;       // the item's alternates parsed or found indexed, in order
};

// Parses the item's source, or its alternates when that fails. Never throws for a
// failed parse or tombstone check: those become report lines and the Failed outcome.
PreparedItem prepare_item(std::span<const AdapterPtr> adapters, Store& store, const WorkItem& item);

// What committing one item did.
enum class Committed {
  Written,
  Unchanged,    // nothing to write: the key is hidden, or the index already holds this session
  Superseded,   // the write was skipped: the index holds the key from a newer source
  ParseFailed,  // no source parsed
  WriteFailed,  // the write failed, or the index could not be checked before it
};

// Prints the parse stage's reports, then writes. Rethrows BatchLost: after it, no
// later write can succeed.
Committed commit_item(PreparedItem& prepared, ScanWriter& writer);

// Whether `key` is hidden; none when the check failed, with a report line naming
// `path` appended to `reports`.
std::optional<bool> key_hidden(Store& store, const std::string& key, const std::string& path,
                               std::vector<std::string>& reports);

}  // namespace lirn::scan_detail
