/*
 * Checks that how a scan writes never changes what it writes. The fixture builds one Codex and one
 * Grok fake adapter and runs a Force scan of them into a fresh index for each case. The cases
 * combine a per-call or batched writer with inline or ahead parsing, and each compares the stderr
 * lines, the index dump and the full-text integrity. Two further tests check that a batch writer's
 * rows appear only at flush, and that two scans sharing a store, one using a batch writer, do not
 * wait on each other.
 */
#include "lirn/scan/scan_writer.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/scan/scan_test_support.hpp"
#include "lirn/store/index_dump_test_support.hpp"

namespace lirn {
namespace {

using scan_test::FakeAdapter;
using ::testing::ElementsAre;

// A forced scan into a fresh index, through each writer and way of parsing: the index
// and the "[scanner] " lines must not depend on either.
class ScanWriters : public ::testing::Test {
 protected:
  fs::TempDir dir;
  std::vector<AdapterPtr> adapters;

  ScanWriters() {
    auto codex = std::make_unique<FakeAdapter>(AgentId::Codex, std::vector<std::string>{"/c"});
    // There are eight Codex sessions, a to h, one file each, with mtimes 9000, 8900 and so on down
    // to 8300.
    for (int i = 0; i < 8; ++i) {
      const std::string id(1, static_cast<char>('a' + i));
      codex->add(id, "/c/" + id + ".jsonl", 9000 - i * 100);
    }
    codex->texts["/c/d.jsonl"] = "poison";  // its write fails in the middle of the scan
    codex->failing.insert("/c/f.jsonl");    // its older copy serves instead
    // This copy has the same native id f at mtime 100, so it sorts behind /c/f.jsonl.
    codex->add("f", "/c/old/f.jsonl", 100);
    codex->texts["/c/old/f.jsonl"] = "older copy of f";
    SessionMeta quick = codex->meta_for("b", *codex->find("/c/b.jsonl"));
    quick.title = "From the agent's own index";
    codex->quick = std::map<std::string, SessionMeta>{{"/c/b.jsonl", quick}};
    adapters.push_back(std::move(codex));

    auto grok = std::make_unique<FakeAdapter>(AgentId::Grok, std::vector<std::string>{"/g"});
    grok->manages_links = true;
    for (int i = 1; i <= 3; ++i) grok->add("g" + std::to_string(i), "/g/" + std::to_string(i) + ".jsonl", 5000 + i);
    // The links form a chain g3 -> g2 -> g1, and the expected index below gives g1 as the parent
    // of both.
    grok->links = {{"grok:g2", "grok:g1"}, {"grok:g3", "grok:g2"}};
    adapters.push_back(std::move(grok));
  }

  struct Result {
    std::vector<std::string> lines;
    store_test::IndexDump dump;
    std::string integrity;
    std::optional<std::string> error;
  };

  Result build(const std::string& name, bool batched, Parsing parsing) {
    const std::string path = dir / name;
    auto store = Store::open(path);
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadWrite);
    // The trigger is installed in the index file itself, so d's message insert aborts inside the
    // database under either writer.
    conn.exec(
        "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.text = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;");
    scan_test::RecordingEvents events;
    ::testing::internal::CaptureStderr();
    if (batched) {
      BatchScanWriter writer(store);
      run_scan(adapters, store, events, ScanMode::Force, writer, parsing);
      // The batched rows are committed only here; destroying the writer unflushed would roll them
      // back.
      writer.flush();
    } else {
      StoreScanWriter writer(store);
      run_scan(adapters, store, events, ScanMode::Force, writer, parsing);
    }
    Result out;
    const std::string text = ::testing::internal::GetCapturedStderr();
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      out.lines.push_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
    }
    out.dump = store_test::dump_index(path);
    out.integrity = store_test::fts_integrity(path);
    out.error = events.progress.back().error;
    return out;
  }
};

TEST_F(ScanWriters, OneTransactionAndParsingAheadChangeNothing) {
  const Result expected = build("per-session.db", false, Parsing::Inline);
  EXPECT_THAT(expected.lines, ElementsAre("[scanner] write failed /c/d.jsonl: poisoned row",
                                          "[scanner] parse failed /c/f.jsonl: bad record at line 3"));
  // This counts seven Codex sessions, with f from its older copy, plus the three Grok ones.
  EXPECT_EQ(expected.dump.sessions.size(), 10u);  // all but d
  auto conn = sql::Connection::open(dir / "per-session.db", sql::OpenMode::ReadOnly);
  EXPECT_THAT(store_test::dump_rows(conn, "SELECT key, parent_key FROM sessions WHERE parent_key != '' ORDER BY key"),
              ElementsAre("grok:g2|grok:g1", "grok:g3|grok:g1"));

  const struct {
    const char* name;
    bool batched;
    Parsing parsing;
  } cases[] = {
      {"per-session-ahead.db", false, Parsing::Ahead},
      {"batch-inline.db", true, Parsing::Inline},
      {"batch-ahead.db", true, Parsing::Ahead},
  };
  // Each other combination must match the per-call inline baseline exactly. In particular, the
  // failed write of d must cost a batch nothing but d itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result got = build(c.name, c.batched, c.parsing);
    EXPECT_EQ(got.lines, expected.lines);
    EXPECT_EQ(got.dump, expected.dump);
    EXPECT_EQ(got.integrity, "ok");
    EXPECT_EQ(got.error, std::nullopt);
  }
}

TEST_F(ScanWriters, BatchWriterCommitsAtFlushAndThenWritesPerCall) {
  const std::string path = dir / "flush.db";
  auto store = Store::open(path);
  BatchScanWriter writer(store);
  auto& codex = static_cast<FakeAdapter&>(*adapters[0]);
  const auto& ref = *codex.find("/c/a.jsonl");
  ASSERT_TRUE(writer.write_session(codex.meta_for("a", ref), ref.mtime_ms, {}));
  // The written row is still in the open batch, which the store's reader cannot see yet.
  EXPECT_TRUE(store->known_files().empty());
  writer.flush();
  EXPECT_EQ(store->known_files().size(), 1u);
  writer.remove_session("codex:a");  // no batch any more: committed at once
  EXPECT_TRUE(store->known_files().empty());
  // Nothing is pending, so this second flush has nothing to commit.
  writer.flush();
}

// Tells when its scan is inside the scan gate.
class GateSignal final : public ScanEvents {
 public:
  std::promise<void> inside;
  void on_progress(const ScanProgress&) override {
    // set_value may be called only once, and told_ keeps later progress reports from calling it
    // again.
    if (!told_) inside.set_value();
    told_ = true;
  }
  void on_sessions_changed() override {}
  void on_rescan_needed() override {}

 private:
  bool told_ = false;
};

TEST_F(ScanWriters, ABatchWriterWaitsForTheScanGateBeforeTheWriterLock) {
  auto store = Store::open(dir / "order.db");
  BatchScanWriter writer(store);  // made before its scan, as a build makes it

  // Another scan of the same store is inside the gate and about to write.
  GateSignal other_events;
  auto other_inside = other_events.inside.get_future();
  std::promise<void> both_done;
  auto done = both_done.get_future();
  ::testing::internal::CaptureStderr();
  std::thread driver([&] {
    std::thread other([&] { run_scan(adapters, store, other_events, ScanMode::Force); });
    other_inside.wait();
    NullEvents events;
    // This scan's batch opens only at its first write, after it passes the gate that the other
    // scan holds.
    run_scan(adapters, store, events, ScanMode::Force, writer);
    writer.flush();
    other.join();
    both_done.set_value();
  });
  const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::testing::internal::GetCapturedStderr();
  if (!finished) {
    ADD_FAILURE() << "the two scans wait for each other";
    // A joinable std::thread cannot be destroyed without terminating, and these threads may never
    // return, so the process ends here.
    std::_Exit(1);  // their threads can never be joined
  }
  driver.join();
  // Eleven files are expected: eight from Codex, counting f's older copy but not the unparsable
  // /c/f.jsonl, plus three from Grok. This index has no poison trigger, so d is written.
  EXPECT_EQ(store->known_files().size(), 11u);
}

}  // namespace
}  // namespace lirn
