// The account object as the account and portal routes answer it, and the
// display-name rule shared with box pairing.
//
//   httpx::WriteJSON(w, 200, accountJSON(account));          // {"id":..,"email":..}
//   if (std::string p = displayNameProblem(name); !p.empty()) return httpx::WriteError(w, 400, p);
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "control/identity.h"
#include "server/tenant_gate.h"
#include "valid/record.h"

namespace vn::server {

// One account as answered: never its creation time.
struct AccountJSON {
  std::string id;            // 24 lowercase hex characters
  std::string email;         // the stored, lower-cased address
  std::string display_name;  // left out when empty

  static const valid::Fields<AccountJSON>& Describe();
};

AccountJSON accountJSON(const control::Account& account);

// The signed-in account with its memberships: GET /v1/me and the portal's
// account routes.
struct MeAnswer {
  AccountJSON account;
  std::vector<MembershipJSON> memberships;

  static const valid::Fields<MeAnswer>& Describe() {
    static const valid::Fields<MeAnswer> f{{&MeAnswer::account, "account"}, {&MeAnswer::memberships, "memberships"}};
    return f;
  }
};

// The first problem of a display name, or "" when it is acceptable, tested
// in this order: a control character (U+0000 to U+001F, U+007F to U+009F),
// an invisible formatting character (Unicode category Cf), a run shaped
// like an e-mail address anywhere (a word, "@", a word, ".", a word, words
// separated by space, tab, newline, carriage return or form feed). The
// answer is the sentence shown to the user.
std::string displayNameProblem(std::string_view name);

}  // namespace vn::server
