/*
 * Tests ParseAhead against inline prepare_item: the same results in item order under various item,
 * byte and thread bounds; a non-standard exception arriving with its own item and stopping further
 * parsing; and helpers staying within their bounds and stopping when the object is destroyed.
 */
#include "lirn/scan/parse_ahead.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lirn/scan/scan_test_support.hpp"

namespace lirn::scan_detail {
namespace {

using scan_test::FakeAdapter;
using ::testing::ElementsAre;

// What a prepared item carries, as one line.
std::string summary(const PreparedItem& p) {
  // Puts the outcome as a number, the path, the key, each unit's text and each report on one line,
  // so two runs can be compared as strings.
  std::string out = std::to_string(static_cast<int>(p.outcome)) + " " + p.path + " " + p.meta.key;
  for (const auto& unit : p.units) out += " [" + unit.text + "]";
  for (const auto& line : p.reports) out += " {" + line + "}";
  return out;
}

// Throws something that is not a std::exception for one path, as a broken adapter might.
class StrayThrowAdapter final : public AgentAdapter {
 public:
  std::string stray_path;
  // mutable so the const parse_session can record, in order, every path it is asked to parse.
  mutable std::vector<std::string> parsed;
  AgentId agent() const override { return AgentId::Codex; }
  std::vector<SessionFileRef> list_session_files(ListingReport&) const override { return {}; }
  ParsedSession parse_session(const SessionFileRef& ref) const override {
    parsed.push_back(ref.path);
    // An int, not a std::exception, so only the catch-all in ParseAhead::run can carry it to the
    // caller.
    if (ref.path == stray_path) throw 7;
    ParsedSession out;
    out.meta.key = "codex:" + ref.native_id;
    return out;
  }
  ParsedTranscript parse_transcript(const SessionFileRef&) const override { throw Error("unused"); }
  std::vector<std::string> data_roots() const override { return {"/s"}; }
  AdapterPtr with_custom_root(const std::string&) const override { return nullptr; }
};

class ParseAheadTest : public scan_test::ScanFixture {
 protected:
  std::vector<WorkItem> items;

  // adapter_ix indexes the fixture's adapters; alternates default to none.
  void add_item(size_t adapter_ix, const SessionFileRef& ref, std::vector<Alternate> alternates = {}) {
    WorkItem item;
    item.adapter_ix = adapter_ix;
    item.file = ref;
    item.alternates = std::move(alternates);
    items.push_back(std::move(item));
  }
};

TEST_F(ParseAheadTest, HandsBackWhatPreparingInlineGivesInItemOrder) {
  auto& codex = add_adapter(AgentId::Codex, {"/c"});
  for (int i = 0; i < 12; ++i) codex.add("s" + std::to_string(i), "/c/s" + std::to_string(i) + ".jsonl", 1000 - i);
  // A second, older file for s3, given to item 3 as an alternate.
  codex.add("s3", "/c/old-s3.jsonl", 10);
  // s3 and s7 fail to parse, so failed items are mixed in with good ones.
  codex.failing = {"/c/s3.jsonl", "/c/s7.jsonl"};
  codex.texts["/c/s5.jsonl"] = "five";
  const auto& hidden = codex.files[9];
  // s9 is written and then removed with the flag true; the check below confirms that preparing it
  // gives the Hidden outcome.
  ASSERT_TRUE(store->write_session_guarded(codex.meta_for("s9", hidden), hidden.mtime_ms, {}));
  store->remove_session("codex:s9", true);
  for (int i = 0; i < 12; ++i) {
    std::vector<Alternate> alts;
    if (i == 3) alts.push_back({0, *codex.find("/c/old-s3.jsonl"), false});
    add_item(0, codex.files[static_cast<size_t>(i)], alts);
  }
  std::vector<std::string> inline_run;
  // The inline run is the reference that every bounded run must match exactly.
  for (const auto& item : items) inline_run.push_back(summary(prepare_item(adapters, *store, item)));
  ASSERT_EQ(inline_run.size(), 12u);
  EXPECT_THAT(inline_run[3], ::testing::HasSubstr("{[scanner] parse failed /c/s3.jsonl: bad record at line 3}"));
  EXPECT_THAT(inline_run[9], ::testing::StartsWith(std::to_string(static_cast<int>(ItemOutcome::Hidden)) + " "));

  // Each entry gives items, then text bytes, then an optional thread count, which defaults to one;
  // a byte bound of 1 lets only one item through at a time.
  const AheadBounds bounds[] = {{1, 1u << 20}, {4, 1u << 20}, {64, 1}, {64, 1u << 20},
                                {1, 1u << 20, 3}, {4, 1u << 20, 3}, {64, 1, 4}, {64, 1u << 20, 16}};
  for (const auto& bound : bounds) {
    SCOPED_TRACE(::testing::Message() << bound.items << " items, " << bound.text_bytes << " bytes, "
                                      << bound.threads << " threads");
    ParseAhead ahead(adapters, *store, items, bound);
    std::vector<std::string> ahead_run;
    for (size_t i = 0; i < items.size(); ++i) ahead_run.push_back(summary(ahead.next()));
    EXPECT_EQ(ahead_run, inline_run);
  }
}

TEST_F(ParseAheadTest, AStrayErrorArrivesWithItsOwnItemAndStopsTheHelper) {
  auto stray = std::make_unique<StrayThrowAdapter>();
  stray->stray_path = "/s/2";
  auto& parsed = stray->parsed;
  adapters.push_back(std::move(stray));
  for (int i = 0; i < 6; ++i) add_item(0, {std::to_string(i), "/s/" + std::to_string(i), 1, 1, AgentId::Codex});

  // One helper with room for four items claims in order and stops claiming once item 2 throws.
  ParseAhead ahead(adapters, *store, items, {4, 1u << 20});
  EXPECT_EQ(ahead.next().meta.key, "codex:0");
  EXPECT_EQ(ahead.next().meta.key, "codex:1");
  EXPECT_THROW(ahead.next(), int);
  // Items 3 to 5 are never parsed, because the failure stops further claims.
  EXPECT_THAT(parsed, ElementsAre("/s/0", "/s/1", "/s/2"));
}

TEST_F(ParseAheadTest, TheHelperStaysWithinItsBoundsAndStopsWhenDropped) {
  auto& codex = add_adapter(AgentId::Codex, {"/c"});
  for (int i = 0; i < 50; ++i) {
    const std::string path = "/c/" + std::to_string(i);
    codex.add(std::to_string(i), path, 1);
    // Each item carries 100 bytes of text, so the byte bounds translate into item counts.
    codex.texts[path] = std::string(100, 'x');
    add_item(0, codex.files.back());
  }
  const struct {
    AheadBounds bounds;
    size_t most_parsed;  // one handed back, the queue full, one more in hand
  } cases[] = {
      {{2, 1u << 20}, 1 + 2 + 1},
      {{64, 250}, 1 + 3 + 1},  // three items of 100 bytes reach 250
      {{64, 1}, 1 + 1 + 1},    // a lone item always passes
      {{2, 1u << 20, 4}, 1 + 2 + 1},  // helpers together keep to the bound
      {{64, 250, 4}, 1 + 3 + 4},      // each helper may have one item in hand
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.most_parsed);
    codex.parsed.clear();
    {
      // Leaving this scope destroys ahead and joins its helpers before parsed is counted, so the
      // count is final.
      ParseAhead ahead(adapters, *store, items, c.bounds);
      EXPECT_EQ(ahead.next().meta.key, "codex:0");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to run ahead
    }
    // The helpers wrote parsed from their own threads, so it is read under its mutex.
    std::lock_guard lock(codex.parsed_mutex);
    EXPECT_LE(codex.parsed.size(), c.most_parsed);
  }
}

}  // namespace
}  // namespace lirn::scan_detail
