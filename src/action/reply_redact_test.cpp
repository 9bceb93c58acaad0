// The credentials an action sends, echoed back by its target in every style
// echo services use, never reach the stored reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action/executor.h"
#include "base/encoding.h"
#include "base/hex.h"
#include "egress/redact.h"
#include "store/actions.h"

namespace vn::action {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Token-shaped (letters and digits, no blank, 16 bytes or more), with every
// character an escaper changes: "/", '"', "+", "&", "<", "=" and a letter
// outside ASCII.
const std::string kToken = "Q7x/Pa\"\xC3\xA9+&<s=9Zk";
// A form or query value with a blank, which forms send as "+".
const std::string kPhrase = "Q7x/Pa\"\xC3\xA9+&<s= 9Zk";

std::string lowerHexPercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%' + base::HexEncode(std::string_view(&c, 1));
    }
  }
  return out;
}

// As PHP's json_encode writes a string's inside: "\/", "\"", "\u00e9".
std::string phpJSON(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '/' || c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (s.substr(i, 2) == "\xC3\xA9") {
      out += "\\u00e9";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// As an HTML escaper writes text: references for & < > " ' and "/".
std::string htmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2F;"; break;
      default: out += c;
    }
  }
  return out;
}

// The characters of base64(`text`) that only the `size` bytes at `at`
// decide.
std::string ownBase64(const std::string& text, std::size_t at, std::size_t size) {
  const std::string encoded = base::Base64Encode(text);
  const std::size_t first = (8 * at + 5) / 6;
  const std::size_t end = 8 * (at + size) / 6;
  return encoded.substr(first, end - first);
}

// One place an action carries a credential: the action, the request as it
// goes out and the credential's text in it, and the credential as the
// target reads it.
struct Kind {
  std::string name;
  store::DueActionExecution due;
  std::string request;
  std::string sent;
  std::string read;
  // Whether `sent` is the credential itself rather than an encoding of it
  // (a base64 of the whole request holds it encoded once, not twice).
  bool plain_in_request = true;
};

store::DueActionExecution Sending(std::string url, std::map<std::string, std::string> headers = {},
                              std::string body = "") {
  store::DueActionExecution d;
  d.Method = "POST";
  d.URL = std::move(url);
  d.Headers = std::move(headers);
  d.Body = std::move(body);
  return d;
}

std::vector<Kind> Kinds() {
  const std::string host = "https://hooks.example.com";
  const std::string json_body = R"({"text":"deploy","password":"Q7x/Pa\")" "\xC3\xA9" R"(+&<s=9Zk"})";
  const std::string form_body = "text=deploy&password=" + egress::queryEscape(kPhrase);
  // The URL's password goes out as basic authorisation: "ops:" puts it one
  // byte into a 3-byte group.
  const std::string basic = base::Base64Encode("ops:" + kToken);
  return {
      {"header value", Sending(host + "/in", {{"X-Api-Key", kToken}}),
       "POST /in HTTP/1.1\r\nX-Api-Key: " + kToken + "\r\n\r\n", kToken, kToken},
      {"bearer token", Sending(host + "/in", {{"Authorization", "Bearer " + kToken}}),
       "POST /in HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n", kToken, kToken},
      {"url password", Sending("https://ops:" + egress::queryEscape(kToken) + "@hooks.example.com/in"),
       "POST /in HTTP/1.1\r\nAuthorization: Basic " + basic + "\r\n\r\n", ownBase64("ops:" + kToken, 4, kToken.size()),
       kToken, false},
      {"query value", Sending(host + "/x?token=" + egress::queryEscape(kPhrase)),
       "POST /x?token=" + egress::queryEscape(kPhrase) + " HTTP/1.1\r\n\r\n", egress::queryEscape(kPhrase), kPhrase},
      {"path token", Sending(host + "/hooks/" + egress::pathEscape(kToken)),
       "POST /hooks/" + egress::pathEscape(kToken) + " HTTP/1.1\r\n\r\n", egress::pathEscape(kToken), kToken},
      {"json body value", Sending(host + "/in", {}, json_body), "POST /in HTTP/1.1\r\n\r\n" + json_body,
       "Q7x/Pa\\\"\xC3\xA9+&<s=9Zk", kToken},
      {"form body value", Sending(host + "/in", {}, form_body), "POST /in HTTP/1.1\r\n\r\n" + form_body,
       egress::queryEscape(kPhrase), kPhrase},
  };
}

// One way a target echoes: the reply and the text in it that must not
// survive (the credential's own characters in that style).
struct Echo {
  std::string reply;
  std::string secret;
};

struct Style {
  std::string name;
  // nullopt: the style does not apply to the kind.
  std::function<std::optional<Echo>(const Kind&)> echo;
};

std::vector<Style> Styles() {
  auto around = [](std::string styled) { return Echo{"got: " + styled + " end", styled}; };
  std::vector<Style> styles = {
      {"as read", [=](const Kind& k) { return around(k.read); }},
      {"base64", [=](const Kind& k) { return around(base::Base64Encode(k.read)); }},
      {"base64url", [=](const Kind& k) { return around(base::Base64URLEncode(k.read)); }},
      {"json-escaped",
       [](const Kind& k) { return Echo{R"({"got":")" + phpJSON(k.read) + R"("} end)", phpJSON(k.read)}; }},
      {"html-escaped", [=](const Kind& k) { return around(htmlEscaped(k.read)); }},
      {"lower-case percent", [=](const Kind& k) { return around(lowerHexPercent(k.read)); }},
      {"the request as sent", [](const Kind& k) { return Echo{k.request + " end", k.sent}; }},
  };
  // The whole request base64-encoded, at each offset into a 3-byte group.
  for (std::size_t lead = 0; lead < 3; ++lead) {
    styles.push_back({"whole request base64, lead " + std::to_string(lead),
                      [lead](const Kind& k) -> std::optional<Echo> {
                        if (!k.plain_in_request) return std::nullopt;
                        const std::string text = std::string(lead, '#') + k.request;
                        const std::size_t at = text.find(k.sent);
                        EXPECT_NE(at, std::string::npos) << k.name;
                        return Echo{"data:application/octet-stream;base64," + base::Base64Encode(text) + " end",
                                    ownBase64(text, at, k.sent.size())};
                      }});
  }
  return styles;
}

TEST(RedactReplyTest, EveryEchoStyleOfEveryCredentialIsRedacted) {
  for (const Kind& kind : Kinds()) {
    for (const Style& style : Styles()) {
      SCOPED_TRACE(kind.name + ", echoed " + style.name);
      const std::optional<Echo> maybe = style.echo(kind);
      if (!maybe) continue;
      const Echo& echo = *maybe;
      ASSERT_THAT(echo.reply, HasSubstr(echo.secret));
      const std::string shown = redactReply(echo.reply, kind.due);
      EXPECT_THAT(shown, Not(HasSubstr(echo.secret))) << shown;
      EXPECT_THAT(shown, HasSubstr("[redacted]"));
      EXPECT_THAT(shown, HasSubstr(" end"));  // the rest of the reply stays
    }
  }
}

// Overlapping and adjacent forms make one "[redacted]"; text around them
// and values that are not credentials stay as they were.
TEST(RedactReplyTest, CoveredRunsBecomeOneMarkAndTheRestStays) {
  const store::DueActionExecution due = Sending("https://hooks.example.com/in?page=2", {{"X-Api-Key", "k3y-0123456789"}});
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"key=k3y-0123456789 page=2", "key=[redacted] page=2"},
      {"k3y-0123456789k3y-0123456789!", "[redacted]!"},
      {"k3y-0123456789 and k3y%2d0123456789", "[redacted] and [redacted]"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(redactReply(c.reply, due), c.want);
  }
}

// A reply made of one repeated byte against a secret of that byte: every
// position matches, and the answer is still one mark.
TEST(RedactReplyTest, ARepetitiveReplyAgainstARepetitiveSecretIsOneMark) {
  const store::DueActionExecution due = Sending("https://hooks.example.com/in", {{"X-Api-Key", std::string(4096, 'a')}});
  EXPECT_EQ(redactReply(std::string(17408, 'a'), due), "[redacted]");
}

}  // namespace
}  // namespace vn::action
