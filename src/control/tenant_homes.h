// TenantHomes: where each tenant's data lives, as the token wrappers ask the
// control database on every ingest, heartbeat and agent request, kept in
// memory after the first read. A tenant's home is fixed when it is created,
// so only its deletion changes an answer: the deleting code forgets the
// tenant once its transaction has ended, and an answer read from the
// database while a deletion was under way is never kept. A deletion made by
// another process (a second daemon on the same PostgreSQL database, a
// subcommand) is not seen that way, so an answer is also read again once it
// is kFreshFor old.
//
//   TenantHomes homes;
//   TenantHome h = homes.Of(tenant_id, [&] { return readFromDatabase(tenant_id); });
//   ...  // the deletion's transaction ends
//   homes.Forget({tenant_id});
//
// Thread-safety: every method is safe from any thread. The loader runs
// without any lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace vn::control {

enum class TenantHome {
  kMissing,  // no such tenant
  kHere,     // its store is served by this daemon
  kOwnBox,   // self-hosted: its data lives on its own box, no store here
};

class TenantHomes {
 public:
  // Reads one tenant's home from the database; throws its failure.
  using Loader = std::function<TenantHome()>;

  // The most tenants remembered; past it the memory starts afresh. Far
  // above the tenants one daemon serves.
  static constexpr std::size_t kMaxRemembered = 1 << 16;
  // How long another process's deletion may go unseen: one read a tenant
  // every few seconds costs nothing next to one a request.
  static constexpr std::chrono::seconds kFreshFor{5};

  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit TenantHomes(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  TenantHomes(const TenantHomes&) = delete;
  TenantHomes& operator=(const TenantHomes&) = delete;

  // The tenant's home: remembered, or read with `load` (its error is thrown
  // and nothing kept). A missing tenant is never remembered, so unknown IDs
  // cost memory to nobody, and one created later is found.
  TenantHome Of(const std::string& tenant_id, const Loader& load);

  // Forgets the tenants after their deletion's transaction has ended
  // (committed or not): every Of that starts afterwards reads again.
  void Forget(const std::vector<std::string>& tenant_ids);

 private:
  // Held only for map updates, never across a read of the database. A read
  // keeps its answer only if no Forget ran meanwhile (same generation).
  struct Remembered {
    TenantHome home;
    std::chrono::steady_clock::time_point read_at;
  };
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Remembered> homes_ VN_GUARDED_BY(mu_);
  std::uint64_t generation_ VN_GUARDED_BY(mu_) = 0;
};

// Forgets `ids` in `homes` when it goes out of scope: declared before a
// deleting transaction, it runs once the transaction has ended, also when
// its commit threw (a commit whose outcome is unknown may have deleted).
class ForgetTenantHomes {
 public:
  explicit ForgetTenantHomes(TenantHomes& homes, std::vector<std::string> ids = {})
      : homes_(homes), ids_(std::move(ids)) {}
  ~ForgetTenantHomes() { homes_.Forget(ids_); }
  ForgetTenantHomes(const ForgetTenantHomes&) = delete;
  ForgetTenantHomes& operator=(const ForgetTenantHomes&) = delete;

  void Add(const std::string& id) { ids_.push_back(id); }

 private:
  TenantHomes& homes_;
  std::vector<std::string> ids_;
};

}  // namespace vn::control
