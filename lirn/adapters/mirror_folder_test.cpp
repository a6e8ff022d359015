#include "lirn/adapters/mirror_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "lirn/util/fs.hpp"
#include "tests/support/fake_remote_tools.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

fs::Fd open_dir(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// Which folders are a host's mirror: the mark's owner, and what an unmarked folder holds.
TEST(MirrorRule, TheMarkOrWhatAnUnmarkedFolderHolds) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the folder, each with some content
    std::function<void(const std::string& dir)> extra;
    std::optional<std::string> index_id;  // the owner's; kId unless said
    std::optional<std::string> refused;   // the reason, "{dir}" for the folder's path
    bool marked = false;
  };
  const auto mark_for = [](std::string_view id, std::string_view host) {
    return [text = mirror_mark_text(id, host)](const std::string& dir) {
      fs::write_file(fs::join(dir, kMirrorMark), text);
    };
  };
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  const Case cases[] = {
      {"marked for this index and host", {".claude/projects/p/a.jsonl", "Documents/any"}, mark_for(kId, "dev-box"),
       std::string(kId), std::nullopt, true},
      {"unmarked, only sync paths and what lies below them",
       {".claude/projects/p/a.jsonl", ".codex/state_5.sqlite", ".codex/sessions/2025/x.jsonl",
        ".local/share/opencode/opencode.db", ".gemini/projects.json", ".hermes/state.db", ".hermes/state.db-shm"},
       nullptr, std::string(kId), std::nullopt},
      {"marked by an earlier version (empty)", {".pi/agent/sessions/s.jsonl", ".lirn-mirror"}, nullptr,
       std::string(kId), std::nullopt},
      {"marked by an earlier version (its text)", {".pi/agent/sessions/s.jsonl"},
       [](const std::string& dir) {
         fs::write_file(fs::join(dir, kMirrorMark),
                        "Lirn keeps its copy of the remote host dev-box here. Removing the host deletes this "
                        "folder.\n");
       },
       std::string(kId), std::nullopt},
      {"empty", {}, nullptr, std::string(kId), std::nullopt},
      {"a link on the way to a sync path", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir) { stdfs::create_directory_symlink("/", fs::join(dir, ".hermes")); },
       std::string(kId), std::nullopt},
      {"an index without an id reads an unmarked folder", {".claude/projects/p/a.jsonl"}, nullptr, std::nullopt,
       std::nullopt},
      {"a user's folder with a mirror's look", {".claude/projects/p/a.jsonl", "Documents/letter.txt"}, nullptr,
       std::string(kId), "it holds Documents, which no mirror holds, so it is not taken for one"},
      {"a top-level name of a sync path is not enough", {".local/bin/tool", ".local/share/fonts/f.ttf"}, nullptr,
       std::string(kId), "it holds .local/bin, which no mirror holds, so it is not taken for one"},
      {"agent settings beside no session", {".claude/settings.json", ".claude/CLAUDE.md", ".codex/config.toml"},
       nullptr, std::string(kId), "it holds .claude/CLAUDE.md, which no mirror holds, so it is not taken for one"},
      {"a file where a folder on the way belongs", {".local"}, nullptr, std::string(kId),
       "it holds .local, which no mirror holds, so it is not taken for one"},
      {"a sync path's own folder holding more", {".local/share/opencode/opencode.db", ".local/share/opencode/auth.json"},
       nullptr, std::string(kId),
       "it holds .local/share/opencode/auth.json, which no mirror holds, so it is not taken for one"},
      {"the mark a link", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir) { stdfs::create_symlink("/etc/hostname", fs::join(dir, kMirrorMark)); },
       std::string(kId), "{dir}/.lirn-mirror is a symbolic link, not a mark Lirn wrote"},
      {"the mark a folder", {".claude/projects/p/a.jsonl", ".lirn-mirror/x"}, nullptr, std::string(kId),
       "{dir}/.lirn-mirror is a folder, not a mark Lirn wrote"},
      {"another index's mirror", {".claude/projects/p/a.jsonl"}, mark_for(other_id, "dev-box"), std::string(kId),
       "its mark names another index (" + other_id + "), whose mirror it is"},
      {"a copy of another host's mirror", {".claude/projects/p/a.jsonl"}, mark_for(kId, "build-box"),
       std::string(kId), "its mark names the host build-box, whose mirror it is (a copy of it, say)"},
      {"an index without an id owns no mark", {".claude/projects/p/a.jsonl"}, mark_for(kId, "dev-box"), std::nullopt,
       "its mark names another index (" + std::string(kId) + "), whose mirror it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir root;
    const std::string dir = root / "dev-box";
    stdfs::create_directories(dir);
    for (const auto& rel : c.files) fs::write_file(fs::join(dir, rel), rel == ".lirn-mirror" ? "" : "x");
    if (c.extra) c.extra(dir);
    const auto before = testing::tree_state(dir);
    bool marked = !c.marked;
    const auto why = mirror_refusal(open_dir(dir).get(), dir, MirrorOwner{c.index_id, "dev-box"}, marked);
    std::optional<std::string> expected = c.refused;
    if (expected) {
      if (const size_t at = expected->find("{dir}"); at != std::string::npos) expected->replace(at, 5, dir);
    }
    EXPECT_EQ(why, expected);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(testing::tree_state(dir), before) << "the check changes nothing";
  }
}

TEST(MirrorRule, TheMarkNamesTheIndexAndTheHost) {
  fs::TempDir dir;
  fs::write_file(dir / ".lirn-mirror", mirror_mark_text(kId, "me@dev-box"));
  const MirrorMark mark = read_mirror_mark(open_dir(dir.path()).get(), dir.path());
  EXPECT_EQ(mark.kind, MirrorMark::Kind::Names);
  EXPECT_EQ(mark.index_id, kId);
  EXPECT_EQ(mark.host, "me@dev-box");
  stdfs::create_directories(dir / "unmarked");
  EXPECT_EQ(read_mirror_mark(open_dir(dir / "unmarked").get(), dir / "unmarked").kind, MirrorMark::Kind::None);

  // A field named twice, or one missing, is no mark this version wrote.
  const std::string texts[] = {mirror_mark_text(kId, "a") + "host: b\n", "index: " + std::string(kId) + "\n",
                               std::string(5000, 'x') + "\n" + mirror_mark_text(kId, "a")};
  for (const auto& text : texts) {
    fs::write_file(dir / ".lirn-mirror", text);
    EXPECT_EQ(read_mirror_mark(open_dir(dir.path()).get(), dir.path()).kind, MirrorMark::Kind::Earlier) << text;
  }
}

// Reading finds the mirror only where a sync would write it: "remotes" and the mirror
// real folders, reached without a link, and taken by the rule; the root reads are
// confined to is the mirror as reached, never what a link there leads to.
TEST(MirrorRule, WhereAReadFindsTheMirror) {
  using State = MirrorReach::State;
  struct Case {
    std::string name;
    std::function<void(const std::string& idx, const std::string& user)> plant;
    State state;
    std::string why;  // "{idx}" for the index folder
  };
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  const auto good = [](const std::string& idx) {
    fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "x");
    fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", mirror_mark_text(kId, "dev-box"));
  };
  const Case cases[] = {
      {"no remotes folder", [](const std::string&, const std::string&) {}, State::Absent, ""},
      {"no mirror yet", [](const std::string& idx, const std::string&) { stdfs::create_directories(idx + "/remotes"); },
       State::Absent, ""},
      {"a marked mirror", [&](const std::string& idx, const std::string&) { good(idx); }, State::Reached, ""},
      {"remotes a link to the user's folder",
       [](const std::string& idx, const std::string& user) { stdfs::create_directory_symlink(user, idx + "/remotes"); },
       State::Refused, "{idx}/remotes" + link},
      {"remotes a link to another folder of the index's",
       [&](const std::string& idx, const std::string&) {
         good(idx);
         stdfs::rename(idx + "/remotes", idx + "/remotes-big");
         stdfs::create_directory_symlink("remotes-big", idx + "/remotes");
       },
       State::Refused, "{idx}/remotes" + link},
      {"the mirror a link to a good mirror elsewhere",
       [&](const std::string& idx, const std::string&) {
         good(idx);
         stdfs::rename(idx + "/remotes/dev-box", idx + "/remotes/moved");
         stdfs::create_directory_symlink("moved", idx + "/remotes/dev-box");
       },
       State::Refused, "{idx}/remotes/dev-box" + link},
      {"remotes a file",
       [](const std::string& idx, const std::string&) { fs::write_file(idx + "/remotes", "mine"); }, State::Refused,
       "{idx}/remotes is a file, not a folder"},
      {"the mirror a file",
       [](const std::string& idx, const std::string&) { fs::write_file(idx + "/remotes/dev-box", "mine"); },
       State::Refused, "{idx}/remotes/dev-box is a file, not a folder"},
      {"an unmarked folder of the user's",
       [](const std::string& idx, const std::string&) {
         fs::write_file(idx + "/remotes/dev-box/Documents/letter.txt", "mine");
       },
       State::Refused, "it holds Documents, which no mirror holds, so it is not taken for one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir root;
    const std::string idx = root / "idx";
    const std::string user = root / "user";
    fs::write_file(user + "/dev-box/.claude/projects/p/u.jsonl", "mine");
    stdfs::create_directories(idx);
    c.plant(idx, user);
    const MirrorReach reach = reach_mirror(idx + "/remotes/dev-box", MirrorOwner{std::string(kId), "dev-box"});
    EXPECT_EQ(reach.state, c.state);
    std::string why = c.why;
    if (const size_t at = why.find("{idx}"); at != std::string::npos) why.replace(at, 5, idx);
    EXPECT_EQ(reach.why, why);
    EXPECT_EQ(reach.root, c.state == State::Reached ? stdfs::canonical(idx).string() + "/remotes/dev-box" : "");
  }

  // The index folder's place is the user's choice: a link to it is followed, and the
  // mirror is reached below its real path.
  fs::TempDir root;
  good(root / "real-idx");
  stdfs::create_directory_symlink(root / "real-idx", root / "idx");
  const MirrorReach reach = reach_mirror(root / "idx/remotes/dev-box", MirrorOwner{std::string(kId), "dev-box"});
  EXPECT_EQ(reach.state, State::Reached);
  EXPECT_EQ(reach.root, stdfs::canonical(root / "real-idx").string() + "/remotes/dev-box");
}

}  // namespace
}  // namespace lirn
