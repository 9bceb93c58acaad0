// Creating secret blocks: the refusals, the rewrite of stored lines and
// alerts, the findings it clears, redaction at ingest afterwards, and the
// rewrite racing ingest and a second creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "credential/sealing.h"
#include "dialect/database.h"
#include "store/ingest_test_fixture.h"
#include "store/secret_blocks.h"
#include "store/secret_blocks_internal.h"
#include "store/sealing.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::store {
namespace secret_block_rewrite_test {

using ::testing::HasSubstr;

constexpr const char* kTenant = "000000000005ec14";
constexpr std::int64_t kNow = kIngestNow;
constexpr char kValue[] = "abcdefgh12";
constexpr char kMember[] = "acct-1";

class SecretBlockTest : public IngestStoreTest {
 protected:
  SecretBlockTest() : IngestStoreTest(kTenant) {}

  // Rows of the tables a block rewrites that still hold `value` anywhere.
  std::int64_t Copies(const std::string& value) {
    const std::string like = "%" + value + "%";
    std::int64_t n = 0;
    n += s_->DB()
             .QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE ? OR keys_json LIKE ? OR tags_json LIKE ? OR "
                       "env LIKE ? OR host LIKE ? OR run LIKE ? OR trace_id LIKE ?",
                       {like, like, like, like, like, like, like})
             .Int(0);
    n += s_->DB()
             .QueryRow("SELECT COUNT(*) FROM alerts WHERE template LIKE ? OR last_message LIKE ? OR "
                       "identifiers_json LIKE ?",
                       {like, like, like})
             .Int(0);
    n += s_->DB().QueryRow("SELECT COUNT(*) FROM templates WHERE template LIKE ?", {like}).Int(0);
    return n;
  }

  // An alert of the project naming `value` in its message and identifiers.
  void StoreAlert(const std::string& id, const std::string& text) {
    dialect::Tx tx = s_->DB().Begin();
    const std::int64_t seq = StoreTestPeer::nextSeq(*s_, tx);
    tx.Exec("INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, "
            "level, count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, "
            "updated_seq) VALUES (?, 'web', 'r', '', ?, 'i', ?, 'firing', 300, 1, 0, 0, ?, ?, ?, ?, ?)",
            {id, text, "{\"token\":\"" + text + "\"}", text, kNow, kNow, kNow, seq});
    tx.Commit();
  }
  std::int64_t AlertSeq(const std::string& id) {
    return s_->DB().QueryRow("SELECT updated_seq FROM alerts WHERE id = ?", {id}).Int(0);
  }
};

TEST_P(SecretBlockTest, RefusesInvalidValuesDuplicatesAndThe201st) {
  for (const std::string& bad : {std::string(7, 'a'), std::string(513, 'a'), std::string("abcd=efgh"),
                                 std::string("abcd\xC2\xA0" "efgh"), std::string(" abcdefgh")}) {
    EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "", bad, kMember, kNow), ErrBlockValueInvalid);
  }
  EXPECT_THAT(SecretBlocks(*s_, "web"), ::testing::IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_block_key"), 0);  // no key made for a refused value

  CreateSecretBlock(*s_, "web", "", std::string(8, 'a'), kMember, kNow);
  CreateSecretBlock(*s_, "web", "", std::string(512, 'b'), kMember, kNow);
  CreateSecretBlock(*s_, "web", "api", std::string(8, 'a'), kMember, kNow);  // same value, one source
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "", std::string(8, 'a'), kMember, kNow), ErrBlockExists);
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "api", std::string(8, 'a'), kMember, kNow), ErrBlockExists);
  for (int i = 3; i < kMaxBlocksPerProject; ++i) {
    CreateSecretBlock(*s_, "web", i % 2 ? "api" : "", "value-" + std::to_string(1000 + i), kMember, kNow);
  }
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "cron", "one-more-value", kMember, kNow), ErrBlockCapReached);
  EXPECT_EQ(SecretBlocks(*s_, "web").size(), static_cast<std::size_t>(kMaxBlocksPerProject));
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "nope", "", "abcdefgh", kMember, kNow), ErrUnknownProject);
}

TEST_P(SecretBlockTest, RewritesLinesAlertsAndClearsTheFindings) {
  Event(kKeeps, std::string("Authorization: Bearer ") + kValue);
  Event(kKeeps, std::string("Authorization: Bearer ") + kValue, {{"note", std::string("x.") + kValue}}, kNow + 1);
  Event(kKeeps, "nothing here", {}, kNow + 2);
  StoreAlert("a1", std::string("token ") + kValue + "-tail");
  const std::int64_t seq_before = AlertSeq("a1");
  ASSERT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE state = 'open'"), 2);
  ASSERT_GT(Copies(kValue), 0);

  const BlockResult r = CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow + 10);
  EXPECT_EQ(r.LinesRewritten, 2);
  // The header still looks like a credential assignment once the token is
  // gone, so only the bearer-token finding is cleared.
  EXPECT_EQ(r.FindingsResolved, 1);
  EXPECT_GE(r.HistoryRewritten, 1);
  EXPECT_EQ(r.Notice, "Notifications, webhooks and issue-tracker posts already sent cannot be recalled.");
  EXPECT_EQ(r.Block.Length, 10);
  EXPECT_EQ(r.Block.CreatedBy, kMember);
  EXPECT_EQ(r.Block.ID.size(), 24u);

  EXPECT_EQ(Copies(kValue), 0);
  for (const dialect::Row& row : s_->DB().Query("SELECT message FROM logs WHERE id < 3 ORDER BY id")) {
    EXPECT_EQ(row.Text(0), "Authorization: Bearer [redacted]");
  }
  EXPECT_EQ(s_->DB().QueryRow("SELECT keys_json FROM logs WHERE id = 2").Text(0), "{\"note\":\"x.[redacted]\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE state = 'blocked' AND pattern = 'bearer token'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE state = 'open' AND pattern = 'secret key-value'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                  "WHERE o.kind = 'secret_warning' AND a.state = 'firing'"),
            1);
  EXPECT_GT(AlertSeq("a1"), seq_before);
  EXPECT_EQ(s_->DB().QueryRow("SELECT last_message FROM alerts WHERE id = 'a1'").Text(0),
            "token [redacted]-tail");

  // Seen again, a blocked finding opens and warns again.
  Event(kKeeps, "Authorization: Bearer otherToken99", {}, kNow + 20);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE state = 'open'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                  "WHERE o.kind = 'secret_warning' AND a.state = 'firing'"),
            2);
}

TEST_P(SecretBlockTest, IngestAfterTheBlockStoresNoCopy) {
  CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  CreateSecretBlock(*s_, "web", "cron", "cronOnlyValue1", kMember, kNow);
  s_->Ingest(kKeeps, std::string("tok=x") + kValue + "y", 200, {{std::string("k") + kValue, kValue}},
             {std::string("t-") + kValue}, kNow, {EventFields{"", std::string("h") + kValue, "", ""}});
  EXPECT_EQ(Copies(kValue), 0);
  EXPECT_EQ(s_->DB().QueryRow("SELECT message FROM logs").Text(0), "tok=x[redacted]y");
  EXPECT_EQ(s_->DB().QueryRow("SELECT keys_json FROM logs").Text(0), "{\"[redacted]\":\"[redacted]\"}");
  // A block for another source, or another project, does not apply.
  Event(kKeeps, "plain cronOnlyValue1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'plain cronOnlyValue1'"), 1);
  s_->CreateProject("other", kNow);
  s_->Ingest(SourceIdentity{"other", "api", true}, std::string("v ") + kValue, 200, {}, {}, kNow);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE project = 'other' AND message = 'v abcdefgh12'"), 1);
}

TEST_P(SecretBlockTest, ASourceBlockRewritesOnlyThatSource) {
  const SourceIdentity other{"web", "batch", true};
  Event(kKeeps, std::string("a ") + kValue);
  Event(other, std::string("b ") + kValue);
  const BlockResult r = CreateSecretBlock(*s_, "web", "api", kValue, kMember, kNow);
  EXPECT_EQ(r.LinesRewritten, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'b abcdefgh12'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'a [redacted]'"), 1);
}

TEST_P(SecretBlockTest, KeyIsSealedUnderTheSecretKeyAndReadBack) {
  s_->SetSecretKey("a secret key of enough characters!!");
  CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  const std::string stored = s_->DB().QueryRow("SELECT key FROM secret_block_key WHERE id = 1").Text(0);
  EXPECT_TRUE(stored.starts_with("enc:v2:")) << stored;
  Event(kKeeps, std::string("m ") + kValue);
  EXPECT_EQ(Copies(kValue), 0);
  // A wrong key is refused, as for the other sealed secrets.
  EXPECT_THROW_IS(s_->CheckSecretKey("another key of enough characters!!"), credential::ErrWrongSecretKey);
}

TEST_P(SecretBlockTest, KeyWithoutASecretKeyIsHexAndShared) {
  CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  CreateSecretBlock(*s_, "web", "", "secondValue1", kMember, kNow);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_block_key"), 1);
  EXPECT_EQ(s_->DB().QueryRow("SELECT key FROM secret_block_key").Text(0).size(), 64u);
}

TEST_P(SecretBlockTest, DeleteStopsRedactionAndKeepsHistory) {
  Event(kKeeps, std::string("a ") + kValue);
  const BlockResult r = CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  EXPECT_THROW_IS(DeleteSecretBlock(*s_, "web", "000000000000000000000000"), ErrBlockNotFound);
  EXPECT_THROW_IS(DeleteSecretBlock(*s_, "other", r.Block.ID), ErrBlockNotFound);
  DeleteSecretBlock(*s_, "web", r.Block.ID);
  EXPECT_THAT(SecretBlocks(*s_, "web"), ::testing::IsEmpty());
  Event(kKeeps, std::string("b ") + kValue);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'a [redacted]'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'b abcdefgh12'"), 1);
}

// A block keeps a short fingerprint beside its digest, so ingest passes
// over a long word without a digest at every offset; a block stored before
// blocks carried one has none, and its value is still found glued inside
// words, as the fingerprinted ones are.
TEST_P(SecretBlockTest, BlocksCarryAFingerprintAndOlderBlocksStillRedact) {
  CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  CreateSecretBlock(*s_, "web", "", "olderValue99", kMember, kNow);
  const std::string key = StoreTestPeer::secretBlockKey(*s_);
  for (const char* value : {kValue, "olderValue99"}) {
    std::optional<dialect::Row> row = s_->DB().QueryOne(
        "SELECT fingerprint FROM secret_blocks WHERE digest = ?", {internal::blockDigest(key, value)});
    ASSERT_TRUE(row) << value;
    EXPECT_EQ(row->Int(0), internal::blockFingerprint(key, value)) << value;
  }
  // As a block stored before fingerprints left it; before any ingest read
  // the list, so none kept it.
  s_->DB().Exec("UPDATE secret_blocks SET fingerprint = NULL WHERE length = 12");
  {
    vn::testing::LogCapture logs;
    Event(kKeeps, std::string("a=x") + kValue + "y zolderValue99z olderValue99 olderValue9");
    Event(SourceIdentity{"web", "cron", true}, "second");
    // Once per store, with the remedy.
    int warned = 0;
    for (const std::string& line : logs.Lines()) {
      if (line.find("stored before blocks carried a fingerprint") == std::string::npos) continue;
      ++warned;
      EXPECT_THAT(line, HasSubstr("WARNING tenant " + s_->TenantID() + ": project \"web\" holds 1 blocked values"));
      EXPECT_THAT(line, HasSubstr("Post each value again, or delete and re-create its block"));
    }
    EXPECT_EQ(warned, 1) << ::testing::PrintToString(logs.Lines());
  }
  EXPECT_EQ(s_->DB().QueryRow("SELECT message FROM logs WHERE message <> 'second'").Text(0),
            "a=x[redacted]y z[redacted]z [redacted] olderValue9");

  // Given again, the older block's value is already blocked, and its block
  // gets its fingerprint; a block that has one stays as it is.
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "", "olderValue99", kMember, kNow), ErrBlockExists);
  EXPECT_THROW_IS(CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow), ErrBlockExists);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_blocks WHERE fingerprint IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_blocks"), 2);
  Event(kKeeps, "b=zolderValue99z");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'b=z[redacted]z'"), 1);
}

// Ingest keeps the block list between events; each event still sees the
// blocks as they stand when it reads them, whatever was kept before.
TEST_P(SecretBlockTest, EachEventSeesTheBlocksStoredOrRemovedBeforeIt) {
  const SourceIdentity cron{"web", "cron", true};
  Event(kKeeps, std::string("1 ") + kValue);
  Event(cron, std::string("1 ") + kValue);
  const BlockResult all = CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  Event(kKeeps, std::string("2 ") + kValue);
  DeleteSecretBlock(*s_, "web", all.Block.ID);
  Event(kKeeps, std::string("3 ") + kValue);
  Event(cron, std::string("3 ") + kValue);
  const BlockResult api = CreateSecretBlock(*s_, "web", "api", kValue, kMember, kNow);
  Event(kKeeps, std::string("4 ") + kValue);
  Event(cron, std::string("4 ") + kValue);
  DeleteSecretBlock(*s_, "web", api.Block.ID);
  Event(kKeeps, std::string("5 ") + kValue);
  std::vector<std::string> lines;
  for (const dialect::Row& r : s_->DB().Query("SELECT source, message FROM logs ORDER BY id")) {
    lines.push_back(r.Text(0) + ": " + r.Text(1));
  }
  // The first lines were rewritten by the first block, "3 " of api by the
  // second; what came after a removal stays as sent.
  EXPECT_THAT(lines, ::testing::ElementsAre("api: 1 [redacted]", "cron: 1 [redacted]", "api: 2 [redacted]",
                                            "api: 3 [redacted]", "cron: 3 abcdefgh12", "api: 4 [redacted]",
                                            "cron: 4 abcdefgh12", "api: 5 abcdefgh12"));
}

TEST_P(SecretBlockTest, AFailedRewriteRemovesTheBlockAndKeepsRewrittenLines) {
  Event(kKeeps, std::string("a ") + kValue);
  internal::setSecretBlockStepForTest([](std::string_view step) {
    if (step == "walked") throw base::Error("injected rewrite failure");
  });
  EXPECT_THROW(CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow), base::Error);
  internal::setSecretBlockStepForTest(nullptr);
  EXPECT_THAT(SecretBlocks(*s_, "web"), ::testing::IsEmpty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'a [redacted]'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secret_findings WHERE state = 'open'"),
            Count("SELECT COUNT(*) FROM secret_findings"));
  // Repeating the request finishes the job.
  CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
}

// An ingest that read the block list just before the block committed, and
// commits its line only after the walk has passed: its group finds the
// project's version moved, reads the blocks again and stores the line
// redacted, so the history holds no copy at any time.
TEST_P(SecretBlockTest, ALineThatReadTheBlocksEarlyAndCommitsLateIsRedacted) {
  std::promise<void> read;
  std::promise<void> walked;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> first{true};
  internal::setSecretBlockStepForTest([&](std::string_view step) {
    if (step == "blocks read" && first.exchange(false)) {
      read.set_value();
      go_f.wait();
    } else if (step == "walked") {
      walked.set_value();
    }
  });
  std::thread ingest([&] { Event(kKeeps, std::string("late ") + kValue); });
  read.get_future().wait();
  std::future<BlockResult> create =
      std::async(std::launch::async, [&] { return CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow); });
  walked.get_future().wait();
  go.set_value();
  ingest.join();
  const BlockResult r = create.get();
  internal::setSecretBlockStepForTest(nullptr);
  EXPECT_EQ(r.LinesRewritten, 0) << "stored redacted, never rewritten";
  EXPECT_EQ(Copies(kValue), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs WHERE message = 'late [redacted]'"), 1);
}

// A writer keeps posting the value while the block is made over a history
// longer than one chunk: nothing keeps a copy, before, during or after.
TEST_P(SecretBlockTest, ConcurrentWriterLeavesNoCopy) {
  for (int i = 0; i < 1200; ++i) Event(kKeeps, "old " + std::to_string(i) + " " + kValue);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!done.load() || written.load() < 20) {
      Event(kKeeps, "new " + std::to_string(written.fetch_add(1)) + " k=" + kValue);
    }
  });
  const BlockResult r = CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
  done = true;
  writer.join();
  EXPECT_GE(r.LinesRewritten, 1200);
  EXPECT_EQ(Copies(kValue), 0);
}

TEST_P(SecretBlockTest, TheSameBlockPostedTwiceAtOnceIsStoredOnce) {
  Event(kKeeps, std::string("a ") + kValue);
  auto create = [&] {
    try {
      CreateSecretBlock(*s_, "web", "", kValue, kMember, kNow);
      return 1;
    } catch (const base::Error& e) {
      return e.Is(ErrBlockExists) ? 0 : -1;
    }
  };
  std::future<int> a = std::async(std::launch::async, create);
  std::future<int> b = std::async(std::launch::async, create);
  EXPECT_EQ(a.get() + b.get(), 1);
  EXPECT_EQ(SecretBlocks(*s_, "web").size(), 1u);
  EXPECT_EQ(Copies(kValue), 0);
}

VN_INSTANTIATE_ENGINES(SecretBlockTest);

}  // namespace secret_block_rewrite_test
}  // namespace vn::store
