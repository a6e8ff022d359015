/*
 * Implements an exception type that keeps a list of messages, outermost first, with helpers that
 * turn any caught exception into one and add context on top. The single-message constructor
 * delegates to the list form. wrap copies the chain into a new Error, so the original is
 * unchanged. rethrow_with_context and throw_errno both build on wrap, so each path ends in an
 * Error whose what() is the newest context.
 */
#include "lirn/util/error.hpp"

#include <cstring>

namespace lirn {
namespace {

std::string first_or_empty(const std::vector<std::string>& chain) {
  return chain.empty() ? std::string() : chain.front();
}

}  // namespace

Error::Error(std::string message) : Error(std::vector<std::string>{std::move(message)}) {}

// The base is built before chain_, so its what() text is read from the argument before the move.
// An empty chain gets one empty message so that message() can read front().
Error::Error(std::vector<std::string> chain)
    : std::runtime_error(first_or_empty(chain)), chain_(std::move(chain)) {
  if (chain_.empty()) chain_.emplace_back();
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

Error Error::wrap(std::string context) const {
  std::vector<std::string> chain;
  chain.reserve(chain_.size() + 1);
  chain.push_back(std::move(context));
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return Error(std::move(chain));
}

std::vector<std::string> error_chain(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain();
  return {e.what()};
}

std::string full_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->full();
  return e.what();
}

void rethrow_with_context(std::string context) {
  try {
    throw;
  } catch (const Error& e) {
    throw e.wrap(std::move(context));
  } catch (const std::exception& e) {
    throw Error({std::move(context), e.what()});
  } catch (...) {
    throw Error({std::move(context), "unknown error"});
  }
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

void throw_errno(int err) { throw Error(errno_text(err)); }

// Throwing and catching the one-argument form makes the errno text the inner message and context
// the outer, as in "failed to open /x: Permission denied".
void throw_errno(std::string context, int err) {
  try {
    throw_errno(err);
  } catch (const Error& e) {
    throw e.wrap(std::move(context));
  }
}

}  // namespace lirn
