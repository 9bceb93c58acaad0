#include "base/unicode.h"
#include "server/heartbeat_internal.h"

namespace vn::server::internal {
namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string heartbeatOutput(std::string_view body) {
  std::string_view text = base::TrimSpace(body.substr(0, kHeartbeatBodyRead));
  if (text.size() <= kHeartbeatOutputBytes) return std::string(text);
  std::size_t cut = kHeartbeatOutputBytes;
  // A UTF-8 character has at most three continuation bytes; past them the
  // text is not UTF-8 there and the plain byte cut is as good as any.
  for (int back = 0; back < 3 && continuationByte(text[cut]); ++back) --cut;
  if (continuationByte(text[cut])) cut = kHeartbeatOutputBytes;
  return std::string(text.substr(0, cut));
}

bool fleetRegionName(std::string_view name) {
  if (name.size() != 6 || name[2] != '-') return false;
  const std::string_view area = name.substr(0, 2);
  if (area != "eu" && area != "us" && area != "ap" && area != "sa" && area != "af" && area != "me") return false;
  for (char c : name.substr(3)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace vn::server::internal
