/*
 * Tests decode_slug against folders made in a fresh temporary folder, its dash-to-slash fallback
 * when nothing matches, that long runs of dashes stay fast, and how project_path_of and parent_of
 * read paths.
 */
#include "lirn/adapters/cursor/slug.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lirn/util/fs.hpp"

namespace lirn::cursor {
namespace {

TEST(CursorSlug, ResolvesAgainstExistingFolders) {
  struct Case {
    const char* name;
    std::vector<const char*> folders;
    const char* slug_of;  // the project path the slug was made from
    const char* project;  // what it reads back as
    const char* file = nullptr;
  };
  // Folders are created under the temporary base, so every slug and expected path carries the base
  // in front.
  const Case cases[] = {
      {"a dash inside a name", {"home/ann/my-proj"}, "home/ann/my-proj", "home/ann/my-proj"},
      {"backs out of a dead end", {"home/ann/my", "home/ann/my-proj"}, "home/ann/my-proj", "home/ann/my-proj"},
      {"shorter first component wins", {"home/ann/my/proj", "home/ann/my-proj"}, "home/ann/my-proj", "home/ann/my/proj"},
      {"several dashes", {"home/ann/a-b-c", "home/ann/a"}, "home/ann/a-b-c", "home/ann/a-b-c"},
      {"a file is not a folder", {"home/ann/my-proj"}, "home/ann/my-proj", "home/ann/my-proj", "home/ann/my"},
  };
  for (const auto& c : cases) {
    fs::TempDir base("lirn-slug");
    for (const char* f : c.folders) std::filesystem::create_directories(base / f);
    if (c.file != nullptr) fs::write_file(base / c.file, "x");
    // The slug is the absolute path without its leading "/", with each "/" turned into "-".
    std::string slug = (base / c.slug_of).substr(1);
    for (char& ch : slug) {
      if (ch == '/') ch = '-';
    }
    EXPECT_EQ(decode_slug(slug), base / c.project) << c.name;
  }
}

TEST(CursorSlug, UnresolvedSlugReadsDashesAsSlashes) {
  // No folder "/zz" exists, so every dash becomes a slash, both of a doubled one too.
  EXPECT_EQ(decode_slug("zz-home-ann-my-proj"), "/zz/home/ann/my/proj");
  EXPECT_EQ(decode_slug("zz--double"), "/zz//double");
  EXPECT_EQ(decode_slug(""), "/");  // the root itself exists
}

TEST(CursorSlug, ManyDashesStayCheap) {
  fs::TempDir base("lirn-slug");
  std::filesystem::create_directories(base / "p");
  // Runs of empty words keep the same folder; the search must not grow exponentially.
  std::string s = (base / "p").substr(1);
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  // The 120 dashes after "p" split into 119 empty words before "x"; nothing matches "x", so the
  // answer is the fallback built the same way below.
  s += std::string(120, '-') + "x";
  std::string expected = "/" + s;
  for (char& c : expected) {
    if (c == '-') c = '/';
  }
  EXPECT_EQ(decode_slug(s), expected);
}

TEST(CursorProjectPath, TakesTheThirdFolderAboveTheFile) {
  // Three folders above "s.jsonl" is "/zz-root"; "/zz" does not exist, so it reads back through
  // the fallback.
  EXPECT_EQ(project_path_of("/zz-root/agent-transcripts/conv/s.jsonl"), "/zz/root");
  for (const char* p : {"agent-transcripts/conv/s.jsonl", "conv/s.jsonl", "s.jsonl", "", "/a/b/s.jsonl"}) {
    // "/a/b/s.jsonl": the third folder up is "/", which has no name.
    EXPECT_EQ(project_path_of(p), "") << p;
  }
}

TEST(CursorParentOf, Table) {
  struct Case {
    const char* path;
    std::optional<std::string_view> parent;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a", ""}, {"a//b", "a"}, {"/", std::nullopt}, {"", std::nullopt},
  };
  // A bare name has the empty text as parent, which is not the same as none.
  for (const auto& c : cases) EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace lirn::cursor
