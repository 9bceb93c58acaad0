/*
 * Exercises the push channel end to end against loopback stub servers: an HTTP/2 one answering as
 * APNs and a plain one answering as FCM and its token endpoint, with the control database of each
 * engine as the device registry. Each PushTest registers devices, builds Options whose service
 * bases point at the stubs, and delivers through a webhook::Sender or posts signed bodies to the
 * relay routes. It then checks the requests the stubs received, the registry after pruning and the
 * error text left. Plain tests cover the error texts, MintFailure's back-off, note fitting and the
 * FCM dead-token rule.
 */
#include "push/push.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "control/identity_test_fixture.h"
#include "egress/client.h"
#include "obs/registry.h"
#include "push/hosted_relay.h"
#include "push/push_internal.h"
#include "http/mux.h"
#include "http/request.h"
#include "testing/recorder.h"
#include "testing/errors.h"
#include "testing/h2_stub_server.h"
#include "testing/log_capture.h"
#include "testing/stub_server.h"
#include "webhook/sender.h"

namespace vn::push {
namespace {

using testing::StubRequest;
using testing::StubResponse;

// The one clock of the tests: every delivery passes its own `now`, so token ages and relay
// timestamps are written as offsets from here, for example kNow + 900 for a provider token fifteen
// minutes old.
constexpr std::int64_t kNow = 1'800'000'000;

// A fresh key of the given kind, as PKCS#8 PEM ("PRIVATE KEY").
std::shared_ptr<EVP_PKEY> newKey(bool ec) {
  // `ec` true gives a P-256 key, the kind an APNs p8 key must hold; false gives RSA-2048, used for
  // the FCM service account and as the wrong kind of p8 key.
  EVP_PKEY* k = ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Written without a cipher, so the PEM is unencrypted. BIO_get_mem_data points into the BIO's
// buffer, so the bytes are copied into the string before the unique_ptr frees the BIO.
std::string pkcs8PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Undoes base64URL: it maps '-' and '_' back and pads to a multiple of four. A 64-byte signature
// is 86 characters unpadded; 86 % 4 is 2, so two '=' are added. Input that does not decode comes
// back empty.
std::string fromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s).value_or("");
}

// Whether `jwt` is an ES256 token signed by `key`, its signature raw r||s.
bool VerifyES256(const std::string& jwt, EVP_PKEY* key) {
  // Everything before the last dot, "header.payload", is the signed input; the text after it is
  // the signature.
  const std::size_t dot = jwt.rfind('.');
  const std::string input = jwt.substr(0, dot);
  const std::string raw = fromBase64URL(jwt.substr(dot + 1));
  // ES256 here is raw r||s, 32 bytes each for P-256. A DER signature or one that failed to decode
  // has another length and fails at this check.
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // BN_bin2bn reads each half as a big-endian number; ECDSA_SIG_set0 takes ownership of both, so
  // freeing `sig` frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER, so the raw pair is encoded again before verifying;
  // `der` is freed with OPENSSL_free below.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The token passes only when both the init and the SHA-256 verify return exactly 1; a failed
  // init skips the verify.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// A fixed alert (id al_1, project web, rule disk) encoded as the sender stores it; the expected
// notes below use these values, such as the title "web / disk".
std::string alertPayload(const std::string& event = "alert.opened", const std::string& message = "disk full") {
  store::WebhookEvent ev;
  ev.Event = event;
  ev.AlertID = "al_1";
  ev.Project = "web";
  ev.Rule = "disk";
  ev.Message = message;
  ev.At = kNow;
  return store::EncodeWebhookEvent(ev);
}

store::DueDelivery apnsDelivery(const std::string& payload) {
  store::DueDelivery d;
  d.ID = "dl_1";
  d.EndpointID = "ep_1";
  d.Type = "apns";
  d.Event = "alert.opened";
  d.Payload = payload;
  return d;
}

// The outside services on loopback and a push channel over the control
// database of each engine, with test keys made here.
class PushTest : public control::IdentityTest {
 protected:
  // IsSkipped is true when this engine cannot run here; the rest of SetUp then must not touch the
  // database. Each test gets a new owner, tenant and P-256 key, and the APNs stub answers by token
  // prefix unless a test sets its own handler.
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewAccount("owner");
    tenant_ = NewTenant(owner_);
    apns_key_ = newKey(true);
    recipients_ = std::make_unique<ControlRecipients>(*c_);
    apns_.SetHandler([this](const StubRequest& r) { return apnsAnswer(r); });
  }

  // Both switches are on, yet fcm_config stays empty, so FCM is not configured and Android devices
  // are skipped unless PushOptionsWithFCM is used. The sandbox base is the APNs stub plus
  // "/sandbox", so sandbox requests are told apart by path.
  Options PushOptions() {
    Options o;
    o.apns = true;
    o.fcm = true;
    o.apns_config = {.P8Key = pkcs8PEM(apns_key_.get()), .KeyID = "KEY123", .TeamID = "TEAM42", .Topic = "app.vn",
                     .Sandbox = false};
    o.recipients = recipients_.get();
    o.apns_base = apns_.URL();
    o.apns_sandbox_base = apns_.URL() + "/sandbox";
    o.fcm_base = fcm_.URL();
    o.fcm_token_base = fcm_.URL();
    return o;
  }

  // Options with FCM configured too, under a service account made here.
  Options PushOptionsWithFCM() {
    // The RSA key is made once per test, so every Options built in one test names the same service
    // account. The JSON has no token_uri; fcm_token_base, set by PushOptions, points token
    // requests at the FCM stub.
    if (!fcm_key_) fcm_key_ = newKey(false);
    const std::string key = pkcs8PEM(fcm_key_.get());
    base::JsonValue account = base::JsonValue::Map({{"project_id", base::JsonValue::String("proj")},
                                                    {"client_email", base::JsonValue::String("svc@proj")},
                                                    {"private_key", base::JsonValue::String(key)}});
    Options o = PushOptions();
    o.fcm_config.ServiceAccountJSON = base::EncodeJSON(account);
    return o;
  }

  // Sends one delivery through a sender with the channel, then settles its
  // dead tokens as the worker does: the error left, or null.
  std::shared_ptr<const base::Error> Deliver(const Pusher& pusher, const std::string& payload,
                                             std::int64_t at = kNow) {
    // A new Sender per delivery. Send throws the delivery's failure. Clone keeps its dynamic type,
    // so As<webhook::PartialPushError> still works after SettleDeadTokens, which prunes dead
    // tokens and returns what is left: null when dead tokens were the whole failure.
    webhook::SenderOptions so;
    so.push = &pusher;
    std::unique_ptr<webhook::Sender> sender = webhook::Sender::New(std::chrono::seconds(10), so);
    std::shared_ptr<const base::Error> failure;
    try {
      sender->Send(base::Context::Background(), tenant_, at, apnsDelivery(payload));
    } catch (const base::Error& e) {
      failure = e.Clone();
    }
    return sender->SettleDeadTokens(failure);
  }

  // Deliver at `at`, as a text: "ok" or the error left.
  std::string Outcome(const Pusher& pusher, std::int64_t at) {
    // Collapses a delivery to one string, so a sequence of tries at chosen times reads as a list
    // of expected texts.
    std::shared_ptr<const base::Error> err = Deliver(pusher, alertPayload(), at);
    return err ? err->Message() : std::string("ok");
  }

  // The relay's routes over `pusher`, with the hosted clock at kNow.
  std::unique_ptr<http::Mux> RelayRoutes(const Pusher& pusher) {
    // The relay gets the fixed clock, so posts stamped near kNow fall within kRelaySkew and a
    // stamp older than that is refused.
    auto mux = std::make_unique<http::Mux>();
    HandleRelay(*mux, *c_, pusher, [] { return base::FromUnixSeconds(kNow); });
    return mux;
  }

  // A relayed event as a box sends it: the event with its audience.
  static std::string RelayBody(const std::string& box_account, const std::string& event = alertPayload()) {
    // Drops the encoded event's closing brace and appends the audience: "{...,"v":1}" becomes
    // "{...,"v":1,"relay_audience":["box-owner"]}". This relies on the encoding ending in '}'.
    return event.substr(0, event.size() - 1) + R"(,"relay_audience":[")" + box_account + R"("]})";
  }

  // POSTs `body` to `path`, signed with `secret` at `at`, as a box does.
  static testing::Reply RelayPost(http::Mux& mux, const std::string& path, const std::string& secret,
                                     const std::string& body, std::int64_t at = kNow) {
    // The signature is made over the body and `at` only, not the path; the route-kind cases of the
    // relay test rely on this.
    http::Request r;
    r.SetMethod("POST");
    EXPECT_TRUE(r.SetTarget(path));
    r.SetBody(body);
    r.MutableHeader().Set("X-Vigilnest-Timestamp", std::to_string(at));
    r.MutableHeader().Set("X-Vigilnest-Signature", egress::Sign(secret, body, at));
    testing::Recorder w;
    mux.Serve(w, r);
    return w.Take();
  }

  // Requests a stand-in received for one device token.
  static std::size_t PushesTo(const std::vector<StubRequest>& requests, const std::string& token) {
    // One request counts when its APNs path ends in the device token or its FCM body names the
    // token. Sandbox paths carry a "/sandbox" prefix and do not match the APNs form.
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const StubRequest& r) {
      return r.target == "/3/device/" + token || r.body.find("\"token\":\"" + token + "\"") != std::string::npos;
    }));
  }

  // The APNs stand-in's answer by device token (the path's last segment).
  StubResponse apnsAnswer(const StubRequest& r) {
    // The prefix picks the answer: "dead" gets 410 Unregistered (pruned), "bad" gets 400 (refused
    // for good), "down" gets 500 (worth another try). Any other token gets 200 with an apns-id
    // echoing the token, which the log test reads back.
    const std::string token = r.target.substr(r.target.rfind('/') + 1);
    if (token.rfind("dead", 0) == 0) return {.status = 410, .body = R"({"reason":"Unregistered"})"};
    if (token.rfind("bad", 0) == 0) return {.status = 400, .body = R"({"reason":"BadDeviceToken"})"};
    if (token.rfind("down", 0) == 0) return {.status = 500, .body = R"({"reason":"InternalServerError"})"};
    return {.status = 200, .headers = {{"apns-id", "id-" + token}}};
  }

  std::string owner_;
  std::string tenant_;
  std::shared_ptr<EVP_PKEY> apns_key_;
  std::shared_ptr<EVP_PKEY> fcm_key_;  // made by PushOptionsWithFCM
  std::unique_ptr<ControlRecipients> recipients_;
  // APNs is served over HTTP/2 only, hence the HTTP/2 stub; the FCM stub and its token endpoint
  // share one plain server.
  testing::H2StubServer apns_;
  testing::StubServer fcm_;
};

// DeadTokensError counts the tokens it carries and appends the message of the error it wraps when
// one is given.
TEST(PushErrors, Texts) {
  const base::Error reply("y");
  EXPECT_STREQ(ErrPushNotConfigured.what(), "webhook: push not configured");
  EXPECT_STREQ(errUnregisteredDevice.what(), "webhook: unregistered device");
  EXPECT_EQ(webhook::PartialPushError(base::Error("x")).Message(), "webhook: push partial fan-out failure: x");
  EXPECT_EQ(webhook::DeadTokensError({"a", "b"}, nullptr).Message(), "webhook: 2 unregistered device token(s)");
  EXPECT_EQ(webhook::DeadTokensError({"a"}, &reply).Message(), "webhook: 1 unregistered device token(s): y");
}

// The 410 for dead-phone is not a failure: the token is pruned and the delivery settles as
// delivered, leaving only live-phone registered.
TEST_P(PushTest, ADeadTokenIsRemovedAndTheDeliveryCountsAsDelivered) {
  c_->RegisterDevice(owner_, "dead-phone", "ios", false, 1);
  c_->RegisterDevice(owner_, "live-phone", "ios", false, 2);
  Pusher pusher(PushOptions());
  EXPECT_EQ(Deliver(pusher, alertPayload()), nullptr);
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_), (std::vector<control::PushDevice>{{"live-phone", "ios", false}}));

  // Both requests went over HTTP/2 with one valid provider token.
  std::vector<StubRequest> got = apns_.Requests();
  // Both devices are tried even though one is dead.
  ASSERT_EQ(got.size(), 2u);
  for (const StubRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.Get("apns-topic"), "app.vn");
    EXPECT_EQ(r.headers.Get("apns-push-type"), "alert");
    const std::string auth(r.headers.Get("authorization").value_or(""));
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
    // The bearer token must verify against the fixture's key, with the signature in raw form.
    EXPECT_TRUE(VerifyES256(auth.substr(7), apns_key_.get()));
    // The JWT header is compared byte for byte: exactly these two fields, in this order, with no
    // "typ".
    const std::string header = fromBase64URL(auth.substr(7, auth.find('.') - 7));
    EXPECT_EQ(header, R"({"alg":"ES256","kid":"KEY123"})");
  }
}

// Two devices were reached, so the failing transport also reached a device and the result is
// partial. The message names the platform ("ios push: ") and the first error of that transport.
TEST_P(PushTest, ReachingTwoOfThreeApplesIsAPartialFailure) {
  c_->RegisterDevice(owner_, "phone-1", "ios", false, 1);
  c_->RegisterDevice(owner_, "phone-2", "macos", false, 2);
  c_->RegisterDevice(owner_, "down-3", "ios", false, 3);
  Pusher pusher(PushOptions());
  std::shared_ptr<const base::Error> err = Deliver(pusher, alertPayload());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->As<webhook::PartialPushError>(), nullptr);
  EXPECT_EQ(err->Message(), "webhook: push partial fan-out failure: ios push: webhook: apns returned 500");
}

// Minting the provider token fails before any device is tried, so nothing is reached and the
// failure is ordinary. PushCredentialFault must report the same text for the integration test
// send.
TEST_P(PushTest, ACredentialFaultIsAnOrdinaryFailureNotAPartialOne) {
  c_->RegisterDevice(owner_, "phone-1", "ios", false, 1);
  struct Case {
    std::string p8;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not a key", "webhook: apns p8 key is not PEM"},
      {pkcs8PEM(newKey(false).get()), "webhook: apns p8 key is not an ECDSA key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    Options o = PushOptions();
    o.apns_config.P8Key = k.p8;
    Pusher pusher(std::move(o));
    std::shared_ptr<const base::Error> err = Deliver(pusher, alertPayload());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->As<webhook::PartialPushError>(), nullptr);
    EXPECT_EQ(err->Message(), k.want);
    ASSERT_TRUE(pusher.PushCredentialFault(kNow));
    EXPECT_EQ(pusher.PushCredentialFault(kNow)->Message(), k.want);
  }
  // Neither bad key led to a single request to APNs.
  EXPECT_TRUE(apns_.Requests().empty());
}

// No transport serves either device, so nothing was reached; the message counts the devices and
// the skipped ones by platform.
TEST_P(PushTest, DevicesThatAreAllSkippedAreNotDelivered) {
  // FCM is not configured: the Android phone cannot be reached, nor the
  // unknown platform. Before, this settled as delivered.
  c_->RegisterDevice(owner_, "pixel", "android", false, 1);
  c_->RegisterDevice(owner_, "watch", "wearos", false, 2);
  Options o = PushOptions();
  o.fcm = false;
  Pusher pusher(std::move(o));
  std::shared_ptr<const base::Error> err = Deliver(pusher, alertPayload());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->As<webhook::PartialPushError>(), nullptr);
  EXPECT_EQ(err->Message(), "webhook: push reached none of 2 device(s); skipped map[android:1 wearos:1]");

  // With no device registered there is nothing to do: delivered, and counted.
  const obs::Counter none = obs::Default().NewCounter("vigilnest_push_no_devices_total", "");
  const std::uint64_t before = none.Value();
  // With both tokens gone the tenant has no device at all, which is not a failure.
  c_->RemoveDeadDevices({"pixel", "watch"});
  EXPECT_EQ(Deliver(pusher, alertPayload()), nullptr);
  EXPECT_EQ(none.Value(), before + 1);
}

// The apns switch is on, but with no p8 key and no service-account JSON the channel has nothing to
// push with.
TEST_P(PushTest, WithoutCredentialsPushIsNotConfigured) {
  Options o = PushOptions();
  o.apns_config.P8Key.clear();
  Pusher pusher(std::move(o));
  std::shared_ptr<const base::Error> err = Deliver(pusher, alertPayload());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Is(ErrPushNotConfigured));
}

// Only a device registered as taking critical alerts gets the critical note of an opened alert.
// The ordinary note is compact JSON with sorted keys, and carries the tenant id and "v":1.
TEST_P(PushTest, CriticalDevicesGetTheCriticalNoteOfAnOpenedAlert) {
  c_->RegisterDevice(owner_, "loud", "ios", true, 1);
  c_->RegisterDevice(owner_, "quiet", "ios", false, 2);
  Pusher pusher(PushOptions());
  EXPECT_EQ(Deliver(pusher, alertPayload()), nullptr);
  std::map<std::string, std::string> bodies;
  for (const StubRequest& r : apns_.Requests()) bodies[r.target.substr(r.target.rfind('/') + 1)] = r.body;
  EXPECT_NE(bodies["loud"].find(R"("interruption-level":"critical")"), std::string::npos);
  EXPECT_EQ(bodies["quiet"].find("interruption-level"), std::string::npos);
  EXPECT_EQ(bodies["quiet"],
            R"({"alert_id":"al_1","aps":{"alert":{"body":"[alert.opened] disk full","title":"web / disk"},)"
            R"("sound":"default"},"event":"alert.opened","project":"web","tenant_id":")" +
                tenant_ + R"(","v":1})");
}

// Bodies naming a "gone-" token get FCM's UNREGISTERED 404, which prunes that token just as APNs'
// 410 does.
TEST_P(PushTest, AndroidGoesThroughFCMWithAnAccessToken) {
  fcm_.SetHandler([](const StubRequest& r) -> StubResponse {
    if (r.target == "/token") return {.status = 200, .body = R"({"access_token":"at-1","expires_in":3599})"};
    if (r.body.find("gone-") != std::string::npos) {
      return {.status = 404, .body = R"({"error":{"status":"UNREGISTERED"}})"};
    }
    return {.status = 200, .body = "{}"};
  });
  c_->RegisterDevice(owner_, "pixel-1", "android", false, 1);
  c_->RegisterDevice(owner_, "gone-2", "android", false, 2);
  Pusher pusher(PushOptionsWithFCM());
  EXPECT_EQ(Deliver(pusher, alertPayload()), nullptr);
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_), (std::vector<control::PushDevice>{{"pixel-1", "android", false}}));
  std::vector<StubRequest> got = fcm_.Requests();
  // One token request, then one send per device: both sends share the single access token.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/token");
  // The token request is the form-encoded JWT-bearer grant.
  EXPECT_NE(got[0].body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"), std::string::npos);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, "/v1/projects/proj/messages:send");
    EXPECT_EQ(got[i].headers.Get("authorization"), "Bearer at-1");
  }
}

// deliverAt ignores the thrown failure and returns the bearer token of the last request APNs
// received, so it tells which token was used even when the push was refused.
TEST_P(PushTest, TheProviderTokenIsReusedForFifteenMinutesAndDroppedWhenRepudiatedAfterFive) {
  c_->RegisterDevice(owner_, "phone", "ios", false, 1);
  std::atomic<bool> repudiate{false};
  apns_.SetHandler([&](const StubRequest& r) -> StubResponse {
    if (repudiate) return {.status = 403, .body = R"({"reason":"ExpiredProviderToken"})"};
    return apnsAnswer(r);
  });
  Pusher pusher(PushOptions());
  auto deliverAt = [&](std::int64_t at) {
    webhook::SenderOptions so;
    so.push = &pusher;
    std::unique_ptr<webhook::Sender> sender = webhook::Sender::New(std::chrono::seconds(10), so);
    try {
      sender->Send(base::Context::Background(), tenant_, at, apnsDelivery(alertPayload()));
    } catch (const base::Error&) {
    }
    return std::string(apns_.Requests().back().headers.Get("authorization").value_or(""));
  };
  const std::string first = deliverAt(kNow);
  // The token minted at kNow is 600 seconds old here and is still used.
  EXPECT_EQ(deliverAt(kNow + 600), first);  // ten minutes on: the same token
  const std::string second = deliverAt(kNow + 900);
  // At 900 seconds old a new token is minted; `second` dates from kNow + 900.
  EXPECT_NE(second, first);  // fifteen minutes: a new one

  // Repudiated at 2 minutes old: kept. At 6 minutes old: the next push mints.
  repudiate = true;
  // 403 ExpiredProviderToken at 120 seconds old: a token this young is kept and used again for the
  // next push.
  EXPECT_EQ(deliverAt(kNow + 900 + 120), second);
  EXPECT_EQ(deliverAt(kNow + 900 + 121), second);
  // At 360 seconds old the refusal drops the token; this request still carried `second`.
  EXPECT_EQ(deliverAt(kNow + 900 + 360), second);
  repudiate = false;
  // The next delivery mints afresh.
  EXPECT_NE(deliverAt(kNow + 900 + 361), second);
}

// The access token is obtained again when FCM rejects it at least a minute after it was minted, or
// when it is 3000 seconds old, although expires_in allows 3599.
TEST_P(PushTest, AnFCMTokenRejectedAfterAMinuteIsObtainedAgain) {
  std::atomic<int> minted{0};
  std::atomic<bool> reject{false};
  fcm_.SetHandler([&](const StubRequest& r) -> StubResponse {
    if (r.target == "/token") {
      return {.status = 200,
              .body = R"({"access_token":"at-)" + std::to_string(++minted) + R"(","expires_in":3599})"};
    }
    if (reject) return {.status = 401, .body = "{}"};
    return {.status = 200, .body = "{}"};
  });
  c_->RegisterDevice(owner_, "pixel", "android", false, 1);
  Pusher pusher(PushOptionsWithFCM());
  EXPECT_EQ(Outcome(pusher, kNow), "ok");
  EXPECT_EQ(minted, 1);
  reject = true;
  // The only device failed, so the failure is ordinary, not partial.
  EXPECT_EQ(Outcome(pusher, kNow + 30), "android push: webhook: fcm returned 401");
  reject = false;
  EXPECT_EQ(Outcome(pusher, kNow + 31), "ok");
  EXPECT_EQ(minted, 1);  // 30 seconds old when rejected: kept
  reject = true;
  Outcome(pusher, kNow + 120);
  reject = false;
  EXPECT_EQ(Outcome(pusher, kNow + 121), "ok");
  // Token 1 was minted at kNow and rejected at kNow + 120, 120 seconds old, so the next push at
  // kNow + 121 mints token 2.
  EXPECT_EQ(minted, 2);  // 2 minutes old when rejected: obtained again
  // Used for at most 3000 seconds.
  EXPECT_EQ(Outcome(pusher, kNow + 121 + 3000), "ok");
  // Token 2, minted at kNow + 121, is exactly 3000 seconds old here and is replaced.
  EXPECT_EQ(minted, 3);
}

// A failed minting is answered again only for seconds, longer after each
// failure in a row, and forgotten once a minting succeeds.
TEST(MintFailure, HoldsAFailureForSecondsWithABackOff) {
  // Each hold is twice the last, capped at kMintRetryMost: 2, 4, 8, 16, then 32 cut to 30, then
  // 30. Held is non-null through held_until - 1 and null from held_until on.
  MintFailure f;
  EXPECT_EQ(f.Held(0), nullptr);
  struct Step {
    std::int64_t failed_at;
    std::int64_t held_until;  // the first second a new minting is due
  };
  const std::vector<Step> steps = {{100, 102}, {102, 106}, {106, 114}, {114, 130}, {130, 160}, {160, 190}};
  for (const Step& k : steps) {
    SCOPED_TRACE(k.failed_at);
    f.Record(base::Error("webhook: fcm token endpoint returned 500"), k.failed_at);
    ASSERT_NE(f.Held(k.held_until - 1), nullptr);
    EXPECT_EQ(f.Held(k.held_until - 1)->Message(), "webhook: fcm token endpoint returned 500");
    EXPECT_EQ(f.Held(k.held_until), nullptr);
  }
  f.Clear();
  EXPECT_EQ(f.Held(190), nullptr);
  // After Clear the next failure starts from kMintRetryFirst again: recorded at 200, held at 201,
  // due at 202.
  f.Record(base::Error("again"), 200);  // a success broke the run: a short hold again
  EXPECT_NE(f.Held(201), nullptr);
  EXPECT_EQ(f.Held(202), nullptr);
}

// The token endpoint failing once holds Android pushes back for seconds,
// not for the token's whole life.
TEST_P(PushTest, AFailedFCMTokenRequestHoldsPushesBackForSecondsOnly) {
  // Only the first token request fails; later ones succeed.
  std::atomic<int> token_requests{0};
  fcm_.SetHandler([&](const StubRequest& r) -> StubResponse {
    if (r.target == "/token") {
      if (++token_requests == 1) return {.status = 500, .body = "{}"};
      return {.status = 200, .body = R"({"access_token":"at-1","expires_in":3599})"};
    }
    return {.status = 200, .body = "{}"};
  });
  c_->RegisterDevice(owner_, "pixel", "android", false, 1);
  Pusher pusher(PushOptionsWithFCM());
  // The failure comes back prefixed "fcm token mint: ", and the one at kNow + 1 is answered from
  // the hold without a second token request.
  EXPECT_EQ(Outcome(pusher, kNow), "fcm token mint: webhook: fcm token endpoint returned 500");
  EXPECT_EQ(Outcome(pusher, kNow + MintFailure::kMintRetryFirst - 1),
            "fcm token mint: webhook: fcm token endpoint returned 500");
  EXPECT_EQ(token_requests, 1) << "the failure was not held at all";
  EXPECT_EQ(Outcome(pusher, kNow + MintFailure::kMintRetryFirst), "ok");
  EXPECT_EQ(token_requests, 2);
  // The held failures sent nothing to the device; only the try at kNow + kMintRetryFirst reached
  // it.
  EXPECT_EQ(PushesTo(fcm_.Requests(), "pixel"), 1u);
}

// The pairing links the box's account to the tenant's owner, so an event whose audience is the box
// account pages the owner's phone. A relay key gives the route's ID and the secret the box signs
// with.
TEST_P(PushTest, TheRelayTakesASignedEventOnceAndPushesItsAudience) {
  const std::string box_account = "box-owner";
  c_->CreateBoxPairing(tenant_, owner_, box_account, 1);
  c_->RegisterDevice(owner_, "phone", "ios", false, 1);
  const control::RelayKey key = c_->MintRelayKey(tenant_, 1);
  Pusher pusher(PushOptions());
  std::unique_ptr<http::Mux> mux = RelayRoutes(pusher);

  const std::string body = RelayBody(box_account);
  const std::string heartbeat = R"({"version":"api-1.1.0"})";
  const std::string path = "/v1/relay/" + key.ID;
  struct Case {
    std::string name;
    std::string path;
    std::string secret;
    std::int64_t at;
    std::string body;
    int status;
  };
  // The signature covers the body alone, so each route takes only its own
  // kind of body: a captured request re-sent to the other route is refused.
  const std::vector<Case> refused = {
      {"unknown key", "/v1/relay/rk_0000000000000000", key.Secret, kNow, body, 401},
      {"wrong secret", path, std::string(48, 'a'), kNow, body, 401},
      {"stale timestamp", path, key.Secret, kNow - kRelaySkew - 1, body, 401},
      {"not an event", path, key.Secret, kNow, "[1]", 400},
      {"a heartbeat on the event route", path, key.Secret, kNow, heartbeat, 400},
      {"an event on the heartbeat route", path + "/heartbeat", key.Secret, kNow, body, 400},
      {"a heartbeat with more", path + "/heartbeat", key.Secret, kNow, R"({"version":"1","event":"x"})", 400},
      {"a heartbeat of another shape", path + "/heartbeat", key.Secret, kNow, R"({"version":1})", 400},
  };
  // Key or signature problems answer 401, a body wrong for its route 400; none of these pushes
  // anything.
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(RelayPost(*mux, k.path, k.secret, k.body, k.at).status, k.status);
  }
  EXPECT_TRUE(apns_.Requests().empty());
  // A refused request must not count as the box being alive.
  EXPECT_FALSE(c_->BoxActivity(tenant_)) << "a refused request stamped the box's activity";

  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body).status, 204);
  // The retry at kNow + 1 is answered 204 without a push, since the event was already taken.
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + 1).status, 204);  // a retry: taken before, not pushed again
  ASSERT_EQ(apns_.Requests().size(), 1u);
  EXPECT_EQ(apns_.Requests()[0].target, "/3/device/phone");
  // The ledger already holds al_1 / alert.opened, so claiming it again fails.
  EXPECT_FALSE(c_->ClaimRelayDelivery(tenant_, "al_1", "alert.opened", kNow, kNow));

  EXPECT_EQ(RelayPost(*mux, path + "/heartbeat", key.Secret, heartbeat).status, 204);
  // A heartbeat records its timestamp and the version it carries.
  EXPECT_EQ(c_->BoxActivity(tenant_), (control::BoxActivityRecord{kNow, kNow, "api-1.1.0"}));
}

// The ledger takes an event only once its push has gone out: a process that
// dies while pushing has recorded nothing, so the box's retry is pushed
// (at worst a second time) instead of answered as taken.
TEST_P(PushTest, TheRelayRecordsAnEventAsTakenOnlyAfterItsPush) {
  const std::string box_account = "box-owner";
  c_->CreateBoxPairing(tenant_, owner_, box_account, 1);
  c_->RegisterDevice(owner_, "phone", "ios", false, 1);
  const control::RelayKey key = c_->MintRelayKey(tenant_, 1);
  Pusher pusher(PushOptions());
  std::unique_ptr<http::Mux> mux = RelayRoutes(pusher);
  // Counts the ledger rows for the tenant; the APNs handler samples it while a push is in flight.
  auto ledger_rows = [&] {
    return c_->DB().QueryRow("SELECT COUNT(*) FROM relay_seen WHERE tenant_id = ?", {tenant_}).Int(0);
  };
  std::atomic<std::int64_t> rows_while_pushing{-1};
  std::atomic<bool> fail{true};
  apns_.SetHandler([&](const StubRequest& r) -> StubResponse {
    rows_while_pushing = ledger_rows();
    if (fail) return {.status = 500, .body = R"({"reason":"InternalServerError"})"};
    return apnsAnswer(r);
  });
  const std::string body = RelayBody(box_account);
  const std::string path = "/v1/relay/" + key.ID;

  // A failed push answers 502 and records nothing, so the box's retry is pushed.
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body).status, 502);
  EXPECT_EQ(rows_while_pushing, 0) << "taken while the push was still in flight";
  EXPECT_EQ(ledger_rows(), 0) << "a failed push leaves the event to the box's retry";

  fail = false;
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + 1).status, 204);
  EXPECT_EQ(rows_while_pushing, 0) << "taken while the push was still in flight";
  EXPECT_EQ(ledger_rows(), 1);
  const std::size_t pushed = apns_.Requests().size();
  // After the push went out and the row was written, a retry is answered without pushing.
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + 2).status, 204);
  EXPECT_EQ(apns_.Requests().size(), pushed) << "a retry after a push that went out is not pushed again";
}

// Each phone is paged once per event: while one device fails for a reason
// that may pass, the relay answers so that the box retries, and each retry
// pushes only the devices not reached yet.
TEST_P(PushTest, TheRelayRetriesOnlyTheDevicesNotReachedYet) {
  const std::string box_account = "box-owner";
  c_->CreateBoxPairing(tenant_, owner_, box_account, 1);
  const control::RelayKey key = c_->MintRelayKey(tenant_, 1);
  const std::string path = "/v1/relay/" + key.ID;
  // 0 gives the usual answers; any other value is the status answered for the device "flaky".
  std::atomic<int> apns_status{0};  // 0: the usual answers
  apns_.SetHandler([&](const StubRequest& r) -> StubResponse {
    if (r.target.ends_with("/flaky") && apns_status != 0) return {.status = apns_status, .body = R"({"reason":"x"})"};
    return apnsAnswer(r);
  });
  fcm_.SetHandler([](const StubRequest& r) -> StubResponse {
    if (r.target == "/token") return {.status = 200, .body = R"({"access_token":"at-1","expires_in":3599})"};
    return {.status = 200, .body = "{}"};
  });
  Pusher pusher(PushOptionsWithFCM());
  std::unique_ptr<http::Mux> mux = RelayRoutes(pusher);

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> devices;  // token, platform; "flaky" is the failing one
    int failure;                                                // APNs' answer for "flaky" while it fails
    std::string steady;                                         // a device reached on the first try
  };
  const std::vector<Case> cases = {
      {"APNs 429 for the only iPhone, FCM reaches the Android", {{"flaky", "ios"}, {"pixel", "android"}}, 429, "pixel"},
      {"APNs 503 for one of two iPhones", {{"flaky", "ios"}, {"steady", "ios"}}, 503, "steady"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from an empty registry. Its own alert id keeps the earlier case's ledger
    // entry from marking this event as taken.
    c_->DB().Exec("DELETE FROM device_tokens");
    for (const auto& [token, platform] : k.devices) c_->RegisterDevice(owner_, token, platform, false, 1);
    store::WebhookEvent ev = pushEvent(alertPayload());
    ev.AlertID = "al_case" + std::to_string(++n);
    const std::string body = RelayBody(box_account, store::EncodeWebhookEvent(ev));
    // The box's retries carry new timestamps; the event stays the same.
    const std::int64_t at = kNow + 10 * n;
    auto pushes = [&](const std::string& token) {
      return PushesTo(apns_.Requests(), token) + PushesTo(fcm_.Requests(), token);
    };
    const std::size_t flaky_before = pushes("flaky");
    const std::size_t steady_before = pushes(k.steady);

    apns_status = k.failure;
    EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, at).status, 502);
    EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, at + 1).status, 502);
    apns_status = 0;
    EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, at + 2).status, 204);
    EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, at + 3).status, 204);  // taken: nothing pushed
    EXPECT_EQ(pushes(k.steady) - steady_before, 1u) << "the device reached at once was paged again";
    // Three pushes to "flaky": two failed tries and the one that reached it; the fourth post was
    // taken and pushed nothing.
    EXPECT_EQ(pushes("flaky") - flaky_before, 3u) << "the failing device was not retried until reached";
  }
}

TEST_P(PushTest, TheRelayGivesADeviceUpAfterItsTriesOrARefusalForGood) {
  const std::string box_account = "box-owner";
  c_->CreateBoxPairing(tenant_, owner_, box_account, 1);
  const control::RelayKey key = c_->MintRelayKey(tenant_, 1);
  const std::string path = "/v1/relay/" + key.ID;
  c_->RegisterDevice(owner_, "steady", "ios", false, 1);
  c_->RegisterDevice(owner_, "down", "ios", false, 2);    // 500 every time
  c_->RegisterDevice(owner_, "refused", "ios", false, 3);  // 400, a note refused for good
  apns_.SetHandler([&](const StubRequest& r) -> StubResponse {
    if (r.target.ends_with("/refused")) return {.status = 400, .body = R"({"reason":"PayloadTooLarge"})"};
    return apnsAnswer(r);
  });
  Pusher pusher(PushOptions());
  std::unique_ptr<http::Mux> mux = RelayRoutes(pusher);
  const std::string body = RelayBody(box_account);

  // "down" fails with 500 each time, so the relay answers 502 until that device has had
  // kRelayDeviceTries tries.
  for (std::int64_t i = 1; i < kRelayDeviceTries; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + i).status, 502);
  }
  // On the last try "down" is given up, "refused" was given up after its first 400 and "steady"
  // was reached on the first post, so the event is taken.
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + kRelayDeviceTries).status, 204);
  EXPECT_EQ(RelayPost(*mux, path, key.Secret, body, kNow + kRelayDeviceTries + 1).status, 204);
  const std::vector<StubRequest> got = apns_.Requests();
  EXPECT_EQ(PushesTo(got, "steady"), 1u);
  EXPECT_EQ(PushesTo(got, "refused"), 1u);
  // Only the device failing for a reason that may pass was tried every time.
  EXPECT_EQ(PushesTo(got, "down"), static_cast<std::size_t>(kRelayDeviceTries));
}

TEST_P(PushTest, TheSandboxGetsTheRequestsAndTheLogNamesOnlyATokensStart) {
  c_->RegisterDevice(owner_, "abcde", "ios", false, 1);
  c_->RegisterDevice(owner_, std::string(64, 'f'), "ios", false, 2);
  Options o = PushOptions();
  o.apns_config.Sandbox = true;
  Pusher pusher(std::move(o));
  testing::LogCapture logs;
  EXPECT_EQ(Deliver(pusher, alertPayload("alert.resolved")), nullptr);
  std::vector<std::string> targets;
  for (const StubRequest& r : apns_.Requests()) targets.push_back(r.target);
  // The fan-out pushes in parallel, so the request order is not fixed; the targets are sorted
  // before comparing.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/sandbox/3/device/abcde", "/sandbox/3/device/" + std::string(64, 'f')}));
  const std::vector<std::string> lines = logs.Lines();
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // A short token is still written with the cut marker, and the line gives the topic, the note
  // kind, the status, the apns-id and the reason.
  EXPECT_TRUE(logged("apns stub topic=app.vn token=abcde\u2026 ordinary -> 200 apns-id=id-abcde reason=-"));
  EXPECT_TRUE(logged("token=ffffffff\u2026 ordinary -> 200"));
  // A 64-character token shows only its first eight characters: nine in a row never appear.
  EXPECT_FALSE(logged("token=" + std::string(9, 'f')));  // the rest of a token is never logged
}

TEST(PushNotes, ALongMessageIsCutToFitAtACharacterBoundary) {
  std::string message;
  while (message.size() < 5000) message += "d\xC3\xA9j\xC3\xA0 ";
  Notes notes = apnsBodies(alertPayload("alert.resolved", message), "t1");
  EXPECT_LE(notes.ordinary.size(), kNoteCap);
  // A resolved alert has no critical note.
  EXPECT_FALSE(notes.critical);
  const base::JsonValue doc = base::ParseJSONDocument(notes.ordinary);
  const std::string body(doc.Find("aps")->Find("alert")->Find("body")->Text());
  // The cut body ends in the three-byte sequence checked here, so the cut did not split a
  // character.
  EXPECT_EQ(body.substr(body.size() - 3), "\xE2\x80\xA6");

  // A short message is never cut.
  EXPECT_EQ(fitNote([](const store::WebhookEvent&) { return std::string(5000, 'x'); }, kNoteCap,
                    pushEvent(alertPayload("alert.opened", "abc"))).size(),
            5000u);
  struct Case {
    std::string text;
    std::int64_t n;
    std::string want;
  };
  // The cut counts bytes and never ends inside a character: 2 bytes of "a" plus a two-byte
  // sequence give just "a"; a cut at or beyond the length keeps everything.
  for (const Case& k : std::vector<Case>{{"abc", 0, ""}, {"abc", 5, "abc"}, {"a\xC3\xA9", 2, "a"}, {"a\xC3\xA9", 3, "a\xC3\xA9"}}) {
    EXPECT_EQ(truncateUTF8(k.text, k.n), k.want);
  }
}

TEST(PushNotes, FCMDeadTokenReplies) {
  struct Case {
    int status;
    std::string body;
    bool dead;
  };
  const std::string bad = R"("@type":"type.googleapis.com/google.rpc.BadRequest")";
  // Dead: an UNREGISTERED status, or an INVALID_ARGUMENT whose only field violation is
  // message.token. Not dead: a violation on another field besides the token, a NOT_FOUND whose
  // violation names message.data, or a body that is not JSON.
  const std::vector<Case> cases = {
      {404, R"({"error":{"status":"UNREGISTERED"}})", true},
      {400, R"({"error":{"status":"INVALID_ARGUMENT","details":[{)" + bad +
                R"(,"fieldViolations":[{"field":"message.token"}]}]}})",
       true},
      {400, R"({"error":{"status":"INVALID_ARGUMENT","details":[{)" + bad +
                R"(,"fieldViolations":[{"field":"message.token"},{"field":"message.data"}]}]}})",
       false},
      {404, R"({"error":{"status":"NOT_FOUND","details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError","errorCode":"UNREGISTERED"},{)" +
                bad + R"(,"fieldViolations":[{"field":"message.data"}]}]}})",
       false},
      {500, "not json", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    EXPECT_EQ(fcmDeadToken(k.status, k.body), k.dead);
  }
}

// Runs every PushTest once for each control database engine; SetUp skips an engine that cannot run
// here.
VN_INSTANTIATE_ENGINES(PushTest);

}  // namespace
}  // namespace vn::push
