/*
 * Drives DshAdapter against logs written under .dsh/sessions/<group>/<session> in a temporary
 * home, and checks which log each folder lists, what is reported, and what parsing returns.
 * write_log compresses by name, so most cases cover both the plain and the zstd form. The choice
 * follows session_log: log-named entries are sorted by stands_before (higher generation, then
 * regular files, then newer mtime, with a tie going to .zstd), and the first usable entry stands
 * for the session. file_ref accepts a path only when it is that chosen log. Reports are sorted
 * (path, error) pairs, each passed-over entry carrying the name of the log read in its place.
 */
#include "lirn/adapters/dsh/dsh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lirn/adapters/dsh/log_testing.hpp"
#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "tests/support/adapter_fixture.hpp"
#include "tests/support/store_faults.hpp"

namespace lirn {
namespace {

using dsh::testing::log_of;
using dsh::testing::zstd_compress;

// Base mtime in ms; cases add or subtract a few ms to order the forms of one session's log.
constexpr int64_t kMtime = 1741000000000;
// A main session header with id "ses-x" and no subagent origin, so a log starting with it stands
// for its session.
const std::string kHeader = R"({"type":"session","id":"ses-x","cwd":"/w"})";

// Adds write_log on top of the fixture's home_, so logs land in the adapter's default store.
class DshAdapterTest : public testing::AdapterFixture<DshAdapter> {
 protected:
  // Writes a session folder's log, compressed when `name` ends in ".zstd".
  std::string write_log(const std::string& dir, const char* name, const std::string& text, int64_t mtime) const {
    // For example, dir "g/s" and name "session.jsonl" give ".dsh/sessions/g/s/session.jsonl" below
    // home_.
    const std::string rel = ".dsh/sessions/" + dir + "/" + name;
    // The name alone decides whether the text is compressed, so each case chooses whether the
    // adapter must decompress.
    const bool zstd = std::string_view(name).ends_with(".zstd");
    // Returns the full path written, which tests compare with refs and report entries.
    return home_.write(rel, zstd ? zstd_compress(text) : text, mtime);
  }
};

// Within one generation, the newer regular file stands and a tie goes to .zstd. Each header's id
// is the case folder without its group, so each case's ref can be found by that id.
TEST_F(DshAdapterTest, ListsOneVariantPerSessionFolder) {
  struct Case {
    const char* dir;
    int64_t plain_mtime;  // 0: no plain file
    int64_t zstd_mtime;   // 0: no compressed file
    const char* want;     // the listed file's name, "" for none
  };
  // Trace g/tie: both forms have the same generation, both are regular, and both have the same
  // mtime, so stands_before puts the compressed one first.
  const std::vector<Case> cases = {
      {"g/plain-only", kMtime, 0, "session.jsonl"},
      {"g/zstd-only", 0, kMtime, "session.jsonl.zstd"},
      {"g/tie", kMtime, kMtime, "session.jsonl.zstd"},
      {"g/plain-newer", kMtime + 1, kMtime, "session.jsonl"},
      {"h/zstd-newer", kMtime, kMtime + 1, "session.jsonl.zstd"},
  };
  for (const auto& c : cases) {
    // The id cuts the two-character group prefix, e.g. "g/tie" becomes "tie".
    const std::string text = log_of({R"({"type":"session","id":")" + std::string(c.dir).substr(2) + R"("})"});
    if (c.plain_mtime != 0) write_log(c.dir, "session.jsonl", text, c.plain_mtime);
    if (c.zstd_mtime != 0) write_log(c.dir, "session.jsonl.zstd", text, c.zstd_mtime);
  }
  const auto refs = adapter_.list_session_files();
  ASSERT_EQ(refs.size(), cases.size());
  for (const auto& c : cases) {
    const std::string id = std::string(c.dir).substr(2);
    const auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.native_id == id; });
    ASSERT_NE(it, refs.end()) << id;
    EXPECT_EQ(it->path, home_ / (".dsh/sessions/" + std::string(c.dir) + "/" + c.want)) << id;
    // The ref carries the chosen file's own mtime, which in every case here is the larger of the
    // two.
    EXPECT_EQ(it->mtime_ms, std::max(c.plain_mtime, c.zstd_mtime)) << id;
    // The size comes from stat of the chosen file, so a compressed log gives its compressed size.
    EXPECT_EQ(it->size, static_cast<int64_t>(fs::file_info(it->path)->size)) << id;
    EXPECT_EQ(it->agent, AgentId::Dsh);
  }
}

// A log migrated to a newer format generation leaves the older generation's file behind,
// frozen: the newest generation in a folder stands for the session whatever the times
// say, and only names the agent gives its logs count.
TEST_F(DshAdapterTest, ListsTheNewestGenerationOfEachSessionFolder) {
  struct File {
    const char* name;
    int64_t mtime = kMtime;
    const char* text = nullptr;  // the header line when null
  };
  struct Case {
    const char* dir;
    std::vector<File> files;
    const char* want;  // the listed file's name, "" for none
  };
  // The generation beats any mtime: an unversioned log is older than v4 even when it is written
  // later. g/numbers compares generations as numbers, so v10 beats v9 and the later v2 .zstd
  // loses. Names like v0, v04, V4 or a .tmp tail are no log names, so log_name drops them before
  // sorting. A folder holding only such names lists nothing.
  const std::vector<Case> cases = {
      {"g/v4", {{"session.v4.jsonl"}}, "session.v4.jsonl"},
      {"g/v4-zstd", {{"session.v4.jsonl.zstd"}}, "session.v4.jsonl.zstd"},
      {"g/frozen-plain", {{"session.jsonl", kMtime + 9}, {"session.v4.jsonl"}}, "session.v4.jsonl"},
      {"g/frozen-zstd", {{"session.jsonl.zstd", kMtime + 9}, {"session.v4.jsonl.zstd"}}, "session.v4.jsonl.zstd"},
      {"g/frozen-both", {{"session.jsonl.zstd"}, {"session.jsonl"}, {"session.v4.jsonl", kMtime - 9}}, "session.v4.jsonl"},
      {"g/numbers", {{"session.v9.jsonl"}, {"session.v10.jsonl"}, {"session.v2.jsonl.zstd", kMtime + 9}},
       "session.v10.jsonl"},
      {"g/v4-tie", {{"session.v4.jsonl"}, {"session.v4.jsonl.zstd"}}, "session.v4.jsonl.zstd"},
      {"g/v4-plain-newer", {{"session.v4.jsonl", kMtime + 1}, {"session.v4.jsonl.zstd"}}, "session.v4.jsonl"},
      // Names of no generation neither stand for a session nor hide an older generation.
      {"g/not-logs",
       {{"session.jsonl"},
        {"session.v0.jsonl", kMtime + 1},
        {"session.v04.jsonl", kMtime + 1},
        {"session.V4.jsonl", kMtime + 1},
        {"session.v4.jsonl.tmp", kMtime + 1}},
       "session.jsonl"},
      {"g/only-v0", {{"session.v0.jsonl"}}, ""},
      {"g/only-v04", {{"session.v04.jsonl"}}, ""},
      {"g/only-upper", {{"session.V4.jsonl"}}, ""},
      {"g/only-tmp", {{"session.v4.jsonl.tmp"}}, ""},
      // A link to nothing is no log (newer logs that cannot be used have a test of their own).
      {"g/dangling-newer", {{"session.v4.jsonl"}}, "session.v4.jsonl"},
  };
  for (const auto& c : cases) {
    const std::string id = std::string(c.dir).substr(2);
    for (const auto& f : c.files) {
      // Every file gets a header with the case id unless the case gives its own text.
      write_log(c.dir, f.name, f.text ? f.text : log_of({R"({"type":"session","id":")" + id + R"("})"}), f.mtime);
    }
  }
  const std::string sessions = home_ / ".dsh/sessions/g";
  // The dangling v5 link fails stat with absence, so log_entries drops it and v4 stands without a
  // report.
  ASSERT_EQ(::symlink("nowhere", (sessions + "/dangling-newer/session.v5.jsonl").c_str()), 0);

  ListingReport report;
  const auto refs = adapter_.list_session_files(report);
  for (const auto& c : cases) {
    const std::string id = std::string(c.dir).substr(2);
    const auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.native_id == id; });
    if (*c.want == '\0') {
      EXPECT_EQ(it, refs.end()) << id;
      continue;
    }
    ASSERT_NE(it, refs.end()) << id;
    EXPECT_EQ(it->path, home_ / (".dsh/sessions/" + std::string(c.dir) + "/" + c.want)) << id;
  }
  // No case here passes a log over or fails to read one, and the non-log names are never examined,
  // so nothing is reported.
  EXPECT_TRUE(report.unreadable().empty());
}

// A newer log that cannot be used (caught mid-migration, or mid-write) neither hides
// the session nor goes unsaid: the newest log that can be used is listed, and each one
// passed over is reported with why. Only regular files have times to compare, and
// nothing that is not one is opened (a pipe would block the scan).
TEST_F(DshAdapterTest, ANewerLogThatCannotBeUsedIsReportedAndAnOlderOneListed) {
  // Each kind of newer entry that cannot stand: an empty file, a first line that is JSON but no
  // header, a first line that is not JSON, a .zstd that fails to decompress, and four kinds that
  // are no regular file.
  enum class Newer { Empty, NoHeader, NotJson, Unreadable, Folder, Fifo, DevNull, DevZero };
  struct Case {
    const char* dir;
    Newer newer;
    const char* newer_name;
    const char* listed;      // the log the session is listed from
    const char* why;         // "" when the newer entry is not reported
    int64_t newer_mtime = kMtime + 5;
  };
  const char* not_header = "its first line is not a session header";
  // For a newer generation, the entry is marked unusable, v4 is chosen, and because the entry's
  // generation is higher it counts as passed over. It is reported with "; session.v4.jsonl is read
  // in its place" appended. In the same generation, only a regular file can sort ahead of v4
  // (newer, or a tie won by .zstd). A folder, pipe or device there has no st and is no newer form,
  // so with v4 chosen it goes unreported.
  const std::vector<Case> cases = {
      {"g/empty", Newer::Empty, "session.v5.jsonl", "session.v4.jsonl", "it is empty"},
      {"g/empty-zstd", Newer::Empty, "session.v5.jsonl.zstd", "session.v4.jsonl", "it is empty"},
      {"g/no-header", Newer::NoHeader, "session.v5.jsonl", "session.v4.jsonl", not_header},
      {"g/no-header-zstd", Newer::NoHeader, "session.v5.jsonl.zstd", "session.v4.jsonl", not_header},
      {"g/not-json", Newer::NotJson, "session.v5.jsonl", "session.v4.jsonl", not_header},
      {"g/not-json-zstd", Newer::NotJson, "session.v5.jsonl.zstd", "session.v4.jsonl", not_header},
      {"g/unreadable-zstd", Newer::Unreadable, "session.v5.jsonl.zstd", "session.v4.jsonl",
       "its first line cannot be read"},
      {"g/folder", Newer::Folder, "session.v5.jsonl", "session.v4.jsonl", "it is a folder, not a file"},
      {"g/folder-zstd", Newer::Folder, "session.v5.jsonl.zstd", "session.v4.jsonl", "it is a folder, not a file"},
      {"g/fifo", Newer::Fifo, "session.v5.jsonl", "session.v4.jsonl", "it is a named pipe, not a file"},
      {"g/fifo-zstd", Newer::Fifo, "session.v5.jsonl.zstd", "session.v4.jsonl", "it is a named pipe, not a file"},
      {"g/dev-null", Newer::DevNull, "session.v5.jsonl", "session.v4.jsonl", "it is a character device, not a file"},
      {"g/dev-zero-zstd", Newer::DevZero, "session.v5.jsonl.zstd", "session.v4.jsonl",
       "it is a character device, not a file"},
      // Mid-migration: the new generation's log just created beside the complete one.
      {"g/migrating", Newer::Empty, "session.v5.jsonl", "session.v4.jsonl", "it is empty", kMtime - 5},
      // Within one generation the newer form that cannot be used gives way too.
      {"g/same-gen-empty", Newer::Empty, "session.v4.jsonl.zstd", "session.v4.jsonl", "it is empty"},
      {"g/same-gen-tie", Newer::NoHeader, "session.v4.jsonl.zstd", "session.v4.jsonl", not_header, kMtime},
      // What is no file is no newer form of the same generation, whatever its time.
      {"g/same-gen-folder", Newer::Folder, "session.v4.jsonl.zstd", "session.v4.jsonl", ""},
      {"g/same-gen-fifo", Newer::Fifo, "session.v4.jsonl.zstd", "session.v4.jsonl", ""},
      {"g/same-gen-dev", Newer::DevNull, "session.v4.jsonl.zstd", "session.v4.jsonl", ""},
  };
  std::vector<std::pair<std::string, std::string>> want_reports;
  for (const auto& c : cases) {
    const std::string id = std::string(c.dir).substr(2);
    write_log(c.dir, "session.v4.jsonl", log_of({R"({"type":"session","id":")" + id + R"("})"}), kMtime);
    const std::string path = home_ / (".dsh/sessions/" + std::string(c.dir) + "/" + c.newer_name);
    switch (c.newer) {
      case Newer::Empty:
        // Written raw so that the file has zero bytes even under a .zstd name, and stat marks it
        // empty.
        home_.write(".dsh/sessions/" + std::string(c.dir) + "/" + c.newer_name, "", c.newer_mtime);
        break;
      case Newer::NoHeader:
        write_log(c.dir, c.newer_name, log_of({R"({"type":"user/message","data":{"content":"hi"}})"}), c.newer_mtime);
        break;
      case Newer::NotJson:
        // The header follows a non-JSON first line. Only the first line is ever taken as the
        // header, so this log still has none.
        write_log(c.dir, c.newer_name, log_of({"not json", R"({"type":"session","id":"other"})"}), c.newer_mtime);
        break;
      case Newer::Unreadable:
        // Raw text under a .zstd name makes decompression fail. first_line_header throws, and the
        // entry is marked unreadable.
        home_.write(".dsh/sessions/" + std::string(c.dir) + "/" + c.newer_name, "not zstd at all\n", c.newer_mtime);
        break;
      case Newer::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        // The folder is given a later time, yet what is no regular file has no time to compare.
        fs::set_mtime_ms(path, kMtime + 5);
        break;
      case Newer::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Newer::DevNull:
      case Newer::DevZero:
        // stat follows the link, so the entry is a character device. It is never opened, so a
        // device cannot feed or stall the scan.
        ASSERT_EQ(::symlink(c.newer == Newer::DevNull ? "/dev/null" : "/dev/zero", path.c_str()), 0);
        break;
    }
    // A report is expected only when the case names a reason, with the suffix session_log adds for
    // a passed-over log.
    if (*c.why != '\0') want_reports.emplace_back(path, std::string(c.why) + "; " + c.listed + " is read in its place");
  }

  ListingReport report;
  const auto refs = adapter_.list_session_files(report);
  EXPECT_EQ(refs.size(), cases.size());
  for (const auto& c : cases) {
    const std::string id = std::string(c.dir).substr(2);
    const std::string listed = home_ / (".dsh/sessions/" + std::string(c.dir) + "/" + c.listed);
    const auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& r) { return r.native_id == id; });
    ASSERT_NE(it, refs.end()) << id;
    EXPECT_EQ(it->path, listed) << id;
    // file_ref agrees with the listing: it accepts the listed log and refuses the newer entry,
    // because session_log chose another name.
    EXPECT_TRUE(adapter_.file_ref(listed)) << id;
    EXPECT_FALSE(adapter_.file_ref(home_ / (".dsh/sessions/" + std::string(c.dir) + "/" + c.newer_name))) << id;
  }
  std::vector<std::pair<std::string, std::string>> reports;
  for (const auto& u : report.unreadable()) reports.emplace_back(u.path, u.error);
  // Both sides are sorted so the comparison does not depend on report order.
  std::sort(reports.begin(), reports.end());
  std::sort(want_reports.begin(), want_reports.end());
  EXPECT_EQ(reports, want_reports);
}

// What is passed over only for an older log is said only then: a folder's sole log that
// cannot be used is no session yet, unless it cannot be read (it may be a session being
// rewritten) or is no file at all, and a subagent's session is no session here at all.
TEST_F(DshAdapterTest, ALogPassedOverForNothingIsReportedOnlyWhenUnreadableOrNoFile) {
  write_log("g/only-empty", "session.v5.jsonl", "", kMtime);
  write_log("g/only-no-header", "session.v5.jsonl", log_of({"{}"}), kMtime);
  // The fifo has the highest generation and sorts first. With nothing chosen and no st, it is
  // reported. The v5 log without a header is a regular file and is not reported.
  const std::string fifo = home_ / ".dsh/sessions/g/only-no-header/session.v6.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The corrupt v5 is tried first and fails to read, so it is reported even though nothing
  // replaces it. The empty v4 behind it goes unsaid.
  const std::string corrupt = home_.write(".dsh/sessions/g/only-corrupt/session.v5.jsonl.zstd", "not zstd", kMtime);
  write_log("g/only-corrupt", "session.v4.jsonl", "", kMtime);
  // The v4 header is a subagent's, so the scan stops there and nothing is listed. Neither the
  // empty v5 before it nor the older fifo after it is reported.
  write_log("g/subagent", "session.v4.jsonl", log_of({R"({"type":"session","id":"s","origin":"subagent"})"}), kMtime);
  write_log("g/subagent", "session.v5.jsonl", "", kMtime);
  ASSERT_EQ(::mkfifo((home_ / ".dsh/sessions/g/subagent/session.jsonl").c_str(), 0600), 0);
  const std::string folder = home_ / ".dsh/sessions/g/only-folder/session.jsonl";
  // A folder as the only entry where the log belongs is reported as no file.
  ASSERT_EQ(std::filesystem::create_directories(folder), true);
  ListingReport report;
  EXPECT_TRUE(adapter_.list_session_files(report).empty());
  std::vector<std::pair<std::string, std::string>> reports;
  for (const auto& u : report.unreadable()) reports.emplace_back(u.path, u.error);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{
                         {corrupt, "its first line cannot be read"},
                         {folder, "it is a folder, not a file"},
                         {fifo, "it is a named pipe, not a file"},
                     }));
}

// file_ref gives a ref only for the entry session_log chooses. All nine names share one mtime, so
// v4 .zstd wins on generation and then on the tie.
TEST_F(DshAdapterTest, FileRefTakesOnlyTheNewestGeneration) {
  struct Case {
    const char* name;
    bool ref;
  };
  const std::vector<Case> cases = {
      {"session.jsonl", false},     {"session.jsonl.zstd", false}, {"session.v2.jsonl", false},
      {"session.v4.jsonl", false},  // the compressed form wins the tie
      {"session.v4.jsonl.zstd", true}, {"session.v0.jsonl", false},  {"session.v04.jsonl", false},
      {"session.V4.jsonl", false},  {"session.v4.jsonl.tmp", false},
  };
  for (const auto& c : cases) write_log("g/s", c.name, log_of({kHeader}), kMtime);
  for (const auto& c : cases) {
    const auto ref = adapter_.file_ref(home_ / (std::string(".dsh/sessions/g/s/") + c.name));
    EXPECT_EQ(ref.has_value(), c.ref) << c.name;
    if (ref) {
      EXPECT_EQ(ref->native_id, "ses-x");
    }
  }
}

// The session after its log moved to format generation 4: the frozen log read alone is
// the stale transcript; once the new log is there it is read instead, under the same key,
// with the turns after the move.
TEST_F(DshAdapterTest, AMigratedSessionKeepsItsKeyAndGainsItsLaterTurns) {
  const std::string frozen = fs::read_file(testing::fixture_path("dsh/session.jsonl"));
  const std::string current = fs::read_file(testing::fixture_path("dsh/session.v4.jsonl"));
  for (const char* name : {"session.v4.jsonl", "session.v4.jsonl.zstd"}) {
    const std::string dir = home_ / ".dsh/sessions/proj/ses-login";
    // The frozen log is rewritten each round, because each round ends by deleting the folder.
    write_log("proj/ses-login", "session.jsonl", frozen, kMtime);
    auto refs = adapter_.list_session_files();
    ASSERT_EQ(refs.size(), 1u);
    const auto before = adapter_.parse_transcript(refs[0]);
    EXPECT_EQ(before.meta.key, "dsh:ses-login");
    EXPECT_EQ(before.meta.message_count, 2) << name;
    EXPECT_EQ(before.meta.updated_at, 1741000009000);

    // The v4 log outranks the frozen one by generation; its later time plays no part in the
    // choice.
    write_log("proj/ses-login", name, current, kMtime + 30000);
    refs = adapter_.list_session_files();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].path, dir + "/" + name);
    const auto session = adapter_.parse_session(refs[0]);
    const SessionMeta& meta = session.meta;
    // The key is the same whichever log is read, so the index sees one session across the move.
    EXPECT_EQ(meta.key, "dsh:ses-login") << name;
    EXPECT_EQ(meta.title, "Login redirect fix");
    EXPECT_EQ(meta.project_path, "/home/dev/shop");
    EXPECT_EQ(meta.created_at, 1741000000000);
    EXPECT_EQ(meta.updated_at, 1741000024000);
    EXPECT_EQ(meta.message_count, 4);
    EXPECT_EQ(meta.tokens_used, 275);
    EXPECT_EQ(meta.model, "deepseek-reasoner");
    EXPECT_EQ(meta.file_path, refs[0].path);
    EXPECT_EQ(session.unknown_lines, 0u) << name;
    ASSERT_EQ(session.units.size(), 4u);
    EXPECT_EQ(session.units[2].text, "Now run the redirect tests");

    const auto transcript = adapter_.parse_transcript(refs[0]);
    EXPECT_EQ(transcript.meta, meta);
    ASSERT_EQ(transcript.messages.size(), 4u);
    for (const auto& msg : transcript.messages) EXPECT_EQ(msg.text.find("careful coding agent"), std::string::npos);
    const auto& first = transcript.messages[1];
    EXPECT_EQ(first.text, "Reading the router.\n\nThe redirect is missing.");
    ASSERT_EQ(first.tool_calls.size(), 1u);
    EXPECT_EQ(first.tool_calls[0].output, "export const routes = []");
    EXPECT_FALSE(first.tool_calls[0].is_error);
    const auto& later = transcript.messages[3];
    EXPECT_EQ(later.text, "The redirect drops the query string; keeping it now.");
    ASSERT_EQ(later.tool_calls.size(), 1u);
    EXPECT_EQ(later.tool_calls[0].name, "run_tests");
    EXPECT_EQ(later.tool_calls[0].output, "1 failing\n\nredirect drops the query string");
    EXPECT_TRUE(later.tool_calls[0].is_error);
    // session_paths gives the session folder. It is then deleted, so the next round starts with
    // the frozen log alone.
    EXPECT_EQ(adapter_.session_paths(meta), std::vector<std::string>{dir});
    std::filesystem::remove_all(dir);
  }
}

// Only a first line that is a main session header lists a session; "origin":"subagent" or a
// delegationDepth of 2 makes it a subagent's. Folders must sit exactly two levels below the root,
// and folder links are not followed.
TEST_F(DshAdapterTest, LeavesOutLogsWithoutAMainSessionHeader) {
  const std::string ok = log_of({kHeader});
  write_log("g/listed", "session.jsonl", log_of({R"({"type":"session","id":"listed","delegationDepth":0})"}), kMtime);
  write_log("g/sub-origin", "session.jsonl", log_of({R"({"type":"session","id":"s1","origin":"subagent"})"}), kMtime);
  write_log("g/sub-depth", "session.jsonl", log_of({R"({"type":"session","id":"s2","delegationDepth":2})"}), kMtime);
  // A blank first line is no header, and the header on the second line is never looked for.
  write_log("g/blank-first", "session.jsonl", "\n" + ok, kMtime);
  write_log("g/not-json-first", "session.jsonl", "oops\n" + ok, kMtime);
  write_log("g/user-first", "session.jsonl", log_of({R"({"type":"user/message"})", kHeader}), kMtime);
  write_log("g/empty", "session.jsonl", "", kMtime);
  write_log("g/wrong-name", "other.jsonl", ok, kMtime);
  // Raw text under a .zstd name cannot be read, so this folder lists nothing.
  home_.write(".dsh/sessions/g/corrupt-zstd/session.jsonl.zstd", "not zstd at all\n", kMtime);
  // Too shallow, too deep, and a linked folder are not searched.
  write_log("shallow", "session.jsonl", ok, kMtime);
  write_log("a/b/deep", "session.jsonl", ok, kMtime);
  home_.write("elsewhere/s/session.jsonl", ok, kMtime);
  // A link at the group level is not entered, since the sessions listing does not follow folder
  // links.
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), (home_ / ".dsh/sessions/linked").c_str()), 0);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"listed"});
}

// A header line is read however long, as every line is (up to the cap of every line, which
// names itself as the reason when it is passed); the line after a long one is not taken
// for the header.
TEST_F(DshAdapterTest, ALongHeaderIsRead) {
  const auto padded_header = [](const char* id, size_t pad) {
    return R"({"type":"session","id":")" + std::string(id) + R"(","pad":")" + std::string(pad, 'p') + R"("})";
  };
  // 2 MiB of padding on a compressed first line, with kHeader after it. The id "big" shows the
  // long line itself was read as the header, not skipped for the next one.
  write_log("g/big-header", "session.jsonl.zstd", log_of({padded_header("big", size_t{2} << 20), kHeader}), kMtime);
  // About 1.2 MB of padding in a plain log.
  write_log("g/plain-header", "session.jsonl", log_of({padded_header("plain", 1200 * 1000)}), kMtime);
  // 512 KiB of padding, compressed.
  write_log("g/fair-header", "session.jsonl.zstd", log_of({padded_header("fair", size_t{512} << 10)}), kMtime);
  ListingReport report;
  EXPECT_EQ(testing::ids_of(testing::by_id(adapter_.list_session_files(report))),
            (std::vector<std::string>{"big", "fair", "plain"}));
  EXPECT_TRUE(report.unreadable().empty());
}

// Logs whose header id is empty would all be stored under the one key "dsh:".
TEST_F(DshAdapterTest, AnEmptyHeaderIdGivesWayToTheSessionFolder) {
  const std::string header = R"({"type":"session","id":"","cwd":"/w"})";
  write_log("g/ses-one", "session.jsonl", log_of({header, R"({"type":"user/message","data":{"content":"one"}})"}),
            kMtime);
  write_log("g/ses-two", "session.jsonl.zstd", log_of({header}), kMtime);
  // With an empty header id, stat_ref names each session after its folder, so the two sessions do
  // not share one key.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"ses-one", "ses-two"}));
  std::vector<std::string> keys;
  for (const auto& ref : adapter_.list_session_files()) keys.push_back(adapter_.parse_session(ref).meta.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"dsh:ses-one", "dsh:ses-two"}));
}

// Something other than a regular file where a log belongs: it is not listed but named
// with what it is, and a log swapped after listing fails its parse at once; nothing
// blocks.
TEST_F(DshAdapterTest, PipesAndDevicesNeitherBlockNorGoUnsaid) {
  for (const auto kind : testing::kSpecials) {
    for (const char* name : {"session.jsonl", "session.jsonl.zstd"}) {
      const std::string path = write_log("g/s", name, log_of({kHeader}), kMtime);
      // The ref is taken while the log is still a regular file; the file is then replaced by the
      // special.
      const auto ref = adapter_.file_ref(path);
      ASSERT_TRUE(ref) << name;
      testing::make_special(path, kind);
      ListingReport report;
      // Listing stats the entry and finds a pipe or device, which it never opens. Nothing else
      // stands, so it is reported as no file.
      EXPECT_TRUE(adapter_.list_session_files(report).empty()) << testing::special_name(kind) << " " << name;
      ASSERT_EQ(report.unreadable().size(), 1u);
      EXPECT_EQ(report.unreadable()[0].path, path);
      EXPECT_EQ(report.unreadable()[0].error, kind == testing::Special::Fifo ? "it is a named pipe, not a file"
                                                                             : "it is a character device, not a file");
      // Parsing the stale ref fails at once instead of blocking on a read.
      EXPECT_EQ(testing::error_of([&] { adapter_.parse_session(*ref); }), "not a regular file")
          << testing::special_name(kind) << " " << name;
      // Removed so that the next form starts from an empty folder.
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
  }
}

// A log whose first line cannot be read may be a session being rewritten: it is reported,
// so that its indexed session is kept, instead of being taken for no session.
TEST_F(DshAdapterTest, ListingReportsWhatExistsButCannotBeRead) {
  // The only log in its folder cannot be read. It is reported although no session is listed for
  // it.
  const std::string corrupt = home_.write(".dsh/sessions/g/corrupt/session.jsonl.zstd", "not zstd at all\n", kMtime);
  // A loop link at the group level is neither entered nor reported, because folder links are not
  // followed.
  ASSERT_EQ(::symlink("loop", (home_ / ".dsh/sessions/loop").c_str()), 0);
  write_log("g/listed", "session.jsonl", log_of({kHeader}), kMtime);
  ListingReport report;
  EXPECT_EQ(adapter_.list_session_files(report).size(), 1u);
  ASSERT_EQ(report.unreadable().size(), 1u);
  EXPECT_EQ(report.unreadable()[0].path, corrupt);
  EXPECT_EQ(report.unreadable()[0].error, "its first line cannot be read");

  ASSERT_EQ(::symlink("root-loop", (home_ / "root-loop").c_str()), 0);
  // A root that is itself a loop is reported under its own path.
  EXPECT_EQ(testing::unreadable_paths(DshAdapter(home_ / "root-loop")), std::vector<std::string>{home_ / "root-loop"});
}

TEST_F(DshAdapterTest, FileRefChecksNameAndFile) {
  const std::string path = write_log("g/s", "session.jsonl", log_of({kHeader}), kMtime);
  ASSERT_TRUE(adapter_.file_ref(path));
  EXPECT_EQ(adapter_.file_ref(path)->native_id, "ses-x");
  // A folder, a name that is no log name, and a log in a folder that does not exist are all
  // refused.
  EXPECT_FALSE(adapter_.file_ref(home_ / ".dsh/sessions/g/s"));
  EXPECT_FALSE(adapter_.file_ref(home_ / ".dsh/sessions/g/s/missing.jsonl"));
  EXPECT_FALSE(adapter_.file_ref(home_ / ".dsh/sessions/g/t/session.jsonl"));
}

TEST_F(DshAdapterTest, MissingRootListsNothing) {
  // A missing root lists nothing; data_roots shows the default store under home_.
  EXPECT_TRUE(DshAdapter(home_ / "nowhere").list_session_files().empty());
  EXPECT_EQ(adapter_.data_roots(), std::vector<std::string>{home_ / ".dsh/sessions"});
  EXPECT_EQ(adapter_.agent(), AgentId::Dsh);
}

TEST_F(DshAdapterTest, ParsesACompressedSessionEndToEnd) {
  const std::string text = fs::read_file(testing::fixture_path("dsh/session.jsonl"));
  // The unversioned fixture, compressed; the expected values below are the fixture's, read back
  // through decompression.
  write_log("proj/ses-login", "session.jsonl.zstd", text, kMtime);
  const auto refs = adapter_.list_session_files();
  ASSERT_EQ(refs.size(), 1u);

  const auto session = adapter_.parse_session(refs[0]);
  const SessionMeta& meta = session.meta;
  EXPECT_EQ(meta.key, "dsh:ses-login");
  EXPECT_EQ(meta.native_id, "ses-login");
  EXPECT_EQ(meta.agent, AgentId::Dsh);
  EXPECT_EQ(meta.title, "Login redirect fix");
  EXPECT_EQ(meta.project_path, "/home/dev/shop");
  EXPECT_EQ(meta.project_name, "shop");
  EXPECT_EQ(meta.created_at, 1741000000000);
  EXPECT_EQ(meta.updated_at, 1741000009000);
  EXPECT_EQ(meta.message_count, 2);
  EXPECT_EQ(meta.tokens_used, 185);
  EXPECT_EQ(meta.model, "deepseek-reasoner");
  EXPECT_EQ(meta.file_path, refs[0].path);
  EXPECT_EQ(meta.file_size, refs[0].size);
  EXPECT_EQ(session.unknown_lines, 1u);
  ASSERT_EQ(session.units.size(), 2u);
  EXPECT_EQ(session.units[0].text, "Fix the login redirect");
  EXPECT_EQ(session.units[1].text, "Reading the router.\n\nThe redirect is missing.\nread_file src/router.ts");

  const auto transcript = adapter_.parse_transcript(refs[0]);
  EXPECT_EQ(transcript.meta, meta);
  EXPECT_TRUE(transcript.sidechains.empty());
  ASSERT_EQ(transcript.messages.size(), 3u);
  const auto& reply = transcript.messages[1];
  EXPECT_EQ(reply.thinking, "Look at the router first.");
  EXPECT_EQ(reply.model, "deepseek-reasoner");
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  EXPECT_EQ(reply.tool_calls[0].output, "export const routes = []");
  EXPECT_EQ(transcript.messages[2].kind, MessageKind::Meta);

  EXPECT_EQ(adapter_.session_paths(meta), std::vector<std::string>{home_ / ".dsh/sessions/proj/ses-login"});
}

TEST_F(DshAdapterTest, ParseFailsWhenTheLogIsGone) {
  // Refs to logs that do not exist make both parse entry points throw lirn::Error, for compressed
  // and plain names alike.
  SessionFileRef ref{"x", home_ / ".dsh/sessions/g/x/session.jsonl.zstd", kMtime, 10, AgentId::Dsh};
  EXPECT_THROW(adapter_.parse_session(ref), Error);
  ref.path = home_ / ".dsh/sessions/g/x/session.jsonl";
  EXPECT_THROW(adapter_.parse_transcript(ref), Error);
}

// with_custom_root takes root/sessions when that folder exists, and the root itself otherwise;
// "plain" has no sessions folder.
TEST_F(DshAdapterTest, CustomRootPrefersASessionsFolder) {
  home_.write("custom/sessions/g/s/session.jsonl", log_of({kHeader}), kMtime);
  const auto with_sessions = adapter_.with_custom_root(home_ / "custom");
  EXPECT_EQ(with_sessions->data_roots(), std::vector<std::string>{home_ / "custom/sessions"});
  EXPECT_EQ(with_sessions->list_session_files().size(), 1u);
  EXPECT_EQ(adapter_.with_custom_root(home_ / "plain")->data_roots(), std::vector<std::string>{home_ / "plain"});
}

// session_paths gives the log's parent folder, "/" for a log at the root, and the path itself when
// it has no folder part.
TEST(DshSessionPathsTest, ParentFolderOrThePathItself) {
  const DshAdapter adapter("/nowhere");
  SessionMeta meta;
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/session.jsonl", "/a/b"}, {"/session.jsonl", "/"}, {"session.jsonl", "session.jsonl"}}) {
    meta.file_path = path;
    EXPECT_EQ(adapter.session_paths(meta), std::vector<std::string>{want}) << path;
  }
}

}  // namespace
}  // namespace lirn
