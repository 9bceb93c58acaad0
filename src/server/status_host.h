// The status host: a template such as "{slug}-status.example.com" that
// puts each public status page at the root of its own host, and how a
// request's Host is recognised as one of those hosts.
//
//   std::optional<StatusHost> h = ParseStatusHost("{slug}-status.example.com");
//   h->URL("acme");                              // "https://acme-status.example.com"
//   HostClaim c = h->Claims("Acme-Status.example.com.:8443");  // slug "acme"
//
// Thread-safety: immutable values; free functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::server {

// "--status-host is a host name with exactly one {slug} in its first
// label, e.g. {slug}-status.example.com"
extern const base::Error ErrBadStatusHost;
// "--status-host must not match the portal's host"
extern const base::Error ErrStatusHostClaimsPortal;

// What a status host makes of a request host.
struct HostClaim {
  bool claimed = false;  // the host has the template's shape
  bool valid = false;    // and the slug in it is a page slug
  std::string slug;      // empty unless valid
};

struct StatusHost {
  std::string prefix;  // of the first label, before {slug}; lower case
  std::string suffix;  // of the first label, after {slug}
  std::string domain;  // everything after the first dot

  // "https://" + prefix + slug + suffix + "." + domain.
  std::string URL(std::string_view slug) const;
  // The host is lower-cased and loses a port and one trailing dot first.
  HostClaim Claims(std::string_view host) const;
};

// nullopt for an empty (or blank) template. Throws ErrBadStatusHost.
std::optional<StatusHost> ParseStatusHost(std::string_view text);

// `host` lower-cased, without a port and without one trailing dot.
std::string NormalHost(std::string_view host);

}  // namespace vn::server
