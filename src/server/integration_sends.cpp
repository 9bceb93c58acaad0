// The test send through one integration, and the listing of its recent
// deliveries. A test send goes out at once inside the request, through the
// same sender and guarded client as real deliveries, and leaves a settled
// delivery row behind; it never touches the endpoint's failure streak.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/integration_views.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "webhook/sender.h"

namespace vn::server {
namespace {

// The listing's reply body: its single field is written under the key "deliveries", so a project
// with no rows still answers {"deliveries":[]}, as the limit test expects.
struct DeliveryList {
  std::vector<DeliveryView> deliveries;
  static const valid::Fields<DeliveryList>& Describe() {
    static const valid::Fields<DeliveryList> fields{{&DeliveryList::deliveries, "deliveries"}};
    return fields;
  }
};

// Builds the fixed event a test send carries: only the project and the time vary, so a receiver
// always sees alert_id "test", rule "test", state "firing" and the same message.
store::WebhookEvent TestEvent(const std::string& project, std::int64_t now) {
  store::WebhookEvent ev;
  ev.Event = "alert.test";
  ev.AlertID = "test";
  ev.Project = project;
  ev.Rule = "test";
  ev.State = "firing";
  ev.Message = "test delivery from vigilnest";
  ev.At = now;
  return ev;
}

}  // namespace

void ServerInternal::handleTestIntegration(http::ResponseWriter& w, http::Request& r) {
  const std::string project(r.PathValue("id"));
  // The project is resolved before the sender is checked, so an unknown project answers 404 even
  // when no sender is set.
  store::Store* st = projectStore(w, r, project);
  if (st == nullptr) return;
  if (sender_ == nullptr) return httpx::WriteError(w, 503, "sender not configured");
  const std::string id(r.PathValue("iid"));
  std::optional<store::Integration> row = readIntegration(w, *st, project, id);
  if (!row) return;
  const bool relay = isRelayRow(*row);
  // Only relay rows go through admitRelayTest, and only after the row is known to exist; it writes
  // its own reply when it refuses, and this handler just returns.
  if (relay && !admitRelayTest(w, r)) return;
  if (!row->Enabled) return httpx::WriteError(w, 409, "integration is disabled");
  std::optional<store::SendConfig> cfg;
  try {
    cfg = st->IntegrationSendConfig(project, id);
  } catch (const base::Error& e) {
    base::Log("read the send configuration of integration {}/{}: {}", base::LogQuote(project), base::LogQuote(id),
              e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // A row that reads fine but has no send configuration gets the same 404 wording as an unknown
  // row.
  if (!cfg) return httpx::WriteError(w, 404, "unknown integration");

  const std::int64_t now = base::UnixSeconds(now_());
  store::DueDelivery due;
  try {
    due.Payload = store::EncodeWebhookEvent(TestEvent(project, now));
  } catch (const base::Error& e) {
    base::Log("encode the test event of integration {}/{}: {}", base::LogQuote(project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "encode failure");
  }
  // The delivery is built in memory only; it takes the endpoint's type and configuration from the
  // send configuration, and its relay flag from the row.
  due.ID = "test";
  due.EndpointID = id;
  due.Type = cfg->Type;
  due.Config = cfg->Config;
  due.Event = "alert.test";
  due.Attempts = 0;
  due.Relay = relay;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  // The caught error is kept as a clone behind a shared pointer, so that SettleDeadTokens receives
  // the concrete error, not a sliced copy.
  std::shared_ptr<const base::Error> err;
  try {
    sender_->Send(r.Context(), tenant_id, now, due);
  } catch (const base::Error& e) {
    // The sender has already put "[redacted]" in place of every credential.
    err = e.Clone();
  }
  // Settling may turn an error into success: the push test shows a failure caused only by dead
  // device tokens answers ok:true once those tokens are pruned.
  err = sender_->SettleDeadTokens(std::move(err));
  // A push that reached nobody for want of devices still says nothing of
  // the keys: a test of the channel reports an unusable one.
  if (!err && due.Type == "apns") {
    if (std::optional<base::Error> fault = sender_->PushCredentialFault(now)) err = fault->Clone();
  }
  std::optional<std::string> failure;
  if (err) failure = err->Message();
  // A failed insert is only logged; the caller still gets the outcome of the send itself.
  try {
    st->InsertTestDelivery(id, due.Payload, failure, now);
  } catch (const base::Error& e) {
    base::Log("insert test delivery for {}/{}: {}", base::LogQuote(project), base::LogQuote(id), e.what());
  }
  // Every send outcome answers 200: a refused or failing destination is reported in the body with
  // ok false, not in the status.
  if (failure) {
    return httpx::WriteJSON(w, 200, base::JsonValue::Object({{"error", base::JsonValue::String(*failure)},
                                                             {"ok", base::JsonValue::Bool(false)}}));
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"ok", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleListIntegrationDeliveries(http::ResponseWriter& w, http::Request& r) {
  const std::string project(r.PathValue("id"));
  store::Store* st = projectStore(w, r, project);
  if (st == nullptr) return;
  const std::string id(r.PathValue("iid"));
  // readIntegration has already written the 404 or 500 when it returns nothing.
  if (!readIntegration(w, *st, project, id)) return;
  // The limit defaults to 50 and must lie in 1..200; "?limit=" counts as absent, while 0, 500 or
  // "abc" each yield one field problem and a 400.
  auto [limit, bad] = httpx::QueryInt(r, "limit", 50, 1, 200);
  if (bad) return httpx::WriteInvalid(w, {*bad});
  DeliveryList out;
  try {
    for (const store::Delivery& d : st->ListDeliveries(project, id, limit)) out.deliveries.push_back(deliveryView(d));
  } catch (const base::Error& e) {
    base::Log("list deliveries of integration {}/{}: {}", base::LogQuote(project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
