// Heartbeat pings: public URLs that carry a source's heartbeat token in
// their path, for jobs that cannot hold an ingest token or post JSON. An
// "ok" or "fail" ping is an ordinary event of the source; a "start" ping
// only marks a run as started so that the finishing ping can time it. Also
// the heartbeat token's mint (agent_heartbeat.cpp mints both kinds).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/manager.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/heartbeat_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/quota_error.h"
#include "store/store.h"

namespace vn::server {
namespace {

void writeOK(http::ResponseWriter& w) {
  base::JsonValue ok = base::JsonValue::Object();
  ok.Add("ok", base::JsonValue::Bool(true));
  httpx::WriteJSON(w, 200, ok);
}

void refuseHeartbeatStorage(http::ResponseWriter& w, const store::Store& st, const store::SourceIdentity& source,
                            std::string_view step, const base::Error& e) {
  base::Log("tenant {}: heartbeat {}/{}: {}: {}", st.TenantID(), base::LogQuote(source.Project),
            base::LogQuote(source.Name), step, e.what());
  httpx::WriteError(w, 500, "storage failure");
}

}  // namespace

void ServerInternal::handleHeartbeat(http::ResponseWriter& w, http::Request& r) { heartbeat(w, r, HeartbeatKind::kOk); }
void ServerInternal::handleHeartbeatWithOutput(http::ResponseWriter& w, http::Request& r) {
  heartbeat(w, r, HeartbeatKind::kOk);
}
void ServerInternal::handleHeartbeatFail(http::ResponseWriter& w, http::Request& r) {
  heartbeat(w, r, HeartbeatKind::kFail);
}
void ServerInternal::handleHeartbeatFailWithOutput(http::ResponseWriter& w, http::Request& r) {
  heartbeat(w, r, HeartbeatKind::kFail);
}
void ServerInternal::handleHeartbeatStart(http::ResponseWriter& w, http::Request& r) {
  heartbeat(w, r, HeartbeatKind::kStart);
}
void ServerInternal::handleHeartbeatStartWithOutput(http::ResponseWriter& w, http::Request& r) {
  heartbeat(w, r, HeartbeatKind::kStart);
}

void ServerInternal::heartbeat(http::ResponseWriter& w, http::Request& r, HeartbeatKind kind) {
  const std::string token(r.PathValue("token"));
  // Every way the token is not recognised (shape, tenant, secret) answers
  // the same 401 "unknown token".
  control::Lease lease = leaseTokenTenant(w, token, "vnh_");
  if (!lease) return;
  store::Store& st = lease.Store();
  const std::string tid = st.TenantID();

  std::optional<store::SourceIdentity> source;
  try {
    source = st.SourceByHeartbeatToken(token);
  } catch (const base::Error& e) {
    // An outage must not look like a revoked token: the job retries.
    return internal::refuseStorageFailure(w, "heartbeat: resolve token", e);
  }
  if (!source) return httpx::WriteError(w, 401, "unknown token");

  // Pings draw on the same bucket as the tenant's ingest route.
  ratelimit::Wait charge = limits_.ingestLimit.RetryAfter(tid);
  if (!charge.allowed) return writeThrottled(w, charge.wait);

  // The front already read the body (up to its limit); a start ping reads
  // it the same way and ignores it.
  std::string output;
  if (r.Method() == "POST") output = internal::heartbeatOutput(r.Body());
  const base::TimePoint now = now_();
  const std::int64_t now_ms = base::UnixMillis(now);

  if (kind == HeartbeatKind::kStart) {
    try {
      st.StartHeartbeatRun(*source, now_ms);
    } catch (const base::Error& e) {
      return refuseHeartbeatStorage(w, st, *source, "start run", e);
    }
    return writeOK(w);
  }

  std::optional<std::int64_t> started;
  try {
    started = st.HeartbeatRunStart(*source);
  } catch (const base::Error& e) {
    return refuseHeartbeatStorage(w, st, *source, "read run", e);
  }
  std::map<std::string, std::string> attributes;
  if (!output.empty()) attributes.emplace("output", std::move(output));
  std::int64_t duration_ms = 0;
  if (started) {
    duration_ms = std::max<std::int64_t>(now_ms - *started, 0);
    attributes.emplace("duration_ms", std::to_string(duration_ms));
  }
  const bool ok = kind == HeartbeatKind::kOk;
  try {
    st.Ingest(*source, ok ? "heartbeat" : "heartbeat failed", ok ? 200 : 500, attributes,
              {ok ? "heartbeat:ok" : "heartbeat:fail"}, base::UnixSeconds(now));
  } catch (const base::Error& e) {
    // Nothing of the event is stored and the run stays in progress.
    if (e.Is(store::ErrQuotaExceeded)) return httpx::WriteError(w, 429, "storage quota exceeded");
    // Re-minted or removed (through any daemon) after the look-up above.
    if (e.Is(store::ErrUnknownToken)) return httpx::WriteError(w, 401, "unknown token");
    return refuseHeartbeatStorage(w, st, *source, "ingest", e);
  }
  if (started) {
    try {
      st.FinishHeartbeatRun(*source, *started, duration_ms);
    } catch (const base::Error& e) {
      // The event is stored: a failure answer would make the job send it
      // again. The run stays in progress until the next finishing ping.
      base::Log("tenant {}: heartbeat {}/{}: finish run: {}", tid, base::LogQuote(source->Project),
                base::LogQuote(source->Name), e.what());
    }
  }
  writeOK(w);
}

void ServerInternal::handleMintHeartbeatToken(http::ResponseWriter& w, http::Request& r) {
  mintSourceToken(w, r, &store::Store::MintHeartbeatToken, "heartbeat_token", "source.heartbeat_token");
}

}  // namespace vn::server
