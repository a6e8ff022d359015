#pragma once

#include <span>

#include "lirn/adapters/adapter.hpp"

namespace lirn {

class Store;
class ScanWriter;

// Makes the index's parent links agree with what the link-managing adapters report:
// only links whose child is an indexed session of the reporting adapter, each child
// pointing at the top of its chain, no cycles. A child whose link goes away or changes
// is written again from its source; when that fails it keeps its old link while the
// old parent is indexed and keeping it closes no cycle. True when any stored link
// changed; throws the first store error.
bool sync_parent_links(std::span<const AdapterPtr> adapters, Store& store, ScanWriter& writer);

}  // namespace lirn
