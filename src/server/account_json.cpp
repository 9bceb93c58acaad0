#include "server/account_json.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/utf8.h"

namespace vn::server {
namespace {

// Unicode 14's format characters (category Cf), as closed ranges: joiners,
// zero-width spaces, direction marks and overrides, the soft hyphen, tags.
// A display name shows none of them, so any of them can hide text.
struct Range {
  char32_t lo;
  char32_t hi;
};
constexpr Range kFormatChars[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool isFormat(char32_t cp) {
  return std::any_of(std::begin(kFormatChars), std::end(kFormatChars),
                     [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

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
  if (std::any_of(cps->begin(), cps->end(), isControl)) return "display_name must not contain control characters";
  if (std::any_of(cps->begin(), cps->end(), isFormat)) {
    return "display_name must not contain invisible formatting characters";
  }
  if (emailShaped(name)) return "display_name must not look like an email address";
  return "";
}

bool hasHiddenCharacters(std::string_view name) {
  std::optional<std::u32string> cps = base::DecodeUTF8(name);
  return !cps || std::any_of(cps->begin(), cps->end(), [](char32_t cp) { return isControl(cp) || isFormat(cp); });
}

}  // namespace vn::server
