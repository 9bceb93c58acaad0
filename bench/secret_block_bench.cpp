// Secret blocks: the cost they add to every ingested event, and the rewrite
// of stored history when a block is created.
//
//   build/bench/secret_block_bench [lines]     (default 1,000,000)
//
// Prints, on a SQLite tenant in a temp dir:
//  - redaction of one typical event against 0 and 200 blocks (µs/event,
//    in memory), and a whole Store::Ingest with 0 and 200 blocks (µs/event,
//    each event its own durable commit);
//  - one event whose message is a single 64 KiB word, where a blocked value
//    could sit glued anywhere: its redaction in memory against 0, 50 and 200
//    blocks of distinct lengths (with fingerprints, and as blocks stored
//    before fingerprints), and a whole Store::Ingest of it with 0, 50 and 200
//    blocks, with the target: 200 blocks cost at most twice none; and a
//    256 KiB message of 4,000-byte words, the costliest for blocks stored
//    before fingerprints, which are looked for inside words within a bound;
//  - the rewrite of `lines` stored lines that all carry the value (lines/s),
//    while one thread keeps ingesting: the longest time an ingest waited.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/manager.h"
#include "dialect/database.h"
#include "store/secret_blocks.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

const std::string kMessage =
    "2026-12-14T18:40:12Z sshd[18273]: Accepted publickey for alice from 10.20.30.40 port 51234 ssh2: "
    "ED25519 SHA256:Zm9vYmFyYmF6 took 153ms request_id=0f8e7d6c5b4a39281706f5e4d3c2b1a0";
const std::map<std::string, std::string> kKeys = {
    {"pid", "18273"}, {"user", "alice"}, {"ip", "10.20.30.40"}, {"port", "51234"}, {"trace", "a1b2c3d4e5f60718"},
};

// 200 values of lengths 8 to 207 bytes: every length distinct, the worst
// case for the length prefilter.
std::vector<std::string> BlockedValues() {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) out.push_back("v" + std::to_string(i) + std::string(7 + i - std::to_string(i).size(), 'q'));
  return out;
}

// The stored form of the first `n` blocked values; `fingerprints` false: as
// blocks stored before they carried one.
std::vector<vn::store::internal::BlockEntry> StoredBlocks(const std::string& key, std::size_t n, bool fingerprints) {
  std::vector<vn::store::internal::BlockEntry> out;
  const std::vector<std::string> values = BlockedValues();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& v = values[i];
    out.push_back({vn::store::internal::blockDigest(key, v), static_cast<std::int64_t>(v.size()), std::nullopt});
    if (fingerprints) out.back().fingerprint = vn::store::internal::blockFingerprint(key, v);
  }
  return out;
}

// One word of 64 KiB: letters, digits, dots and dashes, no delimiter and no
// 'q', so no blocked value is in it.
std::string LongWord() {
  const std::string alphabet = "abcdefghijklmnoprstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  std::string out;
  std::uint64_t x = 88172645463325252ULL;
  while (out.size() < 64 * 1024) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += alphabet[x % alphabet.size()];
  }
  return out;
}

void LongWordRedactionCost() {
  const std::string key(32, '\x11');
  const std::string word = LongWord();
  for (bool fingerprints : {true, false}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{50}, std::size_t{200}}) {
      if (!fingerprints && n == 0) continue;
      vn::store::internal::BlockSet set(key, StoredBlocks(key, n, fingerprints));
      const vn::store::internal::BlockedLine line{word, {}, {}, {}};
      const int rounds = fingerprints ? 50 : 1;
      const auto start = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto out = set.RedactLine(line);
        if (out.second) std::abort();
      }
      std::printf("redaction of one 64 KiB word, %zu blocks%s: %.2f ms/event\n", n,
                  fingerprints || n == 0 ? "" : " stored before fingerprints", Micros(Clock::now() - start) / 1000.0 / rounds);
    }
  }
  // Blocks stored before fingerprints are looked for inside words of up to
  // 4 KiB within a budget per event: the costliest message for them is
  // words just under that length.
  std::string words;
  while (words.size() + 4001 <= 256 * 1024) words += word.substr(words.size() % 60000, 4000) + " ";
  for (bool fingerprints : {true, false}) {
    vn::store::internal::BlockSet set(key, StoredBlocks(key, 200, fingerprints));
    const auto start = Clock::now();
    if (set.RedactLine(vn::store::internal::BlockedLine{words, {}, {}, {}}).second) std::abort();
    std::printf("redaction of 256 KiB of 4,000-byte words, 200 blocks%s: %.2f ms/event\n",
                fingerprints ? "" : " stored before fingerprints", Micros(Clock::now() - start) / 1000.0);
  }
}

void RedactionCost() {
  const std::string key(32, '\x11');
  const std::vector<vn::store::internal::BlockEntry> blocks = StoredBlocks(key, 200, true);
  for (std::size_t n : {std::size_t{0}, blocks.size()}) {
    std::vector<vn::store::internal::BlockEntry> some(blocks.begin(), blocks.begin() + static_cast<long>(n));
    vn::store::internal::BlockSet set(key, some);
    const vn::store::internal::BlockedLine line{kMessage, kKeys, {"prod", "ssh"}, {"prod", "web-1", "", ""}};
    constexpr int kRounds = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto out = set.RedactLine(line);
      if (out.second) std::abort();
    }
    std::printf("redaction of one event, %zu blocks: %.1f us/event\n", n, Micros(Clock::now() - start) / kRounds);
  }
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t lines = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  RedactionCost();
  LongWordRedactionCost();

  vn::testing::TempDir dir;
  std::unique_ptr<vn::control::Manager> manager =
      vn::control::NewManager(nullptr, dir.Str() + "/tenants", std::chrono::minutes(10), {}, {}, {});
  vn::control::Lease lease = manager->Acquire("00000000000000b1");
  vn::store::Store& st = lease.Store();
  st.CreateProject("web", Now());
  const vn::store::SourceIdentity src{"web", "api", true};
  const vn::store::SourceIdentity other{"web", "cron", true};

  auto ingestCost = [&](const char* what) {
    constexpr int kEvents = 500;
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) st.Ingest(other, kMessage, 200, kKeys, {}, Now());
    std::printf("Store::Ingest, %s: %.1f us/event\n", what, Micros(Clock::now() - start) / kEvents);
  };
  // The long word through the whole ingest: the median of a few events, so
  // one slow commit does not decide it.
  const std::string word = LongWord();
  auto longWordCost = [&](std::size_t blocks) {
    constexpr int kEvents = 7;
    std::vector<double> ms;
    for (int i = 0; i < kEvents; ++i) {
      const auto start = Clock::now();
      st.Ingest(other, word, 200, {}, {}, Now());
      ms.push_back(Micros(Clock::now() - start) / 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("Store::Ingest of one 64 KiB word, %zu blocks: %.2f ms/event (median of %d)\n", blocks,
                ms[kEvents / 2], kEvents);
    return ms[kEvents / 2];
  };
  ingestCost("0 blocks");
  const double none = longWordCost(0);
  const std::vector<std::string> values = BlockedValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    vn::store::CreateSecretBlock(st, "web", "", values[i], "bench", Now());
    if (i + 1 == 50) longWordCost(50);
  }
  ingestCost("200 blocks");
  const double all = longWordCost(200);
  std::printf("target: the 64 KiB word with 200 blocks of 200 lengths costs at most twice the word with none: "
              "%.2f ms against %.2f ms (x%.2f), %s\n",
              all, none, all / none, all <= 2 * none ? "met" : "MISSED");
  st.DB().Exec("DELETE FROM secret_blocks");
  st.DB().Exec("DELETE FROM logs");

  // The history: every line carries the value.
  const std::string value = "tok_9f8e7d6c5b4a3921";
  {
    constexpr std::int64_t kPerTx = 50'000;
    for (std::int64_t done = 0; done < lines;) {
      vn::dialect::Tx tx = st.DB().Begin();
      for (std::int64_t i = 0; i < kPerTx && done < lines; ++i, ++done) {
        tx.Exec("INSERT INTO logs (project, source, level, message, created_at) VALUES ('web', 'api', 200, ?, ?)",
                {"request " + std::to_string(done) + " auth=" + value + " ok", Now()});
      }
      tx.Commit();
    }
  }

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> longest_us{0};
  std::atomic<std::int64_t> ingested{0};
  std::thread writer([&] {
    while (!done.load()) {
      const auto start = Clock::now();
      st.Ingest(src, "while rewriting auth=" + value, 200, {}, {}, Now());
      const auto us = static_cast<std::int64_t>(Micros(Clock::now() - start));
      longest_us.store(std::max(longest_us.load(), us));
      ingested.fetch_add(1);
    }
  });
  const auto start = Clock::now();
  const vn::store::BlockResult r = vn::store::CreateSecretBlock(st, "web", "", value, "bench", Now());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  writer.join();
  std::printf("rewrite of %lld stored lines: %lld rewritten in %.1f s = %.0f lines/s; %lld events ingested "
              "meanwhile, longest ingest %.1f ms\n",
              static_cast<long long>(lines), static_cast<long long>(r.LinesRewritten), seconds,
              static_cast<double>(r.LinesRewritten) / seconds, static_cast<long long>(ingested.load()),
              static_cast<double>(longest_us.load()) / 1000.0);
  const std::int64_t left =
      st.DB().QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE ?", {"%" + value + "%"}).Int(0);
  std::printf("lines still holding the value: %lld\n", static_cast<long long>(left));
  lease.Release();
  manager->Close();
  return left == 0 ? 0 : 1;
}
