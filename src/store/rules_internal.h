// Rule helpers for the store's own feature files: finding the rules that
// name an object, inside the caller's write transaction.
//
//   // deleting source "db" of project "web", after lockProject:
//   std::vector<std::string> names = rulesReferencing(tx, "web", [](const config::Rule& r) {
//     return std::ranges::find(r.match.sources, "db") != r.match.sources.end();
//   });
//   if (!names.empty()) throw ReferencedError("source", std::move(names));
//
// Thread-safety: runs on the caller's transaction, on its thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/rule.h"

namespace vn::dialect {
class Executor;
}  // namespace vn::dialect

namespace vn::store {

// The names, in name order, of the project's rules for which `matches`
// answers true; each rule is decoded with its name set from its row. Throws
// the read error, or the decoding error of the first stored definition that
// does not decode (so nothing is deleted on a partial view of the rules).
std::vector<std::string> rulesReferencing(dialect::Executor& tx, std::string_view project,
                                          const std::function<bool(const config::Rule&)>& matches);

// Decodes a stored definition and sets its name from the row. Throws the
// decoding error (base::ErrJSONSyntax, ErrJSONType, ...).
config::Rule decodeStoredRule(std::string_view definition_json, std::string_view name);

}  // namespace vn::store
