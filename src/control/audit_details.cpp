#include "control/audit_details.h"

#include <boost/url.hpp>

namespace vn::control {

std::string auditURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(url);
  if (!u) return "[unparsable URL]";
  std::string out(u->scheme());
  out += "://";
  out += u->encoded_host_and_port();
  return out;
}

std::string createdObjectDetail(const store::CreatedObject& obj) {
  if (obj.Kind == "source") return obj.Project + "/" + obj.Name;
  std::string detail = obj.Project + "/" + obj.ID;
  // The audit log is readable by every role, while a URL may carry a
  // credential in its user information, path or query.
  if (!obj.URL.empty()) detail += " " + auditURL(obj.URL);
  return detail;
}

}  // namespace vn::control
