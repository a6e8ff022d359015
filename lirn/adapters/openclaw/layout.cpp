/*
 * Maps the OpenClaw state folder on disk. It finds the agents folder from the environment, the
 * agent home or a given root, lists the agent folders in it, and builds the store, sessions and
 * index paths inside each one. From a path alone, it also judges whether that path is a live
 * transcript or a store of a given agents folder. Ownership is decided by peeling components off
 * the end with split_last. is_agent_dir then checks that what remains is a visible directory
 * directly under agents_dir.
 */
#include "lirn/adapters/openclaw/layout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::openclaw {
namespace {

constexpr std::string_view kStore = "openclaw-agent.sqlite";

// The folder and the name of a path's last component ("" folder for a bare name).
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Worked cases: "/a/b/" drops its trailing slash and splits at index 2 into {"/a","b"}; "/x"
  // splits at 0 into {"/","x"}; "x" has no slash and gives {"","x"}.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool is_hidden(std::string_view name) { return name.starts_with('.'); }

// Whether `dir` is an agent folder of `agents_dir`.
bool is_agent_dir(const std::string& agents_dir, std::string_view dir) {
  const auto [parent, name] = split_last(dir);
  // The parent is compared with same_path rather than by text, and the folder must be a directory
  // with links not followed.
  return !name.empty() && !is_hidden(name) && name != ".." && fs::same_path(parent, agents_dir) &&
         fs::is_directory(std::string(dir), fs::Follow::NoLinks);
}

}  // namespace

std::string default_agents_dir() {
  // An unset or empty OPENCLAW_STATE_DIR, or one with no agents folder in it, falls through to the
  // folders under the agent home.
  if (const auto env = fs::env_non_empty("OPENCLAW_STATE_DIR")) {
    // Tested as it is read, so that the folder found is the folder listed.
    std::string agents = fs::join(fs::absolute_normal_path(*env), "agents");
    if (fs::is_directory(agents)) return agents;
  }
  const std::string home = agent_home();
  std::string state = fs::join(home, ".openclaw");
  // ".clawdbot" is taken only when ".openclaw" is absent and ".clawdbot" exists; when neither
  // exists ".openclaw" is still used, so the result need not exist.
  if (!fs::exists(state) && fs::exists(fs::join(home, ".clawdbot"))) state = fs::join(home, ".clawdbot");
  return fs::absolute_path(fs::join(state, "agents"));
}

std::string custom_agents_dir(const std::string& given) {
  const std::string root = fs::absolute_path(given);
  // A root whose last component is already "agents" is returned without checking that it exists.
  if (split_last(root).second == "agents") return root;
  const std::string agents = fs::join(root, "agents");
  if (fs::is_directory(agents)) return agents;
  DirReader reader(root);
  // The root itself becomes the agents folder as soon as any one child has a sessions folder or a
  // regular store file.
  while (const dirent* entry = reader.next()) {
    const std::string child = fs::join(root, entry->d_name);
    if (fs::is_directory(sessions_of(child)) || fs::is_regular_file(store_of(child))) return root;
  }
  // No child looked like an agent folder, so the root's "agents" path is returned even though it
  // was not found.
  return agents;
}

std::vector<std::string> agent_dirs(const std::string& agents_dir, ListingReport& report) {
  std::vector<std::string> names;
  DirReader reader(agents_dir);
  if (reader.get() != nullptr) {
    const int dfd = ::dirfd(reader.get());
    while (const dirent* entry = reader.next()) {
      if (is_hidden(entry->d_name)) continue;
      // Each name is examined through the open directory's descriptor; entries that cannot be
      // examined are left out, with the report given the chance to record them.
      const auto st = examine_entry(dfd, agents_dir, entry->d_name, report);
      if (st && S_ISDIR(st->st_mode)) names.emplace_back(entry->d_name);
    }
  }
  // Called whether or not the open succeeded, so a folder that could not be read reaches the
  // report here.
  reader.report_failure(agents_dir, report);
  // Sorting the bare names before joining makes the listing order independent of directory read
  // order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(fs::join(agents_dir, name));
  return out;
}

std::string store_of(const std::string& agent_dir) { return fs::join(fs::join(agent_dir, "agent"), kStore); }
std::string sessions_of(const std::string& agent_dir) { return fs::join(agent_dir, "sessions"); }
std::string index_of(const std::string& sessions_dir) { return fs::join(sessions_dir, "sessions.json"); }

bool is_transcript_name(std::string_view name) {
  if (is_hidden(name) || !name.ends_with(".jsonl")) return false;
  // The markers match anywhere in the name: "s1.reset.2.jsonl" is rejected, "s1.jsonl" is
  // accepted.
  constexpr std::array<std::string_view, 3> kCopies = {".deleted.", ".reset.", ".checkpoint."};
  return std::none_of(kCopies.begin(), kCopies.end(),
                      [&](std::string_view copy) { return name.find(copy) != std::string_view::npos; });
}

// With no "-topic-", find gives npos and substr keeps the whole stem; "s1-topic-7" gives "s1".
std::string_view base_id(std::string_view stem) { return stem.substr(0, stem.find("-topic-")); }

bool owns_transcript(const std::string& agents_dir, const std::string& path) {
  const auto [sessions, name] = split_last(path);
  // The name is made valid UTF-8 only for the test; the expected shape is
  // <agents>/<agent>/sessions/<name>.
  if (!is_transcript_name(utf8::to_valid(name))) return false;
  const auto [agent_dir, folder] = split_last(sessions);
  return folder == "sessions" && is_agent_dir(agents_dir, agent_dir);
}

bool owns_store(const std::string& agents_dir, const std::string& path) {
  const auto [agent, name] = split_last(path);
  // The expected shape is exactly <agents>/<agent>/agent/openclaw-agent.sqlite.
  if (name != kStore) return false;
  const auto [agent_dir, folder] = split_last(agent);
  return folder == "agent" && is_agent_dir(agents_dir, agent_dir);
}

}  // namespace lirn::openclaw
