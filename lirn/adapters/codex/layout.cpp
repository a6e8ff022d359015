#include "lirn/adapters/codex/layout.hpp"

#include <algorithm>
#include <vector>

#include "lirn/adapters/agent_home.hpp"
#include "lirn/adapters/dirs.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn::codex {
namespace {

constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr size_t kRolloutStemPrefix = 28;  // "rollout-" + date-time + "-"

bool is_dir(const std::string& path) {
  const auto st = fs::file_info(path);
  return st && st->is_dir;
}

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
    if (is_dir(fs::join(*env, "sessions")) || is_dir(fs::join(*env, "archived_sessions"))) return *env;
  }
  return fs::join(agent_home(), ".codex");
}

std::string rollout_native_id(std::string_view stem) {
  if (stem.size() > kRolloutStemPrefix && stem.starts_with(kRolloutPrefix) && stem[18] == 'T' &&
      utf8::is_boundary(stem, kRolloutStemPrefix)) {
    return std::string(stem.substr(kRolloutStemPrefix));
  }
  return std::string(stem);
}

bool is_rollout_store(const std::string& path) {
  if (is_dir(fs::join(path, "sessions")) || is_dir(fs::join(path, "archived_sessions"))) return false;
  for (const auto& name : entry_names(path)) {
    if (!utf8::is_valid(name)) continue;
    if (is_year_name(name) && is_dir(fs::join(path, name))) return true;
    if (name.size() >= 8 && name.starts_with(kRolloutPrefix) && name.ends_with(".jsonl")) return true;
  }
  return false;
}

}  // namespace lirn::codex
