// Token signing for the push services: the APNs provider token (ES256 over
// the operator's p8 key) and the FCM OAuth assertion (RS256 over the
// service account's key), the reading of both keys, and the short hold of
// a failed minting.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "push/push_internal.h"

namespace vn::push {
namespace {

// Reads the oldest queued OpenSSL error and then empties the queue, so a later call cannot report
// a stale failure. An empty queue gives "unknown error".
std::string opensslError() {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  // ERR_error_string_n truncates the text to fit the 256-byte buffer.
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code != 0 ? std::string(buf) : std::string("unknown error");
}

// The bytes of the first PEM block, whatever its label; nullopt when none.
std::optional<std::string> firstPEMBlock(std::string_view pem) {
  // The BIO reads the caller's bytes in place, and the length is narrowed to int for OpenSSL.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A failed read leaves entries on the OpenSSL error queue. Clearing them keeps them out of a
    // later opensslError.
    ERR_clear_error();
    return std::nullopt;
  }
  // The block is copied before OpenSSL's three buffers are freed.
  std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// A PKCS#8 private key; throws ExternalError with OpenSSL's text.
Pkey parsePKCS8(const std::string& der) {
  // Decodes the DER PKCS#8 structure and converts it to an EVP_PKEY. A failure in either step
  // throws with the queued OpenSSL text.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
  if (key == nullptr) throw base::ExternalError(opensslError());
  // The returned Pkey owns the key and frees it through PkeyFree.
  return Pkey(key, PkeyFree());
}

// Uses the two-call form of EVP_DigestSign. The first call, with no buffer, reports the largest
// possible signature length. The second writes the signature, and the resize trims it to the
// length actually produced.
std::string signSHA256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    throw base::ExternalError(opensslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw base::ExternalError(opensslError());
  }
  sig.resize(len);
  return sig;
}

// JWS ES256 wants r and s as 32 bytes each, not OpenSSL's DER sequence.
std::string rawES256(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &ECDSA_SIG_free);
  if (!sig) throw base::ExternalError(opensslError());
  // r and s are each left-padded with zeros to 32 bytes, so an r of 31 bytes gets one leading zero
  // byte.
  std::string out(64, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A key on a larger curve gives halves that do not fit: refused, not cut.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + 32, 32) != 32) {
    throw base::Error("webhook: apns p8 key is not a P-256 key");
  }
  return out;
}

// Builds the JWS compact signing input: the base64url of the encoded header, a dot, and the
// base64url of the encoded claims.
std::string signingInput(const base::JsonValue& header, const base::JsonValue& claims) {
  return base64URL(encodeNote(header)) + "." + base64URL(encodeNote(claims));
}

}  // namespace

// Standard base64 with the '=' padding stripped, '+' mapped to '-' and '/' mapped to '_'. For
// example, "+/8=" becomes "-_8".
std::string base64URL(std::string_view bytes) {
  std::string s = base::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// JWT parts and push notes share this one encoding, the kReply form.
std::string encodeNote(const base::JsonValue& v) { return base::EncodeJSON(v, base::JsonForm::kReply); }

// Parses the p8 key on every call and refuses a key that is not EC. It signs an ES256 token valid
// for 900 s from now, and converts OpenSSL's DER signature to raw r||s.
std::string apnsJWT(std::string_view p8_pem, std::string_view key_id, std::string_view team_id, std::int64_t now) {
  std::optional<std::string> der = firstPEMBlock(p8_pem);
  if (!der) throw base::Error("webhook: apns p8 key is not PEM");
  Pkey key;
  try {
    key = parsePKCS8(*der);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "webhook: apns p8 key");
  }
  // This check accepts any EC key; rawES256 then refuses any curve whose r or s does not fit in 32
  // bytes.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) throw base::Error("webhook: apns p8 key is not an ECDSA key");
  using base::JsonValue;
  const std::string input =
      signingInput(JsonValue::Map({{"alg", JsonValue::String("ES256")}, {"kid", JsonValue::String(key_id)}}),
                   JsonValue::Map({{"exp", JsonValue::Int(now + 900)},
                                   {"iat", JsonValue::Int(now)},
                                   {"iss", JsonValue::String(team_id)}}));
  return input + "." + base64URL(rawES256(signSHA256(key.get(), input)));
}

// Reads the service-account JSON; a member that is not a string counts as empty. project_id,
// client_email and private_key are required. The key must be a PEM-wrapped PKCS#8 RSA key.
FCMCredential parseFCMCredential(std::string_view json) {
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(json);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "webhook: fcm service account json");
  }
  auto text = [&](std::string_view key) {
    const base::JsonValue* v = doc.Find(key);
    return v != nullptr && v->kind() == base::JsonValue::Kind::kString ? std::string(v->Text()) : std::string();
  };
  FCMCredential c{text("project_id"), text("client_email"), nullptr, text("token_uri")};
  const std::string pem = text("private_key");
  if (c.project_id.empty() || c.client_email.empty() || pem.empty()) {
    throw base::Error("webhook: fcm service account json missing project_id/client_email/private_key");
  }
  std::optional<std::string> der = firstPEMBlock(pem);
  if (!der) throw base::Error("webhook: fcm service account private_key is not PEM");
  try {
    c.private_key = parsePKCS8(*der);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "webhook: fcm service account private_key");
  }
  if (EVP_PKEY_base_id(c.private_key.get()) != EVP_PKEY_RSA) {
    throw base::Error("webhook: fcm service account private_key is not an RSA key");
  }
  // An absent token_uri falls back to the public OAuth endpoint. mintFCMAccessToken posts there
  // unless fcm_token_base is set.
  if (c.token_uri.empty()) c.token_uri = "https://oauth2.googleapis.com/token";
  return c;
}

// The assertion's aud is the credential's token_uri, and it expires an hour after now. It is
// signed RS256 with the service account key, and the signature is used as OpenSSL produces it.
std::string fcmJWTAssertion(const FCMCredential& cred, std::int64_t now) {
  using base::JsonValue;
  const std::string input =
      signingInput(JsonValue::Map({{"alg", JsonValue::String("RS256")}, {"typ", JsonValue::String("JWT")}}),
                   JsonValue::Map({{"aud", JsonValue::String(cred.token_uri)},
                                   {"exp", JsonValue::Int(now + 3600)},
                                   {"iat", JsonValue::Int(now)},
                                   {"iss", JsonValue::String(cred.client_email)},
                                   {"scope", JsonValue::String("https://www.googleapis.com/auth/firebase.messaging")}}));
  return input + "." + base64URL(signSHA256(cred.private_key.get(), input));
}

// The error stays held while now - at_ < hold_. A failure recorded at 100 with a 30 s hold is
// returned through 129 and released at 130.
const base::Error* MintFailure::Held(std::int64_t now) const {
  return err_ && now - at_ < hold_ ? &*err_ : nullptr;
}

void MintFailure::Record(const base::Error& err, std::int64_t now) {
  // The first failure after a Clear holds for kMintRetryFirst. Each later one doubles the previous
  // hold, up to kMintRetryMost.
  hold_ = err_ ? std::min(hold_ * 2, kMintRetryMost) : kMintRetryFirst;
  err_ = err;
  at_ = now;
}

void MintFailure::Clear() {
  err_.reset();
  // Resetting the hold makes the next failure start again at kMintRetryFirst.
  hold_ = 0;
}

}  // namespace vn::push
