#include "lirn/gateway/remote_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "lirn/store/store.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/gateway/remote_mirror.hpp"
#include "lirn/util/sqlite.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_remote_tools.hpp"
#include "tests/support/mount_point.hpp"

namespace lirn::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RemoteSyncCommands, ProbeAndCopyArguments) {
  const auto paths = all_sync_paths();
  ASSERT_EQ(paths.size(), 27u);
  EXPECT_EQ(paths.front(), ".claude/projects");
  EXPECT_EQ(paths.back(), ".openclaw/agents");

  std::string words;
  for (const auto& p : paths) words += (words.empty() ? "" : " ") + p;
  EXPECT_EQ(probe_command(), "sh -c 'for p in " + words +
                                 "; do if [ -e \"$p\" ]; then if [ -d \"$p\" ]; then k=d; elif [ -L \"$p\" ]; then "
                                 "k=l; else k=f; fi; printf \"%s %s\\n\" \"$k\" \"$p\"; fi; done'");
  EXPECT_THAT(probe_args("me@dev-box", "CMD"),
              ElementsAre("-oBatchMode=yes", "-oConnectTimeout=10", "--", "me@dev-box", "CMD"));

  // The copy goes into the folder rsync starts in: the mirror, entered by descriptor. A
  // folder is named by what it holds, so that the host's link to it is followed; the
  // file a link leads to is copied apart, nothing below it.
  using Kind = RemotePath::Kind;
  const std::vector<RemotePath> present = {{".claude/projects", Kind::Folder},
                                           {".codex/sessions", Kind::Folder},
                                           {".codex/state_5.sqlite", Kind::File},
                                           {".hermes/state.db", Kind::LinkToFile}};
  const auto tail = [](std::vector<std::string> sources) {
    std::vector<std::string> args = {"--exclude=session_search.sqlite*", "--exclude=auth-profiles.json",
                                     "--exclude=openclaw-agent.sqlite*", "--timeout=120", "-e",
                                     "ssh -oBatchMode=yes -oConnectTimeout=10", "--"};
    args.insert(args.end(), sources.begin(), sources.end());
    args.emplace_back(".");
    return args;
  };
  const std::vector<std::string> common = {"--no-D", "--no-o", "--no-g", "--no-p", "--chmod=go-rwx,ug-s,a-t"};
  std::vector<std::string> copy = {"-az", "-R", "--delete", "--safe-links"};
  copy.insert(copy.end(), common.begin(), common.end());
  for (const auto& arg : tail({"dev-box:./.claude/projects/.", "dev-box:./.codex/sessions/.",
                               "dev-box:./.codex/state_5.sqlite"})) {
    copy.push_back(arg);
  }
  EXPECT_EQ(rsync_args("dev-box", present), copy);
  std::vector<std::string> linked = {"-az", "-R", "--copy-links", "--no-r"};
  linked.insert(linked.end(), common.begin(), common.end());
  for (const auto& arg : tail({"dev-box:./.hermes/state.db"})) linked.push_back(arg);
  EXPECT_EQ(rsync_link_args("dev-box", present), linked);

  // What the mirror's tightening left is excluded from its root, each path matching
  // itself alone (wildcards and backslashes escaped only where rsync reads escapes),
  // read from standard input, however many there are.
  const std::vector<std::string> left = {".claude/projects/m", ".claude/projects/a*[b]?\\c",
                                         ".claude/projects/back\\slash", ".claude/projects/new\nline"};
  std::string patterns;
  for (const std::string_view p : {"/.claude/projects/m", "/.claude/projects/a\\*\\[b]\\?\\\\c",
                                   "/.claude/projects/back\\slash", "/.claude/projects/new\nline"}) {
    patterns += p;
    patterns += '\0';
  }
  EXPECT_EQ(rsync_input(left), patterns);
  EXPECT_EQ(rsync_input({}), std::nullopt);
  const auto reading_the_list = [](std::vector<std::string> args) {
    args.insert(std::find(args.begin(), args.end(), "--timeout=120"), {"--from0", "--exclude-from=-"});
    return args;
  };
  EXPECT_EQ(rsync_args("dev-box", present, left), reading_the_list(copy));
  EXPECT_EQ(rsync_link_args("dev-box", present, left), reading_the_list(linked));
}

TEST(RemoteSyncCommands, ProbeScriptFindsWhatExists) {
  namespace stdfs = std::filesystem;
  fs::TempDir home;
  fs::write_file(home / ".codex/sessions/2025/x.jsonl", "{}");
  fs::write_file(home / ".hermes/state.db", "");
  fs::write_file(home / ".gemini/projects.json", "{}");
  fs::write_file(home / ".claude/other", "");  // inside no sync path's place
  // Links at sync paths: to a folder elsewhere, to a file, to nothing.
  fs::write_file(home / "data/projects/p/s.jsonl", "{}");
  stdfs::create_directory_symlink("../data/projects", home / ".claude/projects");
  fs::write_file(home / "data/copilot.db", "");
  fs::write_file(home / ".copilot/keep", "");
  stdfs::create_symlink(home / "data/copilot.db", home / ".copilot/session-store.db");
  stdfs::create_symlink("gone.db", home / ".copilot/session-store.db-wal");
  const auto run = run_tool("sh", "sh", {"-c", "cd '" + home.path() + "' && " + probe_command()}, 10s);
  ASSERT_TRUE(std::holds_alternative<ToolOutput>(run));
  EXPECT_EQ(std::get<ToolOutput>(run).out,
            "d .claude/projects\nd .codex/sessions\nl .copilot/session-store.db\nf .gemini/projects.json\nf "
            ".hermes/state.db\n");

  // Only whole, known paths with a kind count, in table order.
  std::set<std::string, std::less<>> lines;
  for (const auto& line : {"d .codex/sessions", "f .gemini/projects.json", "l .hermes/state.db", "nonsense", ".codex",
                           ".claude/projects", "x .qoder/projects", "d  .cursor/projects", "d .pi/agent/sessions/"}) {
    lines.insert(line);
  }
  using Kind = RemotePath::Kind;
  EXPECT_THAT(present_remote_paths(lines),
              ElementsAre(RemotePath{".codex/sessions", Kind::Folder}, RemotePath{".gemini/projects.json", Kind::File},
                          RemotePath{".hermes/state.db", Kind::LinkToFile}));
}

TEST(RemoteSyncResults, ExitErrorText) {
  struct Case {
    std::optional<int> code;
    std::string err;
    std::string text;
    int signal = 0;
  };
  const Case cases[] = {
      {255, "one\ntwo\nthree\nfour\nfive\n", "ssh exited with 255: three; four; five"},
      {255, "\r\n  only line \r\n\n", "ssh exited with 255: only line"},
      {1, "a\r\nb\r\n", "ssh exited with 1: a; b"},
      {1, "a\n\nb\n", "ssh exited with 1: a; ; b"},
      {255, "", "ssh exited with 255: "},
      {255, " \n\t\n", "ssh exited with 255: "},
      {std::nullopt, "x\n", "ssh terminated by signal 9 (Killed): x", SIGKILL},
      {std::nullopt, "", "ssh terminated by signal 15 (Terminated): ", SIGTERM},
      {2, "bad \xFF byte", "ssh exited with 2: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_error("ssh", ToolOutput{c.code, "", c.err, c.signal}), c.text) << c.err;
  }
  // Cut at 500 characters, not bytes.
  std::string long_line;
  for (int i = 0; i < 600; ++i) long_line += "\xC3\xA9";
  const std::string text = exit_error("rsync", ToolOutput{12, "", long_line});
  EXPECT_EQ(text, "rsync exited with 12: " + long_line.substr(0, 1000));
}

TEST(RemoteSyncResults, RsyncClassification) {
  const std::string vanished = "rsync: [sender] link_stat \"/h/x\" failed: No such file or directory (2)\n";
  const std::string closing =
      "rsync error: some files/attrs were not transferred (see previous errors) (code 23) at main.c(1338)\n";
  struct Case {
    std::optional<int> code;
    std::string err;
    RoundEnd end;
  };
  const Case cases[] = {
      {0, "", RoundEnd::Success},
      {24, "file has vanished: \"/h/x\"\n", RoundEnd::Success},
      {23, vanished + closing, RoundEnd::VanishedFiles},
      {23, vanished + vanished + "some note\n" + closing, RoundEnd::VanishedFiles},
      {23, closing, RoundEnd::Failure},
      {23, "", RoundEnd::Failure},
      {23, vanished + "rsync: [receiver] mkstemp failed: Permission denied (13)\n" + closing, RoundEnd::Failure},
      {12, vanished, RoundEnd::Failure},
      {std::nullopt, vanished, RoundEnd::Failure},
  };
  for (const auto& c : cases) {
    const RoundResult r = classify_rsync(ToolOutput{c.code, "", c.err});
    EXPECT_EQ(r.end, c.end) << c.err;
    if (c.end == RoundEnd::Success) {
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_EQ(r.error, exit_error("rsync", ToolOutput{c.code, "", c.err}));
    }
  }
}

// An index beside which hosts are mirrored, with the fake tools first on PATH.
struct SyncFixture : ::testing::Test {
  testing::FakeRemoteTools tools;
  fs::TempDir dir;
  std::string db = dir / "idx/lirn.db";
  std::shared_ptr<Store> store = Store::open(db);
  std::string remotes = dir / "idx/remotes";
  HostLocks locks;

  std::string saved_path = std::getenv("PATH");

  void SetUp() override { ::setenv("PATH", tools.path_env().c_str(), 1); }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  RemoteHost host(const std::string& name) {
    for (auto& h : store->list_remote_hosts()) {
      if (h.name == name) return h;
    }
    ADD_FAILURE() << "no host " << name;
    return {};
  }
  bool exists(const std::string& rel) const { return fs::file_info(fs::join(remotes, rel), fs::Follow::NoLinks).has_value(); }
};

TEST_F(SyncFixture, MirrorsWhatTheHostHasAndRecordsSuccess) {
  store->add_remote_host("dev-box");
  tools.write("dev-box", ".claude/projects/-w/a.jsonl", "A");
  tools.write("dev-box", ".codex/state_5.sqlite", "S");
  // Left over from an earlier sync: gone on the host now.
  fs::write_file(remotes + "/dev-box/.cursor/projects/p/old.jsonl", "old");
  fs::write_file(remotes + "/dev-box/.hermes/state.db-wal", "old");

  sync_hosts(*store, {"dev-box"}, locks);
  const RemoteHost h = host("dev-box");
  EXPECT_EQ(h.last_sync_error, std::nullopt);
  ASSERT_TRUE(h.last_sync_at);
  EXPECT_GT(*h.last_sync_at, 0);
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.claude/projects/-w/a.jsonl"), "A");
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.codex/state_5.sqlite"), "S");
  EXPECT_FALSE(exists("dev-box/.cursor/projects"));
  EXPECT_FALSE(exists("dev-box/.hermes/state.db-wal"));
  EXPECT_TRUE(exists("dev-box/.cursor"));  // only the sync path itself goes

  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "ssh");
  EXPECT_EQ(calls[0].args, probe_args("dev-box", probe_command()));
  EXPECT_EQ(calls[1].program, "rsync");
  EXPECT_EQ(calls[1].args, rsync_args("dev-box", {{".claude/projects", RemotePath::Kind::Folder},
                                                  {".codex/state_5.sqlite", RemotePath::Kind::File}}));
}

TEST_F(SyncFixture, AHostWithNothingStartsNoCopy) {
  store->add_remote_host("empty-box");
  std::filesystem::create_directories(tools.home("empty-box"));
  fs::write_file(remotes + "/empty-box/.claude/projects/x.jsonl", "old");
  sync_hosts(*store, {"empty-box"}, locks);
  EXPECT_EQ(host("empty-box").last_sync_error, std::nullopt);
  EXPECT_TRUE(host("empty-box").last_sync_at);
  EXPECT_FALSE(exists("empty-box/.claude/projects"));
  EXPECT_EQ(tools.count("rsync"), 0u);
}

TEST_F(SyncFixture, StaleCleanupNeverFollowsALinkOutOfTheMirror) {
  store->add_remote_host("dev-box");
  std::filesystem::create_directories(tools.home("dev-box"));
  fs::TempDir outside;
  fs::write_file(outside / "sessions/cli/keep.json", "mine");
  fs::write_file(outside / "state.db", "mine");
  std::filesystem::create_directories(remotes + "/dev-box");
  // A folder on the way to a sync path, and a sync path itself, as links to elsewhere.
  std::filesystem::create_directory_symlink(outside.path(), remotes + "/dev-box/.kiro");
  std::filesystem::create_directories(remotes + "/dev-box/.hermes");
  std::filesystem::create_symlink(outside / "state.db", remotes + "/dev-box/.hermes/state.db");

  sync_hosts(*store, {"dev-box"}, locks);
  EXPECT_EQ(host("dev-box").last_sync_error, std::nullopt);
  EXPECT_EQ(fs::read_file(outside / "sessions/cli/keep.json"), "mine");
  EXPECT_EQ(fs::read_file(outside / "state.db"), "mine");
  EXPECT_FALSE(exists("dev-box/.hermes/state.db"));  // the link itself is removed
}

// An index whose host "dev-box" the system's rsync copies, through the ssh stand-in,
// at the usual umask, so that what a copy keeps of the host's modes shows.
struct RealRsyncHost {
  const testing::UmaskGuard umask{022};
  testing::FakeRemoteTools tools{testing::Rsync::Real};
  const testing::EnvGuard path{"PATH", tools.path_env()};
  fs::TempDir dir;
  const std::shared_ptr<Store> store = Store::open(dir / "idx/lirn.db");
  const std::string mirror = dir / "idx/remotes/dev-box";
};

class RemoteSyncRealRsync : public ::testing::Test, protected RealRsyncHost {};

// The system's rsync, run through the ssh stand-in in a fake remote home that links to
// this machine's files: absolutely, climbing out with "..", and to a file. Only the
// link that stays inside the copied tree is copied, and nothing copied is open to others.
TEST_F(RemoteSyncRealRsync, NoCopiedLinkLeadsOutOfTheMirror) {
  namespace stdfs = std::filesystem;
  fs::TempDir local;
  fs::write_file(local / "projects/-mine/secret.jsonl", "local");
  tools.write("dev-box", ".claude/projects/-srv/own.jsonl", "own");
  const std::string projects = tools.home("dev-box") + "/.claude/projects";
  stdfs::create_directory_symlink(local / "projects/-mine", projects + "/abs");
  stdfs::create_directory_symlink(stdfs::relative(local / "projects/-mine", projects), projects + "/climb");
  stdfs::create_symlink(local / "projects/-mine/secret.jsonl", projects + "/-srv/file.jsonl");
  stdfs::create_directory_symlink("-srv", projects + "/inside");
  store->add_remote_host("dev-box");

  HostLocks locks;
  sync_hosts(*store, {"dev-box"}, locks);
  ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt);
  EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/-srv/own.jsonl"), "own");
  const std::string real_mirror = stdfs::canonical(mirror);
  std::vector<std::string> links;
  for (const auto& e : stdfs::recursive_directory_iterator(mirror)) {
    if (!e.is_symlink()) continue;
    links.push_back(e.path().lexically_relative(mirror));
    const std::string real = stdfs::weakly_canonical(e.path());
    EXPECT_TRUE(real.starts_with(real_mirror + "/")) << e.path() << " leads to " << real;
  }
  EXPECT_THAT(links, ElementsAre(".claude/projects/inside"));
  EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/inside/own.jsonl"), "own");
  // The copies are the owner's alone, whatever their modes on the host.
  EXPECT_THAT(testing::loose_entries(mirror), ::testing::IsEmpty());
}

// Every entry at or below `root` that is not a private plain file or folder of this
// user (a link is not followed), as "<path relative to root>: <why>".
std::vector<std::string> not_private_plain(const std::string& root) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    const std::string rel = entry.path().lexically_relative(root);
    if (::lstat(entry.path().c_str(), &st) != 0) {
      found.push_back(rel + ": gone");
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) found.push_back(rel + ": " + std::string(fs::kind_of(st.st_mode)));
    if ((st.st_mode & 07077) != 0) found.push_back(rel + ": mode " + fmt::format("{:o}", st.st_mode & 07777));
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      found.push_back(rel + ": owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid));
    }
  }
  return found;
}

// The system's rsync copies a host's tree: only private plain files and folders of this
// user arrive, whatever the host had (setuid, setgid and sticky bits, named pipes,
// sockets, device nodes, other owners), and only the owner's own bits survive.
TEST_F(RemoteSyncRealRsync, TheCopyTakesOnlyPrivatePlainFilesAndFolders) {
  namespace stdfs = std::filesystem;
  const std::string p = tools.home("dev-box") + "/.claude/projects/p";
  tools.write("dev-box", ".claude/projects/p/a.jsonl", "own");
  ASSERT_EQ(::chmod((p + "/a.jsonl").c_str(), 06777), 0);
  tools.write("dev-box", ".claude/projects/d/b.jsonl", "own");
  ASSERT_EQ(::chmod((tools.home("dev-box") + "/.claude/projects/d").c_str(), 03777), 0);
  ASSERT_EQ(::mkfifo((p + "/pipe").c_str(), 0666), 0);
  const fs::Fd sock = testing::bound_socket(p + "/sock", 0777);
  ASSERT_TRUE(sock);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((p + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    tools.write("dev-box", ".claude/projects/p/theirs.jsonl", "theirs");
    ASSERT_EQ(::chown((p + "/theirs.jsonl").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
  }
  store->add_remote_host("dev-box");

  HostLocks locks;
  sync_hosts(*store, {"dev-box"}, locks);
  ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt);
  EXPECT_THAT(not_private_plain(mirror), ::testing::IsEmpty());
  EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/a.jsonl"), "own");
  EXPECT_EQ(stdfs::status(mirror + "/.claude/projects/p/a.jsonl").permissions(), stdfs::perms(0700));
  EXPECT_EQ(stdfs::status(mirror + "/.claude/projects/d").permissions(), stdfs::perms(0700));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mirror + "/.claude/projects/p/pipe")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mirror + "/.claude/projects/p/sock")));
}

// A mount inside a copied folder (as root), whose content the host lacks, is left by
// the tightening and by the copy, its path read by rsync from standard input. A file of
// the user's linked into the mirror (even with the host's content and time) is never
// changed in place: the tightening puts a private copy in its place.
TEST_F(RemoteSyncRealRsync, AMountIsLeftAndALinkedFileReplaced) {
  namespace stdfs = std::filesystem;
  tools.write("dev-box", ".claude/projects/p/a.jsonl", "host");
  store->add_remote_host("dev-box");
  HostLocks locks;
  sync_hosts(*store, {"dev-box"}, locks);
  ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt);

  // The user's own file, with the host's content and time, linked in the copy's place.
  const std::string outside = dir / "outside/notes.jsonl";
  fs::write_file(outside, "host");
  stdfs::permissions(outside, stdfs::perms(0644));
  stdfs::last_write_time(outside, stdfs::last_write_time(tools.home("dev-box") + "/.claude/projects/p/a.jsonl"));
  stdfs::remove(mirror + "/.claude/projects/p/a.jsonl");
  stdfs::create_hard_link(outside, mirror + "/.claude/projects/p/a.jsonl");
  std::optional<testing::MountPoint> mounted;
  const std::string mount = mirror + "/.claude/projects/mnt";
  if (::geteuid() == 0) {
    fs::write_file(dir / "mounted/keep.jsonl", "mine");
    stdfs::create_directories(mount);
    mounted.emplace(testing::MountPoint::Bind, dir / "mounted", mount);
  }
  const bool with_mount = mounted && *mounted;
  tools.write("dev-box", ".claude/projects/p/new.jsonl", "new");
  const auto outside_before = testing::tree_state(dir / "outside");
  const auto mounted_before = testing::tree_state(dir / "mounted");

  sync_hosts(*store, {"dev-box"}, locks);
  const std::string mounted_text = "cannot make " + mount +
                                   " private: it is a mount point, which Lirn leaves as it is with everything below it";
  EXPECT_EQ(store->list_remote_hosts().at(0).last_sync_error,
            with_mount ? std::optional<std::string>(mounted_text) : std::nullopt);
  EXPECT_EQ(testing::tree_state(dir / "outside"), outside_before);
  EXPECT_EQ(testing::tree_state(dir / "mounted"), mounted_before);
  EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/new.jsonl"), "new");
  EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/a.jsonl"), "host");
  EXPECT_EQ(stdfs::hard_link_count(mirror + "/.claude/projects/p/a.jsonl"), 1u);
  EXPECT_EQ(stdfs::status(mirror + "/.claude/projects/p/a.jsonl").permissions(), stdfs::perms(0600));
}

// The index folder backed up as hard links (`cp -al`; a dedup tool does the same), so
// that every file of the mirror has two links: the host's changes still arrive, every
// sync, and nothing under the backup's names changes, neither content nor mode, also
// where the mirror's name must be made private or the host changes a mode only.
TEST_F(RemoteSyncRealRsync, AHardLinkBackupNeitherFreezesTheMirrorNorChanges) {
  namespace stdfs = std::filesystem;
  const std::string host_p = tools.home("dev-box") + "/.claude/projects/p";
  for (const char* name : {"changed", "moded", "loose", "same"}) {
    tools.write("dev-box", fmt::format(".claude/projects/p/{}.jsonl", name), name);
  }
  store->add_remote_host("dev-box");
  HostLocks locks;
  sync_hosts(*store, {"dev-box"}, locks);
  ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt);

  const auto cp = run_tool("cp", "coreutils", {"-al", dir / "idx", dir / "backup"}, 10s);
  ASSERT_TRUE(std::holds_alternative<ToolOutput>(cp) && std::get<ToolOutput>(cp).exit_code == 0);
  ASSERT_EQ(stdfs::hard_link_count(mirror + "/.claude/projects/p/same.jsonl"), 2u);
  // Opened to others under the backup's name, and so under the mirror's.
  stdfs::permissions(dir / "backup/remotes/dev-box/.claude/projects/p/loose.jsonl", stdfs::perms(0644));
  tools.write("dev-box", ".claude/projects/p/changed.jsonl", "changed on the host");
  ASSERT_EQ(::chmod((host_p + "/moded.jsonl").c_str(), 0400), 0);
  tools.write("dev-box", ".claude/projects/p/new.jsonl", "new");
  const auto backup_before = testing::tree_state(dir / "backup/remotes");

  for (int round = 0; round < 2; ++round) {
    sync_hosts(*store, {"dev-box"}, locks);
    ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt) << round;
    EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/changed.jsonl"), "changed on the host");
    EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/new.jsonl"), "new");
    EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/loose.jsonl"), "loose");
    EXPECT_THAT(testing::loose_entries(mirror), ::testing::IsEmpty());
    EXPECT_EQ(testing::tree_state(dir / "backup/remotes"), backup_before);
    tools.write("dev-box", ".claude/projects/p/changed.jsonl", "changed on the host");
  }
}

// The host's sync path is a link (a big folder moved to another disk): relative or
// absolute, to a folder or to a file. What it leads to is copied at the sync path's
// place; below it a link that is absolute or climbs out still is not, and a link an
// earlier sync left at the sync path in the mirror is replaced, never written through.
TEST(RemoteSyncLinkedPaths, ASyncPathThatIsALinkIsFollowedThereOnly) {
  namespace stdfs = std::filesystem;
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute links" : "relative links");
    RealRsyncHost host;
    auto& tools = host.tools;
    const auto& dir = host.dir;
    const auto& store = host.store;
    const auto& mirror = host.mirror;
    const std::string home = tools.home("dev-box");
    // Elsewhere on the host: inside its home for the relative links, outside for the others.
    const std::string data = absolute ? tools.root() + "/disk2" : home + "/data";
    fs::write_file(data + "/projects/p/s.jsonl", "session");
    fs::write_file(data + "/hermes.db", "store");
    fs::write_file(data + "/secret", "not a session");
    stdfs::create_directories(home + "/.claude");
    stdfs::create_directories(home + "/.hermes");
    stdfs::create_directory_symlink(absolute ? data + "/projects" : "../data/projects", home + "/.claude/projects");
    stdfs::create_symlink(absolute ? data + "/hermes.db" : "../data/hermes.db", home + "/.hermes/state.db");
    stdfs::create_symlink(data + "/secret", data + "/projects/p/abs.jsonl");
    stdfs::create_directory_symlink("../../../../..", data + "/projects/p/climb");
    stdfs::create_directory_symlink(".", data + "/projects/p/inside");
    // An earlier sync copied the host's link into the mirror; it leads to a folder of
    // the user's.
    fs::TempDir user;
    fs::write_file(user / "p/keep.jsonl", "mine");
    ASSERT_TRUE(std::holds_alternative<fs::Fd>(make_private_mirror(mirror, dir / "idx/lirn.db", *store->index_id())));
    stdfs::create_directories(mirror + "/.claude");
    stdfs::create_directory_symlink(user.path(), mirror + "/.claude/projects");
    const auto user_before = testing::tree_state(user.path());
    store->add_remote_host("dev-box");

    HostLocks locks;
    sync_hosts(*store, {"dev-box"}, locks);
    ASSERT_EQ(store->list_remote_hosts().at(0).last_sync_error, std::nullopt);
    EXPECT_EQ(fs::read_file(mirror + "/.claude/projects/p/s.jsonl"), "session");
    EXPECT_EQ(fs::read_file(mirror + "/.hermes/state.db"), "store");
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(mirror + "/.claude/projects")));
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(mirror + "/.hermes/state.db")));
    std::vector<std::string> links;
    for (const auto& e : stdfs::recursive_directory_iterator(mirror)) {
      if (e.is_symlink()) links.push_back(e.path().lexically_relative(mirror));
    }
    EXPECT_THAT(links, ElementsAre(".claude/projects/p/inside"));
    EXPECT_EQ(testing::tree_state(user.path()), user_before);
    EXPECT_THAT(testing::loose_entries(mirror), ::testing::IsEmpty());
  }
}

// Another process holds the index's write lock past the busy time-out while the
// outcomes are recorded: the index keeps the earlier state, and the caller learns each
// host's outcome, success or failure, and that the index does not hold it.
TEST_F(SyncFixture, OutcomesTheIndexDidNotTakeAreReturned) {
  store->add_remote_host("dev-box");
  store->add_remote_host("gone-box");
  tools.write("dev-box", ".pi/agent/sessions/s.jsonl", "P");
  tools.unreachable("gone-box");
  auto outside = sql::Connection::open(db, sql::OpenMode::ReadWrite);
  outside.exec("BEGIN IMMEDIATE");

  const auto synced = sync_hosts(*store, {"gone-box", "dev-box"}, locks);
  outside.exec("ROLLBACK");
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].host, "gone-box");
  EXPECT_THAT(synced[0].error.value_or(""), StartsWith("ssh exited with 255: "));
  EXPECT_FALSE(synced[0].recorded);
  EXPECT_EQ(synced[1].host, "dev-box");
  EXPECT_EQ(synced[1].error, std::nullopt);
  EXPECT_FALSE(synced[1].recorded);
  for (const char* name : {"dev-box", "gone-box"}) {
    EXPECT_EQ(host(name).last_sync_at, std::nullopt) << name;
    EXPECT_EQ(host(name).last_sync_error, std::nullopt) << name;
  }
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.pi/agent/sessions/s.jsonl"), "P");

  // Once the index takes writes again, every outcome is recorded.
  const auto again = sync_hosts(*store, {"dev-box", "gone-box"}, locks);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].recorded && again[1].recorded);
  EXPECT_EQ(again[0].error, std::nullopt);
  EXPECT_TRUE(again[1].error);
  EXPECT_TRUE(host("dev-box").last_sync_at);
  EXPECT_EQ(host("gone-box").last_sync_error, again[1].error);
}

// Under a umask that lets others read, with the host's files open to all: the mirror
// and everything in it are the owner's alone after a sync, a mirror left open by an
// earlier sync is closed by the next one, reached or not, and a link in it is not
// followed (what it leads to keeps its mode).
TEST_F(SyncFixture, MirrorsAreTheOwnersAlone) {
  const testing::UmaskGuard umask(022);
  namespace stdfs = std::filesystem;
  fs::TempDir outside;
  fs::write_file(outside / "folder/secret", "mine");
  stdfs::permissions(outside / "folder/secret", stdfs::perms(0644));
  stdfs::permissions(outside / "folder", stdfs::perms(0755));
  for (const char* name : {"dev-box", "gone-box"}) {
    store->add_remote_host(name);
    tools.write(name, ".claude/projects/-w/a.jsonl", "A");
    tools.write(name, ".claude/projects/-w/tool.sh", "B");
    stdfs::permissions(tools.home(name) + "/.claude/projects/-w/tool.sh", stdfs::perms(0755));
    // An earlier sync's mirror of this index, open to others, with what the copy leaves
    // alone.
    fs::write_file(remotes + "/" + name + "/.lirn-mirror", mirror_mark_text(*store->index_id(), "lirn.db", name));
    fs::write_file(remotes + "/" + name + "/.claude/projects/-w/a.jsonl", "old");
    fs::write_file(remotes + "/" + name + "/.cursor/notes", "left beside a sync path");
    stdfs::create_directory_symlink(outside / "folder", remotes + "/" + name + "/.cursor/to-folder");
    stdfs::create_symlink(outside / "folder/secret", remotes + "/" + name + "/.cursor/to-file");
  }
  tools.unreachable("gone-box");
  ASSERT_THAT(testing::loose_entries(remotes), ::testing::Contains("644 dev-box/.cursor/notes"));

  const auto synced = sync_hosts(*store, {"dev-box", "gone-box"}, locks);
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].error, std::nullopt);
  EXPECT_TRUE(synced[1].error);
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.claude/projects/-w/a.jsonl"), "A");
  EXPECT_THAT(testing::loose_entries(remotes), ::testing::IsEmpty());
  EXPECT_EQ(stdfs::status(outside / "folder").permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::status(outside / "folder/secret").permissions(), stdfs::perms(0644));
}

// What a sync cannot make private fails it with the reason, the copy done all the same;
// when the copy fails too, both are said.
TEST_F(SyncFixture, WhatCannotBeMadePrivateFailsTheSync) {
  std::vector<fs::Fd> sockets;
  for (const char* name : {"dev-box", "gone-box"}) {
    store->add_remote_host(name);
    tools.write(name, ".claude/projects/-w/a.jsonl", "A");
    ASSERT_TRUE(std::holds_alternative<fs::Fd>(make_private_mirror(remotes + "/" + name, db, *store->index_id())));
    std::filesystem::create_directories(remotes + "/" + name + "/.cursor");
    sockets.push_back(testing::bound_socket(remotes + "/" + name + "/.cursor/s", 0755));
    ASSERT_TRUE(sockets.back());
  }
  tools.unreachable("gone-box");
  const auto socket_error = [&](const std::string& name) {
    return "cannot make " + remotes + "/" + name + "/.cursor/s private: a socket cannot be opened to change its mode";
  };

  sync_hosts(*store, {"dev-box", "gone-box"}, locks);
  EXPECT_EQ(host("dev-box").last_sync_error, socket_error("dev-box"));
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.claude/projects/-w/a.jsonl"), "A");
  EXPECT_EQ(host("gone-box").last_sync_error,
            "ssh exited with 255: ssh: Could not resolve hostname gone-box: Name or service not known; " +
                socket_error("gone-box"));
}

TEST_F(SyncFixture, VanishedFilesGetOneMoreRound) {
  for (const char* name : {"once-box", "twice-box", "denied-box", "late-box", "partial-box", "killed-box"}) {
    store->add_remote_host(name);
    tools.write(name, ".claude/projects/-w/a.jsonl", "A");
  }
  tools.plan_rsync("once-box", {"vanish"});
  tools.plan_rsync("twice-box", {"vanish", "vanish"});
  tools.plan_rsync("denied-box", {"denied"});
  tools.plan_rsync("late-box", {"12"});
  tools.plan_rsync("partial-box", {"24"});
  tools.plan_rsync("killed-box", {"kill"});
  sync_hosts(*store, {"once-box", "twice-box", "denied-box", "late-box", "partial-box", "killed-box"}, locks);

  EXPECT_EQ(host("once-box").last_sync_error, std::nullopt);
  EXPECT_EQ(fs::read_file(remotes + "/once-box/.claude/projects/-w/a.jsonl"), "A");
  EXPECT_EQ(host("partial-box").last_sync_error, std::nullopt);
  EXPECT_THAT(host("twice-box").last_sync_error.value_or(""),
              StartsWith("rsync exited with 23: rsync: [sender] link_stat"));
  EXPECT_EQ(host("twice-box").last_sync_at, std::nullopt);
  EXPECT_THAT(host("denied-box").last_sync_error.value_or(""), HasSubstr("Permission denied"));
  EXPECT_THAT(host("late-box").last_sync_error.value_or(""),
              StartsWith("rsync exited with 12: rsync: connection unexpectedly closed"));
  EXPECT_EQ(host("killed-box").last_sync_error, "rsync terminated by signal 9 (Killed): rsync: killed");

  // Probe included, the round runs again only after vanished files, and only once.
  size_t twice_ssh = 0, denied_ssh = 0, once_rsync = 0, twice_rsync = 0;
  for (const auto& c : tools.calls()) {
    const auto source = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) { return a.find(":./") != std::string::npos; });
    const std::string target = c.program == "ssh" ? c.args[3] : source == c.args.end() ? "" : *source;
    if (c.program == "ssh" && target == "twice-box") ++twice_ssh;
    if (c.program == "ssh" && target == "denied-box") ++denied_ssh;
    if (c.program == "rsync" && target.starts_with("once-box:")) ++once_rsync;
    if (c.program == "rsync" && target.starts_with("twice-box:")) ++twice_rsync;
  }
  EXPECT_EQ(twice_ssh, 2u);
  EXPECT_EQ(twice_rsync, 2u);
  EXPECT_EQ(once_rsync, 2u);
  EXPECT_EQ(denied_ssh, 1u);
}

TEST(RunInPool, AtMostTheWorkersAtOnceAndEveryItemOnce) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::atomic<int>> runs(30);
  run_in_pool(runs.size(), kSyncWorkers, [&](size_t i) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(5ms);
    ++runs[i];
    --running;
  });
  EXPECT_LE(most.load(), static_cast<int>(kSyncWorkers));
  EXPECT_GE(most.load(), 2) << "items run side by side";
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  // A failing item fails the call, after every other item has run.
  std::atomic<int> done{0};
  EXPECT_THROW(run_in_pool(10, 4,
                           [&](size_t i) {
                             ++done;
                             if (i == 2) throw Error("host failed");
                           }),
               Error);
  EXPECT_EQ(done.load(), 10);
  run_in_pool(0, 4, [](size_t) { ADD_FAILURE() << "no item"; });
}

TEST_F(SyncFixture, ManyHostsAreMirroredFourAtATime) {
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) {
    names.push_back("box-" + std::to_string(i));
    store->add_remote_host(names.back());
    tools.write(names.back(), ".pi/agent/sessions/s.jsonl", names.back());
  }
  sync_hosts(*store, names, locks);
  for (const auto& name : names) {
    EXPECT_EQ(host(name).last_sync_error, std::nullopt) << name;
    EXPECT_EQ(fs::read_file(remotes + "/" + name + "/.pi/agent/sessions/s.jsonl"), name);
  }
}

TEST_F(SyncFixture, OneUnreachableHostFailsAlone) {
  store->add_remote_host("dev-box");
  store->add_remote_host("gone-box");
  tools.write("dev-box", ".pi/agent/sessions/s.jsonl", "P");
  store->record_remote_sync("gone-box", std::nullopt);
  const auto earlier = host("gone-box").last_sync_at;
  tools.unreachable("gone-box");

  sync_hosts(*store, {"dev-box", "gone-box"}, locks);
  EXPECT_EQ(host("dev-box").last_sync_error, std::nullopt);
  EXPECT_EQ(host("gone-box").last_sync_error,
            "ssh exited with 255: ssh: Could not resolve hostname gone-box: Name or service not known");
  EXPECT_EQ(host("gone-box").last_sync_at, earlier);
  EXPECT_EQ(fs::read_file(remotes + "/dev-box/.pi/agent/sessions/s.jsonl"), "P");
}

TEST_F(SyncFixture, MissingToolsAreNamed) {
  store->add_remote_host("dev-box");
  store->add_remote_host("two-box");
  ::setenv("PATH", (dir / "no-such-bin").c_str(), 1);
  sync_hosts(*store, {"dev-box", "two-box"}, locks);
  for (const char* name : {"dev-box", "two-box"}) {
    EXPECT_EQ(host(name).last_sync_error, "ssh not found on PATH \u2014 install OpenSSH to sync remote hosts");
  }

  // The fake ssh and a shell, but no rsync, on PATH: the copy names rsync.
  fs::TempDir only_ssh;
  std::filesystem::copy_file(tools.bin() + "/ssh", only_ssh / "ssh");
  std::filesystem::permissions(only_ssh / "ssh", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink("/bin/sh", only_ssh / "sh");
  ::setenv("PATH", only_ssh.path().c_str(), 1);
  tools.write("dev-box", ".dsh/sessions/s.jsonl", "D");
  sync_hosts(*store, {"dev-box"}, locks);
  EXPECT_EQ(host("dev-box").last_sync_error, "rsync not found on PATH \u2014 install rsync to sync remote hosts");
}

TEST_F(SyncFixture, HostileNamesStartNothing) {
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
    conn.exec(
        "INSERT INTO remote_hosts(name, enabled, added_at) VALUES ('-oProxyCommand=touch pwned', 1, 1),"
        " ('../../escape', 1, 2), ('a/b', 1, 3), ('dev box', 1, 4);");
  }
  const std::vector<std::string> names = {"-oProxyCommand=touch pwned", "../../escape", "a/b", "dev box"};
  sync_hosts(*store, names, locks);
  for (const auto& name : names) EXPECT_EQ(host(name).last_sync_error, "invalid host name") << name;
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(remotes));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

// What Lirn did not make, at "remotes" or at a host's mirror: the sync of that host is
// refused with the reason, and neither the syncs nor a host's removal write, change or
// delete anything outside Lirn's own mirrors, nor anything through a link.
TEST_F(SyncFixture, NothingOutsideItsOwnMirrorsIsTouched) {
  const testing::UmaskGuard umask(022);
  namespace stdfs = std::filesystem;
  const std::string link = " is a symbolic link, which Lirn never follows to a mirror";
  struct Case {
    std::string name;
    // Plants what Lirn did not make beside the index folder `idx`, with the user's
    // folder `user` at hand; gives the folder that must stay as it was.
    std::function<std::string(const std::string& idx, const std::string& user)> plant;
    std::optional<std::string> dev_box;   // dev-box's error, none when it is mirrored
    std::optional<std::string> other;     // other-box's error likewise
  };
  const Case cases[] = {
      {"remotes a link to the user's folder",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directory_symlink(user, idx + "/remotes");
         return user;
       },
       "cannot create cache dir {idx}/remotes/dev-box: {idx}/remotes" + link,
       "cannot create cache dir {idx}/remotes/other-box: {idx}/remotes" + link},
      {"a mirror a link to the user's folder",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directories(idx + "/remotes");
         stdfs::create_directory_symlink(user + "/dev-box", idx + "/remotes/dev-box");
         return user;
       },
       "cannot create cache dir {idx}/remotes/dev-box: {idx}/remotes/dev-box" + link, std::nullopt},
      {"a folder of the user's under remotes",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directories(idx + "/remotes");
         stdfs::rename(user + "/photos", idx + "/remotes/photos");
         return idx + "/remotes/photos";
       },
       std::nullopt, std::nullopt},
      {"a folder of the user's in a mirror's place",
       [](const std::string& idx, const std::string& user) {
         stdfs::create_directories(idx + "/remotes");
         stdfs::rename(user + "/photos", idx + "/remotes/dev-box");
         return idx + "/remotes/dev-box";
       },
       "cannot create cache dir {idx}/remotes/dev-box: it holds cat.jpg, which no mirror holds, so it is not taken "
       "for one",
       std::nullopt},
      {"the user's agent settings in a mirror's place",
       [](const std::string& idx, const std::string&) {
         const std::string dev = idx + "/remotes/dev-box";
         fs::write_file(dev + "/.claude/settings.json", "mine");
         fs::write_file(dev + "/.claude/CLAUDE.md", "mine");
         fs::write_file(dev + "/.codex/config.toml", "mine");
         stdfs::permissions(dev + "/.claude/settings.json", stdfs::perms(0644));
         return dev;
       },
       "cannot create cache dir {idx}/remotes/dev-box: it holds .claude/CLAUDE.md, which no mirror holds, so it is "
       "not taken for one",
       std::nullopt},
      {"the user's tools in a mirror's place",
       [](const std::string& idx, const std::string&) {
         const std::string dev = idx + "/remotes/dev-box";
         fs::write_file(dev + "/.local/bin/tool", "mine");
         fs::write_file(dev + "/.local/share/fonts/f.ttf", "mine");
         stdfs::permissions(dev + "/.local/bin/tool", stdfs::perms(06755));
         return dev;
       },
       "cannot create cache dir {idx}/remotes/dev-box: it holds .local/bin, which no mirror holds, so it is not "
       "taken for one",
       std::nullopt},
      {"another index's mirror in a mirror's place",
       [](const std::string& idx, const std::string&) {
         const std::string dev = idx + "/remotes/dev-box";
         fs::write_file(dev + "/.claude/projects/p/theirs.jsonl", "theirs");
         fs::write_file(dev + "/.lirn-mirror", "index: feedc0de\nhost: dev-box\n");
         return dev;
       },
       "cannot create cache dir {idx}/remotes/dev-box: its mark names another index (feedc0de), whose mirror it is; "
       "if no index in {idx} uses it any more, delete {idx}/remotes/dev-box/.lirn-mirror and sync again",
       std::nullopt},
      {"a second index's mirror in a mirror's place",
       [](const std::string& idx, const std::string&) {
         const auto second = Store::open(idx + "/second.db");
         second->add_remote_host("dev-box");
         const std::string dev = idx + "/remotes/dev-box";
         std::filesystem::create_directories(idx + "/remotes");
         EXPECT_TRUE(std::holds_alternative<fs::Fd>(make_private_mirror(dev, idx + "/second.db", *second->index_id())));
         fs::write_file(dev + "/.claude/projects/p/theirs.jsonl", "theirs");
         return dev;
       },
       "cannot create cache dir {idx}/remotes/dev-box: its mark names the index {idx}/second.db ({second}), which is "
       "still there and whose mirror it is; give each index a folder of its own, or remove the host from that index "
       "first",
       std::nullopt},
      {"a mark that is a link",
       [](const std::string& idx, const std::string& user) {
         const std::string dev = idx + "/remotes/dev-box";
         fs::write_file(dev + "/.claude/projects/p/s.jsonl", "old");
         stdfs::create_symlink(user + "/Documents/letter.txt", dev + "/.lirn-mirror");
         return user;
       },
       "cannot create cache dir {idx}/remotes/dev-box: {idx}/remotes/dev-box/.lirn-mirror is a symbolic link, not a "
       "mark Lirn wrote",
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::TempDir root;
    const std::string idx = root / "idx";
    const std::string user = root / "user";
    const auto index = Store::open(idx + "/lirn.db");
    for (const char* name : {"dev-box", "other-box"}) {
      index->add_remote_host(name);
      tools.write(name, ".claude/projects/p/s.jsonl", name);
    }
    fs::write_file(user + "/Documents/letter.txt", "mine");
    fs::write_file(user + "/photos/cat.jpg", "mine");
    fs::write_file(user + "/dev-box/.claude/projects/mine/keep.jsonl", "mine");
    stdfs::permissions(user + "/photos", stdfs::perms(0775));
    stdfs::permissions(user + "/Documents/letter.txt", stdfs::perms(0664));
    const std::string watched = c.plant(idx, user);
    const auto before = testing::tree_state(watched);
    const auto expected = [&](const std::optional<std::string>& error) -> std::optional<std::string> {
      if (!error) return std::nullopt;
      std::string text = *error;
      for (size_t at = text.find("{idx}"); at != std::string::npos; at = text.find("{idx}")) text.replace(at, 5, idx);
      if (const size_t at = text.find("{second}"); at != std::string::npos) {
        text.replace(at, 8, Store::open_read_only(idx + "/second.db")->index_id().value_or(""));
      }
      return text;
    };

    const auto synced = sync_hosts(*index, {"dev-box", "other-box"}, locks);
    ASSERT_EQ(synced.size(), 2u) << c.name;
    EXPECT_EQ(synced[0].error, expected(c.dev_box)) << c.name;
    EXPECT_EQ(synced[1].error, expected(c.other)) << c.name;
    EXPECT_EQ(testing::tree_state(watched), before) << c.name;
    if (!c.dev_box) {
      EXPECT_EQ(fs::read_file(idx + "/remotes/dev-box/.claude/projects/p/s.jsonl"), "dev-box") << c.name;
    }

    index->remove_remote_host("other-box");
    EXPECT_EQ(remove_host_mirror(*index, "other-box", true).has_value(), c.other.has_value()) << c.name;
    EXPECT_FALSE(fs::exists(idx + "/remotes/other-box", fs::Follow::NoLinks)) << c.name;
    EXPECT_EQ(testing::tree_state(watched), before) << c.name;
    if (!c.dev_box) {
      EXPECT_EQ(fs::read_file(idx + "/remotes/dev-box/.claude/projects/p/s.jsonl"), "dev-box") << c.name;
    }
  }
}

TEST_F(SyncFixture, UncreatableMirror) {
  store->add_remote_host("dev-box");
  fs::write_file(remotes, "a file where the folder belongs");
  sync_hosts(*store, {"dev-box"}, locks);
  EXPECT_EQ(host("dev-box").last_sync_error,
            "cannot create cache dir " + remotes + "/dev-box: " + remotes + " is a file, not a folder");
  EXPECT_TRUE(tools.calls().empty());
}

// A user's copy of a mirror and a second index's mirrors in the same folder: syncs and
// removals of the first index's hosts change nothing in them, and a sync of a host
// whose folder another index marked is refused.
TEST_F(SyncFixture, ACopyAndAnotherIndexsMirrorsOutliveTheFirstIndex) {
  namespace stdfs = std::filesystem;
  const auto second = Store::open(dir / "idx/second.db");
  for (const char* name : {"dev-box", "other-box", "build-box"}) tools.write(name, ".claude/projects/p/s.jsonl", name);
  store->add_remote_host("dev-box");
  store->add_remote_host("other-box");
  second->add_remote_host("build-box");
  second->add_remote_host("other-box");
  sync_hosts(*store, {"dev-box", "other-box"}, locks);
  ASSERT_EQ(host("dev-box").last_sync_error, std::nullopt);
  const auto by_second = sync_hosts(*second, {"build-box", "other-box"}, locks);
  ASSERT_EQ(by_second.size(), 2u);
  EXPECT_EQ(by_second[0].error, std::nullopt);
  EXPECT_EQ(by_second[1].error, "cannot create cache dir " + remotes + "/other-box: its mark names the index " + db +
                                    " (" + *store->index_id() +
                                    "), which is still there and whose mirror it is; give each index a folder of its "
                                    "own, or remove the host from that index first");
  stdfs::copy(remotes + "/dev-box", remotes + "/dev-box-copy-2026", stdfs::copy_options::recursive);
  const auto copy_before = testing::tree_state(remotes + "/dev-box-copy-2026");
  const auto second_before = testing::tree_state(remotes + "/build-box");

  sync_hosts(*store, {"dev-box", "other-box"}, locks);
  for (const char* name : {"other-box", "dev-box"}) {
    store->remove_remote_host(name);
    EXPECT_EQ(remove_host_mirror(*store, name, true), std::nullopt) << name;
    EXPECT_FALSE(exists(name)) << name;
  }
  EXPECT_EQ(testing::tree_state(remotes + "/dev-box-copy-2026"), copy_before);
  EXPECT_EQ(testing::tree_state(remotes + "/build-box"), second_before);
  EXPECT_EQ(fs::read_file(remotes + "/build-box/.claude/projects/p/s.jsonl"), "build-box");
}

// An index rebuilt in its place (its files deleted, the index made again), or whose id
// was lost or made unusable, takes back the mirrors it made before: they are synced,
// read and, once their host is removed, deleted. A copy of the index beside it (the same
// id) and a second index in the same folder still leave them alone, saying what to do.
TEST_F(SyncFixture, ARebuiltIndexTakesItsMirrorsBack) {
  namespace stdfs = std::filesystem;
  const std::string changes[] = {
      "rebuilt",
      "DELETE FROM schema_meta WHERE key = 'index_id'",
      "UPDATE schema_meta SET value = '' WHERE key = 'index_id'",
      "UPDATE schema_meta SET value = NULL WHERE key = 'index_id'",
      "UPDATE schema_meta SET value = 'fedcba9876543210fedcba9876543210' WHERE key = 'index_id'",
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change);
    fs::TempDir root;
    const std::string idx = root / "idx";
    const std::string index_path = idx + "/lirn.db";
    tools.write("dev-box", ".claude/projects/p/s.jsonl", "first");
    {
      const auto first = Store::open(index_path);
      first->add_remote_host("dev-box");
      ASSERT_EQ(sync_hosts(*first, {"dev-box"}, locks)[0].error, std::nullopt);
    }
    if (change == "rebuilt") {
      for (const char* suffix : {"", "-wal", "-shm"}) stdfs::remove(index_path + suffix);
    } else {
      auto conn = sql::Connection::open(index_path, sql::OpenMode::ReadWrite);
      conn.exec(change);
    }
    const auto again = Store::open(index_path);
    again->add_remote_host("dev-box");
    tools.write("dev-box", ".claude/projects/p/s.jsonl", "changed on the host");
    ASSERT_EQ(sync_hosts(*again, {"dev-box"}, locks)[0].error, std::nullopt);
    EXPECT_EQ(fs::read_file(idx + "/remotes/dev-box/.claude/projects/p/s.jsonl"), "changed on the host");
    const fs::Fd mirror(::open((idx + "/remotes/dev-box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const MirrorMark mark = read_mirror_mark(mirror.get(), idx + "/remotes/dev-box");
    EXPECT_EQ(mark.index_id, again->index_id()) << "marked anew";
    EXPECT_EQ(mark.index_file, "lirn.db");
    EXPECT_EQ(reach_mirror(idx + "/remotes/dev-box", MirrorOwner{again->index_id(), index_path, "dev-box"}).state,
              MirrorReach::State::Reached);

    again->remove_remote_host("dev-box");
    EXPECT_EQ(remove_host_mirror(*again, "dev-box", true), std::nullopt);
    EXPECT_FALSE(stdfs::exists(idx + "/remotes/dev-box"));
  }
}

// An id lost while the gateway has the index open is made anew by the next sync, which
// takes the host's mirror back.
TEST_F(SyncFixture, AnIdLostWhileOpenIsMadeAnewBySync) {
  tools.write("dev-box", ".claude/projects/p/s.jsonl", "dev-box");
  store->add_remote_host("dev-box");
  ASSERT_EQ(sync_hosts(*store, {"dev-box"}, locks)[0].error, std::nullopt);
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadWrite);
    conn.exec("UPDATE schema_meta SET value = NULL WHERE key = 'index_id'");
  }
  ASSERT_EQ(store->index_id(), std::nullopt);
  EXPECT_EQ(sync_hosts(*store, {"dev-box"}, locks)[0].error, std::nullopt);
  ASSERT_TRUE(store->index_id());
  const fs::Fd mirror(::open((remotes + "/dev-box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(read_mirror_mark(mirror.get(), remotes + "/dev-box").index_id, *store->index_id());
}

TEST_F(SyncFixture, ACopyOfTheIndexBesideItIsRefusedItsMirrors) {
  tools.write("dev-box", ".claude/projects/p/s.jsonl", "dev-box");
  store->add_remote_host("dev-box");
  ASSERT_EQ(sync_hosts(*store, {"dev-box"}, locks)[0].error, std::nullopt);
  {
    auto conn = sql::Connection::open(db, sql::OpenMode::ReadOnly);
    conn.exec("VACUUM INTO '" + (dir / "idx/backup.db") + "'");
  }
  const auto copy = Store::open(dir / "idx/backup.db");
  ASSERT_EQ(copy->index_id(), store->index_id());
  const auto before = testing::tree_state(remotes);
  tools.write("dev-box", ".claude/projects/p/s.jsonl", "changed on the host");
  EXPECT_EQ(sync_hosts(*copy, {"dev-box"}, locks)[0].error,
            "cannot create cache dir " + remotes + "/dev-box: its mark names the index " + db +
                ", which keeps this index's id (" + *store->index_id() +
                "): one of the two is a copy of the other, and the mirror is that index's; give the copy a folder of "
                "its own");
  EXPECT_EQ(testing::tree_state(remotes), before);
}

}  // namespace
}  // namespace lirn::gateway
