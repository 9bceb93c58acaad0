/*
 * Tests the status-domain registry on each engine through its public functions: reclaiming and
 * replacing a page's domain, the transactional replacement under a refused insert, the
 * first-pass-wins rule between tenants, failed checks, slug renames, deletion, and tenant erasure.
 * The fixture opens a Control, inserts an owner account row directly, and creates two tenants,
 * `a_` and `b_`, so each test starts with two competing claimants and an empty table. Times are
 * small literals that show which call stamped which field.
 */
#include <gtest/gtest.h>

#include "control/status_domains.h"

#include "control/control.h"
#include "control/quota_error.h"
#include "dialect/database.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"

namespace vn::control {
namespace {

class StatusDomainsTest : public vn::testing::EngineTest {
 protected:
  // The owner row is inserted by SQL because the tenants only need an owner id. A skipped engine
  // returns before opening anything.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@example.com', 'h', 1)");
    a_ = c_->CreateTenantAt("A", "o", "", 1000).ID;
    b_ = c_->CreateTenantAt("B", "o", "", 1000).ID;
  }
  void TearDown() override {
    // `c_` stays null when SetUp skipped the engine.
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  // Makes every later insert into the table fail, as a refused insert would.
  void refuseInserts() { vn::testing::RefuseInsert(c_->DB(), IsPostgres(), "status_domains"); }
  std::unique_ptr<Control> c_;
  std::string a_, b_;
};

TEST_P(StatusDomainsTest, TheTakenErrorsText) {
  EXPECT_EQ(std::string(ErrStatusDomainTaken.what()), "control: status page domain taken");
}

TEST_P(StatusDomainsTest, ReclaimingKeepsTheRowAnotherDomainStartsOver) {
  StatusDomain d = SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  EXPECT_EQ(d.Token.size(), 32u);
  EXPECT_FALSE(d.Verified());
  d = RecordStatusDomainPass(*c_, a_, "p1", 20);
  EXPECT_EQ(d.VerifiedAt, 20);
  // Reclaiming the same domain at 30 returns the row unchanged: same token, still verified at 20.
  StatusDomain again = SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 30);
  EXPECT_EQ(again.Token, d.Token);
  EXPECT_EQ(again.VerifiedAt, 20);
  // A different domain replaces the row: new token, no verification, created_at 40, and still one
  // row for the page.
  StatusDomain other = SetStatusDomain(*c_, a_, "p1", "acme", "up.acme.com", 40);
  EXPECT_NE(other.Token, d.Token);
  EXPECT_FALSE(other.Verified());
  EXPECT_EQ(other.CreatedAt, 40);
  EXPECT_EQ(StatusDomainsForTenant(*c_, a_).size(), 1u);
}

// A refused insert of the replacement keeps the page's verified domain:
// the delete and the insert commit together or not at all.
TEST_P(StatusDomainsTest, ARefusedReplacementKeepsTheOldRow) {
  SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  RecordStatusDomainPass(*c_, a_, "p1", 20);
  // Inserts are refused only after the domain is verified, so the test shows that the verified row
  // survives the failed replacement.
  refuseInserts();
  std::string err = vn::testing::ErrorText([&] { SetStatusDomain(*c_, a_, "p1", "acme", "up.acme.com", 30); });
  EXPECT_TRUE(err.starts_with("insert status domain: ")) << err;
  std::optional<StatusDomain> kept = StatusDomainForPage(*c_, a_, "p1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Domain, "status.acme.com");
  EXPECT_EQ(kept->VerifiedAt, 20);
}

TEST_P(StatusDomainsTest, TheFirstPassWinsADomainClaimedByTwoTenants) {
  SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  // Two unverified claims on one domain coexist until one of them passes.
  SetStatusDomain(*c_, b_, "q1", "bcme", "status.acme.com", 11);  // unverified claims coexist
  RecordStatusDomainPass(*c_, a_, "p1", 20);
  EXPECT_THROW_IS(RecordStatusDomainPass(*c_, b_, "q1", 21), ErrStatusDomainTaken);
  // Once `a_` has verified the domain, a fresh claim from another of `b_`'s pages is refused at
  // claim time.
  EXPECT_THROW_IS(SetStatusDomain(*c_, b_, "q2", "bcme-2", "status.acme.com", 22), ErrStatusDomainTaken);
  // Another page of the same tenant cannot claim it either.
  EXPECT_THROW_IS(SetStatusDomain(*c_, a_, "p2", "acme-2", "status.acme.com", 23), ErrStatusDomainTaken);
  // Held elsewhere is judged from the asking tenant's side: true for `b_`, false for the holder
  // `a_`.
  EXPECT_TRUE(StatusDomainHeldElsewhere(*c_, "status.acme.com", b_));
  EXPECT_FALSE(StatusDomainHeldElsewhere(*c_, "status.acme.com", a_));
  ASSERT_EQ(VerifiedStatusDomains(*c_).size(), 1u);
  EXPECT_EQ(VerifiedStatusDomains(*c_)[0].TenantID, a_);
}

TEST_P(StatusDomainsTest, AFailedCheckKeepsTheVerification) {
  SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  RecordStatusDomainPass(*c_, a_, "p1", 20);
  StatusDomain d = RecordStatusDomainFailure(*c_, a_, "p1", "no TXT record", 30);
  // The failure at 30 changes checked_at and last_error but leaves the verification at 20.
  EXPECT_EQ(d.VerifiedAt, 20);
  EXPECT_EQ(d.CheckedAt, 30);
  EXPECT_EQ(d.LastError, "no TXT record");
  d = RecordStatusDomainPass(*c_, a_, "p1", 40);
  // A later pass keeps the first verified_at and clears last_error.
  EXPECT_EQ(d.VerifiedAt, 20);
  EXPECT_EQ(d.LastError, "");
  EXPECT_THROW_IS(RecordStatusDomainFailure(*c_, a_, "nope", "x", 50), ErrNotFound);
  EXPECT_THROW_IS(RecordStatusDomainPass(*c_, a_, "nope", 50), ErrNotFound);
}

TEST_P(StatusDomainsTest, RenameDeleteAndErase) {
  SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  RenameStatusDomainSlug(*c_, a_, "p1", "acme-new");
  EXPECT_EQ(StatusDomainForPage(*c_, a_, "p1")->Slug, "acme-new");
  DeleteStatusDomain(*c_, a_, "p1");
  EXPECT_EQ(StatusDomainForPage(*c_, a_, "p1"), std::nullopt);
  DeleteStatusDomain(*c_, a_, "p1");  // missing: no error
  SetStatusDomain(*c_, a_, "p1", "acme", "status.acme.com", 10);
  // Erasing the tenant removes its domain rows as well.
  c_->DeleteTenant(a_);
  EXPECT_TRUE(StatusDomainsForTenant(*c_, a_).empty());
}

VN_INSTANTIATE_ENGINES(StatusDomainsTest);

}  // namespace
}  // namespace vn::control
