// One-time sealing of secrets written in plaintext by builds that had no
// key: webhook signing secrets and the relay secret. It runs whenever a key
// is installed; rows already sealed are skipped, so it costs one query once
// everything is sealed. Failures are logged and the store opens anyway: the
// plaintext stays readable and the next open tries again.
#include <string>
#include <vector>

#include "base/log.h"
#include "dialect/database.h"
#include "store/sealing.h"
#include "store/store.h"

namespace vn::store {

void Store::sealLegacyWebhookSecrets() {
  struct PlainSecret {
    std::string id;
    std::string secret;
  };
  std::vector<PlainSecret> pending;
  try {
    for (const dialect::Row& r : db_->Query("SELECT id, secret FROM webhook_endpoints WHERE secret <> ''")) {
      std::string secret = r.Text(1);
      if (HasReservedSecretPrefix(secret)) continue;
      pending.push_back({r.Text(0), std::move(secret)});
    }
  } catch (const base::Error& e) {
    base::Log("tenant {}: scan webhook secrets for sealing: {}", tenant_id_, e.what());
    return;
  }
  for (const PlainSecret& p : pending) {
    try {
      // Guarded by the old plaintext: a secret changed meanwhile is left to
      // its writer.
      db_->Exec("UPDATE webhook_endpoints SET secret = ? WHERE id = ? AND secret = ?",
                {sealBound("webhook_endpoints", p.id, "secret", p.secret), p.id, p.secret});
    } catch (const base::Error& e) {
      base::Log("tenant {}: seal webhook secret {}: {}", tenant_id_, p.id, e.what());
    }
  }
  sealLegacyRelayConfigSecret();
}

void Store::sealLegacyRelayConfigSecret() {
  std::string secret;
  try {
    std::optional<dialect::Row> row = db_->QueryOne("SELECT secret FROM relay_config WHERE id = 1");
    if (!row) return;
    secret = row->Text(0);
  } catch (const base::Error& e) {
    base::Log("tenant {}: scan relay secret for sealing: {}", tenant_id_, e.what());
    return;
  }
  if (secret.empty() || HasReservedSecretPrefix(secret)) return;
  try {
    db_->Exec("UPDATE relay_config SET secret = ? WHERE id = 1 AND secret = ?",
              {sealBound("relay_config", "1", "secret", secret), secret});
  } catch (const base::Error& e) {
    base::Log("tenant {}: seal relay secret: {}", tenant_id_, e.what());
  }
}

}  // namespace vn::store
