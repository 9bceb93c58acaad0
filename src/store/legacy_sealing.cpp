// One-time sealing of secrets written in plaintext by builds that had no
// key (or that kept them plain): webhook signing secrets, the relay secret,
// the credentials of typed integrations (chat webhook URLs and bot tokens)
// and endpoint and runbook action URLs that carry a credential. It runs whenever a
// key is installed; rows already sealed are skipped, so it costs one query once
// everything is sealed. Failures are logged and the store opens anyway: the
// plaintext stays readable and the next open tries again.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "credential/sealing.h"
#include "dialect/database.h"
#include "egress/endpoint_urls.h"
#include "store/sealing.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Seals every plaintext value of `column` of `table` (code constants; the
// table has an `id` column) with `seal`, each by an update guarded by the
// old plaintext, so a value changed meanwhile is left to its writer.
// `narrow` (SQL, a code constant) and `wanted` keep only the values that
// need it. `noun` names one value in the log lines.
void sealPlainColumn(dialect::Database& db, std::string_view tenant, std::string_view table, std::string_view column,
                     std::string_view noun,
                     const std::function<std::string(const std::string&, const std::string&)>& seal,
                     std::string_view narrow = "", const std::function<bool(const std::string&)>& wanted = nullptr) {
  struct Plain {
    std::string id;
    std::string value;
  };
  std::vector<Plain> pending;
  const std::string col(column);
  const std::string tab(table);
  try {
    const std::string scan = "SELECT id, " + col + " FROM " + tab + " WHERE " + col + " IS NOT NULL AND " + col +
                             " <> ''" + std::string(narrow);
    for (const dialect::Row& r : db.Query(scan)) {
      std::string value = r.Text(1);
      if (credential::HasReservedSecretPrefix(value) || (wanted && !wanted(value))) continue;
      pending.push_back({r.Text(0), std::move(value)});
    }
  } catch (const base::Error& e) {
    base::Log("tenant {}: scan {}s for sealing: {}", tenant, noun, e.what());
    return;
  }
  for (const Plain& p : pending) {
    try {
      db.Exec("UPDATE " + tab + " SET " + col + " = ? WHERE id = ? AND " + col + " = ?",
              {seal(p.id, p.value), p.id, p.value});
    } catch (const base::Error& e) {
      base::Log("tenant {}: seal {} {}: {}", tenant, noun, p.id, e.what());
    }
  }
}

}  // namespace

void StoreInternal::sealLegacyWebhookSecrets() {
  sealPlainColumn(*db_, tenant_id_, "webhook_endpoints", "secret", "webhook secret",
                          [this](const std::string& id, const std::string& plain) {
                            return sealBound("webhook_endpoints", id, "secret", plain);
                          });
  sealLegacyRelayConfigSecret();
}

void StoreInternal::sealLegacyIntegrationConfigs() {
  sealPlainColumn(*db_, tenant_id_, "webhook_endpoints", "config_json", "integration config",
                          [this](const std::string&, const std::string& plain) { return sealSecret(plain); });
}

void StoreInternal::sealLegacyURLs() {
  // Only a URL that carries a credential (a path counts) is sealed; the URL
  // is kept as it was written (normalising it is for new writes).
  for (const auto& [table, noun] : {std::pair<std::string_view, std::string_view>{"webhook_endpoints", "endpoint url"},
                                    {"actions", "action url"}}) {
    sealPlainColumn(
        *db_, tenant_id_, table, "url", noun,
        [this, table](const std::string& id, const std::string& plain) { return sealURL(table, id, plain); },
        // Every open with a key runs this: the scan reads only the URLs that
        // may carry a credential, not every plain one again.
        // A path is anything after a "/" past the host but the "/" alone.
        " AND (url LIKE '%@%' OR url LIKE '%?%' OR url LIKE '%#%' OR url LIKE '%://%/_%') AND url NOT LIKE 'enc:%'",
        [](const std::string& url) { return egress::EndpointURLCarriesSecret(url); });
  }
}

void StoreInternal::sealLegacyRelayConfigSecret() {
  std::string secret;
  try {
    std::optional<dialect::Row> row = db_->QueryOne("SELECT secret FROM relay_config WHERE id = 1");
    if (!row) return;
    secret = row->Text(0);
  } catch (const base::Error& e) {
    base::Log("tenant {}: scan relay secret for sealing: {}", tenant_id_, e.what());
    return;
  }
  if (secret.empty() || credential::HasReservedSecretPrefix(secret)) return;
  try {
    db_->Exec("UPDATE relay_config SET secret = ? WHERE id = 1 AND secret = ?",
              {sealBound("relay_config", "1", "secret", secret), secret});
  } catch (const base::Error& e) {
    base::Log("tenant {}: seal relay secret: {}", tenant_id_, e.what());
  }
}

}  // namespace vn::store
