// Internals of the account routes shared by their .cpp files and tests.
//
// Thread-safety: pure functions; the writer is the caller's.
#pragma once

#include <optional>
#include <string>

#include "valid/record.h"

namespace vn::control {
struct Account;
class Control;
}  // namespace vn::control

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::server::internal {

// The answer to every credential that does not prove an account.
inline constexpr const char* kBadLogin = "invalid email or password";

// Sign-up, login and account-deletion bodies.
struct Credentials {
  std::string email;
  std::string password;

  static const valid::Fields<Credentials>& Describe() {
    static const valid::Fields<Credentials> f{
        {&Credentials::email, "email", "required,max=320,email"},
        {&Credentials::password, "password", "required,bytelen=8-72"},
    };
    return f;
  }
};

// The address alone, judged before any limiter is charged.
struct EmailOnly {
  std::string email;

  static const valid::Fields<EmailOnly>& Describe() {
    static const valid::Fields<EmailOnly> f{{&EmailOnly::email, "email", "required,max=320,email"}};
    return f;
  }
};

// True when `email` has the form of an address; otherwise answers 401
// "invalid email or password" and is false.
bool credentialsEmailOK(http::ResponseWriter& w, const std::string& email);

// The account that `email` and `password` prove. Credentials that break the
// field rules fail without a database read. Costs one bcrypt comparison
// otherwise, also for an unknown address. Throws the control plane's read
// failure, never answers it as a miss.
std::optional<control::Account> authenticate(control::Control& control, const std::string& email,
                                             const std::string& password);

// The session token that authenticated the request: the browser session's
// token when the portal's cookie did, else the bearer token (empty when
// neither).
std::string sessionToken(const http::Request& r);

}  // namespace vn::server::internal
