/*
 * Exercises the shared discovery helpers: default_file_ref, which turns one path into a
 * SessionFileRef; list_jsonl_refs and list_files, which walk a tree under ListingRules;
 * list_folders and entry_names; and the name helpers jsonl_stem, is_plain_name, jsonl_file_in and
 * final_component. Most tests build a tree in an fs::TempDir that mixes regular, empty and hidden
 * files with folders, links and self-referring links, so every case a helper must tell apart sits
 * side by side. A ListingReport collects what exists but cannot be examined. A missing path must
 * leave that report empty.
 */
#include "lirn/adapters/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lirn/adapters/dirs.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

// An identity native-id function, so the ids the tests see are exactly the stems the listing
// derived.
std::string stem_itself(std::string_view stem) { return std::string(stem); }

// Only a non-empty regular file whose name ends in .jsonl, is not hidden and has a stem is taken.
// A link counts by its target but keeps its own name as the id.
TEST(DefaultFileRef, AcceptsOnlyNonEmptyJsonlFiles) {
  fs::TempDir dir;
  fs::write_file(dir / "a.jsonl", "{}\n");
  // An exact millisecond mtime lets the ref's mtime_ms be compared with no rounding slack.
  fs::set_mtime_ms(dir / "a.jsonl", 1700000000123);
  fs::write_file(dir / ".hidden.jsonl", "{}\n");
  fs::write_file(dir / "b.json", "{}\n");
  fs::write_file(dir / ".jsonl", "{}\n");
  fs::write_file(dir / "empty.jsonl", "");
  // link.jsonl points at a.jsonl by absolute path. Its size (3) comes from the target, but its id
  // comes from the link's own name.
  ASSERT_EQ(::symlink((dir / "a.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
  // A folder that carries the .jsonl suffix must be refused for not being a regular file.
  ASSERT_EQ(::mkdir((dir / "folder.jsonl").c_str(), 0755), 0);

  const auto ref = default_file_ref(AgentId::Kiro, dir / "a.jsonl");
  ASSERT_TRUE(ref);
  // Fields in order: the stem "a", the path, the mtime in ms, 3 bytes for "{}\n", and the agent.
  EXPECT_EQ(*ref, (SessionFileRef{"a", dir / "a.jsonl", 1700000000123, 3, AgentId::Kiro}));

  const auto link = default_file_ref(AgentId::Kiro, dir / "link.jsonl");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->native_id, "link");
  EXPECT_EQ(link->size, 3);

  // Refused in turn: a hidden name, the wrong suffix, an empty stem, a zero size, a folder, and a
  // path that does not exist.
  for (const char* name : {".hidden.jsonl", "b.json", ".jsonl", "empty.jsonl", "folder.jsonl", "missing.jsonl"}) {
    EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / name)) << name;
  }
  // Anything appended after the suffix means the name no longer ends in .jsonl, so the path is
  // refused.
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, (dir / "a.jsonl") + "#session-1"));
}

// Unlike default_file_ref, the walk keeps hidden names. It neither lists file links nor descends
// into folder links found below the root.
TEST(ListJsonlRefs, WalksEveryDepthWithoutFollowingLinks) {
  fs::TempDir dir;
  fs::write_file(dir / "top.jsonl", "{}\n");
  fs::write_file(dir / "2025/01/deep.jsonl", "{}\n");
  fs::write_file(dir / "2025/.dot.jsonl", "{}\n");
  fs::write_file(dir / "2025/empty.jsonl", "");
  fs::write_file(dir / "2025/notes.txt", "x");
  ASSERT_EQ(::mkdir((dir / "folder.jsonl").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "top.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
  // A link to the 2025 folder: following it would list .dot and deep a second time.
  ASSERT_EQ(::symlink((dir / "2025").c_str(), (dir / "linked-dir").c_str()), 0);

  auto refs = list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself);
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.native_id);
  // Order is not under test here, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{".dot", "deep", "top"}));
  for (const auto& r : refs) EXPECT_EQ(r.agent, AgentId::Kiro);

  // Listing from a linked root follows the root itself.
  EXPECT_EQ(list_jsonl_refs(dir / "linked-dir", AgentId::Kiro, stem_itself).size(), 2u);
  // A missing root yields nothing rather than an error.
  EXPECT_TRUE(list_jsonl_refs(dir / "missing", AgentId::Kiro, stem_itself).empty());
  // A root that is a regular file is not walked and yields nothing.
  EXPECT_TRUE(list_jsonl_refs(dir / "top.jsonl", AgentId::Kiro, stem_itself).empty());
}

// A name that is not UTF-8 keeps its bytes in the path, which must still open the file;
// only the native id is made valid text.
TEST(Discovery, NamesThatAreNotUtf8KeepTheirBytesInThePath) {
  fs::TempDir dir;
  // A lone 0xe9 byte is not valid UTF-8, so the folder name is raw bytes.
  const std::string folder = dir / "caf\xe9";
  const std::string file = folder + "/n\xffo.jsonl";
  fs::write_file(file, "{}\n");

  const auto listed = list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, file);
  // The invalid byte in the file name becomes one U+FFFD in the id. The folder's byte never
  // reaches the id, because the id is the stem alone.
  EXPECT_EQ(listed[0].native_id, "n\uFFFDo");
  // Reading through the listed path shows the raw bytes were kept there, not mended.
  EXPECT_EQ(fs::read_file(listed[0].path), "{}\n");

  const auto given = default_file_ref(AgentId::Kiro, file);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->path, file);
  EXPECT_EQ(given->native_id, "n\uFFFDo");
}

// A missing path is refused quietly. A path that exists but fails stat, here a link to itself, is
// refused and recorded with the system's error text.
TEST(DefaultFileRef, ReportsAPathThatExistsButCannotBeExamined) {
  fs::TempDir dir;
  // The link names itself, so resolving it fails with a loop error instead of absence.
  ASSERT_EQ(::symlink("loop.jsonl", (dir / "loop.jsonl").c_str()), 0);
  ListingReport report;
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / "missing.jsonl", report));
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / "loop.jsonl", report));
  // Only the loop is recorded; the missing file left no entry.
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, dir / "loop.jsonl");
  EXPECT_EQ(report.unreadable()[0].error, "Too many levels of symbolic links");
}

// native_id_of, used here for the Pi agent, cuts this timestamped stem down to "abc123". It leaves
// a stem without an underscore as it is.
TEST(ListJsonlRefs, AppliesTheNativeIdFunction) {
  fs::TempDir dir;
  fs::write_file(dir / "2025-01-01T10-00-00_abc123.jsonl", "{}\n");
  const auto refs = list_jsonl_refs(dir.path(), AgentId::Pi, native_id_of);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].native_id, "abc123");
  EXPECT_EQ(native_id_of("plainstem"), "plainstem");
}

// A root or folder that exists but cannot be read is reported, never just empty.
TEST(ListJsonlRefs, ReportsWhatExistsButCannotBeRead) {
  const auto stem_itself = [](std::string_view stem) { return std::string(stem); };
  fs::TempDir dir;
  fs::write_file(dir / "ok/a.jsonl", "{}\n");
  // The link points at itself, so opening it as a folder fails with a loop error rather than
  // absence.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  ListingReport missing;
  // Absence is not a fault, and neither is a root that is a file: nothing is listed and nothing is
  // reported.
  EXPECT_TRUE(list_jsonl_refs(dir / "missing", AgentId::Kiro, stem_itself, missing).empty());
  EXPECT_TRUE(list_jsonl_refs(dir / "ok/a.jsonl", AgentId::Kiro, stem_itself, missing).empty());
  EXPECT_TRUE(missing.unreadable().empty());

  ListingReport looped;
  // A root that exists but cannot be opened is reported once, under its own path.
  EXPECT_TRUE(list_jsonl_refs(dir / "loop", AgentId::Kiro, stem_itself, looped).empty());
  ASSERT_EQ(looped.unreadable().size(), 1u);
  EXPECT_EQ(looped.unreadable()[0].path, dir / "loop");
  EXPECT_EQ(looped.unreadable()[0].error, "Too many levels of symbolic links");

  if (::geteuid() == 0) return;  // permissions do not bind root
  // With no permissions on ok, its file drops out and the folder is reported. The root is still
  // read, and the loop link at the root is not followed, so ok is the only entry reported.
  ASSERT_EQ(::chmod((dir / "ok").c_str(), 0), 0);
  ListingReport denied;
  EXPECT_TRUE(list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself, denied).empty());
  ASSERT_EQ(denied.unreadable().size(), 1u);
  EXPECT_EQ(denied.unreadable()[0].path, dir / "ok");
  ::chmod((dir / "ok").c_str(), 0700);
}

// entry_names treats a missing folder as empty but reports one that cannot be opened. One report
// collects across both calls.
TEST(EntryNames, ReportsAFolderThatExistsButCannotBeRead) {
  fs::TempDir dir;
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ListingReport report;
  EXPECT_TRUE(entry_names(dir / "missing", report).empty());
  EXPECT_TRUE(report.unreadable().empty());
  EXPECT_TRUE(entry_names(dir / "loop", report).empty());
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, dir / "loop");
}

// A tree with every kind of entry the listing rules tell apart.
class ListingRulesTest : public ::testing::Test {
 protected:
  // The tree holds two root .jsonl files (one of them hidden), an empty .jsonl, a .txt, p/s.jsonl
  // at depth 1, p/deep/d.jsonl at depth 2, a file link to a.jsonl, and a folder link q to p.
  void SetUp() override {
    fs::write_file(dir_ / "a.jsonl", "{}\n");
    fs::write_file(dir_ / ".hidden.jsonl", "{}\n");
    fs::write_file(dir_ / "empty.jsonl", "");
    fs::write_file(dir_ / "notes.txt", "x");
    fs::write_file(dir_ / "p/s.jsonl", "{}\n");
    fs::write_file(dir_ / "p/deep/d.jsonl", "{}\n");
    ASSERT_EQ(::symlink((dir_ / "a.jsonl").c_str(), (dir_ / "link.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "p").c_str(), (dir_ / "q").c_str()), 0);
  }

  // "<path below the root>@<depth>" of every file listed, in listing order.
  std::vector<std::string> listed(const ListingRules& rules) const {
    ListingReport report;
    std::vector<std::string> out;
    for (const auto& ref : list_files(dir_.path(), rules, [&](const FoundFile& f) {
           // Each found file becomes a ref whose id is its path below the root plus "@" and the
           // depth it was found at, e.g. "p/deep/d.jsonl@2". The substr drops the root and its
           // slash.
           return stat_ref(AgentId::Kiro, f.path.substr(dir_.path().size() + 1) + "@" + std::to_string(f.depth),
                           f.path, f.st);
         }, report)) {
      out.push_back(ref.native_id);
    }
    // No rule case below meets anything unreadable, so any report entry means the listing went
    // wrong.
    EXPECT_TRUE(report.unreadable().empty());
    return out;
  }

  fs::TempDir dir_;
};

TEST_F(ListingRulesTest, EachRuleAsItsCaseSays) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    ListingRules rules;
    Names want;  // sorted
  };
  // The default rules list the root only, keep hidden names, need the .jsonl suffix, and skip
  // empty files and file links; each case changes one field. Each folders pattern enters one level
  // ("*" means any entry) and lists files at depth 0 below the last level, hence "p/s.jsonl@0". A
  // folder link like q is followed unless folder_links says NoLinks. A pattern that matches
  // nothing ends the walk empty.
  const Case cases[] = {
      {"the root only", {}, Names{".hidden.jsonl@0", "a.jsonl@0"}},
      {"every depth, links not followed", {.below = std::nullopt},
       Names{".hidden.jsonl@0", "a.jsonl@0", "p/deep/d.jsonl@2", "p/s.jsonl@1"}},
      {"one folder down", {.below = 1}, Names{".hidden.jsonl@0", "a.jsonl@0", "p/s.jsonl@1"}},
      {"files by their targets", {.file_links = fs::Follow::Links},
       Names{".hidden.jsonl@0", "a.jsonl@0", "link.jsonl@0"}},
      {"hidden names skipped", {.hidden = HiddenNames::Skip}, Names{"a.jsonl@0"}},
      {"any suffix", {.suffix = ""}, Names{".hidden.jsonl@0", "a.jsonl@0", "notes.txt@0"}},
      {"every entry as a folder", {.folders = {"*"}}, Names{"p/s.jsonl@0", "q/s.jsonl@0"}},
      {"only real folders", {.folders = {"*"}, .folder_links = fs::Follow::NoLinks}, Names{"p/s.jsonl@0"}},
      {"named folders", {.folders = {"q", "deep"}}, Names{"q/deep/d.jsonl@0"}},
      {"a named folder that is not there", {.folders = {"*", "missing"}}, Names{}},
  };
  for (const auto& c : cases) {
    auto got = listed(c.rules);
    // Order is not under test in these cases, so the result is sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // ByPath is checked unsorted: byte order of the full path puts ".hidden" before "a", and
  // "p/deep/d.jsonl" before "p/s.jsonl".
  const ListingRules by_path{.below = std::nullopt, .order = ListingOrder::ByPath};
  EXPECT_EQ(listed(by_path), (Names{".hidden.jsonl@0", "a.jsonl@0", "p/deep/d.jsonl@2", "p/s.jsonl@1"}));
}

// list_folders hands each folder reached by the patterns to the callback instead of listing files
// in it. The callback here names each folder by its path below the root.
TEST_F(ListingRulesTest, FoldersAreVisitedWithoutBeingListed) {
  const auto names = [&](const ListingRules& rules) {
    ListingReport report;
    std::vector<std::string> out;
    for (const auto& ref : list_folders(dir_.path(), rules, [&](const std::string& folder) {
           // Size and mtime are zero because only the names are compared.
           return std::optional(SessionFileRef{folder.substr(dir_.path().size() + 1), folder, 0, 0, AgentId::Kiro});
         }, report)) {
      out.push_back(ref.native_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Without link following, p is the only real folder at the first level, and two levels reach
  // only p/deep, not the file p/s.jsonl.
  EXPECT_EQ(names({.folders = {"*"}, .folder_links = fs::Follow::NoLinks}), std::vector<std::string>{"p"});
  EXPECT_EQ(names({.folders = {"*", "*"}, .folder_links = fs::Follow::NoLinks}), std::vector<std::string>{"p/deep"});
  // Every entry is taken; only opening it as a folder would tell.
  EXPECT_EQ(names({.folders = {"*"}}),
            (std::vector<std::string>{".hidden.jsonl", "a.jsonl", "empty.jsonl", "link.jsonl", "notes.txt", "p", "q"}));
  // Following links, the second level takes every entry under p and q, files included. Nothing
  // comes from below the root's files, which cannot be opened as folders.
  EXPECT_EQ(names({.folders = {"*", "*"}}), (std::vector<std::string>{"p/deep", "p/s.jsonl", "q/deep", "q/s.jsonl"}));
}

// list_files reports a root or entered folder it cannot open, and a followed file link it cannot
// examine. A missing root and a root that is a file report nothing.
TEST_F(ListingRulesTest, ReportsWhatExistsButCannotBeRead) {
  ASSERT_EQ(::symlink("loop", (dir_ / "loop").c_str()), 0);
  const auto reported = [&](const std::string& root, const ListingRules& rules) {
    ListingReport report;
    // The callback lists nothing; only the report matters here.
    list_files(root, rules, [](const FoundFile&) { return std::optional<SessionFileRef>(); }, report);
    std::vector<std::string> paths;
    for (const auto& u : report.unreadable()) paths.push_back(u.path);
    return paths;
  };
  // A looping root is reported under its own path.
  EXPECT_EQ(reported(dir_ / "loop", {}), std::vector<std::string>{dir_ / "loop"});
  EXPECT_EQ(reported(dir_ / "missing", {}), std::vector<std::string>{});
  EXPECT_EQ(reported(dir_ / "a.jsonl", {}), std::vector<std::string>{});
  // Entering every root entry as a folder reaches the loop link and reports it. Files that cannot
  // be opened as folders are not reported.
  EXPECT_EQ(reported(dir_.path(), {.folders = {"*"}}), std::vector<std::string>{dir_ / "loop"});
  // When folder links are not followed, the loop link is never tried as a folder.
  EXPECT_EQ(reported(dir_.path(), {.folders = {"*"}, .folder_links = fs::Follow::NoLinks}), std::vector<std::string>{});
  // A file examined through its link reports a loop where the file should be.
  ASSERT_EQ(::symlink("x.jsonl", (dir_ / "x.jsonl").c_str()), 0);
  // Following file links, the self-referring x.jsonl cannot be examined and is reported. The loop
  // link, which lacks the suffix, goes unreported.
  EXPECT_EQ(reported(dir_.path(), {.file_links = fs::Follow::Links}), std::vector<std::string>{dir_ / "x.jsonl"});
  // File links are not followed by default, so x.jsonl is skipped without a report.
  EXPECT_EQ(reported(dir_.path(), {}), std::vector<std::string>{});
}

// One removes a single trailing .jsonl and Every removes repeats. A name without the ending comes
// back whole, a bare ".jsonl" leaves an empty stem, and invalid bytes pass through untouched.
TEST(JsonlStem, RemovesOneOrEveryEnding) {
  struct Case {
    std::string_view name;
    JsonlEndings endings;
    std::string_view stem;
  };
  const Case cases[] = {
      {"a.jsonl", JsonlEndings::One, "a"},       {"a.jsonl.jsonl", JsonlEndings::One, "a.jsonl"},
      {"a.jsonl.jsonl", JsonlEndings::Every, "a"}, {"a.json", JsonlEndings::Every, "a.json"},
      {".jsonl", JsonlEndings::One, ""},          {"caf\xff.jsonl", JsonlEndings::One, "caf\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonl_stem(c.name, c.endings), c.stem) << c.name;
}

// A plain name is one component: not empty, not "." or "..", and free of slash, backslash and NUL.
// Leading and inner dots are allowed.
TEST(PlainName, OnlyOneOrdinaryComponent) {
  for (const char* name : {"a", "agent-a1b2", ".dot", "a.b"}) EXPECT_TRUE(is_plain_name(name)) << name;
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL in "a\0b"; a char pointer would end the string at it.
  for (const std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "../x"sv, "a\\b"sv, "a\0b"sv}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
  fs::TempDir dir;
  fs::write_file(dir / "s.jsonl", "{}\n");
  ASSERT_EQ(::mkdir((dir / "f.jsonl").c_str(), 0755), 0);
  // jsonl_file_in adds the suffix and returns the path only for a plain id that names an existing
  // regular file.
  EXPECT_EQ(jsonl_file_in(dir.path(), "s"), dir / "s.jsonl");
  // f.jsonl is a folder, missing has no file, "../s" is not plain, and "" is empty.
  for (const char* id : {"f", "missing", "../s", ""}) EXPECT_EQ(jsonl_file_in(dir.path(), id), std::nullopt) << id;
}

// final_component skips trailing slashes and "." components. It gives none for the root, an empty
// path, a bare ".", or a path ending in "..".
TEST(FinalComponent, IgnoresTrailingSlashes) {
  EXPECT_EQ(final_component("/home/dev/app"), "app");
  EXPECT_EQ(final_component("/home/dev/app/"), "app");
  EXPECT_EQ(final_component("/home/dev/app/."), "app");
  EXPECT_EQ(final_component("app"), "app");
  EXPECT_EQ(final_component("/"), std::nullopt);
  EXPECT_EQ(final_component(""), std::nullopt);
  EXPECT_EQ(final_component("/home/.."), std::nullopt);
  EXPECT_EQ(final_component("."), std::nullopt);
}

}  // namespace
}  // namespace lirn
