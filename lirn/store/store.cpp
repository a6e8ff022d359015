#include "lirn/store/store.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "lirn/util/fs.hpp"

namespace lirn {
namespace {

thread_local ReadBudget* t_budget = nullptr;

// SQLite calls the progress handler every this many virtual machine steps; a few
// microseconds of work each time, so a budget is noticed within a millisecond.
constexpr int kProgressSteps = 1000;
// How often a budget asks whether the client is gone, while a statement runs, and how
// long after the budget's start it first asks: quick reads, most of them, never pay for
// the question (a system call at least).
constexpr auto kGoneCheckInterval = std::chrono::milliseconds(10);
constexpr auto kGoneCheckGrace = std::chrono::milliseconds(100);

int progress_handler(void* budget) { return static_cast<ReadBudget*>(budget)->should_stop() ? 1 : 0; }

[[noreturn]] void throw_stopped(const ReadBudget& budget) {
  throw Error(budget.gone() ? "index read stopped: the client is gone" : "index read stopped: time budget exceeded");
}

bool pooled_path(const std::string& path) { return !path.empty() && path != ":memory:"; }

}  // namespace

ReadBudget::ReadBudget(Clock::time_point deadline, std::function<bool()> gone)
    : deadline_(deadline),
      gone_check_(std::move(gone)),
      next_gone_check_(Clock::now() + kGoneCheckGrace),
      previous_(t_budget) {
  t_budget = this;
}

ReadBudget::~ReadBudget() { t_budget = previous_; }

ReadBudget* ReadBudget::current() { return t_budget; }

bool ReadBudget::should_stop() {
  if (expired_ || gone_) return true;
  const auto now = Clock::now();
  if (now >= deadline_) {
    expired_ = true;
    return true;
  }
  if (gone_check_ && now >= next_gone_check_) {
    next_gone_check_ = now + kGoneCheckInterval;
    if (gone_check_()) {
      gone_ = true;
      return true;
    }
  }
  return false;
}

Store::ReaderPool::ReaderPool(std::string path, sql::Connection first)
    : path_(std::move(path)), max_(pooled_path(path_) ? kReaderPoolSize : 1), open_(1) {
  idle_.push_back(std::move(first));
}

sql::Connection Store::ReaderPool::take() {
  ReadBudget* budget = ReadBudget::current();
  std::unique_lock lock(mutex_);
  while (true) {
    if (budget != nullptr && budget->should_stop()) throw_stopped(*budget);
    if (!idle_.empty()) {
      sql::Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < max_) {
      ++open_;
      lock.unlock();
      try {
        return open_conn_ro(path_);
      } catch (const std::exception&) {
        // Out of descriptors or memory: wait for a connection already open instead.
        lock.lock();
        --open_;
        if (open_ == 0) throw;
        continue;
      }
    }
    if (budget == nullptr) {
      available_.wait(lock);
    } else {
      // Wake now and then so that a client gone meanwhile is noticed.
      available_.wait_until(lock, std::min(budget->deadline(), ReadBudget::Clock::now() + kGoneCheckInterval));
    }
  }
}

void Store::ReaderPool::give_back(sql::Connection conn) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

Store::ReaderLease::ReaderLease(ReaderPool& pool) : pool_(pool), conn_(pool.take()) {
  if (ReadBudget* budget = ReadBudget::current()) {
    sqlite3_progress_handler(conn_.handle(), kProgressSteps, progress_handler, budget);
  }
}

Store::ReaderLease::~ReaderLease() {
  sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
  pool_.give_back(std::move(conn_));
}

Store::Store(std::string path, sql::Connection writer, sql::Connection reader, bool read_only)
    : path_(std::move(path)), read_only_(read_only), readers_(path_, std::move(reader)) {
  writer_.conn = std::move(writer);
}

std::shared_ptr<Store> Store::open(const std::string& path) {
  auto writer = open_conn(path);
  // The writer has made the schema and the WAL journal: the readers only read.
  auto reader = pooled_path(path) ? open_conn_ro(path) : open_conn(path);
  return std::make_shared<Store>(path, std::move(writer), std::move(reader), false);
}

std::shared_ptr<Store> Store::open_read_only(const std::string& path) {
  const auto info = fs::file_info(path);
  if (!info || !info->is_regular) {
    throw Error(fmt::format("no Lirn index at {} \u2014 run `lirn-cli index` to build it", path));
  }
  auto first = open_conn_ro(path);
  const bool current =
      with_context(fmt::format("cannot read the index {}", path), [&] { return table_has_column(first, "host"); });
  if (!current) {
    throw Error(fmt::format(
        "Lirn index at {} is empty or from an older version \u2014 launch Lirn once to upgrade it", path));
  }
  auto second = open_conn_ro(path);
  return std::make_shared<Store>(path, std::move(first), std::move(second), true);
}

}  // namespace lirn
