#include "lirn/scan/build_index.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/adapters/sqlite_ro.hpp"
#include "lirn/adapters/store_bounds.hpp"
#include "lirn/adapters/store_path.hpp"
#include "lirn/scan/scan_events.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/store/batch.hpp"
#include "lirn/store/bulk_load.hpp"
#include "lirn/store/schema.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

// An index comes to about half the bytes of its sources (JSON-lines records repeat
// their fields, long outputs are clipped: a synthetic 22 MB home gave 6.7 MB). A build
// holds it twice, in the write-ahead log of its one transaction and then in the file
// at the checkpoint, so it needs about its sources' size free, and never less than
// room for the schema and the logs of a small home.
constexpr uint64_t kMinimumFree = uint64_t{16} << 20;

// SQLite's lock bytes in a "-shm" file: eight WAL locks from offset 120, then the byte
// on which every connection using the file holds a shared lock while it is open.
constexpr off_t kShmLockOffset = 120;
constexpr off_t kShmLockBytes = 9;

bool entry_exists(const std::string& path) { return fs::file_info(path, fs::Follow::NoLinks).has_value(); }

std::string folder_of(const std::string& index_path) {
  const std::filesystem::path p(index_path);
  return p.has_parent_path() ? p.parent_path().string() : ".";
}

void remove_companions(const std::string& path) {
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

void stop_if_asked(const ScanEvents& events) {
  if (events.stop_requested()) throw ScanStopped();
}

}  // namespace

namespace build_detail {

uint64_t space_needed(std::span<const AdapterPtr> adapters, const StopCheck& stop) {
  // The sizes listed for each source file: a store lists one per session.
  std::map<std::string, uint64_t> listed;
  for (const auto& adapter : adapters) {
    try {
      adapter->begin_scan(stop);
      for (const auto& ref : adapter->list_session_files()) {
        uint64_t& bytes = listed[store_part(ref.path)];
        bytes += std::min(static_cast<uint64_t>(std::max<int64_t>(ref.size, 0)), UINT64_MAX - bytes);
      }
    } catch (const std::exception&) {
      // The scan reports the listing; the estimate goes without it.
    }
    adapter->end_scan();
  }
  // A listed size is what a store computes (a value its schema declares once may stand
  // in every row), or a file's length (holes and all): a source counts for no more than
  // it holds on disk. A source that is no file (a folder, say) counts as listed.
  uint64_t source_bytes = 0;
  for (const auto& [source, bytes] : listed) {
    const uint64_t held =
        fs::is_regular_file(source) ? static_cast<uint64_t>(held_store_bytes(source, std::nullopt)) : bytes;
    source_bytes += std::min({bytes, held, UINT64_MAX - source_bytes});
  }
  return std::max(kMinimumFree, source_bytes);
}

void check_free_space(const std::string& folder, uint64_t needed, const FreeSpaceProbe& free_space) {
  const auto free = free_space(folder);
  if (!free || *free >= needed) return;
  throw Error(fmt::format("not enough free space for the new index in {}: it needs about {}, {} is free", folder,
                          fs::size_text(needed), fs::size_text(*free)));
}

void checkpoint_fully(const std::string& staging) {
  with_context(fmt::format("failed to finish the new index {}", staging), [&] {
    auto conn = sql::Connection::open(staging, sql::OpenMode::ReadWrite);
    auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt.step() || stmt.int64(0) != 0) throw Error("the index is still in use; its last writes were not saved");
    stmt = sql::Statement();
    conn.close();
    if (const auto wal = fs::file_info(staging + "-wal"); wal && wal->size != 0) {
      throw Error(fmt::format("{}-wal still holds writes", staging));
    }
  });
}

int rename_no_replace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

fs::Fd lock_index_companions(const std::string& index_path) {
  std::vector<std::string> present;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (entry_exists(index_path + suffix)) present.push_back(index_path + suffix);
  }
  const std::string shm = index_path + "-shm";
  if (!entry_exists(shm)) return {};
  const auto refuse = [&](const std::string& why) {
    return Error({fmt::format("{} beside the missing index {} may belong to a running program; not placing a new "
                              "index there",
                              fmt::join(present, " and "), index_path),
                  why});
  };
  fs::Fd fd(::open(shm.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw refuse(fmt::format("cannot open {}: {}", shm, errno_text(errno)));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShmLockOffset;
  lock.l_len = kShmLockBytes;
  if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
    const int err = errno;
    if (err == EACCES || err == EAGAIN) throw refuse(fmt::format("another process holds {} open", shm));
    throw refuse(fmt::format("cannot lock {}: {}", shm, errno_text(err)));
  }
  return fd;
}

Placed put_in_place(const std::string& staging, const std::string& index_path) {
  if (fs::exists(index_path)) return Placed::AlreadyExists;
  // Stale companions would be read as part of the new index; live ones belong to a
  // program that has the index open under this name, and stay.
  const fs::Fd companions = lock_index_companions(index_path);
  remove_companions(index_path);
  if (::link(staging.c_str(), index_path.c_str()) == 0) return Placed::Yes;
  if (errno == EEXIST || fs::exists(index_path)) return Placed::AlreadyExists;
  // Hard links may be unsupported here; a rename that refuses to replace still is safe.
  if (rename_no_replace(staging, index_path) == 0) return Placed::Yes;
  const int err = errno;
  if (err == EEXIST) return Placed::AlreadyExists;
  throw_errno(fmt::format("failed to move {} to {}", staging, index_path), err);
}

}  // namespace build_detail

namespace {

// The build from the staging file's claim to the index name; true when it got the name.
bool build_in_staging(const std::string& index_path, const std::string& folder, ScanEvents& events,
                      const FreeSpaceProbe& free_space, ScanSummary& summary) {
  const Staging staging = Staging::claim(index_path);
  {
    std::shared_ptr<Store> store = Store::open(staging.path());
    std::vector<AdapterPtr> adapters = create_adapter_roster_for(*store).adapters;
    // The estimate and the scan are one scan of the stores: a locked store is waited for
    // and copied once, and each store is listed once.
    const StopCheck stop = [&events] { return events.stop_requested(); };
    const AdapterScanScope scan(adapters, stop);
    const uint64_t needed = build_detail::space_needed(adapters, stop);
    stop_if_asked(events);
    build_detail::check_free_space(folder, needed, free_space);
    const std::string write_context = fmt::format("could not write the new index {} (a build here needs about {} free)",
                                                  staging.path(), fs::size_text(needed));
    // Nobody reads the staging file before it is in place, so the sessions go in as
    // one transaction with full-text settings made for loading, and parsing runs ahead
    // of writing.
    with_context(write_context, [&] {
      auto conn = sql::Connection::open(staging.path(), sql::OpenMode::ReadWrite);
      begin_bulk_load(conn);
    });
    BatchScanWriter writer(store);
    try {
      summary = run_scan(adapters, store, events, ScanMode::Force, writer, Parsing::Ahead);
    } catch (const BatchLost& lost) {
      throw lost.wrap(write_context);
    }
    with_context(write_context, [&] { writer.flush(); });
    stop_if_asked(events);
    with_context(write_context, [&] {
      auto conn = sql::Connection::open(staging.path(), sql::OpenMode::ReadWrite);
      finish_bulk_load(conn);
    });
  }
  stop_if_asked(events);
  build_detail::checkpoint_fully(staging.path());
  stop_if_asked(events);
  return build_detail::put_in_place(staging.path(), index_path) == build_detail::Placed::Yes;
}

}  // namespace

std::optional<BuiltIndex> build_index(const std::string& index_path, ScanEvents& events,
                                      const FreeSpaceProbe& free_space) {
  if (fs::exists(index_path)) return std::nullopt;
  const std::string folder = folder_of(index_path);
  with_context(fmt::format("cannot create the index folder {}", folder),
               [&] { store_detail::create_private_dirs(folder); });
  // Refused now rather than after the whole scan.
  build_detail::lock_index_companions(index_path);
  remove_stale_staging(index_path);
  ScanSummary summary;
  // The staging name and its lock are gone before the index is opened: closing the
  // lock's descriptor would drop this process's SQLite locks on the same file.
  if (!build_in_staging(index_path, folder, events, free_space, summary)) return std::nullopt;
  return BuiltIndex{Store::open_read_only(index_path), summary};
}

}  // namespace lirn
