// The registry of status page slugs in the control database. A page is
// named in public by its slug alone, so slugs are unique across tenants
// while the pages live in the tenant stores: one row per slug in use names
// the tenant that owns it. The page administration claims a slug before it
// writes the tenant store and releases it after; the public side turns a
// slug into a tenant before it opens that tenant's store.
//
//   SlugClaim claim = control::ClaimStatusSlug(c, "acme", tenant_id, now);  // throws ErrStatusSlugTaken
//   std::optional<std::string> tid = control::TenantForStatusSlug(c, "acme");
//   control::ReleaseStatusSlug(c, "acme", tenant_id);
//
// Thread-safety: as Control. No lock is taken: the primary key on the slug
// decides between tenants claiming one slug at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::control {

class Control;

// "control: status page slug taken": another tenant holds the slug, or a
// concurrent claim won it while this one tried to insert.
extern const base::Error ErrStatusSlugTaken;

// What a successful claim did: `Added` is true when this call inserted the
// row, so only such a claim may be withdrawn when the tenant store refuses
// the page that needed it.
struct SlugClaim {
  bool Added = false;
};

// Registers `slug` for `tenant_id` at `now` (Unix seconds). A slug the
// tenant already holds is no error and writes nothing. Throws
// ErrStatusSlugTaken when another tenant holds it, or when the insert lost a
// race for the key (even to the same tenant: the winner's page is the one
// that bears the slug); otherwise the insert's storage error.
SlugClaim ClaimStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id, std::int64_t now);
// Removes the slug's row when it belongs to `tenant_id`; another tenant's
// row, or none, is left alone without error. Throws the storage error.
void ReleaseStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id);
// The tenant that holds the slug; nullopt when none does and also when the
// read fails (the public side treats both as a page that does not exist).
std::optional<std::string> TenantForStatusSlug(Control& c, const std::string& slug);
// The 32-byte key of private-page passes (the server secret "status_pass"),
// created at `now` on first use. Throws as Control::serverSecret.
std::string StatusPassKey(Control& c, std::int64_t now);
// Spends a private-page pass nonce, kept until the prune after `expires_at`:
// true when it had not been spent. A failed insert (a reused nonce's key
// conflict included) answers false.
bool ConsumeStatusPassNonce(Control& c, const std::string& nonce, std::int64_t expires_at);
// The stored token digests of the account's live portal sessions at `now`
// (the portal's own liveness: not expired, seen within 7 days). Throws
// "live web sessions: <cause>".
std::vector<std::string> LiveWebSessionHashes(Control& c, const std::string& account_id, std::int64_t now);

namespace internal {
// The insert of a claim whose look-up found no row: steps on from the
// insert, so a test can stage the lost race without two threads.
SlugClaim insertStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id, std::int64_t now);
}  // namespace internal

}  // namespace vn::control
