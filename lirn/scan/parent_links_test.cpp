/*
 * Tests sync_parent_links on a fixture with one link-managing Grok adapter serving sessions a, b
 * and c, checking the stored links, what is reparsed, what reaches standard error, and the
 * returned change flag.
 */
#include "lirn/scan/parent_links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lirn/scan/scan_test_support.hpp"

namespace lirn {
namespace {

using scan_test::FailingWriter;
using scan_test::FakeAdapter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ParentLinks : public scan_test::ScanFixture {
 protected:
  FakeAdapter& grok = add_adapter(AgentId::Grok, {"/g"});

  void SetUp() override {
    grok.manages_links = true;
    for (const char* id : {"a", "b", "c"}) grok.add(id, std::string("/g/") + id + ".jsonl", 1000);
  }
  std::vector<std::string> links() {
    // Only sessions with a parent are listed, each as key|parent_key.
    return rows("SELECT key, parent_key FROM sessions WHERE parent_key != '' ORDER BY key");
  }
  // Runs the synchronisation alone; returns (changed, standard-error lines).
  std::pair<bool, std::vector<std::string>> sync() {
    StoreScanWriter writer(store);
    ::testing::internal::CaptureStderr();
    const bool changed = sync_parent_links(adapters, *store, writer);
    return {changed, lines(::testing::internal::GetCapturedStderr())};
  }
};

TEST_F(ParentLinks, NothingIsTouchedWithoutAnAdapterThatManagesLinks) {
  grok.manages_links = false;
  grok.links = {{"grok:b", "grok:a"}};
  // The scan runs with links reported but link management off, so nothing is linked.
  scan();
  FailingWriter writer(store);
  EXPECT_FALSE(sync_parent_links(adapters, *store, writer));
  // link_calls staying zero shows the writer was never asked to replace links.
  EXPECT_EQ(writer.link_calls, 0);
  EXPECT_THAT(links(), IsEmpty());
}

TEST_F(ParentLinks, EveryChildPointsAtTheTopOfItsChain) {
  scan();
  grok.links = {{"grok:b", "grok:a"}, {"grok:c", "grok:b"}};
  EXPECT_TRUE(sync().first);
  EXPECT_THAT(links(), ElementsAre("grok:b|grok:a", "grok:c|grok:a"));
  // c takes its project path from a, the top of its chain.
  EXPECT_THAT(rows("SELECT project_path FROM sessions WHERE key = 'grok:c'"), ElementsAre("/work/a"));
  // A second run with the same report changes nothing and returns false.
  EXPECT_FALSE(sync().first);
}

TEST_F(ParentLinks, CyclesGetNoLinks) {
  scan();
  grok.links = {{"grok:a", "grok:b"}, {"grok:b", "grok:a"}, {"grok:c", "grok:c"}};
  // Nothing was stored before, so accepting no link counts as no change.
  EXPECT_FALSE(sync().first);
  EXPECT_THAT(links(), IsEmpty());
}

TEST_F(ParentLinks, OnlyTheAdapterServingTheChildCanLinkIt) {
  auto& other = add_adapter(AgentId::Grok, {"/g2"});
  other.manages_links = true;
  other.add("d", "/g2/d.jsonl", 1000);
  scan();
  // d is served by the /g2 adapter, so grok's report for it is ignored.
  grok.links = {{"grok:d", "grok:a"}};
  sync();
  EXPECT_THAT(links(), IsEmpty());

  other.links = {{"grok:d", "grok:a"}};
  sync();
  EXPECT_THAT(links(), ElementsAre("grok:d|grok:a"));
}

TEST_F(ParentLinks, ChildWhoseLinkGoesIsWrittenAgainFromItsSource) {
  grok.links = {{"grok:b", "grok:a"}};
  scan();
  // The scan applies the reported links itself, and while b is linked it shows a's project path.
  EXPECT_THAT(rows("SELECT project_path FROM sessions WHERE key = 'grok:b'"), ElementsAre("/work/a"));

  grok.links.clear();
  // Clearing parsed lets the test show that only the unlinked child is read again.
  grok.parsed.clear();
  const auto [changed, lines] = sync();
  EXPECT_TRUE(changed);
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_THAT(grok.parsed, ElementsAre("/g/b.jsonl"));
  EXPECT_THAT(links(), IsEmpty());
  // Written again from its own source, b gets its own project path back.
  EXPECT_THAT(rows("SELECT project_path FROM sessions WHERE key = 'grok:b'"), ElementsAre("/work/b"));
}

TEST_F(ParentLinks, ChildThatCannotBeReadAgainKeepsItsOldLinkWhileTheParentIsIndexed) {
  struct Case {
    const char* name;
    std::string line;
    void (*damage)(FakeAdapter&);
  };
  // Each case makes b's source unreadable in a different way; line is the report restore prints
  // for it.
  const std::vector<Case> cases = {
      {"no reference", "[scanner] cannot restore detached session source: /g/b.jsonl",
       [](FakeAdapter& g) { g.no_ref.insert("/g/b.jsonl"); }},
      {"parse fails", "[scanner] detached session reparse failed /g/b.jsonl: bad record at line 3",
       [](FakeAdapter& g) { g.failing.insert("/g/b.jsonl"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grok.no_ref.clear();
    grok.failing.clear();
    grok.links = {{"grok:b", "grok:a"}};
    scan();
    c.damage(grok);

    grok.links = {{"grok:b", "grok:c"}};  // re-pointed
    const auto [changed, lines] = sync();
    // Restore fails, so b keeps its link to a and the new report changes nothing.
    EXPECT_FALSE(changed);
    EXPECT_THAT(lines, ElementsAre(c.line));
    EXPECT_THAT(links(), ElementsAre("grok:b|grok:a"));

    grok.links.clear();  // gone
    EXPECT_THAT(sync().second, ElementsAre(c.line));
    EXPECT_THAT(links(), ElementsAre("grok:b|grok:a"));

    store->remove_session("grok:a", false);  // the old parent leaves the index
    // With a no longer indexed, the old link cannot be kept, so it is dropped and a change is
    // reported.
    EXPECT_TRUE(sync().first);
    EXPECT_THAT(links(), IsEmpty());
    grok.links.clear();
    grok.failing.clear();
    grok.no_ref.clear();
    // The fake is reset and rescanned with ScanMode::Force before the next case.
    scan(ScanMode::Force);
  }
}

TEST_F(ParentLinks, KeptOldLinkNeverClosesACycle) {
  grok.links = {{"grok:b", "grok:a"}};
  scan();
  grok.failing.insert("/g/b.jsonl");

  grok.links = {{"grok:a", "grok:b"}};  // the direction turned round; b cannot be read again
  const auto [changed, lines] = sync();
  EXPECT_TRUE(changed);
  EXPECT_THAT(lines, ElementsAre("[scanner] detached session reparse failed /g/b.jsonl: bad record at line 3"));
  // Keeping b->a would close a loop with the new a->b, so only a->b stays.
  EXPECT_THAT(links(), ElementsAre("grok:a|grok:b"));
}

TEST_F(ParentLinks, StoreFailureEndsTheSynchronisation) {
  scan();
  grok.links = {{"grok:b", "grok:a"}};
  FailingWriter writer(store);
  writer.fail_links = true;
  // The Error from the failing link replacement reaches the caller.
  EXPECT_THROW(sync_parent_links(adapters, *store, writer), Error);
}

}  // namespace
}  // namespace lirn
