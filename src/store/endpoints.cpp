// Plain webhook endpoints: creating, listing, deleting and switching them
// on and off. Changes go through the relay guard, so the reserved relay row
// is never touched from here. A URL is stored normalised, and sealed when
// it carries a credential (sealEndpointURL).
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

std::string Store::CreateWebhookEndpoint(std::string_view project, std::string_view url, std::string_view secret,
                                         std::string_view event_filter, std::int64_t now) {
  std::string id = base::RandomHex(16);
  internals().insertUnderCap(
      project,
      "INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, "
      "consecutive_failures, created_at, type, name) VALUES (?, ?, ?, ?, 1, ?, 0, ?, 'webhook', '')",
      {id, project, internals().sealEndpointURL(id, url),
       internals().sealBound("webhook_endpoints", id, "secret", secret), event_filter, now},
      integrationsPerProjectCap(project));
  return id;
}

std::vector<WebhookEndpoint> Store::ListWebhookEndpoints(std::string_view project) {
  std::vector<WebhookEndpoint> out;
  for (const dialect::Row& r :
       db_->Query("SELECT id, project, url, enabled, event_filter, last_error, consecutive_failures, created_at "
                  "FROM webhook_endpoints WHERE project = ? ORDER BY created_at, id",
                  {project})) {
    out.push_back(WebhookEndpoint{r.Text(0), r.Text(1), internals().listedEndpointURL(r.Text(0), r.Text(2)),
                                  r.Int(3) == 1, r.Text(4), r.OptText(5).value_or(""), r.Int(6), r.Int(7)});
  }
  return out;
}

bool Store::DeleteWebhookEndpoint(std::string_view project, std::string_view id) {
  return internals().execUnlessRelay(project, id, "DELETE FROM webhook_endpoints WHERE project = ? AND id = ?",
                                     {project, id});
}

bool Store::SetWebhookEndpointEnabled(std::string_view project, std::string_view id, bool enabled) {
  if (enabled) {
    // Switching on by hand is a fresh start: the old streak would break the
    // endpoint again at its next failure, and the attempts its waiting rows
    // spent while it was failing would have them given up after a few more
    // (an endpoint re-enabled twice would lose them).
    std::string sql(
        "UPDATE webhook_endpoints SET enabled = 1, consecutive_failures = 0, last_error = NULL, "
        "last_error_at = NULL WHERE project = ? AND id = ?");
    sql.append(kNotRelayRow);
    std::vector<dialect::Value> args{dialect::Value(project), dialect::Value(id)};
    args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
    {
      dialect::Tx tx = db_->Begin();
      if (tx.Exec(sql, args).rows_affected > 0) {
        tx.Exec("UPDATE deliveries SET attempts = 0 WHERE endpoint_id = ? AND status = 'pending'", {id});
        tx.Commit();
        return true;
      }
    }
    return internals().relayRefusal(project, id);
  }
  return internals().execUnlessRelay(
      project, id, "UPDATE webhook_endpoints SET enabled = 0 WHERE project = ? AND id = ?", {project, id});
}

}  // namespace vn::store
