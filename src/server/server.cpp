/*
 * Builds the API server as a ServerInternal and wires its rate limiters and removal cascade to the
 * server's clock and audit path. The setters store start-up configuration. Audit writes are
 * retried briefly; when every attempt fails, a counter is raised and the whole entry goes to the
 * log instead.
 */
#include "server/server.h"

#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/plans.h"
#include "http/mux.h"
#include "httpx/reply.h"
#include "server/portal_front.h"
#include "server/server_internal.h"

namespace vn::server {

using namespace std::chrono_literals;

std::unique_ptr<Server> Server::New(control::Control& control, control::Manager& manager, std::string version,
                                    std::string role, base::ClockFn now) {
  // Always built as a ServerInternal, which is what internals() relies on when it casts back.
  return std::unique_ptr<Server>(
      new ServerInternal(control, manager, std::move(version), std::move(role), std::move(now)));
}

Server::Server(control::Control& control, control::Manager& manager, std::string version, std::string role,
               base::ClockFn now)
    : control_(control),
      manager_(manager),
      version_(std::move(version)),
      role_(std::move(role)),
      now_(now ? std::move(now) : base::WallClock()),
      // The limiters read the time through the server's clock at every call.
      limits_(
          [&control](const std::string& tenant_id) {
            // The tenant's plan is looked up on every call, so the limits follow the plan's
            // current ingest and data rates and bursts.
            const control::Plan& p = control.TenantPlan(tenant_id);
            return ratelimit::TenantLimits{{p.IngestRPS, p.IngestBurst}, {p.DataRPS, p.DataBurst}};
          },
          control::normalizeEmail, [this] { return now_(); }),
      departures_(control, manager, [this] { return now_(); },
                  [this](const std::string& tenant_id, const std::string& actor, const std::string& action,
                         const std::string& detail) { internals().audit(tenant_id, actor, action, detail); }),
      logTokens_(role_ != "hosted"),
      draining_(base::Signal::Make()),
      // A copy, so that nothing the server does can reach the shipped table.
      clientMins_(compat::ShippedTable()),
      obs_(obs::DeclareServerMetrics(obs::Default())),
      auditFailures_(obs::Default().NewCounter("vigilnest_audit_write_failures_total",
                                               "Audit entries that could not be written and went to the log.")) {
  // Shown as 0 from the start, so that a rate over it is defined before the
  // first failure.
  auditFailures_.Add({}, 0);
}

Server::~Server() = default;

ServerInternal::ServerInternal(control::Control& control, control::Manager& manager, std::string version,
                               std::string role, base::ClockFn now)
    : Server(control, manager, std::move(version), std::move(role), std::move(now)) {}

void Server::SetOperatorToken(std::string_view token) {
  // An empty token keeps an empty digest instead of the hash of an empty string.
  operatorTokenHash_ = token.empty() ? std::string() : base::Sha256Hex(token);
}

// Atomic, so LogTokens can read it from any handler thread.
void Server::SetLogTokens(bool on) { logTokens_.store(on); }

void Server::SetRetention(std::int64_t retain_days, std::int64_t max_lines_per_source) {
  retention_ = Retention{retain_days, max_lines_per_source};
}

// NewClientIP throws before the assignment, so a bad header leaves clientIP_ as it was.
void Server::SetClientIPHeader(std::string_view header) { clientIP_ = httpx::NewClientIP(header); }

void Server::AllowInsecureDataPlaneURL() { insecureDataPlaneURL_ = true; }

void Server::SetEndpointCoverageObserver(endpointcoverage::FileRecorder& recorder, std::string suite) {
  coverageObserver_ = &recorder;
  coverageSuite_ = std::move(suite);
}

void Server::StartDrain() { draining_->Close(); }

void Server::SweepLimiters(base::Duration idle) { limits_.Sweep(idle); }

void Server::RetryOwedDepartures() { departures_.RetryOwed(); }

void ServerInternal::writeError(http::ResponseWriter& w, int status, std::string_view message) const {
  httpx::WriteError(w, status, message);
}

void ServerInternal::writeThrottled(http::ResponseWriter& w, base::Duration retry_after) const {
  httpx::WriteThrottled(w, retry_after);
}

namespace internal {

std::optional<base::Error> retryBriefly(const std::function<void()>& write,
                                       const std::function<void(base::Duration)>& sleep) {
  std::optional<base::Error> last;
  // One first attempt plus one retry per backoff entry; with three entries there are four attempts
  // and three sleeps, each before its retry. It returns at the first success, else the last error
  // caught; every exception type is caught.
  for (std::size_t attempt = 0; attempt < kAuditBackoff.size() + 1; ++attempt) {
    if (attempt > 0) sleep(kAuditBackoff[attempt - 1]);
    try {
      write();
      return std::nullopt;
    } catch (...) {
      last = base::FromCurrentException();
    }
  }
  return last;
}

}  // namespace internal

void ServerInternal::audit(const std::string& tenant_id, const std::string& actor, const std::string& action,
                           const std::string& detail) {
  // Taken once, so every retry writes the same time and the logged fallback matches it.
  std::int64_t at = base::UnixSeconds(now_());
  std::optional<base::Error> err = internal::retryBriefly(
      [&] { control_.Audit(tenant_id, actor, action, detail, at); },
      [](base::Duration d) { std::this_thread::sleep_for(d); });
  if (!err) return;
  // The change is committed and answered as done; the entry survives in the
  // log, whole, for the operator to restore.
  auditFailures_.Inc();
  base::Log("ERROR audit write failed; entry kept here instead: tenant={} actor={} action={} detail={} time={}: {}",
            base::LogQuote(tenant_id), base::LogQuote(actor), base::LogQuote(action), base::LogQuote(detail), at,
            err->what());
}

}  // namespace vn::server
