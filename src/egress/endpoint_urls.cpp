#include "egress/endpoint_urls.h"
#include "base/ascii.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace vn::egress {
namespace {


}  // namespace

std::string NormalizeEndpointURL(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_scheme(base::LowerASCII(u.scheme()));
  // A percent-escape keeps its meaning in either case; an IPv6 literal's
  // hex digits too.
  u.set_encoded_host(base::LowerASCII(u.encoded_host()));
  return std::string(u.buffer());
}

bool EndpointURLCarriesSecret(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed) return true;
  // A path is a credential too: a chat service's incoming-webhook URL
  // carries its token there.
  const boost::core::string_view path = parsed->encoded_path();
  return parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment() || (!path.empty() && path != "/");
}

}  // namespace vn::egress
