/*
 * Tests the public report registry on each database engine: registering, looking up and removing
 * an identifier, and reading all of a tenant's identifiers at once. Storage failures must throw
 * rather than read as unshared. The fixture opens a Control on the engine's data directory,
 * inserts one account directly and creates a tenant owned by it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/public_reports.h"

#include "control/control.h"
#include "dialect/database.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class PublicReportsTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped engine gets no Control, and TearDown then finds c_ empty.
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@example.com', 'h', 1)");
    tenant_ = c_->CreateTenantAt("Ops", "o", "", 1000).ID;
  }
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  std::unique_ptr<Control> c_;
  std::string tenant_;
};

constexpr char kUUID[] = "0b7e5b1c-2f3a-4c1d-9e8f-0123456789ab";

TEST_P(PublicReportsTest, RegisterLookUpUnregister) {
  EXPECT_EQ(TenantForPublicReport(*c_, kUUID), std::nullopt);
  RegisterPublicReport(*c_, kUUID, tenant_, 5);
  EXPECT_EQ(TenantForPublicReport(*c_, kUUID), tenant_);
  // A second registration of one identifier fails on its key.
  EXPECT_NE(ErrorText([&] { RegisterPublicReport(*c_, kUUID, tenant_, 6); }), "<no error>");
  UnregisterPublicReport(*c_, kUUID);
  EXPECT_EQ(TenantForPublicReport(*c_, kUUID), std::nullopt);
  UnregisterPublicReport(*c_, kUUID);  // absent: no error
}

TEST_P(PublicReportsTest, ATenantsIdentifiersAreReadAtOnce) {
  constexpr char kOther[] = "1b7e5b1c-2f3a-4c1d-9e8f-0123456789ab";
  constexpr char kElsewhere[] = "2b7e5b1c-2f3a-4c1d-9e8f-0123456789ab";
  const std::string second = c_->CreateTenantAt("Dev", "o", "", 1000).ID;
  EXPECT_EQ(PublicReportUUIDs(*c_, tenant_), std::set<std::string>{});
  RegisterPublicReport(*c_, kUUID, tenant_, 5);
  RegisterPublicReport(*c_, kOther, tenant_, 5);
  RegisterPublicReport(*c_, kElsewhere, second, 5);
  EXPECT_EQ(PublicReportUUIDs(*c_, tenant_), (std::set<std::string>{kUUID, kOther}));
  EXPECT_EQ(PublicReportUUIDs(*c_, second), std::set<std::string>{kElsewhere});
  // Hiding the table makes the query fail, and that failure must throw; the table is restored for
  // later steps.
  vn::testing::HideTable(c_->DB(), "public_reports");
  EXPECT_NE(ErrorText([&] { (void)PublicReportUUIDs(*c_, tenant_); }), "<no error>");
  vn::testing::RestoreTable(c_->DB(), "public_reports");
}

TEST_P(PublicReportsTest, AFailedLookUpIsThrownNotTakenForUnshared) {
  RegisterPublicReport(*c_, kUUID, tenant_, 5);
  vn::testing::HideTable(c_->DB(), "public_reports");
  // While the table is hidden, the lookup must throw rather than return nullopt, which would read
  // as not shared.
  EXPECT_NE(ErrorText([&] { (void)TenantForPublicReport(*c_, kUUID); }), "<no error>");
  vn::testing::RestoreTable(c_->DB(), "public_reports");
  EXPECT_EQ(TenantForPublicReport(*c_, kUUID), tenant_);
}

TEST_P(PublicReportsTest, DeletingTheTenantDropsItsRegistrations) {
  RegisterPublicReport(*c_, kUUID, tenant_, 5);
  // The registration disappears with the tenant, so the identifier no longer resolves.
  c_->DeleteTenant(tenant_);
  EXPECT_EQ(TenantForPublicReport(*c_, kUUID), std::nullopt);
}

VN_INSTANTIATE_ENGINES(PublicReportsTest);

}  // namespace
}  // namespace vn::control
