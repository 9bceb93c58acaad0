// The registry of custom status-page domains in the control database: one
// row per page naming the domain its tenant claims for it, the page's
// current slug, the token the owner publishes in DNS, and whether and when
// the domain was verified. Several tenants may claim one domain unverified;
// it is verified for at most one of them (a unique index decides races).
//
//   StatusDomain d = control::SetStatusDomain(c, tenant_id, page_id, "acme", "status.acme.com", now);
//   d = control::RecordStatusDomainPass(c, tenant_id, page_id, now);   // d.Verified()
//   control::DeleteStatusDomain(c, tenant_id, page_id);
//
// Thread-safety: as Control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vn::control {

class Control;

// "control: status page domain taken": another tenant holds the domain
// verified, or another page of the tenant claims it.
extern const base::Error ErrStatusDomainTaken;

struct StatusDomain {
  std::string Domain;
  std::string TenantID;
  std::string PageID;
  std::string Slug;   // the page's current slug
  std::string Token;  // 32 lower-case hex characters
  std::int64_t VerifiedAt = 0;  // Unix seconds; 0: never verified
  std::int64_t CheckedAt = 0;   // Unix seconds of the last check; 0: never
  std::string LastError;        // the last failed check's text; empty after a pass
  std::int64_t CreatedAt = 0;

  bool Verified() const { return VerifiedAt != 0; }
  bool operator==(const StatusDomain&) const = default;
};

// The page's row; nullopt when it has none. Throws "read status domain: ...".
std::optional<StatusDomain> StatusDomainForPage(Control& c, const std::string& tenant_id, const std::string& page_id);
// Every row of the tenant, and every verified row, by domain then tenant.
// Throw "read status domains: ...".
std::vector<StatusDomain> StatusDomainsForTenant(Control& c, const std::string& tenant_id);
std::vector<StatusDomain> VerifiedStatusDomains(Control& c);
// Claims `domain` for the page. The page's current domain again answers its
// row unchanged (token and verification kept); another domain replaces the
// row, with a new token and no verification, in one transaction, so a
// failed insert keeps the old row. Throws ErrStatusDomainTaken, or the
// storage error wrapped ("read status domain holders", "mint status domain
// token", "replace status domain", "insert status domain").
StatusDomain SetStatusDomain(Control& c, const std::string& tenant_id, const std::string& page_id,
                             const std::string& slug, const std::string& domain, std::int64_t now);
// A passed check: verified_at set once (the first pass stays), checked_at
// now, last_error cleared. Throws ErrNotFound without a row,
// ErrStatusDomainTaken when another tenant holds the domain verified.
StatusDomain RecordStatusDomainPass(Control& c, const std::string& tenant_id, const std::string& page_id,
                                    std::int64_t now);
// A failed check: checked_at and last_error; verification is kept. Throws
// ErrNotFound without a row.
StatusDomain RecordStatusDomainFailure(Control& c, const std::string& tenant_id, const std::string& page_id,
                                       const std::string& message, std::int64_t now);
// Whether a tenant other than `tenant_id` holds `domain` verified; a failed
// read answers false.
bool StatusDomainHeldElsewhere(Control& c, const std::string& domain, const std::string& tenant_id);
// Deletes the page's row; a missing row is no error. Throws the storage error.
void DeleteStatusDomain(Control& c, const std::string& tenant_id, const std::string& page_id);
// Points the page's row at the page's new slug. Throws the storage error.
void RenameStatusDomainSlug(Control& c, const std::string& tenant_id, const std::string& page_id,
                            const std::string& slug);

}  // namespace vn::control
