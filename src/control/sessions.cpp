#include <optional>

#include "base/log.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/random.h"
#include "control/control.h"
#include "control/neighbours_internal.h"
#include "control/oauth_internal.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

constexpr std::int64_t kDay = 86400;
// Absolute life of every session, bearer or web.
constexpr std::int64_t kSessionLife = 30 * kDay;
// A web session also ends after this long without recorded activity.
constexpr std::int64_t kWebIdleLife = 7 * kDay;
// Activity is written at most this often per session.
constexpr std::int64_t kTouchSpacing = 60;
// Bytes of every server secret.
constexpr std::size_t kSecretBytes = 32;

constexpr char kBearer[] = "bearer";
constexpr char kWeb[] = "web";

std::string newSessionToken() { return "vns_" + credential::randomHex(24); }

}  // namespace

MalformedSecretError::MalformedSecretError(std::string name)
    : base::Error(fmt::format("server secret {} is malformed", base::Quote(name))), name_(std::move(name)) {}

std::string Control::CreateSession(const std::string& account_id, std::int64_t now) {
  std::string token = newSessionToken();
  db_->Exec("INSERT INTO sessions (token_sha256, account_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
            {credential::hashToken(token), account_id, now, now + kSessionLife});
  return token;
}

std::optional<control::Account> Control::SessionAccount(const std::string& token, std::int64_t now) {
  if (!sessionTokenShaped(token)) return std::nullopt;
  std::string digest = credential::hashToken(token);
  std::optional<dialect::Row> r;
  try {
    // One read for the session and its account, so that a failure anywhere
    // is a failure, never a missing account.
    r = db_->QueryOne(
        "SELECT s.expires_at, s.token_sha256, a.id, a.email, a.display_name, a.created_at FROM sessions s "
        "JOIN accounts a ON a.id = s.account_id WHERE s.token_sha256 = ? AND s.kind = ?",
        {digest, kBearer});
  } catch (const base::Error& e) {
    // An outage must not read as an ended session.
    throw base::Wrap(e, "resolve session");
  }
  if (!r || !base::ConstantTimeEqual(digest, r->Text("token_sha256"))) return std::nullopt;
  if (now >= r->Int("expires_at")) return std::nullopt;
  return control::Account{r->Text("id"), r->Text("email"), r->Text("display_name"), r->Int("created_at")};
}

void Control::DeleteSession(const std::string& token) {
  db_->Exec("DELETE FROM sessions WHERE token_sha256 = ?", {credential::hashToken(token)});
}

std::string Control::CreateWebSession(const std::string& account_id, bool persistent, std::int64_t now) {
  std::string token = newSessionToken();
  try {
    db_->Exec(
        "INSERT INTO sessions (token_sha256, account_id, created_at, expires_at, kind, persistent, last_seen_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {credential::hashToken(token), account_id, now, now + kSessionLife, kWeb, persistent, now});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "create web session");
  }
  return token;
}

std::optional<control::WebSession> Control::WebSession(const std::string& token, std::int64_t now) {
  if (!sessionTokenShaped(token)) return std::nullopt;
  std::string digest = credential::hashToken(token);
  std::optional<dialect::Row> r;
  try {
    // One read for the session and its account, as for bearer sessions: a
    // failure anywhere is a failure, never a signed-out browser.
    r = db_->QueryOne(
        "SELECT s.expires_at, s.token_sha256, s.persistent, s.last_seen_at, a.id, a.email, a.display_name, "
        "a.created_at FROM sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_sha256 = ? AND s.kind = ?",
        {digest, kWeb});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "resolve web session");
  }
  if (!r || !base::ConstantTimeEqual(digest, r->Text("token_sha256"))) return std::nullopt;
  control::WebSession ws;
  ws.TokenHash = r->Text("token_sha256");
  ws.ExpiresAt = r->Int("expires_at");
  ws.LastSeen = r->Int("last_seen_at");
  ws.Persistent = r->Int("persistent") != 0;
  if (now >= ws.ExpiresAt || now >= ws.LastSeen + kWebIdleLife) return std::nullopt;
  ws.Account = control::Account{r->Text("id"), r->Text("email"), r->Text("display_name"), r->Int("created_at")};
  return ws;
}

bool Control::WebTouchDue(const control::WebSession& session, std::int64_t now) {
  return session.LastSeen <= now - kTouchSpacing;
}

bool Control::TouchWebSession(const std::string& token_hash, std::int64_t now) {
  // The condition alone spaces the writes: concurrent requests of one
  // session need no lock, and at most one of them writes.
  try {
    return db_
               ->Exec("UPDATE sessions SET last_seen_at = ? WHERE token_sha256 = ? AND kind = ? AND last_seen_at <= ?",
                      {now, token_hash, kWeb, now - kTouchSpacing})
               .rows_affected > 0;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "touch web session");
  }
}

std::string Control::RotateWebSession(const std::string& old_token_hash, const std::string& account_id,
                                      bool persistent, std::int64_t now) {
  std::string token = CreateWebSession(account_id, persistent, now);
  // When the old row cannot be deleted the new token is not handed out; its
  // row expires unused.
  DeleteSessionHash(old_token_hash);
  return token;
}

void Control::DeleteSessionHash(const std::string& token_hash) {
  try {
    db_->Exec("DELETE FROM sessions WHERE token_sha256 = ?", {token_hash});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "delete session");
  }
}

std::int64_t Control::PruneExpiredSessions(std::int64_t now) {
  std::int64_t n = 0;
  try {
    n = db_->Exec("DELETE FROM sessions WHERE expires_at <= ? OR (kind = ? AND last_seen_at <= ?)",
                  {now, kWeb, now - kWebIdleLife})
            .rows_affected;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "prune sessions");
  }
  n += pruneOAuth(*db_, now);
  n += pruneStatusPassNonces(*db_, now);
  return n;
}

std::string Control::XSRFKey(std::int64_t now) { return serverSecret("web_xsrf_hmac", now); }

std::string Control::serverSecret(const std::string& name, std::int64_t now) { return mintSecret(name, now, false); }

std::string Control::sealedServerSecret(const std::string& name, std::int64_t now) {
  return mintSecret(name, now, true);
}

std::string Control::mintSecret(const std::string& name, std::int64_t now, bool sealed) {
  try {
    return readSecret(name);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  std::string key;
  try {
    key = base::RandomBytes(kSecretBytes);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "mint server secret {}", base::Quote(name));
  }
  std::string stored = base::HexEncode(key);
  if (sealed) stored = sealAtRest(stored);
  // When two first users race, the first stored value wins and both read it
  // back: every user of a name sees one key for the database's life.
  db_->Exec("INSERT INTO server_secrets (name, secret, created_at) VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING",
            {name, stored, now});
  return readSecret(name);
}

std::string Control::readSecret(const std::string& name) {
  std::string text = openAtRest(db_->QueryRow("SELECT secret FROM server_secrets WHERE name = ?", {name}).Text(0));
  std::optional<std::string> key = base::HexDecode(text);
  // A malformed value is never replaced: silently minting a new key would
  // invalidate everything signed with the old one.
  if (!key || key->size() < kSecretBytes) throw MalformedSecretError(name);
  return *key;
}

}  // namespace vn::control
