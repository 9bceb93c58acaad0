#include "server/account_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "valid/record.h"

namespace vn::server {
namespace {

TEST(DisplayNameProblem, FirstProblemInOrder) {
  const std::string control = "display_name must not contain control characters";
  const std::string format = "display_name must not contain invisible formatting characters";
  const std::string email = "display_name must not look like an email address";
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Ann Lee", ""},
      {"Ann @ Lee", ""},
      {"ann@home", ""},
      {"ann@.", ""},
      {"a@b.", ""},
      {"@b.c", ""},
      {"Ann (ann@x.io)", email},
      {"say hi: a@b.c", email},
      {"a@@b.c", ""},           // "@" belongs to no word, so no word stands before the second one
      {"ann @x.io", ""},        // a space separates: no word before the at sign
      {"x a@b.c\vy", control},  // the other separators are control characters, refused first
      {"Ann\x01", control},
      {"Ann\x7f", control},
      {"Ann\xc2\x85", control},  // U+0085, a C1 control
      {"An\xe2\x80\x8bn", format},  // zero-width space
      {"\xe2\x80\xae" "Ann", format},  // right-to-left override
      {"An\xc2\xadn", format},      // soft hyphen
      {"\xf3\xa0\x80\x81tag", format},  // language tag
      {"a\x01\xe2\x80\x8b@b.c", control},  // control first
      {"a\xe2\x80\x8b@b.c", format},       // then format
      {"\xff", control},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayNameProblem(c.name), c.want);
  }
}

TEST(AccountJSON, LeavesOutAnEmptyDisplayNameAndTheCreationTime) {
  control::Account a{"0123456789abcdef01234567", "a@example.com", "", 99};
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(accountJSON(a))),
            R"({"id":"0123456789abcdef01234567","email":"a@example.com"})");
  a.DisplayName = "Ann";
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(accountJSON(a))),
            R"({"id":"0123456789abcdef01234567","email":"a@example.com","display_name":"Ann"})");
}

}  // namespace
}  // namespace vn::server
