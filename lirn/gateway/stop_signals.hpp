#pragma once

#include "lirn/util/fs.hpp"

namespace lirn::gateway {

// SIGINT, SIGTERM and SIGHUP as requests to stop, read from a descriptor rather than
// ending the process at once, so that the gateway can end its copies first. Made by the
// start-up thread before any other thread starts: the signals are blocked in it and so in
// every thread started after it (a child process starts with none blocked). A signal
// ignored when the program started (as a shell's background job ignores SIGINT, or
// nohup SIGHUP) stays ignored. Not thread-safe; one per process.
class StopSignals {
 public:
  // Throws the system's error when the signals cannot be taken.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once one of the signals has arrived.
  int fd() const { return fd_.get(); }
  // The signal that arrived, taken from the descriptor; 0 when none has.
  int take() const;
  // Ends the process by `signal`'s own default action, as if it had never been taken.
  [[noreturn]] static void end_by(int signal);

 private:
  fs::Fd fd_;
};

}  // namespace lirn::gateway
