// The daemon's secret key, checked before it is installed: a mistyped key
// would otherwise leave every sealed secret unreadable and at once seal the
// remaining plaintext ones under itself. The first key installed leaves a key
// check in the control database (the server secret "secret_key_check"), and
// every later start must present a key that opens it.
//
//   control::InstallSecretKey(*control, *manager, key, base::UnixSeconds(clock()));
//   // throws credential::ErrWrongSecretKey before any store holds the key
//
// Thread-safety: run once at start-up, before requests are served.
#pragma once

#include <cstdint>
#include <string>

namespace vn::control {

class Control;
class Manager;

// The server secret that holds the key check.
inline constexpr char kSecretKeyCheckName[] = "secret_key_check";

// Checks the non-empty `key`, then installs it on the manager as proven
// (Manager::SetSecretKey with store::KeyProof::kProven: a tenant store whose
// sealed values all refuse it holds damaged values and still opens) and on
// the control database (Control::SetSecretKey).
//
// With a key check recorded, the key must open it. Without one (the data
// was written before checks were recorded, or no key was ever installed),
// every local tenant store that holds sealed values is tried first without
// installing anything (Manager::CheckSecretKey): one that none of its sealed
// values opens for refuses the key; a store that cannot be opened for the
// check is logged and passed over. Then the check is recorded at `now`; when
// another process recorded one meanwhile, the key must open that one.
//
// Throws credential::ErrWrongSecretKey (wrapped with the tenant's ID when a
// tenant store refused it), the key check's read or write error
// (MalformedSecretError for a damaged check), "secret key check: list
// tenants: ...", or what Manager::SetSecretKey throws. On a refusal no store
// has been given the key and nothing has been sealed.
void InstallSecretKey(Control& control, Manager& manager, const std::string& key, std::int64_t now);

}  // namespace vn::control
