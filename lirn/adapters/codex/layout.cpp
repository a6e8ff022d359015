/*
 * Finds the Codex home folder, maps between compressed ".zst" and plain rollout names, lists
 * rollout files under a root and tells a bare folder of rollouts from a Codex home. list_rollouts
 * hands list_files a callback that keeps names whose plain form ends in ".jsonl" and takes the
 * native id from the stem. It then drops a compressed file when its plain twin was also listed.
 * codex_home and is_rollout_store both treat a folder holding "sessions" or "archived_sessions" as
 * a home.
 */
#include "lirn/adapters/codex/layout.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/adapters/discovery.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::codex {
namespace {

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kZst = ".zst";
constexpr size_t kRolloutStemPrefix = 28;  // "rollout-" + date-time + "-"

// Exactly four ASCII digits: "2025" passes, while "20255" and "abcd" fail.
bool is_year_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string codex_home() {
  if (const auto env = fs::env_non_empty("CODEX_HOME")) {
    // Tested as it is read, so that the folder found is the folder listed.
    std::string home = fs::absolute_normal_path(*env);
    // Only real folders count, so a file named "sessions" sends the lookup to the agent home
    // instead.
    if (fs::is_directory(fs::join(home, "sessions")) || fs::is_directory(fs::join(home, "archived_sessions"))) {
      return home;
    }
  }
  return fs::absolute_path(fs::join(agent_home(), ".codex"));
}

std::string_view plain_name(std::string_view name) {
  // Strips one ".zst" only: "a.jsonl.zst.zst" becomes "a.jsonl.zst", which then fails the ".jsonl"
  // test in list_rollouts.
  return name.ends_with(kZst) ? name.substr(0, name.size() - kZst.size()) : name;
}

bool is_compressed(std::string_view path) { return path.ends_with(kZst); }

std::string other_name(std::string_view path) {
  return is_compressed(path) ? std::string(plain_name(path)) : std::string(path) + std::string(kZst);
}

std::vector<SessionFileRef> list_rollouts(const std::string& root, ListingReport& report) {
  bool any_compressed = false;
  const ListingRules rollouts{.below = std::nullopt, .suffix = ""};
  auto refs = list_files(root, rollouts, [&](const FoundFile& f) -> std::optional<SessionFileRef> {
    const std::string_view plain = plain_name(f.name);
    if (!plain.ends_with(kJsonl)) return std::nullopt;
    // Set once any name lost a ".zst", so the dedup pass below runs only when a compressed file
    // was found.
    any_compressed = any_compressed || plain.size() != f.name.size();
    return stat_ref(AgentId::Codex, rollout_native_id(utf8::to_valid(jsonl_stem(plain))), f.path, f.st);
  }, report);
  // The set holds every plain path; a compressed ref is dropped when stripping its ".zst" yields
  // one of them.
  if (!any_compressed) return refs;
  std::unordered_set<std::string> plain_paths;
  for (const auto& ref : refs) {
    if (!is_compressed(ref.path)) plain_paths.insert(ref.path);
  }
  std::erase_if(refs, [&](const SessionFileRef& ref) {
    return is_compressed(ref.path) && plain_paths.contains(std::string(plain_name(ref.path)));
  });
  return refs;
}

std::string rollout_native_id(std::string_view stem) {
  // Index 18 is the 'T' after "rollout-" (8 bytes) plus "YYYY-MM-DD" (10). No other byte of the
  // date-time is checked, and the id must be non-empty and start on a character boundary.
  if (stem.size() > kRolloutStemPrefix && stem.starts_with(kRolloutPrefix) && stem[18] == 'T' &&
      utf8::is_boundary(stem, kRolloutStemPrefix)) {
    return std::string(stem.substr(kRolloutStemPrefix));
  }
  return std::string(stem);
}

bool is_rollout_store(const std::string& path) {
  // A Codex home is never a bare store, even if it also holds year folders or rollout files.
  if (fs::is_directory(fs::join(path, "sessions")) || fs::is_directory(fs::join(path, "archived_sessions"))) return false;
  for (const auto& name : entry_names(path)) {
    // Names that are not valid UTF-8 are skipped rather than matched.
    if (!utf8::is_valid(name)) continue;
    if (is_year_name(name) && fs::is_directory(fs::join(path, name))) return true;
    const std::string_view plain = plain_name(name);
    // "rollout-.jsonl" is enough, with nothing between prefix and suffix; a ".zst" name is judged
    // by its plain form.
    if (plain.size() >= 8 && plain.starts_with(kRolloutPrefix) && plain.ends_with(kJsonl)) return true;
  }
  return false;
}

}  // namespace lirn::codex
