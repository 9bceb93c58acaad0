/*
 * Table-driven tests of TargetHost, ContactedHosts and parseURL. Each row runs under SCOPED_TRACE
 * with its input, so a failing row names itself. Parameters are written as JSON text and turned
 * into CheckParams by With.
 */
#include "config/check_target.h"

#include <gtest/gtest.h>

#include <string>

#include "config/check_testing.h"

namespace vn::config {
namespace check_target_test {

// Passes the JSON object text to the shared testing::Params helper.
CheckParams With(std::string_view text) { return testing::Params(text); }

// Each row expects either a host or an error text, never both. Rows expecting neither are inputs
// TargetHost leaves alone: domainexpiry (target kind none), hostmetrics, an unknown kind, a number
// and an empty string.
TEST(TargetHost, Table) {
  // For dnscheck, "2001:db8::53" fails the split with kOther, but port 53 exists and any failure
  // may fall back, so the whole value is the host. "[::1]:5353" splits normally to "::1".
  struct Case {
    const char* kind;
    const char* with;
    std::optional<std::string> host;
    std::string error;
  } cases[] = {
      {"tcpcheck", R"({"address":"db.internal:5432"})", "db.internal", ""},
      {"tcpcheck", R"({"address":"db.internal"})", std::nullopt, "with.address must be host:port"},
      {"tcpcheck", R"({"address":"[2001:db8::1]:80"})", "2001:db8::1", ""},
      {"tcpcheck", R"({"address":":53"})", std::nullopt, "with.address must name a host"},
      {"tcpcheck", R"({"address":"h:"})", "h", ""},  // the port is the kind validator's business
      {"dnscheck", R"({"name":"x","resolver":"2001:db8::53"})", "2001:db8::53", ""},
      {"dnscheck", R"({"name":"x","resolver":"[2001:db8::53]"})", "2001:db8::53", ""},
      {"dnscheck", R"({"name":"x","resolver":"1.1.1.1"})", "1.1.1.1", ""},
      {"dnscheck", R"({"name":"x","resolver":"[::1]:5353"})", "::1", ""},
      {"dnscheck", R"({"name":"x","resolver":"[]"})", std::nullopt, "with.resolver must name a host"},
      {"tlscert", R"({"address":"example.com"})", "example.com", ""},
      {"sshcheck", R"({"address":"2001:db8::22"})", std::nullopt,
       "with.address must be host:port or a bare host; an IPv6 literal needs brackets, as in [2001:db8::1]"},
      {"sshcheck", R"({"address":"bastion"})", "bastion", ""},
      {"sshcheck", R"({"address":"[2001:db8::22]"})", "2001:db8::22", ""},
      {"sshcheck", R"({"address":"bastion:2222"})", "bastion", ""},
      // "]" not followed by the port's colon counts as a missing port, so the
      // bracket-trimmed text is taken whole (the resolver then refuses it).
      {"sshcheck", R"({"address":"[a]b:22"})", "a]b:22", ""},
      {"sshcheck", R"({"address":"[a]:b:22"})", std::nullopt,
       "with.address must be host:port or a bare host; an IPv6 literal needs brackets, as in [2001:db8::1]"},
      {"websocket", R"({"url":"wss://[2001:db8::1]:8443/x"})", "2001:db8::1", ""},
      {"httpcheck", R"({"url":"https://user:pw@Example.com:8443/p?q#f"})", "Example.com", ""},
      {"httpcheck", R"({"url":"/relative"})", std::nullopt, "with.url must be an absolute URL with a host"},
      {"httpcheck", R"({"url":"https://"})", std::nullopt, "with.url must be an absolute URL with a host"},
      {"httpcheck", R"({"url":"https://a b/"})", std::nullopt, "with.url must be an absolute URL with a host"},
      {"httpcheck", R"({"url":"http://h:8x/"})", std::nullopt, "with.url must be an absolute URL with a host"},
      {"httpcheck", R"({"url":"mailto:a@b"})", std::nullopt, "with.url must be an absolute URL with a host"},
      {"icmpping", R"({"host":"10.0.0.1"})", "10.0.0.1", ""},
      {"domainexpiry", R"({"domain":"example.com"})", std::nullopt, ""},
      {"hostmetrics", "{}", std::nullopt, ""},
      {"nosuchkind", R"({"url":"http://x"})", std::nullopt, ""},
      {"tcpcheck", R"({"address":5432})", std::nullopt, ""},
      {"tcpcheck", R"({"address":""})", std::nullopt, ""},
  };
  // got.host and c.host are both optionals, so a row expecting nullopt also fails when a host
  // comes back.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.with);
    TargetResult got = TargetHost(c.kind, With(c.with));
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.error, c.error);
  }
}

// The token endpoint of an OAuth HTTP check receives the client secret, so
// it is among the hosts screened before the check is saved.
TEST(ContactedHosts, IncludesTheOAuthTokenHost) {
  ContactedHostList got = ContactedHosts(
      "httpcheck", With(R"({"url":"https://api.example.com/x","auth":"oauth_client_credentials",
                            "oauth_token_url":"https://169.254.169.254:443/token"})"));
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.hosts.size(), 2u);
  EXPECT_EQ(got.hosts[0].field, "with.url");
  EXPECT_EQ(got.hosts[0].host, "api.example.com");
  EXPECT_EQ(got.hosts[1].field, "with.oauth_token_url");
  EXPECT_EQ(got.hosts[1].host, "169.254.169.254");

  // This row has no auth parameter and still fails: "token-service" has no scheme and no
  // authority, so urlTarget finds no host.
  ContactedHostList bad = ContactedHosts(
      "httpcheck", With(R"({"url":"https://api.example.com/x","oauth_token_url":"token-service"})"));
  EXPECT_EQ(bad.error, "with.oauth_token_url must be an absolute URL with a host");

  // Only httpcheck reads oauth_token_url, so a tcpcheck carrying one lists just its target.
  ContactedHostList plain = ContactedHosts("tcpcheck", With(R"({"address":"h:1","oauth_token_url":"http://x"})"));
  ASSERT_EQ(plain.hosts.size(), 1u);
  EXPECT_EQ(plain.hosts[0].host, "h");

  // synthetic has no target, so both the host list and the error stay empty.
  EXPECT_TRUE(ContactedHosts("synthetic", With(R"({"steps":[]})")).hosts.empty());
}

// Fields a row omits expect empty scheme, hostname and port and no user. Failing rows give only
// the input and false.
TEST(ParseURL, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme = "";
    const char* hostname = "";
    const char* port = "";
    bool user = false;
  } cases[] = {
      {"HTTPS://Host.example:8443/a", true, "https", "Host.example", "8443"},
      {"ws://[::1]/", true, "ws", "::1"},
      {"ws://[fe80::1%25eth0]:1/", true, "ws", "fe80::1%eth0", "1"},
      {"http://u:p@h/", true, "http", "h", "", true},
      {"http://u@h@g/", true, "http", "g", "", true},
      {"http://h:/", true, "http", "h", ""},
      {"//h/x", true, "", "h"},
      {"///x", true, "", ""},
      {"x:y", true, "x", ""},
      {"http://h%41/", false},
      {"http://h%c3%a9/", true, "http", "h\xc3\xa9"},
      {"http://[::1/", false},
      {"http://h:1:2/", true, "http", "h:1", "2"},  // only the last colon starts a port
      {"http://u{@h/", false},
      {":x", false},
      {"a:b/c", true, "a", ""},
      {"1a:b", false},  // no scheme, and a colon in the first segment
      {"http://h/%zz", false},
      {"http://h/#%zz", false},
      {"http://h/\x01", false},
      {"http://h/?%zz", true, "http", "h"},  // the query is not decoded here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<URLParts> u = parseURL(c.in);
    // A mismatch in success ends the test at that row, before any part is compared.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->has_user, c.user);
  }
}

}  // namespace check_target_test
}  // namespace vn::config
