/*
 * Checks a ScopeLease's whole life on one request by counting the tenant's lease holders after
 * each step: recording it, ending it twice, replacing it, ending it through EndLease, and
 * recording a second one over it.
 */
#include "server/lease.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "server/auth_test_fixture.h"

namespace vn::server {
namespace {

class LeaseTest : public AuthTest {};

TEST_P(LeaseTest, EndReleasesOnceAndReplaceTakesOver) {
  http::Request r;
  EXPECT_EQ(scopeLeaseFromContext(r), nullptr);
  ScopeLease* lease = &withScopeLease(r, *manager_, tenant_, manager_->Acquire(tenant_));
  EXPECT_EQ(scopeLeaseFromContext(r), lease);
  EXPECT_EQ(lease->TenantID(), tenant_);
  ASSERT_NE(lease->Store(), nullptr);
  // A holder kept apart from the request, so the count never drops to zero and every step shows as
  // a change of one.
  control::Lease other = manager_->Acquire(tenant_);
  EXPECT_EQ(Holders(tenant_), 2);

  lease->end();
  lease->end();
  EXPECT_EQ(Holders(tenant_), 1) << "a second end releases nothing";
  EXPECT_EQ(lease->Store(), nullptr);

  lease->Replace(manager_->Acquire(tenant_));
  EXPECT_EQ(Holders(tenant_), 2);
  lease->Replace(manager_->Acquire(tenant_));
  EXPECT_EQ(Holders(tenant_), 2) << "the lease it replaced was released";
  {
    EndLease ending(*lease);
  }
  EXPECT_EQ(Holders(tenant_), 1);

  // A second lease recorded on the request replaces the first, releasing it.
  lease->Replace(manager_->Acquire(tenant_));
  EXPECT_EQ(Holders(tenant_), 2);
  // Recording again over a held lease keeps the count at 2, so the earlier one was released.
  withScopeLease(r, *manager_, tenant_, manager_->Acquire(tenant_));
  EXPECT_EQ(Holders(tenant_), 2);
  scopeLeaseFromContext(r)->end();
  EXPECT_EQ(Holders(tenant_), 1);
}

VN_INSTANTIATE_ENGINES(LeaseTest);

}  // namespace
}  // namespace vn::server
