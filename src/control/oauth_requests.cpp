// OAuth client metadata and authorization requests: creation, claiming,
// approval (which issues a code) and denial.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "control/control.h"
#include "control/oauth_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

// Runs the authorization side of the OAuth flow. It caches a client's metadata for a clamped
// lifetime and creates a pending request, handing back an id and a browser nonce. It lets a
// signed-in account claim the request, then consume it by approval, which issues a code, or by
// denial. Each action first passes RequestRow::admits: the nonce must hash to the stored value,
// and the request must be unconsumed, unexpired and unclaimed or claimed by the same account.
// consumeRequest repeats those conditions in SQL so only one consumer wins. Approval runs entirely
// inside one transaction.
constexpr std::int64_t kRequestLife = 600;
// A code issued on approval expires 60 seconds after issue.
constexpr std::int64_t kCodeLife = 60;
// Pending requests are unauthenticated writes: past this many, new ones wait
// for old ones to be consumed or to expire.
constexpr std::int64_t kMaxPendingRequests = 10'000;
// Bounds for a client cache entry's life: a requested max_age of 10 s is stored for 300 s, and one
// of two days for 86400 s.
constexpr std::int64_t kMinClientAge = 300;
constexpr std::int64_t kMaxClientAge = 86400;

// A request as stored.
struct RequestRow {
  OAuthRequest req;
  // SHA-256 digest of the browser nonce as stored; the nonce itself is returned only to the
  // request's creator.
  std::string nonceHash;
  // Set once the request has been approved or denied.
  std::optional<std::int64_t> consumedAt;

  // Whether `account_id`, holding the browser nonce, may act on the request
  // at `now`.
  bool admits(const std::string& browser_nonce, const std::string& account_id, std::int64_t now) const {
    // Hashes the presented nonce and compares digests in constant time.
    const bool nonce_ok = base::ConstantTimeEqual(credential::hashToken(browser_nonce), nonceHash);
    // Expiry is strict here: at now equal to ExpiresAt the request no longer admits anyone. An
    // empty AccountID means unclaimed, so any account may act on it.
    return nonce_ok && !consumedAt && now < req.ExpiresAt && (req.AccountID.empty() || req.AccountID == account_id);
  }
};

// Reads the row without checking liveness; admits does that. A missing id throws
// ErrOAuthRequestNotFound.
RequestRow readOAuthRequest(dialect::Executor& ex, const std::string& request_id) {
  std::optional<dialect::Row> r;
  try {
    r = ex.QueryOne(
        "SELECT id, client_id, redirect_uri, code_challenge, scopes, resource, state, browser_nonce_sha256, "
        "account_id, created_at, expires_at, consumed_at FROM oauth_requests WHERE id = ?",
        {request_id});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read oauth request");
  }
  if (!r) throw ErrOAuthRequestNotFound;
  RequestRow row;
  row.req.ID = r->Text(0);
  row.req.ClientID = r->Text(1);
  row.req.RedirectURI = r->Text(2);
  row.req.CodeChallenge = r->Text(3);
  row.req.Scopes = splitScopes(r->Text(4));
  row.req.Resource = r->Text(5);
  row.req.State = r->Text(6);
  row.nonceHash = r->Text(7);
  // A NULL claimant leaves AccountID empty, which admits reads as unclaimed.
  if (!r->IsNull(8)) row.req.AccountID = r->Text(8);
  row.req.CreatedAt = r->Int(9);
  row.req.ExpiresAt = r->Int(10);
  row.consumedAt = r->OptInt(11);
  return row;
}

// Consumes the request for the member: only while unconsumed, unexpired and
// unclaimed or claimed by the member, so approval and denial cannot both win.
bool consumeRequest(dialect::Executor& ex, const std::string& request_id, const std::string& account_id,
                    std::int64_t now) {
  // Also records the consumer as account_id, so a request consumed without a prior claim still
  // names who acted. Exactly one affected row means this call won.
  return ex.Exec("UPDATE oauth_requests SET consumed_at = ?, account_id = ? WHERE id = ? AND consumed_at IS NULL "
                 "AND expires_at > ? AND (account_id IS NULL OR account_id = ?)",
                 {now, account_id, request_id, now, account_id})
             .rows_affected == 1;
}

// redirect_uris is stored as a JSON array of strings; any other shape throws base::ErrJSONType
// with detail.
std::vector<std::string> decodeRedirectURIs(const std::string& text) {
  base::JsonValue list = base::ParseJSONDocument(text);
  if (list.kind() != base::JsonValue::Kind::kArray) throw base::Wrapf(base::ErrJSONType, "want a list of URIs");
  std::vector<std::string> out;
  for (const base::JsonValue& u : list.Items()) {
    if (u.kind() != base::JsonValue::Kind::kString) throw base::Wrapf(base::ErrJSONType, "want a URI");
    out.emplace_back(u.Text());
  }
  return out;
}

}  // namespace

// Encodes the URIs, clamps the lifetime and then upserts, trying an update first and inserting
// only when no row matched. It returns the client with FetchedAt and ExpiresAt filled in.
control::OAuthClient Control::CacheOAuthClient(const control::OAuthClient& client, base::Duration max_age,
                                               std::int64_t now) {
  control::OAuthClient stored = client;
  std::string uris;
  try {
    base::JsonValue list = base::JsonValue::Array();
    for (const std::string& u : client.RedirectURIs) list.Push(base::JsonValue::String(u));
    uris = base::EncodeJSON(list, base::JsonForm::kStored);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "cache oauth client");
  }
  // The duration is truncated to whole seconds before clamping.
  const std::int64_t age = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(max_age).count(), kMinClientAge, kMaxClientAge);
  stored.FetchedAt = now;
  stored.ExpiresAt = now + age;
  auto update = [&] {
    return db_
        ->Exec("UPDATE oauth_clients SET client_name = ?, redirect_uris = ?, fetched_at = ?, expires_at = ? "
               "WHERE client_id = ?",
               {stored.ClientName, uris, stored.FetchedAt, stored.ExpiresAt, stored.ClientID})
        .rows_affected;
  };
  try {
    // Zero rows updated means the client is not cached yet.
    if (update() == 0) {
      try {
        db_->Exec("INSERT INTO oauth_clients (client_id, client_name, redirect_uris, fetched_at, expires_at) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {stored.ClientID, stored.ClientName, uris, stored.FetchedAt, stored.ExpiresAt});
      } catch (const base::Error& e) {
        // Another writer inserted the client meanwhile: write over it.
        if (!dialect_->IsUniqueViolation(&e) && !isUniqueConstraint(&e)) throw;
        // The retry's row count is not checked.
        update();
      }
    }
  } catch (const base::Error& e) {
    throw base::Wrap(e, "cache oauth client");
  }
  return stored;
}

// Returns only unexpired entries. A missing, stale or unreadable entry all give nullopt.
std::optional<control::OAuthClient> Control::OAuthClient(const std::string& client_id, std::int64_t now) {
  try {
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT client_id, client_name, redirect_uris, fetched_at, expires_at FROM oauth_clients "
        "WHERE client_id = ? AND expires_at > ?",
        {client_id, now});
    if (!r) return std::nullopt;
    control::OAuthClient c;
    c.ClientID = r->Text(0);
    c.ClientName = r->Text(1);
    c.RedirectURIs = decodeRedirectURIs(r->Text(2));
    c.FetchedAt = r->Int(3);
    c.ExpiresAt = r->Int(4);
    return c;
  } catch (const base::Error& e) {
    // The front end fetches the metadata again, as for a stale entry.
    base::Log("control: read oauth client {}: {}", base::Quote(client_id), e.what());
    return std::nullopt;
  }
}

std::pair<std::string, std::string> Control::CreateOAuthRequest(const OAuthRequestParams& params, std::int64_t now) {
  // Normalising first rejects bad or empty scope lists before any database work.
  std::vector<std::string> scopes = normalizeScopes(params.Scopes);
  std::int64_t pending = 0;
  try {
    // Only unexpired, unconsumed requests count toward the cap.
    pending = db_->QueryRow("SELECT COUNT(*) FROM oauth_requests WHERE expires_at > ? AND consumed_at IS NULL", {now})
                  .Int(0);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "count oauth requests");
  }
  if (pending >= kMaxPendingRequests) throw ErrOAuthRequestsFull;
  std::string id = credential::randomHex(16);
  std::string nonce = credential::randomHex(32);
  try {
    db_->Exec("INSERT INTO oauth_requests (id, client_id, redirect_uri, code_challenge, scopes, resource, state, "
              "browser_nonce_sha256, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {id, params.ClientID, params.RedirectURI, params.CodeChallenge, joinScopes(scopes), params.Resource,
               params.State, credential::hashToken(nonce), now, now + kRequestLife});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "create oauth request");
  }
  // The caller must pass the nonce on to the browser. Only its hash is stored, so it cannot be
  // recovered later.
  return {std::move(id), std::move(nonce)};
}

OAuthRequest Control::ClaimOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                        const std::string& account_id, std::int64_t now) {
  // Every refusal in this method throws the same ErrOAuthRequestNotFound, so the caller cannot
  // tell which check failed.
  if (account_id.empty()) throw ErrOAuthRequestNotFound;
  RequestRow row = readOAuthRequest(*db_, request_id);
  if (!row.admits(browser_nonce, account_id, now)) throw ErrOAuthRequestNotFound;
  // Already claimed by this account, so no write is needed.
  if (row.req.AccountID == account_id) return row.req;
  std::int64_t changed = 0;
  try {
    // The conditional update fails if another account claimed the request, or it was consumed or
    // expired, after the read above.
    changed = db_->Exec("UPDATE oauth_requests SET account_id = ? WHERE id = ? AND account_id IS NULL "
                        "AND consumed_at IS NULL AND expires_at > ?",
                        {account_id, request_id, now})
                  .rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "claim oauth request");
  }
  if (changed != 1) throw ErrOAuthRequestNotFound;
  row.req.AccountID = account_id;
  return row.req;
}

OAuthApproval Control::ApproveOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                           const std::string& account_id, const std::string& tenant_id,
                                           const std::vector<std::string>& scopes, std::int64_t now) {
  if (account_id.empty()) throw ErrOAuthRequestNotFound;
  dialect::Tx tx = db_->Begin();
  RequestRow row = readOAuthRequest(tx, request_id);
  if (!row.admits(browser_nonce, account_id, now)) throw ErrOAuthRequestNotFound;
  // Normalisation also refuses an empty approval. Each approved scope must then be one the request
  // asked for, so approval can narrow the request but never widen it.
  std::vector<std::string> granted = normalizeScopes(scopes);
  for (const std::string& s : granted) {
    if (std::find(row.req.Scopes.begin(), row.req.Scopes.end(), s) == row.req.Scopes.end()) {
      throw base::WithDetail(ErrOAuthInvalidScope, fmt::format("{} was not requested", base::Quote(s)));
    }
  }
  // The role returned is ignored; only the checks' throws matter here.
  memberStanding(tx, account_id, tenant_id);
  // The count runs in the same transaction as the consume and the insert.
  checkGrantCap(tx, tenant_id, account_id, now);
  bool consumed = false;
  try {
    consumed = consumeRequest(tx, request_id, account_id, now);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "consume oauth request");
  }
  // Lost to a concurrent approval or denial, or the request expired between the read and this
  // update.
  if (!consumed) throw ErrOAuthRequestNotFound;
  std::string code = credential::randomHex(32);
  try {
    tx.Exec("INSERT INTO oauth_codes (code_sha256, request_id, account_id, tenant_id, client_id, scopes, "
            "code_challenge, redirect_uri, resource, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {credential::hashToken(code), request_id, account_id, tenant_id, row.req.ClientID, joinScopes(granted),
             row.req.CodeChallenge, row.req.RedirectURI, row.req.Resource, now, now + kCodeLife});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "insert oauth code");
  }
  // Nothing is committed unless every check and the code insert succeed.
  tx.Commit();
  row.req.AccountID = account_id;
  // The code is returned in clear only here; the table holds its hash.
  return {std::move(row.req), std::move(code), std::move(granted)};
}

// Uses no transaction and no member-standing check. Consuming the request is enough to stop any
// later approval.
OAuthRequest Control::DenyOAuthRequest(const std::string& request_id, const std::string& browser_nonce,
                                       const std::string& account_id, std::int64_t now) {
  if (account_id.empty()) throw ErrOAuthRequestNotFound;
  RequestRow row = readOAuthRequest(*db_, request_id);
  if (!row.admits(browser_nonce, account_id, now)) throw ErrOAuthRequestNotFound;
  bool consumed = false;
  try {
    consumed = consumeRequest(*db_, request_id, account_id, now);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "deny oauth request");
  }
  if (!consumed) throw ErrOAuthRequestNotFound;
  row.req.AccountID = account_id;
  return row.req;
}

}  // namespace vn::control
