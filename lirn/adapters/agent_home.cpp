#include "lirn/adapters/agent_home.hpp"

#include "lirn/util/fs.hpp"
#include "lirn/util/path.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

std::optional<std::string> agent_home_if_any() {
  auto home = fs::env_non_empty("LIRN_HOME");
  if (!home) home = fs::home_dir();
  if (home) *home = fs::absolute_path(*home);
  return home;
}

}  // namespace

std::string agent_home() { return agent_home_if_any().value_or(""); }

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
