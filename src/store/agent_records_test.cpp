/*
 * Tests, on each engine, how an agent's release and its add-on list are recorded on a source and
 * read back. The fixture creates project "web" with sources a, b and c. The version test reads
 * through SourceAgentVersions. The add-on test reads the stored JSON column directly, so it also
 * checks the stored form: sorted, without repeats.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"

namespace vn::store {
namespace agent_records_test {

constexpr const char* kTenant = "00000000000a6e17";

class AgentRecordsTest : public OpenStoreTest {
 protected:
  AgentRecordsTest() : OpenStoreTest(kTenant) {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->CreateProject("web", 1);
    for (const char* n : {"a", "b", "c"}) s_->CreateSource("web", n, true, 1);
  }
  // The raw addons_json of a source, or nullopt while nothing was ever recorded there.
  std::optional<std::string> Addons(const char* name) {
    return s_->DB().QueryRow("SELECT addons_json FROM sources WHERE name = ?", {name}).OptText(0);
  }
};

TEST_P(AgentRecordsTest, VersionsAreReadBackForSourcesThatRecordedOne) {
  s_->RecordSourceAgentVersion({"web", "a", true}, "0.5.1");
  s_->RecordSourceAgentVersion({"web", "b", true}, "");
  // A source that does not exist changes nothing and is no error.
  s_->RecordSourceAgentVersion({"web", "missing", true}, "9.9.9");
  // "c" never recorded a version and "missing" has no row, so both are absent; "b" recorded an
  // empty string, which is still a value and so appears.
  EXPECT_EQ(s_->SourceAgentVersions("web", {"c", "b", "a", "missing"}),
            (std::map<std::string, std::string>{{"a", "0.5.1"}, {"b", ""}}));
  s_->RecordSourceAgentVersion({"web", "a", true}, "0.6.0");
  EXPECT_EQ(s_->SourceAgentVersions("web", {"a"}), (std::map<std::string, std::string>{{"a", "0.6.0"}}));
}

TEST_P(AgentRecordsTest, AddonsAreStoredSortedWithoutRepeatsAndAnEmptyListKeepsThem) {
  s_->RecordSourceAddons({"web", "a", true}, {"tcp", "http", "tcp", "dns"});
  EXPECT_EQ(Addons("a"), R"(["dns","http","tcp"])");
  // An empty list returns before any write, so the earlier list stays; a non-empty one replaces it
  // whole.
  s_->RecordSourceAddons({"web", "a", true}, {});
  EXPECT_EQ(Addons("a"), R"(["dns","http","tcp"])");
  s_->RecordSourceAddons({"web", "a", true}, {"icmp"});
  EXPECT_EQ(Addons("a"), R"(["icmp"])");
  EXPECT_EQ(Addons("b"), std::nullopt);
}

VN_INSTANTIATE_ENGINES(AgentRecordsTest);

}  // namespace agent_records_test
}  // namespace vn::store
