// Incident reports on the real daemon, on both engines: creation with its
// refusals, entries by role, publishing and link rotation, an incident on a
// public status page, the public page with its headers and its view
// password, and Markdown that would render past its cap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The whole header line, trailing CRLF included, must match exactly, so adding, dropping or
// reordering any directive fails every test that calls ExpectPageHeaders. The prompt test expects
// a different policy, with "sandbox allow-forms" and images from data: only.
constexpr char kCSP[] =
    "Content-Security-Policy: sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src https: data:; "
    "frame-ancestors 'none'\r\n";

// Test fixture that extends IngestDaemon with a second user who holds the responder role. Tests
// use that user's API key to check role rules against key_, which is able to post public entries
// and so holds member role or above.
class Reports : public IngestDaemon {
 protected:
  // The daemon is told to take the client address from the X-Real-Ip header. Public and the
  // browser lambdas rely on this to make each request appear to come from a chosen client.
  Reports() { extra_args_ = {"--client-ip-header", "X-Real-Ip"}; }
  void SetUp() override {
    IngestDaemon::SetUp();
    // An ASSERT inside the base SetUp only returns from that call, so this check stops the setup
    // from sending requests when the base setup skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // The owner's session invites a new email address with the responder role. The reply carries
    // the invite token that is redeemed below.
    const std::string invite = Send("POST", "/v1/tenants/" + tid_ + "/invites",
                                    R"({"email":"r@example.com","role":"responder"})", session_);
    ASSERT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
    const std::string signup = Send("POST", "/v1/signup", R"({"email":"r@example.com","password":"correct-horse"})", "");
    // The new user's session token is captured from the signup reply. If signup failed, this is
    // empty and the redeem assertion below fails.
    const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    // Redeeming the 48-hex invite token with the new session makes that user a responder in tid_.
    ASSERT_THAT(Send("POST", "/v1/invites/" + CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re") + "/redeem",
                     "", session),
                StartsWith("HTTP/1.1 200"));
    // The new user mints a tenant key under their own session, so the key acts with the responder
    // role.
    responder_key_ = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session),
                                   R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    // An empty capture means the key reply did not match the expected vnk_ token shape.
    ASSERT_FALSE(responder_key_.empty());
  }
  // A request to the public page from `client` (the trusted header's address).
  std::string Public(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& client = "192.0.2.10") {
    // The raw request carries the chosen client address. It is always sent with the
    // application/json type, so form posts use their own lambdas below.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nX-Real-Ip: " + client + "\r\n";
    // A GET carries no body headers. With an empty body, nothing follows the blank line.
    if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return HttpExchange(port_, req + "\r\n" + body);
  }
  // Only the reply head is searched, so text in the body can never satisfy these header checks.
  void ExpectPageHeaders(const std::string& reply) {
    EXPECT_THAT(ReplyHead(reply), HasSubstr(kCSP)) << reply;
    EXPECT_THAT(ReplyHead(reply), HasSubstr("Referrer-Policy: no-referrer\r\n"));
    EXPECT_THAT(ReplyHead(reply), HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  }
  // Thin wrapper that puts the acting key at every call site, so the role behind each entry is
  // visible.
  std::string Entry(const std::string& path, const std::string& body, const std::string& key) {
    return Send("POST", path, body, key);
  }

  // Set in SetUp. It is a key with the responder role, used where a test needs a request to be
  // refused or allowed by role.
  std::string responder_key_;
};

TEST_P(Reports, CreateRefusalsAndNumbering) {
  // A second project, "api", is set up with a rule and an ingest source. An event there raises an
  // alert that belongs to a project other than web.
  ASSERT_THAT(Send("POST", "/v1/projects", R"({"name":"api"})", key_), StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Send("POST", "/v1/projects/api/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string api_token = CaptureInBody(Send("POST", "/v1/projects/api/sources", R"({"name":"svc"})", key_),
                                              R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
  // Level 500 passes the rule's min_level of 400, so the event raises an alert in api.
  ASSERT_THAT(HttpExchange(port_, IngestRequest(R"({"message":"elsewhere","level":500})", api_token)),
              StartsWith("HTTP/1.1 2"));
  std::string other_alert;
  // The loop keeps the id of the last pulled alert from project api.
  for (const PulledAlert& a : Alerts()) {
    if (a.project == "api") other_alert = a.id;
  }
  ASSERT_FALSE(other_alert.empty());

  // There are three refusals. Asking for the status page with no public entry gives 409. An alert
  // from another project gives 422 as unknown, even though the alert exists. A 7-byte password,
  // one byte under the minimum of 8, gives 400.
  struct Case {
    std::string body, status, text;
  } cases[] = {
      {R"({"title":"x","status_page":true})", "409", "write a public update first: only public entries leave the team"},
      {R"({"title":"x","alert_id":")" + other_alert + "\"}", "422", "unknown alert_id"},
      {R"({"title":"x","view_password":"1234567"})", "400", "view_password must be between 8 and 72 bytes"},
  };
  for (const Case& c : cases) {
    const std::string reply = Send("POST", "/v1/projects/web/reports", c.body, key_);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status)) << c.body << "\n" << reply;
    EXPECT_THAT(ReplyBody(reply), HasSubstr(c.text)) << c.body;
  }
  // Counting after all three cases shows that none of the refused creates left a row behind.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM reports"), 0) << "a refused create stores nothing";

  // One incident is opened first. The listing then shows the report as INC-2, which proves that a
  // report made through the project route is numbered in the same sequence as incidents.
  ASSERT_THAT(Send("POST", "/v1/incidents", R"({"title":"first"})", key_), StartsWith("HTTP/1.1 201"));
  const std::string created = Send("POST", "/v1/projects/web/reports", R"({"title":"x"})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  // The pattern is anchored at both ends, so the create reply must hold exactly a 32-hex id and a
  // 36-character public_uuid and nothing else.
  EXPECT_FALSE(CaptureInBody(created, R"re(^\{"id":"([0-9a-f]{32})","public_uuid":"[0-9a-f-]{36}"\}\s*$)re").empty())
      << created;
  const std::string listed = Send("GET", "/v1/incidents", "", key_);
  EXPECT_THAT(ReplyBody(listed), HasSubstr(R"("reference":"INC-2")")) << listed;
}

TEST_P(Reports, EntriesPublishingAndThePublicPage) {
  const std::string opened = Send("POST", "/v1/incidents", R"({"title":"A & B <i>down</i>","project":"web"})", key_);
  ASSERT_THAT(opened, StartsWith("HTTP/1.1 201")) << opened;
  // This is incident 1 because it is the first incident in this test's tenant.
  const std::string entries = "/v1/incidents/1/entries";
  // A responder may not post a public entry, but may post an entry with no visibility field, which
  // stays off the public page.
  EXPECT_THAT(Entry(entries, R"({"content_md":"hi","visibility":"public"})", responder_key_),
              AllOf(StartsWith("HTTP/1.1 403"), HasSubstr("a public incident update needs member role or above")));
  EXPECT_THAT(Entry(entries, R"({"content_md":"internal secret note"})", responder_key_),
              StartsWith("HTTP/1.1 201"));
  // Publishing is still refused while the only entry is the internal one, so internal entries do
  // not count as a public update.
  EXPECT_THAT(Send("PUT", "/v1/incidents/1/publish", R"({"status_page":true})", key_),
              AllOf(StartsWith("HTTP/1.1 409"), HasSubstr("write a public update first")));
  // The public entry holds a script tag and a javascript: link target. Both must be gone from the
  // stored HTML and from the page.
  const std::string pub = Entry(
      entries, R"j({"content_md":"**Fixed** <script>alert(1)</script> [x](javascript:alert(1))","visibility":"public"})j",
      key_);
  ASSERT_THAT(pub, StartsWith("HTTP/1.1 201")) << pub;
  // The publish reply returns the whole report. The loop checks every entry's rendered HTML, the
  // internal one included.
  const std::string shared = Send("PUT", "/v1/incidents/1/publish", R"({"share_link":true})", key_);
  ASSERT_THAT(shared, StartsWith("HTTP/1.1 200")) << shared;
  EXPECT_THAT(ReplyBody(shared), HasSubstr(R"("share_link":true)"));
  const base::JsonValue answer = base::ParseJSONDocument(ReplyBody(shared));
  for (const base::JsonValue& e : answer.Find("entries")->Items()) {
    const std::string html(e.Find("content_html")->Text());
    EXPECT_THAT(html, Not(HasSubstr("<script"))) << html;
    EXPECT_THAT(html, Not(HasSubstr("javascript:"))) << html;
  }
  const std::string uuid = CaptureInBody(shared, R"re("public_uuid":"([0-9a-f-]{36})")re");
  ASSERT_FALSE(uuid.empty());

  const std::string page = Public("GET", "/public/reports/" + uuid, "");
  ASSERT_THAT(page, StartsWith("HTTP/1.1 200")) << page;
  ExpectPageHeaders(page);
  EXPECT_THAT(ReplyHead(page), HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  // The open page sends no Cache-Control header. In contrast, every reply from the password route
  // carries no-store.
  EXPECT_THAT(ReplyHead(page), Not(HasSubstr("Cache-Control")));
  EXPECT_THAT(ReplyBody(page), HasSubstr("<h1>A &amp; B down</h1>")) << "the title is escaped once";
  EXPECT_THAT(ReplyBody(page), HasSubstr("<strong>Fixed</strong>"));
  // The note posted without a visibility field never reaches the public page.
  EXPECT_THAT(ReplyBody(page), Not(HasSubstr("internal secret note")));
  EXPECT_THAT(ReplyBody(page), Not(HasSubstr("<script")));
  EXPECT_THAT(ReplyBody(page), Not(HasSubstr("javascript:")));

  // Rotating keeps the report shared but issues a new public identifier. The old identifier then
  // answers 404 with the same page headers, and the new one answers 200.
  const std::string rotated = Send("POST", "/v1/incidents/1/rotate-link", "", key_);
  ASSERT_THAT(rotated, StartsWith("HTTP/1.1 200")) << rotated;
  EXPECT_THAT(ReplyBody(rotated), HasSubstr(R"("share_link":true)"));
  const std::string fresh = CaptureInBody(rotated, R"re("public_uuid":"([0-9a-f-]{36})")re");
  const std::string old_page = Public("GET", "/public/reports/" + uuid, "");
  EXPECT_THAT(old_page, StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(ReplyBody(old_page), HasSubstr("unknown report"));
  ExpectPageHeaders(old_page);
  EXPECT_THAT(Public("GET", "/public/reports/" + fresh, ""), StartsWith("HTTP/1.1 200"));
  // A path that is not shaped as an identifier is also reported as unknown.
  EXPECT_THAT(Public("GET", "/public/reports/not-a-uuid", ""), StartsWith("HTTP/1.1 404"));
}

TEST_P(Reports, APublishedIncidentShowsOnItsStatusPageUntilWithdrawn) {
  // The rule and the component binding tie the status page's "Web" component to project web. The
  // incident is opened in that same project.
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string page = Send("POST", "/v1/status-pages", R"({"slug":"acme","title":"Acme"})", key_);
  ASSERT_THAT(page, StartsWith("HTTP/1.1 201")) << page;
  // The first "id" field in the reply is taken as the page id. The component id below is captured
  // the same way.
  const std::string pid = CaptureInBody(page, R"re("id":"([0-9a-f]+)")re");
  const std::string component =
      Send("POST", "/v1/status-pages/" + pid + "/components",
           R"({"name":"Web","bindings":[{"project":"web","rule":"errors","impact":"major"}]})", key_);
  ASSERT_THAT(component, StartsWith("HTTP/1.1 201")) << component;
  const std::string cid = CaptureInBody(component, R"re("id":"([0-9a-f]+)")re");
  ASSERT_THAT(Send("POST", "/v1/incidents", R"({"title":"checkout down","project":"web"})", key_),
              StartsWith("HTTP/1.1 201"));
  // A public entry is posted first, because publishing to the status page needs one.
  ASSERT_THAT(Entry("/v1/incidents/1/entries", R"({"content_md":"looking","visibility":"public"})", key_),
              StartsWith("HTTP/1.1 201"));
  // Each read comes from its own address, so the page's per-client limit
  // stays out of the way.
  int client = 0;
  auto feed = [&] {
    const std::string reply = Public("GET", "/status/acme/embed.json", "", "192.0.2." + std::to_string(++client));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
    return ReplyBody(reply);
  };
  // Because the empty page has been read and cached, each later expectation also shows that a
  // publish change reaches the feed despite that cache.
  EXPECT_THAT(feed(), HasSubstr(R"("incidents":[])")) << "read once, so the empty page is cached";

  const std::string item = R"({"component_id":")" + cid + R"(","impact":"major"})";
  // The same component is listed twice. The error names index 1, so the first occurrence is
  // accepted and the repeat is refused as not unique.
  EXPECT_THAT(Send("PUT", "/v1/incidents/1/publish", R"({"components":[)" + item + "," + item + "]}", key_),
              AllOf(StartsWith("HTTP/1.1 400"), HasSubstr(R"("field":"components[1].component_id","rule":"unique")")));
  const std::string published =
      Send("PUT", "/v1/incidents/1/publish", R"({"status_page":true,"components":[)" + item + "]}", key_);
  ASSERT_THAT(published, StartsWith("HTTP/1.1 200")) << published;
  // The reply echoes back the component list exactly as it was sent.
  EXPECT_THAT(ReplyBody(published), HasSubstr(R"("status_page":true,"components":[)" + item + "]"));
  EXPECT_THAT(feed(), AllOf(HasSubstr(R"("title":"checkout down")"), HasSubstr(R"("impact":"major")")));
  EXPECT_THAT(ReplyBody(Send("GET", "/v1/incidents/1", "", key_)), HasSubstr(R"("status_page":true)"));

  // A view password takes the incident off every page; without it, it is back.
  ASSERT_THAT(Send("PUT", "/v1/incidents/1/publish", R"({"view_password":"correct-horse"})", key_),
              StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(feed(), HasSubstr(R"("incidents":[])"));
  // An empty view_password clears the password, and the incident shows on the feed again.
  ASSERT_THAT(Send("PUT", "/v1/incidents/1/publish", R"({"view_password":""})", key_), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(feed(), HasSubstr(R"("title":"checkout down")"));

  const std::string withdrawn = Send("PUT", "/v1/incidents/1/publish", R"({"status_page":false})", key_);
  ASSERT_THAT(withdrawn, StartsWith("HTTP/1.1 200")) << withdrawn;
  EXPECT_THAT(feed(), HasSubstr(R"("incidents":[])"));
  // After withdrawal, no status phase whose origin is a report remains in the store.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM status_phases WHERE origin = 'report'"), 0);
}

TEST_P(Reports, ViewPasswordAndItsLimiter) {
  const std::string created =
      Send("POST", "/v1/projects/web/reports", R"({"title":"locked","view_password":"right-password"})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string rid = CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  const std::string uuid = CaptureInBody(created, R"re("public_uuid":"([0-9a-f-]{36})")re");
  // The entry has no visibility field. It is still what an authenticated reader sees, as shown by
  // the checks below.
  ASSERT_THAT(Send("POST", "/v1/projects/web/reports/" + rid + "/entries", R"({"content_md":"we are on it"})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string path = "/public/reports/" + uuid;

  const std::string plain = Public("GET", path, "");
  EXPECT_THAT(plain, StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(ReplyBody(plain), HasSubstr("password required"));
  ExpectPageHeaders(plain);
  // A 73-byte password, one byte over the 72-byte cap, is answered as if no password were given.
  // It also costs no guess: were it counted, the fifth wrong guess below would already get a 429
  // instead of a 401.
  EXPECT_THAT(Public("POST", path + "/authenticate", R"({"password":")" + std::string(73, 'p') + "\"}"),
              AllOf(StartsWith("HTTP/1.1 401"), HasSubstr("password required")));
  // A right password gives its token back: a reader is never throttled by
  // reading.
  for (int i = 0; i < 6; ++i) {
    const std::string reader =
        Public("POST", path + "/authenticate", R"({"password":"right-password"})", "198.51.100.7");
    ASSERT_THAT(reader, StartsWith("HTTP/1.1 200")) << reader;
    EXPECT_THAT(ReplyHead(reader), HasSubstr("Cache-Control: no-store\r\n"));
    EXPECT_THAT(ReplyBody(reader), HasSubstr("we are on it"));
  }
  // Wrong guesses share one budget per report whatever address they come
  // from: five, then one a minute, for everyone.
  for (int i = 0; i < 5; ++i) {
    const std::string wrong = Public("POST", path + "/authenticate", R"({"password":"wrong-password"})",
                                     "203.0.113." + std::to_string(10 + i));
    EXPECT_THAT(wrong, StartsWith("HTTP/1.1 401")) << i;
    EXPECT_THAT(ReplyBody(wrong), HasSubstr("invalid password"));
  }
  // Once the budget is spent, both a new address and the one that read successfully earlier get
  // 429, even with the right password.
  for (const char* client : {"203.0.113.99", "198.51.100.7"}) {
    SCOPED_TRACE(client);
    const std::string limited = Public("POST", path + "/authenticate", R"({"password":"right-password"})", client);
    ASSERT_THAT(limited, StartsWith("HTTP/1.1 429")) << limited;
    EXPECT_THAT(ReplyBody(limited), HasSubstr("rate limit exceeded"));
    // Prefixing a blank line makes the body-capture helper search the reply head for Retry-After.
    const std::string retry = CaptureInBody("\r\n\r\n" + ReplyHead(limited), R"re(Retry-After: (\d+))re");
    ASSERT_FALSE(retry.empty());
    // A wait of at most 60 seconds fits the rate of one guess a minute.
    EXPECT_LE(std::stoi(retry), 60);
    ExpectPageHeaders(limited);
  }
}

// A person opening a protected link in a browser gets a page with a
// password field whose form posts to the authenticate route, and then the
// report; programs keep the JSON answers above.
TEST_P(Reports, ABrowserIsAskedForThePasswordInAPageAndThenShownTheReport) {
  const std::string created =
      Send("POST", "/v1/projects/web/reports", R"({"title":"locked","view_password":"right-password"})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string rid = CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  const std::string uuid = CaptureInBody(created, R"re("public_uuid":"([0-9a-f-]{36})")re");
  ASSERT_THAT(Send("POST", "/v1/projects/web/reports/" + rid + "/entries", R"({"content_md":"we are on it"})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string path = "/public/reports/" + uuid;
  // The Accept header asks for HTML, which is what makes the daemon answer with pages instead of
  // JSON. Posts are sent as URL-encoded forms.
  auto browser = [&](const std::string& method, const std::string& target, const std::string& form) {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: localhost\r\nX-Real-Ip: 192.0.2.20\r\n"
                      "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n";
    }
    return HttpExchange(port_, req + "\r\n" + form);
  };
  // allow-forms lets the prompt's form submit. Images are limited to data: URLs.
  constexpr char kPromptPolicy[] =
      "Content-Security-Policy: sandbox allow-forms; default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
      "frame-ancestors 'none'\r\n";

  const std::string prompt = browser("GET", path, "");
  EXPECT_THAT(prompt, StartsWith("HTTP/1.1 401")) << prompt;
  EXPECT_THAT(ReplyHead(prompt), AllOf(HasSubstr(kPromptPolicy),
                                       HasSubstr("Content-Type: text/html; charset=utf-8\r\n"),
                                       HasSubstr("Cache-Control: no-store\r\n")));
  // The prompt shows neither the report title nor any entry before the password is given.
  EXPECT_THAT(ReplyBody(prompt),
              AllOf(HasSubstr("<form method=\"post\" action=\"" + path + "/authenticate\">"),
                    HasSubstr("<input id=\"password\" name=\"password\" type=\"password\""),
                    Not(HasSubstr("locked")), Not(HasSubstr("we are on it"))));

  // An empty password and a 73-byte one both get the prompt again, with its apostrophe
  // HTML-escaped. A wrong password gets its own message. The last case shows that the password
  // field is found among other fields and percent-decoded, since %2D is a hyphen.
  struct Case {
    std::string form, status, text;
  } cases[] = {
      {"password=", "401", "Enter the report&#39;s password."},
      {"password=wrong-password", "401", "That password is not right."},
      {"password=" + std::string(73, 'p'), "401", "Enter the report&#39;s password."},
      {"password=right-password", "200", "we are on it"},
      {"other=1&password=right%2Dpassword", "200", "<h1>locked</h1>"},
  };
  for (const Case& c : cases) {
    const std::string reply = browser("POST", path + "/authenticate", c.form);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + c.status)) << c.form << "\n" << reply;
    EXPECT_THAT(ReplyBody(reply), HasSubstr(c.text)) << c.form;
    EXPECT_THAT(ReplyHead(reply), HasSubstr("Cache-Control: no-store\r\n")) << c.form;
  }
  const std::string page = browser("POST", path + "/authenticate", "password=right-password");
  ExpectPageHeaders(page);
  // The report page carries the plain page policy without allow-forms, and it uses an empty inline
  // data: URL for its icon.
  EXPECT_THAT(ReplyBody(page), AllOf(HasSubstr("<main>"), HasSubstr("<link rel=\"icon\" href=\"data:,\">")));

  // Wrong guesses from a browser spend the same tokens, and the page says
  // how long to wait.
  for (int i = 0; i < 5; ++i) browser("POST", path + "/authenticate", "password=wrong-password");
  const std::string limited = browser("POST", path + "/authenticate", "password=right-password");
  EXPECT_THAT(limited, StartsWith("HTTP/1.1 429")) << limited;
  EXPECT_THAT(ReplyBody(limited), HasSubstr("Too many wrong passwords. Try again in "));
  EXPECT_FALSE(CaptureInBody("\r\n\r\n" + ReplyHead(limited), R"re(Retry-After: (\d+))re").empty());
}

// A link whose identifier is not a report's public identifier, or names no
// shared report, is an unknown report before any page is drawn: a prompt
// drawn for it would post the reader's password wherever the link points
// (the first one, to a heartbeat that logs what it is sent). The prompt of
// a real report posts to that report's stored link.
TEST_P(Reports, AMadeUpLinkIsAnUnknownReportBeforeAnyPageIsDrawn) {
  const std::string created =
      Send("POST", "/v1/projects/web/reports", R"({"title":"locked","view_password":"right-password"})", key_);
  ASSERT_THAT(created, StartsWith("HTTP/1.1 201")) << created;
  const std::string uuid = CaptureInBody(created, R"re("public_uuid":"([0-9a-f-]{36})")re");
  ASSERT_FALSE(uuid.empty());
  // Upper-casing the hex digits gives a second form of the real identifier, which is expected to
  // be refused.
  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto post = [&](const std::string& id, const std::string& type, const std::string& body) {
    const std::string req = "POST /public/reports/" + id +
                            "/authenticate HTTP/1.1\r\nHost: localhost\r\nX-Real-Ip: 192.0.2.30\r\n"
                            "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\nContent-Type: " +
                            type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return HttpExchange(port_, req);
  };
  // A NUL byte is refused as a bad value before any route runs.
  struct Hostile {
    std::string id;
    std::string status, error;
  };
  // Each of these values must be answered as unknown and must never be given a prompt. They
  // include a path climbing to the heartbeat route, a query or fragment suffix, text that would
  // close an HTML attribute and start a form, a first character swapped for a quote or an angle
  // bracket, the upper-case form, and a well-formed identifier that no report holds.
  const Hostile ids[] = {
      {"..%2F..%2Fv1%2Fheartbeat%2Fvnh_" + std::string(48, 'a') + "%3Fx%3D", "404", "unknown report"},
      {"..%2F" + uuid, "404", "unknown report"},
      {uuid + "%3Fx%3D", "404", "unknown report"},
      {uuid + "%23x", "404", "unknown report"},
      {"%22%3E%3Cform%20action%3D%22https%3A%2F%2Fevil.example%2F", "404", "unknown report"},
      {"%27" + uuid.substr(1), "404", "unknown report"},
      {"%3C" + uuid.substr(1), "404", "unknown report"},
      {upper, "404", "unknown report"},
      {"00000000-0000-4000-8000-000000000000", "404", "unknown report"},
      {uuid + "%00", "400", "uuid must not contain a NUL byte"},
      {"%00" + uuid.substr(1), "400", "uuid must not contain a NUL byte"},
  };
  for (const Hostile& h : ids) {
    SCOPED_TRACE(h.id);
    // Each identifier is tried with five bodies: empty, over-long and correct passwords as a form,
    // then empty and correct passwords as JSON. No answer may contain a form.
    for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
             {"application/x-www-form-urlencoded", "password="},
             {"application/x-www-form-urlencoded", "password=" + std::string(73, 'p')},
             {"application/x-www-form-urlencoded", "password=right-password"},
             {"application/json", R"({"password":""})"},
             {"application/json", R"({"password":"right-password"})"},
         }) {
      SCOPED_TRACE(body);
      const std::string reply = post(h.id, type, body);
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + h.status)) << reply;
      EXPECT_THAT(ReplyBody(reply), HasSubstr(h.error));
      EXPECT_THAT(ReplyBody(reply), Not(HasSubstr("<form")));
      // Only the 404 answers are checked for page headers. The 400 answers come from outside any
      // route.
      if (h.status == "404") ExpectPageHeaders(reply);
    }
    // A plain GET of the same identifier gets the same status and draws no form either.
    const std::string page = Public("GET", "/public/reports/" + h.id, "");
    EXPECT_THAT(page, StartsWith("HTTP/1.1 " + h.status)) << page;
    EXPECT_THAT(ReplyBody(page), Not(HasSubstr("<form")));
  }

  // The real identifier with an empty password still draws the prompt. Its form posts to the
  // identifier as the report stores it.
  const std::string prompt = post(uuid, "application/x-www-form-urlencoded", "password=");
  EXPECT_THAT(prompt, StartsWith("HTTP/1.1 401")) << prompt;
  EXPECT_THAT(ReplyBody(prompt),
              HasSubstr("<form method=\"post\" action=\"/public/reports/" + uuid + "/authenticate\">"));
}

// The reports list says which reports answer on their public page: one made
// here is shared from the start, an incident only once published by link.
TEST_P(Reports, TheListSaysWhichReportsAreShared) {
  ASSERT_THAT(Send("POST", "/v1/incidents", R"({"title":"never shared","project":"web"})", key_),
              StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Send("POST", "/v1/projects/web/reports", R"({"title":"written here"})", key_),
              StartsWith("HTTP/1.1 201"));
  const std::string listed = ReplyBody(Send("GET", "/v1/projects/web/reports", "", key_));
  const base::JsonValue list = base::ParseJSONDocument(listed);
  // Reports are keyed by title, and the whole map is compared at the end. That comparison also
  // requires that exactly these two reports are listed.
  std::map<std::string, bool> shared;
  ASSERT_NE(list.Find("reports"), nullptr) << listed;
  for (const base::JsonValue& r : list.Find("reports")->Items()) {
    // A missing share_link field fails the test instead of defaulting.
    const base::JsonValue* flag = r.Find("share_link");
    ASSERT_NE(flag, nullptr) << listed;
    shared[std::string(r.Find("title")->Text())] = flag->BoolValue();
  }
  EXPECT_EQ(shared, (std::map<std::string, bool>{{"never shared", false}, {"written here", true}})) << listed;
}

TEST_P(Reports, MarkdownPastItsCapIsRefusedAndNothingStored) {
  const std::string created = Send("POST", "/v1/projects/web/reports", R"({"title":"md"})", key_);
  const std::string rid = CaptureInBody(created, R"re("id":"([0-9a-f]{32})")re");
  ASSERT_FALSE(rid.empty()) << created;
  // The JSON escape "\\n" decodes to a newline. One link definition with a 50,000-character target
  // is followed by 3,000 references to it. That is about 71,010 input characters, but each
  // reference renders that 50,001-character target again, for roughly 150 million bytes.
  std::string md = "[a]: /" + std::string(50000, 'u') + "\\n\\n";
  for (int i = 0; i < 3000; ++i) md += "[a]\\n\\n";
  const std::string reply =
      Send("POST", "/v1/projects/web/reports/" + rid + "/entries", R"({"content_md":")" + md + "\"}", key_);
  // Only the first 300 bytes of the reply are printed, which keeps a failure message short.
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 400")) << reply.substr(0, 300);
  EXPECT_THAT(ReplyBody(reply), HasSubstr(R"("field":"content_md","rule":"rendered_size")"));
  // Creating the report adds no entry, so a count of zero shows that the refused entry was not
  // stored.
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM report_entries"), 0);
}

// Instantiates the suite once for each engine, so every test above runs against both.
VN_INSTANTIATE_ENGINES(Reports);

}  // namespace
}  // namespace vn::e2e
