/*
 * Exercises Limiters with a fake clock that these tests never advance, so no bucket refills
 * between calls and token counts can be checked exactly. Tenants get default limits, and e-mail
 * addresses are normalized by trimming and lower-casing. The Admit helper sends one request from a
 * given peer address through admitCredentialAttempt and can report the reply's status.
 */
#include "ratelimit/limiters.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "http/request.h"
#include "httpx/client_ip.h"
#include "testing/fake_clock.h"
#include "testing/recorder.h"

namespace vn::ratelimit {
namespace {

// clock_ is declared before limits_, so it is built first. That order matters because limits_
// takes clock_.Fn() when it is constructed.
class LimitersTest : public ::testing::Test {
 protected:
  // Addresses in the normal form the accounts use: trimmed, lower-cased.
  LimitersTest()
      : limits_([](const std::string&) { return TenantLimits{}; },
                [](std::string_view email) { return base::LowerCase(base::TrimSpace(email)); }, clock_.Fn()) {}

  http::Request From(const char* ip) {
    http::Request r;
    // Only the address feeds the limiter keys; the port plays no part.
    r.SetRemote(ip, 5555);
    return r;
  }

  // Each call writes to a fresh recorder, so the status reported belongs to this call only. status
  // is left untouched when it is null.
  std::optional<CredentialClient> Admit(const char* ip, bool ceiling, int* status = nullptr) {
    http::Request r = From(ip);
    testing::Recorder w;
    auto c = limits_.admitCredentialAttempt(w, r, ips_, ceiling);
    if (status) *status = w.Take().status;
    return c;
  }

  vn::testing::FakeClock clock_;
  Limiters limits_;
  httpx::ClientIP ips_;
};

TEST_F(LimitersTest, Keys) {
  auto v4 = Admit("198.51.100.23", true);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (CredentialClient{"198.51.100.23", "198.51.100.23", "198.51.100.0/24"}));
  auto v6 = Admit("2001:db8:1:2:3::9", true);
  // 2001:db8:1:2:3::9 keeps its first 64 bits for the address key and its first 48 bits for the
  // guess and network keys.
  EXPECT_EQ(*v6, (CredentialClient{"2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8:1::/48"}));
  auto local = Admit("127.0.0.1", true);
  // Loopback has no address key and shares "local" for both the guess and network keys.
  EXPECT_EQ(*local, (CredentialClient{"", "local", "local"}));
}

TEST_F(LimitersTest, PerClientCharge) {
  // credentialClientLimit holds 30 tokens, so the 31st attempt from one address gets 429.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Admit("198.51.100.23", false)) << i;
  int status = 0;
  EXPECT_FALSE(Admit("198.51.100.23", false, &status));
  EXPECT_EQ(status, 429);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Admit("127.0.0.1", false)) << "local clients are not charged";
}

TEST_F(LimitersTest, CeilingPassesClientsWithOwnBudget) {
  // Spending all 100 ceiling tokens of the /24 holds every address in it unless that address still
  // has its own budget.
  for (int i = 0; i < 100; ++i) limits_.credentialCeiling.Allow("198.51.100.0/24");
  ASSERT_FALSE(limits_.credentialCeiling.Peek("198.51.100.0/24").allowed);
  // 30 tokens minus this attempt's: 29 >= 20.
  EXPECT_TRUE(Admit("198.51.100.7", true));
  // .8 shares .7's /24 but has its own address key; the ceiling is not checked on these nine
  // charges.
  for (int i = 0; i < 9; ++i) Admit("198.51.100.8", false);
  // 30 - 9 - 1 = 20 left after this charge: still passes.
  EXPECT_TRUE(Admit("198.51.100.8", true));
  int status = 0;
  EXPECT_FALSE(Admit("198.51.100.8", true, &status)) << "19 tokens left";
  EXPECT_EQ(status, 429);
  // The password-reset request does not look at the ceiling.
  EXPECT_TRUE(Admit("198.51.100.8", false));
}

TEST_F(LimitersTest, LocalClientsShareTheLocalCeiling) {
  // A local client has no budget of its own, so an empty "local" ceiling always refuses it.
  for (int i = 0; i < 100; ++i) limits_.credentialCeiling.Allow("local");
  int status = 0;
  EXPECT_FALSE(Admit("127.0.0.1", true, &status));
  EXPECT_EQ(status, 429);
}

TEST_F(LimitersTest, GuessesRefundTheFailureTokenOnly) {
  CredentialClient c{"198.51.100.23", "198.51.100.23", "198.51.100.0/24"};
  testing::Recorder w;
  for (int i = 0; i < 5; ++i) {
    auto settle = limits_.takeGuess(w, limits_.loginLimit, c, " A@Example.com ");
    ASSERT_TRUE(settle) << i;
    (*settle)(true);
  }
  EXPECT_DOUBLE_EQ(limits_.loginFailLimit.Tokens(limits_.EmailKey("a@example.com")), 30);
  // All five loginLimit tokens were spent by successful guesses, so the sixth guess is refused
  // even though no failure token was used.
  EXPECT_FALSE(limits_.takeGuess(w, limits_.loginLimit, c, "a@example.com")) << "five logins spend loginLimit";
  EXPECT_EQ(w.Take().status, 429);
}

TEST_F(LimitersTest, FailedGuessChargesTheCeiling) {
  CredentialClient c{"198.51.100.23", "198.51.100.23", "198.51.100.0/24"};
  testing::Recorder w;
  auto settle = limits_.takeGuess(w, limits_.loginLimit, c, "a@example.com");
  ASSERT_TRUE(settle);
  (*settle)(false);
  // One failed guess takes the ceiling from 100 to 99 and loginFailLimit from 30 to 29.
  EXPECT_DOUBLE_EQ(limits_.credentialCeiling.Tokens("198.51.100.0/24"), 99);
  EXPECT_DOUBLE_EQ(limits_.loginFailLimit.Tokens(limits_.EmailKey("a@example.com")), 29);
}

TEST_F(LimitersTest, SecondLimiterRefusalGivesTheFirstTokenBack) {
  CredentialClient c{"", "local", "local"};
  std::string ekey = limits_.EmailKey("a@example.com");
  for (int i = 0; i < 30; ++i) limits_.loginFailLimit.Allow(ekey);
  testing::Recorder w;
  // Here loginLimit has tokens but loginFailLimit has none, so the refusal comes from the second
  // charge.
  EXPECT_FALSE(limits_.takeGuess(w, limits_.loginLimit, c, "a@example.com"));
  auto reply = w.Take();
  EXPECT_EQ(reply.status, 429);
  // loginFailLimit regains one token every 60 seconds, which gives a 60-second wait.
  EXPECT_EQ(reply.header.Get("Retry-After"), "60");
  EXPECT_DOUBLE_EQ(limits_.loginLimit.Tokens(ekey + "|local"), 5);
}

TEST_F(LimitersTest, Reverify) {
  testing::Recorder w;
  for (int i = 0; i < 5; ++i) {
    auto s = limits_.allowReverify(w, "acc", "tok");
    ASSERT_TRUE(s);
    (*s)(i % 2 == 0);  // three successes give their tokens back
  }
  EXPECT_DOUBLE_EQ(limits_.reverifyLimit.Tokens(reverifyKey("acc", "tok")), 3);
  EXPECT_EQ(reverifyKey("acc", "tok").size(), 4u + 32u);
}

TEST_F(LimitersTest, EmailKeyTakesTheNormalForm) {
  EXPECT_EQ(limits_.EmailKey(" A@B.C\n"), limits_.EmailKey("a@b.c"));
  EXPECT_EQ(limits_.EmailKey("a@b.c").size(), 64u);
}

}  // namespace
}  // namespace vn::ratelimit
