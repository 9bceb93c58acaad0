// Helpers the on-call store's files share: a schedule's stored form and the
// reading of its rows.
//
//   std::string json = encodeStoredSchedule(schedule);    // name left out
//   config::OnCallSchedule s = decodeStoredSchedule(json, "primary");
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "config/oncall.h"

namespace vn::store {

// The definition as stored: the schedule's JSON with its name left out.
std::string encodeStoredSchedule(const config::OnCallSchedule& schedule);

// A stored definition with its name set to `name` (a name inside the text
// is ignored). Throws the decoding error (base::ErrJSONSyntax, ErrJSONType,
// ...).
config::OnCallSchedule decodeStoredSchedule(std::string_view definition_json, std::string_view name);

// "project/name", the form every account reference and strip entry takes.
std::string refEntry(std::string_view project, std::string_view name);

}  // namespace vn::store
