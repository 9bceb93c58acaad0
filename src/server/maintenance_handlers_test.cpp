// The maintenance window routes on both engines, where their answers
// depend on what is stored: a window whose stored schedule no longer
// parses (a zone that has gone from the system, a rule written by an older
// release) can still be deleted.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "server/tenant_routes_test_fixture.h"

namespace vn::server {
namespace {

class MaintenanceRoutesTest : public TeamKeyTest {};

TEST_P(MaintenanceRoutesTest, AWindowWhoseScheduleNoLongerParsesCanBeDeleted) {
  vn::testing::Reply created = Call("POST", "/v1/projects/web/maintenance-windows",
                                    R"({"name":"db upgrade","timezone":"UTC","starts_at":"2030-01-01T00:00",)"
                                    R"("ends_at":"2030-01-01T02:00","scope":{"project":true}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(Parse(created).Find("id")->Text());
  StoreExec("UPDATE maintenance_windows SET timezone = 'Mars/Olympus'");
  ASSERT_EQ(Call("GET", "/v1/projects/web/maintenance-windows/" + id).status, 500);

  vn::testing::Reply deleted = Call("DELETE", "/v1/projects/web/maintenance-windows/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  EXPECT_EQ(StoreScalar("SELECT COUNT(*) FROM maintenance_windows WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(Audits(tid_, "maintenance_window.delete"), 1);
  EXPECT_EQ(Call("DELETE", "/v1/projects/web/maintenance-windows/" + id).body,
            Error("unknown maintenance window"));
}

VN_INSTANTIATE_ENGINES(MaintenanceRoutesTest);

}  // namespace
}  // namespace vn::server
