// Internals of the rule model shared by its own files only.
#pragma once

namespace vn::valid {
class StructLevel;
}

namespace vn::config {

struct Rule;

namespace internal {

// The trigger checks, the first of the rule's own checks (trigger.cpp).
void validateTrigger(const Rule& rule, valid::StructLevel& report);

}  // namespace internal
}  // namespace vn::config
