#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// One session of the listing query: the session row and totals over its turns.
struct CopilotRow {
  std::string id;
  std::string cwd;
  std::optional<std::string> branch;
  std::string summary;
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  int64_t content_len = 0;  // characters of every user message and response
  int64_t turn_count = 0;
};

using CopilotRows = StoreRows<CopilotRow>;

// Reads Copilot CLI's SQLite store (sessions and their turns) read-only. Sessions are
// named "<db path>#<session id>". The listing rows are cached until the store changes,
// and a scan opens the store once; thread-safe.
class CopilotAdapter final : public AgentAdapter {
 public:
  // The store ".copilot/session-store.db" under the agent home.
  CopilotAdapter();
  // The store at `db_path`, made absolute now.
  explicit CopilotAdapter(const std::string& db_path, StoreOpenOptions options = {});

  const std::string& db_path() const { return db_path_; }

  AgentId agent() const override;
  // Sessions with at least one turn; a store or row that cannot be read is reported.
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  void begin_scan() const override;
  void end_scan() const override;
  std::vector<std::string> data_roots() const override;
  // `root` itself when it is a regular file, else "session-store.db" inside it.
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The listing rows; absent when there is no store. Throws lirn::Error when the store
  // cannot be opened or queried.
  std::optional<CopilotRows> rows() const;
  static SessionMeta build_meta(const SessionFileRef& ref, const CopilotRow& row, int64_t message_count);
  // The session named by the ref's native id, read from this adapter's store.
  std::pair<SessionMeta, std::vector<TranscriptMessage>> parse(const SessionFileRef& ref) const;

 private:
  std::string db_path_;
  mutable StoreHandles stores_;
  mutable MtimeCache<CopilotRows> cache_;
};

}  // namespace lirn
