// A tenant store on both engines with the projects "web" and "api" (the
// source "db" and the rule "errors" of "web"), and helpers that write and
// read notification endpoints and delivery rows directly, for the tests of
// endpoints, integrations and the delivery queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "store/endpoints.h"
#include "store/maintenance_test_fixture.h"

namespace vn::store {

inline constexpr std::int64_t kOutNow = kMaintNow;
inline constexpr char kOutKey[] = "outbound test key";

// The configuration of a plain webhook.
inline IntegrationConfig Hook(std::string url, std::string secret = "") {
  return IntegrationConfig{std::move(url), std::move(secret), "", "", ""};
}

class OutboundStoreTest : public MaintenanceStoreTest {
 protected:
  // An endpoint row of any type written straight into the table (the relay
  // row can only be made this way); answers its ID.
  std::string InsertEndpoint(const std::string& project, const std::string& type, const std::string& name,
                             const std::string& filter = "", std::int64_t created_at = 1, bool enabled = true) {
    std::string id = base::RandomHex(16);
    Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
         "created_at, type, name, config_json) VALUES (?, ?, ?, '', ?, ?, 0, ?, ?, ?, ?)",
         {id, project, type == "webhook" ? "https://hooks.example.com/" + id : "", enabled ? 1 : 0, filter,
          created_at, type, name, type == "webhook" ? dialect::Value() : dialect::Value("{}")});
    return id;
  }
  std::string InsertRelayRow(const std::string& project) {
    return InsertEndpoint(project, "webhook", std::string(kReservedRelayName));
  }
  // A delivery row due at `due`, of an alert of its own unless `alert_id`
  // names one (an alert's rows to one endpoint go out in the order they
  // were queued); answers its ID.
  std::string InsertDelivery(const std::string& endpoint_id, std::int64_t due, const std::string& status = "pending",
                             std::int64_t attempts = 0, const std::string& alert_id = "",
                             std::int64_t queue_seq = 0) {
    std::string id = base::RandomHex(16);
    Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
         "created_at, queue_seq) VALUES (?, ?, ?, 'alert.opened', '{}', ?, ?, ?, ?, ?)",
         {id, endpoint_id, alert_id.empty() ? "alert-" + id : alert_id, attempts, due, status, due, queue_seq});
    return id;
  }
  // The payloads of the endpoint's rows of `event`.
  std::vector<std::string> Payloads(const std::string& endpoint_id, const std::string& event) {
    std::vector<std::string> out;
    for (const dialect::Row& r : store_->DB().Query(
             "SELECT payload FROM deliveries WHERE endpoint_id = ? AND event = ? ORDER BY payload",
             {endpoint_id, event})) {
      out.push_back(r.Text(0));
    }
    return out;
  }
  std::int64_t DeliveryCount() { return Int("SELECT COUNT(*) FROM deliveries"); }
  std::string Text(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    return store_->DB().QueryRow(sql, args).Text(0);
  }
};

}  // namespace vn::store
