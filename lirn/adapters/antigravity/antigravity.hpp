#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/sqlite_ro.hpp"

namespace lirn {

// One top-level conversation of the summary table.
struct AgRow {
  std::string id;
  std::string title;
  std::string preview;
  int64_t step_count = 0;
  int64_t modified_ms = 0;
  std::string workspace_path;  // from the first workspace URI; "" when none
};

// Shown after the preview: the conversations themselves are encrypted.
inline constexpr std::string_view kAntigravityNote =
    "Antigravity stores conversation content encrypted \u2014 only this summary is available in Lirn.";

using AgRows = StoreRows<AgRow>;

// Reads Antigravity CLI's conversation summaries (one SQLite table) read-only; each
// conversation is one system message of its preview. Sessions are named
// "<db path>#<conversation id>". Rows are cached until the store changes, and a scan
// opens the store once; thread-safe.
class AntigravityAdapter final : public AgentAdapter {
 public:
  // The store ".gemini/antigravity-cli/conversation_summaries.db" under the agent home.
  AntigravityAdapter();
  // The store at `db_path`, made absolute now.
  explicit AntigravityAdapter(const std::string& db_path, StoreOpenOptions options = {});

  const std::string& db_path() const { return db_path_; }

  AgentId agent() const override;
  using AgentAdapter::list_session_files;
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override;
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>& refs) const override;
  ParsedSession parse_session(const SessionFileRef& ref) const override;
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override;
  void begin_scan() const override;
  void end_scan() const override;
  std::vector<std::string> data_roots() const override;
  // `root` when it is a regular file; else "antigravity-cli/conversation_summaries.db"
  // inside it when that is one; else "conversation_summaries.db" inside it.
  AdapterPtr with_custom_root(const std::string& root) const override;

  // The summary rows; absent when there is no store. Throws lirn::Error when the store
  // cannot be opened or queried.
  std::optional<AgRows> rows() const;
  static SessionMeta build_meta(const SessionFileRef& ref, const AgRow& row);
  // The conversation named by the ref's native id, from the cached rows.
  std::pair<SessionMeta, TranscriptMessage> parse(const SessionFileRef& ref) const;

 private:
  std::string db_path_;
  mutable StoreHandles stores_;
  mutable MtimeCache<AgRows> cache_;
};

// The local path of the first URI of a JSON array of workspace URIs ("file://" dropped,
// percent escapes decoded); "" when the text holds no such URI.
std::string first_workspace(std::string_view json_text);

}  // namespace lirn
