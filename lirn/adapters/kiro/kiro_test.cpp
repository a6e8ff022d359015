/*
 * Tests the Kiro adapter against a fixture tree that SetUp copies into a temporary agent home. The
 * tests cover listing at any depth, parsing with and without a sidecar, and agreement between the
 * index parse and the transcript parse. They also cover failures on vanished files and on pipes or
 * devices, unreadable roots, and custom roots. Tests that swap files for special files restore the
 * tree themselves before their next iteration.
 */
#include "lirn/adapters/kiro/kiro.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lirn/adapters/content.hpp"
#include "lirn/util/error.hpp"
#include "tests/support/adapter_fixture.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

// Every fixture file is stamped with this time in epoch milliseconds, so sessions without sidecar
// times fall back to exactly this value.
constexpr int64_t kMtime = 1741000000000;
constexpr const char* kRoot = ".kiro/sessions/cli";

class KiroAdapterTest : public testing::AdapterFixture<KiroAdapter> {
 protected:
  // Runs before each test, so every test starts from an unmodified copy of the fixture store under
  // kRoot.
  void SetUp() override { home_.add_tree("kiro/sessions/cli", kRoot, kMtime); }

  // Builds the absolute path of an entry given relative to the listing root inside the temporary
  // home.
  std::string in_root(std::string_view rel) const { return home_ / (std::string(kRoot) + "/" + std::string(rel)); }
};

TEST_F(KiroAdapterTest, ListsTranscriptsAtAnyDepthButNotSidecars) {
  // An empty transcript and a symlink to plain.jsonl are added beside the fixture. The count of
  // two below shows that neither of them is listed, and that no sidecar is listed either.
  home_.write(std::string(kRoot) + "/empty.jsonl", "", kMtime);
  ASSERT_EQ(::symlink(in_root("plain.jsonl").c_str(), in_root("link.jsonl").c_str()), 0);

  // The indices below depend on by_id's order, which puts "4c1e-flaky" at position 0 and "plain"
  // at position 1.
  const auto refs = testing::by_id(adapter_.list_session_files());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].native_id, "4c1e-flaky");
  EXPECT_EQ(refs[0].path, in_root("2025/03/4c1e-flaky.jsonl"));
  EXPECT_EQ(refs[0].mtime_ms, kMtime);
  EXPECT_EQ(refs[0].agent, AgentId::Kiro);
  EXPECT_EQ(refs[1].native_id, "plain");
  // Rebuilding a ref from a listed path must give exactly the ref that the listing produced.
  EXPECT_EQ(adapter_.file_ref(refs[0].path), refs[0]);
  EXPECT_EQ(adapter_.data_roots(), std::vector<std::string>{home_ / kRoot});
}

TEST_F(KiroAdapterTest, MissingRootListsNothing) {
  EXPECT_TRUE(KiroAdapter(home_ / "nowhere").list_session_files().empty());
}

TEST_F(KiroAdapterTest, ParsesASessionWithItsSidecar) {
  const auto parsed = adapter_.parse_session(ref_of("4c1e-flaky"));
  const auto& m = parsed.meta;
  EXPECT_EQ(m.key, "kiro:4c1e-flaky");
  EXPECT_EQ(m.native_id, "4c1e-flaky");
  EXPECT_EQ(m.agent, AgentId::Kiro);
  EXPECT_EQ(m.host, "");
  EXPECT_EQ(m.title, "Fix the flaky login test");
  EXPECT_EQ(m.project_path, "/home/dev/api");
  EXPECT_EQ(m.project_name, "api");
  EXPECT_EQ(m.model, "claude-sonnet-4");
  // The value ends in 250, so the sub-second part of the sidecar's creation time survives into the
  // metadata.
  EXPECT_EQ(m.created_at, 1740816000250);
  EXPECT_EQ(m.updated_at, 1740823300000) << "the last message is newer than the sidecar's update";
  EXPECT_EQ(m.message_count, 5);
  EXPECT_EQ(m.tokens_used, std::nullopt);
  EXPECT_EQ(m.git_branch, std::nullopt);
  EXPECT_EQ(m.file_path, in_root("2025/03/4c1e-flaky.jsonl"));
  // Three transcript lines could not be used. They are counted, and they do not stop the five
  // usable messages from being read.
  EXPECT_EQ(parsed.unknown_lines, 3u);

  // The transcript below has six messages but there are only five units. Message 0 is Meta and
  // yields no unit, and the first unit carries seq 1.
  ASSERT_EQ(parsed.units.size(), 5u);
  EXPECT_EQ(parsed.units[0].seq, 1);
  // In the indexed text an image shows as "[image]" after a blank line. The transcript view
  // instead keeps the text and the image separate.
  EXPECT_EQ(parsed.units[0].text, "Why does test_login fail?\n\n[image]");
  EXPECT_EQ(parsed.units[0].ts, 1740823210000);
  EXPECT_EQ(parsed.units[1].role, Role::Assistant);
  EXPECT_EQ(parsed.units[2].text, "It depends on the clock.");
  // A record without a usable time gives a unit with no timestamp instead of a guessed one.
  EXPECT_EQ(parsed.units[2].ts, std::nullopt);
  EXPECT_EQ(parsed.units[3].text, "Thanks, fixed.");
}

TEST_F(KiroAdapterTest, TranscriptCarriesImagesAndAgreesWithIndexing) {
  const auto ref = ref_of("4c1e-flaky");
  const auto t = adapter_.parse_transcript(ref);
  ASSERT_EQ(t.messages.size(), 6u);
  EXPECT_EQ(t.messages[0].kind, MessageKind::Meta);
  const auto& asked = t.messages[1];
  EXPECT_EQ(asked.text, "Why does test_login fail?");
  ASSERT_EQ(asked.images.size(), 1u);
  EXPECT_EQ(asked.images[0].media_type, "image/png");
  // An offset equal to the text's length places the image after all of the text.
  EXPECT_EQ(asked.images[0].text_offset, asked.text.size());
  EXPECT_TRUE(t.sidechains.empty());

  const auto s = adapter_.parse_session(ref);
  // The display parse and the index parse must produce the same metadata and the same skip count,
  // so search results and the opened session agree.
  EXPECT_EQ(t.meta, s.meta);
  EXPECT_EQ(t.unknown_lines, s.unknown_lines);
}

TEST_F(KiroAdapterTest, WithoutSidecarFallsBackToMessagesAndFileTime) {
  const auto m = adapter_.parse_session(ref_of("plain")).meta;
  // Without a sidecar title, the title comes from the conversation itself.
  EXPECT_EQ(m.title, "Add a retry to the upload");
  EXPECT_EQ(m.project_path, "");
  EXPECT_EQ(m.project_name, "Unknown project");
  EXPECT_EQ(m.model, std::nullopt);
  // With no sidecar times available, both the created and updated times fall back to the file's
  // modification time.
  EXPECT_EQ(m.created_at, kMtime);
  EXPECT_EQ(m.updated_at, kMtime);
  EXPECT_EQ(m.message_count, 2);
}

TEST_F(KiroAdapterTest, VanishedTranscriptFails) {
  auto ref = ref_of("plain");
  // Deleting the file after listing stands for a session removed between the listing and the
  // parse. Both parse paths must throw instead of returning an empty session.
  ASSERT_EQ(::unlink(ref.path.c_str()), 0);
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

// Something other than a regular file where the transcript or its sidecar belongs: the
// transcript is not listed and fails its parse at once; the sidecar is named and passed over.
TEST_F(KiroAdapterTest, PipesAndDevicesNeitherBlockNorCount) {
  for (const auto kind : testing::kSpecials) {
    const auto ref = ref_of("4c1e-flaky");
    // First only the sidecar becomes a special file. The parse must not block on it, must treat
    // the session as having no sidecar, and must name that path as unreadable.
    testing::make_special(in_root("2025/03/4c1e-flaky.json"), kind);
    const auto parsed = adapter_.parse_session(ref);
    // With the sidecar passed over, the title falls back to the first prompt and the project path
    // stays empty.
    EXPECT_EQ(parsed.meta.title, "Why does test_login fail?") << testing::special_name(kind);
    EXPECT_EQ(parsed.meta.project_path, "");
    EXPECT_EQ(parsed.unreadable,
              (std::vector<UnreadablePath>{{in_root("2025/03/4c1e-flaky.json"), "not a regular file"}}));

    // Then the transcript itself becomes special. The listing drops from two sessions to one,
    // file_ref refuses the path, and a direct parse fails with the same reason.
    testing::make_special(ref.path, kind);
    EXPECT_EQ(adapter_.list_session_files().size(), 1u) << testing::special_name(kind);
    EXPECT_FALSE(adapter_.file_ref(ref.path));
    EXPECT_EQ(testing::error_of([&] { adapter_.parse_transcript(ref); }), "not a regular file")
        << testing::special_name(kind);
    // Writing the fixture back into a pipe would block: the specials go first.
    ::unlink(ref.path.c_str());
    ::unlink(in_root("2025/03/4c1e-flaky.json").c_str());
    // Restores the fixture files so that the next kind of special file starts from the same tree.
    home_.add_tree("kiro/sessions/cli", kRoot, kMtime);
  }
}

TEST_F(KiroAdapterTest, ListingReportsARootThatExistsButCannotBeRead) {
  // A symlink pointing at itself exists as a name but cannot be resolved, so it is reported as
  // unreadable. A missing root is not reported.
  ASSERT_EQ(::symlink("loop", (home_ / "loop").c_str()), 0);
  EXPECT_EQ(testing::unreadable_paths(KiroAdapter(home_ / "loop")), std::vector<std::string>{home_ / "loop"});
  EXPECT_TRUE(testing::unreadable_paths(KiroAdapter(home_ / "nowhere")).empty());
}

TEST_F(KiroAdapterTest, CustomRootFindsTheTranscriptFolder) {
  ASSERT_EQ(::mkdir((home_ / "only-cli").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ / "only-cli/cli").c_str(), 0755), 0);
  struct Case {
    std::string given;
    std::string root;
  };
  // The given folders and the roots they should resolve to. .kiro has sessions/cli and only-cli
  // has just cli. elsewhere has neither, so it is kept as given.
  const Case cases[] = {
      {home_ / ".kiro", home_ / ".kiro/sessions/cli"},
      {home_ / "only-cli", home_ / "only-cli/cli"},
      {home_ / "elsewhere", home_ / "elsewhere"},
  };
  for (const auto& c : cases) {
    const auto custom = adapter_.with_custom_root(c.given);
    EXPECT_EQ(custom->agent(), AgentId::Kiro);
    EXPECT_EQ(custom->data_roots(), std::vector<std::string>{c.root}) << c.given;
  }
  // Resolving from the .kiro folder finds the same two transcripts that the default adapter lists.
  EXPECT_EQ(adapter_.with_custom_root(home_ / ".kiro")->list_session_files().size(), 2u);
}

}  // namespace
}  // namespace lirn
