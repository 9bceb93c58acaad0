/*
 * Tests relayBody against a fake audience that records each "tenant/project" lookup and can be
 * made to throw. It checks the unchanged pass-through, the exact re-encoded body with its members
 * sorted by name, the empty audience, and the two failure prefixes.
 */
#include "webhook/relay_audience.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "store/endpoints.h"
#include "testing/errors.h"
#include "webhook/webhook_test_util.h"

namespace vn::webhook {
namespace {

// Answers a fixed audience per project and remembers what it was asked.
class FakeAudience : public RelayAudience {
 public:
  // Records the question before it can throw, so a failed lookup still shows in asked.
  std::vector<std::string> ProjectAudience(std::string_view tenant_id, std::string_view project) override {
    asked.push_back(std::string(tenant_id) + "/" + std::string(project));
    if (fail) throw base::Error("control: database is locked");
    // Returned deliberately unsorted: the expected body keeps "acc2","acc1" in this order, so only
    // the object's members get sorted, not the list.
    if (project == "web") return {"acc2", "acc1"};
    return {};
  }
  std::vector<std::string> asked;
  bool fail = false;
};

std::string payloadOf(std::string_view project) {
  return store::EncodeWebhookEvent(testutil::AlertEvent(project, "<b>"));
}

TEST(RelayBody, WithoutAudienceThePayloadIsSentUnchanged) {
  const std::string payload = payloadOf("web");
  EXPECT_EQ(relayBody(nullptr, "t1", payload), payload);
}

TEST(RelayBody, AddsTheAudienceAndSortsTheMembers) {
  FakeAudience audience;
  const std::string body = relayBody(&audience, "t1", payloadOf("web"));
  EXPECT_EQ(body,
            R"({"alert_id":"a1","at":1767225600,"count":0,"escalation_level":0,"event":"alert.opened",)"
            R"("identity":"","kind":"event","level":0,"message":"\u003cb\u003e","project":"web",)"
            R"("relay_audience":["acc2","acc1"],"rule":"cpu","state":"","template_sha256":""})");
  EXPECT_EQ(audience.asked, std::vector<std::string>{"t1/web"});

  // Nobody may read the project: an empty list, not a missing member.
  const std::string nobody = relayBody(&audience, "t1", payloadOf("db"));
  EXPECT_NE(nobody.find(R"("relay_audience":[],)"), std::string::npos) << nobody;
}

TEST(RelayBody, Failures) {
  FakeAudience audience;
  EXPECT_EQ(testing::ErrorText([&] { relayBody(&audience, "t1", "not json"); })
                .rfind("webhook: relay payload is not an event: ", 0),
            0u);
  EXPECT_EQ(testing::ErrorText([&] { relayBody(&audience, "t1", "[1]"); })
                .rfind("webhook: relay payload is not an event: ", 0),
            0u);
  // Neither malformed payload reached the audience.
  EXPECT_TRUE(audience.asked.empty());
  audience.fail = true;
  // The audience's own message follows the "webhook: relay audience" prefix.
  EXPECT_THROW_MSG(relayBody(&audience, "t1", payloadOf("web")),
                   "webhook: relay audience: control: database is locked");
}

}  // namespace
}  // namespace vn::webhook
