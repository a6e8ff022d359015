#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/model/records.hpp"
#include "lirn/store/batch.hpp"

namespace lirn {

// Every write a scan makes to the index goes through one ScanWriter, so a caller can
// choose how writes are grouped (for example one outer transaction with a savepoint
// per session) without touching the scan. Errors are thrown as lirn::Error.
class ScanWriter {
 public:
  virtual ~ScanWriter() = default;
  // One whole session; false when a newer source already holds its key.
  virtual bool write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) = 0;
  // Session rows only, all or none; gives the keys of rows skipped because their
  // source is stored under another key.
  virtual std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) = 0;
  // Removes one session without leaving a tombstone.
  virtual void remove_session(const std::string& key) = 0;
  // Replaces the agent's parent links; true when they changed.
  virtual bool replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links) = 0;
  virtual void finish_grok_parent_backfill() = 0;
  // Makes every write so far visible to the store's reader connection; the scan calls
  // it before it reads back what it wrote. Nothing to do when each write commits.
  virtual void flush() {}
};

// Writes straight to the store, each call in its own transaction.
class StoreScanWriter final : public ScanWriter {
 public:
  explicit StoreScanWriter(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  bool write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) override;
  std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) override;
  void remove_session(const std::string& key) override;
  bool replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links) override;
  void finish_grok_parent_backfill() override;

 private:
  std::shared_ptr<Store> store_;
};

// Writes into one Store::Batch (a savepoint per call) until flush(), which commits
// it; later writes each run in their own transaction. For an index nobody reads until
// the scan is done. The batch opens at the first write, inside the scan, so the
// store's writer lock is taken after the scan gate as in every scan; it is held until
// flush(), and destroying the writer unflushed rolls the batch back.
class BatchScanWriter final : public ScanWriter {
 public:
  explicit BatchScanWriter(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  bool write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) override;
  std::vector<std::string> write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) override;
  void remove_session(const std::string& key) override;
  // These two commit the batch first.
  bool replace_parent_links(AgentId agent, const std::vector<std::pair<std::string, std::string>>& links) override;
  void finish_grok_parent_backfill() override;
  // Commits the batch; throws when the commit fails or the batch was lost.
  void flush() override;

 private:
  // The open batch, opened now when no write came yet; none once flushed. Opening
  // throws the database's error.
  Store::Batch* batch();

  std::shared_ptr<Store> store_;
  std::optional<Store::Batch> batch_;
  bool flushed_ = false;
};

}  // namespace lirn
