/*
 * Exercises saved views on each database engine: create, read back, list, update and delete. Two
 * tests cover the caps, one on private views per member and one on shared views per tenant. Make
 * builds a minimal view owned by a given member, and each test sets only the fields it checks. The
 * shared-cap test fills the table with direct inserts rather than CreateView.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/log_test_fixture.h"
#include "store/quota_error.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

class LogViewsTest : public LogStoreTest {
 protected:
  View Make(const std::string& by, bool shared) {
    View v;
    v.Name = "n";
    v.CreatedBy = by;
    v.Shared = shared;
    return v;
  }
};

TEST_P(LogViewsTest, CreateListUpdateDelete) {
  View v = Make("alice", false);
  v.Q = "error";
  v.Filters = {{"env", {"prod", "dev"}}};
  v.Columns = {"message"};
  v.Range = "15m";
  View made = s_->CreateView(kLogNow, v);
  // CreateView assigns a 24-character ID whatever the caller passed.
  EXPECT_EQ(made.ID.size(), 24u);
  View read = s_->GetView(made.ID);
  EXPECT_EQ(read.Filters, v.Filters);
  EXPECT_EQ(read.Columns, v.Columns);
  EXPECT_EQ(read.CreatedAt, kLogNow);
  s_->CreateView(kLogNow + 1, Make("bob", true));
  s_->CreateView(kLogNow + 2, Make("bob", false));
  // alice sees her private view and bob's shared one, but not bob's private view.
  EXPECT_EQ(s_->ListViews("alice").size(), 2u);  // own and the shared one
  EXPECT_EQ(s_->ListViews("bob").size(), 2u);
  // Views are listed by updated_at descending, so bob's private view at kLogNow + 2 comes first.
  EXPECT_EQ(s_->ListViews("bob").front().CreatedAt, kLogNow + 2);

  View change = read;
  change.Name = "renamed";
  change.Filters.clear();
  change.Columns.clear();
  View updated = s_->UpdateView(kLogNow + 9, change);
  EXPECT_EQ(updated.Name, "renamed");
  EXPECT_TRUE(updated.Filters.empty());
  EXPECT_EQ(updated.UpdatedAt, kLogNow + 9);
  EXPECT_EQ(updated.CreatedAt, kLogNow);
  s_->DeleteView(made.ID);
  EXPECT_THROW_IS(s_->DeleteView(made.ID), ErrViewNotFound);
  EXPECT_THROW_IS(s_->GetView(made.ID), ErrViewNotFound);
  EXPECT_THROW_IS(s_->UpdateView(kLogNow, change), ErrViewNotFound);
  EXPECT_EQ(ErrViewNotFound.what(), std::string("store: unknown view"));
}

TEST_P(LogViewsTest, TheHundredAndFirstPrivateViewIsRefused) {
  // After 100 private views alice is at her cap. bob's later success shows the cap is counted per
  // member.
  for (int i = 0; i < 100; ++i) s_->CreateView(kLogNow, Make("alice", false));
  try {
    s_->CreateView(kLogNow, Make("alice", false));
    ADD_FAILURE() << "no refusal";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_private_views");
    EXPECT_EQ(e.Message(),
              "a member may hold at most 100 private views and 100 exist; delete one to save another");
  }
  s_->CreateView(kLogNow, Make("bob", false));
}

// Sharing a private view adds a shared view: the cap counts that change as
// it counts a creation.
TEST_P(LogViewsTest, SharingAPrivateViewCountsAgainstTheSharedCap) {
  // Direct inserts reach the 500 shared views faster than CreateView would.
  for (int i = 0; i < 500; ++i) {
    s_->DB().Exec(
        "INSERT INTO views (id, name, q, filters_json, time_range, columns_json, created_by, shared, created_at, "
        "updated_at) VALUES (?, 'n', '', '{}', '', '[]', 'x', 1, 0, 0)",
        {"s" + std::to_string(i)});
  }
  EXPECT_THROW_IS(s_->CreateView(kLogNow, Make("alice", true)), ErrQuotaExceeded);
  View mine = s_->CreateView(kLogNow, Make("alice", false));
  mine.Shared = true;
  try {
    s_->UpdateView(kLogNow, mine);
    ADD_FAILURE() << "sharing passed the cap";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_views");
    EXPECT_EQ(e.Message(), "a tenant may hold at most 500 shared views and 500 exist");
  }
  // The refused update was never committed, so the view is still private.
  EXPECT_FALSE(s_->GetView(mine.ID).Shared);
  // A shared view stays changeable at the cap.
  View shared = s_->GetView("s0");
  shared.Name = "renamed";
  EXPECT_EQ(s_->UpdateView(kLogNow, shared).Name, "renamed");
}

VN_INSTANTIATE_ENGINES(LogViewsTest);

}  // namespace
}  // namespace vn::store
