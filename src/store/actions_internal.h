// The sealed columns of a runbook action, shared by the action files of the
// store (actions.cpp, action_executions.cpp). Included by src/store only.
// A URL is sealed by StoreInternal::sealURL.
//
//   std::string stored = sealActionHeaders(internals(), {{"X-Token", "t"}});
//   std::map<std::string, std::string> h = openActionHeaders(internals(), stored);
//   std::string url = openActionURL(internals(), id, stored_url);
//
// Thread-safety: as StoreInternal.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vn::store {

class StoreInternal;

// The header map as a JSON object, sealed (unchanged without a key).
std::string sealActionHeaders(const StoreInternal& st, const std::map<std::string, std::string>& headers);
// The opened header map: "null", "" and "{}" are no headers. Throws the
// opening error, or "store: decode action headers: ..." when the opened
// text is not a JSON object of strings.
std::map<std::string, std::string> openActionHeaders(const StoreInternal& st, std::string_view stored);
// The opened URL of action `id` (sealed, plain or legacy plaintext). Throws
// as StoreInternal::openURL.
std::string openActionURL(const StoreInternal& st, std::string_view id, std::string_view stored);

}  // namespace vn::store
