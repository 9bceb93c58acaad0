/*
 * Tests the one-off backfill that a store open runs, once per engine parameter. Each test first
 * builds a legacy tenant with PrepareLegacy, which opens and closes a store, adds a `configs`
 * table and any setup rows, and removes the marker so the next open copies again. It then reopens,
 * through Reopen or with its own clock, and reads `projects`, `rules` and `migrations` through the
 * ordered helpers below. The cases cover the copy itself, the clock used for new stamps, the
 * refusal to merge into existing rows, and the all-or-nothing failure on a document that does not
 * decode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/fake_clock.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace backfill_test {

// Every open in this file uses this one tenant, so each Reopen sees exactly what PrepareLegacy
// left behind.
constexpr const char* kTenant = "00000000000000b1";

using ProjectRow = std::tuple<std::string, std::int64_t, std::int64_t>;             // name, version, created_at
using RuleRow = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>;

// Rows come back ordered by name, so tests can compare them by position; in the copy test that
// order is api, edge, jobs, web.
std::vector<ProjectRow> Projects(dialect::Database& db) {
  std::vector<ProjectRow> out;
  for (const auto& r : db.Query("SELECT name, version, created_at FROM projects ORDER BY name")) {
    out.emplace_back(r.Text(0), r.Int(1), r.Int(2));
  }
  return out;
}

// Rows are ordered by project and then by name, which gives a fixed order for comparing whole
// vectors.
std::vector<RuleRow> Rules(dialect::Database& db) {
  std::vector<RuleRow> out;
  for (const auto& r :
       db.Query("SELECT project, name, definition_json, created_at, updated_at FROM rules ORDER BY project, name")) {
    out.emplace_back(r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4));
  }
  return out;
}

// The literal matches the marker name the backfill writes; while this row is absent, the next open
// runs the copy.
bool HasMarker(dialect::Database& db) {
  return db.QueryOne("SELECT 1 FROM migrations WHERE name = 'configs_backfilled'").has_value();
}

class BackfillTest : public vn::testing::EngineTest {
 protected:
  // A migrated store that looks like one written by the old layout: a
  // `configs` table holding `docs` (project, version, JSON, updated_at), the
  // marker absent, and `setup` statements run (sources, existing rows).
  void PrepareLegacy(const std::vector<std::tuple<std::string, int, std::string, int>>& docs,
                     const std::vector<std::string>& setup) {
    auto s = OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
    dialect::Database& db = s->DB();
    db.Exec(
        "CREATE TABLE configs (project TEXT PRIMARY KEY, version BIGINT NOT NULL, config_json TEXT NOT NULL, "
        "updated_at BIGINT NOT NULL)");
    for (const auto& [project, version, json, updated] : docs) {
      db.Exec("INSERT INTO configs (project, version, config_json, updated_at) VALUES (?, ?, ?, ?)",
              {project, version, json, updated});
    }
    for (const std::string& sql : setup) db.Exec(sql);
    // The open above has already run the backfill, found no `configs` table and written the
    // marker. Deleting the marker after the setup is what makes the next open treat the tenant as
    // not yet copied.
    db.Exec("DELETE FROM migrations WHERE name = 'configs_backfilled'");
    s->Close();
  }

  std::unique_ptr<Store> Reopen() { return OpenTestStore(*Dialect(), TenantsRoot(), kTenant); }
};

// Expected results: web keeps version 4, and its document's updated_at of 1000 becomes its
// created_at. api gets a project with no rules. jobs has no "rules" key, which is ignored, and
// still gets a project. edge has a source but no document, so it gets version 1. web's source adds
// nothing, because web already exists.
TEST_P(BackfillTest, CopiesDocumentsIntoProjectsAndRules) {
  PrepareLegacy(
      {
          {"web", 4,
           R"({"rules":[{"name":"cpu","expr":"x > 1","match":{"min_level":400},)"
           R"("conditions":[{"key":"load","op":"gte","value":2.50}]},{"name":"mem","severity":"high","renotify_minutes":15}]})",
           1000},
          {"api", 2, R"({"rules":[]})", 2000},
          {"jobs", 1, R"({"checks":[]})", 3000},
      },
      {"INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('edge', 's1', 'h1', 0), "
       "('web', 's2', 'h2', 0)"});
  auto s = Reopen();
  std::vector<ProjectRow> projects = Projects(s->DB());
  ASSERT_EQ(projects.size(), 4u);
  EXPECT_EQ(projects[0], ProjectRow("api", 2, 2000));
  EXPECT_EQ(std::get<0>(projects[1]), "edge") << "a project for a source without a document";
  EXPECT_EQ(std::get<1>(projects[1]), 1);
  EXPECT_GT(std::get<2>(projects[1]), 1'600'000'000) << "created now";
  EXPECT_EQ(projects[2], ProjectRow("jobs", 1, 3000));
  EXPECT_EQ(projects[3], ProjectRow("web", 4, 1000));
  // The rules are encoded again. The unknown "expr" and "severity" keys drop, 2.50 becomes 2.5 and
  // the name is emptied. Defaults appear: an empty match and renotify_minutes 0. Both timestamps
  // are the document's updated_at of 1000.
  EXPECT_EQ(Rules(s->DB()), (std::vector<RuleRow>{
                                {"web", "cpu",
                                 R"({"name":"","match":{"min_level":400},"conditions":[{"key":"load","op":"gte",)"
                                 R"("value":2.5}],"renotify_minutes":0})",
                                 1000, 1000},
                                {"web", "mem", R"({"name":"","match":{},"renotify_minutes":15})", 1000, 1000},
                            }));
  EXPECT_TRUE(HasMarker(s->DB()));
  s->Close();

  // The marker keeps a second open from copying again.
  auto again = Reopen();
  // Rules are deleted after the copy. Had the next open copied again, they would reappear; with
  // the marker set, the table stays empty.
  again->DB().Exec("DELETE FROM rules");
  again->Close();
  auto third = Reopen();
  EXPECT_TRUE(Rules(third->DB()).empty());
  third->Close();
}

// The project made for a source without a document is stamped with the
// clock the store was opened with (the daemon's, which --clock-offset
// shifts), not the system's.
TEST_P(BackfillTest, StampsNewProjectsWithTheOpenersClock) {
  PrepareLegacy({{"web", 4, R"({"rules":[]})", 1000}},
                {"INSERT INTO sources (project, name, token_sha256, created_at) VALUES ('edge', 's1', 'h1', 0)"});
  vn::testing::FakeClock clock;
  // clock.Fn() is passed to the open, so edge's created_at equals the fake clock's start, while
  // web keeps its document's 1000.
  auto s = OpenTestStore(*Dialect(), TenantsRoot(), kTenant, clock.Fn());
  EXPECT_EQ(Projects(s->DB()), (std::vector<ProjectRow>{{"edge", 1, vn::testing::FakeClock::kDefaultStartUnix},
                                                        {"web", 4, 1000}}));
  s->Close();
}

TEST_P(BackfillTest, NeverMergesIntoExistingData) {
  struct Case {
    const char* name;
    const char* existing;
  };
  // A single row in either table is enough to skip the copy; the marker is still written, so the
  // copy is not tried again.
  const Case cases[] = {
      {"a project row", "INSERT INTO projects (name, version, created_at) VALUES ('kept', 1, 5)"},
      {"a rule row",
       "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('kept', 'r', '{}', 5, 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from an empty tenant, with no configs table and no projects or rules
      // rows, so the previous case's rows cannot decide the result.
      auto s = Reopen();
      s->DB().Exec("DROP TABLE IF EXISTS configs");
      s->DB().Exec("DELETE FROM projects");
      s->DB().Exec("DELETE FROM rules");
      s->Close();
    }
    PrepareLegacy({{"web", 4, R"({"rules":[{"name":"cpu"}]})", 1000}}, {c.existing});
    auto s = Reopen();
    EXPECT_TRUE(HasMarker(s->DB()));
    // The pre-existing row may remain, but nothing from the web document may appear.
    for (const ProjectRow& p : Projects(s->DB())) EXPECT_NE(std::get<0>(p), "web");
    for (const RuleRow& r : Rules(s->DB())) EXPECT_NE(std::get<0>(r), "web");
    s->Close();
  }
}

TEST_P(BackfillTest, ADocumentThatDoesNotDecodeFailsTheOpenAndKeepsNothing) {
  // web's document decodes but zz's is not JSON, so the open throws and the transaction holding
  // web's rows never commits.
  PrepareLegacy({{"web", 4, R"({"rules":[{"name":"cpu"}]})", 1000}, {"zz", 1, "not json", 1000}}, {});
  // The message is the wrapped form: the project prefix first, then the sentinel's own text.
  EXPECT_THROW_MSG(Reopen(), "store: backfill project zz: store: configuration document does not decode");
  // The scope alone, to look inside and to put the next document in place.
  auto scope = Dialect()->OpenTenant(TenantsRoot(), kTenant);
  // Each of these must fail to decode. They are: not an object, rules that is not an array, a rule
  // that is a number, a name that is a number, renotify_minutes as a string, and 1e999, which lies
  // beyond a double's range.
  for (const char* doc : {"[1]", R"({"rules":"cpu"})", R"({"rules":[1]})", R"({"rules":[{"name":5}]})",
                          R"({"rules":[{"name":"r","renotify_minutes":"5"}]})",
                          R"({"rules":[{"name":"r","conditions":[{"key":"k","op":"eq","value":1e999}]}]})", "{}"}) {
    EXPECT_TRUE(Projects(scope->DB()).empty()) << "the copy is all or nothing";
    EXPECT_TRUE(Rules(scope->DB()).empty());
    EXPECT_FALSE(HasMarker(scope->DB()));
    scope->DB().Exec("UPDATE configs SET config_json = ? WHERE project = 'zz'", {doc});
    // "{}" has no rules key and decodes to no rules, so it is put in place and the loop ends
    // without expecting a throw.
    if (std::string_view(doc) == "{}") break;
    SCOPED_TRACE(doc);
    EXPECT_THROW_IS(Reopen(), errConfigDocument);
  }
  scope->Close();
  // Once every document decodes, the copy succeeds: projects web and zz, plus web's single rule
  // cpu.
  auto s = Reopen();
  EXPECT_EQ(Projects(s->DB()).size(), 2u);
  EXPECT_EQ(Rules(s->DB()).size(), 1u);
  EXPECT_TRUE(HasMarker(s->DB()));
  s->Close();
}

VN_INSTANTIATE_ENGINES(BackfillTest);

}  // namespace backfill_test
}  // namespace vn::store
