#include "server/account_json.h"

#include <algorithm>
#include <optional>

#include "base/unicode.h"
#include "base/utf8.h"

namespace vn::server {
namespace {

// The separators of the address-shaped pattern: exactly these five.
bool isBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `name` holds a run of the form word@word.word, where a word is one
// or more bytes that are neither a separator nor "@". Scans each maximal
// separator-free stretch: such a stretch matches when it has an "@" with a
// non-"@" byte before it, and after it a "." that has non-"@" bytes on both
// sides before the next "@".
bool emailShaped(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && isBreak(name[i])) ++i;
    std::size_t end = i;
    while (end < name.size() && !isBreak(name[end])) ++end;
    std::string_view run = name.substr(i, end - i);
    for (std::size_t at = run.find('@'); at != std::string_view::npos; at = run.find('@', at + 1)) {
      if (at == 0 || run[at - 1] == '@') continue;
      // The domain side: bytes up to the next "@", which must hold a "."
      // with at least one byte on each side.
      std::size_t stop = run.find('@', at + 1);
      std::string_view domain = run.substr(at + 1, stop == std::string_view::npos ? std::string_view::npos
                                                                                   : stop - at - 1);
      std::size_t dot = domain.find('.', 1);
      if (dot != std::string_view::npos && dot + 1 < domain.size()) return true;
    }
    i = end;
  }
  return false;
}

}  // namespace

const valid::Fields<AccountJSON>& AccountJSON::Describe() {
  static const valid::Fields<AccountJSON> f{
      {&AccountJSON::id, "id"},
      {&AccountJSON::email, "email"},
      {&AccountJSON::display_name, "display_name,omitempty"},
  };
  return f;
}

AccountJSON accountJSON(const control::Account& account) {
  return {account.ID, account.Email, account.DisplayName};
}

std::string displayNameProblem(std::string_view name) {
  std::optional<std::u32string> cps = base::DecodeUTF8(name);
  // Bytes that are not UTF-8 cannot be shown either; they count as control
  // characters rather than slipping past both checks.
  if (!cps) return "display_name must not contain control characters";
  if (std::any_of(cps->begin(), cps->end(), base::IsControl)) return "display_name must not contain control characters";
  if (std::any_of(cps->begin(), cps->end(), base::IsFormatChar)) {
    return "display_name must not contain invisible formatting characters";
  }
  if (emailShaped(name)) return "display_name must not look like an email address";
  return "";
}

}  // namespace vn::server
