/*
 * Tests the rendering of stored event payloads into chat text and the chat bodies built from it.
 * eventText turns alert, incident, rule-mute and maintenance payloads into one line led by
 * "[event]", and returns any payload it cannot decode unchanged. discordContent escapes Discord
 * markup and cuts the result to 2000 code points. discordBody and slackBody wrap that text in each
 * service's JSON body.
 */
#include "webhook/chat_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "store/endpoints.h"
#include "store/maintenance.h"
#include "store/mutes.h"
#include "webhook/webhook_test_util.h"

namespace vn::webhook {
namespace {

// An alert whose level, count and escalation are all non-zero, so each shows in the suffix; the
// "<", ">" and "&" of the message come through eventText unescaped.
store::WebhookEvent alertEvent() {
  store::WebhookEvent ev = testutil::AlertEvent("web", "load <high> & rising");
  ev.State = "firing";
  ev.Level = 2;
  ev.Count = 3;
  ev.EscalationLevel = 1;
  return ev;
}

TEST(EventText, AlertEvents) {
  const std::string line = "[alert.opened] web / cpu: load <high> & rising (level 2, count 3, escalation 1)";
  store::WebhookEvent plain = alertEvent();
  EXPECT_EQ(eventText(store::EncodeWebhookEvent(plain)), line);

  store::WebhookEvent with_ids = alertEvent();
  // Given out of order on purpose: the expected " [a=1 b=2]" shows identifiers sorted by key and
  // appended after the parenthesis.
  with_ids.Identifiers = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(eventText(store::EncodeWebhookEvent(with_ids)), line + " [a=1 b=2]");

  // An incident push renders like an alert event.
  store::WebhookEvent incident;
  incident.Event = "incident.alerts_resolved";
  incident.Project = "web";
  incident.Message = "Outage";
  incident.Kind = "incident";
  incident.Incident = 7;
  // With no rule the text reads "web / : Outage", and the counters left unset render as 0.
  EXPECT_EQ(eventText(store::EncodeWebhookEvent(incident)),
            "[incident.alerts_resolved] web / : Outage (level 0, count 0, escalation 0)");
}

TEST(EventText, RuleNotices) {
  // The until time is 3600 s after the notice time and renders as a UTC timestamp after "until".
  const std::string muted = store::ruleMuteNoticePayload("web", "cpu", "rule.muted", "ann@example.com",
                                                         1767229200, 1767225600);
  EXPECT_EQ(eventText(muted), "[rule.muted] web / cpu: muted by ann@example.com until 2026-01-01T01:00:00Z");
  // For a rule notice, ruleNoticeText and eventText give the same line.
  EXPECT_EQ(ruleNoticeText(muted), eventText(muted));

  // An until of 0 leaves out the "until" clause, and "API key" stands as the actor's text.
  const std::string unmuted =
      store::ruleMuteNoticePayload("web", "cpu", "rule.unmuted", "API key", 0, 1767225600);
  EXPECT_EQ(eventText(unmuted), "[rule.unmuted] web / cpu: unmuted by API key");

  // A muted_by of the wrong type makes the notice undecodable: its own text.
  const std::string odd =
      R"({"event":"rule.muted","alert_id":"","project":"web","rule":"cpu","kind":"rule","muted_by":5})";
  EXPECT_EQ(eventText(odd), odd);
}

TEST(EventText, MaintenanceNotices) {
  store::MaintenanceWindow w;
  // The quotes in the name come back backslash-escaped inside the quoted window name.
  w.name = "db \"upgrade\"";
  w.starts_at = "2026-01-02T03:00";
  w.ends_at = "2026-01-02T05:00";
  w.timezone = "Europe/Paris";
  const std::string payload =
      store::maintenanceNoticePayload("web", store::kMaintenanceScheduled, w, "ann@example.com", 1767225600);
  // A maintenance line has no rule part: "[event] project: " followed by MaintenanceNoticeText.
  EXPECT_EQ(eventText(payload),
            "[maintenance.scheduled] web: " +
                store::MaintenanceNoticeText(store::kMaintenanceScheduled, w, "ann@example.com"));
  EXPECT_EQ(eventText(payload),
            "[maintenance.scheduled] web: maintenance window \"db \\\"upgrade\\\"\" scheduled by ann@example.com: "
            "paging held from 2026-01-02T03:00 (Europe/Paris) until 2026-01-02T05:00");

  const std::string cancelled =
      store::maintenanceNoticePayload("web", store::kMaintenanceCancelled, w, "API key", 1767225600);
  EXPECT_EQ(eventText(cancelled),
            "[maintenance.cancelled] web: maintenance window \"db \\\"upgrade\\\"\" cancelled by API key; "
            "paging resumes");

  // "window" as an array instead of an object makes the notice undecodable.
  const std::string odd = R"({"event":"maintenance.scheduled","project":"web","kind":"maintenance","window":[1]})";
  EXPECT_EQ(eventText(odd), odd);
}

TEST(EventText, PayloadThatIsNotAnEventIsItsOwnText) {
  // Not JSON, a JSON array, an empty string and an object whose "event" is not a string all come
  // back as they are.
  for (const std::string payload : {"not json at all", "[1,2]", "", R"({"event":1})"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(eventText(payload), payload);
  }
}

// n copies of piece; empty when n is 0 or below.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DiscordContent, EscapesAndCuts) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Worked cuts: 2100 "a" become 1999 plus a one-code-point ellipsis, which is 2000. 1001 "*"
  // escape to 2002, so 999 pairs (1998) plus the ellipsis give 1999, because a 1000th pair would
  // make 2001. A pair that would cross the limit is dropped whole.
  const std::vector<Case> cases = {
      {"every escaped character", R"(\*_~`|>#-[]()<)", R"(\\\*\_\~\`\|\>\#\-\[\]\(\)\<)"},
      {"plain text stays", "disk full on db-1", "disk full on db\\-1"},
      {"2000 plain characters are whole", repeat("a", 2000), repeat("a", 2000)},
      {"2100 plain characters: 1999 and an ellipsis", repeat("a", 2100), repeat("a", 1999) + "\u2026"},
      {"1000 asterisks escaped are 2000 code points, whole", repeat("*", 1000), repeat("\\*", 1000)},
      {"1001 asterisks: 999 escaped pairs and an ellipsis", repeat("*", 1001), repeat("\\*", 999) + "\u2026"},
      {"counted in code points, not bytes", repeat("\u00e9", 2001), repeat("\u00e9", 1999) + "\u2026"},
      {"a pair straddling the cut is left out whole", repeat("a", 1998) + "*b", repeat("a", 1998) + "\u2026"},
      {"invalid UTF-8 becomes U+FFFD", "a\xffz", "a\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = discordContent(c.text);
    EXPECT_EQ(got, c.want);
    // Checks the 2000-code-point bound for every case, not only the cut ones.
    EXPECT_LE(base::RuneCount(got), 2000u);
  }
}

TEST(DiscordBody, MentionsOffEmbedsSuppressed) {
  EXPECT_EQ(discordBody("@everyone <x>"),
            R"({"allowed_mentions":{"parse":[]},"content":"@everyone \\\u003cx\\\u003e","flags":4})");
  base::JsonValue doc = base::ParseJSONDocument(discordBody("@everyone <x>"));
  // Once parsed, the content holds the Discord escapes "\<" and "\>".
  EXPECT_EQ(doc.Find("content")->Text(), "@everyone \\<x\\>");
}

TEST(Slack, EscapesMarkupOfTheSourceText) {
  EXPECT_EQ(slackEscape("a < b & c > d <!channel> <https://x|y>"),
            "a &lt; b &amp; c &gt; d &lt;!channel&gt; &lt;https://x|y&gt;");
  // Only "&", "<" and ">" are escaped, and an entity already in the text is escaped again.
  EXPECT_EQ(slackEscape("&amp;"), "&amp;amp;");
  base::JsonValue body = base::ParseJSONDocument(slackBody("<@U123> hi"));
  // The Slack body has exactly one member, "text".
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body.Find("text")->Text(), "&lt;@U123&gt; hi");
}

}  // namespace
}  // namespace vn::webhook
