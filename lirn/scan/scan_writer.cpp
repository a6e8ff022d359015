/*
 * Applies a scan's writes to the store in two ways. StoreScanWriter forwards each call to the
 * Store, one transaction per call. BatchScanWriter sends session writes and removals into one
 * Store::Batch, opened at the first write and committed by flush. After that, and for the
 * parent-link and backfill calls, which flush first, it calls the store directly.
 */
#include "lirn/scan/scan_writer.hpp"

#include "lirn/store/store.hpp"

namespace lirn {

bool StoreScanWriter::write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) {
  return store_->write_session_guarded(meta, mtime, units);
}

std::vector<std::string> StoreScanWriter::write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) {
  return store_->write_meta_only(batch);
}

void StoreScanWriter::remove_session(const std::string& key) { store_->remove_session(key, false); }

bool StoreScanWriter::replace_parent_links(AgentId agent,
                                           const std::vector<std::pair<std::string, std::string>>& links) {
  return store_->replace_parent_links(agent, links);
}

void StoreScanWriter::finish_grok_parent_backfill() { store_->finish_grok_parent_backfill(); }

Store::Batch* BatchScanWriter::batch() {
  // Once flushed, no batch is ever reopened, so every later write goes straight to the store in
  // its own transaction.
  if (flushed_) return nullptr;
  if (!batch_) batch_.emplace(*store_);
  return &*batch_;
}

bool BatchScanWriter::write_session(const SessionMeta& meta, int64_t mtime, const std::vector<IndexUnit>& units) {
  if (auto* open = batch()) return open->write_session_guarded(meta, mtime, units);
  return store_->write_session_guarded(meta, mtime, units);
}

std::vector<std::string> BatchScanWriter::write_meta_only(const std::vector<std::pair<SessionMeta, int64_t>>& batch) {
  if (auto* open = this->batch()) return open->write_meta_only(batch);
  return store_->write_meta_only(batch);
}

void BatchScanWriter::remove_session(const std::string& key) {
  if (auto* open = batch()) {
    open->remove_session(key);
  } else {
    store_->remove_session(key, false);
  }
}

bool BatchScanWriter::replace_parent_links(AgentId agent,
                                           const std::vector<std::pair<std::string, std::string>>& links) {
  // Committing first means the store call runs with no batch open, after the session rows it links
  // are committed.
  flush();
  return store_->replace_parent_links(agent, links);
}

void BatchScanWriter::finish_grok_parent_backfill() {
  flush();
  store_->finish_grok_parent_backfill();
}

void BatchScanWriter::flush() {
  // This is set before the commit, so even after a failed commit the writer writes per call. A
  // second flush finds no batch and returns.
  flushed_ = true;
  if (!batch_) return;
  try {
    batch_->commit();
  } catch (...) {
    batch_.reset();  // the batch is over either way; a failed one is rolled back
    throw;
  }
  batch_.reset();
}

}  // namespace lirn
