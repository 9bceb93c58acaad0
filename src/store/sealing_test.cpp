/*
 * Tests the sealing of a tenant store's secrets through StoreTestPeer, which reaches the internal
 * seal and open methods. SealingTest runs on SQLite with a store keyed in SetUp. It covers pinned
 * error texts, form-1 and form-2 round trips, the binding of form-2 values to tenant and place,
 * damaged input, and keyless behaviour. SealedStoreTest runs once per engine and writes sealed
 * values straight into each column listed in kSealedColumns; it checks keyless refusal, legacy
 * sealing on key install, and key probing. Values sealed only in memory leave the tables empty,
 * which lets several tests change keys freely.
 */
#include "store/sealing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential/sealing.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/sealed_values.h"
#include "testing/temp_dir.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/integration_config.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace sealing_test {

using Peer = StoreTestPeer;
// Two tenants, so a form-2 value can be shown to open only under the tenant it was sealed for,
// even with the same key.
constexpr const char* kTenant = "5ea1ed0000000001";
constexpr const char* kOtherTenant = "5ea1ed0000000002";
// The right key everywhere; tests that need a wrong key change a single character of it.
constexpr const char* kKey = "correct horse battery staple";

using vn::testing::ZeroBase64;

// Wrapping with base::Wrap must keep errSealedNoKey recognisable, and a different no-key error
// must not match.
TEST(SealingErrorsTest, TextsArePinned) {
  EXPECT_STREQ(errSealedNoKey.what(),
               "store: sealed secrets already present but no secret key configured; refusing to fall back to "
               "plaintext");
  EXPECT_TRUE(IsSealedWithoutKey(base::Wrap(errSealedNoKey, "open tenant")));
  EXPECT_FALSE(IsSealedWithoutKey(credential::errNoKeyToOpen));
}

// Operations that need no engine-specific behaviour run on SQLite only.
class SealingTest : public ::testing::Test {
 protected:
  // Stores opened here hold no sealed rows, so any key is accepted.
  void SetUp() override {
    store_ = OpenTestStore(*dialect_, dir_.Str(), kTenant);
    store_->SetSecretKey(kKey);
  }
  Store& S() { return *store_; }

  // Declared before store_, so members are destroyed in reverse order: the store goes first, then
  // the dialect, then the temporary directory.
  vn::testing::TempDir dir_;
  std::shared_ptr<const dialect::Dialect> dialect_ = dialect::NewSqliteDialect();
  std::unique_ptr<Store> store_;
};

TEST_F(SealingTest, FormOneRoundTrip) {
  std::string sealed = Peer::sealSecret(S(), "abc");
  EXPECT_THAT(sealed, ::testing::StartsWith("enc:v1:"));
  EXPECT_EQ(sealed.size(), 7u + 44u) << "31 bytes: nonce, 3 bytes, tag";
  EXPECT_TRUE(credential::isSealedValue(sealed));
  EXPECT_EQ(Peer::openSecret(S(), sealed), "abc");
  // Each seal draws a new nonce, so sealing the same text twice gives different values.
  EXPECT_NE(Peer::sealSecret(S(), "abc"), sealed) << "fresh nonce per seal";

  // Form 1 seals even empty text, unlike form 2 (see the next test).
  std::string empty = Peer::sealSecret(S(), "");
  EXPECT_THAT(empty, ::testing::StartsWith("enc:v1:"));
  EXPECT_EQ(Peer::openSecret(S(), empty), "");

  // Legacy plaintext reads back as it is, through both forms' readers.
  EXPECT_EQ(Peer::openSecret(S(), "plain"), "plain");
  // openBound falls back to openSecret for anything not in form 2, so plaintext and form-1 values
  // both read through it.
  EXPECT_EQ(Peer::openBound(S(), "webhook_endpoints", "e1", "secret", "plain"), "plain");
  EXPECT_EQ(Peer::openBound(S(), "webhook_endpoints", "e1", "secret", sealed), "abc");
}

TEST_F(SealingTest, FormTwoOpensOnlyInItsOwnPlace) {
  // Empty plaintext is left empty in form 2.
  EXPECT_EQ(Peer::sealBound(S(), "webhook_endpoints", "e1", "secret", ""), "");
  std::string sealed = Peer::sealBound(S(), "webhook_endpoints", "e1", "secret", "whsec");
  EXPECT_THAT(sealed, ::testing::StartsWith("enc:v2:"));
  EXPECT_TRUE(credential::isSealedValue(sealed));
  EXPECT_EQ(Peer::openBound(S(), "webhook_endpoints", "e1", "secret", sealed), "whsec");

  struct Place {
    const char* table;
    const char* row;
    const char* column;
  };
  // Each place differs from the sealing one in row, column or table. The last moves one character
  // from column to row ("e" and "1secret" instead of "e1" and "secret"), so the associated data
  // must keep the parts apart rather than merely join them.
  for (const Place& p : {Place{"webhook_endpoints", "e2", "secret"}, Place{"webhook_endpoints", "e1", "config_json"},
                         Place{"relay_config", "e1", "secret"}, Place{"webhook_endpoints", "e", "1secret"}}) {
    SCOPED_TRACE(std::string(p.table) + "/" + p.row + "/" + p.column);
    EXPECT_THROW_IS(Peer::openBound(S(), p.table, p.row, p.column, sealed), credential::errSealedAuth);
  }
  // A form-2 value is not a form-1 value.
  EXPECT_EQ(Peer::openSecret(S(), sealed), sealed);

  // Another tenant with the same key cannot open it.
  auto other = OpenTestStore(*dialect_, dir_.Str(), kOtherTenant);
  // Same key, other tenant id: the tenant in the associated data alone makes authentication fail.
  other->SetSecretKey(kKey);
  EXPECT_THROW_IS(Peer::openBound(*other, "webhook_endpoints", "e1", "secret", sealed), credential::errSealedAuth);
  other->Close();

  // Nor can this tenant under another key.
  std::string v1 = Peer::sealSecret(S(), "abc");
  // Accepted although values were sealed under kKey, because those values exist only in memory and
  // the tables hold nothing sealed to probe.
  S().SetSecretKey("another key");
  EXPECT_THROW_IS(Peer::openBound(S(), "webhook_endpoints", "e1", "secret", sealed), credential::errSealedAuth);
  // Form-1 values carry no place, but the cipher still ties them to the key.
  EXPECT_THROW_IS(Peer::openSecret(S(), v1), credential::errSealedAuth);
}

// Every case must throw one of the three named errors; none may come back as plaintext.
TEST_F(SealingTest, DamagedValuesAreErrorsNeverPlaintext) {
  // 14 bytes of plaintext make 42 sealed bytes: base64 without padding, so
  // appending a quad still decodes.
  std::string v1 = Peer::sealSecret(S(), "secret value!!");
  std::string v2 = Peer::sealBound(S(), "t", "r", "c", "secret value!!");
  // Swaps one base64 character between 'A' and 'B', changing the decoded bytes while keeping the
  // text valid base64.
  auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string value;
    const base::Error* want;
  };
  std::vector<Case> cases;
  for (const std::string& prefix : {std::string("enc:v1:"), std::string("enc:v2:")}) {
    const std::string& good = prefix == "enc:v1:" ? v1 : v2;
    // The bare prefix decodes to zero bytes, below the nonce size, so it is malformed.
    cases.push_back({prefix, &credential::errBoundSecretMalformed});
    // 11 zero bytes are malformed and 12 reach authentication: this is the boundary of the
    // nonce-size check before Open.
    cases.push_back({prefix + ZeroBase64(11), &credential::errBoundSecretMalformed});
    cases.push_back({prefix + ZeroBase64(12), &credential::errSealedAuth});
    cases.push_back({prefix + ZeroBase64(27), &credential::errSealedAuth});
    // Invalid base64 three ways: a character outside the alphabet, a length of 3, and padding in
    // the middle.
    cases.push_back({prefix + "!!!!", &credential::errSealedBase64});
    cases.push_back({prefix + "abc", &credential::errSealedBase64});
    cases.push_back({prefix + "ab=c", &credential::errSealedBase64});
    // Dropping the last quad leaves valid base64 that is 3 bytes short, so the tag no longer
    // matches.
    cases.push_back({good.substr(0, good.size() - 4), &credential::errSealedAuth});
    // Dropping one character leaves a length base64 does not accept.
    cases.push_back({good.substr(0, good.size() - 1), &credential::errSealedBase64});
    cases.push_back({good + "AAAA", &credential::errSealedAuth});
    // Position 27 lies in the body after the 7-character prefix; position 8 is the second base64
    // character, inside the nonce.
    cases.push_back({flip(good, 7 + 20), &credential::errSealedAuth});
    cases.push_back({flip(good, 8), &credential::errSealedAuth});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_THROW_IS(Peer::openBound(S(), "t", "r", "c", c.value), *c.want);
    // Only form-1 cases also go through openSecret, since openSecret returns form-2 text
    // unchanged.
    if (c.value.starts_with("enc:v1:")) EXPECT_THROW_IS(Peer::openSecret(S(), c.value), *c.want);
  }
}

TEST_F(SealingTest, WithoutAKeyValuesStayPlainAndSealedOnesDoNotOpen) {
  std::string v1 = Peer::sealSecret(S(), "abc");
  std::string v2 = Peer::sealBound(S(), "t", "r", "c", "abc");
  S().SetSecretKey("");  // the store holds no sealed value, so this is allowed
  EXPECT_EQ(Peer::sealSecret(S(), "abc"), "abc");
  EXPECT_EQ(Peer::sealBound(S(), "t", "r", "c", "abc"), "abc");
  // Pins the text of the no-key error that openSecret throws.
  EXPECT_THROW_MSG(Peer::openSecret(S(), v1), "store: encrypted secret but no key configured");
  EXPECT_THROW_IS(Peer::openBound(S(), "t", "r", "c", v2), credential::errNoKeyToOpen);
  // openBound hands form-1 text to openSecret, which raises the same no-key error.
  EXPECT_THROW_IS(Peer::openBound(S(), "t", "r", "c", v1), credential::errNoKeyToOpen);
  EXPECT_EQ(Peer::openBound(S(), "t", "r", "c", "abc"), "abc");
}

TEST_F(SealingTest, WebhookSendConfig) {
  std::string sealed = Peer::sealBound(S(), "webhook_endpoints", "e1", "secret", "whsec");
  // Every field starts non-empty, so the expectations show which fields webhookSendConfig sets and
  // which it clears.
  IntegrationConfig cfg{"old", "old", "token", "chat", "https://hook"};
  Peer::webhookSendConfig(S(), "e1", "https://dest", sealed, cfg);
  // Only the URL and the secret are filled; the three fields an endpoint does not use are emptied.
  EXPECT_EQ(cfg, (IntegrationConfig{"https://dest", "whsec", "", "", ""}));

  cfg = IntegrationConfig{"old", "old", "token", "chat", "https://hook"};
  // The secret was bound to e1, so opening it for e2 fails authentication.
  EXPECT_THROW_IS(Peer::webhookSendConfig(S(), "e2", "https://dest", sealed, cfg), credential::errSealedAuth);
  // On failure the URL and secret are cleared too, leaving every field empty.
  EXPECT_EQ(cfg, IntegrationConfig{});
}

// Everything that touches the tenant's tables runs on both engines.
class SealedStoreTest : public vn::testing::EngineTest {
 protected:
  // Each call opens a separate handle on the same tenant's data under the engine's tenants root.
  std::unique_ptr<Store> Open(const char* tenant = kTenant) { return OpenTestStore(*Dialect(), TenantsRoot(), tenant); }
};

// The columns that hold sealed values, each with the statement that writes
// one row holding `?` and the form it is sealed in.
struct SealedColumn {
  const char* name;
  // True when the column holds form 2; table, row and column then give its place, and form-1
  // entries leave them empty.
  bool bound;  // form 2
  const char* table;
  const char* row;
  const char* column;
  // Writes one row whose sealed column is bound to the single parameter.
  const char* insert;
  // Removes the row again, so the next entry starts from tables with nothing sealed.
  const char* clear;
};

// The checks entry uses "1:p/c", the length-prefixed identity probeKey rebuilds for project "p"
// and check "c". Webhook secrets appear in both forms because that column may hold either.
const SealedColumn kSealedColumns[] = {
    {"webhook secret, form 2", true, "webhook_endpoints", "e1", "secret",
     "INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES ('e1', 'p', 'https://x', ?, 0)",
     "DELETE FROM webhook_endpoints"},
    {"webhook secret, form 1", false, "", "", "",
     "INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES ('e1', 'p', 'https://x', ?, 0)",
     "DELETE FROM webhook_endpoints"},
    {"endpoint url", true, "webhook_endpoints", "e1", "url",
     "INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES ('e1', 'p', ?, '', 0)",
     "DELETE FROM webhook_endpoints"},
    {"relay secret", true, "relay_config", "1", "secret",
     "INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://relay', ?, 0)", "DELETE FROM relay_config"},
    {"integration config", false, "", "", "",
     "INSERT INTO webhook_endpoints (id, project, url, secret, created_at, type, config_json) "
     "VALUES ('e2', 'p', '', '', 0, 'slack', ?)",
     "DELETE FROM webhook_endpoints"},
    {"action headers", false, "", "", "",
     "INSERT INTO actions (id, project, name, method, url, headers_json, created_at) "
     "VALUES ('a1', 'p', 'n', 'POST', 'https://a', ?, 0)",
     "DELETE FROM actions"},
    {"action body", false, "", "", "",
     "INSERT INTO actions (id, project, name, method, url, body, created_at) "
     "VALUES ('a1', 'p', 'n', 'POST', 'https://a', ?, 0)",
     "DELETE FROM actions"},
    {"action url", true, "actions", "a1", "url",
     "INSERT INTO actions (id, project, name, method, url, created_at) VALUES ('a1', 'p', 'n', 'POST', ?, 0)",
     "DELETE FROM actions"},
    {"check environment", true, "checks", "1:p/c", "env_sealed",
     "INSERT INTO checks (project, name, addon, params_json, interval_seconds, sources_json, created_at, updated_at, "
     "env_sealed) VALUES ('p', 'c', 'http', '{}', 60, '[]', 0, 0, ?)",
     "DELETE FROM checks"},
    {"issue tracker token", false, "", "", "",
     "INSERT INTO issue_trackers (id, provider, base_url, repo, token_sealed, labels_json, trigger_on, min_severity, "
     "close_on_resolve, repo_public, created_by, created_at, updated_at) "
     "VALUES ('t1', 'github', '', 'o/r', ?, '[]', 'manual', '', 0, 0, '', 0, 0)",
     "DELETE FROM issue_trackers"},
    {"issue tracker webhook secret", false, "", "", "",
     "INSERT INTO issue_trackers (id, provider, base_url, repo, token_sealed, labels_json, trigger_on, min_severity, "
     "close_on_resolve, repo_public, created_by, created_at, updated_at, webhook_secret_sealed) "
     "VALUES ('t1', 'github', '', 'o/r', '', '[]', 'manual', '', 0, 0, '', 0, 0, ?)",
     "DELETE FROM issue_trackers"},
};

TEST_P(SealedStoreTest, EverySealedColumnKeepsTheKeyRequired) {
  auto keyed = Open();
  keyed->SetSecretKey(kKey);
  // A second handle opened without a key, as the manager opens a store when
  // no key is configured: OpenScope, then SetSecretKey with the empty key.
  auto keyless = Open();
  // Each column alone must be enough to make the key required.
  for (const SealedColumn& c : kSealedColumns) {
    SCOPED_TRACE(c.name);
    std::string value = c.bound ? Peer::sealBound(*keyed, c.table, c.row, c.column, "secret")
                                : Peer::sealSecret(*keyed, "secret");
    keyed->DB().Exec(c.insert, {value});
    EXPECT_TRUE(Peer::hasSealedSecret(*keyed));
    // Removing the key is refused and leaves the cipher in place.
    EXPECT_THROW_IS(keyed->SetSecretKey(""), errSealedNoKey);
    EXPECT_EQ(c.bound ? Peer::openBound(*keyed, c.table, c.row, c.column, value) : Peer::openSecret(*keyed, value),
              "secret");
    // The keyless handle sees the same row and is refused too.
    EXPECT_THROW_MSG(keyless->SetSecretKey(""),
                     "store: sealed secrets already present but no secret key configured; refusing to fall back to "
                     "plaintext");
    keyed->DB().Exec(c.clear);
    // With the row removed, the empty key is accepted again, so the refusal came from that column
    // alone.
    EXPECT_NO_THROW(keyless->SetSecretKey(""));
  }
  keyed->Close();
  keyless->Close();
}

// Issue-tracker tokens are sealed in form 1 with no bound place, and they must still count as
// sealed.
TEST_P(SealedStoreTest, AStoreWhoseOnlySealedValueIsATrackerTokenIsRefusedWithoutAKey) {
  {
    auto s = Open();
    s->SetSecretKey(kKey);
    s->DB().Exec(
        "INSERT INTO issue_trackers (id, provider, base_url, repo, token_sealed, labels_json, trigger_on, "
        "min_severity, close_on_resolve, repo_public, created_by, created_at, updated_at) "
        "VALUES ('t1', 'github', '', 'o/r', ?, '[]', 'manual', '', 0, 0, '', 0, 0)",
        {Peer::sealSecret(*s, "ghp_token")});
    // Closing and reopening gives a handle that has never been given a key.
    s->Close();
  }
  auto s = Open();
  try {
    // Must throw; reaching the next line means a keyless open was let through.
    s->SetSecretKey("");
    ADD_FAILURE() << "a keyless open was allowed";
  } catch (const base::Error& e) {
    EXPECT_TRUE(IsSealedWithoutKey(e));
  }
  // No key was installed on this handle, so the stored token cannot be opened.
  EXPECT_THROW_IS(Peer::openSecret(*s, s->DB().QueryRow("SELECT token_sealed FROM issue_trackers").Text(0)),
                  credential::errNoKeyToOpen);
  s->Close();
}

TEST_P(SealedStoreTest, PlaintextOrPrefixOnlyValuesDoNotNeedTheKey) {
  auto s = Open();
  for (const SealedColumn& c : kSealedColumns) {
    // Plaintext, and values that only start like sealed ones but fail isSealedValue, do not
    // require a key.
    for (const char* value : {"plain", "enc:v1:short", "enc:v2:AAAA"}) {
      SCOPED_TRACE(std::string(c.name) + " " + value);
      s->DB().Exec(c.insert, {value});
      EXPECT_FALSE(Peer::hasSealedSecret(*s));
      EXPECT_NO_THROW(s->SetSecretKey(""));
      s->DB().Exec(c.clear);
    }
  }
  s->Close();
}

TEST_P(SealedStoreTest, InstallingAKeySealsLegacyWebhookAndRelaySecrets) {
  std::string already;
  {
    auto s = Open();
    s->SetSecretKey(kKey);
    // A form-1 value sealed under kKey, written below as an already sealed secret.
    already = Peer::sealSecret(*s, "old-v1");
    s->SetSecretKey("");  // nothing sealed is stored yet
    // A legacy plaintext secret, a form-1 secret and an empty one, to show which of them the
    // install seals.
    s->DB().Exec(
        "INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES "
        "('e1', 'p', 'https://a', 'whsec-plain', 0), ('e2', 'p', 'https://b', ?, 0), ('e3', 'p', 'https://c', '', 0)",
        {already});
    s->DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://relay', 'relay-plain', 0)");
    s->Close();
  }
  auto s = Open();
  // Installing the key on a fresh handle runs the legacy-sealing passes.
  s->SetSecretKey(kKey);
  auto secret = [&](const char* id) {
    return s->DB().QueryRow("SELECT secret FROM webhook_endpoints WHERE id = ?", {id}).Text(0);
  };
  std::string e1 = secret("e1");
  // The plaintext secret is now sealed in form 2, bound to its own endpoint row.
  EXPECT_THAT(e1, ::testing::StartsWith("enc:v2:"));
  EXPECT_EQ(Peer::openBound(*s, "webhook_endpoints", "e1", "secret", e1), "whsec-plain");
  EXPECT_EQ(secret("e2"), already) << "a form-1 value is left as it is";
  // An empty secret stays empty rather than being sealed.
  EXPECT_EQ(secret("e3"), "");
  std::string relay = s->DB().QueryRow("SELECT secret FROM relay_config WHERE id = 1").Text(0);
  EXPECT_THAT(relay, ::testing::StartsWith("enc:v2:"));
  // RelayCredential opens the freshly sealed relay secret back to its plaintext.
  std::optional<RelayCredentials> cred = s->RelayCredential();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Secret, "relay-plain");

  IntegrationConfig cfg;
  Peer::webhookSendConfig(*s, "e1", "https://a", e1, cfg);
  EXPECT_EQ(cfg.Secret, "whsec-plain");

  // A second installation finds nothing left to seal.
  s->SetSecretKey(kKey);
  // Unchanged: the probe opened e1, and the legacy passes found no plaintext left to seal.
  EXPECT_EQ(secret("e1"), e1);
  s->Close();
}

TEST_P(SealedStoreTest, RelayCredentialOpeningFailureIsReturned) {
  auto s = Open();
  s->SetSecretKey(kKey);
  // Sealed for row "2" but stored in row 1. The place does not match, and RelayCredential surfaces
  // errSealedAuth instead of hiding it.
  s->DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://relay', ?, 0)",
               {Peer::sealBound(*s, "relay_config", "2", "secret", "x")});
  EXPECT_THROW_IS(s->RelayCredential(), credential::errSealedAuth);
  s->Close();
}

TEST_P(SealedStoreTest, EverySealedColumnProvesOrRefusesAKey) {
  // Differs from kKey by one trailing character.
  const std::string wrong = "correct horse battery stapler";
  auto keyed = Open();
  keyed->SetSecretKey(kKey);
  for (const SealedColumn& c : kSealedColumns) {
    SCOPED_TRACE(c.name);
    std::string value = c.bound ? Peer::sealBound(*keyed, c.table, c.row, c.column, "secret")
                                : Peer::sealSecret(*keyed, "secret");
    keyed->DB().Exec(c.insert, {value});
    // The right key opens the one sealed value.
    EXPECT_NO_THROW(keyed->CheckSecretKey(kKey));
    // The only candidate refuses the wrong key, so the key is refused.
    EXPECT_THROW_IS(keyed->CheckSecretKey(wrong), credential::ErrWrongSecretKey);
    keyed->DB().Exec(c.clear);
    EXPECT_NO_THROW(keyed->CheckSecretKey(wrong)) << "nothing sealed: any key may be the first";
  }
  keyed->Close();
}

TEST_P(SealedStoreTest, AWrongKeySealsNothing) {
  std::string sealed_relay;
  {
    auto s = Open();
    s->SetSecretKey(kKey);
    sealed_relay = Peer::sealBound(*s, "relay_config", "1", "secret", "relay-secret");
    s->DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://r', ?, 1)",
                 {sealed_relay});
    // A legacy plaintext secret, as an older build wrote it.
    s->DB().Exec("INSERT INTO webhook_endpoints (id, project, url, secret, created_at) "
                 "VALUES ('e1', 'p', 'https://h', 'whsec-plain', 0)");
    s->Close();
  }
  auto s = Open();
  // The probe meets only the relay value, which refuses this key, so SetSecretKey throws before
  // installing a cipher.
  EXPECT_THROW_IS(s->SetSecretKey("correct horse battery stapler"), credential::ErrWrongSecretKey);
  // The legacy plaintext was not sealed under the wrong key.
  EXPECT_EQ(s->DB().QueryRow("SELECT secret FROM webhook_endpoints WHERE id = 'e1'").Text(0), "whsec-plain");
  EXPECT_EQ(Peer::sealSecret(*s, "x"), "x") << "no cipher was installed";

  // A damaged value beside a good one does not decide: the good one opens.
  s->DB().Exec("INSERT INTO webhook_endpoints (id, project, url, secret, created_at) VALUES ('e0', 'p', '', ?, 0)",
               {std::string("enc:v2:") + ZeroBase64(40)});
  // The 40 zero bytes in e0 pass the nonce-size check but fail authentication. In whichever order
  // the probe meets the two values, the relay value opens and the key is accepted.
  s->SetSecretKey(kKey);
  EXPECT_THAT(s->DB().QueryRow("SELECT secret FROM webhook_endpoints WHERE id = 'e1'").Text(0),
              ::testing::StartsWith("enc:v2:"))
      << "the right key seals the legacy secret";
  // The relay secret opens under the accepted key.
  EXPECT_EQ(s->RelayCredential()->Secret, "relay-secret");
  s->Close();
}

// Runs every SealedStoreTest case once per engine.
VN_INSTANTIATE_ENGINES(SealedStoreTest);

}  // namespace sealing_test
}  // namespace vn::store
