// Module-only helpers of the address guard, over the same strict literal
// parsing as IsBlockedIP.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::egress::internal {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackIP(std::string_view address);

// True when `address` is an IPv4 literal in dotted decimal (four parts, no
// leading zeros) or an IPv6 literal without a zone.
bool IsIPLiteral(std::string_view address);

// The addresses of the machine's interfaces as the system lists them now
// (getifaddrs), as address literals; nullopt, with a log line, when the
// listing fails.
std::optional<std::vector<std::string>> SystemInterfaceAddresses();

// Reads the machine's interface addresses now; IsBlockedIP otherwise reads
// them on first use and again once a listing is 30 seconds old. A failed
// listing keeps the last one.
void RefreshLocalAddresses();

// Replaces where the interface addresses come from (an empty function: the
// system's listing; a source answering nullopt: a failed listing) and how
// long a listing stands, and reads them at once. For tests; thread-safe.
void SetInterfaceAddressesForTests(std::function<std::optional<std::vector<std::string>>()> source,
                                   std::chrono::steady_clock::duration refresh);

}  // namespace vn::egress::internal
