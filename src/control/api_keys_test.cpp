/*
 * Tests for API keys: minting, resolving a token to its key and member role, listing, revoking,
 * the per-member cap of live keys, the pairing origin flag, and the shape check that refuses
 * malformed tokens before any database read. They also cover APIKeyAccess, which returns the key
 * together with the member's project access and the tenant's roles. Each test starts from a fresh
 * owner account and a tenant that account owns.
 */
#include <gtest/gtest.h>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"
#include "control/identity_test_fixture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class APIKeysTest : public IdentityTest {
 protected:
  // When the base SetUp skips the test, no account or tenant is created.
  void SetUp() override {
    IdentityTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewAccount("owner");
    tenant_ = NewTenant(owner_);
  }
  std::string owner_;
  std::string tenant_;
};

TEST_P(APIKeysTest, MintResolveListRevoke) {
  MintedAPIKey k = c_->MintAPIKey(owner_, tenant_, 100);
  // The token is "vnk_" (4) + the 16-character tenant id + "_" (1) + randomHex(24), which is 48
  // hex characters: 4 + 16 + 1 + 48 = 69.
  EXPECT_EQ(k.Token.size(), 69u);
  EXPECT_EQ(k.Token.rfind("vnk_" + tenant_ + "_", 0), 0u);
  EXPECT_EQ(k.KeyID.size(), 16u);
  // Only the SHA-256 digest of the token is stored, never the token itself.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys WHERE key_sha256 = ?", {credential::hashToken(k.Token)}), 1);
  EXPECT_EQ(c_->APIKeyIdentity(k.Token), (APIKeyIdentity{k.KeyID, owner_, tenant_, kRoleOwner}));

  // The owner's role is read at each resolution.
  std::string second = NewAccount("second");
  c_->AddMembership(second, tenant_, kRoleOwner, 101);
  c_->AddMembership(owner_, tenant_, kRoleViewer, 102);
  // The join on memberships reads the role at each resolution, so the owner's downgrade to viewer
  // shows on the key at once.
  EXPECT_EQ(c_->APIKeyIdentity(k.Token)->Role, kRoleViewer);

  MintedAPIKey k2 = c_->MintAPIKey(owner_, tenant_, 200);
  c_->RevokeAPIKey(k.KeyID, tenant_, 300);
  EXPECT_FALSE(c_->APIKeyIdentity(k.Token));
  // A second revoke matches no row, because the update requires revoked_at IS NULL, so it reports
  // ErrNotFound.
  EXPECT_THROW_IS(c_->RevokeAPIKey(k.KeyID, tenant_, 301), ErrNotFound);
  // Revoked rows stay in the listing with their stamp, in created_at order.
  EXPECT_EQ(c_->ListAPIKeys(tenant_), (std::vector<APIKeyInfo>{{k.KeyID, owner_, tenant_, 100, 300},
                                                               {k2.KeyID, owner_, tenant_, 200, std::nullopt}}));
  EXPECT_EQ(c_->APIKey(k2.KeyID, tenant_), (APIKeyInfo{k2.KeyID, owner_, tenant_, 200, std::nullopt}));

  std::string other = NewTenant(owner_);
  // Every read and the revoke are scoped to the tenant: a key id from another tenant is not found
  // there.
  EXPECT_FALSE(c_->APIKey(k2.KeyID, other));
  EXPECT_THROW_IS(c_->RevokeAPIKey(k2.KeyID, other, 301), ErrNotFound);
  EXPECT_TRUE(c_->ListAPIKeys(other).empty());
}

TEST_P(APIKeysTest, HundredLiveKeysPerMember) {
  for (int i = 0; i < 100; ++i) c_->MintAPIKey(owner_, tenant_, i);
  std::string text = ErrorText([&] { c_->MintAPIKey(owner_, tenant_, 100); });
  // The 101st live key for the same member in the same tenant is refused.
  EXPECT_EQ(text, "control: a tenant may hold at most 100 active API keys per member and 100 exist");
  try {
    c_->MintAPIKey(owner_, tenant_, 100);
    FAIL() << "no refusal";
  } catch (const base::Error& e) {
    ASSERT_NE(e.As<QuotaError>(), nullptr);
    EXPECT_EQ(e.As<QuotaError>()->Limit(), "max_api_keys");
    EXPECT_TRUE(e.Is(ErrQuotaExceeded));
  }
  // The refused mints left the count at the cap.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_keys"), 100);

  // Another member, and another tenant, have their own allowance.
  std::string member = NewAccount("member");
  c_->AddMembership(member, tenant_, kRoleMember, 1);
  c_->MintAPIKey(member, tenant_, 101);
  c_->MintAPIKey(owner_, NewTenant(owner_), 101);

  // Revoked keys do not count.
  c_->RevokeAPIKey(c_->ListAPIKeys(tenant_).front().ID, tenant_, 102);
  // Revoking one key frees exactly one slot: the next mint succeeds and the one after is refused
  // again.
  c_->MintAPIKey(owner_, tenant_, 103);
  EXPECT_THROW_IS(c_->MintAPIKey(owner_, tenant_, 104), ErrQuotaExceeded);
}

TEST_P(APIKeysTest, PairingOriginIsStored) {
  MintedAPIKey k = c_->MintPairingAPIKey(owner_, tenant_, true, 1);
  MintedAPIKey plain = c_->MintPairingAPIKey(owner_, tenant_, false, 1);
  EXPECT_EQ(c_->DB().QueryRow("SELECT origin FROM api_keys WHERE id = ?", {k.KeyID}).Text(0), "pairing");
  EXPECT_EQ(c_->DB().QueryRow("SELECT origin FROM api_keys WHERE id = ?", {plain.KeyID}).Text(0), "");
}

// Each malformed token is stored under its own digest, so a look-up would
// find it: not finding it shows the shape check comes first.
TEST_P(APIKeysTest, WrongKindOrLengthIsRefusedBeforeAnyLookUp) {
  MintedAPIKey k = c_->MintAPIKey(owner_, tenant_, 1);
  const std::string hex48(48, 'c');
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "vnk_"},
      {"upper-case prefix", "VNK_" + tenant_ + "_" + hex48},
      {"session prefix", "vns_" + tenant_ + "_" + hex48},
      {"no tenant", "vnk__" + hex48},
      {"random part one short", "vnk_" + tenant_ + "_" + hex48.substr(1)},
      {"random part upper case", "vnk_" + tenant_ + "_" + std::string(48, 'C')},
      {"tenant part too long", "vnk_" + std::string(65, 'a') + "_" + hex48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its own digest on the key row, so only the shape check can explain a miss.
    c_->DB().Exec("UPDATE api_keys SET key_sha256 = ? WHERE id = ?", {credential::hashToken(c.token), k.KeyID});
    EXPECT_FALSE(c_->APIKeyIdentity(c.token));
  }
  // The same route with a well-formed token does find the row.
  std::string good = "vnk_" + tenant_ + "_" + hex48;
  c_->DB().Exec("UPDATE api_keys SET key_sha256 = ? WHERE id = ?", {credential::hashToken(good), k.KeyID});
  EXPECT_TRUE(c_->APIKeyIdentity(good));
}

TEST_P(APIKeysTest, NearMissesResolveToNothing) {
  MintedAPIKey k = c_->MintAPIKey(owner_, tenant_, 1);
  std::string last = k.Token;
  // Changing the last character gives a different digest, which matches no row.
  last.back() = last.back() == 'a' ? 'b' : 'a';
  std::string other_tenant = k.Token;
  // Characters 4 to 19 hold the tenant id, so this splices in another tenant's id with the same
  // random part.
  other_tenant.replace(4, 16, "0123456789abcdef");
  EXPECT_FALSE(c_->APIKeyIdentity(last));
  EXPECT_FALSE(c_->APIKeyIdentity(other_tenant));
  EXPECT_TRUE(c_->APIKeyIdentity(k.Token));
}

TEST_P(APIKeysTest, StorageFailureIsThrownNotAnsweredAsUnknown) {
  MintedAPIKey k = c_->MintAPIKey(owner_, tenant_, 1);
  vn::testing::HideTable(c_->DB(), "api_keys");
  std::string text = ErrorText([&] { c_->APIKeyIdentity(k.Token); });
  EXPECT_EQ(text.rfind("resolve API key: ", 0), 0u) << text;
  // A malformed token is still refused before any query.
  EXPECT_FALSE(c_->APIKeyIdentity("vnk_short"));
}

TEST_P(APIKeysTest, AccessComesWithTheKey) {
  MintedAPIKey k = c_->MintAPIKey(owner_, tenant_, 1);
  std::optional<APIKeyAccess> got = c_->APIKeyAccess(k.Token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, (APIKeyIdentity{k.KeyID, owner_, tenant_, kRoleOwner}));
  EXPECT_FALSE(got->Access.Limited);
  EXPECT_TRUE(got->Roles.NoCustom());

  std::string member = NewAccount("member");
  c_->AddMembership(member, tenant_, kRoleMember, 2);
  RoleDef triage = c_->CreateCustomRole(tenant_, "Triage", {Permission("alerts:read")}, 3);
  c_->SetProjectGrants(member, tenant_, std::vector<ProjectGrant>{{"web", triage.ID}}, 4);
  MintedAPIKey mk = c_->MintAPIKey(member, tenant_, 5);
  got = c_->APIKeyAccess(mk.Token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key.Role, kRoleMember);
  // The member's grant makes access limited to project "web" under the custom role.
  EXPECT_EQ(got->Access, (ProjectAccess{true, {{"web", triage.ID}}}));
  EXPECT_EQ(got->Roles.Name(triage.ID), "Triage");

  c_->RevokeAPIKey(mk.KeyID, tenant_, 6);
  EXPECT_FALSE(c_->APIKeyAccess(mk.Token));
  EXPECT_FALSE(c_->APIKeyAccess("vnk_short"));
  // Hiding custom_roles makes the roles read inside the transaction fail, and the failure arrives
  // wrapped, not as a missing key.
  vn::testing::HideTable(c_->DB(), "custom_roles");
  std::string text = ErrorText([&] { c_->APIKeyAccess(k.Token); });
  EXPECT_EQ(text.rfind("resolve API key: ", 0), 0u) << text;
}

VN_INSTANTIATE_ENGINES(APIKeysTest);

}  // namespace
}  // namespace vn::control
