// Runs the built lirn-cli against a temporary agent home and index.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lirn/adapters/openclaw/store_testing.hpp"
#include "lirn/adapters/sqlite_ro_testing.hpp"
#include "lirn/adapters/roster.hpp"
#include "lirn/cli/help.hpp"
#include "lirn/store/store.hpp"
#include "lirn/tools/tools.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/sqlite.hpp"
#include "lirn/util/utf8.hpp"
#include "tests/support/agent_home.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/holding_child.hpp"
#include "tests/support/store_fixture.hpp"

extern char** environ;

namespace lirn {
namespace {

enum class Stdout {
  Captured,    // a file, read after the run
  ClosedPipe,  // a pipe whose reader has already gone, as with `| head -0`
  Terminal,    // a pseudo-terminal
};

struct CliRun {
  std::string out;
  std::string err;
  int code = -1;
};

// How lirn-cli is started, beyond its arguments.
struct Launch {
  std::vector<std::string> through;       // a program that execs lirn-cli, given first
  std::function<void(pid_t)> while_running;  // called once the process is started
};

// Runs lirn-cli with `args` and this process's environment (LIRN_HOME and
// XDG_DATA_HOME included).
CliRun run_cli(const std::vector<std::string>& args, Stdout mode = Stdout::Captured, const Launch& launch = {}) {
  fs::TempDir dir("lirn-cli-run-");
  const std::string out_path = dir / "out";
  const std::string err_path = dir / "err";
  fs::Fd err_file(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  fs::Fd out_file, master, slave;
  int stdout_fd = -1;
  if (mode == Stdout::Captured) {
    out_file = fs::Fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    stdout_fd = out_file.get();
  } else if (mode == Stdout::ClosedPipe) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    out_file = fs::Fd(fds[1]);
    stdout_fd = out_file.get();
  } else {
    master = fs::Fd(::posix_openpt(O_RDWR | O_NOCTTY));
    EXPECT_TRUE(master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0);
    slave = fs::Fd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
    termios raw{};
    ::tcgetattr(slave.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave.get(), TCSANOW, &raw);
    stdout_fd = slave.get();
  }

  std::vector<std::string> argv_s = launch.through;
  argv_s.push_back(LIRN_CLI_PATH);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_file.get(), 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (launch.while_running) launch.while_running(pid);

  CliRun run;
  if (mode == Stdout::Terminal) {
    slave = fs::Fd();  // reading ends with EIO once the child's copy closes too
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) run.out.append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (mode == Stdout::Captured) run.out = fs::read_file(out_path);
  run.err = fs::read_file(err_path);
  return run;
}

std::string with_line_feed(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

class CliE2e : public ::testing::Test {
 protected:
  CliE2e() : data_("lirn-data-") {
    home_.add_tree("claude-code/projects", ".claude/projects", 1740823500000);
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }

  // The index path lirn-cli uses when no --db is given.
  std::string default_index() const { return data_ / "lirn/lirn.db"; }

  // The text a tool gives in this process for the same index and arguments.
  std::string tool_text(const std::string& tool, const Json& args) const {
    const auto store = Store::open_read_only(db_);
    const auto adapters = create_adapter_roster_for(*store).adapters;
    tools::TranscriptCache cache;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return tools::call(tools::ToolContext{*store, adapters, cache, now}, tool, args);
  }

  void build_index() {
    const CliRun run = run_cli({"index", "--db", db_});
    ASSERT_EQ(run.code, 0) << run.err;
  }

  // Adds `count` Claude Code sessions of twenty long prompts each, so that building
  // the home takes seconds rather than milliseconds.
  void add_many_sessions(int count) {
    std::string filler;
    for (int i = 0; i < 8; ++i) filler += "lorem ipsum dolor sit amet ";
    for (int i = 0; i < count; ++i) {
      std::string text;
      for (int p = 0; p < 20; ++p) {
        text += fmt::format(R"({{"type":"user","cwd":"/w/p{0}","timestamp":"2025-03-03T09:{1:02}:00Z",)"
                            R"("message":{{"role":"user","content":"prompt {1} of session {2} {3}"}}}})"
                            "\n",
                            i % 10, p, i, filler);
      }
      home_.write(fmt::format(".claude/projects/-w-p{}/s{}.jsonl", i % 10, i), text, 1740992400000 + i);
    }
  }

  testing::AgentHome home_;
  fs::TempDir data_;
  std::string db_ = data_ / "given/index.db";
};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST_F(CliE2e, AStopSignalEndsTheBuildAndLeavesNothing) {
  add_many_sessions(600);
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& sig : signals) {
    SCOPED_TRACE(sig.name);
    const auto stop_once_building = [&](pid_t pid) {
      // The staging file appears once the handlers are in place and the build has begun.
      const std::string staging = fmt::format("{}.build-{}", db_, pid);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::file_info(staging) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(pid, sig.number);
    };
    const CliRun run = run_cli({"index", "--db", db_}, Stdout::Captured, {{}, stop_once_building});
    EXPECT_EQ(run.code, 128 + sig.number);
    EXPECT_EQ(run.err, fmt::format("lirn-cli: interrupted by {}; no index was built at {}\n", sig.name, db_));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(names_in(data_ / "given"), std::vector<std::string>{});
  }
}

// Kills the process it is armed with once `limit` has passed, so that a run that would
// never end fails the test instead of hanging it.
class KillTimer {
 public:
  explicit KillTimer(std::chrono::seconds limit) : limit_(limit) {}
  KillTimer(const KillTimer&) = delete;
  KillTimer& operator=(const KillTimer&) = delete;
  ~KillTimer() { disarm(); }

  // For Launch::while_running; `then` runs first.
  std::function<void(pid_t)> arm(std::function<void(pid_t)> then = nullptr) {
    return [this, then](pid_t pid) {
      thread_ = std::thread([this, pid] {
        std::unique_lock lock(mu_);
        if (!done_.wait_for(lock, limit_, [this] { return disarmed_; })) {
          fired_ = true;
          ::kill(pid, SIGKILL);
        }
      });
      if (then) then(pid);
    };
  }
  // Call once the run has ended; true when the timer killed it.
  bool disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable done_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// An agent store whose messages table is a view over an endless row source used to keep
// the build reading (and SQLite's temporary file growing) for as long as it was let.
TEST_F(CliE2e, IndexOverAStoreThatNeverEndsEnds) {
  const std::string hermes = home_ / ".hermes/state.db";
  testing::fixture_store(hermes, {"hermes/root.sql"})
      .exec("ALTER TABLE messages RENAME TO messages_kept; CREATE VIEW messages AS WITH RECURSIVE c(x) AS "
            "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT messages_kept.* FROM messages_kept, c;");
  KillTimer timer(std::chrono::seconds(120));
  const CliRun run = run_cli({"index", "--db", db_}, Stdout::Captured, {{}, timer.arm()});
  ASSERT_FALSE(timer.disarm()) << "the build did not end";
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, fmt::format("[scanner] could not read {}: \"messages\" is a view, not a table\n", hermes));
  EXPECT_NE(run.out.find("Not indexed: 1 file, folder, store or row could not be read"), std::string::npos)
      << run.out;
}

// A stop signal used to wait for the store read under way; now it ends the build from
// inside the read, also while the read waits for an agent's lock on the store (which
// SQLite itself would wait out for 5 s). Reads that run long are cut the same way: the
// store bounds' tests show it.
TEST_F(CliE2e, AStopSignalEndsTheBuildInsideAStoreRead) {
  const std::string copilot = home_ / ".copilot/session-store.db";
  testing::fixture_store(copilot, {"copilot/store.sql"});
  // The agent is in the middle of a write: the build waits for its lock, up to 5 s.
  const testing::StoreLock lock(copilot);
  std::chrono::steady_clock::time_point signalled;
  const auto stop_inside_the_read = [&](pid_t pid) {
    const std::string staging = fmt::format("{}.build-{}", db_, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::file_info(staging) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the store's read waits for the lock
    signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
  };
  KillTimer timer(std::chrono::seconds(15));
  const CliRun run = run_cli({"index", "--db", db_}, Stdout::Captured, {{}, timer.arm(stop_inside_the_read)});
  ASSERT_FALSE(timer.disarm()) << "the build did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(2500));
  EXPECT_EQ(run.code, 128 + SIGTERM);
  EXPECT_EQ(run.err, fmt::format("lirn-cli: interrupted by SIGTERM; no index was built at {}\n", db_));
  EXPECT_EQ(names_in(data_ / "given"), std::vector<std::string>{});
}

TEST_F(CliE2e, AFullDiskEndsTheBuildWithOneLine) {
  add_many_sessions(600);
  // No file may grow past a few MB, and writing further fails as on a full disk.
  const Launch limited{{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4000; exec \"$0\" \"$@\""}, {}};
  pid_t pid = 0;
  Launch launch = limited;
  launch.while_running = [&](pid_t started) { pid = started; };
  const CliRun run = run_cli({"index", "--db", db_}, Stdout::Captured, launch);
  EXPECT_EQ(run.code, 1);
  const std::string staging = fmt::format("{}.build-{}", db_, pid);
  EXPECT_TRUE(run.err.starts_with(
      fmt::format("lirn-cli: could not write the new index {} (a build here needs about 16.0 MiB free): ", staging)))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(names_in(data_ / "given"), std::vector<std::string>{});
}

TEST_F(CliE2e, IndexBuildsOnceThenLeavesTheIndexAlone) {
  const CliRun first = run_cli({"index"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto store = Store::open_read_only(default_index());
  SessionFilter every;
  every.limit = 1;
  const int64_t sessions = store->list_sessions(every).second;
  ASSERT_GE(sessions, 2);
  EXPECT_EQ(store->agent_counts().size(), 1u);
  EXPECT_EQ(first.out, fmt::format("Indexed {} sessions from 1 agent into {}.\n"
                                   "Launch Lirn to keep it current — it watches the agents' files while it runs.\n",
                                   sessions, default_index()));
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "lirn")) {
    EXPECT_EQ(entry.path().filename().string().find(".build-"), std::string::npos) << entry.path();
  }

  const auto size_before = fs::file_info(default_index())->size;
  const CliRun second = run_cli({"index"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, fmt::format("An index already exists at {}. Launch Lirn to update or rebuild it.\n",
                                    default_index()));
  EXPECT_EQ(fs::file_info(default_index())->size, size_before);
}

// A copy that a process killed while it read a store left in the temporary folder (a
// gateway's, say, of a locked store) goes at the next index run, whether it builds the
// index or finds one there; it used to stay unless a new index was built. A folder of
// the user's under a like name stays as it is.
TEST_F(CliE2e, EveryIndexRunRemovesTheCopiesKilledProcessesLeft) {
  fs::TempDir tmp("lirn-tmpdir-");
  const testing::EnvGuard tmpdir("TMPDIR", tmp.path());
  const std::string users = tmp / "lirn-bug-1234-repro1";
  std::filesystem::create_directory(users);
  fs::write_file(fs::join(users, "steps.md"), "notes");
  const std::string junk = data_ / "junk.db";
  fs::write_file(junk, "not a database");
  // The copy folder a process reading `junk` leaves when it is killed.
  const auto left_by_killed = [&] {
    testing::HoldingChild killed(testing::store_copy_holder(junk, "hermes"));
    const std::string prefix = fmt::format("lirn-hermes-{}-", killed.pid());
    killed.kill();
    for (const std::string& name : names_in(tmp.path())) {
      if (name.starts_with(prefix)) return tmp / name;
    }
    return std::string("none");
  };
  for (const char* state : {"no index yet", "an index there"}) {
    SCOPED_TRACE(state);
    const std::string copy = left_by_killed();
    ASSERT_TRUE(std::filesystem::is_directory(copy)) << copy;
    const CliRun run = run_cli({"index", "--db", db_});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(fs::read_file(fs::join(users, "steps.md")), "notes");
  }
}

// Every entry below `folder` (links not followed), for showing that a run made nothing.
std::vector<std::string> tree_of(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied)) {
    entries.push_back(entry.path().string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// An index path that no index can take, or an agent home with nothing to scan, is
// refused before anything is made: no folder, no staging file, and no empty index that
// every later `index` would take as the index. Only a file there is an existing index.
TEST_F(CliE2e, IndexRefusesPathsAndHomesItCannotBuildWith) {
  const fs::TempDir spot("lirn-spot-");
  ::mkdir((spot / "folder").c_str(), 0700);
  fs::write_file(spot / "index.db", "someone's index");
  fs::write_file(spot / "plain-file", "x");
  ASSERT_EQ(::symlink("folder", (spot / "to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("index.db", (spot / "to-index").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (spot / "loop").c_str()), 0);
  ::mkdir((spot / "locked").c_str(), 0);
  const std::string exists = "An index already exists at {}. Launch Lirn to update or rebuild it.\n";
  struct Case {
    std::string db;
    std::optional<std::string> lirn_home;  // this process's (the fixture's home) when none
    std::string out, err;
    int code;
  };
  const auto path_refused = [](const std::string& path, const std::string& why) {
    return "lirn-cli: the index path " + path + why + "; give --db the path of a file\n";
  };
  const auto home_refused = [](const std::string& home, const std::string& why) {
    return "lirn-cli: the agent home " + home + why + "\n";
  };
  std::vector<Case> cases = {
      {spot / "new/", {}, "", path_refused(spot / "new/", " names a folder (it ends in \"/\")"), 2},
      {spot / "folder", {}, "", path_refused(spot / "folder", " is a folder, not a file"), 2},
      {spot / "folder/", {}, "", path_refused(spot / "folder/", " names a folder (it ends in \"/\")"), 2},
      {"/dev/null", {}, "", path_refused("/dev/null", " is a character device, not a file"), 2},
      {spot / "to-folder", {}, "",
       path_refused(spot / "to-folder", " is a symbolic link to folder, which is a folder, not a file"), 2},
      {db_, spot / "missing", "", home_refused(spot / "missing", " (LIRN_HOME) does not exist"), 2},
      {db_, spot / "folder/../missing", "",
       home_refused(spot / "missing", " (LIRN_HOME=" + spot / "folder/../missing" + ") does not exist"), 2},
      {db_, spot / "plain-file", "", home_refused(spot / "plain-file", " (LIRN_HOME) is not a folder"), 2},
      {db_, spot / "loop", "",
       home_refused(spot / "loop", " (LIRN_HOME) cannot be read: Too many levels of symbolic links"), 2},
      // The path is judged first: it is what was typed on this command line.
      {spot / "folder", spot / "missing", "", path_refused(spot / "folder", " is a folder, not a file"), 2},
      // A file, or a link to one, is the index: left alone, whatever the home.
      {spot / "index.db", {}, fmt::format(fmt::runtime(exists), spot / "index.db"), "", 0},
      {spot / "to-index", spot / "missing", fmt::format(fmt::runtime(exists), spot / "to-index"), "", 0},
  };
  // Permissions do not stop the superuser.
  if (::geteuid() != 0) {
    cases.push_back(
        {db_, spot / "locked", "", home_refused(spot / "locked", " (LIRN_HOME) cannot be read: Permission denied"), 2});
  }
  const auto spot_before = tree_of(spot.path());
  const auto data_before = tree_of(data_.path());
  const auto home_before = tree_of(home_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db + " " + c.lirn_home.value_or("(fixture home)"));
    const testing::EnvGuard home("LIRN_HOME", c.lirn_home.value_or(home_.path()));
    const CliRun run = run_cli({"index", "--db", c.db});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(tree_of(spot.path()), spot_before);
    EXPECT_EQ(tree_of(data_.path()), data_before);
    EXPECT_EQ(tree_of(home_.path()), home_before);
  }
  EXPECT_EQ(fs::read_file(spot / "index.db"), "someone's index");
  ::chmod((spot / "locked").c_str(), 0700);
}

// The stored source paths of every session, in order.
std::vector<std::string> stored_paths(const std::string& index) {
  auto conn = sql::Connection::open(index, sql::OpenMode::ReadOnly);
  auto stmt = conn.prepare("SELECT file_path FROM sessions ORDER BY file_path");
  std::vector<std::string> paths;
  while (stmt.step()) paths.push_back(stmt.text(0));
  return paths;
}

// A home given with ".." in it is stored as the one folder it names, so the same home
// spelt the usual way later finds the same sessions rather than new ones.
TEST_F(CliE2e, IndexStoresAHomeGivenWithDotDotAsTheFolderItNames) {
  const std::string relative =
      std::filesystem::path(home_.path()).lexically_relative(std::filesystem::current_path()).string();
  ASSERT_TRUE(relative.starts_with("..")) << relative;
  {
    const testing::EnvGuard home("LIRN_HOME", relative);
    build_index();
  }
  const auto paths = stored_paths(db_);
  ASSERT_GE(paths.size(), 2u);
  for (const auto& path : paths) {
    EXPECT_TRUE(path.starts_with(home_.path() + "/")) << path;
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
  }
  const std::string plain = data_ / "plain/index.db";
  ASSERT_EQ(run_cli({"index", "--db", plain}).code, 0);
  EXPECT_EQ(stored_paths(plain), paths);
}

// How lirn-cli is started as an ordinary user, as the superuser passes every mode check:
// through setpriv as nobody when running as root; none when setpriv is not there.
std::optional<Launch> ordinary_user() {
  Launch launch;
  if (::geteuid() == 0) {
    constexpr const char* kSetpriv = "/usr/bin/setpriv";
    if (::access(kSetpriv, X_OK) != 0) return std::nullopt;
    launch.through = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  return launch;
}

// A home its user may list but not search holds nothing that user can read: building
// from it would leave an empty index that every later build keeps.
TEST_F(CliE2e, IndexRefusesAHomeItMayListButNotSearch) {
  const auto launch = ordinary_user();
  if (!launch) GTEST_SKIP() << "running as root without setpriv to drop to nobody";
  const fs::TempDir spot("lirn-spot-");
  ASSERT_EQ(::chmod(spot.path().c_str(), 0755), 0);
  ::mkdir((spot / "open").c_str(), 0700);
  ASSERT_EQ(::chmod((spot / "open").c_str(), 0777), 0);  // a build that started could write here
  ::mkdir((spot / "list-only").c_str(), 0700);
  ASSERT_EQ(::chmod((spot / "list-only").c_str(), 0444), 0);
  const testing::EnvGuard home("LIRN_HOME", spot / "list-only");
  const CliRun run = run_cli({"index", "--db", spot / "open/index.db"}, Stdout::Captured, *launch);
  EXPECT_EQ(run.err, "lirn-cli: the agent home " + spot / "list-only" +
                         " (LIRN_HOME) cannot be searched: Permission denied\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(names_in(spot / "open"), std::vector<std::string>{});
  ::chmod((spot / "list-only").c_str(), 0700);
}

// A folder its user may list but not search hides what it holds: each entry that cannot
// be examined is named with why and counted, in every agent's layout, so that its
// sessions are neither dropped without a word nor taken for gone. A side file its user
// may not read is named and counted too, and its session indexed from the rest.
TEST_F(CliE2e, IndexNamesWhatItCannotExamineOrRead) {
  const auto launch = ordinary_user();
  if (!launch) GTEST_SKIP() << "running as root without setpriv to drop to nobody";
  struct Case {
    const char* agent;
    std::vector<const char*> files;   // written into the home
    const char* locked;               // the folder then made list-only, or the file made unreadable
    std::vector<const char*> named;   // what stderr names
    mode_t mode = 0444;
    int indexed = 0;                  // sessions indexed all the same
  };
  const std::vector<Case> cases = {
      {"claude-code", {".claude/projects/-w-app/s1.jsonl"}, ".claude/projects/-w-app",
       {".claude/projects/-w-app/s1.jsonl"}},
      {"codex", {".codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0195a1b2-main.jsonl"}, ".codex/sessions",
       {".codex/sessions/2025"}},
      {"pi", {".pi/agent/sessions/--w-app--/2025-03-01T10-00-00-000Z_s1.jsonl"}, ".pi/agent/sessions",
       {".pi/agent/sessions/--w-app--"}},
      {"omp", {".omp/agent/sessions/--w-app--/2025-03-01T10-00-00-000Z_s1.jsonl"}, ".omp/agent/sessions/--w-app--",
       {".omp/agent/sessions/--w-app--/2025-03-01T10-00-00-000Z_s1.jsonl"}},
      {"kiro", {".kiro/sessions/cli/s1.jsonl", ".kiro/sessions/cli/s2.jsonl"}, ".kiro/sessions/cli",
       {".kiro/sessions/cli/s1.jsonl", ".kiro/sessions/cli/s2.jsonl"}},
      {"qoder", {".qoder/projects/-w-app/s1.jsonl"}, ".qoder/projects", {".qoder/projects/-w-app"}},
      {"dsh", {".dsh/sessions/proj/ses-1/session.jsonl"}, ".dsh/sessions/proj", {".dsh/sessions/proj/ses-1"}},
      {"openclaw agents", {".openclaw/agents/main/sessions/s1.jsonl"}, ".openclaw/agents", {".openclaw/agents/main"}},
      {"openclaw sessions", {".openclaw/agents/main/sessions/s1.jsonl", ".openclaw/agents/main/sessions/sessions.json"},
       ".openclaw/agents/main/sessions",
       {".openclaw/agents/main/sessions/s1.jsonl", ".openclaw/agents/main/sessions/sessions.json"}},
      {"gemini", {".gemini/tmp/app-1/chats/session-2025-03-01T10-00-4b8e.jsonl"}, ".gemini/tmp/app-1/chats",
       {".gemini/tmp/app-1/chats/session-2025-03-01T10-00-4b8e.jsonl"}},
      {"cursor", {".cursor/projects/p/agent-transcripts/c1/c1.jsonl"}, ".cursor/projects/p/agent-transcripts/c1",
       {".cursor/projects/p/agent-transcripts/c1/c1.jsonl"}},
      {"grok", {".grok/sessions/%2Fw/s1/updates.jsonl"}, ".grok/sessions/%2Fw", {".grok/sessions/%2Fw/s1/updates.jsonl"}},
      {"kimi", {".kimi-code/sessions/h1/session_1/agents/main/wire.jsonl"}, ".kimi-code/sessions/h1",
       {".kimi-code/sessions/h1/session_1/agents/main/wire.jsonl"}},
      {"hermes", {".hermes/profiles/work/state.db"}, ".hermes/profiles", {".hermes/profiles/work/state.db"}},
      {"copilot", {".copilot/session-store.db"}, ".copilot", {".copilot/session-store.db"}},
      {"kiro sidecar", {".kiro/sessions/cli/s1.jsonl", ".kiro/sessions/cli/s1.json"}, ".kiro/sessions/cli/s1.json",
       {".kiro/sessions/cli/s1.json"}, 0, 1},
      {"gemini projects", {".gemini/tmp/app-1/chats/session-2025-03-01T10-00-4b8e.jsonl", ".gemini/projects.json"},
       ".gemini/projects.json", {".gemini/projects.json"}, 0, 1},
      {"grok summary", {".grok/sessions/%2Fw/s1/updates.jsonl", ".grok/sessions/%2Fw/s1/summary.json"},
       ".grok/sessions/%2Fw/s1/summary.json", {".grok/sessions/%2Fw/s1/summary.json"}, 0, 1},
      {"grok project folder",
       {".grok/sessions/%2Fw/s1/updates.jsonl", ".grok/sessions/%2Fw/s1/subagents/a1/meta.json",
        ".grok/sessions/%2Fw/.cwd"},
       ".grok/sessions/%2Fw/.cwd", {".grok/sessions/%2Fw/.cwd"}, 0, 1},
      {"grok subagent", {".grok/sessions/%2Fw/s1/updates.jsonl", ".grok/sessions/%2Fw/s1/subagents/a1/meta.json"},
       ".grok/sessions/%2Fw/s1/subagents/a1/meta.json", {".grok/sessions/%2Fw/s1/subagents/a1/meta.json"}, 0, 1},
      {"grok subagents", {".grok/sessions/%2Fw/s1/updates.jsonl", ".grok/sessions/%2Fw/s1/subagents/a1/meta.json"},
       ".grok/sessions/%2Fw/s1/subagents", {".grok/sessions/%2Fw/s1/subagents"}, 0, 1},
      {"kimi state",
       {".kimi-code/sessions/h1/session_1/agents/main/wire.jsonl", ".kimi-code/sessions/h1/session_1/state.json"},
       ".kimi-code/sessions/h1/session_1/state.json", {".kimi-code/sessions/h1/session_1/state.json"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const fs::TempDir spot("lirn-spot-");
    ASSERT_EQ(::chmod(spot.path().c_str(), 0755), 0);
    ::mkdir((spot / "open").c_str(), 0700);
    ASSERT_EQ(::chmod((spot / "open").c_str(), 0777), 0);
    const std::string home = spot / "home";
    for (const char* file : c.files) fs::write_file(fs::join(home, file), "{}\n");
    const std::string locked = fs::join(home, c.locked);
    ASSERT_EQ(::chmod(locked.c_str(), c.mode), 0);
    const testing::EnvGuard set_home("LIRN_HOME", home);
    const CliRun run = run_cli({"index", "--db", spot / "open/index.db"}, Stdout::Captured, *launch);
    ::chmod(locked.c_str(), 0755);
    std::vector<std::string> want;
    for (const char* named : c.named) {
      want.push_back("[scanner] could not read " + fs::join(home, named) + ": Permission denied\n");
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.err.size();) {
      const size_t end = run.err.find('\n', at);
      lines.push_back(run.err.substr(at, end + 1 - at));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, want);
    EXPECT_NE(run.out.find(fmt::format("\nNot indexed: {} could not be read (the [scanner] lines above say which).\n",
                                       c.named.size() == 1 ? "1 file, folder, store or row"
                                                           : fmt::format("{} files, folders, stores or rows",
                                                                         c.named.size()))),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.starts_with(fmt::format("Indexed {} session", c.indexed))) << run.out;
    EXPECT_EQ(run.code, 0) << run.err;
  }
}

// A DeepSeek Harness session caught mid-migration (the new generation's log created, still
// empty) is indexed from the complete log, and the empty one is named and counted.
TEST_F(CliE2e, IndexCountsANewerLogItCouldNotUse) {
  const std::string dir = ".dsh/sessions/proj/ses-login/";
  home_.add_file("dsh/session.v4.jsonl", dir + "session.v4.jsonl", 1741000000000);
  const std::string v5 = home_.write(dir + "session.v5.jsonl", "", 1741000001000);
  const CliRun run = run_cli({"index", "--db", db_});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "[scanner] could not read " + v5 + ": it is empty; session.v4.jsonl is read in its place\n");
  EXPECT_NE(run.out.find("\nNot indexed: 1 file, folder, store or row could not be read (the [scanner] lines above say "
                         "which).\n"),
            std::string::npos)
      << run.out;
  const auto paths = stored_paths(db_);
  EXPECT_NE(std::find(paths.begin(), paths.end(), home_ / (dir + "session.v4.jsonl")), paths.end());
}

TEST_F(CliE2e, ToolCommandsPrintTheToolTexts) {
  build_index();
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    Json tool_args;
  };
  const Case cases[] = {
      {{"sessions"}, "lirn_list_sessions", Json::object()},
      {{"sessions", "--agent", "claude-code", "--limit=1"}, "lirn_list_sessions",
       {{"agents", "claude-code"}, {"limit", "1"}}},
      {{"sessions", "--project", "/home/dev/app"}, "lirn_list_sessions", {{"project", "/home/dev/app"}}},
      {{"projects"}, "lirn_list_projects", Json::object()},
      {{"search", "login"}, "lirn_search", {{"query", "login"}}},
      {{"search", "no-such-words-anywhere"}, "lirn_search", {{"query", "no-such-words-anywhere"}}},
      {{"show", "claude-code:5f0c2a1e-login"}, "lirn_get_session", {{"key", "claude-code:5f0c2a1e-login"}}},
      {{"show", "5f0c2a1e-login", "--tools"}, "lirn_get_session",
       {{"key", "5f0c2a1e-login"}, {"include_tools", true}}},
      {{"show", "lirn://session/claude-code:5f0c2a1e-login#2", "--messages", "1"}, "lirn_get_session",
       {{"key", "lirn://session/claude-code:5f0c2a1e-login#2"}, {"max_messages", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", db_});
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, with_line_feed(tool_text(c.tool, c.tool_args)));
  }

  // The three ways of naming a session reach the same transcript.
  const CliRun by_key = run_cli({"show", "claude-code:5f0c2a1e-login", "--db", db_});
  const CliRun by_id = run_cli({"show", "5f0c2a1e-login", "--db", db_});
  EXPECT_EQ(by_key.out, by_id.out);
  EXPECT_NE(by_key.out.find("[seq 1]"), std::string::npos);
  const CliRun by_ref = run_cli({"show", "lirn://session/claude-code:5f0c2a1e-login#2", "--db", db_});
  EXPECT_EQ(by_ref.out.find("[seq 1]"), std::string::npos);
  EXPECT_NE(by_ref.out.find("[seq 2]"), std::string::npos);
}

// A search filter that leaves none of the matching sessions in scope answers "No
// matches" and exits 0, like any search that finds nothing.
TEST_F(CliE2e, SearchWithEveryMatchOutsideTheFilterFindsNothing) {
  // Beside the fixture's login session (/home/dev/app, 2025-03-01): a Claude Code
  // session in another project and a Codex session, both later and both about login.
  home_.write(".claude/projects/-w-else/else.jsonl",
              R"({"type":"user","cwd":"/w/else","timestamp":"2025-03-06T09:00:00Z",)"
              R"("message":{"role":"user","content":"the login again, and a pelican"}})"
              "\n",
              1741251600000);
  home_.write(".codex/sessions/2025/03/07/rollout-2025-03-07T09-00-00-0195eeee-cx.jsonl",
              R"({"timestamp":"2025-03-07T09:00:00.000Z","type":"session_meta","payload":{"id":"0195eeee-cx","cwd":"/w/cx"}})"
              "\n"
              R"({"timestamp":"2025-03-07T09:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user",)"
              R"("content":[{"type":"input_text","text":"login with codex, and a narwhal"}]}})"
              "\n",
              1741338000000);
  build_index();
  struct Filter {
    std::vector<std::string> args;
    Json tool_args;
    const char* inside;  // the session a word found in every session keeps
  };
  const Filter filters[] = {
      {{"--project", "/home/dev/app"}, {{"project", "/home/dev/app"}}, "claude-code:5f0c2a1e-login"},
      {{"--agent", "codex"}, {{"agents", "codex"}}, "codex:0195eeee-cx"},
      {{"--since", "2025-03-06 12:00"}, {{"since", "2025-03-06 12:00"}}, "codex:0195eeee-cx"},
  };
  struct Word {
    const char* query;
    bool found;
  };
  // "pelican" is only in the other Claude Code project, which every filter leaves out.
  const Word words[] = {{"no-such-words-anywhere", false}, {"pelican", false}, {"login", true}};
  for (const auto& f : filters) {
    for (const auto& w : words) {
      std::vector<std::string> args = {"search", w.query};
      args.insert(args.end(), f.args.begin(), f.args.end());
      args.insert(args.end(), {"--db", db_});
      SCOPED_TRACE(::testing::PrintToString(args));
      const CliRun run = run_cli(args);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(run.err, "");
      Json tool_args = f.tool_args;
      tool_args["query"] = w.query;
      EXPECT_EQ(run.out, with_line_feed(tool_text("lirn_search", tool_args)));
      if (w.found) {
        EXPECT_TRUE(run.out.starts_with("1 session match `login`")) << run.out;
        EXPECT_NE(run.out.find(fmt::format("1. `{}`", f.inside)), std::string::npos) << run.out;
      } else {
        EXPECT_TRUE(run.out.starts_with(fmt::format("No matches for `{}` (", w.query))) << run.out;
      }
    }
  }
}

TEST_F(CliE2e, FailuresGiveTheirMessageAndExitCode) {
  const std::string usage(cli::usage());
  const std::string missing = fmt::format("lirn-cli: no Lirn index at {} — run `lirn-cli index` to build it\n",
                                          default_index());
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  };
  fs::write_file(data_ / "plain-file", "x");
  const std::string dangling = data_ / "dangling.db";
  ASSERT_EQ(::symlink((data_ / "nowhere/lirn.db").c_str(), dangling.c_str()), 0);
  const Case before_index[] = {
      {{}, "lirn-cli: needs a command\n\n" + usage + "\n", 2},
      {{"bogus", "--help"}, "lirn-cli: unknown command bogus\n\n" + usage + "\n", 2},
      {{"search", "rate", "limiter"},
       "lirn-cli: search takes one QUERY — quote it: lirn-cli search \"…\"\n\n" + usage + "\n", 2},
      {{"--limit", "5", "search", "x"}, "lirn-cli: --limit must come after the command\n\n" + usage + "\n", 2},
      {{"show", "k", "--since", "7d"},
       "lirn-cli: --since is only valid for `search` and `sessions` and `projects`\n\n" + usage + "\n", 2},
      {{"search", "x", "--limit"}, "lirn-cli: --limit needs a value\n", 2},
      {{"sessions", "--db"}, "lirn-cli: --db needs a path\n", 2},
      {{"sessions", "--project", "."},
       "lirn-cli: --project needs an absolute path or a project name; pass --project \"$PWD\" for the current "
       "directory\n",
       2},
      {{"index", "--limit", "5"}, "lirn-cli: index takes no options (got --limit)\n\n" + usage + "\n", 2},
      {{"search", "--", "caf\xC3"}, "lirn-cli: argument is not valid UTF-8: caf\xEF\xBF\xBD\n", 2},
      {{"--help", "\xFF"}, "lirn-cli: argument is not valid UTF-8: \xEF\xBF\xBD\n", 2},
      {{"sessions"}, missing, 2},
      {{"show", "x"}, missing, 2},
      // A build that cannot even create its index folder fails, and says where.
      {{"index", "--db", data_ / "plain-file/lirn.db"},
       fmt::format("lirn-cli: cannot create the index folder {}: Not a directory\n", data_ / "plain-file"), 1},
      // Paths no index could ever take are refused before any scan.
      {{"index", "--db", ""}, "lirn-cli: --db needs a path (got an empty one)\n", 2},
      {{"index", "--db", dangling},
       fmt::format("lirn-cli: the index path {} is a symbolic link to {}, which does not exist; give --db the path "
                   "of a new file\n",
                   dangling, data_ / "nowhere/lirn.db"),
       2},
  };
  for (const auto& c : before_index) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.code, c.code);
  }

  EXPECT_FALSE(fs::file_info(data_ / "nowhere"));

  ASSERT_EQ(run_cli({"index"}).code, 0);
  const Case with_index[] = {
      {{"show", "nope"},
       "lirn-cli: No session with key `nope`. Keys look like `claude-code:<id>` (or `<agent>:<host>:<id>` for "
       "remote hosts); get one from lirn_search or lirn_list_sessions.\n",
       1},
      {{"sessions", "--limit", "abc"}, "lirn-cli: `limit` must be an integer\n", 2},
      // The tools' texts quote a short piece of a long value, here as over MCP.
      {{"show", std::string(300, 'k')},
       "lirn-cli: No session with key `" + std::string(100, 'k') +
           "…`. Keys look like `claude-code:<id>` (or `<agent>:<host>:<id>` for remote hosts); get one from "
           "lirn_search or lirn_list_sessions.\n",
       1},
      {{"sessions", "--since", "x" + std::string(300, 'y')},
       "lirn-cli: `since` not understood: `x" + std::string(99, 'y') +
           "…` (use 30m / 24h / 7d / 2w or an ISO date/time)\n",
       2},
  };
  for (const auto& c : with_index) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.code, c.code);
  }

  // A damaged index: the failure says which index the command read.
  {
    auto conn = sql::Connection::open(default_index(), sql::OpenMode::ReadWrite);
    conn.exec("DROP TABLE messages_fts");
  }
  const CliRun damaged = run_cli({"search", "login"});
  EXPECT_EQ(damaged.err, fmt::format("lirn-cli: lirn_search failed on the index {}: no such table: messages_fts\n",
                                    default_index()));
  EXPECT_EQ(damaged.code, 1);
}

TEST_F(CliE2e, ClosedPipeEndsQuietlyWithTheCommandsCode) {
  build_index();
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"search", "login"}, 0},
      {{"show", "claude-code:5f0c2a1e-login"}, 0},
      {{"--help"}, 0},
      {{"show", "nope"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", db_});
    const CliRun run = run_cli(args, Stdout::ClosedPipe);
    EXPECT_EQ(run.code, c.code) << args[0];
    if (c.code == 0) {
      EXPECT_EQ(run.err, "") << args[0];
    }
  }
}

TEST_F(CliE2e, HelpVersionAndSetupSucceed) {
  for (const auto& args : {std::vector<std::string>{"--version"}, {"-V", "bogus"}, {"sessions", "--version"}}) {
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.out, "lirn-cli 0.6.4\n");
    EXPECT_EQ(run.code, 0);
  }
  const CliRun help = run_cli({"search", "foo", "--help"});
  EXPECT_EQ(help.out, cli::help() + "\n");
  EXPECT_EQ(help.code, 0);

  const CliRun setup = run_cli({"setup"});
  EXPECT_EQ(setup.code, 0);
  const std::string exe = std::filesystem::canonical(LIRN_CLI_PATH).string();
  EXPECT_TRUE(setup.out.starts_with(fmt::format("lirn-cli binary: {}\nIndex database: {}\n", exe, default_index())))
      << setup.out;
  EXPECT_TRUE(setup.out.ends_with(
      fmt::format("\nFull reference: docs/cli.md\n\nNote: no Lirn index at {} — run `lirn-cli index` to build it\n",
                  default_index())))
      << setup.out;
}

// What the output holds that a terminal would act on: a control character other than
// line feed and tab (C0, DEL, C1) or a byte that is not valid UTF-8; empty when none.
std::string raw_controls(std::string_view out) {
  if (!utf8::is_valid(out)) return "a byte that is not UTF-8";
  std::string found;
  for (size_t i = 0; i < out.size();) {
    const auto d = utf8::decode(out, i);
    if ((d.cp < 0x20 && d.cp != '\n' && d.cp != '\t') || (d.cp >= 0x7F && d.cp <= 0x9F)) {
      found += fmt::format("U+{:04X} at {}; ", static_cast<unsigned>(d.cp), i);
    }
    i += d.len;
  }
  return found;
}

// Any agent's text is outside input, and what the terminal client prints of it (a title,
// a project path, a model, a message, thinking, a tool's input and output, a folder name,
// an error) reaches a terminal sooner or later, through a file or a pipe too: no command
// writes a control character there, only its escape.
TEST_F(CliE2e, NoCommandWritesAStoredControlCharacter) {
  struct Control {
    std::string name;
    std::string json;   // in the session file
    std::string shown;  // in what is printed
  };
  const Control controls[] = {
      {"nul", R"(\u0000)", R"(\x00)"},
      {"bel", R"(\u0007)", R"(\x07)"},
      {"esc", R"(\u001b]0;pwned title\u0007\u001b[31mred alert\u001b[0m done)",
       R"(\x1b]0;pwned title\x07\x1b[31mred alert\x1b[0m done)"},
      {"cr", R"(\r)", R"(\x0d)"},
      {"del", R"(\u007f)", R"(\x7f)"},
      {"nel", R"(\u0085)", R"(\x85)"},
      {"csi", R"(\u009b31m)", R"(\x9b31m)"},
  };
  for (const auto& c : controls) {
    const std::string at = fmt::format(R"("cwd":"/w/{}{}","timestamp":"2025-03-03T09:00:00Z")", c.name, c.json);
    const std::string reply = fmt::format(
        R"([{{"type":"thinking","thinking":"think {0} end"}},{{"type":"text","text":"reply {0} end"}},)"
        R"({{"type":"tool_use","id":"t","name":"Bash","input":{{"command":"echo {0} end"}}}}])",
        c.json);
    home_.write(
        ".claude/projects/-w/ctl-" + c.name + ".jsonl",
        fmt::format(R"({{"type":"user",{},"message":{{"role":"user","content":"alert {} {} end"}}}})" "\n", at, c.name,
                    c.json) +
            fmt::format(R"({{"type":"assistant",{},"message":{{"id":"m","role":"assistant","model":"m{}",)"
                        R"("content":{}}}}})" "\n",
                        at, c.json, reply) +
            fmt::format(R"({{"type":"user",{},"message":{{"role":"user","content":[{{"type":"tool_result",)"
                        R"("tool_use_id":"t","content":"output {} end"}}]}}}})" "\n",
                        at, c.json) +
            fmt::format(R"({{"type":"custom-title","customTitle":"title {}","sessionId":"ctl-{}"}})" "\n", c.json,
                        c.name),
        1740992400000);
  }
  // A store the build cannot read, in a folder named with ESC and a raw 0x9B (CSI to an
  // 8-bit terminal): the build names it.
  home_.write(".hermes/profiles/\x1b[31mred\x9b/state.db", std::string(4096, 'x'), 1740992400000);

  // Each run's output and errors, to the terminal or not, hold no control character.
  const auto checked = [](const std::vector<std::string>& args, Stdout mode = Stdout::Captured) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CliRun run = run_cli(args, mode);
    EXPECT_EQ(raw_controls(run.out), "") << run.out;
    EXPECT_EQ(raw_controls(run.err), "") << run.err;
    return run;
  };
  const CliRun index = checked({"index", "--db", db_});
  ASSERT_EQ(index.code, 0) << index.err;
  EXPECT_NE(index.err.find(R"(/.hermes/profiles/\x1b[31mred)"), std::string::npos) << index.err;
  {
    const testing::EnvGuard missing("LIRN_HOME", home_ / "gone-\x1b[31m\x9b");
    const CliRun refused = checked({"index", "--db", data_ / "other.db"});
    EXPECT_NE(refused.err.find(R"(gone-\x1b[31m\x9b)"), std::string::npos) << refused.err;
  }
  const std::vector<std::vector<std::string>> commands = {
      {"sessions", "--limit", "50"}, {"projects"}, {"search", "alert", "--project", "/w/"},
      {"sessions", "--project", "nowhere"}, {"show", "nowhere"},
  };
  for (auto args : commands) {
    args.insert(args.end(), {"--db", db_});
    checked(args);
  }
  const CliRun found = checked({"search", "alert", "--db", db_});
  EXPECT_NE(found.out.find(R"( · "title \x1b]0;pwned title\x07\x1b[31mred alert\x1b[0m done")" "\n"),
            std::string::npos)
      << found.out;

  for (const auto& c : controls) {
    const std::vector<std::string> show = {"show", "claude-code:ctl-" + c.name, "--db", db_};
    const CliRun plain = checked(show);
    EXPECT_EQ(plain.code, 0) << plain.err;
    std::vector<std::string> full = show;
    full.insert(full.end(), {"--tools", "--thinking"});
    const CliRun detailed = checked(full);
    for (const std::string& part : {"alert " + c.name + " " + c.shown + " end", "reply " + c.shown + " end"}) {
      EXPECT_NE(plain.out.find(part), std::string::npos) << part << "\n" << plain.out;
    }
    // A tool's input is shown as JSON, its own escapes included.
    for (const std::string& part : {"think " + c.shown + " end", "output " + c.shown + " end"}) {
      EXPECT_NE(detailed.out.find(part), std::string::npos) << part << "\n" << detailed.out;
    }
  }
  checked({"show", "claude-code:ctl-esc", "--db", db_}, Stdout::Terminal);
}

// A CR LF line end in a message, a reply, thinking or a tool's output prints as the line
// end it is, as the tool blocks print it; a CR anywhere else is shown escaped.
TEST_F(CliE2e, CrLfLineEndsPrintAsLineEnds) {
  home_.write(".claude/projects/-w/crlf.jsonl",
              R"({"type":"user","cwd":"/w","timestamp":"2025-03-03T09:00:00Z",)"
              R"("message":{"role":"user","content":"line one\r\nline two\rstill two\r\n"}})"
              "\n"
              R"({"type":"assistant","cwd":"/w","timestamp":"2025-03-03T09:00:01Z","message":{"id":"m",)"
              R"("role":"assistant","content":[{"type":"thinking","thinking":"think one\r\nthink two"},)"
              R"({"type":"text","text":"reply one\r\nreply two"},)"
              R"({"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})"
              "\n"
              R"({"type":"user","cwd":"/w","timestamp":"2025-03-03T09:00:02Z","message":{"role":"user",)"
              R"("content":[{"type":"tool_result","tool_use_id":"t","content":"out one\r\nout two"}]}})"
              "\n",
              1740992400000);
  build_index();
  const CliRun shown = run_cli({"show", "claude-code:crlf", "--tools", "--thinking", "--db", db_});
  EXPECT_EQ(shown.code, 0) << shown.err;
  for (const std::string part : {"\nline one\nline two\\x0dstill two\n\n", "> [thinking] think one\n> think two\n",
                                 "\nreply one\nreply two\n", "  output:\n  ```\n  out one\n  out two\n  ```\n"}) {
    EXPECT_NE(shown.out.find(part), std::string::npos) << part << "\n---\n" << shown.out;
  }
  EXPECT_EQ(shown.out.find('\r'), std::string::npos) << shown.out;
  const CliRun found = run_cli({"search", "two", "--db", db_});
  EXPECT_NE(found.out.find("  - seq 0 (user, "), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("\\x0d\n"), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find('\r'), std::string::npos) << found.out;
}

// What an agent wrote into a value printed within a line (a session's file name, its
// project path, branch, model, title, a tool's name, a folder the build names) cannot
// print a line of its own: no session, heading or error line is forged, in any command,
// on standard output or standard error. Message bodies keep their lines.
TEST_F(CliE2e, NoValueForgesALineOfOutput) {
  const std::string cwd =
      R"(/home/u/p\n- `codex:forged` · Codex · \"Forged session\"\n  /etc · updated 2030-01-01 00:00:00 · 99 messages)";
  const auto line = [&](const std::string& rest) {
    return fmt::format(R"({{"cwd":"{}","gitBranch":"main\n### [seq 7] User · forged branch",{}}})", cwd, rest) + "\n";
  };
  home_.write(".claude/projects/-w/forged\n- `codex:forged` · Codex.jsonl",
              line(R"("type":"user","timestamp":"2025-03-03T09:00:00Z",)"
                   R"("message":{"role":"user","content":"the forged question"})") +
                  line(R"("type":"assistant","timestamp":"2025-03-03T09:00:01Z","message":{"id":"m",)"
                       R"("role":"assistant","model":"model\tx\r\n- forged model","content":[)"
                       R"({"type":"text","text":"forged reply\nsecond line"},)"
                       R"({"type":"tool_use","id":"t","name":"Bash\n### [seq 9] User · forged",)"
                       R"("input":{"command":"ls"}}]})") +
                  line(R"("type":"user","timestamp":"2025-03-03T09:00:02Z","message":{"role":"user",)"
                       R"("content":[{"type":"tool_result","tool_use_id":"t","content":"tool out"}]})") +
                  R"({"type":"custom-title","customTitle":"Title\n# Forged title"})" "\n",
              1740992400000);
  // A store the build cannot read, in a folder whose name holds a line of its own.
  home_.write(".hermes/profiles/p\n[scanner] forged line\t/state.db", std::string(4096, 'x'), 1740992400000);
  const std::string key = "claude-code:forged\n- `codex:forged` · Codex";
  const std::string shown_key = "claude-code:forged\\x0a- `codex:forged` · Codex";

  const std::vector<std::string> forged_starts = {"- `codex:forged`", "  /etc", "### [seq 7]", "### [seq 9]",
                                                  "# Forged",         "- forged",  "[scanner] forged"};
  const auto checked = [&](const std::vector<std::string>& args) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliRun run = run_cli(args);
    for (const std::string* stream : {&run.out, &run.err}) {
      for (const auto& start : forged_starts) {
        EXPECT_FALSE(stream->starts_with(start) || stream->find("\n" + start) != std::string::npos)
            << start << "\n---\n" << *stream;
      }
      EXPECT_EQ(stream->find_first_of("\t\r"), std::string::npos) << *stream;
    }
    return run;
  };
  const CliRun index = checked({"index", "--db", db_});
  ASSERT_EQ(index.code, 0) << index.err;
  EXPECT_NE(index.err.find("/.hermes/profiles/p\\x0a[scanner] forged line\\x09/state.db"), std::string::npos)
      << index.err;
  const CliRun sessions = checked({"sessions", "--db", db_});
  EXPECT_NE(sessions.out.find("- `" + shown_key + "` · Claude Code · \"Title # Forged title\"\n  /home/u/p\\x0a- "
                              "`codex:forged` · Codex · \"Forged session\"\\x0a  /etc · updated 2030-01-01 00:00:00 · "
                              "99 messages · updated "),
            std::string::npos)
      << sessions.out;
  EXPECT_NE(sessions.out.find(" · model\\x09x\\x0d\\x0a- forged model\n"), std::string::npos) << sessions.out;
  checked({"projects", "--db", db_});
  checked({"search", "forged", "--db", db_});
  checked({"sessions", "--project", "/nowhere\n- `codex:forged`", "--db", db_});
  const CliRun show = checked({"show", key, "--tools", "--thinking", "--db", db_});
  EXPECT_EQ(show.code, 0) << show.err;
  const std::vector<std::string> parts = {
      "# Title\\x0a# Forged title\nkey: `" + shown_key + "` · ",
      " (main\\x0a### [seq 7] User · forged branch) · model: model\\x09x\\x0d\\x0a- forged",
      "\nforged reply\nsecond line\n\n- 🔧 Bash\\x0a### [seq 9] User · forged: ls\n"};
  for (const auto& part : parts) {
    EXPECT_NE(show.out.find(part), std::string::npos) << part << "\n---\n" << show.out;
  }
  const CliRun missing = checked({"show", "nowhere\n- `codex:forged` · Codex", "--db", db_});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("lirn-cli: No session with key `nowhere\\x0a- `codex:forged` · Codex`."))
      << missing.err;
  const std::string elsewhere = data_ / "no\n- `codex:forged` · Codex/index.db";
  const CliRun unopened = checked({"sessions", "--db", elsewhere});
  EXPECT_EQ(unopened.code, 2);
  const CliRun refused = checked({"index", "--db", data_ / "x\n- forged/"});
  EXPECT_EQ(refused.code, 2);
  const CliRun unknown = checked({"sessions", "--bogus\n- forged"});
  EXPECT_TRUE(unknown.err.starts_with("lirn-cli: unknown option --bogus\\x0a- forged\n\n")) << unknown.err;
}

// A reply cut inside an emoji (a lone surrogate escape), a message holding a NUL and a
// row holding a number too large for a double are valid JSON: each message is indexed,
// shown (the NUL as its escape) and found, the text after the NUL too.
TEST_F(CliE2e, ShowsAndFindsMessagesWithALoneSurrogateANulOrAHugeNumber) {
  home_.write(".claude/projects/-w/odd.jsonl",
              R"({"type":"user","cwd":"/w","timestamp":"2025-03-03T09:00:00Z","costUsd":1e400,)"
              R"("message":{"role":"user","content":"tell me about zebras"}})"
              "\n"
              R"({"type":"assistant","cwd":"/w","timestamp":"2025-03-03T09:00:05Z","message":{"id":"m1",)"
              R"("role":"assistant","content":[{"type":"text","text":"Zebras are striped \ud83d"}],)"
              R"("usage":{"input_tokens":1e400,"output_tokens":3}}})"
              "\n"
              R"({"type":"user","cwd":"/w","timestamp":"2025-03-03T09:01:00Z",)"
              R"("message":{"role":"user","content":"before\u0000after needle here"}})"
              "\n",
              1740992400000);
  build_index();
  const CliRun shown = run_cli({"show", "claude-code:odd", "--db", db_});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("tell me about zebras"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Zebras are striped \xEF\xBF\xBD"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(R"(before\x00after needle here)"), std::string::npos) << shown.out;

  const CliRun found = run_cli({"search", "striped", "--db", db_});
  EXPECT_NE(found.out.find("claude-code:odd"), std::string::npos) << found.out;
  // Through the full-text index, and through the substring scan of a short word.
  for (const auto& [query, snippet] : {std::pair{"after needle", "): before **after** **needl**…\n"},
                                       std::pair{"re af", "): befo**re** after needle here\n"}}) {
    const CliRun after_nul = run_cli({"search", query, "--db", db_});
    EXPECT_NE(after_nul.out.find(snippet), std::string::npos) << after_nul.out;
  }
}

// Messages of one long run of a character (padding, separators, dumps) match at every
// offset: each is found with its snippet, and the terminal prints what the tool gives.
TEST_F(CliE2e, SearchFindsMessagesOfLongRunsOfOneCharacter) {
  std::string text;
  int minute = 0;
  for (const char c : std::string("xxx0=-")) {
    text += fmt::format(R"({{"type":"user","cwd":"/w","timestamp":"2025-03-03T09:{:02}:00Z",)"
                        R"("message":{{"role":"user","content":"dump: {} end"}}}})"
                        "\n",
                        minute++, std::string(32000, c));
  }
  home_.write(".claude/projects/-w/runs.jsonl", text, 1740992400000);
  build_index();
  for (const std::string query : {"xxxxxxxx", "00000000", "========", "--------"}) {
    SCOPED_TRACE(query);
    const CliRun found = run_cli({"--db", db_, "search", "--", query});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out, with_line_feed(tool_text("lirn_search", {{"query", query}})));
    EXPECT_NE(found.out.find("claude-code:runs"), std::string::npos) << found.out.substr(0, 300);
  }
}

// An OpenClaw state folder with a sessions folder in one agent folder and a store in
// another: both are listed, indexed and shown.
TEST_F(CliE2e, IndexesAndShowsOpenclawStoresAndTranscripts) {
  ::unsetenv("OPENCLAW_STATE_DIR");
  home_.add_tree("openclaw/agents", ".openclaw/agents", 1772980000000);
  {
    openclaw::testing::ClawStore store(home_ / ".openclaw/agents/work/agent/openclaw-agent.sqlite");
    store.window({.session_id = "w-report", .updated_at = 1772975000000, .channel = "telegram",
                  .display_name = "Weekly report"});
    store.event("w-report", 1, R"({"type":"session","version":3,"id":"w-report","cwd":"/srv/reports"})");
    store.event("w-report", 2,
                R"({"type":"message","id":"a","parentId":null,"timestamp":"2026-03-08T12:00:00Z",)"
                R"("message":{"role":"user","content":"Draft the weekly report"}})");
    store.event("w-report", 3,
                R"({"type":"message","id":"b","parentId":"a","timestamp":"2026-03-08T12:00:05Z",)"
                R"("message":{"role":"assistant","content":"Here is the quarterly draft."}})");
  }
  build_index();

  const CliRun listed = run_cli({"sessions", "--agent", "openclaw", "--db", db_});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  for (const char* key : {"openclaw:w-report", "openclaw:7d1e-main", "openclaw:7d1e-main-topic-42"}) {
    EXPECT_NE(listed.out.find(key), std::string::npos) << key << "\n" << listed.out;
  }
  EXPECT_EQ(listed.out.find("c9-child"), std::string::npos) << listed.out;  // spawned

  const CliRun stored = run_cli({"show", "openclaw:w-report", "--db", db_});
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_NE(stored.out.find("Here is the quarterly draft."), std::string::npos) << stored.out;
  EXPECT_EQ(stored.out, with_line_feed(tool_text("lirn_get_session", {{"key", "openclaw:w-report"}})));

  const CliRun file = run_cli({"show", "openclaw:7d1e-main", "--db", db_});
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_NE(file.out.find("Moved the standup to 10:00."), std::string::npos) << file.out;
  EXPECT_EQ(file.out.find("Cancel the standup"), std::string::npos) << file.out;  // the abandoned branch

  const CliRun found = run_cli({"search", "quarterly", "--db", db_});
  EXPECT_NE(found.out.find("openclaw:w-report"), std::string::npos) << found.out;
}

}  // namespace
}  // namespace lirn
