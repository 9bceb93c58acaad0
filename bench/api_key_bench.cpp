// api_key_bench: resolving an API key, the look-up every API-key request
// makes (shape check, SHA-256, one indexed join, constant-time compare), on
// a SQLite control database holding 1,000 keys over 100 members of 10
// tenants, from one connection. Items/s is resolutions per second.
//
//   build/bench/api_key_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/control.h"
#include "credential/tokens.h"
#include "dialect/database.h"

namespace {

using vn::control::Control;

// Seeds 10 tenants, each with 10 accounts holding 10 keys (1,000 keys, 1,210 rows with tenants and
// memberships), and keeps each plaintext token, since the database stores only its hash.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Control> control;
  std::vector<std::string> tokens;

  Fixture() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the path must be a writable buffer; a
    // failure throws before anything is seeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn-api-key-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    control = Control::OpenWith(nullptr, dir.string());
    // Every insert goes into one transaction, so the whole seed commits once.
    vn::dialect::Tx tx = control->DB().Begin();
    for (int t = 0; t < 10; ++t) {
      std::string tenant = vn::credential::randomHex(8);
      tx.Exec("INSERT INTO tenants (id, name, created_at) VALUES (?, 'Team', 1)", {tenant});
      for (int m = 0; m < 10; ++m) {
        std::string account = vn::credential::randomHex(12);
        tx.Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES (?, ?, 'x', 1)",
                {account, account + "@example.com"});
        tx.Exec("INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES (?, ?, 'member', 1)",
                {account, tenant});
        for (int k = 0; k < 10; ++k) {
          // The token carries its tenant id after "vnk_", and only its SHA-256 is stored.
          std::string token = "vnk_" + tenant + "_" + vn::credential::randomHex(24);
          tx.Exec("INSERT INTO api_keys (id, key_sha256, account_id, tenant_id, created_at) VALUES (?, ?, ?, ?, 1)",
                  {vn::credential::randomHex(8), vn::credential::hashToken(token), account, tenant});
          tokens.push_back(token);
        }
      }
    }
    tx.Commit();
  }
  ~Fixture() {
    control->Close();
    std::filesystem::remove_all(dir);
  }
};

// A function-local static, so it is seeded once on first use, shared by both benchmarks, and
// closed and removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResolveAPIKey(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through all 1,000 tokens in order, so successive iterations look up different rows.
    auto id = f.control->APIKeyIdentity(f.tokens[i++ % f.tokens.size()]);
    if (!id) state.SkipWithError("key did not resolve");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveAPIKey);

// A well-formed token that matches no key: the same query, no row.
void BM_ResolveUnknownAPIKey(benchmark::State& state) {
  Fixture& f = fixture();
  std::string token = f.tokens.front();
  // Changes only the last character, to 'b' if it was 'a' and to 'a' otherwise, so the token keeps
  // its shape and still reaches the hash and query.
  token.back() = token.back() == 'a' ? 'b' : 'a';
  for (auto _ : state) benchmark::DoNotOptimize(f.control->APIKeyIdentity(token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveUnknownAPIKey);

}  // namespace

BENCHMARK_MAIN();
