#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/opencode/parse.hpp"
#include "lirn/adapters/opencode/rows.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// Reads OpenCode's SQLite stores, read-only. Each session is named by a store-backed
// path "<db path>#<session id>". Root-session rows are cached per store and read again
// when the store or its "-wal" file changes; each cache guards itself. A scan opens
// each store once.
class OpencodeAdapter final : public AgentAdapter {
 public:
  using Rows = std::shared_ptr<const opencode::OcRows>;

  // One store: its path (which need not exist), its row cache and its message order.
  struct OcDb {
    std::string path;
    std::unique_ptr<MtimeCache<Rows>> cache = std::make_unique<MtimeCache<Rows>>();
    std::unique_ptr<opencode::MessageOrder> order = std::make_unique<opencode::MessageOrder>();

    // The store's root-session rows, read through `stores`; none when there is no
    // store. Throws lirn::Error when it cannot be opened or queried.
    std::optional<Rows> rows(StoreHandles& stores) const;
  };

  // The stores found from the agent home, XDG_DATA_HOME and OPENCODE_DB.
  OpencodeAdapter();
  // Exactly these stores, made absolute, in order (duplicates are dropped), with empty
  // caches.
  explicit OpencodeAdapter(const std::vector<std::string>& db_paths, StoreOpenOptions options = {});
  static AdapterPtr create() { return std::make_unique<OpencodeAdapter>(); }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  // Row metadata by session path; none when no store could be read.
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  void begin_scan() const override;
  void end_scan() const override;
  std::vector<std::string> data_roots() const override;
  // A store file, a folder holding an "opencode" data folder, or a data folder itself.
  AdapterPtr with_custom_root(const std::string& root) const override;
  bool supports_individual_root_removal() const override;
  // Always an adapter, possibly with no store left.
  std::optional<AdapterPtr> excluding_data_roots(const std::vector<std::string>& roots) const override;

  const std::vector<OcDb>& dbs() const { return dbs_; }

 private:
  // The session `ref` names, from the adapter's store its path names.
  opencode::ParsedOc parse(const SessionFileRef& ref, Images images) const;

  std::vector<OcDb> dbs_;
  mutable StoreHandles stores_;
};

}  // namespace lirn
