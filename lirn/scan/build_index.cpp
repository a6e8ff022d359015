#include "lirn/scan/build_index.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lirn/adapters/roster.hpp"
#include "lirn/scan/scan_writer.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"

namespace lirn {
namespace {

bool exists(const std::string& path) { return fs::file_info(path).has_value(); }

void remove_companions(const std::string& path) {
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

}  // namespace

namespace build_detail {

void checkpoint_fully(const std::string& staging) {
  with_context("failed to finish the new index", [&] {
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

Placed put_in_place(const std::string& staging, const std::string& index_path) {
  // Stale companions of an earlier index would be read as part of the new one.
  if (exists(index_path)) return Placed::AlreadyExists;
  remove_companions(index_path);
  if (::link(staging.c_str(), index_path.c_str()) == 0) return Placed::Yes;
  if (errno == EEXIST || exists(index_path)) return Placed::AlreadyExists;
  // Hard links may be unsupported here; a rename that refuses to replace still is safe.
  if (rename_no_replace(staging, index_path) == 0) return Placed::Yes;
  const int err = errno;
  if (err == EEXIST) return Placed::AlreadyExists;
  throw_errno(fmt::format("failed to move {} to {}", staging, index_path), err);
}

}  // namespace build_detail

void Staging::clear(const std::string& path) {
  ::unlink(path.c_str());
  remove_companions(path);
}

std::string staging_path_for(const std::string& index_path) {
  return fmt::format("{}.build-{}", index_path, ::getpid());
}

std::optional<std::shared_ptr<Store>> build_index(const std::string& index_path, ScanEvents& events) {
  if (exists(index_path)) return std::nullopt;
  const std::string staging_path = staging_path_for(index_path);
  Staging::clear(staging_path);
  Staging staging(staging_path);
  {
    std::shared_ptr<Store> store = Store::open(staging.path());
    std::vector<AdapterPtr> adapters = create_adapter_roster_for(*store).adapters;
    // Nobody reads the staging file before it is in place, so the sessions go in as
    // one transaction, and parsing runs ahead of writing.
    BatchScanWriter writer(store);
    run_scan(adapters, store, events, ScanMode::Force, writer, Parsing::Ahead);
    writer.flush();
  }
  build_detail::checkpoint_fully(staging.path());
  if (build_detail::put_in_place(staging.path(), index_path) == build_detail::Placed::AlreadyExists) {
    return std::nullopt;
  }
  return Store::open_read_only(index_path);
}

}  // namespace lirn
