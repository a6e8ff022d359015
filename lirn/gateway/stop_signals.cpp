/*
 * Turns the stop signals into a readable descriptor. The constructor blocks each signal that is
 * not ignored and opens a signalfd for them, take() reads which one arrived, and end_by() restores
 * the default action to end the process by it.
 */
#include "lirn/gateway/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "lirn/util/error.hpp"

namespace lirn::gateway {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) throw_errno("cannot take the stop signals", errno);
    // An ignored signal is kept out of the set, so it is neither blocked nor read, and stays
    // ignored.
    if (current.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw_errno("cannot take the stop signals", rc);
  }
  // Non-blocking, so take() returns 0 instead of waiting when nothing is pending.
  fd_ = fs::Fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw_errno("cannot take the stop signals", errno);
}

int StopSignals::take() const {
  signalfd_siginfo info{};
  ssize_t got = 0;
  do {
    got = ::read(fd_.get(), &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  // A failed or short read also gives 0.
  return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

void StopSignals::end_by(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of both signals ends the process
}

}  // namespace lirn::gateway
