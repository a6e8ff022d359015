#pragma once

// Test support for the scan's unit tests: an in-memory adapter whose sources are plain
// strings (nothing is read from disk) and an index in a temporary folder.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lirn/adapters/adapter.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/scan/parent_links.hpp"
#include "lirn/scan/scanner.hpp"
#include "lirn/store/batch.hpp"
#include "lirn/store/index_dump_test_support.hpp"
#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/agent_home.hpp"

namespace lirn::scan_test {

// Lists what the test puts in `files`; parses each source into one unit of text.
class FakeAdapter final : public AgentAdapter {
 public:
  FakeAdapter(AgentId agent, std::vector<std::string> roots, std::string host = "")
      : agent_(agent), roots_(std::move(roots)), host_(std::move(host)) {}

  std::vector<SessionFileRef> files;
  std::set<std::string> failing;               // paths whose parse throws
  std::map<std::string, std::string> texts;    // path -> unit text ("text of <path>" otherwise)
  std::map<std::string, std::string> keys;     // path -> parsed native id, when it differs
  std::optional<std::map<std::string, SessionMeta>> quick;
  bool manages_links = false;
  std::vector<std::pair<std::string, std::string>> links;
  std::set<std::string> no_ref;                // paths file_ref does not know
  mutable std::vector<std::string> parsed;     // every path parsed, in order
  mutable std::mutex parsed_mutex;             // parse_session may run on several threads
  mutable int scans_begun = 0;
  bool listing_throws = false;
  std::vector<ListingReport::Unreadable> unreadable;  // what the listing reports it could not read
  std::map<std::string, std::vector<UnreadablePath>> side_files;  // path -> side files its parse could not read

  void add(const std::string& native_id, const std::string& path, int64_t mtime, int64_t size = 100) {
    files.push_back({native_id, path, mtime, size, agent_});
  }
  SessionFileRef* find(const std::string& path) {
    for (auto& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  void remove(const std::string& path) {
    std::erase_if(files, [&](const SessionFileRef& f) { return f.path == path; });
  }
  std::string key_of(const std::string& native_id) const { return session_key(agent_, host_, native_id); }

  AgentId agent() const override { return agent_; }
  std::string host() const override { return host_; }
  std::vector<SessionFileRef> list_session_files(ListingReport& report) const override {
    if (listing_throws) throw std::logic_error("listing broke");
    for (const auto& u : unreadable) report.unreadable(u.path, u.error);
    return files;
  }
  std::optional<SessionFileRef> file_ref(const std::string& path) const override {
    if (no_ref.contains(path)) return std::nullopt;
    for (const auto& f : files) {
      if (f.path == path) return f;
    }
    return std::nullopt;
  }
  std::optional<std::map<std::string, SessionMeta>> quick_meta(const std::vector<SessionFileRef>&) const override {
    return quick;
  }
  ParsedSession parse_session(const SessionFileRef& ref) const override {
    {
      std::lock_guard lock(parsed_mutex);
      parsed.push_back(ref.path);
    }
    if (failing.contains(ref.path)) throw Error("bad record at line 3");
    ParsedSession out;
    const auto native = keys.contains(ref.path) ? keys.at(ref.path) : ref.native_id;
    out.meta = meta_for(native, ref);
    const auto text = texts.contains(ref.path) ? texts.at(ref.path) : "text of " + ref.path;
    out.units.push_back({std::nullopt, 0, Role::User, ref.mtime_ms, text});
    if (const auto it = side_files.find(ref.path); it != side_files.end()) out.unreadable = it->second;
    return out;
  }
  ParsedTranscript parse_transcript(const SessionFileRef& ref) const override {
    return {parse_session(ref).meta, {}, {}, 0};
  }
  void begin_scan(const StopCheck&) const override { ++scans_begun; }
  bool manages_parent_links() const override { return manages_links; }
  std::vector<std::pair<std::string, std::string>> parent_links() const override { return links; }
  std::vector<std::string> data_roots() const override { return roots_; }
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<FakeAdapter>(agent_, std::vector<std::string>{root}, host_);
  }

  SessionMeta meta_for(const std::string& native_id, const SessionFileRef& ref) const {
    SessionMeta meta;
    meta.key = key_of(native_id);
    meta.agent = agent_;
    meta.native_id = native_id;
    meta.host = host_;
    meta.title = "Session " + native_id;
    meta.project_path = "/work/" + native_id;
    meta.project_name = native_id;
    meta.updated_at = ref.mtime_ms;
    meta.message_count = 1;
    meta.file_path = ref.path;
    meta.file_size = ref.size;
    return meta;
  }

 private:
  AgentId agent_;
  std::vector<std::string> roots_;
  std::string host_;
};

// Records what the scan tells its observer.
class RecordingEvents final : public ScanEvents {
 public:
  std::vector<ScanProgress> progress;
  int changed = 0;
  std::function<bool()> stop_when;  // what stop_requested() answers; never stops without it
  void on_progress(const ScanProgress& p) override { progress.push_back(p); }
  void on_sessions_changed() override { ++changed; }
  void on_rescan_needed() override { ADD_FAILURE() << "the scan never asks for a rescan"; }
  bool stop_requested() const override { return stop_when && stop_when(); }
};

// A fresh index and a roster of fake adapters.
class ScanFixture : public ::testing::Test {
 protected:
  fs::TempDir dir;
  std::string db_path = dir / "index.db";
  std::shared_ptr<Store> store = Store::open(db_path);
  std::vector<AdapterPtr> adapters;
  RecordingEvents events;
  ScanSummary last_summary;  // of the last scan that finished

  FakeAdapter& add_adapter(AgentId agent, std::vector<std::string> roots, std::string host = "") {
    adapters.push_back(std::make_unique<FakeAdapter>(agent, std::move(roots), std::move(host)));
    return static_cast<FakeAdapter&>(*adapters.back());
  }

  // Runs a scan with fresh events and parse records; returns its standard-error lines.
  std::vector<std::string> scan(ScanMode mode = ScanMode::Incremental, ScanWriter* writer = nullptr,
                                std::function<bool()> stop_when = nullptr) {
    events = RecordingEvents();
    events.stop_when = std::move(stop_when);
    for (auto& a : adapters) static_cast<FakeAdapter&>(*a).parsed.clear();
    ::testing::internal::CaptureStderr();
    try {
      last_summary = writer ? run_scan(adapters, store, events, mode, *writer) : run_scan(adapters, store, events, mode);
    } catch (...) {
      std::cerr << ::testing::internal::GetCapturedStderr();
      throw;
    }
    return lines(::testing::internal::GetCapturedStderr());
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      out.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  // Rows of a query on a private connection, columns joined by "|".
  std::vector<std::string> rows(const std::string& query) {
    auto conn = sql::Connection::open(db_path, sql::OpenMode::ReadOnly);
    return store_test::dump_rows(conn, query);
  }
  void exec(const std::string& statement) {
    auto conn = sql::Connection::open(db_path, sql::OpenMode::ReadWrite);
    conn.exec(statement);
  }
  // "key|file_path|file_mtime" of every session, by key.
  std::vector<std::string> sessions() { return rows("SELECT key, file_path, file_mtime FROM sessions ORDER BY key"); }
  std::vector<std::string> texts_of(const std::string& key) {
    return rows("SELECT text FROM messages WHERE session_key = '" + key + "' ORDER BY seq");
  }
  std::vector<std::string> fts(const std::string& word) {
    return rows(
        "SELECT m.session_key FROM messages_fts f JOIN messages m ON m.id = f.rowid "
        "WHERE messages_fts MATCH '\"" + word + "\"' ORDER BY m.session_key");
  }
};

// A scan over a test's agent home with the roster the index's settings give, as the
// programs build it.
class HomeScanFixture : public ScanFixture {
 protected:
  testing::AgentHome home;
  std::vector<std::string> stderr_lines;  // of the last scan_home()

  // Scans; returns the number of work items.
  size_t scan_home() {
    adapters = create_adapter_roster_for(*store).adapters;
    ::testing::internal::CaptureStderr();
    events = RecordingEvents();
    run_scan(adapters, store, events, ScanMode::Incremental);
    stderr_lines = lines(::testing::internal::GetCapturedStderr());
    return events.progress.at(1).total;
  }
  // The keys of the sessions a search finds, best first.
  std::vector<std::string> search(const std::string& text) {
    std::vector<std::string> keys;
    for (const auto& hit : store->search_with(text, SearchFilter{}).first) keys.push_back(hit.meta.key);
    return keys;
  }
};

// Writes through the store, failing the calls a test chooses.
class FailingWriter final : public ScanWriter {
 public:
  explicit FailingWriter(std::shared_ptr<Store> store) : inner_(std::move(store)) {}
  std::set<std::string> failing_meta_keys;  // a meta batch holding one of them fails
  std::set<std::string> failing_session_keys;
  std::set<std::string> failing_removals;
  std::optional<std::string> losing_session_key;  // its write loses the whole batch
  bool fail_links = false;
  int meta_calls = 0;
  int link_calls = 0;

  bool write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) override {
    if (failing_session_keys.contains(meta.key)) throw Error("UNIQUE constraint failed: sessions.file_path");
    if (losing_session_key == meta.key) throw BatchLost("database or disk is full");
    return inner_.write_session(meta, mtime, units);
  }
  std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) override {
    ++meta_calls;
    for (const auto& [meta, mtime] : batch) {
      if (failing_meta_keys.contains(meta.key)) throw Error("database is locked");
    }
    return inner_.write_meta_only(batch);
  }
  void remove_session(const std::string& key) override {
    if (failing_removals.contains(key)) throw Error("attempt to write a readonly database");
    inner_.remove_session(key);
  }
  bool replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links) override {
    ++link_calls;
    if (fail_links) throw Error("disk I/O error");
    return inner_.replace_parent_links(agent, links);
  }
  void finish_grok_parent_backfill() override { inner_.finish_grok_parent_backfill(); }

 private:
  StoreScanWriter inner_;
};

}  // namespace lirn::scan_test
