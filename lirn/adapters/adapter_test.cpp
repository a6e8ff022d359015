/*
 * Tests the default AgentAdapter bodies through PlainAdapter. It overrides only the pure
 * operations and returns its constructor's roots from data_roots(). Each test drives one group of
 * defaults: merging quick metadata, root-based detection and watching, and the remaining fixed
 * answers.
 */
#include "lirn/adapters/adapter.hpp"

#include <gtest/gtest.h>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// An adapter that keeps every default operation.
class PlainAdapter final : public AgentAdapter {
 public:
  explicit PlainAdapter(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  AgentId agent() const override { return AgentId::Kiro; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  ParsedSession parse_session(const SessionFileRef&) const override { return {}; }
  ParsedTranscript parse_transcript(const SessionFileRef&) const override { return {}; }
  std::vector<std::string> data_roots() const override { return roots_; }
  AdapterPtr with_custom_root(const std::string& root) const override {
    return std::make_unique<PlainAdapter>(std::vector<std::string>{root});
  }

 private:
  std::vector<std::string> roots_;
};

TEST(AdapterDefaults, MergeQuickMetaFillsOnlyMissingFields) {
  const PlainAdapter adapter({});
  SessionMeta parsed;
  parsed.title = "";
  parsed.message_count = 0;
  SessionMeta quick;
  quick.title = "Quick title";
  quick.project_path = "/quick";
  quick.message_count = 9;
  quick.model = "m-quick";
  quick.source = "cli";
  quick.tokens_used = 12;
  // Only model, source and tokens_used come from quick; title, project_path and message_count stay
  // as parsed, empty or zero as they are.
  auto merged = adapter.merge_quick_meta(parsed, quick);
  EXPECT_EQ(merged.model, "m-quick");
  EXPECT_EQ(merged.source, "cli");
  EXPECT_EQ(merged.tokens_used, 12);
  EXPECT_EQ(merged.title, "");
  EXPECT_EQ(merged.project_path, "");
  EXPECT_EQ(merged.message_count, 0);

  // Values already set in the parsed meta win over the quick ones.
  parsed.model = "m-parsed";
  parsed.tokens_used = 3;
  merged = adapter.merge_quick_meta(parsed, quick);
  EXPECT_EQ(merged.model, "m-parsed");
  EXPECT_EQ(merged.tokens_used, 3);

  // An empty quick meta leaves the parsed one unchanged.
  EXPECT_EQ(adapter.merge_quick_meta(parsed, SessionMeta{}), parsed);
}

TEST(AdapterDefaults, DetectAndWatchPathsLookAtDataRoots) {
  fs::TempDir dir;
  fs::write_file(dir / "store.db", "x");
  ASSERT_EQ(::mkdir((dir / "sessions").c_str(), 0755), 0);
  // The missing root is skipped and the plain file store.db still counts as detected; with no
  // roots, nothing is detected.
  EXPECT_TRUE(PlainAdapter({dir / "missing", dir / "store.db"}).detect());
  EXPECT_FALSE(PlainAdapter({dir / "missing"}).detect());
  EXPECT_FALSE(PlainAdapter({}).detect());
  // Watching keeps the folder only, since store.db is a file.
  EXPECT_EQ(PlainAdapter({dir / "sessions", dir / "store.db"}).watch_paths(),
            (std::vector<std::string>{dir / "sessions"}));
}

TEST(AdapterDefaults, RemainingBodies) {
  fs::TempDir dir;
  fs::write_file(dir / "a.jsonl", "{}\n");
  fs::write_file(dir / "empty.jsonl", "");
  const PlainAdapter adapter({dir.path()});
  EXPECT_EQ(adapter.host(), "");
  // excluding_data_roots gives none whether the roots to drop are empty or are the adapter's own.
  EXPECT_FALSE(adapter.excluding_data_roots({}));
  EXPECT_FALSE(adapter.excluding_data_roots({dir.path()}));
  // The default file_ref is expected to refuse an empty file and a path with a '#' part. It
  // accepts a non-empty session file and tags it with this adapter's agent.
  EXPECT_FALSE(adapter.file_ref(dir / "empty.jsonl"));
  EXPECT_FALSE(adapter.file_ref((dir / "store.db") + "#s1"));
  ASSERT_TRUE(adapter.file_ref(dir / "a.jsonl"));
  EXPECT_EQ(adapter.file_ref(dir / "a.jsonl")->agent, AgentId::Kiro);
  EXPECT_FALSE(adapter.quick_meta({}));
  EXPECT_TRUE(adapter.load_sidechain({}, "x").empty());
  SessionMeta meta;
  meta.file_path = "/p/s.jsonl";
  EXPECT_EQ(adapter.session_paths(meta), (std::vector<std::string>{"/p/s.jsonl"}));
  EXPECT_FALSE(adapter.manages_parent_links());
  EXPECT_TRUE(adapter.parent_links().empty());
  EXPECT_FALSE(adapter.is_parent_link_event(dir / "a.jsonl"));
  EXPECT_FALSE(adapter.supports_individual_root_removal());
  // Re-rooting builds a new adapter and leaves the original alone.
  const auto other = adapter.with_custom_root("/elsewhere");
  EXPECT_EQ(other->data_roots(), (std::vector<std::string>{"/elsewhere"}));
  EXPECT_EQ(adapter.data_roots(), (std::vector<std::string>{dir.path()}));
}

}  // namespace
}  // namespace lirn
