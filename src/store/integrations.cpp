// Integrations: the typed rows of webhook_endpoints ("webhook", "slack",
// "discord", "telegram", "apns"), their sealed credentials, the delivery
// listing of one endpoint and the row a test send leaves. A "webhook" keeps
// its URL in `url` (sealed for its own row when it carries a credential)
// and its secret sealed for its own row in `secret`; every other type
// keeps its credentials in `config_json`, sealed whole. URLs are stored
// with scheme and host in lower case.
#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "egress/endpoint_urls.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr std::string_view kIntegrationColumns =
    "SELECT id, project, type, name, url, enabled, event_filter, last_error, consecutive_failures, created_at "
    "FROM webhook_endpoints ";

constexpr std::int64_t kDefaultDeliveryListing = 50;

// The destination credentials as stored: URLs normalised, so the text at
// rest is the one the client sends and quotes in its errors.
IntegrationConfig normalizedConfig(const IntegrationConfig& config) {
  IntegrationConfig out = config;
  if (!out.URL.empty()) out.URL = egress::NormalizeEndpointURL(out.URL);
  if (!out.WebhookURL.empty()) out.WebhookURL = egress::NormalizeEndpointURL(out.WebhookURL);
  return out;
}

}  // namespace

Integration StoreInternal::scanIntegration(const dialect::Row& r) const {
  return Integration{r.Text(0), r.Text(1), r.Text(2), r.Text(3), listedEndpointURL(r.Text(0), r.Text(4)),
                     r.Int(5) == 1, r.Text(6), r.OptText(7).value_or(""), r.Int(8), r.Int(9)};
}

std::string Store::CreateIntegration(std::string_view project, std::string_view type, std::string_view name,
                                     const IntegrationConfig& given, std::string_view event_filter,
                                     std::int64_t now) {
  if (IsReservedRelayName(name)) throw ErrRelayNameReserved;
  const IntegrationConfig config = normalizedConfig(given);
  std::string id = base::RandomHex(16);
  std::string url;
  std::string secret;
  std::optional<std::string> config_json;
  if (type == "webhook") {
    url = internals().sealEndpointURL(id, config.URL);
    secret = internals().sealBound("webhook_endpoints", id, "secret", config.Secret);
  } else {
    config_json = internals().sealConfig(type, config);
  }
  internals().insertUnderCap(
      project,
      "INSERT INTO webhook_endpoints (id, project, type, name, url, secret, config_json, enabled, "
      "event_filter, consecutive_failures, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, 0, ?)",
      {id, project, type, name, url, secret, config_json, event_filter, now}, integrationsPerProjectCap(project));
  return id;
}

std::vector<Integration> Store::ListIntegrations(std::string_view project) {
  std::vector<Integration> out;
  for (const dialect::Row& r :
       dialect::ReadScope::On(*db_).Query(std::string(kIntegrationColumns) + "WHERE project = ? ORDER BY created_at, id",
                                          {project})) {
    out.push_back(internals().scanIntegration(r));
  }
  return out;
}

std::optional<Integration> Store::GetIntegration(std::string_view project, std::string_view id) {
  std::optional<dialect::Row> r =
      db_->QueryOne(std::string(kIntegrationColumns) + "WHERE project = ? AND id = ?", {project, id});
  if (!r) return std::nullopt;
  return internals().scanIntegration(*r);
}

bool Store::UpdateIntegration(std::string_view project, std::string_view id, std::string_view name,
                              std::string_view event_filter, const IntegrationConfig& given) {
  const IntegrationConfig config = normalizedConfig(given);
  std::optional<dialect::Row> row = db_->QueryOne(
      "SELECT type, name, url, secret, config_json FROM webhook_endpoints WHERE project = ? AND id = ?",
      {project, id});
  if (!row) return false;
  const std::string type = row->Text(0);
  const std::string stored_name = row->Text(1);
  if (isRelayEndpoint(type, stored_name)) throw ErrRelayManaged;
  // A row that already carries a look-alike name (from before names were
  // checked) keeps it as long as the name is not changed.
  if (name != stored_name && IsReservedRelayName(name)) throw ErrRelayNameReserved;
  std::string url = row->Text(2);
  std::string secret = row->Text(3);
  std::optional<std::string> config_json = row->OptText(4);
  if (type == "webhook") {
    // Like the secret, the URL is always written again, so every update
    // leaves both in the current form under the current key.
    url = internals().sealEndpointURL(id, config.URL.empty() ? internals().openEndpointURL(id, url) : config.URL);
    const std::string opened = internals().openBound("webhook_endpoints", id, "secret", secret);
    secret = internals().sealBound("webhook_endpoints", id, "secret", config.Secret.empty() ? opened : config.Secret);
  } else {
    // An empty field never clears a stored credential.
    IntegrationConfig merged = internals().openConfig(config_json);
    if (!config.Token.empty()) merged.Token = config.Token;
    if (!config.ChatID.empty()) merged.ChatID = config.ChatID;
    if (!config.WebhookURL.empty()) merged.WebhookURL = config.WebhookURL;
    config_json = internals().sealConfig(type, merged);
  }
  std::vector<dialect::Value> args{name, url, secret, config_json, event_filter, project, id};
  args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
  const std::string sql =
      "UPDATE webhook_endpoints SET name = ?, url = ?, secret = ?, config_json = ?, event_filter = ? "
      "WHERE project = ? AND id = ?" +
      std::string(kNotRelayRow);
  if (db_->Exec(sql, args).rows_affected > 0) return true;
  return internals().relayRefusal(project, id);
}

std::optional<SendConfig> Store::IntegrationSendConfig(std::string_view project, std::string_view id) {
  std::optional<dialect::Row> row = db_->QueryOne(
      "SELECT type, url, secret, config_json FROM webhook_endpoints WHERE project = ? AND id = ?", {project, id});
  if (!row) return std::nullopt;
  SendConfig out;
  out.Type = row->Text(0);
  if (out.Type == "webhook") {
    internals().webhookSendConfig(id, row->Text(1), row->Text(2), out.Config);
  } else {
    out.Config = internals().openConfig(row->OptText(3));
  }
  return out;
}

std::vector<Delivery> Store::ListDeliveries(std::string_view project, std::string_view endpoint_id,
                                            std::int64_t limit) {
  if (limit <= 0) limit = kDefaultDeliveryListing;
  std::vector<Delivery> out;
  // Joined on the endpoint, so the rows of a deleted endpoint, or of one in
  // another project, are never listed.
  for (const dialect::Row& r :
       db_->Query("SELECT d.id, d.alert_id, d.event, d.status, d.attempts, d.last_error, d.next_attempt_at, "
                  "d.created_at FROM deliveries d JOIN webhook_endpoints e ON e.id = d.endpoint_id "
                  "WHERE e.project = ? AND e.id = ? ORDER BY d.created_at DESC LIMIT ?",
                  {project, endpoint_id, limit})) {
    out.push_back(Delivery{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.OptText(5).value_or(""),
                           r.Int(6), r.Int(7)});
  }
  return out;
}

void Store::InsertTestDelivery(std::string_view endpoint_id, std::string_view payload,
                               const std::optional<std::string>& error, std::int64_t now) {
  // Written settled, so the worker never picks it up.
  db_->Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
            "last_error, created_at) VALUES (?, ?, 'test', 'alert.test', ?, 1, ?, ?, ?, ?)",
            {internal::newDeliveryID(now), endpoint_id, payload, now, error ? "dropped" : "delivered", error, now});
}

}  // namespace vn::store
