// The objects an account leaves behind in a tenant: the endpoints and
// runbook actions it created or pointed (switched off when it leaves) and
// the sources it created (kept, only listed). Read and written by Store
// (DisableOutboundCreatedBy, SourcesCreatedBy, DeletePrivateViewsCreatedBy).
//
//   std::vector<CreatedObject> off = store.DisableOutboundCreatedBy(account_id);
//   // off[0].Kind == "webhook", off[0].URL == "https://hooks.example.com/x"
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "valid/record.h"

namespace vn::store {

// One object of an account. As JSON: kind, project, then id, name, type and
// url, each left out when empty.
struct CreatedObject {
  // "webhook" (an endpoint of type "webhook" without a name), "integration"
  // (every other endpoint), "action" or "source".
  std::string Kind;
  std::string Project;
  std::string ID;    // endpoint or action ID; empty for a source
  std::string Name;  // integration, action or source name
  std::string Type;  // the endpoint's type; empty for actions and sources
  // The row's url column: plain webhooks and actions. Other endpoint types
  // keep their destination sealed in their configuration.
  std::string URL;

  bool operator==(const CreatedObject&) const = default;
  static const valid::Fields<CreatedObject>& Describe();
};

// A switch-off that failed part-way. Its text is the failure's; the
// failure stays in the chain, and Done() holds the objects switched off
// before it.
class OutboundDisableError : public base::Error {
 public:
  OutboundDisableError(const base::Error& cause, std::vector<CreatedObject> done);

  const std::vector<CreatedObject>& Done() const { return done_; }
  VN_ERROR_CLONE(OutboundDisableError)

 private:
  std::vector<CreatedObject> done_;
};

}  // namespace vn::store
