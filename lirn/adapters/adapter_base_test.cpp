/*
 * Tests the adapter bases through EchoAdapter, whose parse() returns one message naming the
 * purpose it was given, so each test sees which purpose a public operation passes. The other tests
 * build folders, a file and a link under a temporary folder. They check which path store_folder
 * and store_with_side_file pick, including relative roots anchored at the current folder.
 */
#include "lirn/adapters/adapter_base.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// Reads every session as one message naming the purpose it was read for.
class EchoAdapter final : public SingleRootAdapter {
 public:
  explicit EchoAdapter(std::string root) : SingleRootAdapter(std::move(root)) {}
  AgentId agent() const override { return AgentId::Kiro; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  AdapterPtr with_custom_root(const std::string& root) const override { return std::make_unique<EchoAdapter>(root); }

 protected:
  SessionParse parse(const SessionFileRef& ref, Purpose purpose) const override {
    TranscriptMessage m;
    m.seq = 1;
    m.text = purpose == Purpose::Index ? "index" : "display";
    SessionMeta meta;
    meta.native_id = ref.native_id;
    // unknown_lines and one sidechain are set so the test can check that each reaches the output
    // that keeps it.
    return {.meta = meta, .messages = {m}, .unknown_lines = 2, .sidechains = {{"sub", {}, {}, {}}}};
  }
};

TEST(OneParseAdapter, IndexesAndDisplaysTheSameParse) {
  const EchoAdapter adapter("/store");
  const SessionFileRef ref{"s1", "/store/s1.jsonl", 0, 1, AgentId::Kiro};

  const auto session = adapter.parse_session(ref);
  EXPECT_EQ(session.meta.native_id, "s1");
  ASSERT_EQ(session.units.size(), 1u);
  // The message read for indexing arrives as an index unit, with the text Purpose::Index produced.
  EXPECT_EQ(session.units[0].text, "index");
  EXPECT_EQ(session.unknown_lines, 2u);

  const auto transcript = adapter.parse_transcript(ref);
  EXPECT_EQ(transcript.meta.native_id, "s1");
  ASSERT_EQ(transcript.messages.size(), 1u);
  EXPECT_EQ(transcript.messages[0].text, "display");
  // The sidechain from parse() is passed through to the transcript unchanged.
  EXPECT_EQ(transcript.sidechains, (std::vector<SidechainInfo>{{"sub", {}, {}, {}}}));
  EXPECT_EQ(transcript.unknown_lines, 2u);

  EXPECT_EQ(images_for(Purpose::Index), Images::Off);
  EXPECT_EQ(images_for(Purpose::Display), Images::On);
}

TEST(SingleRootAdapter, HoldsItsRootAnchored) {
  const std::string here = std::filesystem::current_path().string();
  // A relative root is made absolute against the current folder when the adapter is built.
  EXPECT_EQ(EchoAdapter("some/store").root(), here + "/some/store");
  EXPECT_EQ(EchoAdapter("/abs/store").data_roots(), std::vector<std::string>{"/abs/store"});
}

TEST(StoreFolder, TheFirstStoreThatIsAFolderElseTheRoot) {
  fs::TempDir dir;
  std::filesystem::create_directories(dir / "both/sessions/cli");
  std::filesystem::create_directories(dir / "both/cli");
  std::filesystem::create_directories(dir / "second/cli");
  fs::write_file(dir / "file/sessions/cli", "x");
  std::filesystem::create_directories(dir / "via-link");
  ASSERT_EQ(::symlink((dir / "second/cli").c_str(), (dir / "via-link/cli").c_str()), 0);
  struct Case {
    const char* root;
    const char* want;
  };
  // In "both", the first listed store wins. In "file", sessions/cli is a plain file, so the root
  // is kept. In "via-link", cli is reached through a symlink and still counts as a folder.
  const Case cases[] = {
      {"both", "both/sessions/cli"}, {"second", "second/cli"}, {"file", "file"},
      {"via-link", "via-link/cli"},  {"missing", "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_folder(dir / c.root, {"sessions/cli", "cli"}), dir / c.want) << c.root;
  }
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(store_folder("relative", {"cli"}), here + "/relative");
}

TEST(StoreWithSideFile, TheSideFileStaysAboveTheStore) {
  fs::TempDir dir;
  std::filesystem::create_directories(dir / "home/tmp");
  struct Case {
    std::string root;
    std::string store;
    std::string side_file;
  };
  // A root holding tmp gives tmp as the store and keeps the side file in the root. A root that is
  // itself tmp, or that holds no tmp, becomes the store, with projects.json in its parent.
  const Case cases[] = {
      {dir / "home", dir / "home/tmp", dir / "home/projects.json"},
      {dir / "home/tmp", dir / "home/tmp", dir / "home/projects.json"},
      {dir / "bare", dir / "bare", dir / "projects.json"},
  };
  for (const auto& c : cases) {
    const auto got = store_with_side_file(c.root, "tmp", "projects.json");
    EXPECT_EQ(got.store, c.store) << c.root;
    EXPECT_EQ(got.side_file, c.side_file) << c.root;
  }
}

}  // namespace
}  // namespace lirn
