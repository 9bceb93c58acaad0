/*
 * Seals a tenant store's secrets at rest and decides which key a store may take. For a key that
 * needs proof, SetSecretKey probes it against stored sealed values (probeKey, through
 * CheckSecretKey); for a proven key it only counts values that refuse it. It then installs the
 * cipher in aead_ and runs the legacy-sealing passes; an empty key is allowed only when
 * hasSealedSecret finds no sealed value. Form-1 values ("enc:v1:") are sealed with empty
 * associated data, while form-2 values ("enc:v2:") bind tenant, table, row and column, so they
 * open only where they were written. Every opener returns unprefixed text unchanged, as legacy
 * plaintext.
 */
#include "store/sealing.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "credential/sealing.h"
#include "dialect/database.h"
#include "egress/endpoint_urls.h"
#include "obs/registry.h"
#include "store/integration_config.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Thrown by SetSecretKey for an empty key over a store that holds sealed values, before aead_ is
// touched.
const base::Error errSealedNoKey = base::Error::Sentinel(
    "store: sealed secrets already present but no secret key configured; refusing to fall back to plaintext");

// The cipher and the sealed forms are the credential primitives'.
using credential::boundAssociatedData;
using credential::errBoundSecretMalformed;
using credential::errNoKeyToOpen;
using credential::errSealedAuth;
using credential::errSealedBase64;
using credential::ErrWrongSecretKey;
using credential::isSealedValue;
using credential::kNonceSize;
using credential::kSealedV1Prefix;
using credential::kSealedV2Prefix;

namespace {

// Sealed values tried by CheckSecretKey: a few suffice, since one that opens
// proves the key.
constexpr int kKeyProbeValues = 16;

// What probeKey found: how many sealed values failed authentication before
// one opened (all it tried when none did), and whether one opened.
struct KeyProbeResult {
  // Counts only the values tried before the first one that opened. When refused is 0 and opened is
  // false, no usable candidate was found.
  int refused = 0;
  bool opened = false;
};

// A function-local static, so the counter is registered with the default registry once, on first
// use, and reused by every later call.
const obs::Counter& damagedSealedValues() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_sealed_values_damaged_total",
      "Sealed values that did not open under the proven secret key when a tenant store was opened.");
  return counter;
}

// Tries `key` on the store's first sealed values, at most kKeyProbeValues,
// until one opens. Throws the database error.
KeyProbeResult probeKey(dialect::Database& db, std::string_view tenant_id, std::string_view key) {
  // Form-2 candidates carry what rebuilds their associated data; form-1
  // ones need none. Issue-tracker credentials count here too.
  static constexpr const char* kQuery =
      "SELECT CAST('webhook_endpoints' AS TEXT), id, CAST('' AS TEXT), CAST('secret' AS TEXT), secret "
      "FROM webhook_endpoints WHERE secret LIKE 'enc:v1:%' OR secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT 'webhook_endpoints', id, '', 'url', url FROM webhook_endpoints WHERE url LIKE 'enc:v2:%' "
      "UNION ALL SELECT 'actions', id, '', 'url', url FROM actions WHERE url LIKE 'enc:v2:%' "
      "UNION ALL SELECT 'relay_config', '1', '', 'secret', secret FROM relay_config WHERE secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT 'checks', project, name, 'env_sealed', env_sealed FROM checks "
      "WHERE env_sealed LIKE 'enc:v2:%' "
      "UNION ALL SELECT '', '', '', '', config_json FROM webhook_endpoints WHERE config_json LIKE 'enc:v1:%' "
      "UNION ALL SELECT '', '', '', '', headers_json FROM actions WHERE headers_json LIKE 'enc:v1:%' "
      "UNION ALL SELECT '', '', '', '', body FROM actions WHERE body LIKE 'enc:v1:%' "
      "UNION ALL SELECT '', '', '', '', token_sealed FROM issue_trackers WHERE token_sealed LIKE 'enc:v1:%' "
      "UNION ALL SELECT '', '', '', '', webhook_secret_sealed FROM issue_trackers "
      "WHERE webhook_secret_sealed LIKE 'enc:v1:%' "
      "UNION ALL SELECT 'secret_block_key', '1', '', 'key', key FROM secret_block_key WHERE key LIKE 'enc:v2:%' "
      "LIMIT ?";
  // Uses the same derivation SetSecretKey installs (SHA-256 of the key text), so the probe tests
  // exactly the cipher the store would use.
  credential::Aead aead(base::Sha256(key));
  KeyProbeResult out;
  // The limit caps the rows the LIKE filters return, so rows skipped below still use up the budget
  // of kKeyProbeValues.
  for (const dialect::Row& r : db.Query(kQuery, {static_cast<std::int64_t>(kKeyProbeValues)})) {
    std::optional<std::string> v = r.OptText(4);
    // A LIKE prefix match is not enough: text such as "enc:v1:short" fails isSealedValue and
    // proves nothing about the key.
    if (!v || !isSealedValue(*v)) continue;
    // Strips kSealedV1Prefix from both forms, which holds because "enc:v1:" and "enc:v2:" have the
    // same length.
    std::optional<std::string> raw = base::Base64Decode(std::string_view(*v).substr(kSealedV1Prefix.size()));
    if (!raw) continue;
    std::string ad;
    if (v->starts_with(kSealedV2Prefix)) {
      // Holds the row id, or the project for checks rows, whose check name comes from column 2.
      // Project "p" and check "c" give "1:p/c". The length keeps project "a/b" with check "c"
      // ("3:a/b/c") apart from project "a" with check "b/c" ("1:a/b/c").
      std::string row = r.Text(1);
      // A check's row identity: "<project length>:<project>/<name>".
      if (r.Text(0) == "checks") row = fmt::format("{}:{}/{}", row.size(), row, r.Text(2));
      // Binds the same four inputs sealBound binds, so a form-2 value opens here only under the
      // key and place it was sealed with.
      ad = boundAssociatedData(tenant_id, r.Text(0), row, r.Text(3));
    }
    try {
      aead.Open(*raw, ad);
      out.opened = true;
      return out;
    } catch (const base::Error& e) {
      // A damaged value proves nothing either way; the next may open.
      if (!e.Is(errSealedAuth)) throw;
      ++out.refused;
    }
  }
  return out;
}

}  // namespace

bool IsSealedWithoutKey(const base::Error& err) { return err.Is(errSealedNoKey); }

// Non-empty keys are checked or counted first, then installed, then used to seal legacy plaintext.
// An empty key clears the cipher only when nothing in the store is sealed.
void Store::SetSecretKey(std::string_view key, KeyProof proof) {
  if (!key.empty()) {
    // Before anything is sealed: a mistyped key must not seal the legacy
    // plaintext below under itself. A key the control database proved is
    // not in doubt, and values that refuse it are damaged: one of them must
    // not keep the whole tenant from opening.
    if (proof == KeyProof::kProbe) {
      // Throws ErrWrongSecretKey before aead_ changes, so a refused key leaves the previous cipher
      // in place and seals nothing.
      CheckSecretKey(key);
    } else if (const int damaged = probeKey(*db_, tenant_id_, key).refused; damaged > 0) {
      damagedSealedValues().Add({}, static_cast<std::uint64_t>(damaged));
      base::Log("tenant {}: {} sealed {} tried {} not open under the proven secret key; left out as damaged",
                tenant_id_, damaged, damaged == 1 ? "value" : "values", damaged == 1 ? "does" : "do");
    }
    // Installed before the legacy passes, because sealSecret and sealBound return plaintext
    // unchanged while aead_ is empty.
    aead_.store(std::make_shared<const credential::Aead>(base::Sha256(key)));
    internals().sealLegacyWebhookSecrets();
    internals().sealLegacyIntegrationConfigs();
    internals().sealLegacyURLs();
    return;
  }
  // Throwing here leaves any installed cipher in place, so a refused key removal keeps the store
  // able to open its values.
  if (internals().hasSealedSecret()) throw errSealedNoKey;
  aead_.store(nullptr);
}

// Refuses only when no candidate opened and at least one refused. A store with no sealed values,
// or whose candidates were all skipped, accepts any key.
void Store::CheckSecretKey(std::string_view key) {
  const KeyProbeResult probe = probeKey(*db_, tenant_id_, key);
  if (!probe.opened && probe.refused > 0) throw ErrWrongSecretKey;
}

// Loads the cipher once, so this call uses a single cipher throughout even if aead_ is replaced
// meanwhile. Empty plaintext is still sealed in form 1.
std::string StoreInternal::sealSecret(std::string_view plaintext) const {
  std::shared_ptr<const credential::Aead> aead = aead_.load();
  if (!aead) return std::string(plaintext);
  return std::string(kSealedV1Prefix) + base::Base64Encode(aead->Seal(plaintext, {}));
}

// Form-2 values also fail this prefix test and come back unchanged, so form-2 text must go through
// openBound.
std::string StoreInternal::openSecret(std::string_view stored) const {
  if (!stored.starts_with(kSealedV1Prefix)) return std::string(stored);
  std::shared_ptr<const credential::Aead> aead = aead_.load();
  if (!aead) throw errNoKeyToOpen;
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV1Prefix.size()));
  if (!raw) throw errSealedBase64;
  // A value too short to hold a nonce is reported as malformed before any authentication is tried.
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead->Open(*raw, {});
}

// Unlike form 1, empty plaintext stays empty, so an unset column remains "" and hasSealedSecret
// does not count it.
std::string StoreInternal::sealBound(std::string_view table, std::string_view row, std::string_view column,
                                     std::string_view plaintext) const {
  std::shared_ptr<const credential::Aead> aead = aead_.load();
  if (!aead || plaintext.empty()) return std::string(plaintext);
  return std::string(kSealedV2Prefix) +
         base::Base64Encode(aead->Seal(plaintext, boundAssociatedData(tenant_id_, table, row, column)));
}

std::string StoreInternal::openBound(std::string_view table, std::string_view row, std::string_view column,
                                     std::string_view stored) const {
  // Anything not in form 2 goes to openSecret, so form-1 values and legacy plaintext both read
  // back through this call.
  if (!stored.starts_with(kSealedV2Prefix)) return openSecret(stored);
  std::shared_ptr<const credential::Aead> aead = aead_.load();
  if (!aead) throw errNoKeyToOpen;
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV2Prefix.size()));
  if (!raw) throw errSealedBase64;
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead->Open(*raw, boundAssociatedData(tenant_id_, table, row, column));
}

// Unlike probeKey, this has no row limit. It answers true at the first value that passes
// isSealedValue, and prefix-only text does not count.
bool StoreInternal::hasSealedSecret() {
  // Every column that may hold a sealed value, issue-tracker credentials
  // included: a store whose only sealed values are tracker tokens must not
  // open keyless either, or its trackers would fail on first use.
  static constexpr const char* kQuery =
      "SELECT secret FROM webhook_endpoints WHERE secret LIKE 'enc:v1:%' OR secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT url FROM webhook_endpoints WHERE url LIKE 'enc:v2:%' "
      "UNION ALL SELECT url FROM actions WHERE url LIKE 'enc:v2:%' "
      "UNION ALL SELECT secret FROM relay_config WHERE secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT config_json FROM webhook_endpoints WHERE config_json LIKE 'enc:v1:%' "
      "UNION ALL SELECT headers_json FROM actions WHERE headers_json LIKE 'enc:v1:%' "
      "UNION ALL SELECT body FROM actions WHERE body LIKE 'enc:v1:%' "
      "UNION ALL SELECT env_sealed FROM checks WHERE env_sealed LIKE 'enc:v2:%' "
      "UNION ALL SELECT token_sealed FROM issue_trackers WHERE token_sealed LIKE 'enc:v1:%' "
      "UNION ALL SELECT webhook_secret_sealed FROM issue_trackers WHERE webhook_secret_sealed LIKE 'enc:v1:%' "
      "UNION ALL SELECT key FROM secret_block_key WHERE key LIKE 'enc:v2:%'";
  for (const dialect::Row& r : db_->Query(kQuery)) {
    std::optional<std::string> v = r.OptText(0);
    if (v && isSealedValue(*v)) return true;
  }
  return false;
}

void StoreInternal::webhookSendConfig(std::string_view endpoint_id, std::string_view stored_url,
                                      std::string_view stored_secret, IntegrationConfig& cfg) const {
  // Fields an endpoint does not use are cleared first, so they stay cleared even when opening
  // fails.
  cfg.Token.clear();
  cfg.ChatID.clear();
  cfg.WebhookURL.clear();
  try {
    // Opened in the endpoint's own place: a secret sealed for another endpoint id fails
    // authentication.
    cfg.Secret = openBound("webhook_endpoints", endpoint_id, "secret", stored_secret);
    cfg.URL = openEndpointURL(endpoint_id, stored_url);
  } catch (const base::Error&) {
    // Both are cleared before rethrowing, so on failure cfg holds neither a URL nor a secret.
    cfg.URL.clear();
    cfg.Secret.clear();
    throw;
  }
}

std::string StoreInternal::sealURL(std::string_view table, std::string_view id, std::string_view url) const {
  // URLs with no secret in them are stored plain. openURL still reads them, because openBound
  // passes unprefixed text through.
  if (!egress::EndpointURLCarriesSecret(url)) return std::string(url);
  return sealBound(table, id, "url", url);
}

std::string StoreInternal::openURL(std::string_view table, std::string_view id, std::string_view stored) const {
  return openBound(table, id, "url", stored);
}

// Logs and returns an empty URL instead of throwing, so one value that does not open leaves the
// rest of a listing readable.
std::string StoreInternal::listedURL(std::string_view table, std::string_view noun, std::string_view id,
                                     std::string_view stored) const {
  try {
    return openURL(table, id, stored);
  } catch (const base::Error& e) {
    base::Log("tenant {}: {} {}: url does not open, listed empty: {}", tenant_id_, noun, id, e.what());
    return "";
  }
}

std::string StoreInternal::sealEndpointURL(std::string_view id, std::string_view url) const {
  // The URL is normalized before sealing, so the stored value, sealed or plain, is the normalized
  // URL.
  return sealURL("webhook_endpoints", id, egress::NormalizeEndpointURL(url));
}

std::string StoreInternal::openEndpointURL(std::string_view id, std::string_view stored) const {
  return openURL("webhook_endpoints", id, stored);
}

std::string StoreInternal::listedEndpointURL(std::string_view id, std::string_view stored) const {
  return listedURL("webhook_endpoints", "endpoint", id, stored);
}

}  // namespace vn::store
