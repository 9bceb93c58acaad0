// The status slug registry: slug -> owning tenant.
#include "control/status_slugs.h"

#include <optional>
#include <string>

#include "control/control.h"
#include "dialect/database.h"

namespace vn::control {

const base::Error ErrStatusSlugTaken = base::Error::Sentinel("control: status page slug taken");

std::optional<std::string> TenantForStatusSlug(Control& c, const std::string& slug) {
  try {
    std::optional<dialect::Row> row = c.DB().QueryOne("SELECT tenant_id FROM status_slugs WHERE slug = ?", {slug});
    if (row) return row->Text(0);
  } catch (const base::Error&) {
    // A failed read reads as an unregistered slug: a claim then tries the
    // insert, whose key still refuses another tenant's row.
  }
  return std::nullopt;
}

SlugClaim internal::insertStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id,
                                     std::int64_t now) {
  try {
    c.DB().Exec("INSERT INTO status_slugs (slug, tenant_id, created_at) VALUES (?, ?, ?)", {slug, tenant_id, now});
    return SlugClaim{.Added = true};
  } catch (const base::Error& e) {
    // A row that is there now arrived after our look-up: a concurrent claim
    // won the key. That is a taken slug whoever won it; the database's own
    // conflict text would otherwise surface as a storage failure.
    if (TenantForStatusSlug(c, slug)) throw base::Wrapf(ErrStatusSlugTaken, "claim {}", slug);
    throw;
  }
}

SlugClaim ClaimStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id, std::int64_t now) {
  if (std::optional<std::string> holder = TenantForStatusSlug(c, slug)) {
    if (*holder == tenant_id) return SlugClaim{.Added = false};
    throw base::Wrapf(ErrStatusSlugTaken, "claim {}", slug);
  }
  return internal::insertStatusSlug(c, slug, tenant_id, now);
}

void ReleaseStatusSlug(Control& c, const std::string& slug, const std::string& tenant_id) {
  c.DB().Exec("DELETE FROM status_slugs WHERE slug = ? AND tenant_id = ?", {slug, tenant_id});
}

std::string StatusPassKey(Control& c, std::int64_t now) { return c.sealedServerSecret("status_pass", now); }

bool ConsumeStatusPassNonce(Control& c, const std::string& nonce, std::int64_t expires_at) {
  try {
    c.DB().Exec("INSERT INTO status_pass_nonces (nonce, expires_at) VALUES (?, ?)", {nonce, expires_at});
    return true;
  } catch (const base::Error&) {
    // The primary key refuses a spent nonce; any other failure refuses too,
    // so a pass is never taken twice for want of a write.
    return false;
  }
}

std::vector<std::string> LiveWebSessionHashes(Control& c, const std::string& account_id, std::int64_t now) {
  constexpr std::int64_t kWebIdleLife = 7 * 86400;
  std::vector<std::string> out;
  try {
    for (const dialect::Row& row :
         c.DB().Query("SELECT token_sha256 FROM sessions WHERE account_id = ? AND kind = 'web' AND expires_at > ? "
                      "AND last_seen_at > ?",
                      {account_id, now, now - kWebIdleLife})) {
      out.push_back(row.Text(0));
    }
  } catch (const base::Error& e) {
    throw base::Wrap(e, "live web sessions");
  }
  return out;
}

}  // namespace vn::control
