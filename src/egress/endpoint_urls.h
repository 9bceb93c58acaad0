// The destination URLs of notification endpoints as the store keeps them:
// written with the scheme and host in lower case, so the text at rest is
// the text the guarded client sends and quotes; and told apart by whether
// they carry a credential (user information, a path, a query or a
// fragment), which is what gets an endpoint's or a runbook action's URL
// sealed at rest like its other secrets.
//
//   std::string stored = NormalizeEndpointURL("HTTPS://Hooks.Example.com/s?t=1");
//   // "https://hooks.example.com/s?t=1"
//   if (EndpointURLCarriesSecret(stored)) ...  // true: a path and a query
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::egress {

// `url` with its scheme and its host lower-cased and everything else as
// written. Text that does not parse as an absolute URL with a host is
// answered unchanged (the routes refuse it before it is stored).
std::string NormalizeEndpointURL(std::string_view url);

// Whether `url` may hold a credential beside its scheme and host: user
// information, a path other than "/" (incoming-webhook URLs carry their
// token there), a query or a fragment. Text that does not parse as an
// absolute URL counts as carrying one, so it is never shown or kept in
// the clear by mistake.
bool EndpointURLCarriesSecret(std::string_view url);

}  // namespace vn::egress
