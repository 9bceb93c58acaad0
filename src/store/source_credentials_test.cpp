/*
 * Tests the two per-source credentials through the store's public mint and look-up calls, running
 * each scenario once for each credential kind in a table, on every engine the instantiation macro
 * provides. The fixture opens a store for one tenant and creates project web with source api and
 * source cron; cron is created with the flag set that later comes back as the third SourceIdentity
 * field. Checks read the credential tables and the project's version column directly, to see what
 * a mint wrote and what a refused mint left alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "credential/tokens.h"
#include "dialect/database.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::store {
namespace source_credentials_test {

// Every minted token carries the tenant ID between its prefix and its random part, so the format
// check below uses this string verbatim.
constexpr const char* kTenant = "00000000000c0de5";
constexpr std::int64_t kNow = 1'700'000'000;

// One kind of per-source credential, as its callers see it.
struct Kind {
  std::string name;
  std::string prefix;
  // Each kind has its own table, which the tests query by name for the stored digest, the row
  // count and created_at.
  std::string table;
  // Adapts each kind's mint call to one signature, so that every test can loop over both kinds
  // with the same body.
  std::function<std::optional<std::string>(Store&, std::string_view, std::string_view, std::int64_t)> mint;
  std::function<std::optional<SourceIdentity>(Store&, std::string_view)> resolve;
  bool restamps;  // a re-mint moves created_at
};

// The agent entry keeps the first created_at on a re-mint, and the heartbeat entry moves it; the
// restamps flag mirrors that for the created_at check.
std::vector<Kind> Kinds() {
  return {
      {"agent", "vnp_", "source_agent_tokens",
       [](Store& s, std::string_view p, std::string_view n, std::int64_t now) { return s.MintAgentToken(p, n, now); },
       [](Store& s, std::string_view t) { return s.SourceByAgentToken(t); }, false},
      {"heartbeat", "vnh_", "source_heartbeat_tokens",
       [](Store& s, std::string_view p, std::string_view n, std::int64_t now) {
         return s.MintHeartbeatToken(p, n, now);
       },
       [](Store& s, std::string_view t) { return s.SourceByHeartbeatToken(t); }, true},
  };
}

class SourceCredentialsTest : public OpenStoreTest {
 protected:
  SourceCredentialsTest() : OpenStoreTest(kTenant) {}
  // When the engine is skipped, SetUp returns before creating any data.
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("web", kNow);
    s_->CreateSource("web", "api", false, kNow);
    s_->CreateSource("web", "cron", true, kNow);
  }
  // Each successful mint raises this by one; a mint refused for a missing source leaves it
  // unchanged.
  std::int64_t Version() { return s_->DB().QueryRow("SELECT version FROM projects WHERE name = 'web'").Int(0); }
};

TEST_P(SourceCredentialsTest, AMintIsShownOnceStoredAsItsDigestAndResolvesToItsSource) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::int64_t before = Version();
    std::optional<std::string> token = k.mint(*s_, "web", "cron", kNow);
    ASSERT_TRUE(token.has_value());
    // After the prefix, the tenant and an underscore, the token must end in exactly 48 lowercase
    // hex characters.
    EXPECT_TRUE(std::regex_match(*token, std::regex(k.prefix + kTenant + "_[0-9a-f]{48}"))) << *token;
    EXPECT_EQ(s_->DB().QueryRow("SELECT token_sha256 FROM " + k.table + " WHERE project = 'web' AND name = 'cron'")
                  .Text(0),
              credential::hashToken(*token));
    EXPECT_EQ(Version(), before + 1);
    EXPECT_EQ(k.resolve(*s_, *token), (SourceIdentity{"web", "cron", true}));
    // The other source, a near miss and the ingest token's look-up know
    // nothing of it.
    std::string altered = *token;
    // Only the last character changes, so the altered token keeps its prefix, tenant and length
    // and differs by one character.
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_EQ(k.resolve(*s_, altered), std::nullopt);
    EXPECT_EQ(k.resolve(*s_, token->substr(0, token->size() - 1)), std::nullopt);
    // SourceByToken is the ingest token look-up, and a credential must not pass as an ingest
    // token.
    EXPECT_EQ(s_->SourceByToken(*token), std::nullopt);
  }
}

TEST_P(SourceCredentialsTest, AnAgentTokenIsNoHeartbeatTokenAndBackwards) {
  std::optional<std::string> agent = s_->MintAgentToken("web", "api", kNow);
  // Both kinds are minted for the same source, so any refusal below can only come from which table
  // the look-up reads.
  std::optional<std::string> beat = s_->MintHeartbeatToken("web", "api", kNow);
  ASSERT_TRUE(agent && beat);
  EXPECT_EQ(s_->SourceByHeartbeatToken(*agent), std::nullopt);
  EXPECT_EQ(s_->SourceByAgentToken(*beat), std::nullopt);
}

TEST_P(SourceCredentialsTest, MintingAgainRetiresThePreviousToken) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    std::optional<std::string> first = k.mint(*s_, "web", "api", kNow);
    // The second mint is sixty seconds later, so the created_at check can tell whether the re-mint
    // restamped the row.
    std::optional<std::string> second = k.mint(*s_, "web", "api", kNow + 60);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(k.resolve(*s_, *first), std::nullopt);
    EXPECT_EQ(k.resolve(*s_, *second), (SourceIdentity{"web", "api", false}));
    // The re-mint updated the existing row rather than inserting a second one.
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM " + k.table).Int(0), 1);
    EXPECT_EQ(s_->DB().QueryRow("SELECT created_at FROM " + k.table).Int(0), k.restamps ? kNow + 60 : kNow);
    s_->DB().Exec("DELETE FROM " + k.table);
  }
}

TEST_P(SourceCredentialsTest, AMissingSourceWritesNothingAndAMissingProjectIsRefused) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::int64_t before = Version();
    // The transaction is dropped, version bump included, so neither the version nor the table
    // changes.
    EXPECT_EQ(k.mint(*s_, "web", "nope", kNow), std::nullopt);
    EXPECT_EQ(Version(), before);
    EXPECT_EQ(s_->DB().QueryRow("SELECT COUNT(*) FROM " + k.table).Int(0), 0);
    // A missing project is refused with ErrUnknownProject instead of returning nullopt.
    EXPECT_THROW_IS(k.mint(*s_, "nope", "api", kNow), ErrUnknownProject);
  }
}

TEST_P(SourceCredentialsTest, ATokenDiesWithItsSource) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    // Each kind gets its own source name, so the second iteration does not meet the source that
    // the first one deleted.
    s_->CreateSource("web", "gone-" + k.name, true, kNow);
    std::optional<std::string> token = k.mint(*s_, "web", "gone-" + k.name, kNow);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(s_->DeleteSource("web", "gone-" + k.name));
    // Once its source is deleted, the token no longer resolves.
    EXPECT_EQ(k.resolve(*s_, *token), std::nullopt);
  }
}

// Runs every test of the fixture once for each engine.
VN_INSTANTIATE_ENGINES(SourceCredentialsTest);

}  // namespace source_credentials_test
}  // namespace vn::store
