#include "config/http_check_pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace vn::config {
namespace {

struct PemBlock {
  std::string type;
  std::string der;
};

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One line without its line feed and trailing spaces, tabs and CRs; `rest`
// becomes what follows the line feed.
std::string_view takeLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next PEM block of `data` and the text after it, stepping over text
// before it and over blocks whose frame or base64 is damaged; nullopt (and
// `data` untouched) when there is none.
std::optional<PemBlock> decodePem(std::string_view& data) {
  std::string_view rest = data;
  for (;;) {
    if (hasPrefix(rest, kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (std::size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    std::string_view type = takeLine(rest);
    if (!hasSuffix(type, kDashes)) continue;
    type.remove_suffix(kDashes.size());

    // Encapsulated headers ("Proc-Type: ...") are read past and not kept.
    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next = rest;
      std::string_view line = takeLine(next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }
    if (truncated) return std::nullopt;

    std::size_t end_index;
    std::size_t trailer_index;
    if (!headers && hasPrefix(rest, kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    std::size_t trailer_len = type.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!hasPrefix(trailer, type) || !hasSuffix(trailer, kDashes)) continue;
    std::string_view end_line_rest = after_end;
    if (!takeLine(end_line_rest).empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    }
    std::optional<std::string> der = base::Base64Decode(b64);
    if (!der) continue;

    std::string_view tail = rest.substr(end_index + kEnd.size() - 1);
    takeLine(tail);
    data = tail;
    return PemBlock{std::string(type), std::move(*der)};
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A DER certificate that is read in full, or null.
X509Ptr parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  // A refusal here is an answer, not a failure: leave no stale reason on
  // this thread's error queue for the next OpenSSL caller.
  if (!cert) ERR_clear_error();
  return cert;
}

// A DER private key (PKCS #1, PKCS #8 or SEC 1) read in full, or null.
PkeyPtr parsePrivateKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (key && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) key.reset();
  if (!key) ERR_clear_error();
  return key;
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

}  // namespace

bool pemCertificates(std::string_view text) {
  std::string_view rest = text;
  int certs = 0;
  while (std::optional<PemBlock> block = decodePem(rest)) {
    if (block->type != "CERTIFICATE" || !parseCertificate(block->der)) return false;
    ++certs;
  }
  return certs > 0 && onlySpace(rest);
}

bool pemPrivateKeyFirst(std::string_view text) {
  std::optional<PemBlock> block = decodePem(text);
  return block && hasSuffix(block->type, "PRIVATE KEY");
}

KeyPairFit keyPairFit(std::string_view certs_pem, std::string_view key_pem) {
  std::optional<std::string> leaf_der;
  while (std::optional<PemBlock> block = decodePem(certs_pem)) {
    if (block->type == "CERTIFICATE") {
      leaf_der = std::move(block->der);
      break;
    }
  }
  std::optional<std::string> key_der;
  while (std::optional<PemBlock> block = decodePem(key_pem)) {
    if (block->type == "PRIVATE KEY" || hasSuffix(block->type, " PRIVATE KEY")) {
      key_der = std::move(block->der);
      break;
    }
  }
  if (!leaf_der || !key_der) return KeyPairFit::kUnreadable;
  X509Ptr leaf = parseCertificate(*leaf_der);
  if (!leaf) return KeyPairFit::kUnreadable;
  PkeyPtr key = parsePrivateKey(*key_der);
  if (!key) return KeyPairFit::kUnreadable;
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  if (pub == nullptr) return KeyPairFit::kUnreadable;
  // 1: the same key; 0: another key; -1: another algorithm; -2: a kind
  // OpenSSL cannot compare.
  switch (EVP_PKEY_eq(pub, key.get())) {
    case 1:
      return KeyPairFit::kMatch;
    case 0:
    case -1:
      return KeyPairFit::kMismatch;
    default:
      return KeyPairFit::kUnreadable;
  }
}

}  // namespace vn::config
