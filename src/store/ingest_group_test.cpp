// Group commit of ingest: events written together in one transaction leave
// the store exactly as the same events written one by one, each request of
// a group hears its own result, and a configuration change reaches the
// next group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialect/database.h"
#include "store/endpoints.h"
#include "store/ingest.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/secret_blocks.h"
#include "store/secret_blocks_internal.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/eventually.h"

namespace vn::store {
namespace ingest_group_test {

using Peer = StoreTestPeer;

constexpr std::int64_t kT0 = 1'700'000'000;

// One scripted event.
struct Scripted {
  std::string source;
  std::string message;
  std::int64_t level = 200;
  std::map<std::string, std::string> keys;
  std::int64_t now = 0;
};

// A day of traffic in one project: three sources, seven templates, four
// hosts, high levels now and then, a half-hour gap that lets alerts lapse,
// a secret in one message, and enough identities to run into the alert cap.
std::vector<Scripted> Script() {
  std::vector<Scripted> out;
  std::int64_t now = kT0;
  for (int k = 0; k < 240; ++k) {
    now += k == 120 ? 2000 : 20;
    Scripted e;
    e.source = fmt::format("s{}", k % 3);
    const int kind = k % 7;
    e.message = fmt::format("job {} failed on host-{} (kind {})", k, k % 4, kind);
    if (k == 50) e.message += " with key AKIAIOSFODNN7EXAMPLE";
    if (k % 40 == 39) e.message = fmt::format("rare event number {} of its own", k);  // opens alerts late
    e.level = k % 5 == 0 ? 500 : 200;
    e.keys = {{"host", fmt::format("host-{}", k % 4)}, {"id", std::to_string(k)}};
    e.now = now;
    out.push_back(std::move(e));
  }
  return out;
}

class IngestGroupTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    one_by_one_ = Open("00000000000a11e1");
    grouped_ = Open("00000000000a11e2");
    Peer::setIngestFullPathOnly(*one_by_one_);
  }
  void TearDown() override {
    if (one_by_one_) one_by_one_->Close();
    if (grouped_) grouped_->Close();
    EngineTest::TearDown();
  }

  std::unique_ptr<Store> Open(const std::string& tenant) {
    std::unique_ptr<Store> s = OpenTestStore(*Dialect(), TenantsRoot(), tenant);
    s->CreateProject("web", kT0);
    s->SetQuota(40, 0, 0);
    auto rule = [&](const std::string& name, const std::string& def) {
      s->DB().Exec(
          "INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES ('web', ?, ?, 0, 0)",
          {name, def});
    };
    rule("all", R"({"match":{"min_level":100}})");
    rule("by-host", R"({"match":{"min_level":100},"identifier_keys":["host"]})");
    rule("fire3", R"({"match":{"min_level":100},"fire_after":{"count":3,"window_minutes":10,"distinct_sources":true}})");
    rule("high", R"({"match":{"min_level":400}})");
    rule("quiet", R"({"trigger":{"type":"source_silent","sources":["s0"],"silent_for_minutes":10}})");
    // Every event of every alert goes to this endpoint; "high" is muted for
    // the first stretch, so its bumps are withheld, then announced.
    s->DB().Exec(
        "INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
        "created_at, type, name, config_json) VALUES ('ep1', 'web', 'https://hooks.example.com/x', '', 1, '', 0, 1, "
        "'webhook', 'all', NULL)");
    s->DB().Exec("INSERT INTO rule_mutes (project, rule, until, created_at, created_by) VALUES ('web', 'high', ?, ?, 'a1')",
                 {kT0 + 1500, kT0});
    return s;
  }

  static IngestItem Item(const Scripted& e) { return IngestItem{e.message, e.level, e.keys, {"t"}, {}}; }

  // What an outcome says, comparable across stores.
  static std::string Said(const IngestOutcome& o) {
    if (!o.Err) return o.Result.Alerted ? "alerted" : "quiet";
    try {
      std::rethrow_exception(o.Err);
    } catch (const base::Error& e) {
      return e.Is(ErrQuotaExceeded) ? "quota" : std::string("error: ") + e.what();
    }
  }

  // Everything ingest writes, with alert IDs named by what identifies the
  // alert instead (they are random).
  static std::vector<std::string> Dump(Store& s) {
    std::map<std::string, std::string> names;
    for (const dialect::Row& r : s.DB().Query("SELECT id, rule, identity, first_seen FROM alerts")) {
      names[r.Text(0)] = fmt::format("{}/{}/{}", r.Text(1), r.Text(2).substr(0, 8), r.Int(3));
    }
    auto rename = [&](std::string text) {
      for (const auto& [id, name] : names) {
        for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, id.size(), name);
      }
      return text;
    };
    std::vector<std::string> out;
    auto dump = [&](const std::string& label, const std::string& sql) {
      for (const dialect::Row& r : s.DB().Query(sql)) {
        std::string line = label;
        for (std::size_t i = 0; i < r.size(); ++i) line += " | " + (r.IsNull(i) ? std::string("NULL") : r.Text(i));
        out.push_back(rename(line));
      }
    };
    dump("alert", "SELECT id, project, rule, template_sha256, identity, identifiers_json, state, level, count, "
                  "escalation_level, last_message, first_seen, last_seen, last_notified_at FROM alerts");
    dump("reporter", "SELECT alert_id, project, source, count, first_seen, last_seen FROM alert_sources");
    dump("bucket", "SELECT alert_id, project, bucket, count FROM alert_buckets");
    dump("hit", "SELECT project, rule, identity, source, created_at FROM rule_hits");
    dump("template", "SELECT project, sha256, template, first_seen, last_seen FROM templates");
    dump("activity", "SELECT project, name, last_seen_at FROM source_activity");
    dump("line", "SELECT project, source, level, message, keys_json, tags_json, template_sha256, created_at, "
                 "secret_warning FROM logs ORDER BY id");
    dump("delivery", "SELECT endpoint_id, alert_id, event, payload, next_attempt_at, status FROM deliveries");
    dump("held", "SELECT alert_id, project, rule FROM muted_alerts");
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Store> one_by_one_;
  std::unique_ptr<Store> grouped_;
};

TEST_P(IngestGroupTest, EventsWrittenTogetherLeaveTheStoreAsWrittenOneByOne) {
  const std::vector<Scripted> script = Script();
  std::vector<std::string> said_one, said_grouped;

  for (const Scripted& e : script) {
    const IngestItem item = Item(e);
    const SourceIdentity src{"web", e.source, true};
    said_one.push_back(Said(one_by_one_->IngestBatch(src, std::span(&item, 1), e.now).front()));
  }

  // The same events as requests that queued together: groups of up to 23
  // requests, each of one event of its source at its own time.
  for (std::size_t i = 0; i < script.size(); i += 23) {
    std::vector<Peer::IngestRequest> requests;
    for (std::size_t j = i; j < std::min(script.size(), i + 23); ++j) {
      requests.push_back({{"web", script[j].source, true}, {Item(script[j])}, script[j].now});
    }
    for (const std::vector<IngestOutcome>& outcomes : Peer::ingestGroup(*grouped_, requests)) {
      for (const IngestOutcome& o : outcomes) said_grouped.push_back(Said(o));
    }
  }
  ASSERT_EQ(said_grouped, said_one);
  EXPECT_THAT(said_one, ::testing::Contains("quota"));  // the script reaches the cap
  EXPECT_EQ(Dump(*grouped_), Dump(*one_by_one_));
}

TEST_P(IngestGroupTest, ManyEventsOfOneTimeInOneGroupMatchOneByOne) {
  // Bumps of many alerts from several sources in one group: counts,
  // reporters, buckets and one announcement per event. With no alert cap,
  // every event after the few that open the alerts is a bump.
  one_by_one_->SetQuota(0, 0, 0);
  grouped_->SetQuota(0, 0, 0);
  std::vector<std::string> messages;  // the items view them
  for (int k = 0; k < 300; ++k) messages.push_back(fmt::format("disk {} full on host-{}", k % 5, k % 3));
  std::vector<Peer::IngestRequest> requests;
  std::vector<std::string> said_one, said_grouped;
  for (int k = 0; k < 300; ++k) {
    const IngestItem item{messages[static_cast<std::size_t>(k)], k % 2 ? 200 : 450,
                          {{"host", fmt::format("host-{}", k % 3)}}, {}, {}};
    const SourceIdentity source{"web", fmt::format("s{}", k % 3), true};
    requests.push_back({source, {item}, kT0 + 60});
    said_one.push_back(Said(one_by_one_->IngestBatch(source, std::span(&item, 1), kT0 + 60).front()));
  }
  for (const std::vector<IngestOutcome>& outcomes : Peer::ingestGroup(*grouped_, requests)) {
    for (const IngestOutcome& o : outcomes) said_grouped.push_back(Said(o));
  }
  EXPECT_EQ(said_grouped, said_one);
  EXPECT_EQ(Dump(*grouped_), Dump(*one_by_one_));

  // The drain reads each alert's announcements in its events' order.
  auto dueByAlert = [](Store& s) {
    std::map<std::string, std::string> names;
    for (const dialect::Row& r : s.DB().Query("SELECT id, rule, identity FROM alerts")) {
      names[r.Text(0)] = r.Text(1) + "/" + r.Text(2);
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const DueDelivery& d : s.DueDeliveries(kT0 + 60, 10000, /*lease=*/0)) {
      const std::optional<WebhookEvent> ev = DecodeWebhookEvent(d.Payload);
      if (!ev) return decltype(out){};
      out[names[ev->AlertID]].push_back(fmt::format("{} {} {}", d.Event, ev->Count, ev->Message));
    }
    return out;
  };
  const auto grouped = dueByAlert(*grouped_);
  EXPECT_GT(grouped.size(), 1u);
  EXPECT_EQ(grouped, dueByAlert(*one_by_one_));
}

// A group writes its lines several to a statement. Batches around those
// statements' sizes store every line, in the batch's order, with every
// column as the same events written one by one store them.
TEST_P(IngestGroupTest, LinesOfABatchAreStoredInItsOrderWithEveryColumn) {
  auto lines = [](Store& s) {
    std::vector<std::string> out;
    for (const dialect::Row& r :
         s.DB().Query("SELECT source, level, message, keys_json, tags_json, template_sha256, created_at, "
                      "secret_warning, env, host, run, trace_id FROM logs ORDER BY id")) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? " | " : "") + r.Text(i);
      out.push_back(std::move(line));
    }
    return out;
  };
  std::int64_t now = kT0;
  for (int size : {1, 3, 5, 17, 63, 64, 65, 150}) {
    SCOPED_TRACE(size);
    std::vector<std::string> messages;
    for (int k = 0; k < size; ++k) messages.push_back(fmt::format("line {} of {} on host-{}", k, size, k % 7));
    std::vector<IngestItem> items;
    for (int k = 0; k < size; ++k) {
      items.push_back(IngestItem{messages[static_cast<std::size_t>(k)],
                                 k % 3 ? 99 : 50,  // below every rule: no alert, no cap
                                 {{"id", std::to_string(k)}},
                                 {fmt::format("t{}", k % 2)},
                                 {.Env = fmt::format("env-{}", k % 2),
                                  .Host = fmt::format("host-{}", k % 7),
                                  .Run = fmt::format("run-{}", k),
                                  .TraceID = k % 4 ? "" : fmt::format("trace-{}", k)}});
    }
    now += 60;
    for (const IngestItem& item : items) one_by_one_->IngestBatch({"web", "s1", true}, std::span(&item, 1), now);
    grouped_->IngestBatch({"web", "s1", true}, items, now);
  }
  const std::vector<std::string> written = lines(*grouped_);
  EXPECT_EQ(written.size(), 1u + 3 + 5 + 17 + 63 + 64 + 65 + 150);
  EXPECT_EQ(written, lines(*one_by_one_));
}

TEST_P(IngestGroupTest, EachRequestOfASharedGroupHearsItsOwnResult) {
  Store& s = *grouped_;
  // The first event opens two alerts (rules "all" and "by-host"); one more
  // is past the cap.
  s.SetQuota(2, 0, 0);
  Peer::loadProjectRules(s, "web");
  // The first request writes alone while the store's connection is held;
  // the three behind it queue up and are written together. Each request
  // reads the secret blocks on that connection first, so all four have read
  // them (and wait at the step hook) before the connection is held.
  std::mutex mu;
  std::condition_variable cv;
  int read = 0;
  int released = 0;  // requests [0, released) may go on
  std::map<std::thread::id, int> index;
  internal::setSecretBlockStepForTest([&](std::string_view step) {
    if (step != "blocks read") return;
    std::unique_lock<std::mutex> lock(mu);
    ++read;
    cv.notify_all();
    cv.wait(lock, [&] { return index.contains(std::this_thread::get_id()) && index[std::this_thread::get_id()] < released; });
  });
  std::vector<std::thread> threads;
  std::vector<std::string> said(4);
  auto send = [&](int i, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    threads.emplace_back([&, i, message] {
      const IngestItem item{message, 200, {}, {}, {}};
      said[static_cast<std::size_t>(i)] = Said(s.IngestBatch({"web", "s1", true}, std::span(&item, 1), kT0).front());
    });
    index[threads.back().get_id()] = i;
  };
  auto release = [&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    released = n;
    cv.notify_all();
  };
  send(0, "the first alert");
  send(1, "a second alert, over the cap");
  send(2, "the first alert");
  send(3, "the first alert");
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return read == 4; });
  }
  std::optional<dialect::Tx> hold(s.DB().Begin());
  release(1);
  ASSERT_TRUE(vn::testing::Eventually([&] { return s.DB().WaitingForTest() == 1; }));
  release(4);
  ASSERT_TRUE(vn::testing::Eventually([&] { return Peer::queuedIngests(s) == 4; }));
  hold->Rollback();
  for (std::thread& t : threads) t.join();
  internal::setSecretBlockStepForTest(nullptr);

  EXPECT_EQ(said, (std::vector<std::string>{"alerted", "quota", "alerted", "alerted"}));
  std::vector<std::string> lines;
  for (const dialect::Row& r : s.DB().Query("SELECT message FROM logs ORDER BY id")) lines.push_back(r.Text(0));
  EXPECT_EQ(lines, (std::vector<std::string>{"the first alert", "the first alert", "the first alert"}));
  EXPECT_EQ(s.DB().QueryRow("SELECT count FROM alerts WHERE rule = 'all'").Int(0), 3);
}

// A group's lines go in statements of many rows. A row refused partway
// through one leaves the rows before it written inside the group's
// transaction, which the failure undoes whole: nothing of the group stays,
// and the next group stores as usual.
TEST_P(IngestGroupTest, ALineRefusedPartwayThroughAStatementLeavesNothingOfItsGroup) {
  Store& s = *grouped_;
  if (Dialect()->Name() == "sqlite") {
    s.DB().Exec(
        "CREATE TRIGGER logs_refuse BEFORE INSERT ON logs WHEN NEW.message = 'refused' "
        "BEGIN SELECT RAISE(FAIL, 'line refused'); END");
  } else {
    s.DB().Exec(
        "CREATE FUNCTION logs_refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
        "IF NEW.message = 'refused' THEN RAISE EXCEPTION 'line refused'; END IF; RETURN NEW; END$$");
    s.DB().Exec("CREATE TRIGGER logs_refuse BEFORE INSERT ON logs FOR EACH ROW EXECUTE FUNCTION logs_refuse()");
  }
  // Below every rule's level: each event takes the grouped path, and its
  // line waits for the group's statements of 64, 4 and 1 rows.
  std::vector<std::string> messages;
  for (int i = 0; i < 70; ++i) messages.push_back(i == 40 ? "refused" : fmt::format("line {}", i));
  auto batch = [&](std::int64_t now) {
    std::vector<IngestItem> items;
    for (const std::string& m : messages) items.push_back(IngestItem{m, 50, {}, {}, {}});
    return s.IngestBatch({"web", "s1", true}, items, now);
  };
  try {
    batch(kT0);
    ADD_FAILURE() << "the batch was stored with a refused line";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("line refused"));
  }
  for (const char* table : {"logs", "templates", "source_activity"}) {
    EXPECT_EQ(s.DB().QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Int(0), 0) << table;
  }

  messages[40] = "accepted";
  for (const IngestOutcome& o : batch(kT0 + 1)) EXPECT_EQ(Said(o), "quiet");
  std::vector<std::string> lines;
  for (const dialect::Row& r : s.DB().Query("SELECT message FROM logs ORDER BY id")) lines.push_back(r.Text(0));
  EXPECT_EQ(lines, messages);
}

TEST_P(IngestGroupTest, ARuleChangedUnderTheKeptRulesIsSeenByTheNextGroup) {
  Store& s = *grouped_;
  const IngestItem item{"all quiet", 200, {}, {}, {}};
  ASSERT_TRUE(s.IngestBatch({"web", "s1", true}, std::span(&item, 1), kT0).front().Result.Alerted);
  // Changed the way no request changes it, but with the project's version
  // raised as every rule write raises it: the rules ingest keeps are older.
  s.DB().Exec("DELETE FROM rules WHERE name IN ('all', 'by-host', 'fire3')");
  s.DB().Exec("UPDATE projects SET version = version + 1 WHERE name = 'web'");
  const IngestItem later{"all quiet", 200, {}, {}, {}};
  EXPECT_FALSE(s.IngestBatch({"web", "s1", true}, std::span(&later, 1), kT0 + 1).front().Result.Alerted);
}

// What a request prepares before it queues (its blocks, rules and texts) is
// known without the store's connection: a request arriving while a group's
// transaction holds it has its events ready for the next group instead of
// waiting for the commit to begin preparing them.
TEST_P(IngestGroupTest, ARequestPreparesItsEventsWhileAGroupHoldsTheConnection) {
  Store& s = *grouped_;
  const IngestItem item{"all quiet", 200, {}, {}, {}};
  s.IngestBatch({"web", "s1", true}, std::span(&item, 1), kT0);
  std::atomic<bool> read{false};
  internal::setSecretBlockStepForTest([&](std::string_view step) {
    if (step == "blocks read") read = true;
  });
  std::optional<dialect::Tx> hold(s.DB().Begin());
  std::thread request([&] { s.IngestBatch({"web", "s1", true}, std::span(&item, 1), kT0 + 1); });
  EXPECT_TRUE(vn::testing::Eventually([&] { return read.load() || s.DB().WaitingForTest() > 0; }));
  EXPECT_TRUE(read.load()) << "the request waited for the held connection before its blocks were read";
  hold->Rollback();
  request.join();
  internal::setSecretBlockStepForTest(nullptr);
  EXPECT_EQ(s.DB().QueryRow("SELECT COUNT(*) FROM logs").Int(0), 2);
}

// Another handle on the same store stands for another daemon sharing the
// database: what this handle keeps between requests (the token look-up,
// the block list) must not outlive a change made through it. Each case
// warms this handle, changes the store through the other, and ingests
// here with the identity the look-up answers as a request would.
TEST_P(IngestGroupTest, AChangeThroughAnotherHandleReachesTheNextGroup) {
  Store& here = *grouped_;
  std::unique_ptr<Store> there = OpenTestStore(*Dialect(), TenantsRoot(), "00000000000a11e2");
  constexpr char kValue[] = "leak1234value";
  auto said = [&](const std::string& token, const std::string& message) {
    std::optional<SourceIdentity> source = here.SourceByToken(token);
    if (!source) return std::string("no token");
    const IngestItem item{message, 200, {}, {}, {}};
    return Said(here.IngestBatch(*source, std::span(&item, 1), kT0).front());
  };
  auto lines = [&](const std::string& like) {
    return here.DB().QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE ?", {like}).Int(0);
  };
  std::string block;
  struct Case {
    const char* name;
    std::function<void(const std::string& source)> change;  // through the other handle
    std::string message;
    std::string said;        // the outcome here after the change
    std::string stored;      // LIKE pattern of the line stored after the change
    std::int64_t lines = 0;  // lines matching it
  };
  const std::vector<Case> cases = {
      {"token rotated", [&](const std::string& src) { ASSERT_TRUE(there->RotateSourceToken("web", src)); },
       "after rotation", "error: store: unknown token", "after rotation", 0},
      {"source deleted", [&](const std::string& src) { ASSERT_TRUE(there->DeleteSource("web", src)); },
       "after deletion", "error: store: unknown token", "after deletion", 0},
      {"block created",
       [&](const std::string&) { block = CreateSecretBlock(*there, "web", "", kValue, "a1", kT0).Block.ID; },
       std::string("created ") + kValue, "alerted", "created [redacted]", 1},
      {"block deleted", [&](const std::string&) { DeleteSecretBlock(*there, "web", block); },
       std::string("deleted ") + kValue, "alerted", std::string("deleted ") + kValue, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = std::string("src-") + std::to_string(&c - cases.data());
    const std::string token = here.CreateSource("web", source, true, kT0);
    ASSERT_EQ(said(token, "warm"), "alerted");
    c.change(source);
    EXPECT_EQ(said(token, c.message), c.said);
    EXPECT_EQ(lines(c.stored), c.lines);
  }
  there->Close();
}

// A block list changed through another handle is read again by the next
// group here, and kept: the requests after it are prepared with it, rather
// than every later group reading it again under the sequence row (and
// preparing its events twice while the kept list differs).
TEST_P(IngestGroupTest, AListReadAgainByAGroupIsKeptForTheNextRequests) {
  Store& here = *grouped_;
  std::unique_ptr<Store> there = OpenTestStore(*Dialect(), TenantsRoot(), "00000000000a11e2");
  const IngestItem item{"all quiet", 200, {}, {}, {}};
  const SourceIdentity source{"web", "s1", true};
  auto version = [&] { return here.DB().QueryRow("SELECT version FROM projects WHERE name = 'web'").Int(0); };
  here.IngestBatch(source, std::span(&item, 1), kT0);
  EXPECT_EQ(StoreTestPeer::keptBlockListVersion(here, "web", "s1"), version());
  CreateSecretBlock(*there, "web", "", "leak1234value", "a1", kT0);
  here.IngestBatch(source, std::span(&item, 1), kT0 + 1);
  EXPECT_EQ(StoreTestPeer::keptBlockListVersion(here, "web", "s1"), version());
  there->Close();
}

VN_INSTANTIATE_ENGINES(IngestGroupTest);

}  // namespace ingest_group_test
}  // namespace vn::store
