#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "lirn/util/error.hpp"

// A mutex around a value that is poisoned when an exception leaves a holder's scope:
// the value may be half-changed, so every later lock attempt throws instead of handing
// it out. A connection thread that meets a poisoned lock ends without an answer.
namespace lirn::gateway {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) throw Error(owner_.name_ + " is poisoned");
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks; throws lirn::Error "<name> is poisoned" when an earlier holder failed.
  Guard lock() { return Guard(*this); }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace lirn::gateway
