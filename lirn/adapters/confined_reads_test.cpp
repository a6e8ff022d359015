#include "lirn/adapters/confined_reads.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "lirn/adapters/agent_file.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

// A mirror beside a folder of this machine, and links from one to the other.
struct Mirror {
  fs::TempDir dir;
  // A scope's root is taken as given: the mirror as reached, without a link.
  std::string root = stdfs::canonical(dir.path()).string() + "/remotes/dev-box";
  Mirror() {
    fs::write_file(root + "/own/a.jsonl", "a");
    fs::write_file(dir / "home/b.jsonl", "b");
    fs::write_file(dir / "remotes/dev-box2/c.jsonl", "c");
    stdfs::create_directory_symlink(dir / "home", root + "/abs");
    stdfs::create_directory_symlink("../../home", root + "/climb");
    stdfs::create_directory_symlink("../dev-box2", root + "/sibling");
    stdfs::create_directory_symlink("own", root + "/inside");
    stdfs::create_directory_symlink("../dev-box/own", root + "/out-and-back");
    stdfs::create_symlink(dir / "home/b.jsonl", root + "/own/b.jsonl");
    stdfs::create_symlink(dir / "home/gone.jsonl", root + "/own/dangling.jsonl");
  }
};

TEST(ConfinedReads, OnlyWhatLiesInsideOnceLinksAreResolved) {
  Mirror m;
  struct Case {
    std::string rel;
    std::optional<std::string> real;  // relative to the mirror; none: not read
  };
  const Case cases[] = {
      {"own/a.jsonl", "own/a.jsonl"},
      {"inside/a.jsonl", "own/a.jsonl"},
      {"out-and-back/a.jsonl", "own/a.jsonl"},
      {"own/../own/a.jsonl", "own/a.jsonl"},
      {"abs/b.jsonl", std::nullopt},
      {"abs", std::nullopt},
      {"climb/b.jsonl", std::nullopt},
      {"own/b.jsonl", std::nullopt},
      {"sibling/c.jsonl", std::nullopt},  // a folder whose name only begins like the mirror's
      {"own/dangling.jsonl", std::nullopt},
      {"own/missing.jsonl", std::nullopt},
  };
  const ConfinedReads scope(m.root);
  const std::string real_root = stdfs::canonical(m.root);
  for (const auto& c : cases) {
    errno = 0;
    const auto got = confined_path(fs::join(m.root, c.rel));
    EXPECT_EQ(got, c.real ? std::optional(fs::join(real_root, *c.real)) : std::nullopt) << c.rel;
    if (!got) {
      EXPECT_EQ(errno, ENOENT) << c.rel;
    }
  }
  EXPECT_EQ(confined_path(m.root), real_root);
}

TEST(ConfinedReads, ScopesNestAndEnd) {
  Mirror m;
  const std::string through_link = m.root + "/abs/b.jsonl";
  EXPECT_FALSE(reads_confined());
  EXPECT_EQ(confined_path(through_link), through_link);
  {
    const ConfinedReads outer(m.root);
    EXPECT_EQ(confined_path(through_link), std::nullopt);
    {
      const ConfinedReads inner(m.dir / "home");
      EXPECT_TRUE(confined_path(through_link));
      EXPECT_FALSE(confined_path(m.root + "/own/a.jsonl"));
    }
    EXPECT_EQ(confined_path(through_link), std::nullopt);
    EXPECT_TRUE(confined_path(m.root + "/own/a.jsonl"));
  }
  EXPECT_FALSE(reads_confined());
  // A mirror that is not there yet holds nothing.
  const ConfinedReads missing(m.dir / "remotes/new-box");
  EXPECT_EQ(confined_path(m.dir / "remotes/new-box"), std::nullopt);
}

// The root is the mirror as reached, never what a link there leads to: a link put at
// "remotes" or at the mirror, before the scope opens or after, leads out of it, even to
// the very folder that was the mirror. Without a root nothing is read.
TEST(ConfinedReads, ALinkAtTheRootLeadsOut) {
  for (const std::string level : {"remotes", "remotes/dev-box"}) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(level + (before ? ", linked before" : ", linked after"));
      Mirror m;
      const std::string file = m.root + "/own/a.jsonl";
      const std::string at = stdfs::path(m.root).parent_path().parent_path() / level;
      const auto swap = [&] {
        stdfs::rename(at, at + "-moved");
        stdfs::create_directory_symlink(at + "-moved", at);
      };
      if (before) swap();
      const ConfinedReads scope(m.root);
      if (!before) swap();
      EXPECT_EQ(confined_path(file), std::nullopt);
      EXPECT_THROW(open_agent_file(file), Error);
      EXPECT_EQ(DirReader(m.root + "/own").get(), nullptr);
    }
  }
  Mirror m;
  const ConfinedReads none(std::nullopt);
  EXPECT_EQ(confined_path(m.root + "/own/a.jsonl"), std::nullopt);
  EXPECT_EQ(confined_path("/"), std::nullopt);
}

// The readers every adapter goes through: a link out reads as a dangling link.
TEST(ConfinedReads, AgentFilesAndFolders) {
  Mirror m;
  const ConfinedReads scope(m.root);
  EXPECT_NO_THROW(open_agent_file(m.root + "/inside/a.jsonl"));
  for (const std::string rel : {"abs/b.jsonl", "own/b.jsonl", "climb/b.jsonl"}) {
    try {
      open_agent_file(fs::join(m.root, rel));
      ADD_FAILURE() << rel << " was opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), errno_text(ENOENT)) << rel;
    }
  }
  for (const std::string rel : {"abs", "climb", "sibling"}) {
    const DirReader reader(fs::join(m.root, rel));
    EXPECT_EQ(reader.get(), nullptr) << rel;
    ListingReport report;
    EXPECT_FALSE(reader.report_failure(rel, report)) << rel << ": reads as missing, not as unreadable";
  }
  EXPECT_EQ(entry_names(m.root + "/inside").size(), 3u);
}

}  // namespace
}  // namespace lirn
