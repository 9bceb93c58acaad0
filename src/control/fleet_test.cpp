/*
 * Tests the fleet registry on each engine the parameterised fixture runs: registration rules and
 * tokens, heartbeats and statistics, region listing, capacity and free-tier admission, the
 * reservation window, release, the placement setting and the source census. FleetTest opens a
 * Control per test and seeds one account owning two tenants. Its helpers register a server with
 * capacity 10, provider hetzner and pool main, and build a request for project web in main and
 * eu-fra. Reservations counts rows directly in the table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "control/fleet.h"
#include "dialect/database.h"
#include "testing/engines.h"
#include "testing/errors.h"

namespace vn::control {
namespace {

using ::testing::ElementsAre;
using vn::testing::ErrorText;

// Every timestamp below is an offset from this fixed clock, so the sixty-second window can be
// probed to the second.
constexpr std::int64_t kNow = 1'800'000'000;

class FleetTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped engine leaves c_ null, which TearDown checks before closing.
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
    // Tenants need an owning account, so one is inserted directly with placeholder values before
    // both tenants are created.
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@example.com', 'h', 1)");
    tenant_ = c_->CreateTenantAt("Ops", "o", "", 1000).ID;
    other_ = c_->CreateTenantAt("Dev", "o", "", 1000).ID;
  }
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  std::string Register(const std::string& id, const std::string& region, const std::string& provider = "hetzner",
                       std::int64_t capacity = 10, const std::string& pool = "main") {
    return RegisterServer(*c_, ServerSpec{id, pool, region, provider, "", capacity}, kNow);
  }
  PlacementRequest Request(const std::string& check, double cost) {
    PlacementRequest r;
    r.TenantID = tenant_;
    r.Project = "web";
    r.Check = check;
    r.Pool = "main";
    r.Region = "eu-fra";
    r.Cost = cost;
    return r;
  }
  // Counts rows of every age and tenant, unlike TenantPlacementReservations, which returns only
  // live ones.
  std::int64_t Reservations() { return c_->DB().QueryRow("SELECT COUNT(*) FROM fleet_reservations").Int(0); }

  std::unique_ptr<Control> c_;
  std::string tenant_;
  std::string other_;
};

TEST(FleetErrors, PinTheirTexts) {
  EXPECT_STREQ(ErrRegionPattern.what(), "control: region must match the reserved pattern (eu-fra, us-iad, ap-sin)");
  EXPECT_STREQ(ErrRegionProvider.what(), "control: every server in a region shares one provider");
  EXPECT_STREQ(ErrRegionHeldBySource.what(), "control: a tenant already holds a source by that region name");
  EXPECT_STREQ(ErrServerExists.what(), "control: a server with that id already exists");
  EXPECT_STREQ(ErrUnknownServer.what(), "control: unknown server");
  EXPECT_STREQ(ErrServerStatus.what(), "control: status must be active, draining or retired");
}

TEST_P(FleetTest, RegionsMustMatchTheReservedPattern) {
  struct Case {
    const char* region;
    bool ok;
  };
  // Each case gets a fresh server ID so only the region pattern can fail. me-dxb passes although
  // the error text does not list it; a short or long code, upper case and the prefix xx fail.
  int n = 0;
  for (const Case& c : {Case{"eu-fra", true}, Case{"us-iad", true}, Case{"me-dxb", true}, Case{"eu-fr", false},
                        Case{"EU-FRA", false}, Case{"eu-Fra", false}, Case{"xx-fra", false}, Case{"eu-fran", false}}) {
    SCOPED_TRACE(c.region);
    const std::string id = "s" + std::to_string(n++);
    if (c.ok) {
      const std::string token = Register(id, c.region);
      // "vnf_" is 4 characters plus 48 hex, 52 in all.
      EXPECT_EQ(token.size(), 52u);
      EXPECT_TRUE(token.starts_with("vnf_"));
    } else {
      EXPECT_THROW_IS(Register(id, c.region), ErrRegionPattern);
    }
  }
}

TEST_P(FleetTest, OneProviderPerRegionAndNoSourceByItsName) {
  Register("fra-1", "eu-fra", "hetzner");
  // fra-1 already holds eu-fra to hetzner.
  EXPECT_THROW_IS(Register("fra-2", "eu-fra", "ovh"), ErrRegionProvider);
  // Another pool may share the region when the provider matches; reusing the ID fra-1 then fails
  // on the ID.
  Register("fra-2", "eu-fra", "hetzner", 10, "other");
  EXPECT_THROW_IS(Register("fra-1", "eu-fra", "hetzner"), ErrServerExists);

  RecordSourceCensus(*c_, tenant_, {{"web", "eu-fra"}}, kNow);
  // Retiring fra-1 is not enough: fra-2, in pool other, still holds eu-fra to hetzner.
  SetServerStatus(*c_, "fra-1", "retired");
  // fra-2 still stands.
  EXPECT_THROW_IS(Register("fra-3", "eu-fra", "ovh"), ErrRegionProvider);
  SetServerStatus(*c_, "fra-2", "retired");
  // With both servers retired, the tenant's source named eu-fra is what blocks the region;
  // emptying the census then admits ovh.
  EXPECT_THROW_IS(Register("fra-3", "eu-fra", "ovh"), ErrRegionHeldBySource);
  RecordSourceCensus(*c_, tenant_, {}, kNow);
  Register("fra-3", "eu-fra", "ovh");
  EXPECT_EQ(Servers(*c_).size(), 3u) << "retired servers stay listed";
}

TEST_P(FleetTest, TokensAuthenticateUntilRetired) {
  const std::string token = Register("fra-1", "eu-fra");
  std::optional<Server> s = ServerByToken(*c_, token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "fra-1");
  EXPECT_EQ(s->Status, "active");
  EXPECT_EQ(s->CreatedAt, kNow);
  // One extra character finds no server.
  EXPECT_FALSE(ServerByToken(*c_, token + "0"));
  SetServerStatus(*c_, "fra-1", "draining");
  EXPECT_TRUE(ServerByToken(*c_, token)) << "a draining server still authenticates";
  SetServerStatus(*c_, "fra-1", "retired");
  EXPECT_FALSE(ServerByToken(*c_, token));
  EXPECT_THROW_IS(SetServerStatus(*c_, "fra-1", "gone"), ErrServerStatus);
  EXPECT_THROW_IS(SetServerStatus(*c_, "nope", "active"), ErrUnknownServer);
}

TEST_P(FleetTest, TouchSetsOnlyThePresentFields) {
  Register("fra-1", "eu-fra");
  ServerTouch t;
  t.Version = "1.2.0";
  t.ObservedSlots = 4;
  TouchServer(*c_, "fra-1", t, kNow + 5);
  // The absent Version and ObservedSlots keep the first touch's values while last_seen moves to
  // kNow + 6.
  TouchServer(*c_, "fra-1", ServerTouch{std::nullopt, std::nullopt, "a-9", "abc"}, kNow + 6);
  Server s = Servers(*c_).at(0);
  EXPECT_EQ(s.Version, "1.2.0");
  EXPECT_EQ(s.ObservedSlots, 4);
  EXPECT_EQ(s.AgentVersion, "a-9");
  EXPECT_EQ(s.LastSeen, kNow + 6);
  EXPECT_THROW_IS(TouchServer(*c_, "nope", {}, kNow), ErrUnknownServer);
  // The empty ASN is left out of the JSON.
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(s)),
            R"({"id":"fra-1","pool":"main","region":"eu-fra","provider":"hetzner","capacity_slots":10,)"
            R"("observed_slots":4,"status":"active","version":"1.2.0","agent_version":"a-9","agent_commit":"abc",)"
            R"("last_seen":1800000006,"created_at":1800000000})");

  RecordServerStats(*c_, "fra-1", R"({"load":1})", kNow);
  // Statistics are kept unparsed, so "not json" is accepted and replaces the earlier document and
  // time.
  RecordServerStats(*c_, "fra-1", "not json", kNow + 1);
  EXPECT_EQ(ServerStats(*c_, "fra-1"), std::make_optional(std::make_pair(std::string("not json"), kNow + 1)));
  EXPECT_FALSE(ServerStats(*c_, "nope"));
}

TEST_P(FleetTest, RegionsListThePoolsActiveServers) {
  Register("fra-1", "eu-fra");
  Register("iad-1", "us-iad");
  Register("sin-1", "ap-sin", "hetzner", 10, "other");
  Register("dxb-1", "me-dxb");
  SetServerStatus(*c_, "dxb-1", "draining");
  // sin-1 is left out by its pool and dxb-1 by its draining status.
  EXPECT_THAT(Regions(*c_, "main"), ElementsAre("eu-fra", "us-iad"));
}

TEST_P(FleetTest, AdmissionWithoutActiveServersWritesNothing) {
  Register("fra-1", "eu-fra");
  SetServerStatus(*c_, "fra-1", "draining");
  // A draining server is no active member, so the verdict is all zeros and nothing is reserved.
  EXPECT_EQ(AdmitPlacement(*c_, Request("home", 1), kNow), PlacementVerdict{});
  EXPECT_EQ(Reservations(), 0);
}

TEST_P(FleetTest, CapacityAllowsEquality) {
  Register("fra-1", "eu-fra");
  // 10.5 exceeds capacity 10 and is refused without OverShare, since the share test is never
  // reached.
  PlacementVerdict v = AdmitPlacement(*c_, Request("home", 10.5), kNow);
  EXPECT_FALSE(v.Admitted);
  EXPECT_FALSE(v.OverShare);
  EXPECT_EQ(v.Members, 1);
  EXPECT_EQ(v.Capacity, 10);
  EXPECT_EQ(Reservations(), 0);
  v = AdmitPlacement(*c_, Request("home", 10), kNow);
  EXPECT_TRUE(v.Admitted);
  EXPECT_EQ(Reservations(), 1);
  EXPECT_TRUE(AdmitPlacement(*c_, Request("home", 10), kNow).Admitted) << "its own reservation never counts";
  EXPECT_EQ(Reservations(), 1) << "admitted again, the row is replaced";
}

TEST_P(FleetTest, FreeTierShare) {
  Register("fra-1", "eu-fra");
  PlacementRequest r = Request("home", 3);
  r.FreeTier = true;
  r.Share = 0.3;
  // Capacity 10 with Share 0.3 gives ShareSlots 3; cost 3 exactly fills the share and is admitted.
  PlacementVerdict v = AdmitPlacement(*c_, r, kNow);
  EXPECT_TRUE(v.Admitted);
  EXPECT_DOUBLE_EQ(v.ShareSlots, 3);
  r.Cost = 3.5;
  // Capacity would take 3.5, but it exceeds the share of 3; home's own 3 held slots are excluded.
  v = AdmitPlacement(*c_, r, kNow);
  EXPECT_FALSE(v.Admitted);
  EXPECT_TRUE(v.OverShare);
  EXPECT_DOUBLE_EQ(v.FreeUsed, 0) << "its own reservation is left out";
  r.Check = "other";
  r.Cost = 0.5;
  v = AdmitPlacement(*c_, r, kNow);
  EXPECT_TRUE(v.OverShare) << "3 held + 0.5 asked > 3";
  EXPECT_DOUBLE_EQ(v.FreeUsed, 3);
  r.Check = "home";
  r.Cost = 3.5;
  r.Share = 1;
  EXPECT_TRUE(AdmitPlacement(*c_, r, kNow).Admitted) << "a share of 1 is no limit";
}

TEST_P(FleetTest, ObservedLoadAndIntendedSlotsCount) {
  Register("fra-1", "eu-fra");
  // Observed 8 with nothing reserved: Used 8, and 8 + 3 exceeds 10.
  TouchServer(*c_, "fra-1", ServerTouch{std::nullopt, 8, std::nullopt, std::nullopt}, kNow);
  PlacementVerdict v = AdmitPlacement(*c_, Request("home", 3), kNow);
  EXPECT_FALSE(v.Admitted);
  EXPECT_EQ(v.Used, 8);
  TouchServer(*c_, "fra-1", ServerTouch{std::nullopt, 0, std::nullopt, std::nullopt}, kNow);
  PlacementRequest r = Request("home", 3);
  // Observed is back to 0, but Intended 7.5 plus cost 3 is 10.5, over 10.
  r.Intended = 7.5;
  EXPECT_FALSE(AdmitPlacement(*c_, r, kNow).Admitted);
}

TEST_P(FleetTest, AReservationCountsForSixtySeconds) {
  Register("fra-1", "eu-fra");
  ASSERT_TRUE(AdmitPlacement(*c_, Request("a", 6), kNow).Admitted);
  // At kNow + 59 the cutoff is kNow − 1, so a's reservation at kNow counts and 6 + 6 exceeds 10;
  // at kNow + 60 the cutoff is kNow and it no longer counts.
  EXPECT_FALSE(AdmitPlacement(*c_, Request("b", 6), kNow + 59).Admitted) << "59 seconds ago still counts";
  EXPECT_TRUE(AdmitPlacement(*c_, Request("b", 6), kNow + 60).Admitted) << "60 seconds ago no longer does";
  // Only b is live at kNow + 60, yet PlacementReservationChecks ignores age and still lists a.
  EXPECT_EQ(TenantPlacementReservations(*c_, tenant_, kNow + 60),
            (std::vector<PlacementReservation>{{"web", "b", "eu-fra", 6}}));
  EXPECT_THAT(PlacementReservationChecks(*c_, tenant_, "web"), ::testing::UnorderedElementsAre("a", "b"));
}

TEST_P(FleetTest, ReleaseKeepsTheListedRegions) {
  Register("fra-1", "eu-fra");
  Register("iad-1", "us-iad");
  ASSERT_TRUE(AdmitPlacement(*c_, Request("a", 1), kNow).Admitted);
  PlacementRequest r = Request("a", 1);
  r.Region = "us-iad";
  ASSERT_TRUE(AdmitPlacement(*c_, r, kNow).Admitted);
  // keep names us-iad, so only the eu-fra row goes.
  ReleasePlacementReservations(*c_, tenant_, "web", "a", {"us-iad"});
  EXPECT_EQ(TenantPlacementReservations(*c_, tenant_, kNow),
            (std::vector<PlacementReservation>{{"web", "a", "us-iad", 1}}));
  ClearPlacementReservations(*c_, tenant_);
  EXPECT_EQ(Reservations(), 0);
}

TEST_P(FleetTest, PlacementSetting) {
  PlacementSetting s = FleetPlacement(*c_);
  EXPECT_EQ(s.Strategy, "spread");
  EXPECT_EQ(s.UpdatedAt, 0);
  // The pool is dropped because the strategy is spread.
  SetFleetPlacement(*c_, PlacementSetting{"spread", "main", "", 0}, "op", kNow);
  s = FleetPlacement(*c_);
  EXPECT_EQ(s.Pool, "") << "a pool is kept only with the strategy pool";
  EXPECT_EQ(s.UpdatedBy, "op");
  // The setting's own UpdatedBy and UpdatedAt are ignored; actor and now are stored instead, and
  // the stored JSON holds only strategy and pool.
  SetFleetPlacement(*c_, PlacementSetting{"pool", "main", "ignored", 5}, "op2", kNow + 1);
  s = FleetPlacement(*c_);
  EXPECT_EQ(s.Strategy, "pool");
  EXPECT_EQ(s.Pool, "main");
  EXPECT_EQ(s.UpdatedBy, "op2");
  EXPECT_EQ(s.UpdatedAt, kNow + 1);
  EXPECT_EQ(c_->DB().QueryRow("SELECT value FROM fleet_settings").Text(0), R"({"strategy":"pool","pool":"main"})");
}

TEST_P(FleetTest, CensusKeepsFirstSeenOfPairsSeenBefore) {
  RecordSourceCensus(*c_, tenant_, {{"web", "db"}, {"web", "edge"}}, kNow);
  RecordSourceCensus(*c_, other_, {{"api", "db"}}, kNow);
  // Re-recording keeps web/db's first-seen at kNow, drops edge and adds new at kNow + 10.
  RecordSourceCensus(*c_, tenant_, {{"web", "db"}, {"web", "new"}}, kNow + 10);
  std::vector<CensusEntry> all = SourceCensus(*c_);
  ASSERT_EQ(all.size(), 3u);
  // Rows sort by name first, so both db rows lead, and their tenant order depends on the IDs,
  // hence the lookup below.
  EXPECT_EQ(all[0].Name, "db");
  EXPECT_EQ(all[1].Name, "db");
  const CensusEntry& web_db = all[0].TenantID == tenant_ ? all[0] : all[1];
  EXPECT_EQ(web_db.FirstSeen, kNow);
  EXPECT_EQ(web_db.LastSeen, kNow + 10);
  EXPECT_EQ(all[2], (CensusEntry{tenant_, "web", "new", kNow + 10, kNow + 10}));

  // A pair listed twice fails on the key, so some error is expected, and the transaction leaves
  // the previous three rows.
  EXPECT_NE(ErrorText([&] { RecordSourceCensus(*c_, tenant_, {{"web", "x"}, {"web", "x"}}, kNow + 20); }),
            "<no error>");
  EXPECT_EQ(SourceCensus(*c_).size(), 3u) << "a repeated pair leaves the previous census";
}

VN_INSTANTIATE_ENGINES(FleetTest);

}  // namespace
}  // namespace vn::control
