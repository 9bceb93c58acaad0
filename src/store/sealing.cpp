#include "store/sealing.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "dialect/database.h"
#include "egress/endpoint_urls.h"
#include "obs/registry.h"
#include "store/integration_config.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error errSealedNoKey = base::Error::Sentinel(
    "store: sealed secrets already present but no secret key configured; refusing to fall back to plaintext");
const base::Error errNoKeyToOpen = base::Error::Sentinel("store: encrypted secret but no key configured");
const base::Error errBoundSecretMalformed = base::Error::Sentinel("store: sealed secret too short");
const base::Error errSealedBase64 = base::Error::Sentinel("store: sealed secret is not valid base64");
const base::Error errSealedAuth = base::Error::Sentinel("store: sealed secret failed authentication");
const base::Error ErrWrongSecretKey =
    base::Error::Sentinel("store: secret key does not match the key this data was sealed under");

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

// The domain label that opens the associated data of bound values: 19
// printable characters and a NUL, 20 bytes. Changing it unseals every bound
// value ever written.
constexpr std::string_view kBoundLabel{"vigilnest-sealed-v2\0", 20};
static_assert(kBoundLabel.size() == 20);

// The associated data and the plaintext of key checks: a label of their own,
// so no sealed secret can pass for a key check or the other way round. The
// plaintext is four bytes so that a check is exactly 32 bytes.
constexpr std::string_view kKeyCheckLabel = "vigilnest-key-check";
constexpr std::string_view kKeyCheckPlaintext = "vnkc";

// Sealed values tried by CheckSecretKey: a few suffice, since one that opens
// proves the key.
constexpr int kKeyProbeValues = 16;

// OpenSSL's newest reason as an Error; clears the thread's queue.
base::Error openSSLError(std::string_view op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown OpenSSL failure";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Wrapf(base::ExternalError(buf), "store: {}", op);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// "enc:v2:" associated data: label, tenant, NUL, table, NUL, row, NUL,
// column. No length fields: the NULs separate, and none of the parts holds
// one (tenant IDs are hex, the others code constants or row keys).
std::string boundAssociatedData(std::string_view tenant, std::string_view table, std::string_view row,
                                std::string_view column) {
  std::string ad;
  ad.reserve(kBoundLabel.size() + tenant.size() + table.size() + row.size() + column.size() + 3);
  ad.append(kBoundLabel).append(tenant).push_back('\0');
  ad.append(table).push_back('\0');
  ad.append(row).push_back('\0');
  ad.append(column);
  return ad;
}

// What probeKey found: how many sealed values failed authentication before
// one opened (all it tried when none did), and whether one opened.
struct KeyProbeResult {
  int refused = 0;
  bool opened = false;
};

const obs::Counter& damagedSealedValues() {
  static const obs::Counter counter = obs::Default().NewCounter(
      "vigilnest_sealed_values_damaged_total",
      "Sealed values that did not open under the proven secret key when a tenant store was opened.");
  return counter;
}

}  // namespace

namespace internal {

// AES-256-GCM under one key. Immutable; each operation uses its own
// context, so one Aead serves any number of threads.
class Aead {
 public:
  // `key` is 32 bytes. Throws "store: aes-256-gcm: ..." when the library
  // has no such cipher.
  explicit Aead(std::string_view key) {
    assert(key.size() == kKeySize);
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher_ == nullptr) throw openSSLError("aes-256-gcm");
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~Aead() {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_free(cipher_);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // nonce || ciphertext || tag.
  std::string Seal(std::string_view plaintext, std::string_view ad) const {
    std::string nonce = base::RandomBytes(kNonceSize);
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::string out = nonce;
    out.resize(kNonceSize + plaintext.size() + kTagSize);
    auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_, key_.data(), bytes(nonce), nullptr) != 1 ||
        (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(ad), int(ad.size())) != 1) ||
        (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plaintext), int(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), ct + plaintext.size()) != 1) {
      throw openSSLError("seal");
    }
    return out;
  }

  // The plaintext of nonce || ciphertext || tag; errSealedAuth when the tag
  // does not verify (wrong key, other associated data, damaged bytes).
  std::string Open(std::string_view sealed, std::string_view ad) const {
    if (sealed.size() < kNonceSize + kTagSize) throw errSealedAuth;
    std::string_view nonce = sealed.substr(0, kNonceSize);
    std::string_view ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    std::string out(ct.size(), '\0');
    auto* pt = reinterpret_cast<unsigned char*>(out.data());
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_, key_.data(), bytes(nonce), nullptr) != 1 ||
        (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(ad), int(ad.size())) != 1) ||
        (!ct.empty() && EVP_DecryptUpdate(ctx.get(), pt, &len, bytes(ct), int(ct.size())) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1) {
      throw openSSLError("open");
    }
    if (EVP_DecryptFinal_ex(ctx.get(), pt + ct.size(), &len) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(out.data(), out.size());
      throw errSealedAuth;
    }
    return out;
  }

 private:
  EVP_CIPHER* cipher_ = nullptr;
  std::array<unsigned char, kKeySize> key_{};
};

}  // namespace internal

namespace {

// Tries `key` on the store's first sealed values, at most kKeyProbeValues,
// until one opens. Throws the database error.
KeyProbeResult probeKey(dialect::Database& db, std::string_view tenant_id, std::string_view key) {
  // Form-2 candidates carry what rebuilds their associated data; form-1
  // ones need none. Issue-tracker credentials count here too.
  static constexpr const char* kQuery =
      "SELECT CAST('webhook_endpoints' AS TEXT), id, CAST('' AS TEXT), CAST('secret' AS TEXT), secret "
      "FROM webhook_endpoints WHERE secret LIKE 'enc:v1:%' OR secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT 'webhook_endpoints', id, '', 'url', url FROM webhook_endpoints WHERE url LIKE 'enc:v2:%' "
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
  internal::Aead aead(base::Sha256(key));
  KeyProbeResult out;
  for (const dialect::Row& r : db.Query(kQuery, {static_cast<std::int64_t>(kKeyProbeValues)})) {
    std::optional<std::string> v = r.OptText(4);
    if (!v || !isSealedValue(*v)) continue;
    std::optional<std::string> raw = base::Base64Decode(std::string_view(*v).substr(kSealedV1Prefix.size()));
    if (!raw) continue;
    std::string ad;
    if (v->starts_with(kSealedV2Prefix)) {
      std::string row = r.Text(1);
      // A check's row identity: "<project length>:<project>/<name>".
      if (r.Text(0) == "checks") row = fmt::format("{}:{}/{}", row.size(), row, r.Text(2));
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

bool isSealedValue(std::string_view value) {
  if (!HasReservedSecretPrefix(value)) return false;
  std::optional<std::string> raw = base::Base64Decode(value.substr(kSealedV1Prefix.size()));
  return raw && raw->size() > kNonceSize + kTagSize - 1;
}

bool HasReservedSecretPrefix(std::string_view value) {
  return value.starts_with(kSealedV1Prefix) || value.starts_with(kSealedV2Prefix);
}

bool IsSealedWithoutKey(const base::Error& err) { return err.Is(errSealedNoKey); }

std::string SealKeyCheck(std::string_view key) {
  return internal::Aead(base::Sha256(key)).Seal(kKeyCheckPlaintext, kKeyCheckLabel);
}

bool KeyCheckOpens(std::string_view key, std::string_view check) {
  try {
    return internal::Aead(base::Sha256(key)).Open(check, kKeyCheckLabel) == kKeyCheckPlaintext;
  } catch (const base::Error& e) {
    if (e.Is(errSealedAuth)) return false;
    throw;
  }
}

SecretSealer::SecretSealer(std::string_view key) : aead_(std::make_unique<const internal::Aead>(base::Sha256(key))) {}

SecretSealer::~SecretSealer() = default;

std::string SecretSealer::Seal(std::string_view plaintext) const {
  return std::string(kSealedV1Prefix) + base::Base64Encode(aead_->Seal(plaintext, {}));
}

std::string SecretSealer::Open(std::string_view stored) const {
  if (!stored.starts_with(kSealedV1Prefix)) return std::string(stored);
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV1Prefix.size()));
  if (!raw) throw errSealedBase64;
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead_->Open(*raw, {});
}

void Store::SetSecretKey(std::string_view key, KeyProof proof) {
  if (!key.empty()) {
    // Before anything is sealed: a mistyped key must not seal the legacy
    // plaintext below under itself. A key the control database proved is
    // not in doubt, and values that refuse it are damaged: one of them must
    // not keep the whole tenant from opening.
    if (proof == KeyProof::kProbe) {
      CheckSecretKey(key);
    } else if (const int damaged = probeKey(*db_, tenant_id_, key).refused; damaged > 0) {
      damagedSealedValues().Add({}, static_cast<std::uint64_t>(damaged));
      base::Log("tenant {}: {} sealed {} tried {} not open under the proven secret key; left out as damaged",
                tenant_id_, damaged, damaged == 1 ? "value" : "values", damaged == 1 ? "does" : "do");
    }
    aead_.store(std::make_shared<const internal::Aead>(base::Sha256(key)));
    internals().sealLegacyWebhookSecrets();
    internals().sealLegacyIntegrationConfigs();
    internals().sealLegacyEndpointURLs();
    return;
  }
  if (internals().hasSealedSecret()) throw errSealedNoKey;
  aead_.store(nullptr);
}

void Store::CheckSecretKey(std::string_view key) {
  const KeyProbeResult probe = probeKey(*db_, tenant_id_, key);
  if (!probe.opened && probe.refused > 0) throw ErrWrongSecretKey;
}

std::string StoreInternal::sealSecret(std::string_view plaintext) const {
  std::shared_ptr<const internal::Aead> aead = aead_.load();
  if (!aead) return std::string(plaintext);
  return std::string(kSealedV1Prefix) + base::Base64Encode(aead->Seal(plaintext, {}));
}

std::string StoreInternal::openSecret(std::string_view stored) const {
  if (!stored.starts_with(kSealedV1Prefix)) return std::string(stored);
  std::shared_ptr<const internal::Aead> aead = aead_.load();
  if (!aead) throw errNoKeyToOpen;
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV1Prefix.size()));
  if (!raw) throw errSealedBase64;
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead->Open(*raw, {});
}

std::string StoreInternal::sealBound(std::string_view table, std::string_view row, std::string_view column,
                                     std::string_view plaintext) const {
  std::shared_ptr<const internal::Aead> aead = aead_.load();
  if (!aead || plaintext.empty()) return std::string(plaintext);
  return std::string(kSealedV2Prefix) +
         base::Base64Encode(aead->Seal(plaintext, boundAssociatedData(tenant_id_, table, row, column)));
}

std::string StoreInternal::openBound(std::string_view table, std::string_view row, std::string_view column,
                                     std::string_view stored) const {
  if (!stored.starts_with(kSealedV2Prefix)) return openSecret(stored);
  std::shared_ptr<const internal::Aead> aead = aead_.load();
  if (!aead) throw errNoKeyToOpen;
  std::optional<std::string> raw = base::Base64Decode(stored.substr(kSealedV2Prefix.size()));
  if (!raw) throw errSealedBase64;
  if (raw->size() < kNonceSize) throw errBoundSecretMalformed;
  return aead->Open(*raw, boundAssociatedData(tenant_id_, table, row, column));
}

bool StoreInternal::hasSealedSecret() {
  // Every column that may hold a sealed value, issue-tracker credentials
  // included: a store whose only sealed values are tracker tokens must not
  // open keyless either, or its trackers would fail on first use.
  static constexpr const char* kQuery =
      "SELECT secret FROM webhook_endpoints WHERE secret LIKE 'enc:v1:%' OR secret LIKE 'enc:v2:%' "
      "UNION ALL SELECT url FROM webhook_endpoints WHERE url LIKE 'enc:v2:%' "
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
  cfg.Token.clear();
  cfg.ChatID.clear();
  cfg.WebhookURL.clear();
  try {
    cfg.Secret = openBound("webhook_endpoints", endpoint_id, "secret", stored_secret);
    cfg.URL = openEndpointURL(endpoint_id, stored_url);
  } catch (const base::Error&) {
    cfg.URL.clear();
    cfg.Secret.clear();
    throw;
  }
}

std::string StoreInternal::sealEndpointURL(std::string_view id, std::string_view url) const {
  std::string normal = egress::NormalizeEndpointURL(url);
  if (!egress::EndpointURLCarriesSecret(normal)) return normal;
  return sealBound("webhook_endpoints", id, "url", normal);
}

std::string StoreInternal::openEndpointURL(std::string_view id, std::string_view stored) const {
  return openBound("webhook_endpoints", id, "url", stored);
}

std::string StoreInternal::listedEndpointURL(std::string_view id, std::string_view stored) const {
  try {
    return openEndpointURL(id, stored);
  } catch (const base::Error& e) {
    base::Log("tenant {}: endpoint {}: url does not open, listed empty: {}", tenant_id_, id, e.what());
    return "";
  }
}

}  // namespace vn::store
