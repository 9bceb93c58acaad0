/*
 * Tenant operations are tested on each engine through VN_INSTANTIATE_ENGINES, along with
 * engine-free TenantHomes tests that drive their own loader and clock. The fixture opens a Control
 * on the engine's data directory and seeds account "owner1", so tenant creation has an owner to
 * satisfy the membership insert. The tests cover creation and reads, read failures surfacing as
 * errors, plans, deletion, the HomeOf memory and its invalidation, the cap under a race between
 * two handles, and the assistant switches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"
#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// Every test starts with account "owner1" and no tenants.
class TenantsTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
    AddAccount("owner1");
  }
  // c_ is null when SetUp stopped early for a skipped engine.
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  // A minimal account row; the e-mail is derived from the ID.
  void AddAccount(const std::string& id) {
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, 'h', 1)",
                  {id, id + "@example.com"});
  }
  std::unique_ptr<Control> c_;
};

TEST_P(TenantsTest, CreateReadAndSelfHosted) {
  Tenant t = c_->CreateTenantAt("Ops", "owner1", "", 1000);
  // 16 lowercase hex characters, from randomHex(8).
  EXPECT_EQ(t.ID.size(), 16u);
  EXPECT_EQ(t.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c_->Tenant(t.ID), t);
  EXPECT_FALSE(c_->TenantSelfHosted(t.ID));
  EXPECT_EQ(c_->TenantPlan(t.ID).Name, "free");
  EXPECT_EQ(c_->DB().QueryRow("SELECT role, created_at FROM memberships WHERE tenant_id = ?", {t.ID}).Text(0),
            "owner");
  EXPECT_EQ(c_->OwnedTenants("owner1"), 1);

  Tenant box = c_->CreateTenantAt("Box", "owner1", "https://box.example", 1001);
  EXPECT_TRUE(c_->TenantSelfHosted(box.ID));
  // Listed by created_at, so 1000 comes before 1001.
  EXPECT_EQ(c_->Tenants(), (std::vector<Tenant>{t, box}));
  EXPECT_TRUE(c_->TenantExists(box.ID));
  EXPECT_FALSE(c_->TenantExists("0000000000000000"));
  EXPECT_FALSE(c_->Tenant("0000000000000000").has_value());

  c_->RenameTenant(t.ID, "Operations");
  EXPECT_EQ(c_->Tenant(t.ID)->Name, "Operations");
  // Renaming an unknown ID must neither throw nor create anything.
  c_->RenameTenant("0000000000000000", "x");
}

// A read that fails must surface as an error; Tenant must not return nullopt and TenantSelfHosted
// must not return false.
TEST_P(TenantsTest, AFailedReadIsThrownNotAnsweredAsAMissingOrLocalTenant) {
  Tenant t = c_->CreateTenantAt("Ops", "owner1", "", 1000);
  Tenant box = c_->CreateTenantAt("Box", "owner1", "https://box.example.com", 1000);
  EXPECT_EQ(c_->Tenant(t.ID), t);
  EXPECT_EQ(c_->Tenant("0000000000000000"), std::nullopt);
  EXPECT_TRUE(c_->TenantSelfHosted(box.ID));
  EXPECT_FALSE(c_->TenantSelfHosted("0000000000000000"));
  // With the tenants table hidden, every read of it fails.
  vn::testing::HideTable(c_->DB(), "tenants");
  EXPECT_NE(ErrorText([&] { (void)c_->Tenant(t.ID); }), "<no error>");
  EXPECT_NE(ErrorText([&] { (void)c_->TenantSelfHosted(box.ID); }), "<no error>");
  vn::testing::RestoreTable(c_->DB(), "tenants");
}

TEST_P(TenantsTest, CreateWithMissingOwnerKeepsNothing) {
  // The membership insert fails for the unknown owner, and the tenant row written earlier in the
  // same transaction must not remain.
  EXPECT_NE(ErrorText([&] { c_->CreateTenantAt("Ghost", "nobody", "", 1); }), "<no error>");
  EXPECT_TRUE(c_->Tenants().empty());
}

TEST_P(TenantsTest, Plans) {
  Tenant t = c_->CreateTenant("Ops", "owner1", 1);
  c_->SetTenantPlan(t.ID, "pro");
  EXPECT_EQ(c_->TenantPlan(t.ID).Name, "pro");
  // A rejected name leaves the stored plan untouched, as the next line checks.
  EXPECT_EQ(ErrorText([&] { c_->SetTenantPlan(t.ID, "gold"); }), "set plan \"gold\": control: unknown plan");
  EXPECT_EQ(c_->TenantPlan(t.ID).Name, "pro");
  // Writes around SetTenantPlan's check, to see how TenantPlan reads a stored value that is not a
  // plan name.
  c_->DB().Exec("UPDATE tenants SET plan = 'platinum' WHERE id = ?", {t.ID});
  EXPECT_EQ(c_->TenantPlan(t.ID).Name, "free");
  // The capture starts here, so only the missing tenant's read is expected to log, exactly one
  // line.
  vn::testing::LogCapture logs;
  EXPECT_EQ(c_->TenantPlan("0000000000000000").Name, "free");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], ::testing::StartsWith("vigilnest: TenantPlan(0000000000000000) failed, defaulting to "
                                                     "\"free\": "));
}

// Deletion must remove the deleted tenant's memberships and audit rows, leave the other tenant's
// audit row, and keep the owed departure.
TEST_P(TenantsTest, DeleteRemovesControlRowsButKeepsOwedDepartures) {
  Tenant t = c_->CreateTenant("Ops", "owner1", 1);
  Tenant other = c_->CreateTenant("Other", "owner1", 2);
  c_->Audit(t.ID, "owner1", "invite.create", "", 5);
  c_->Audit(other.ID, "owner1", "invite.create", "", 5);
  c_->OweDeparture(t.ID, "gone", 6);
  c_->DeleteTenant(t.ID);
  EXPECT_FALSE(c_->TenantExists(t.ID));
  EXPECT_EQ(c_->DB().QueryRow("SELECT COUNT(*) FROM memberships WHERE tenant_id = ?", {t.ID}).Int(0), 0);
  EXPECT_TRUE(c_->ListAudit(t.ID, "", "", 10).empty());
  EXPECT_EQ(c_->ListAudit(other.ID, "", "", 10).size(), 1u);
  EXPECT_EQ(c_->OwedDepartures().size(), 1u);
}

TEST_P(TenantsTest, HomeOfIsRememberedUntilTheTenantIsDeleted) {
  Tenant t = c_->CreateTenant("Ops", "owner1", 1);
  Tenant box = c_->CreateTenantAt("Box", "owner1", "https://box.example", 2);
  AddAccount("solo");
  // "solo" is the only owner of Solo, so deleting that account erases the tenant.
  Tenant solo = c_->CreateTenant("Solo", "solo", 3);
  // An ID with no tenant yet; it is inserted directly further down.
  const std::string later = "00000000000000aa";
  EXPECT_EQ(c_->HomeOf(t.ID), TenantHome::kHere);
  EXPECT_EQ(c_->HomeOf(box.ID), TenantHome::kOwnBox);
  EXPECT_EQ(c_->HomeOf(solo.ID), TenantHome::kHere);
  EXPECT_EQ(c_->HomeOf(later), TenantHome::kMissing);

  // Existing tenants are answered from memory; a missing one is read each
  // time, so an outage is thrown rather than answered from an old miss.
  vn::testing::HideTable(c_->DB(), "tenants");
  EXPECT_EQ(c_->HomeOf(t.ID), TenantHome::kHere);
  EXPECT_EQ(c_->HomeOf(box.ID), TenantHome::kOwnBox);
  EXPECT_NE(ErrorText([&] { (void)c_->HomeOf(later); }), "<no error>");
  vn::testing::RestoreTable(c_->DB(), "tenants");
  // Inserted without CreateTenant. Because the earlier miss was never kept, the next HomeOf finds
  // it.
  c_->DB().Exec("INSERT INTO tenants (id, name, created_at) VALUES (?, 'Later', 4)", {later});
  EXPECT_EQ(c_->HomeOf(later), TenantHome::kHere);

  // Both ways of deleting a tenant are seen by the next call.
  c_->DeleteTenant(t.ID);
  EXPECT_EQ(c_->HomeOf(t.ID), TenantHome::kMissing);
  // Account deletion is the second path, and it must also reach Forget for the erased tenant.
  AccountDeletion deletion = c_->DeleteAccount("solo", 5);
  EXPECT_EQ(deletion.Erased, std::vector<std::string>{solo.ID});
  EXPECT_EQ(c_->HomeOf(solo.ID), TenantHome::kMissing);
  // A tenant not involved in either deletion keeps its answer.
  EXPECT_EQ(c_->HomeOf(box.ID), TenantHome::kOwnBox);
}

// A read that a deletion overtook answers its own caller but is not kept:
// the next call reads again.
TEST(TenantHomes, AReadOverlappingADeletionIsNotKept) {
  const std::string id = "00000000000000bb";
  struct Case {
    const char* name;
    bool forget_during_read;
    int want_reads;
  };
  // Three calls in each case. Without a deletion, only the first call reads. With a Forget during
  // the first read, that read's answer is not kept, so the second call reads again and keeps its
  // answer, and the third is answered from memory: 2 reads.
  const Case cases[] = {
      {"no deletion: read once", false, 1},
      {"deletion ended during the read", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TenantHomes homes;
    int reads = 0;
    auto load = [&] {
      ++reads;
      // Forget is called from inside the loader; this works because Of holds no lock while the
      // loader runs.
      if (c.forget_during_read && reads == 1) homes.Forget({id});
      return TenantHome::kHere;
    };
    EXPECT_EQ(homes.Of(id, load), TenantHome::kHere);
    EXPECT_EQ(homes.Of(id, load), TenantHome::kHere);
    EXPECT_EQ(homes.Of(id, load), TenantHome::kHere);
    EXPECT_EQ(reads, c.want_reads);
  }
}

// Another process's deletion never reaches Forget: an answer is read again
// once it is old enough.
TEST(TenantHomes, AnAnswerIsReadAgainOnceItIsNoLongerFresh) {
  const std::string id = "00000000000000cc";
  // A fake clock that only moves when the test moves it.
  auto at = std::chrono::steady_clock::time_point{};
  TenantHomes homes([&] { return at; });
  TenantHome stored = TenantHome::kHere;
  int reads = 0;
  auto load = [&] {
    ++reads;
    return stored;
  };
  EXPECT_EQ(homes.Of(id, load), TenantHome::kHere);
  stored = TenantHome::kMissing;  // deleted elsewhere
  // 1 ms short of kFreshFor, the remembered kHere is still served even though the database now
  // says missing.
  at += TenantHomes::kFreshFor - std::chrono::milliseconds(1);
  EXPECT_EQ(homes.Of(id, load), TenantHome::kHere);
  EXPECT_EQ(reads, 1);
  // At exactly kFreshFor, now - read_at < kFreshFor no longer holds, so the call reads again, gets
  // kMissing and erases the entry.
  at += std::chrono::milliseconds(1);
  EXPECT_EQ(homes.Of(id, load), TenantHome::kMissing);
  EXPECT_EQ(reads, 2);
  // A missing tenant is not remembered, so the next call reads again.
  EXPECT_EQ(homes.Of(id, load), TenantHome::kMissing);
  EXPECT_EQ(reads, 3);
}

TEST_P(TenantsTest, InsertUnderTenantCapRefusesAtTheCapEvenWhenRacing) {
  Tenant t = c_->CreateTenant("Ops", "owner1", 1);
  auto capFor = [&](const std::string& tenant) {
    // Cap named "max_pending_invites", at most 3 rows, counting only invites that are not revoked.
    return TenantCap{"max_pending_invites", 3, "pending invites",
                     "SELECT COUNT(*) FROM invites WHERE tenant_id = ? AND revoked_at IS NULL", {tenant}};
  };
  auto invite = [&](Control& c, const std::string& digest) {
    // No extra check, only the cap.
    c.insertUnderTenantCap(t.ID, nullptr,
                           "INSERT INTO invites (token_sha256, tenant_id, email, role, created_at, expires_at) "
                           "VALUES (?, ?, 'x@example.com', 'viewer', 1, 2)",
                           {digest, t.ID}, capFor(t.ID));
  };
  // Two of the three places are now filled, so exactly one place is left.
  invite(*c_, "d1");
  invite(*c_, "d2");
  // Two handles race for the last place: exactly one wins.
  auto second = Control::OpenWith(Dialect(), DataDir());
  // A second Control on the same data directory gives the race a second handle.
  std::string errors[2];
  std::thread a([&] { errors[0] = ErrorText([&] { invite(*c_, "d3"); }); });
  std::thread b([&] { errors[1] = ErrorText([&] { invite(*second, "d4"); }); });
  a.join();
  b.join();
  second->Close();
  const std::string refusal = "control: a tenant may hold at most 3 pending invites and 3 exist";
  // Exactly one of the two inserts succeeds and the other gets the cap sentence with 3 existing.
  EXPECT_TRUE((errors[0] == "<no error>" && errors[1] == refusal) ||
              (errors[1] == "<no error>" && errors[0] == refusal))
      << errors[0] << " / " << errors[1];
  try {
    // With all 3 places taken, the refusal is a QuotaError naming the limit.
    invite(*c_, "d5");
    FAIL() << "no refusal";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_pending_invites");
  }
  // Revoking d1 drops the count to 2, so d5 now fits.
  c_->DB().Exec("UPDATE invites SET revoked_at = 5 WHERE token_sha256 = 'd1'");
  invite(*c_, "d5");
}

// Both switches start off. An unknown ID is ErrNotFound when writing, because no row is affected,
// and also when reading.
TEST_P(TenantsTest, AssistantSwitches) {
  Tenant t = c_->CreateTenant("Ops", "owner1", 1);
  EXPECT_FALSE(c_->AIActions(t.ID));
  c_->SetAIActions(t.ID, true);
  EXPECT_TRUE(c_->AIActions(t.ID));
  EXPECT_FALSE(c_->AIIncidentWrites(t.ID));
  EXPECT_THROW_IS(c_->SetAIIncidentWrites("0000000000000000", true), ErrNotFound);
  EXPECT_THROW_IS(c_->AIActions("0000000000000000"), ErrNotFound);
}

TEST(OwnedTenantCap, Sentence) {
  EXPECT_STREQ(OwnedTenantCapError(2, 2).what(),
               "this account already owns 2 teams; the limit is 2, and raising it is an operator act");
}

// Runs each TEST_P above once per engine.
VN_INSTANTIATE_ENGINES(TenantsTest);

}  // namespace
}  // namespace vn::control
