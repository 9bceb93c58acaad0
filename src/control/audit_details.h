// The details of audit entries that name an outbound destination or an
// object a member created: a destination URL is cut to its scheme and
// host, since every role reads the audit log while a URL may carry a
// credential.
//
//   audit(tenant_id, actor, "webhook.create", project + ": " + auditURL(url));
//   audit(tenant_id, actor, obj.Kind + ".disable.cascade", createdObjectDetail(obj));
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "store/created_objects.h"

namespace vn::control {

// `url` as the audit log may keep it: scheme and host (with its port)
// alone; user information, path, query and fragment, where credentials of
// a destination ride (an incoming-webhook URL's token is its path), are
// dropped. Text that is not an absolute URL
// is kept as "[unparsable URL]".
std::string auditURL(std::string_view url);

// The detail of an audit entry about `obj`: a source as project "/" name;
// any other object as project "/" ID, then a blank and its URL (without
// user information, query or fragment) when it has one.
std::string createdObjectDetail(const store::CreatedObject& obj);

}  // namespace vn::control
