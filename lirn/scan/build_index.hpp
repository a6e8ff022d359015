#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lirn/adapters/adapter.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/scan/staging.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {

class ScanEvents;
class Store;

// How many bytes may still be written in a folder; none when unknown (no check then).
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::string& folder)>;

struct BuiltIndex {
  std::shared_ptr<Store> store;  // the new index, opened read-only
  ScanSummary summary;           // what the build's scan did, failures included
};

// Builds a complete index at `index_path` when nothing exists there: a forced scan of
// every default adapter into a locked staging file beside it (leftovers of dead builds
// are removed first), which is then linked into
// place without ever replacing an existing file. Returns none when an index already
// exists (nothing is done, or the finished build is discarded). Throws lirn::Error: too
// little free space, live "-wal"/"-shm" files beside a missing index, a lost write
// batch, ScanStopped when `events` asks to stop; no staging file of this build survives
// any way out.
std::optional<BuiltIndex> build_index(const std::string& index_path, ScanEvents& events,
                                      const FreeSpaceProbe& free_space = fs::free_space);

// The steps of build_index that guard the index, exposed for tests.
namespace build_detail {

// Free space a build from these sources needs (see the definition for the estimate).
// The listings it reads end, even inside a store read, once `stop` says so.
uint64_t space_needed(std::span<const AdapterPtr> adapters, const StopCheck& stop = {});

// Throws lirn::Error saying what is needed and what is free when `folder` has less
// than `needed` bytes free.
void check_free_space(const std::string& folder, uint64_t needed, const FreeSpaceProbe& free_space);

// Checkpoints the staging database completely and checks that its "-wal" is empty, so
// the file alone holds every row before it gets the index name. Throws lirn::Error.
void checkpoint_fully(const std::string& staging);

// Renames `from` to `to` unless something exists at `to`: 0, or -1 with errno set
// (EEXIST when `to` exists; EINVAL or ENOSYS where the system cannot promise that).
int rename_no_replace(const std::string& from, const std::string& to);

// Takes SQLite's own locks in the "-shm" beside `index_path` (every connection using
// it holds one of them), so that while the returned descriptor is open nobody starts
// using the "-wal"/"-shm" there. Throws lirn::Error naming them when a process holds
// them; an empty descriptor when there is no "-shm".
fs::Fd lock_index_companions(const std::string& index_path);

enum class Placed { Yes, AlreadyExists };
// Gives the finished staging file the index name, by hard link, else by a rename that
// never replaces; stale "-wal"/"-shm" files of the index path are removed first, live
// ones refused (lock_index_companions). Throws lirn::Error when neither works.
Placed put_in_place(const std::string& staging, const std::string& index_path);

}  // namespace build_detail

}  // namespace lirn
