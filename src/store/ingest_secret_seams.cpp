// Where ingest meets secret blocks: the first step of every event. Detection
// and findings are in secret_findings.cpp.
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

IngestEvent StoreInternal::applySecretBlocks(const SourceIdentity& source, IngestEvent event) {
  // Read for every event, with no cache: a block applies to each event
  // whose read comes after the block's commit. A failed read fails the
  // event, so nothing is stored unredacted for want of the list.
  internal::BlockSet set = internal::blocksFor(*this, source.Project, source.Name);
  internal::secretBlockStep("blocks read");
  if (set.Empty()) return event;
  auto [line, changed] = set.RedactLine(event);
  if (!changed) return event;
  return std::move(line);
}

}  // namespace vn::store
