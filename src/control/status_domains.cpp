// The custom status-domain registry: one row per page, verified for at most
// one tenant.
#include "control/status_domains.h"

#include <optional>
#include <string>
#include <vector>

#include "base/random.h"
#include "control/control.h"
#include "control/quota_error.h"
#include "dialect/database.h"

namespace vn::control {
namespace {

// The order must match the indices 0–8 in scanStatusDomain; both SELECTs in this file use this
// list.
constexpr char kColumns[] =
    "domain, tenant_id, page_id, slug, token, verified_at, checked_at, last_error, created_at";

// NULL verified_at and checked_at become 0, which StatusDomain::Verified reads as never verified;
// created_at is read as required.
StatusDomain scanStatusDomain(const dialect::Row& r) {
  return StatusDomain{
      .Domain = r.Text(0),
      .TenantID = r.Text(1),
      .PageID = r.Text(2),
      .Slug = r.Text(3),
      .Token = r.Text(4),
      .VerifiedAt = r.OptInt(5).value_or(0),
      .CheckedAt = r.OptInt(6).value_or(0),
      .LastError = r.Text(7),
      .CreatedAt = r.Int(8),
  };
}

// `where` is spliced into the SQL text and only `args` are bound, so callers pass fixed literals.
// Ordering by domain, then tenant, keeps list output stable.
std::vector<StatusDomain> statusDomains(Control& c, const std::string& where, std::initializer_list<dialect::Value> args) {
  try {
    std::vector<StatusDomain> out;
    for (const dialect::Row& r :
         c.DB().Query(std::string("SELECT ") + kColumns + " FROM status_domains " + where +
                          " ORDER BY domain, tenant_id",
                      args)) {
      out.push_back(scanStatusDomain(r));
    }
    return out;
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read status domains");
  }
}

// Rows that keep the page from claiming `domain`: verified for another
// tenant, or claimed by another page of the same tenant.
bool domainHeld(dialect::Executor& ex, const std::string& domain, const std::string& tenant_id,
                const std::string& page_id) {
  // Two cases match. If tenant B holds the domain verified and A asks, the first branch counts B's
  // row. If A's page p1 holds it and A's page p2 asks, the second branch counts p1's row.
  // Unverified claims by other tenants and the asking page's own row never count.
  return ex.QueryRow(
                 "SELECT COUNT(*) FROM status_domains WHERE domain = ? AND "
                 "((tenant_id <> ? AND verified_at IS NOT NULL) OR (tenant_id = ? AND page_id <> ?))",
                 {domain, tenant_id, tenant_id, page_id})
             .Int(0) > 0;
}

// Turns a missing row into ErrNotFound; the writers below use it to return the row as stored.
StatusDomain mustRead(Control& c, const std::string& tenant_id, const std::string& page_id) {
  std::optional<StatusDomain> d = StatusDomainForPage(c, tenant_id, page_id);
  if (!d) throw base::Wrap(ErrNotFound, "read status domain");
  return *d;
}

}  // namespace

const base::Error ErrStatusDomainTaken = base::Error::Sentinel("control: status page domain taken");

std::optional<StatusDomain> StatusDomainForPage(Control& c, const std::string& tenant_id, const std::string& page_id) {
  try {
    std::optional<dialect::Row> row = c.DB().QueryOne(
        std::string("SELECT ") + kColumns + " FROM status_domains WHERE tenant_id = ? AND page_id = ?",
        {tenant_id, page_id});
    if (!row) return std::nullopt;
    return scanStatusDomain(*row);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "read status domain");
  }
}

std::vector<StatusDomain> StatusDomainsForTenant(Control& c, const std::string& tenant_id) {
  return statusDomains(c, "WHERE tenant_id = ?", {tenant_id});
}

std::vector<StatusDomain> VerifiedStatusDomains(Control& c) {
  return statusDomains(c, "WHERE verified_at IS NOT NULL", {});
}

StatusDomain SetStatusDomain(Control& c, const std::string& tenant_id, const std::string& page_id,
                             const std::string& slug, const std::string& domain, std::int64_t now) {
  // Claiming the current domain again returns early, so the token and verified_at survive.
  if (std::optional<StatusDomain> cur = StatusDomainForPage(c, tenant_id, page_id); cur && cur->Domain == domain) {
    return *cur;
  }
  try {
    // The holder check runs outside the transaction, so a concurrent claim can still win before
    // the insert; that case is handled after the insert fails.
    if (domainHeld(c.DB(), domain, tenant_id, page_id)) throw base::Wrapf(ErrStatusDomainTaken, "claim {}", domain);
  } catch (const base::Error& e) {
    // Without this rethrow, the taken error raised inside the try would be rewrapped as a storage
    // failure.
    if (e.Is(ErrStatusDomainTaken)) throw;
    throw base::Wrap(e, "read status domain holders");
  }
  std::string token;
  try {
    // 16 random bytes give the 32 hex characters that owners publish.
    token = base::RandomHex(16);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "mint status domain token");
  }
  // The old row goes and the new one comes in one transaction: a refused
  // insert must not leave the page without the (possibly verified) domain
  // it had.
  std::optional<base::Error> insert_err;
  {
    dialect::Tx tx = c.DB().Begin();
    try {
      // A failed delete throws out of the block before Commit, so the transaction rolls back and
      // the old row stays.
      tx.Exec("DELETE FROM status_domains WHERE tenant_id = ? AND page_id = ?", {tenant_id, page_id});
    } catch (const base::Error& e) {
      throw base::Wrap(e, "replace status domain");
    }
    try {
      tx.Exec(
          "INSERT INTO status_domains (domain, tenant_id, page_id, slug, token, last_error, created_at) "
          "VALUES (?, ?, ?, ?, ?, '', ?)",
          {domain, tenant_id, page_id, slug, token, now});
      tx.Commit();
    } catch (const base::Error& e) {
      // The error is kept instead of thrown, so the holder look-up below runs only after the
      // transaction has closed.
      insert_err = e;
    }
  }  // an uncommitted transaction rolls back here, before the look-up below
  if (insert_err) {
    // A failed insert may mean that a concurrent claim now holds the domain. If the re-check shows
    // a holder, the caller gets the taken error instead of the raw storage error.
    bool held = false;
    try {
      held = domainHeld(c.DB(), domain, tenant_id, page_id);
    } catch (const base::Error&) {
      // The insert's own error says more than a failed second look.
    }
    if (held) throw base::Wrapf(ErrStatusDomainTaken, "claim {}", domain);
    throw base::Wrap(*insert_err, "insert status domain");
  }
  // Re-reading returns the stored row, with the unset verified_at and checked_at read as 0.
  return mustRead(c, tenant_id, page_id);
}

// A failed read answers false, so RecordStatusDomainPass then goes on to its update and relies on
// the database to refuse a conflict.
bool StatusDomainHeldElsewhere(Control& c, const std::string& domain, const std::string& tenant_id) {
  try {
    return c.DB()
               .QueryRow("SELECT COUNT(*) FROM status_domains WHERE domain = ? AND tenant_id <> ? "
                         "AND verified_at IS NOT NULL",
                         {domain, tenant_id})
               .Int(0) > 0;
  } catch (const base::Error&) {
    return false;
  }
}

StatusDomain RecordStatusDomainPass(Control& c, const std::string& tenant_id, const std::string& page_id,
                                    std::int64_t now) {
  StatusDomain d = mustRead(c, tenant_id, page_id);
  // Checked before the update, so another tenant's verified hold is refused without a write.
  if (StatusDomainHeldElsewhere(c, d.Domain, tenant_id)) throw base::Wrapf(ErrStatusDomainTaken, "verify {}", d.Domain);
  std::int64_t changed = 0;
  try {
    // COALESCE keeps the first pass: a pass at 20 followed by one at 40 leaves verified_at at 20,
    // while checked_at becomes 40.
    changed = c.DB()
                  .Exec("UPDATE status_domains SET verified_at = COALESCE(verified_at, ?), checked_at = ?, "
                        "last_error = '' WHERE tenant_id = ? AND page_id = ?",
                        {now, now, tenant_id, page_id})
                  .rows_affected;
  } catch (const base::Error& e) {
    // A refused update may mean that another tenant verified the domain in the meantime; if so,
    // the error is reported as taken, and otherwise the original error is rethrown unwrapped.
    if (StatusDomainHeldElsewhere(c, d.Domain, tenant_id)) {
      throw base::Wrapf(ErrStatusDomainTaken, "verify {}", d.Domain);
    }
    throw;
  }
  // Zero rows changed means the row was deleted after mustRead found it.
  if (changed == 0) throw base::Wrap(ErrNotFound, "record status domain pass");
  return mustRead(c, tenant_id, page_id);
}

StatusDomain RecordStatusDomainFailure(Control& c, const std::string& tenant_id, const std::string& page_id,
                                       const std::string& message, std::int64_t now) {
  // verified_at is not touched, so a failed check keeps an earlier verification.
  std::int64_t changed =
      c.DB()
          .Exec("UPDATE status_domains SET checked_at = ?, last_error = ? WHERE tenant_id = ? AND page_id = ?",
                {now, message, tenant_id, page_id})
          .rows_affected;
  if (changed == 0) throw base::Wrap(ErrNotFound, "record status domain failure");
  return mustRead(c, tenant_id, page_id);
}

void DeleteStatusDomain(Control& c, const std::string& tenant_id, const std::string& page_id) {
  // The number of affected rows is not checked, so a missing row is no error.
  c.DB().Exec("DELETE FROM status_domains WHERE tenant_id = ? AND page_id = ?", {tenant_id, page_id});
}

void RenameStatusDomainSlug(Control& c, const std::string& tenant_id, const std::string& page_id,
                            const std::string& slug) {
  c.DB().Exec("UPDATE status_domains SET slug = ? WHERE tenant_id = ? AND page_id = ?", {slug, tenant_id, page_id});
}

}  // namespace vn::control
