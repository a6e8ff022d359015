#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirn {

// An error carrying a chain of context messages, outermost first. `what()` is the
// outermost message alone; `full()` is the whole chain joined by ": ".
class Error : public std::runtime_error {
 public:
  explicit Error(std::string message);
  explicit Error(std::vector<std::string> chain);

  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& message() const noexcept { return chain_.front(); }
  std::string full() const;

  // A new error whose outermost message is `context`, this one's chain below it.
  Error wrap(std::string context) const;

 private:
  std::vector<std::string> chain_;
};

// The chain of any exception: an Error's own chain, else its what() alone.
std::vector<std::string> error_chain(const std::exception& e);

// The chain of any exception in full form: every message, outermost first, joined by ": ".
std::string full_text(const std::exception& e);

// Rethrows the exception being handled as an Error with `context` on top.
// Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `f`; any exception it throws comes out as an Error with `context` on top.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// The system's text for an errno value, as an Error (for example "No such file or directory").
[[noreturn]] void throw_errno(int err = errno);
// Same, with `context` above the system's text.
[[noreturn]] void throw_errno(std::string context, int err);

}  // namespace lirn
