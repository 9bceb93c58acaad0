// For tests: a look inside a file snapshot (Dialect::SnapshotFile) while it
// copies, so a test can end the copy's context part-way through a copy of
// any size without timing it.
//
//   dialect::SetSnapshotCheckHookForTest([](const std::string& tmp, const base::Context& ctx) {
//     ctx.Cancel();   // the copy stops at this check and leaves nothing
//   });
//
// Thread-safety: set the hook while no snapshot is starting; a snapshot
// takes the hook in force when it starts and calls it on its own thread.
#pragma once

#include <functional>
#include <string>

namespace vn::base {
class Context;
}  // namespace vn::base

namespace vn::dialect {

// Called with the file being written (the destination with ".tmp"
// appended) and the snapshot's context at each of the copy's checks of
// that context, just before the check. May block; may cancel the context.
using SnapshotCheckHook = std::function<void(const std::string& tmp, const base::Context& ctx)>;

// Installs `hook` (empty: none) for the snapshots that start from now on,
// and returns the one it replaces.
SnapshotCheckHook SetSnapshotCheckHookForTest(SnapshotCheckHook hook);

}  // namespace vn::dialect
