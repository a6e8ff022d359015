#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/store_bounds.hpp"
#include "lirn/model/records.hpp"

namespace lirn {

class AgentAdapter;
using AdapterPtr = std::unique_ptr<AgentAdapter>;

// What a listing could not read, kept apart from what is simply not there: a scan
// keeps the indexed sessions of a source named here instead of removing them.
class ListingReport {
 public:
  // A root folder, a folder below it, a file, a store, or one store-backed session path;
  // every indexed source it owns (as path_owns decides) is kept.
  using Unreadable = UnreadablePath;

  void unreadable(std::string path, std::string error) { unreadable_.push_back({std::move(path), std::move(error)}); }
  // A row that could not be read and that names no session path of its own.
  void skipped_row() { ++skipped_rows_; }

  const std::vector<Unreadable>& unreadable() const { return unreadable_; }
  size_t skipped_rows() const { return skipped_rows_; }

 private:
  std::vector<Unreadable> unreadable_;
  size_t skipped_rows_ = 0;
};

// The interface every agent store is read through. Operations are const: an adapter
// that keeps caches or per-scan context guards that state itself, so one adapter can
// serve the scan and transcript readers in turn. Parse operations throw lirn::Error.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  virtual AgentId agent() const = 0;
  // The remote host this adapter reads for; "" on this machine.
  virtual std::string host() const;
  // True when one of data_roots() exists (file or folder).
  virtual bool detect() const;
  // Every session source found now. A root, folder, store or row that exists but
  // cannot be read goes into `report`, never silently into a shorter list.
  virtual std::vector<SessionFileRef> list_session_files(ListingReport& report) const = 0;
  // The same, for callers that do not need to tell unreadable from empty.
  std::vector<SessionFileRef> list_session_files() const;
  // The reference of one source path; none when it is not a session source here.
  virtual std::optional<SessionFileRef> file_ref(const std::string& path) const;
  // Metadata by source path, read without parsing transcripts; none without a shortcut.
  virtual std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const;
  virtual SessionMeta merge_quick_meta(SessionMeta meta, const SessionMeta& quick) const;
  virtual ParsedSession parse_session(const SessionFileRef& ref) const = 0;
  virtual ParsedTranscript parse_transcript(const SessionFileRef& ref) const = 0;
  virtual std::vector<TranscriptMessage> load_sidechain(const SessionFileRef& ref, const std::string& sidechain_id) const;
  virtual std::vector<std::string> session_paths(const SessionMeta& meta) const;
  // A scan begins; its reads end, even inside a store read, once `stop` says so. One
  // begun before the last has ended goes on with it: its stores stay open (or copied) once.
  virtual void begin_scan(const StopCheck& stop) const;
  // The scan begun by begin_scan() has ended, however it ended: release what was held
  // for it (open stores, copies) once the outermost one has. Never throws.
  virtual void end_scan() const;
  virtual bool manages_parent_links() const;
  // (child key, parent key) pairs the adapter sees in its store now.
  virtual std::vector<std::pair<std::string, std::string>> parent_links() const;
  virtual bool is_parent_link_event(const std::string& path) const;
  virtual std::vector<std::string> data_roots() const = 0;
  virtual std::vector<std::string> watch_paths() const;
  // A new adapter of the same kind reading the store at `root`; never fails.
  virtual AdapterPtr with_custom_root(const std::string& root) const = 0;
  virtual bool supports_individual_root_removal() const;
  // A new adapter without the given roots; none when it cannot do without them.
  virtual std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const;
};

}  // namespace lirn
