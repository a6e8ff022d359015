#include "lirn/adapters/agent_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lirn/util/error.hpp"
#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

struct FoundHome {
  std::string path;    // absolute and normal
  std::string source;  // where it came from, for messages
};

// Session paths are stored as bytes under the home: it gets one spelling, whatever the
// variable held, so that the same home given another way is not a new set of sessions.
std::optional<FoundHome> find_home() {
  const auto from_variable = [](const char* name, const std::string& given) {
    FoundHome home{fs::absolute_normal_path(given), name};
    if (home.path != given) home.source += "=" + given;
    return home;
  };
  if (auto given = fs::env_non_empty("LIRN_HOME")) return from_variable("LIRN_HOME", *given);
  if (auto given = fs::env_non_empty("HOME")) return from_variable("HOME", *given);
  if (auto home = fs::home_dir()) return FoundHome{fs::absolute_normal_path(*home), "the account's home folder"};
  return std::nullopt;
}

std::optional<std::string> agent_home_if_any() {
  auto found = find_home();
  if (!found) return std::nullopt;
  return std::move(found->path);
}

}  // namespace

std::string agent_home() { return agent_home_if_any().value_or(""); }

std::optional<std::string> agent_home_problem() {
  const auto home = find_home();
  if (!home) return std::nullopt;
  const auto problem = [&](std::string_view why) {
    return fmt::format("the agent home {} ({}) {}", home->path, home->source, why);
  };
  struct stat st {};
  if (::stat(home->path.c_str(), &st) != 0) {
    const int err = errno;
    return problem(err == ENOENT ? std::string("does not exist") : "cannot be read: " + errno_text(err));
  }
  if (!S_ISDIR(st.st_mode)) return problem("is not a folder");
  if (const fs::Fd dir(::open(home->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !dir) {
    return problem("cannot be read: " + errno_text(errno));
  }
  // Listing the home is not enough: no store below it can be reached without search
  // permission, and the build would be an empty index. Decided for the effective ids,
  // the ones that will read the stores.
  if (::faccessat(AT_FDCWD, home->path.c_str(), X_OK, AT_EACCESS) != 0) {
    return problem("cannot be searched: " + errno_text(errno));
  }
  return std::nullopt;
}

std::string expand_tilde(std::string_view text) {
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  const auto home = agent_home_if_any();
  if (!home) return std::string(text);
  return utf8::to_valid(*home) + std::string(text.substr(1));
}

bool path_owns(std::string_view root, std::string_view path) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (root.back() == '/' || path.size() == root.size()) return true;
  const char next = path[root.size()];
  return next == '/' || next == '#';
}

std::optional<size_t> adapter_ix_for(std::span<const AdapterPtr> adapters, AgentId agent, std::string_view path) {
  std::optional<size_t> first;
  bool several = false;
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i]->agent() != agent) continue;
    if (first) {
      several = true;
      break;
    }
    first = i;
  }
  if (!first || !several) return first;
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = *first; i < adapters.size(); ++i) {
    if (adapters[i]->agent() != agent) continue;
    for (const auto& root : adapters[i]->data_roots()) {
      // Bytes against bytes: listed paths keep a name that is not UTF-8 as it is.
      if (!path_owns(root, path)) continue;
      if (!best || root.size() > best_len) {
        best = i;
        best_len = root.size();
      }
    }
  }
  return best ? best : first;
}

AgentAdapter* adapter_for(std::span<const AdapterPtr> adapters, AgentId agent, std::string_view path) {
  const auto ix = adapter_ix_for(adapters, agent, path);
  return ix ? adapters[*ix].get() : nullptr;
}

}  // namespace lirn
