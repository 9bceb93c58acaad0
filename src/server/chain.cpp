// The middleware chain around the router. Each layer passes the request on
// or answers it, never both; none matches paths itself: those that need the
// route ask the router.
//
// The portal front is in portal_front.cpp.
//
// The body pre-read, outermost of all, is the front's: it reads each body
// up to the matched route's limit (Server::BodyLimit) within 60 seconds
// before any handler runs, and answers a body that arrives too slowly with
// 503 "request body arrived too slowly" itself.
#include <chrono>
#include <exception>

#include "endpointcoverage/recorder.h"
#include "http/mux.h"
#include "server/server.h"
#include "server/ingest_internal.h"
#include "server/server_internal.h"
#include "server/status_recorder.h"

namespace vn::server {

http::Handler ServerInternal::chain(http::Handler router) {
  // Outermost first.
  std::vector<http::Middleware> layers = {
      [this](http::Handler next) { return versionHandshake(std::move(next)); },
      [this](http::Handler next) { return statusHostFront(std::move(next)); },
      [this](http::Handler next) { return noStoreAPI(std::move(next)); },
      [this](http::Handler next) { return portalFront(std::move(next)); },
      [this](http::Handler next) { return obsHTTP(std::move(next)); },
      [this](http::Handler next) { return storeWaits(std::move(next)); },
  };
  if (coverageObserver_ != nullptr) {
    layers.push_back([this](http::Handler next) { return coverage(std::move(next)); });
  }
  return http::Chain(std::move(router), layers);
}

http::Handler ServerInternal::versionHandshake(http::Handler next) {
  return compat::VersionHandshake(std::move(next), {.version = version_, .table = clientMins_, .clock = now_});
}

// statusHostFront is in status_front.cpp.

http::Handler ServerInternal::noStoreAPI(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.Path();
    if (path == "/v1" || path.starts_with("/v1/")) w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

http::Handler ServerInternal::obsHTTP(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::optional<std::string_view> matched = router_->Match(r);
    std::string_view pattern = matched.value_or("");
    std::string group(obs::RouteGroup(pattern));
    auto start = std::chrono::steady_clock::now();
    obs_.http_in_flight.Add({}, 1);
    StatusRecorder rec(w);
    // Recorded on every way out, a handler's exception included.
    struct Done {
      Server* s;
      StatusRecorder& rec;
      http::Request& r;
      std::string_view pattern;
      const std::string& group;
      std::chrono::steady_clock::time_point start;
      ~Done() {
        std::int64_t size = r.ContentLength() ? static_cast<std::int64_t>(*r.ContentLength()) : -1;
        auto record = [s = s, &r = r, pattern = pattern, group = group, start = start, size](int status) {
          s->obs_.http_in_flight.Add({}, -1);
          s->obs_.http_requests.Inc({"group", group, "class", obs::StatusClass(status)});
          s->obs_.http_duration.Since(start, {"group", group});
          if (pattern == "POST /v1/ingest") {
            // A batch is counted by its events, each as its entry in the
            // results was answered.
            if (const auto* events = r.Value(internal::kIngestEventCountsKey)) {
              for (const internal::IngestEventCount& e : *events) obs::recordIngest(s->obs_, e.status, e.bytes);
            } else {
              obs::recordIngest(s->obs_, status, size);
            }
          }
          obs::recordAuth(s->obs_, pattern, status);
        };
        // A long poll waiting without its thread is answered later, by its
        // continuation: it is in flight until then, and counted with the
        // status it gets.
        if (r.Suspended()) {
          r.AfterReply(std::move(record));
        } else {
          record(rec.Status() == 0 ? 200 : rec.Status());
        }
      }
    } done{this, rec, r, pattern, group, start};
    next(rec, r);
  };
}

http::Handler ServerInternal::coverage(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    StatusRecorder rec(w);
    next(rec, r);
    // The router set the pattern when it matched one; unrouted requests are
    // not recorded.
    if (r.Pattern().empty()) return;
    std::optional<std::string_view> test = r.Header().Get("X-Vigilnest-Coverage-Test");
    std::optional<std::string_view> scenario = r.Header().Get("X-Vigilnest-Coverage-Scenario");
    auto record = [this, test = test && !test->empty() ? std::string(*test) : "unknown", route = r.Pattern(),
                   scenario = std::string(endpointcoverage::ScenarioOf(scenario.value_or("")))](int status) {
      coverageObserver_->Record(
          {.test = test, .suite = coverageSuite_, .route = route, .handler = "", .scenario = scenario, .status = status});
    };
    // A suspended long poll's status is its continuation's.
    if (r.Suspended()) return r.AfterReply(std::move(record));
    record(rec.Status() == 0 ? 200 : rec.Status());
  };
}

}  // namespace vn::server
