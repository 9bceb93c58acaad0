// Private-page passes: the portal mints a pass for a signed-in member, the
// status host spends it once for a cookie bound to that portal session, and
// the page opening reads the cookie.
#include "server/status_pass.h"

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/hex.h"
#include "base/integer.h"
#include "base/log.h"
#include "base/random.h"
#include "control/control.h"
#include "control/status_slugs.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/reply.h"
#include "server/cookies.h"
#include "server/server_internal.h"
#include "server/status_public.h"

namespace vn::server {

namespace internal {

// Prefixing the purpose keeps the key's uses apart: a MAC made for a cookie never checks out as a
// pass, and neither checks out as a session id.
std::string statusPassMAC(std::string_view key, std::string_view purpose, std::string_view text) {
  return base::HexEncode(base::HmacSha256(key, std::string(purpose) + "|" + std::string(text)));
}

std::string signStatusPass(std::string_view key, std::string_view purpose, const std::vector<std::string>& fields) {
  std::string joined;
  for (const std::string& f : fields) joined += (joined.empty() ? "" : "|") + f;
  // The base64 is made URL-safe and unpadded so the text can travel in a query string and in a
  // cookie value without escaping.
  std::string b64 = base::Base64Encode(joined + "|" + statusPassMAC(key, purpose, joined));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (b64.ends_with('=')) b64.pop_back();
  return b64;
}

std::optional<std::vector<std::string>> openStatusPass(std::string_view key, std::string_view purpose,
                                                       std::string_view text, std::size_t n, std::int64_t now) {
  // Only the URL-safe alphabet, unpadded: "=" and the standard alphabet's
  // "+" and "/" make the text invalid.
  std::string b64(text);
  // Refuses the standard alphabet and padding before mapping back, so each pass has exactly one
  // accepted spelling.
  for (char& c : b64) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A base64 length of 1 mod 4 cannot encode any bytes. Other lengths are padded back, for example
  // 10 characters get "==".
  if (b64.size() % 4 == 1) return std::nullopt;
  while (b64.size() % 4 != 0) b64 += '=';
  std::optional<std::string> plain = base::Base64Decode(b64);
  if (!plain) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every "|" and keeps empty parts, so a field that contains "|" changes the count and
  // fails the check below.
  for (;;) {
    const std::size_t bar = plain->find('|', start);
    parts.push_back(plain->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() != n + 1) return std::nullopt;
  std::optional<std::string> mac = base::HexDecode(parts.back());
  if (!mac) return std::nullopt;
  // The signed text is everything before the last "|". Its MAC is recomputed as raw bytes and
  // compared in constant time against the hex-decoded MAC that was sent.
  const std::string signed_text = plain->substr(0, plain->size() - parts.back().size() - 1);
  const std::string want = base::HmacSha256(key, std::string(purpose) + "|" + signed_text);
  if (!base::ConstantTimeEqual(*mac, want)) return std::nullopt;
  parts.pop_back();
  // The expiry is the third field in both the pass and the cookie, so `n` must be at least 3. A
  // text still opens in its expiry second: an expiry of 1000 opens at a now of 1000.
  std::optional<std::int64_t> expiry = base::ParseInteger<std::int64_t>(parts[2]);
  if (!expiry || *expiry < now) return std::nullopt;
  return parts;
}

// The pass carries a MAC of the session's stored token digest, not the digest itself, and it can
// be matched only by recomputing it with the same key.
std::string statusSessionID(std::string_view key, std::string_view token_hash) {
  return statusPassMAC(key, kSessionLabel, token_hash);
}

}  // namespace internal

namespace {

// A pass lives 60 seconds and a cookie 43200 seconds, which is 12 hours.
constexpr std::int64_t kPassLife = 60;
constexpr std::int64_t kCookieLife = 43200;
constexpr std::string_view kPassCookie = "vn_status_pass";

// Whether one of the account's live portal sessions has the session id; a
// read failure answers false.
bool statusSessionLive(control::Control& c, std::string_view key, const std::string& account_id,
                       std::string_view sid, std::int64_t now) {
  try {
    bool live = false;
    for (const std::string& hash : control::LiveWebSessionHashes(c, account_id, now)) {
      // Writing `|| live` after the comparison means every session hash is compared, with no early
      // exit on a match.
      live = base::ConstantTimeEqual(internal::statusSessionID(key, hash), sid) || live;
    }
    return live;
  } catch (const base::Error& e) {
    base::Log("status pass: {}", e.what());
    return false;
  }
}

// Serves a small page that sends the browser on to `target` by meta refresh, with a link as
// fallback. The target is HTML-escaped because it carries the query slug.
void writeStatusPassHop(http::ResponseWriter& w, std::string_view target) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
  std::string t;
  base::AppendHTMLEscaped(t, target);
  w.WriteHeader(200);
  w.Write("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Signing you in…</title>"
          "<meta http-equiv=\"refresh\" content=\"0; url=" + t + "\"></head>"
          "<body style=\"font:16px system-ui,sans-serif;max-width:40rem;margin:4rem auto;color:#555\">"
          "<p>Signing you in… <a href=\"" + t + "\">Continue</a></p></body></html>\n");
}

}  // namespace

// Finds the account a private page's cookie admits. The cookie must open under the cookie purpose
// with 4 fields (slug, account, expiry, session id), name this slug, and still match a live portal
// session of that account. Any failure answers nullopt.
std::optional<std::string> ServerInternal::statusPassAccount(const http::Request& r, std::string_view slug) {
  std::optional<std::string> cookie = requestCookie(r, kPassCookie);
  if (!cookie) return std::nullopt;
  const std::int64_t now = base::UnixSeconds(now_());
  std::string key;
  try {
    key = control::StatusPassKey(control_, now);
  } catch (const base::Error& e) {
    base::Log("status pass key: {}", e.what());
    return std::nullopt;
  }
  auto fields = internal::openStatusPass(key, internal::kCookieLabel, *cookie, 4, now);
  if (!fields || (*fields)[0] != slug) return std::nullopt;
  if (!statusSessionLive(control_, key, (*fields)[1], (*fields)[3], now)) return std::nullopt;
  return (*fields)[1];
}

void ServerInternal::handleStatusPass(http::ResponseWriter& w, http::Request& r) {
  // Passes are minted only when both a status host and a portal are configured.
  if (!statusHost_ || !portal_) return internal::writeStatusNotFound(w);
  const std::string slug = r.Query("slug").value_or("");
  const std::string hop = r.Query("hop").value_or("");
  if (!internal::validStatusSlug(slug)) return internal::writeStatusNotFound(w);
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<control::WebSession> session;
  // A session lookup that throws is logged and treated as not signed in.
  if (std::optional<std::string> token = webCookie(r)) {
    try {
      session = control_.WebSession(*token, now);
    } catch (const base::Error& e) {
      base::Log("status pass: {}", e.what());
    }
  }
  // The session is asked before the slug's owner, so an unknown slug and a
  // private page take the same road for a caller who is not signed in.
  if (!session) {
    // A second arrival, marked by hop=1, that still has no session is sent to the portal's root.
    // The first arrival gets the hop page, which comes back here with hop=1, so a visitor passes
    // through at most one hop before the portal redirect.
    if (!hop.empty()) {
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Location", PortalOrigin() + "/");
      w.WriteHeader(303);
      return;
    }
    return writeStatusPassHop(w, "/v1/web/status-pass?slug=" + slug + "&hop=1");
  }
  std::optional<std::string> tenant = control::TenantForStatusSlug(control_, slug);
  if (!tenant) return internal::writeStatusNotFound(w);
  try {
    // A suspended account and a non-member get the same not-found answer as an unknown slug.
    if (accountSuspended(session->Account.ID)) return internal::writeStatusNotFound(w);
    if (!tenantMembers(*tenant).contains(session->Account.ID)) return internal::writeStatusNotFound(w);
  } catch (const base::Error& e) {
    base::Log("status pass: members of {}: {}", *tenant, e.what());
    return internal::writeStatusNotFound(w);
  }
  std::string pass;
  try {
    const std::string key = control::StatusPassKey(control_, now);
    // Fields: slug, account, an expiry 60 seconds ahead, a random nonce that the auth step spends,
    // and the session id that ties the pass to this portal session.
    pass = internal::signStatusPass(key, internal::kPassLabel,
                                    {slug, session->Account.ID, std::to_string(now + kPassLife), base::RandomHex(16),
                                     internal::statusSessionID(key, session->TokenHash)});
  } catch (const base::Error& e) {
    base::Log("status pass: mint: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  // The pass travels to the slug's status host in the query of its /auth route.
  w.Header().Set("Location", statusHost_->URL(slug) + "/auth?t=" + pass);
  w.WriteHeader(303);
}

void ServerInternal::handleStatusAuth(http::ResponseWriter& w, http::Request& r) {
  // Auth is served only on the status host itself, never on a custom domain.
  if (!internal::onStatusHost(r) || internal::onCustomDomain(r)) return internal::writeStatusNotFound(w);
  const std::int64_t now = base::UnixSeconds(now_());
  std::string key;
  try {
    key = control::StatusPassKey(control_, now);
  } catch (const base::Error& e) {
    base::Log("status pass key: {}", e.what());
    return internal::writeStatusNotFound(w);
  }
  const std::string slug(r.PathValue("slug"));
  // The slug inside the pass must match the one in the path, so a pass cannot open a different
  // page.
  auto f = internal::openStatusPass(key, internal::kPassLabel, r.Query("t").value_or(""), 5, now);
  if (!f || (*f)[0] != slug) return internal::writeStatusNotFound(w);
  if (!statusSessionLive(control_, key, (*f)[1], (*f)[4], now)) return internal::writeStatusNotFound(w);
  // The field has already been parsed as an integer by openStatusPass, so stoll here always
  // receives a number.
  std::int64_t expiry = std::stoll((*f)[2]);
  // The nonce, with the pass's expiry, is recorded as spent, so a second use of the same pass is
  // refused with not-found.
  if (!control::ConsumeStatusPassNonce(control_, (*f)[3], expiry)) return internal::writeStatusNotFound(w);
  const std::string cookie =
      internal::signStatusPass(key, internal::kCookieLabel, {slug, (*f)[1], std::to_string(now + kCookieLife), (*f)[4]});
  w.Header().Add("Set-Cookie", std::string(kPassCookie) + "=" + cookie + "; Path=/; Max-Age=" +
                                   std::to_string(kCookieLife) + "; HttpOnly; Secure; SameSite=Lax");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  // Redirects to the page's root; the cookie is set with Path=/ on this host.
  w.Header().Set("Location", "/");
  w.WriteHeader(303);
}

}  // namespace vn::server
