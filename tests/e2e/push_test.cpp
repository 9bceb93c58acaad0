// Mobile push through the relay, on two real daemons: a box relays an alert
// to a second daemon in the hosted role, which takes it once and pushes it
// to the paired account's phone through a loopback HTTP/2 stand-in of APNs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "control/control.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"
#include "testing/h2_stub_server.h"
#include "testing/stub_server.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kHostedBinary = VN_HOSTED_PATH;

std::string fromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s).value_or("");
}

// Whether `jwt` is an ES256 token (signature as raw r||s) signed by `key`.
bool VerifyES256(const std::string& jwt, EVP_PKEY* key) {
  const std::size_t dot = jwt.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string input = jwt.substr(0, dot);
  const std::string raw = fromBase64URL(jwt.substr(dot + 1));
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// `key` in PKCS#8 PEM, the form of an APNs .p8 key and of a service
// account's private key.
std::string PEMOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The box is the fixture's daemon (on each engine); the hosted daemon keeps
// its control database in SQLite, seeded before it starts. The box retries a
// failed relay after a second, doubling.
class PushRelay : public IngestDaemon {
 protected:
  PushRelay() {
    extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s", "--delivery-backoff-base", "1s"};
  }

  void TearDown() override {
    if (hosted_) StopExpectingZero(*hosted_);
    IngestDaemon::TearDown();
  }

  struct Phone {
    std::string token;
    std::string platform;
    bool critical_alerts = false;
  };
  struct Hosted {
    std::string tenant;
    control::RelayKey key;
  };
  // The hosted side's records: an account paired with the box's account
  // `box_account`, its team, its `phones`, and a relay key.
  Hosted SeedHosted(const std::string& dir, const std::string& box_account, const std::vector<Phone>& phones) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<control::Control> c = control::Control::OpenWith(dialect::NewSqliteDialect(), dir);
    const std::string account = c->CreateAccount("phone-owner@example.com", "correct-horse-battery", 1).ID;
    Hosted out;
    out.tenant = c->CreateTenantAt("Ops (hosted)", account, "", 1).ID;
    for (const Phone& p : phones) c->RegisterDevice(account, p.token, p.platform, p.critical_alerts, 1);
    c->CreateBoxPairing(out.tenant, account, box_account, 1);
    out.key = c->MintRelayKey(out.tenant, 1);
    c->Close();
    return out;
  }

  std::unique_ptr<DaemonProcess> hosted_;
};

TEST_P(PushRelay, ARelayedAlertReachesThePairedPhoneOverHTTP2) {
  // The operator's APNs key, made here.
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::string p8 = Scratch().Str() + "/apns.p8";
  std::ofstream(p8) << PEMOf(key.get());
  testing::H2StubServer apns;

  const std::string box_owner = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("id":"([0-9a-f]{24})")re");
  ASSERT_FALSE(box_owner.empty());
  const std::string hosted_dir = Scratch().Str() + "/hosted";
  const control::RelayKey relay_key = SeedHosted(hosted_dir, box_owner, {{"phone-token-1", "ios", true}}).key;

  const int hosted_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartListening(&hosted_, hosted_port, {"--data-dir", hosted_dir, "--tick-interval", "1s"},
                                         {{"VIGILNEST_TEST_HOSTED_APNS", apns.URL()}, {"VIGILNEST_TEST_APNS_P8", p8}},
                                         kTestHooksBinary));

  const std::string relay_url = "http://127.0.0.1:" + std::to_string(hosted_port) + "/v1/relay/" + relay_key.ID;
  ASSERT_THAT(Send("PUT", "/v1/relay",
                   R"({"relay_url":")" + relay_url + R"(","relay_secret":")" + relay_key.Secret + R"("})", key_),
              StartsWith("HTTP/1.1 200"));
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));

  ASSERT_TRUE(apns.WaitForRequests(1, kWait)) << daemon_->Stderr() << hosted_->Stderr();
  const testing::StubRequest push = apns.Requests().front();
  EXPECT_EQ(push.method, "POST");
  EXPECT_EQ(push.target, "/3/device/phone-token-1");
  EXPECT_EQ(push.headers.Get("apns-topic").value_or(""), "app.test");
  EXPECT_EQ(push.headers.Get("apns-push-type").value_or(""), "alert");
  const std::string auth(push.headers.Get("authorization").value_or(""));
  ASSERT_THAT(auth, StartsWith("Bearer "));
  EXPECT_TRUE(VerifyES256(auth.substr(7), key.get())) << auth;
  EXPECT_EQ(fromBase64URL(auth.substr(7, auth.find('.') - 7)), R"({"alg":"ES256","kid":"TESTKEY"})");
  // The phone takes critical alerts, and an opened alert warrants one.
  EXPECT_THAT(push.body, HasSubstr(R"("interruption-level":"critical")"));
  EXPECT_THAT(push.body, HasSubstr(R"("title":"web / errors")"));

  // The hosted side took the event once and saw the box relay.
  ASSERT_TRUE(vn::testing::Eventually([&] {
    return hosted_->Stderr().find("apns stub topic=app.test token=phone-to") != std::string::npos;
  }));
  EXPECT_EQ(apns.Requests().size(), 1u);
}

// The hosted deployment's own daemon (vigilnest-hosted), configured only by
// its flags: the phone is registered, the relay key minted and the box's
// pairing listed over its routes, its relay secrets are sealed under its
// secret key, and a relayed alert reaches the APNs stand-in.
TEST_P(PushRelay, TheHostedDaemonPushesWithCredentialsFromItsFlags) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::string p8 = Scratch().Str() + "/AuthKey_HOSTKEY.p8";
  std::ofstream(p8) << PEMOf(key.get());
  testing::H2StubServer apns;

  const std::string box_owner = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("id":"([0-9a-f]{24})")re");
  ASSERT_FALSE(box_owner.empty());
  // The hosted account and its team, paired with the box's owner before the
  // daemon starts: pairing records have no route of their own.
  const std::string hosted_dir = Scratch().Str() + "/hosted";
  const std::string hosted_tid = SeedHosted(hosted_dir, box_owner, {}).tenant;

  const int hosted_port = FreePort();
  const std::string secret_key = "a hosted secret key of thirty-two bytes";
  ASSERT_NO_FATAL_FAILURE(StartListening(&hosted_, hosted_port,
                                         {"--data-dir", hosted_dir, "--tick-interval", "1s", "--apns-key-file", p8,
                                          "--apns-key-id", "HOSTKEY", "--apns-team-id", "HOSTTEAM", "--apns-topic",
                                          "app.hosted", "--apns-base", apns.URL()},
                                         {{"VIGILNEST_SECRET_KEY", secret_key}}, kHostedBinary));
  EXPECT_THAT(hosted_->Stderr(), HasSubstr("(hosted): listening on"));
  EXPECT_THAT(hosted_->Stderr(), HasSubstr("WARNING --apns-base="));

  auto hosted = [&](const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token) { return APIRequest(hosted_port, method, path, body, token); };
  const std::string phone_session =
      CaptureInBody(hosted("POST", "/v1/login", R"({"email":"phone-owner@example.com","password":"correct-horse-battery"})", ""),
                    R"re("token":"(vns_[0-9a-f]{48})")re");
  ASSERT_FALSE(phone_session.empty());
  ASSERT_THAT(hosted("POST", "/v1/devices", R"({"token":"hosted-phone","platform":"ios","critical_alerts":false})",
                     phone_session),
              StartsWith("HTTP/1.1 200"));
  const std::string minted = hosted("POST", "/v1/tenants/" + hosted_tid + "/relay-key", "", phone_session);
  const std::string key_id = CaptureInBody(minted, R"re("id":"(rk_[0-9a-f]{16})")re");
  const std::string key_secret = CaptureInBody(minted, R"re("secret":"([0-9a-f]{48})")re");
  ASSERT_FALSE(key_secret.empty()) << minted;
  EXPECT_THAT(ReplyBody(hosted("GET", "/v1/tenants/" + hosted_tid + "/pairings", "", phone_session)),
              HasSubstr(R"("box_account_id":")" + box_owner + R"(")"));

  const std::string relay_url = "http://127.0.0.1:" + std::to_string(hosted_port) + "/v1/relay/" + key_id;
  ASSERT_THAT(Send("PUT", "/v1/relay", R"({"relay_url":")" + relay_url + R"(","relay_secret":")" + key_secret + R"("})",
                   key_),
              StartsWith("HTTP/1.1 200"));
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));

  ASSERT_TRUE(apns.WaitForRequests(1, kWait)) << daemon_->Stderr() << hosted_->Stderr();
  const testing::StubRequest push = apns.Requests().front();
  EXPECT_EQ(push.target, "/3/device/hosted-phone");
  EXPECT_EQ(push.headers.Get("apns-topic").value_or(""), "app.hosted");
  const std::string auth(push.headers.Get("authorization").value_or(""));
  ASSERT_THAT(auth, StartsWith("Bearer "));
  EXPECT_TRUE(VerifyES256(auth.substr(7), key.get())) << auth;
  EXPECT_EQ(fromBase64URL(auth.substr(7, auth.find('.') - 7)), R"({"alg":"ES256","kid":"HOSTKEY"})");
  // The phone does not take critical alerts: the ordinary note.
  EXPECT_THAT(push.body, ::testing::Not(HasSubstr("critical")));
  EXPECT_THAT(push.body, HasSubstr(R"("title":"web / errors")"));

  // The relay secret rests sealed in the hosted control database.
  hosted_->Signal(SIGTERM);
  EXPECT_EQ(hosted_->Wait(), 0) << hosted_->Stderr();
  hosted_.reset();
  std::unique_ptr<control::Control> c = control::Control::OpenWith(dialect::NewSqliteDialect(), hosted_dir);
  const std::string stored = c->DB().QueryRow("SELECT secret FROM relay_keys WHERE id = ?", {key_id}).Text(0);
  c->Close();
  EXPECT_THAT(stored, StartsWith("enc:v1:"));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr(key_secret)));
}

// Each phone gets an alert once across the box's retries, and a token
// endpoint that failed once holds Android pushes back for seconds only. The
// hosted daemon pushes to an iPhone, which APNs answers 503 twice, and to an
// Android phone, whose first access token request fails: the box retries
// the relayed alert until the hosted side answers 2xx, each try pushing only
// the phones not reached yet.
TEST_P(PushRelay, EachPhoneGetsTheAlertOnceAcrossTheBoxsRetries) {
  std::shared_ptr<EVP_PKEY> apns_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<EVP_PKEY> fcm_key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::string p8 = Scratch().Str() + "/AuthKey.p8";
  std::ofstream(p8) << PEMOf(apns_key.get());
  const std::string service_account = Scratch().Str() + "/service-account.json";
  std::ofstream(service_account) << base::EncodeJSON(
      base::JsonValue::Map({{"project_id", base::JsonValue::String("proj")},
                            {"client_email", base::JsonValue::String("svc@proj")},
                            {"private_key", base::JsonValue::String(PEMOf(fcm_key.get()))}}));

  std::atomic<int> iphone_pushes{0};
  std::atomic<int> pixel_pushes{0};
  std::atomic<int> token_requests{0};
  testing::H2StubServer apns;
  apns.SetHandler([&](const testing::StubRequest& r) -> testing::StubResponse {
    if (r.target != "/3/device/iphone") return {.status = 400, .body = R"({"reason":"BadPath"})"};
    if (++iphone_pushes <= 2) return {.status = 503, .body = R"({"reason":"ServiceUnavailable"})"};
    return {.status = 200};
  });
  testing::StubServer fcm;
  fcm.SetHandler([&](const testing::StubRequest& r) -> testing::StubResponse {
    if (r.target == "/token") {
      if (++token_requests == 1) return {.status = 500, .body = "{}"};
      return {.status = 200, .body = R"({"access_token":"at-1","expires_in":3599})"};
    }
    if (r.body.find(R"("token":"pixel")") != std::string::npos) ++pixel_pushes;
    return {.status = 200, .body = "{}"};
  });

  const std::string box_owner = CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("id":"([0-9a-f]{24})")re");
  ASSERT_FALSE(box_owner.empty());
  const std::string hosted_dir = Scratch().Str() + "/hosted";
  const control::RelayKey relay_key =
      SeedHosted(hosted_dir, box_owner, {{"iphone", "ios", false}, {"pixel", "android", false}}).key;
  const int hosted_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartListening(
      &hosted_, hosted_port,
      {"--data-dir", hosted_dir, "--tick-interval", "1s", "--apns-key-file", p8, "--apns-key-id", "HOSTKEY",
       "--apns-team-id", "HOSTTEAM", "--apns-topic", "app.hosted", "--apns-base", apns.URL(),
       "--fcm-service-account-file", service_account, "--fcm-base", fcm.URL(), "--fcm-token-base", fcm.URL()},
      {}, kHostedBinary));

  const std::string relay_url = "http://127.0.0.1:" + std::to_string(hosted_port) + "/v1/relay/" + relay_key.ID;
  ASSERT_THAT(Send("PUT", "/v1/relay",
                   R"({"relay_url":")" + relay_url + R"(","relay_secret":")" + relay_key.Secret + R"("})", key_),
              StartsWith("HTTP/1.1 200"));
  ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
              StartsWith("HTTP/1.1 201"));
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));

  // The third try reaches the iPhone and the hosted side takes the event:
  // the box's relay is healthy again.
  ASSERT_TRUE(vn::testing::Eventually([&] {
    return iphone_pushes >= 3 &&
           ReplyBody(Send("GET", "/v1/relay", "", key_)).find(R"("consecutive_failures":0)") != std::string::npos;
  }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << daemon_->Stderr() << hosted_->Stderr();
  EXPECT_EQ(iphone_pushes, 3);
  EXPECT_EQ(pixel_pushes, 1) << hosted_->Stderr();
  EXPECT_GE(token_requests, 2);
  EXPECT_THAT(hosted_->Stderr(), HasSubstr("fcm token endpoint returned 500"));
}

VN_INSTANTIATE_ENGINES(PushRelay);

// The hosted service down for a while: the box's relay keeps queueing and
// backing off (1 s doubling up to 8 s here, an hour in the daemon) and sends
// what waited once the service is back. The hosted daemon pushes to one
// iPhone through the APNs stand-in.
class RelayOutage : public PushRelay {
 protected:
  // Polls of the box's API stay far below its rate limit.
  static constexpr auto kPoll = std::chrono::milliseconds(250);

  RelayOutage() {
    extra_args_ = {"--unsafe-loopback-webhooks", "--tick-interval", "1s", "--delivery-backoff-base", "1s",
                   "--delivery-backoff-max", "8s"};
  }

  // Pairs the box's owner with a hosted account holding the iPhone, and
  // points the box's relay at `hosted_port_`, where nothing listens yet.
  void PairWhileTheHostedServiceIsDown() {
    apns_key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    p8_ = Scratch().Str() + "/AuthKey.p8";
    std::ofstream(p8_) << PEMOf(apns_key_.get());
    const std::string box_owner =
        CaptureInBody(Send("GET", "/v1/me", "", session_), R"re("id":"([0-9a-f]{24})")re");
    ASSERT_FALSE(box_owner.empty());
    hosted_dir_ = Scratch().Str() + "/hosted";
    const control::RelayKey relay_key = SeedHosted(hosted_dir_, box_owner, {{"iphone", "ios", false}}).key;
    hosted_port_ = FreePort();
    const std::string relay_url =
        "http://127.0.0.1:" + std::to_string(hosted_port_) + "/v1/relay/" + relay_key.ID;
    ASSERT_THAT(Send("PUT", "/v1/relay",
                     R"({"relay_url":")" + relay_url + R"(","relay_secret":")" + relay_key.Secret + R"("})", key_),
                StartsWith("HTTP/1.1 200"));
    ASSERT_THAT(Send("POST", "/v1/projects/web/rules", R"({"name":"errors","match":{"min_level":400}})", key_),
                StartsWith("HTTP/1.1 201"));
  }

  void StartHosted() {
    ASSERT_NO_FATAL_FAILURE(StartListening(
        &hosted_, hosted_port_,
        {"--data-dir", hosted_dir_, "--tick-interval", "1s", "--apns-key-file", p8_, "--apns-key-id", "HOSTKEY",
         "--apns-team-id", "HOSTTEAM", "--apns-topic", "app.hosted", "--apns-base", apns_.URL()},
        {}, kHostedBinary));
  }

  base::JsonValue Relay() { return base::ParseJSONDocument(ReplyBody(Send("GET", "/v1/relay", "", key_))); }
  // A number of the web project's relay row; -1 when absent.
  std::int64_t WebRelay(const std::string& key) {
    const base::JsonValue relay = Relay();
    const base::JsonValue* projects = relay.Find("projects");
    if (projects == nullptr || projects->Items().empty()) return -1;
    return Num(projects->Items()[0].Find(key));
  }

  // The events of the notes the iPhone got, in the order they arrived
  // ("[alert.opened] disk full" gives "alert.opened").
  std::vector<std::string> NotedEvents() {
    std::vector<std::string> out;
    for (const testing::StubRequest& r : apns_.Requests()) {
      const std::size_t open = r.body.find("\"body\":\"[");
      if (open == std::string::npos) continue;
      const std::size_t from = open + 9;
      out.push_back(r.body.substr(from, r.body.find(']', from) - from));
    }
    return out;
  }

  // A flag of an answer; false when absent.
  static bool Flag(const base::JsonValue* v) { return v != nullptr && v->BoolValue(); }
  // A number of an answer; -1 when absent.
  static std::int64_t Num(const base::JsonValue* v) { return v == nullptr ? -1 : std::stoll(std::string(v->Text())); }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing::H2StubServer apns_;
  std::shared_ptr<EVP_PKEY> apns_key_;
  std::string p8_, hosted_dir_;
  int hosted_port_ = 0;
};

// Ten alerts while the hosted service is down make ten failures in a row;
// the relay stays on, says since when it fails, still queues the alert
// opened after that, and sends all eleven once the service is back: the
// box logs the failure once and the recovery once.
TEST_P(RelayOutage, TheRelayOutlivesAnOutageAndLosesNoAlert) {
  ASSERT_NO_FATAL_FAILURE(PairWhileTheHostedServiceIsDown());
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                          "golf",  "hotel", "india",   "juliet"};
  for (const std::string& w : words) {
    ASSERT_THAT(Ingest(R"({"message":"disk )" + w + R"( full","level":500})"), StartsWith("HTTP/1.1 2"));
  }
  ASSERT_TRUE(vn::testing::Eventually([&] {
    return WebRelay("consecutive_failures") >= 10;
  }, std::chrono::seconds(60), kPoll)) << Send("GET", "/v1/relay", "", key_) << daemon_->Stderr();
  const base::JsonValue failing = Relay();
  EXPECT_TRUE(Flag(failing.Find("enabled"))) << base::EncodeJSON(failing);
  EXPECT_TRUE(Flag(failing.Find("failing")));
  ASSERT_NE(failing.Find("failing_since"), nullptr);
  ASSERT_NE(failing.Find("projects"), nullptr);
  ASSERT_EQ(failing.Find("projects")->Items().size(), 1u);
  const base::JsonValue& web = failing.Find("projects")->Items()[0];
  EXPECT_TRUE(Flag(web.Find("enabled")));
  EXPECT_EQ(Num(web.Find("failing_since")), Num(failing.Find("failing_since")));
  ASSERT_NE(web.Find("last_error"), nullptr);
  EXPECT_THAT(std::string(web.Find("last_error")->Text()), HasSubstr("connect"));

  // Opened while the relay fails: queued like the others.
  ASSERT_THAT(Ingest(R"({"message":"disk kilo full","level":500})"), StartsWith("HTTP/1.1 2"));
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  ASSERT_TRUE(apns_.WaitForRequests(11, std::chrono::seconds(60))) << daemon_->Stderr() << hosted_->Stderr();
  std::vector<std::string> messages;
  for (const testing::StubRequest& r : apns_.Requests()) {
    const std::size_t at = r.body.find("disk ");
    messages.push_back(at == std::string::npos ? r.body : r.body.substr(at, r.body.find(" full", at) - at));
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"disk alpha", "disk bravo", "disk charlie", "disk delta", "disk echo",
                                                "disk foxtrot", "disk golf", "disk hotel", "disk india",
                                                "disk juliet", "disk kilo"}));

  ASSERT_TRUE(vn::testing::Eventually(
      [&] {
        const base::JsonValue r = Relay();
        return r.Find("failing") != nullptr && !Flag(r.Find("failing"));
      },
      std::chrono::seconds(60), kPoll))
      << daemon_->Stderr();
  const base::JsonValue healthy = Relay();
  EXPECT_TRUE(Flag(healthy.Find("enabled")));
  EXPECT_EQ(healthy.Find("failing_since"), nullptr);
  EXPECT_EQ(WebRelay("consecutive_failures"), 0);
  ASSERT_TRUE(vn::testing::Eventually([&] { return Count(daemon_->Stderr(), "delivers again") == 1; }))
      << daemon_->Stderr();
  EXPECT_EQ(Count(daemon_->Stderr(), "is failing since"), 1u) << daemon_->Stderr();
  EXPECT_EQ(apns_.Requests().size(), 11u);
}

// An alert opened, acknowledged and resolved while the hosted service is
// down reaches the phone in that order once it is back, although its opened
// event, tried first and most often, is due last.
TEST_P(RelayOutage, AnAlertsEventsReachThePhoneInTheOrderTheyHappened) {
  ASSERT_NO_FATAL_FAILURE(PairWhileTheHostedServiceIsDown());
  ASSERT_THAT(Ingest(R"({"message":"disk full","level":500})"), StartsWith("HTTP/1.1 2"));
  // Four failures: the opened event's next try is 8 s away.
  ASSERT_TRUE(vn::testing::Eventually([&] {
    return WebRelay("consecutive_failures") >= 4;
  }, std::chrono::seconds(60), kPoll)) << daemon_->Stderr();
  const std::vector<PulledAlert> alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  ASSERT_THAT(Send("POST", "/v1/alerts/" + alerts[0].id + "/ack", "", key_), StartsWith("HTTP/1.1 200"));
  ASSERT_THAT(Send("POST", "/v1/alerts/" + alerts[0].id + "/resolve", "", key_), StartsWith("HTTP/1.1 200"));
  ASSERT_NO_FATAL_FAILURE(StartHosted());

  ASSERT_TRUE(apns_.WaitForRequests(3, std::chrono::seconds(60))) << daemon_->Stderr() << hosted_->Stderr();
  EXPECT_EQ(NotedEvents(), (std::vector<std::string>{"alert.opened", "alert.acked", "alert.resolved"}));
}

VN_INSTANTIATE_ENGINES(RelayOutage);

}  // namespace
}  // namespace vn::e2e
