/*
 * Tests the mirror rule through three entry points. mirror_refusal is checked over a table of
 * planted folders, read_mirror_mark over mark texts, and reach_mirror over index folders with
 * links and files in the way. Each table case builds a fresh temporary tree: an index folder "idx"
 * holding "remotes/dev-box", then the case's files and an optional extra step. It calls the rule
 * and compares the result with the expected text once the "{dir}" and "{idx}" placeholders are
 * swapped for the real paths. The rule-table test also snapshots the whole tree before and after
 * each call, to show the check writes nothing anywhere.
 */
#include "lirn/adapters/mirror_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/fake_remote_tools.hpp"

namespace lirn {
namespace {

namespace stdfs = std::filesystem;

// The owner's index id in most cases and the id most marks name; other_id and third_id differ from
// it, so a case can tell a matching id from a mismatched one.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Opens read-only as a directory with close-on-exec. A failed open is recorded by EXPECT_TRUE, but
// the Fd is still returned, so the case runs on and fails later with its own message.
fs::Fd open_dir(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// An index file beside the mirrors' "remotes" folder keeping `id`, as an index does.
void index_keeping(const std::string& path, std::string_view id) {
  // The id goes into the SQL text as it is, so only hex ids are passed. The table and key are the
  // ones the rule reads to learn which id an index file keeps.
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  conn.exec("CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT)");
  conn.exec(fmt::format("INSERT INTO schema_meta VALUES ('index_id', '{}')", id));
}

// The mark the version before marks named the index file wrote.
std::string mark_naming_no_file(std::string_view id, std::string_view host) {
  // Has "index:" and "host:" lines but no "file:" line; read_mirror_mark gives index_file as none
  // for it, as checked further down.
  return fmt::format(
      "Lirn keeps its copy of the remote host {1} here for the index {0}; removing the host from that index deletes "
      "this folder.\nindex: {0}\nhost: {1}\n",
      id, host);
}

// Which folders are a host's mirror: the mark's owner, and what an unmarked folder holds.
// The owner is the index "lirn.db" beside the folder's "remotes", keeping kId unless said.
TEST(MirrorRule, TheMarkOrWhatAnUnmarkedFolderHolds) {
  using Title = MirrorTitle;
  // One planted mirror and the verdict expected for it. The owner is always idx/lirn.db and the
  // host dev-box; only the owner's id varies.
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the folder, each with some content
    std::function<void(const std::string& dir, const std::string& idx)> extra;
    std::optional<std::string> index_id;  // the owner's
    std::optional<std::string> refused;   // the reason, "{dir}" for the folder's path, "{idx}" the index folder's
    Title title = Title::Unmarked;
  };
  // Returns an extra step that writes `text` as the mirror's mark file, ignoring the index folder.
  const auto mark = [](const std::string& text) {
    return [text](const std::string& dir, const std::string&) { fs::write_file(fs::join(dir, kMirrorMark), text); };
  };
  const auto mark_for = [&](std::string_view id, std::string_view file, std::string_view host) {
    return mark(mirror_mark_text(id, file, host));
  };
  // A mark naming `file`, which keeps `kept` beside the mirrors.
  const auto marked_by_index = [](std::string_view id, std::string file, std::string kept) {
    return [text = mirror_mark_text(id, file, "dev-box"), file, kept](const std::string& dir, const std::string& idx) {
      fs::write_file(fs::join(dir, kMirrorMark), text);
      index_keeping(fs::join(idx, file), kept);
    };
  };
  const std::string id(kId);
  const std::string other_id = "fedcba9876543210fedcba9876543210";
  const std::string third_id = "00000000000000001111111111111111";
  // Appended to refusals of marks that name no file; its "{idx}" and "{dir}" each appear once and
  // are replaced in the loop below.
  const std::string old_hint = "; if no index in {idx} uses it any more, delete {dir}/.lirn-mirror and sync again";
  // The first block covers marks and unmarked contents. The rest cover marks whose named index
  // file is this one, another one, or none, and whether that file is still there and keeps the
  // named id.
  const Case cases[] = {
      {"marked for this index and host", {".claude/projects/p/a.jsonl", "Documents/any"},
       mark_for(kId, "lirn.db", "dev-box"), id, std::nullopt, Title::Marked},
      {"unmarked, only sync paths and what lies below them",
       {".claude/projects/p/a.jsonl", ".codex/state_5.sqlite", ".codex/sessions/2025/x.jsonl",
        ".local/share/opencode/opencode.db", ".gemini/projects.json", ".hermes/state.db", ".hermes/state.db-shm"},
       nullptr, id, std::nullopt},
      {"marked by an earlier version (empty)", {".pi/agent/sessions/s.jsonl", ".lirn-mirror"}, nullptr, id,
       std::nullopt},
      {"marked by an earlier version (its text)", {".pi/agent/sessions/s.jsonl"},
       mark("Lirn keeps its copy of the remote host dev-box here. Removing the host deletes this folder.\n"), id,
       std::nullopt},
      {"empty", {}, nullptr, id, std::nullopt},
      {"a link on the way to a sync path", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string&) { stdfs::create_directory_symlink("/", fs::join(dir, ".hermes")); },
       id, std::nullopt},
      {"an index without an id reads an unmarked folder", {".claude/projects/p/a.jsonl"}, nullptr, std::nullopt,
       std::nullopt},
      {"a user's folder with a mirror's look", {".claude/projects/p/a.jsonl", "Documents/letter.txt"}, nullptr, id,
       "it holds Documents, which no mirror holds, so it is not taken for one"},
      {"a top-level name of a sync path is not enough", {".local/bin/tool", ".local/share/fonts/f.ttf"}, nullptr, id,
       "it holds .local/bin, which no mirror holds, so it is not taken for one"},
      {"agent settings beside no session", {".claude/settings.json", ".claude/CLAUDE.md", ".codex/config.toml"},
       nullptr, id, "it holds .claude/CLAUDE.md, which no mirror holds, so it is not taken for one"},
      {"a file where a folder on the way belongs", {".local"}, nullptr, id,
       "it holds .local, which no mirror holds, so it is not taken for one"},
      {"a sync path's own folder holding more", {".local/share/opencode/opencode.db", ".local/share/opencode/auth.json"},
       nullptr, id, "it holds .local/share/opencode/auth.json, which no mirror holds, so it is not taken for one"},
      {"the mark a link", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string&) {
         // An absolute link to a file outside the mirror: the rule must report the link and not
         // read what it leads to.
         stdfs::create_symlink("/etc/hostname", fs::join(dir, kMirrorMark));
       },
       id, "{dir}/.lirn-mirror is a symbolic link, not a mark Lirn wrote"},
      {"the mark a folder", {".claude/projects/p/a.jsonl", ".lirn-mirror/x"}, nullptr, id,
       "{dir}/.lirn-mirror is a folder, not a mark Lirn wrote"},
      {"the mark a file of the user's linked in", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string& idx) {
         // A user's file in the index folder is hard-linked in as the mark, giving it 2 links; the
         // expected refusal reports that count.
         fs::write_file(fs::join(idx, "notes.txt"), "mine");
         stdfs::create_hard_link(fs::join(idx, "notes.txt"), fs::join(dir, kMirrorMark));
       },
       id,
       "{dir}/.lirn-mirror has 2 links and is no mark Lirn wrote (a file of the user's linked in, say), which Lirn "
       "leaves as it is: remove that name from the mirror (the file's other names keep it) and sync again"},
      {"this index's mark with another link (a hard-link backup's)", {".claude/projects/p/a.jsonl"},
       [mark = mark_for(kId, "lirn.db", "dev-box")](const std::string& dir, const std::string& idx) {
         // This index's own mark, with a second link made outside the mirror: the case still
         // expects Marked, since a mark that names an index may carry other links.
         mark(dir, idx);
         stdfs::create_hard_link(fs::join(dir, kMirrorMark), fs::join(idx, "backup-mark"));
       },
       id, std::nullopt, Title::Marked},
      {"a new mark a sync left unplaced", {".claude/projects/p/a.jsonl", ".lirn-mirror.lirn-new-0a1b2c3d"}, nullptr, id,
       std::nullopt},
      {"a folder with a new mark's name", {".claude/projects/p/a.jsonl", ".lirn-mirror.lirn-new-0a1b2c3d/x"}, nullptr,
       id, "it holds .lirn-mirror.lirn-new-0a1b2c3d, which no mirror holds, so it is not taken for one"},
      {"a copy of another host's mirror", {".claude/projects/p/a.jsonl"}, mark_for(kId, "lirn.db", "build-box"), id,
       "its mark names the host build-box, whose mirror it is (a copy of it, say); move it out of the way for a "
       "sync to make this host's own"},
      {"a file named with a slash is no mark Lirn wrote", {".claude/projects/p/a.jsonl"},
       mark("index: " + id + "\nfile: ../lirn.db\nhost: dev-box\n"), id, std::nullopt},

      // This index's own file, keeping another id now: rebuilt, or its id lost. The
      // index that made the mirror is gone, and this one takes it back.
      {"this index's file, rebuilt since", {".claude/projects/p/a.jsonl"}, mark_for(other_id, "lirn.db", "dev-box"),
       id, std::nullopt, Title::Reclaimed},
      {"this index's file, its id lost", {".claude/projects/p/a.jsonl"}, mark_for(kId, "lirn.db", "dev-box"),
       std::nullopt, std::nullopt, Title::Reclaimed},
      {"this index's file under another name", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string& idx) {
         // The mark names "current.db", a relative link in the index folder to "lirn.db", which
         // keeps kId. The case expects Marked, so the owner's file reached through that name
         // counts as the file the mark names.
         fs::write_file(fs::join(dir, kMirrorMark), mirror_mark_text(kId, "current.db", "dev-box"));
         index_keeping(fs::join(idx, "lirn.db"), kId);
         stdfs::create_symlink("lirn.db", fs::join(idx, "current.db"));
       },
       id, std::nullopt, Title::Marked},

      // Another index file: the mirror is its own while it is there keeping that id.
      {"another index file, gone", {".claude/projects/p/a.jsonl"}, mark_for(other_id, "old.db", "dev-box"), id,
       std::nullopt, Title::Reclaimed},
      {"another index file, keeping another id", {".claude/projects/p/a.jsonl"},
       marked_by_index(other_id, "old.db", third_id), id, std::nullopt, Title::Reclaimed},
      {"another file, no index", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string& idx) {
         // The named old.db exists but is plain text with no index id, so the mark's index is
         // taken as gone and the folder is Reclaimed.
         fs::write_file(fs::join(dir, kMirrorMark), mirror_mark_text("fedcba9876543210fedcba9876543210", "old.db",
                                                                      "dev-box"));
         fs::write_file(fs::join(idx, "old.db"), "notes, no index");
       },
       id, std::nullopt, Title::Reclaimed},
      {"a second index in the same folder", {".claude/projects/p/a.jsonl"},
       marked_by_index(other_id, "second.db", other_id), id,
       "its mark names the index {idx}/second.db (" + other_id +
           "), which is still there and whose mirror it is; give each index a folder of its own, or remove the host "
           "from that index first"},
      {"a copy of this index beside it, or this index a copy", {".claude/projects/p/a.jsonl"},
       marked_by_index(kId, "backup.db", id), id,
       "its mark names the index {idx}/backup.db, which keeps this index's id (" + id +
           "): one of the two is a copy of the other, and the mirror is that index's; give the copy a folder of its "
           "own"},
      {"another index file that cannot be read without a write", {".claude/projects/p/a.jsonl"},
       [](const std::string& dir, const std::string& idx) {
         // An empty database beside a non-empty write-ahead log: reading it would mean making a
         // file beside it. The rule refuses rather than write, as the expected text says.
         fs::write_file(fs::join(dir, kMirrorMark), mirror_mark_text(kId, "copy.db", "dev-box"));
         fs::write_file(fs::join(idx, "copy.db"), "");
         fs::write_file(fs::join(idx, "copy.db-wal"), "a log with content");
       },
       id,
       "its mark names the index {idx}/copy.db (" + id +
           "), which cannot be read to tell whether it still keeps it: its write-ahead log cannot be read without "
           "making a file beside it"},

      // Marks of the version before marks named the file: the id alone tells.
      {"this index's id, no file named", {".claude/projects/p/a.jsonl"}, mark(mark_naming_no_file(kId, "dev-box")), id,
       std::nullopt, Title::Reclaimed},
      {"another index's id, no file named", {".claude/projects/p/a.jsonl"},
       mark(mark_naming_no_file(other_id, "dev-box")), id,
       "its mark names another index (" + other_id + "), whose mirror it is" + old_hint},
      {"an index without an id, no file named", {".claude/projects/p/a.jsonl"},
       mark(mark_naming_no_file(kId, "dev-box")), std::nullopt,
       "its mark names another index (" + id + "), whose mirror it is" + old_hint},
  };
  // Each case runs in a fresh temporary root, so nothing one case plants is seen by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir root;
    // idx is the index folder and dir the mirror beneath it, matching the owner file idx/lirn.db.
    const std::string idx = root / "idx";
    const std::string dir = idx + "/remotes/dev-box";
    stdfs::create_directories(dir);
    // A ".lirn-mirror" listed among the files is written empty, giving an earlier version's empty
    // mark; every other file holds "x".
    for (const auto& rel : c.files) fs::write_file(fs::join(dir, rel), rel == ".lirn-mirror" ? "" : "x");
    if (c.extra) c.extra(dir, idx);
    // Snapshots the whole root, not only the mirror, so a file made in the index folder (a
    // database side file, say) also shows as a change.
    const auto before = testing::tree_state(root.path());
    // Starts title at a value other than the expected one, so a call that leaves it unset fails
    // the check below. An expected Marked starts as Unmarked; any other expectation starts as
    // Marked.
    Title title = c.title == Title::Marked ? Title::Unmarked : Title::Marked;
    // The temporary Fd lives until the end of this full expression, so the descriptor stays open
    // for the whole call.
    const auto why =
        mirror_refusal(open_dir(dir).get(), dir, MirrorOwner{c.index_id, idx + "/lirn.db", "dev-box"}, title);
    std::optional<std::string> expected = c.refused;
    if (expected) {
      // Replaces only the first occurrence of each placeholder; 5 is the length of both "{dir}"
      // and "{idx}". Each expected text holds each placeholder at most once.
      for (const auto& [key, value] : {std::pair{"{dir}", dir}, std::pair{"{idx}", idx}}) {
        if (const size_t at = expected->find(key); at != std::string::npos) expected->replace(at, 5, value);
      }
    }
    EXPECT_EQ(why, expected);
    // title is compared only when the folder is accepted, since the rule sets it only then.
    if (!c.refused) {
      EXPECT_EQ(title, c.title);
    }
    EXPECT_EQ(testing::tree_state(root.path()), before) << "the check changes nothing, beside the mirror either";
  }
}

TEST(MirrorRule, TheMarkNamesTheIndexItsFileAndTheHost) {
  fs::TempDir dir;
  // The second name holds a newline and a literal backslash-n, so mirror_mark_text must write them
  // in a form the read turns back into exactly this name.
  const std::string names[] = {"lirn.db", "odd\nname\\n.db"};
  for (const auto& name : names) {
    fs::write_file(dir / ".lirn-mirror", mirror_mark_text(kId, name, "me@dev-box"));
    const MirrorMark mark = read_mirror_mark(open_dir(dir.path()).get(), dir.path());
    EXPECT_EQ(mark.kind, MirrorMark::Kind::Names);
    EXPECT_EQ(mark.index_id, kId);
    EXPECT_EQ(mark.index_file, name);
    EXPECT_EQ(mark.host, "me@dev-box");
  }
  // The version before marks named the file: the index by its id alone.
  fs::write_file(dir / ".lirn-mirror", mark_naming_no_file(kId, "dev-box"));
  const MirrorMark older = read_mirror_mark(open_dir(dir.path()).get(), dir.path());
  EXPECT_EQ(older.kind, MirrorMark::Kind::Names);
  EXPECT_EQ(older.index_id, kId);
  EXPECT_EQ(older.index_file, std::nullopt);
  EXPECT_EQ(older.host, "dev-box");
  // A folder with no mark file reads as None, not Earlier.
  stdfs::create_directories(dir / "unmarked");
  EXPECT_EQ(read_mirror_mark(open_dir(dir / "unmarked").get(), dir / "unmarked").kind, MirrorMark::Kind::None);

  // A field named twice, or one missing, or a file that is no name in the index folder,
  // is no mark Lirn wrote.
  const std::string id(kId);
  // Each text is a plain one-link file that mirror_mark_text would never write as it stands: a
  // duplicated host, a duplicated file, no file or host line, a long line before a good mark, an
  // empty file name, "..", a name with a slash, and a bad escape. Each must read as Earlier, not
  // Names.
  const std::string texts[] = {mirror_mark_text(kId, "lirn.db", "a") + "host: b\n",
                               mirror_mark_text(kId, "lirn.db", "a") + "file: other.db\n",
                               "index: " + id + "\n",
                               std::string(5000, 'x') + "\n" + mirror_mark_text(kId, "lirn.db", "a"),
                               "index: " + id + "\nfile: \nhost: a\n",
                               "index: " + id + "\nfile: ..\nhost: a\n",
                               "index: " + id + "\nfile: sub/lirn.db\nhost: a\n",
                               "index: " + id + "\nfile: bad\\escape\nhost: a\n"};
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
  // One planted index folder and the reach expected for it. The plant step gets the index folder
  // and a separate user folder outside it.
  struct Case {
    std::string name;
    std::function<void(const std::string& idx, const std::string& user)> plant;
    State state;
    std::string why;  // "{idx}" for the index folder
  };
  // The suffix of every link refusal below; the text before it names the link's path.
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  // A marked mirror holding one file on a sync path, which the rule takes as Marked.
  const auto good = [](const std::string& idx) {
    fs::write_file(idx + "/remotes/dev-box/.claude/projects/p/a.jsonl", "x");
    fs::write_file(idx + "/remotes/dev-box/.lirn-mirror", mirror_mark_text(kId, "lirn.db", "dev-box"));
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
         // remotes is moved and replaced by a relative link to its new name, so the link leads to
         // a good mirror inside the index folder, yet it is still refused.
         good(idx);
         stdfs::rename(idx + "/remotes", idx + "/remotes-big");
         stdfs::create_directory_symlink("remotes-big", idx + "/remotes");
       },
       State::Refused, "{idx}/remotes" + link},
      {"the mirror a link to a good mirror elsewhere",
       [&](const std::string& idx, const std::string&) {
         // The same at the mirror's own level: a link named dev-box leading to the moved, marked
         // mirror is refused.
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
         // The mirror folder exists but holds a file on no sync path, and has no mark.
         fs::write_file(idx + "/remotes/dev-box/Documents/letter.txt", "mine");
       },
       State::Refused, "it holds Documents, which no mirror holds, so it is not taken for one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::TempDir root;
    const std::string idx = root / "idx";
    const std::string user = root / "user";
    // The user folder holds a look-alike mirror at user/dev-box, so a followed link would find
    // something to read; the refusals show no link is followed to it.
    fs::write_file(user + "/dev-box/.claude/projects/p/u.jsonl", "mine");
    stdfs::create_directories(idx);
    c.plant(idx, user);
    const MirrorReach reach =
        reach_mirror(idx + "/remotes/dev-box", MirrorOwner{std::string(kId), idx + "/lirn.db", "dev-box"});
    EXPECT_EQ(reach.state, c.state);
    std::string why = c.why;
    // Only "{idx}" is swapped in; each expected reason holds it at most once, and an empty one
    // holds none.
    if (const size_t at = why.find("{idx}"); at != std::string::npos) why.replace(at, 5, idx);
    EXPECT_EQ(reach.why, why);
    // A root is expected only when Reached, and it is the canonical index folder joined with
    // "remotes/dev-box": links above the index folder are resolved, the last two parts are not.
    EXPECT_EQ(reach.root, c.state == State::Reached ? stdfs::canonical(idx).string() + "/remotes/dev-box" : "");
  }

  // The index folder's place is the user's choice: a link to it is followed, and the
  // mirror is reached below its real path.
  fs::TempDir root;
  // A real index folder with a good mirror, and "idx" made a link to it, so the owner's paths
  // below go through the link.
  good(root / "real-idx");
  stdfs::create_directory_symlink(root / "real-idx", root / "idx");
  const MirrorReach reach =
      reach_mirror(root / "idx/remotes/dev-box", MirrorOwner{std::string(kId), root / "idx/lirn.db", "dev-box"});
  EXPECT_EQ(reach.state, State::Reached);
  // The root is under the real folder's canonical path, not the link's name.
  EXPECT_EQ(reach.root, stdfs::canonical(root / "real-idx").string() + "/remotes/dev-box");
}

}  // namespace
}  // namespace lirn
