#include "lirn/adapters/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lirn/adapters/dirs.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

std::string stem_itself(std::string_view stem) { return std::string(stem); }

TEST(DefaultFileRef, AcceptsOnlyNonEmptyJsonlFiles) {
  fs::TempDir dir;
  fs::write_file(dir / "a.jsonl", "{}\n");
  fs::set_mtime_ms(dir / "a.jsonl", 1700000000123);
  fs::write_file(dir / ".hidden.jsonl", "{}\n");
  fs::write_file(dir / "b.json", "{}\n");
  fs::write_file(dir / ".jsonl", "{}\n");
  fs::write_file(dir / "empty.jsonl", "");
  ASSERT_EQ(::symlink((dir / "a.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.jsonl").c_str(), 0755), 0);

  const auto ref = default_file_ref(AgentId::Kiro, dir / "a.jsonl");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (SessionFileRef{"a", dir / "a.jsonl", 1700000000123, 3, AgentId::Kiro}));

  const auto link = default_file_ref(AgentId::Kiro, dir / "link.jsonl");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->native_id, "link");
  EXPECT_EQ(link->size, 3);

  for (const char* name : {".hidden.jsonl", "b.json", ".jsonl", "empty.jsonl", "folder.jsonl", "missing.jsonl"}) {
    EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / name)) << name;
  }
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, (dir / "a.jsonl") + "#session-1"));
}

TEST(ListJsonlRefs, WalksEveryDepthWithoutFollowingLinks) {
  fs::TempDir dir;
  fs::write_file(dir / "top.jsonl", "{}\n");
  fs::write_file(dir / "2025/01/deep.jsonl", "{}\n");
  fs::write_file(dir / "2025/.dot.jsonl", "{}\n");
  fs::write_file(dir / "2025/empty.jsonl", "");
  fs::write_file(dir / "2025/notes.txt", "x");
  ASSERT_EQ(::mkdir((dir / "folder.jsonl").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "top.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "2025").c_str(), (dir / "linked-dir").c_str()), 0);

  auto refs = list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself);
  std::vector<std::string> ids;
  for (const auto& r : refs) ids.push_back(r.native_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{".dot", "deep", "top"}));
  for (const auto& r : refs) EXPECT_EQ(r.agent, AgentId::Kiro);

  // Listing from a linked root follows the root itself.
  EXPECT_EQ(list_jsonl_refs(dir / "linked-dir", AgentId::Kiro, stem_itself).size(), 2u);
  EXPECT_TRUE(list_jsonl_refs(dir / "missing", AgentId::Kiro, stem_itself).empty());
  EXPECT_TRUE(list_jsonl_refs(dir / "top.jsonl", AgentId::Kiro, stem_itself).empty());
}

// A name that is not UTF-8 keeps its bytes in the path, which must still open the file;
// only the native id is made valid text.
TEST(Discovery, NamesThatAreNotUtf8KeepTheirBytesInThePath) {
  fs::TempDir dir;
  const std::string folder = dir / "caf\xe9";
  const std::string file = folder + "/n\xffo.jsonl";
  fs::write_file(file, "{}\n");

  const auto listed = list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, file);
  EXPECT_EQ(listed[0].native_id, "n\uFFFDo");
  EXPECT_EQ(fs::read_file(listed[0].path), "{}\n");

  const auto given = default_file_ref(AgentId::Kiro, file);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->path, file);
  EXPECT_EQ(given->native_id, "n\uFFFDo");
}

TEST(DefaultFileRef, ReportsAPathThatExistsButCannotBeExamined) {
  fs::TempDir dir;
  ASSERT_EQ(::symlink("loop.jsonl", (dir / "loop.jsonl").c_str()), 0);
  ListingReport report;
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / "missing.jsonl", report));
  EXPECT_FALSE(default_file_ref(AgentId::Kiro, dir / "loop.jsonl", report));
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, dir / "loop.jsonl");
  EXPECT_EQ(report.unreadable()[0].error, "Too many levels of symbolic links");
}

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
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  ListingReport missing;
  EXPECT_TRUE(list_jsonl_refs(dir / "missing", AgentId::Kiro, stem_itself, missing).empty());
  EXPECT_TRUE(list_jsonl_refs(dir / "ok/a.jsonl", AgentId::Kiro, stem_itself, missing).empty());
  EXPECT_TRUE(missing.unreadable().empty());

  ListingReport looped;
  EXPECT_TRUE(list_jsonl_refs(dir / "loop", AgentId::Kiro, stem_itself, looped).empty());
  ASSERT_EQ(looped.unreadable().size(), 1u);
  EXPECT_EQ(looped.unreadable()[0].path, dir / "loop");
  EXPECT_EQ(looped.unreadable()[0].error, "Too many levels of symbolic links");

  if (::geteuid() == 0) return;  // permissions do not bind root
  ASSERT_EQ(::chmod((dir / "ok").c_str(), 0), 0);
  ListingReport denied;
  EXPECT_TRUE(list_jsonl_refs(dir.path(), AgentId::Kiro, stem_itself, denied).empty());
  ASSERT_EQ(denied.unreadable().size(), 1u);
  EXPECT_EQ(denied.unreadable()[0].path, dir / "ok");
  ::chmod((dir / "ok").c_str(), 0700);
}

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
