/*
 * Keeps the open scopes of each thread as a chain: a thread_local pointer names the innermost
 * scope, and each scope remembers the one it covered. confined_path resolves every link in a path
 * and returns the path only when the innermost scope holds it.
 */
#include "lirn/adapters/confined_reads.hpp"

#include <cerrno>
#include <utility>

#include "lirn/util/path.hpp"

namespace lirn {
namespace {

thread_local ConfinedReads* current = nullptr;

}  // namespace

ConfinedReads::ConfinedReads(std::optional<std::string> root) : root_(std::move(root)), outer_(current) {
  current = this;
}

ConfinedReads::~ConfinedReads() { current = outer_; }

bool ConfinedReads::holds(const std::string& real) const {
  if (!root_) return false;
  const std::string& root = *root_;
  if (root == "/") return true;
  // Checking the byte after the root keeps a sibling such as "/m/dev-box2" outside the root
  // "/m/dev-box".
  return real.starts_with(root) && (real.size() == root.size() || real[root.size()] == '/');
}

bool reads_confined() { return current != nullptr; }

std::optional<std::string> confined_path(const std::string& path) {
  if (current == nullptr) return path;
  auto real = fs::real_path(path);
  if (!real) return std::nullopt;
  if (!current->holds(*real)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return real;
}

}  // namespace lirn
