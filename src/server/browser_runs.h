// The plug points through which a hosted deployment runs browser checks on
// its own runner fleet: BrowserRunNow starts a run at once, ArtifactRelay
// fetches a run's screenshot, video or trace from the runner box that keeps
// it. The self-hosted daemon installs neither: run-now answers 501 and a
// recorded artifact answers 503.
//
//   server->SetBrowserRunNow([&](const server::RunNowRequest& req) -> server::RunNowTicket {
//     if (pending(req)) throw server::ErrRunPending;
//     return {version, expires_at};
//   });
//
// Thread-safety: the hooks are called on many request threads at once and
// must be safe for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

// "server: a run of this check is already pending"
extern const base::Error ErrRunPending;
// "server: runner offline"
extern const base::Error ErrRunnerOffline;
// "server: artifact missing on runner"
extern const base::Error ErrArtifactMissing;
// "server: runner did not answer in time"
extern const base::Error ErrRunnerTimeout;

// What run-now hands the fleet; `store` is the tenant's, valid for the call.
struct RunNowRequest {
  std::string TenantID;
  store::Store* Store = nullptr;
  std::string Project;
  std::string Check;
  std::string Source;  // the fleet region to run in
  base::TimePoint Now;
};

// A started run: the script version it runs and when it gives up.
struct RunNowTicket {
  std::int64_t ScriptVersion = 0;
  base::TimePoint ExpiresAt;
};

// Starts a run, or throws ErrRunPending, ErrRunnerOffline or another error
// (a failure).
using BrowserRunNow = std::function<RunNowTicket(const RunNowRequest&)>;

// A file on its way from the runner box. The caller calls Finish exactly
// once: with the copy's error (nullopt for none) after streaming, or with
// the error "artifact length differs from the run's record" when it refuses
// the stream.
struct ArtifactStream {
  // Reads up to `buf.size()` bytes; 0 at the end. Throws a read error.
  std::function<std::size_t(std::span<char> buf)> Body;
  std::int64_t Length = 0;
  std::function<void(const std::optional<base::Error>& err)> Finish;
};

// Fetches (runner server ID, run ID, kind) under the request's context, or
// throws ErrArtifactMissing, ErrRunnerTimeout or another error (the runner
// cannot be reached).
using ArtifactRelay = std::function<ArtifactStream(const base::Context& ctx, const std::string& server_id,
                                                   const std::string& run_id, const std::string& kind)>;

}  // namespace vn::server
