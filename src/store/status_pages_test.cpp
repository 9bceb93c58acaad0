/*
 * Parameterised tests of the store's status pages, run once per database engine through the shared
 * status fixture. They cover the error texts, the ranking of component states, and the order in
 * which components come back when grouped. They also cover positions, slug uniqueness, the
 * per-tenant page cap, and the per-page component cap, including under a concurrent insert on
 * Postgres. The rest cover logos, rule bindings, and the rows a component or page deletion takes
 * with it. Each test builds its own page through the fixture helpers and checks results through
 * the store's API or by counting rows with raw SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/quota_error.h"
#include "store/status_test_fixture.h"
#include "testing/eventually.h"

namespace vn::store {
namespace {

class StatusPagesTest : public StatusStoreTest {};

// The messages are matched literally, here and in the message checks of the other tests, so
// changing any error text breaks them. ErrUnknownComponent must also match
// ErrStatusComponentNotFound through Is.
TEST_P(StatusPagesTest, ErrorTexts) {
  EXPECT_STREQ(ErrStatusPageNotFound.what(), "store: unknown status page");
  EXPECT_STREQ(ErrStatusComponentNotFound.what(), "store: unknown status component");
  EXPECT_STREQ(ErrStatusSlugInUse.what(), "store: status page slug already in use");
  EXPECT_STREQ(ErrStatusPhaseNotFound.what(), "store: unknown status phase");
  EXPECT_TRUE(ErrUnknownComponent.Is(ErrStatusComponentNotFound));
}

// WorseState(a, b) is true only when a ranks strictly above b in the order major, partial,
// degraded, maintenance, operational. An unknown state on either side gives false, and so do equal
// states.
TEST_P(StatusPagesTest, StateRanks) {
  const struct {
    const char* a;
    const char* b;
    bool worse;
  } cases[] = {{"major", "partial", true},   {"partial", "degraded", true}, {"degraded", "maintenance", true},
               {"maintenance", "operational", true}, {"bogus", "operational", false},
               {"operational", "bogus", false}, {"major", "major", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(WorseState(c.a, c.b), c.worse);
  }
}

// A page with no components lists none, and a new component starts with no bindings in state
// "operational". With both a "degraded" and a "major" manual phase open, the component reads
// "major".
TEST_P(StatusPagesTest, EmptyListsAndStates) {
  StatusPage p = Page("acme");
  EXPECT_TRUE(s_->GetStatusPage(p.ID).Components.empty());
  StatusComponent c = Component(p.ID, "API");
  EXPECT_TRUE(c.Bindings.empty());
  EXPECT_EQ(c.State, "operational");
  Manual(p.ID, c.ID, "degraded", kStatusNow - 100);
  Manual(p.ID, c.ID, "major", kStatusNow - 50);
  EXPECT_EQ(StateOf(p.ID, c.ID), "major");
  // A hidden "major" does not count.
  StatusComponent d = Component(p.ID, "Web");
  // The last argument marks the phase hidden, so only the manual "degraded" phase counts for Web.
  RawPhase("h1", d.ID, "major", "rule", "a1", kStatusNow - 10, std::nullopt, true);
  Manual(p.ID, d.ID, "degraded", kStatusNow - 100);
  EXPECT_EQ(StateOf(p.ID, d.ID), "degraded");
}

// B1 sits at position 0, A1 at 1 and B2 at 2. Group B is listed first because its first member has
// the lowest position, and B2 is pulled up beside B1, ahead of A1.
TEST_P(StatusPagesTest, GroupsStandWhereTheirFirstComponentFalls) {
  StatusPage p = Page("acme");
  Component(p.ID, "B1", {}, "B", 0);
  Component(p.ID, "A1", {}, "A", 1);
  Component(p.ID, "B2", {}, "B", 2);
  std::vector<std::string> names;
  for (const StatusComponent& c : s_->GetStatusPage(p.ID).Components) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"B1", "B2", "A1"}));
}

// Every assignment of four components in a row to no group, "A" or "B": each
// component comes back once, whole, with its group gathered where the group's
// first member stands.
TEST_P(StatusPagesTest, EveryOrderOfGroupedAndUngroupedComponents) {
  StatusPage p = Page("acme");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Component(p.ID, "c" + std::to_string(i), {}, "", i).ID);
  const char* const kGroups[] = {"", "A", "B"};
  // 81 is 3 to the fourth power. Each code is read as four base-3 digits, least significant first,
  // and each digit picks no group, "A" or "B" for one component. Example: code 5 gives c0 "B", c1
  // "A", and leaves c2 and c3 ungrouped.
  for (int code = 0; code < 81; ++code) {
    std::vector<std::string> groups;
    for (int i = 0, rest = code; i < 4; ++i, rest /= 3) groups.push_back(kGroups[rest % 3]);
    std::string trace;
    for (const std::string& g : groups) trace += "[" + g + "]";
    SCOPED_TRACE(trace);
    // Only group_name is rewritten and positions stay 0 to 3, so the expected order depends only
    // on where each group first appears.
    for (int i = 0; i < 4; ++i) Exec("UPDATE status_components SET group_name = ? WHERE id = ?", {groups[i], ids[i]});
    std::vector<std::string> order;
    // order holds each distinct group, including the ungrouped "", in the order of its first
    // member. want then lists each group's members by position. Example: groups B, A, "", B give
    // c0, c3, c1, c2.
    for (const std::string& g : groups) {
      if (std::find(order.begin(), order.end(), g) == order.end()) order.push_back(g);
    }
    std::vector<std::string> want;
    for (const std::string& g : order) {
      for (int i = 0; i < 4; ++i) {
        if (groups[i] == g) want.push_back(ids[i] + "/c" + std::to_string(i) + "/" + g);
      }
    }
    std::vector<std::string> got;
    for (const StatusComponent& c : s_->GetStatusPage(p.ID).Components) got.push_back(c.ID + "/" + c.Name + "/" + c.Group);
    EXPECT_EQ(got, want);
  }
}

// A component made without a position goes after the highest one present: the first gets 0, and
// after one placed at 7 the next gets 8. An update that passes a position of -1 keeps the stored
// 8.
TEST_P(StatusPagesTest, Positions) {
  StatusPage p = Page("acme");
  EXPECT_EQ(Component(p.ID, "first").Position, 0);
  Component(p.ID, "seven", {}, "", 7);
  StatusComponent c = Component(p.ID, "next");
  EXPECT_EQ(c.Position, 8);
  c.Position = -1;
  c.Name = "renamed";
  EXPECT_EQ(s_->UpdateStatusComponent(p.ID, c, kStatusNow).Position, 8);
}

// Slugs must be unique among the tenant's pages on both create and update. A deleted page can no
// longer be read.
TEST_P(StatusPagesTest, Slugs) {
  StatusPage a = Page("a");
  StatusPage b = Page("b");
  a.Title = "new";
  EXPECT_EQ(s_->UpdateStatusPage(a, kStatusNow).Title, "new");
  a.Slug = "b";
  EXPECT_THROW_MSG(s_->UpdateStatusPage(a, kStatusNow), "store: status page slug already in use");
  EXPECT_THROW_IS(Page("b"), ErrStatusSlugInUse);
  // The ghost takes a free slug, so its unknown ID is the only thing the update can fail on.
  StatusPage ghost = b;
  ghost.ID = "nope";
  ghost.Slug = "c";
  EXPECT_THROW_MSG(s_->UpdateStatusPage(ghost, kStatusNow), "store: unknown status page");
  EXPECT_EQ(s_->StatusPageBySlug("b").ID, b.ID);
  s_->DeleteStatusPage(b.ID);
  EXPECT_THROW_MSG(s_->GetStatusPage(b.ID), "store: unknown status page");
}

// The 21st page is refused with a QuotaError that names the limit and states both the cap and the
// current count. The refusal leaves the count at 20.
TEST_P(StatusPagesTest, PageCap) {
  for (int i = 0; i < 20; ++i) Page("p" + std::to_string(i));
  try {
    Page("p20");
    ADD_FAILURE() << "the 21st page was admitted";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_status_pages");
    EXPECT_EQ(e.Message(), "a tenant may hold at most 20 status pages and 20 exist");
  }
  EXPECT_EQ(s_->ListStatusPages().size(), 20U);
}

// Same shape as PageCap, for the cap of 100 components on one page.
TEST_P(StatusPagesTest, ComponentCap) {
  StatusPage p = Page("acme");
  for (int i = 0; i < 100; ++i) Component(p.ID, "c" + std::to_string(i));
  try {
    Component(p.ID, "c100");
    ADD_FAILURE() << "the 101st component was admitted";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_components_per_status_page");
    EXPECT_EQ(e.Message(), "a status page may hold at most 100 components and 100 exist");
  }
}

// A creation at 99 components that races another one must be judged after
// the other commits: the count is read inside the insert's transaction,
// under the tenant's cap lock.
TEST_P(StatusPagesTest, ComponentCapHoldsUnderARace) {
  if (!IsPostgres()) GTEST_SKIP() << "needs two connections that wait on a row lock";
  StatusPage p = Page("acme");
  for (int i = 0; i < 99; ++i) Component(p.ID, "c" + std::to_string(i));
  // A second store on the same tenant provides a second connection.
  std::unique_ptr<Store> other = OpenTestStore(*Dialect(), TenantsRoot(), tenant_id_);
  std::atomic<bool> done{false};
  std::string outcome;
  {
    // The other connection holds the lock on seq row 1 and an uncommitted 100th component. The
    // creator thread must wait for this transaction, count 100 once it commits, and be refused.
    dialect::Tx tx = other->DB().Begin();
    tx.Exec("SELECT value FROM seq WHERE id = 1 FOR UPDATE");
    tx.Exec("INSERT INTO status_components (id, page_id, group_name, name, description, position, show_latency, "
            "created_at, updated_at) VALUES ('racer', ?, '', 'racer', '', 99, 0, 1, 1)",
            {p.ID});
    std::thread creator([&] {
      outcome = vn::testing::ErrorText([&] { Component(p.ID, "c99"); });
      done = true;
    });
    // Commit only once the creator is seen waiting on a lock in pg_stat_activity, or has already
    // finished. Committing earlier would let the creator run after the racer without any race
    // taking place.
    ASSERT_TRUE(vn::testing::Eventually([&] {
      return done.load() ||
             tx.QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'").Int(0) > 0;
    }));
    tx.Commit();
    creator.join();
  }
  other->Close();
  EXPECT_EQ(outcome, "store: a status page may hold at most 100 components and 100 exist");
  // Exactly one of the two inserts stands: the racer's.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM status_components WHERE page_id = ?", {p.ID}), 100);
}

TEST_P(StatusPagesTest, LogoSetAndCleared) {
  StatusPage p = Page("acme");
  EXPECT_TRUE(s_->SetStatusPageLogo(p.ID, {1, 2, 3}, "image/png", kStatusNow).HasLogo);
  auto [bytes, type] = s_->StatusPageLogo(p.ID);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(type, "image/png");
  // A logo set with an empty content type clears the logo, whatever bytes are passed. HasLogo
  // turns false, and the bytes and type read back empty.
  EXPECT_FALSE(s_->SetStatusPageLogo(p.ID, {1}, "", kStatusNow).HasLogo);
  auto [none, no_type] = s_->StatusPageLogo(p.ID);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(no_type, "");
  EXPECT_THROW_IS(s_->StatusPageLogo("nope"), ErrStatusPageNotFound);
}

// Bindings come back in the order given. ComponentProjects lists the projects the component's
// bindings reach, here as the sorted list api, web.
TEST_P(StatusPagesTest, BindingsReplacedWholeAndProjects) {
  StatusPage p = Page("acme");
  StatusComponent c = Component(p.ID, "API", {RuleBinding("latency", "partial"), RuleBinding("errors"),
                                               RuleBinding("x", "degraded", "api")});
  ASSERT_EQ(c.Bindings.size(), 3U);
  EXPECT_EQ(c.Bindings[0].Project, "api");
  EXPECT_EQ(c.Bindings[1].Target, "errors");
  EXPECT_EQ(s_->ComponentProjects(c.ID), (std::vector<std::string>{"api", "web"}));
  EXPECT_TRUE(s_->StatusComponentExists(c.ID));
  EXPECT_FALSE(s_->StatusComponentExists("nope"));
  // Bindings are replaced as a whole, so an update with an empty list leaves no binding rows at
  // all.
  c.Bindings.clear();
  EXPECT_TRUE(s_->UpdateStatusComponent(p.ID, c, kStatusNow).Bindings.empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM status_bindings"), 0);
  // A duplicate binding rolls the whole creation back.
  EXPECT_THROW(Component(p.ID, "dup", {RuleBinding("errors"), RuleBinding("errors", "partial")}), base::Error);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM status_components WHERE name = 'dup'"), 0);
}

// Deleting component A removes its bindings, phases, report links and maintenance links, but
// leaves B's single row in each table. Deleting the page then returns the page as it stood, with
// B, and empties every status table.
TEST_P(StatusPagesTest, DeletesTakeTheirRowsAlong) {
  StatusPage p = Page("acme");
  StatusComponent a = Component(p.ID, "A", {RuleBinding("errors")});
  StatusComponent b = Component(p.ID, "B", {RuleBinding("errors")});
  for (const StatusComponent* c : {&a, &b}) {
    Manual(p.ID, c->ID, "major", kStatusNow - 10);
    Exec("INSERT INTO report_components (project, report_id, component_id, impact) VALUES ('web', 'r1', ?, 'major')",
         {c->ID});
    Exec("INSERT INTO maintenance_components (window_id, project, component_id) VALUES ('w1', 'web', ?)", {c->ID});
  }
  s_->DeleteStatusComponent(p.ID, a.ID);
  for (const char* table : {"status_bindings", "status_phases", "report_components", "maintenance_components"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE component_id = ?", {a.ID}), 0);
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE component_id = ?", {b.ID}), 1);
  }
  // A second delete of the same component reports it as unknown.
  EXPECT_THROW_IS(s_->DeleteStatusComponent(p.ID, a.ID), ErrStatusComponentNotFound);
  StatusPage before = s_->DeleteStatusPage(p.ID);
  EXPECT_EQ(before.Components.size(), 1U);
  for (const char* table : {"status_bindings", "status_phases", "report_components", "maintenance_components",
                            "status_components", "status_pages"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
}

VN_INSTANTIATE_ENGINES(StatusPagesTest);

}  // namespace
}  // namespace vn::store
