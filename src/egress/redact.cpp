#include "egress/redact.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "egress/client.h"
#include "egress/endpoint_urls.h"

namespace vn::egress {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// A byte that runs on with its neighbours into one word: an ASCII letter,
// digit or underscore, or any byte of a multi-byte UTF-8 sequence.
bool wordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Replaces every occurrence of `needle` in `text` that stands as a whole
// token: an edge of the needle that is a word byte must not touch another
// word byte of the text.
void replaceTokens(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  const bool open_start = wordByte(needle.front());
  const bool open_end = wordByte(needle.back());
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    const std::size_t end = at + needle.size();
    const bool joined_before = open_start && at > 0 && wordByte(text[at - 1]);
    const bool joined_after = open_end && end < text.size() && wordByte(text[end]);
    if (joined_before || joined_after) {
      ++at;
      continue;
    }
    text.replace(at, needle.size(), kRedacted);
    at += kRedacted.size();
  }
}

std::string_view view(boost::core::string_view s) { return std::string_view(s.data(), s.size()); }

void addForms(std::vector<std::string>& forms, std::string_view s) {
  if (s.empty()) return;
  forms.emplace_back(s);
  forms.push_back(queryEscape(s));
  forms.push_back(pathEscape(s));
}

// The forms of an http or https URL beyond the text given: the ones the
// client may quote, and its parts that are credentials of their own.
void addURLForms(std::vector<std::string>& forms, std::string_view secret) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(secret);
  if (!parsed || !parsed->has_authority()) return;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::LowerASCII(view(u.scheme()));
  if (scheme != "http" && scheme != "https") return;
  addForms(forms, NormalizeEndpointURL(secret));
  if (std::optional<std::string> sent = RequestURL(secret)) addForms(forms, *sent);
  if (u.has_userinfo()) {
    addForms(forms, view(u.encoded_userinfo()));
    addForms(forms, u.userinfo());
  }
  if (u.has_password()) {
    addForms(forms, view(u.encoded_password()));
    addForms(forms, u.password());
  }
  // A query value is a token's usual place; a bare key ("?s3cret") is one
  // itself.
  for (const boost::urls::param_pct_view p : u.encoded_params()) {
    if (p.has_value) {
      addForms(forms, view(p.value));
      addForms(forms, p.value.decode());
    } else {
      addForms(forms, view(p.key));
      addForms(forms, p.key.decode());
    }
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
  std::vector<std::string> forms;
  for (std::string_view secret : secrets) {
    addForms(forms, secret);
    addURLForms(forms, secret);
  }
  // Longest first: a whole URL goes before the query value inside it, so
  // the error says "[redacted]" once where the URL stood.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::string text = err.Message();
  for (const std::string& form : forms) replaceTokens(text, form);
  // A fresh error on purpose: the cause chain would still hold the
  // unredacted texts.
  return base::Error(std::move(text));
}

}  // namespace vn::egress
