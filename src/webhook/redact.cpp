/*
 * Strips secrets from error texts and supplies the two URL escapings used to find them. redact
 * builds one plain error from err's message, replacing each non-empty secret in its raw,
 * query-escaped and path-escaped forms in that order. Both escapers keep the unreserved bytes and
 * percent-encode every other byte byte by byte. pathEscape also keeps "$&+:=@", and queryEscape
 * turns a space into "+".
 */
#include "webhook/redact.h"

namespace vn::webhook {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// High nibble, then low nibble: 0xC3 gives "%C3".
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// The search resumes after the inserted marker, so a needle found inside "[redacted]" cannot loop
// forever. Overlapping matches are taken once: "aa" in "aaa" leaves "[redacted]a".
void replaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), kRedacted);
    at += kRedacted.size();
  }
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

base::Error redact(const base::Error& err, std::initializer_list<std::string_view> secrets) {
  std::string text = err.Message();
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    replaceAll(text, secret);
    // For a secret with no escapable bytes, both escaped forms equal the raw one and find nothing
    // left after the first pass.
    replaceAll(text, queryEscape(secret));
    replaceAll(text, pathEscape(secret));
  }
  // A fresh error on purpose: the cause chain would still hold the
  // unredacted texts.
  return base::Error(std::move(text));
}

}  // namespace vn::webhook
