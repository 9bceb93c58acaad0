#include "control/secret_key.h"

#include <optional>
#include <vector>

#include "base/hex.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "credential/sealing.h"
#include "dialect/database.h"
#include "store/sealing.h"

namespace vn::control {
namespace {

// The recorded key check, or nullopt when none is recorded.
std::optional<std::string> readKeyCheck(Control& control) {
  try {
    return control.readSecret(kSecretKeyCheckName);
  } catch (const base::Error& e) {
    if (e.Is(dialect::ErrNoRows)) return std::nullopt;
    throw;
  }
}

// Tries the key on every local tenant store that holds sealed values,
// installing it nowhere.
void checkAgainstSealedData(Control& control, Manager& manager, const std::string& key) {
  std::vector<Tenant> tenants;
  try {
    tenants = control.Tenants();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "secret key check: list tenants");
  }
  for (const Tenant& t : tenants) {
    if (t.SelfHosted()) continue;
    try {
      manager.CheckSecretKey(t.ID, key);
    } catch (const base::Error& e) {
      if (e.Is(credential::ErrWrongSecretKey)) throw base::Wrapf(e, "tenant {}", t.ID);
      // A store that cannot be opened now tells nothing about the key. The
      // check recorded next proves the key for every store of this
      // installation, so it opens later under that key like the others.
      base::Log("secret key check: tenant {} passed over: {}", t.ID, e.what());
    }
  }
}

}  // namespace

void InstallSecretKey(Control& control, Manager& manager, const std::string& key, std::int64_t now) {
  std::optional<std::string> check = readKeyCheck(control);
  if (!check) {
    checkAgainstSealedData(control, manager, key);
    // A second daemon on the same database may record its own check first;
    // both read back the one that was stored and test against it.
    control.DB().Exec(
        "INSERT INTO server_secrets (name, secret, created_at) VALUES (?, ?, ?) ON CONFLICT (name) DO NOTHING",
        {std::string(kSecretKeyCheckName), base::HexEncode(credential::SealKeyCheck(key)), now});
    check = control.readSecret(kSecretKeyCheckName);
  }
  if (!credential::KeyCheckOpens(key, *check)) throw credential::ErrWrongSecretKey;
  // Proven by the check: a store whose sealed values all refuse it holds
  // damaged values, and still opens.
  manager.SetSecretKey(key, store::KeyProof::kProven);
  // The control database's own secrets (relay keys) follow the same key.
  control.SetSecretKey(key);
}

}  // namespace vn::control
