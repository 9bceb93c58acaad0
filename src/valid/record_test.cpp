/*
 * Tests a layer that decodes JSON text into described records, checks them against rule strings
 * and encodes them back. Each test record's static Describe() returns a Fields table that binds
 * members to JSON names and rule strings, and Decode, Struct, StructPaths and ToJSON all work from
 * that table. Decode reads into an existing record, so members the text leaves out keep their
 * prior values. Struct and StructPaths return FieldErrors in declaration order, descending into
 * nested records, and Var checks one value against a rule string without any record. ParseRules
 * turns a rule string into a rule set, including the element cap that bounds how many list or map
 * elements Decode keeps.
 */
#include "valid/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/errors.h"

namespace vn::valid {
namespace {

using base::EncodeJSON;
using base::ErrJSONType;
using base::JsonValue;

// Nested record for Body's accounts list: "zz" fails hexadecimal, while an empty email is skipped
// by omitempty.
struct Account {
  std::string id;
  std::string email;
  static const Fields<Account>& Describe() {
    // Each entry pairs a member pointer with its JSON name and an optional rule string; as a
    // function-local static the table is built once, on the first call.
    static const Fields<Account> f{
        {&Account::id, "id", "required,hexadecimal,max=64"},
        {&Account::email, "email", "omitempty,email"},
    };
    return f;
  }
};

// gtfield=start makes end pass only when it is strictly greater than start in the same record, so
// {0, 0} and {-1, -2} both fail.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  static const Fields<Window>& Describe() {
    static const Fields<Window> f{
        {&Window::start, "start", "gte=0"},
        {&Window::end, "end", "gtfield=start"},
    };
    return f;
  }
};

// Covers each member kind the decoder is tested on: text, integer, double, bool, optional, lists
// of text and of records, a text map, a nested record and a raw JsonValue.
struct Body {
  std::string name;
  std::string severity;
  int count = 0;
  double ratio = 0;
  bool enabled = false;
  std::optional<std::int64_t> renotify;
  std::vector<std::string> sources;
  std::vector<Account> accounts;
  std::map<std::string, std::string> labels;
  Window window;
  JsonValue extra;

  static const Fields<Body>& Describe() {
    // The renotify name carries ",omitempty", which drops it from ToJSON output while it is empty;
    // labels keeps key rules between keys and endkeys (max=3) apart from value rules (max=4).
    static const Fields<Body> f{
        {&Body::name, "name", "required,max=10"},
        {&Body::severity, "severity", "omitempty,oneof=info warning critical"},
        {&Body::count, "count", "gte=0,lte=100"},
        {&Body::ratio, "ratio", "lt=1.5"},
        {&Body::enabled, "enabled"},
        {&Body::renotify, "renotify_minutes,omitempty", "omitempty,gte=1"},
        {&Body::sources, "sources", "max=3,dive,required,max=5"},
        {&Body::accounts, "accounts", "dive"},
        {&Body::labels, "labels", "dive,keys,max=3,endkeys,max=4"},
        {&Body::window, "window"},
        {&Body::extra, "extra", "valuesize=20"},
    };
    return f;
  }
};

// Starts from a default Body, so every member absent from the text keeps its default.
Body DecodeText(std::string_view text) {
  Body b;
  Decode(text, b);
  return b;
}

// Names match without regard to case, and for duplicates the last arrival wins: "NAME":"x" then
// "name":"y" gives "y", and "Count":3 then "count":4 gives 4; "unknown" is skipped.
TEST(Decode, MembersCaseAndDuplicates) {
  Body b = DecodeText(R"({"NAME":"x","name":"y","Count":3,"unknown":[1,2],"count":4,"Enabled":true})");
  EXPECT_EQ(b.name, "y");
  EXPECT_EQ(b.count, 4);
  EXPECT_TRUE(b.enabled);
  // Arrival order decides, not exactness: the later case-folded key wins.
  EXPECT_EQ(DecodeText(R"({"name":"a","Name":"b"})").name, "b");
}

TEST(Decode, NestedListsMapsOptionals) {
  Body b = DecodeText(
      R"({"sources":["a","b"],"accounts":[{"id":"ab"},{"ID":"cd","email":"x@y.z"}],)"
      R"("labels":{"k":"v"},"renotify_minutes":5,"window":{"start":1,"end":2},"extra":{"z":[1]}})");
  EXPECT_EQ(b.sources, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(b.accounts.size(), 2u);
  EXPECT_EQ(b.accounts[1].id, "cd");
  EXPECT_EQ(b.labels.at("k"), "v");
  EXPECT_EQ(b.renotify, 5);
  EXPECT_EQ(b.window.end, 2);
  EXPECT_EQ(EncodeJSON(b.extra), R"({"z":[1]})");
}

// Decodes into an already filled record: null leaves text and integer members unchanged, but
// empties lists and resets optionals.
TEST(Decode, NullLeavesOrEmpties) {
  Body b = DecodeText(R"({"name":"x","count":2,"sources":["a"],"renotify_minutes":3})");
  Decode(R"({"name":null,"count":null,"sources":null,"renotify_minutes":null})", b);
  EXPECT_EQ(b.name, "x");
  EXPECT_EQ(b.count, 2);
  EXPECT_TRUE(b.sources.empty());
  EXPECT_FALSE(b.renotify.has_value());
}

TEST(Decode, WrongTypes) {
  // Each must raise ErrJSONType: a fraction, exponent form, overflow or -0.0 for an int, 1e400
  // beyond double range, and a top level that is not an object.
  const char* bad[] = {
      R"({"name":1})",          R"({"count":"1"})",       R"({"count":1.5})",  R"({"count":1e2})",
      R"({"count":99999999999})", R"({"enabled":"true"})", R"({"sources":"a"})", R"({"sources":[1]})",
      R"({"accounts":[{"id":2}]})", R"({"labels":[]})",    R"({"window":5})",    R"([])",
      R"("text")",              R"({"ratio":"x"})",       R"({"ratio":1e400})", R"({"count":-0.0})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW_IS(DecodeText(text), ErrJSONType);
  }
  // Integer -0 is accepted for an int, and 1e-3 is read into the double.
  EXPECT_EQ(DecodeText(R"({"count":-0,"ratio":1e-3})").ratio, 1e-3);
  // A top-level null is accepted and leaves the default record.
  EXPECT_NO_THROW(DecodeText("null"));
}

TEST(Decode, SyntaxErrorsWinOverWrongTypes) {
  // The wrong type is found first, but the text is read to its end.
  EXPECT_THROW_IS(DecodeText(R"({"count":"1","name":])"), base::ErrJSONSyntax);
  EXPECT_THROW_IS(DecodeText(R"({"accounts":[{"id":2}],"window":{"start":1,}})"), base::ErrJSONSyntax);
  // After a complete object holding a mismatch, trailing text still yields the type error; with no
  // mismatch the same tail is a syntax error.
  EXPECT_THROW_IS(DecodeText(R"({"count":"1"} x)"), ErrJSONType);
  EXPECT_THROW_IS(DecodeText(R"({"name":"x"} x)"), base::ErrJSONSyntax);
  // The first mismatch is the one reported, with its field.
  try {
    DecodeText(R"({"name":"ok","accounts":[{"id":"ab"},{"id":7}],"count":"x"})");
    ADD_FAILURE() << "decoded";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(ErrJSONType));
    // The later "count":"x" is never reported; the message names the nested path accounts.id and
    // the expected type.
    EXPECT_STREQ(e.what(), "field accounts.id: want string: json: value of the wrong type");
  }
}

TEST(Decode, UnknownMembersAreSkippedWhateverTheyHold) {
  // Unknown members are skipped at any depth and whatever they hold, but they are still parsed, so
  // broken syntax or a bad escape inside them fails.
  Body b = DecodeText(R"({"x":{"deep":[[[{"a":[1,2,{"b":null}]}]]]},"name":"n","y":"é","z":[],"count":3})");
  EXPECT_EQ(b.name, "n");
  EXPECT_EQ(b.count, 3);
  EXPECT_THROW_IS(DecodeText(R"({"x":[1,}],"name":"n"})"), base::ErrJSONSyntax);
  EXPECT_THROW_IS(DecodeText(R"({"x":"\q"})"), base::ErrJSONSyntax);
}

TEST(Decode, KeptValuesAreMaps) {
  Body b = DecodeText(R"({"extra":{"z":[1],"a":{"y":true,"b":null}}})");
  EXPECT_TRUE(b.extra.IsMap());
  // Keys come back sorted at every level: "z","a" encode as "a","z", and the nested "y","b" as
  // "b","y".
  EXPECT_EQ(EncodeJSON(b.extra), R"({"a":{"b":null,"y":true},"z":[1]})");
}

// Its rules are chosen so Decode's element caps can be seen: several upper bounds, one member with
// none, an optional list and a list of lists.
struct Bounded {
  std::vector<std::string> tags;
  std::vector<int> open;
  std::map<std::string, int> labels;
  std::optional<std::vector<Account>> accounts;
  std::vector<std::vector<int>> grid;
  static const Fields<Bounded>& Describe() {
    static const Fields<Bounded> f{
        {&Bounded::tags, "tags", "required,max=3,dive,max=2"},
        {&Bounded::open, "open", "dive,gte=0"},
        {&Bounded::labels, "labels", "max=2"},
        {&Bounded::accounts, "accounts", "omitempty,min=1,max=2,dive"},
        {&Bounded::grid, "grid", "max=5,dive,max=1"},
    };
    return f;
  }
};

TEST(Decode, ListsPastTheirBoundKeepOneMore) {
  Bounded b;
  // With max=3 the tags cap is 4, so four of six are kept; labels max=2 caps at 3 keys, so "d" is
  // dropped while the duplicate "a":9 overwrites a kept key; accounts max=2 keeps 3; grid rows
  // keep 2 elements each.
  Decode(R"({"tags":["a","b","c","d","e","f"],"open":[1,2,3,4,5,6],"labels":{"a":1,"b":2,"c":3,"d":4,"a":9},)"
         R"("accounts":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"}],"grid":[[1,2,3],[4,5]]})",
         b);
  EXPECT_EQ(b.tags, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(b.open.size(), 6u) << "no upper bound, nothing dropped";
  EXPECT_EQ(b.labels, (std::map<std::string, int>{{"a", 9}, {"b", 2}, {"c", 3}}));
  ASSERT_TRUE(b.accounts.has_value());
  EXPECT_EQ(b.accounts->size(), 3u);
  EXPECT_EQ(b.grid, (std::vector<std::vector<int>>{{1, 2}, {4, 5}})) << "each element by its own bound";
  // The kept extra element is what lets Struct still report each bound: tags, labels, accounts,
  // and both grid rows with two elements over max=1.
  auto errs = Struct(b);
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0], (FieldError{"tags", "max", "tags must be at most 3"}));
  EXPECT_EQ(errs[1].field, "labels");
  EXPECT_EQ(errs[2].field, "accounts");
  EXPECT_EQ(errs[3], (FieldError{"grid[0]", "max", "grid[0] must be at most 1"}));
  EXPECT_EQ(errs[4], (FieldError{"grid[1]", "max", "grid[1] must be at most 1"}));

  // Elements past the bound are still decoded, so their types are checked.
  Bounded bad;
  // The sixth element lies past the cap but is still decoded, so 7 raises a type error.
  EXPECT_THROW_IS(Decode(R"({"tags":["a","b","c","d","e",7]})", bad), ErrJSONType);
  EXPECT_THROW_IS(Decode(R"({"accounts":[{},{},{},{"id":1}]})", bad), ErrJSONType);
}

TEST(ParseRules, ElementCaps) {
  constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  struct Case {
    const char* rules;
    std::size_t cap;
  } cases[] = {
      {"", kAll},
      {"dive,required", kAll},
      {"max=20,dive,max=64", 21},
      {"required,max=3", 4},
      {"min=10,max=3", 11},
      {"len=8", 9},
      {"lt=5", 6},
      {"gte=1,lte=100", 101},
      {"min=5", kAll},
      {"max=1.5", kAll},
      {"max=20,valuesize=100", kAll},
      {"max=20,gtfield=other", kAll},
      {"omitempty,max=4,email", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(ParseRules(c.rules)->max_elements, c.cap);
  }
  // Rules after dive get their own cap, here max=7 giving 8 for each element.
  EXPECT_EQ(ParseRules("max=3,dive,max=7")->dive->max_elements, 8u);
}

// A byte list is carried in JSON as a base64 string rather than an array of numbers.
struct Blob {
  std::vector<std::uint8_t> data;
  static const Fields<Blob>& Describe() {
    static const Fields<Blob> f{{&Blob::data, "data"}};
    return f;
  }
};

TEST(Decode, ByteStringsAreBase64) {
  Blob b{{'h', 'i', '!', '?', 0xFF}};
  EXPECT_EQ(EncodeJSON(ToJSON(b)), R"({"data":"aGkhP/8="})");
  Blob back;
  Decode(R"({"data":"aGkhP/8="})", back);
  EXPECT_EQ(back.data, b.data);
  // Text that is not base64, and an array of numbers, are both type errors.
  EXPECT_THROW_IS(Decode(R"({"data":"not base64"})", back), ErrJSONType);
  EXPECT_THROW_IS(Decode(R"({"data":[1,2]})", back), ErrJSONType);
}

// Smallest passing Body: name meets required, window has end > start, and the remaining zero
// values pass their rules.
Body Valid() {
  Body b;
  b.name = "ok";
  b.window = {1, 2};
  return b;
}

TEST(Struct, PassesAndPaths) {
  EXPECT_TRUE(Struct(Valid()).empty());

  Body b = Valid();
  // Only "zz" fails hexadecimal; Struct names the error by the nested record's own key "id", with
  // no list index.
  b.accounts = {{"aa", ""}, {"bb", ""}, {"zz", ""}};
  auto errs = Struct(b);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (FieldError{"id", "hexadecimal", "id must be hexadecimal"}));

  b = Valid();
  // "" fails the per-element required and "toolong" has 7 characters, over max=5; "a" passes both.
  b.sources = {"a", "", "toolong"};
  errs = Struct(b);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], (FieldError{"sources[1]", "required", "sources[1] is required"}));
  EXPECT_EQ(errs[1], (FieldError{"sources[2]", "max", "sources[2] must be at most 5"}));

  b = Valid();
  // Errors follow map key order, so "k" (value "12345" over max=4) comes before "long" (key over
  // max=3).
  b.labels = {{"long", "v"}, {"k", "12345"}};
  errs = Struct(b);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].field, "labels[k]") << "map elements are named by key";
  EXPECT_EQ(errs[1], (FieldError{"labels[long]", "max", "labels[long] must be at most 3"}));
}

TEST(Struct, DeclarationOrderDepthFirst) {
  Body b;
  // Declaration order, descending into window at its place: empty name, count -1 under gte=0,
  // start -1 under gte=0, then end -2 not greater than -1.
  b.count = -1;
  b.window = {-1, -2};
  auto errs = Struct(b);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].field, "name");
  EXPECT_EQ(errs[1].field, "count");
  EXPECT_EQ(errs[2], (FieldError{"start", "gte", "start must be >= 0"}));
  EXPECT_EQ(errs[3], (FieldError{"end", "gtfield", "end fails a comparison against another field"}));
}

// The same failures with whole paths: a nested record's fields under its
// key, a list's records under their index; Struct's own-key names stay.
TEST(Struct, WholePathsOnRequest) {
  Body b = Valid();
  // Entry "zz","bad" fails both hexadecimal and email; entry "aa" passes, and its index 1 appears
  // only in StructPaths fields.
  b.accounts = {{"aa", ""}, {"zz", "bad"}};
  b.window = {-1, -2};
  auto errs = StructPaths(b);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0], (FieldError{"accounts[1].id", "hexadecimal", "id must be hexadecimal"}));
  EXPECT_EQ(errs[1].field, "accounts[1].email");
  EXPECT_EQ(errs[2], (FieldError{"window.start", "gte", "start must be >= 0"}));
  EXPECT_EQ(errs[3].field, "window.end");
  errs = Struct(b);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].field, "id");
  EXPECT_EQ(errs[2].field, "start");
}

struct Invite {
  std::vector<std::string> accounts;
  static const Fields<Invite>& Describe() {
    static const Fields<Invite> f{{&Invite::accounts, "accounts", "required,max=5,dive,email"}};
    return f;
  }
};

TEST(Struct, ListElementPath) {
  // Only the third element fails email, and the field carries its index.
  Invite inv{{"a@example.com", "b@example.com", "not-an-address"}};
  EXPECT_EQ(Struct(inv), (std::vector<FieldError>{
                             {"accounts[2]", "email", "accounts[2] must be a valid email address"}}));
  inv.accounts = {};
  // An empty list fails required on the list itself, and no per-element rule runs.
  EXPECT_EQ(Struct(inv), (std::vector<FieldError>{{"accounts", "required", "accounts is required"}}));
}

TEST(Struct, NullPointer) {
  const Body* none = nullptr;
  // A null record pointer yields one error with an empty field and rule "invalid".
  EXPECT_EQ(Struct(none), (std::vector<FieldError>{{"", "invalid", "invalid request"}}));
}

TEST(Struct, ValueSizeOfNonText) {
  Body b = Valid();
  // valuesize is applied to a non-text value; this object's compact JSON text is 24 bytes, and a
  // failure against 20 is expected.
  b.extra = base::ParseJSONDocument(R"({"a":"0123456789012345"})");
  auto errs = Struct(b);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (FieldError{"extra", "valuesize", "extra must be at most 20 bytes"}));
}

struct Rated {
  std::string rule;
  int min_level = 0;
  static const Fields<Rated>& Describe() {
    static const Fields<Rated> f{{&Rated::rule, "rule", "required"}, {&Rated::min_level, "min_level"}};
    return f;
  }
};

TEST(Struct, WholeRecordChecksRunAfterFields) {
  // The hook is registered for Rated and, as both checks show, runs after field rules; the field
  // and tag passed to ReportError show up as the error's field and rule.
  RegisterStructValidation<Rated>([](const Rated& r, StructLevel& level) {
    if (r.rule == "investigate" && r.min_level < 400) level.ReportError("match", "investigate_level");
  });
  Rated r{"investigate", 100};
  EXPECT_EQ(Struct(r), (std::vector<FieldError>{
                           {"match", "investigate_level", "investigate requires match.min_level >= 400"}}));
  Rated empty;
  // An empty rule is not "investigate", so only the field-level required error is left.
  auto errs = Struct(empty);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rule, "required");
}

// Tests required on nested records, both a plain member and an optional one.
struct Parent {
  Window window;
  std::optional<Window> maybe;
  static const Fields<Parent>& Describe() {
    static const Fields<Parent> f{
        {&Parent::window, "window", "required"},
        {&Parent::maybe, "maybe", "required"},
    };
    return f;
  }
};

TEST(Struct, RequiredRecords) {
  Parent p;
  // A zero-valued Window and an empty optional both fail required.
  auto errs = Struct(p);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], (FieldError{"window", "required", "window is required"}));
  EXPECT_EQ(errs[1], (FieldError{"maybe", "required", "maybe is required"}));
  p.window = {0, 1};
  p.maybe = Window{};  // present, so required holds; its own fields are checked
  errs = Struct(p);
  ASSERT_EQ(errs.size(), 1u);
  // window {0,1} passes; maybe's Window{} has end 0, not greater than start 0.
  EXPECT_EQ(errs[0].rule, "gtfield");
}

TEST(Var, MessageForEachRule) {
  struct Case {
    std::string value;
    const char* rules;
    const char* rule;  // empty: passes
    const char* message;
  } cases[] = {
      {"", "required", "required", "f is required"},
      {"x", "required", "", ""},
      {"", "omitempty,email", "", ""},
      {"abc", "max=2", "max", "f must be at most 2"},
      {"\xC3\xA9\xC3\xA9", "max=2", "", ""},
      {"a", "min=2", "min", "f must be at least 2"},
      {"abc", "len=64", "len", "f fails \"len\" (64)"},
      {"abc", "gt=3", "gt", "f must be greater than 3"},
      {"abc", "lt=3", "lt", "f must be less than 3"},
      {"abc", "gte=4", "gte", "f must be >= 4"},
      {"abc", "lte=2", "lte", "f must be <= 2"},
      {"debug", "oneof=info warning", "oneof", "f must be one of: info warning"},
      {"info", "oneof=info warning", "", ""},
      {"no-at", "email", "email", "f must be a valid email address"},
      {"a.b+c@example.com", "email", "", ""},
      {"a..b@example.com", "email", "email", "f must be a valid email address"},
      {"xyz", "hexadecimal", "hexadecimal", "f must be hexadecimal"},
      {"0x1F", "hexadecimal", "", ""},
      {"tab\there", "printascii", "printascii", "f must be printable ASCII"},
      {"a\x07" "b", "visible_text", "visible_text", "f must not contain control or invisible formatting characters"},
      {"T6 \u202Egnp.exe", "visible_text", "visible_text",
       "f must not contain control or invisible formatting characters"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "visible_text", "", ""},
      {"1.5x", "numeric", "numeric", "f must be a number"},
      {"-1.5", "numeric", "", ""},
      {"ftp://h", "httpurl", "httpurl", "f must be an http or https URL"},
      {"http://h", "dataplaneurl", "dataplaneurl", "f must be an https URL with no credentials or fragment"},
      {"host", "listenaddr", "listenaddr", "f must be a host:port listen address"},
      {"", "listenaddr", "listenaddr", "f must be a host:port listen address"},
      {"1234567", "bytelen=8-72", "bytelen", "f must be between 8 and 72 bytes"},
      {"", "bytelen=8-72", "", ""},
      {"12345678", "bytelen=x", "bytelen", "f has an invalid length"},
      {"12345", "valuesize=4", "valuesize", "f must be at most 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " on " + c.value);
    auto got = Var("f", c.value, c.rules);
    // An empty expected rule marks a case that must pass.
    if (*c.rule == 0) {
      EXPECT_FALSE(got.has_value()) << got->message;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->field, "f");
      EXPECT_EQ(got->rule, c.rule);
      EXPECT_EQ(got->message, c.message);
    }
  }
}

TEST(Var, PasswordBytesNotCharacters) {
  std::string p72, p75;
  // 24 three-byte characters make 72 bytes, which passes; one more makes 75 and fails, as do 73
  // ASCII bytes, so bytelen counts bytes.
  for (int i = 0; i < 24; ++i) p72 += "\xE2\x82\xAC";  // 24 three-byte characters
  p75 = p72 + "\xE2\x82\xAC";
  EXPECT_FALSE(Var("password", p72, "omitempty,bytelen=8-72"));
  auto bad = Var("password", p75, "omitempty,bytelen=8-72");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message, "password must be between 8 and 72 bytes");
  auto ascii = Var("password", std::string(73, 'a'), "omitempty,bytelen=8-72");
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->message, "password must be between 8 and 72 bytes");
}

TEST(Var, Numbers) {
  EXPECT_EQ(Var("limit", 0, "gte=1,lte=500")->message, "limit must be >= 1");
  EXPECT_EQ(Var("limit", 501, "gte=1,lte=500")->message, "limit must be <= 500");
  EXPECT_FALSE(Var("limit", 500, "gte=1,lte=500"));
  // 9007199254740993 is 2^53+1, which a double would round to 2^53 and let pass; the expected
  // failure shows the integer is compared exactly.
  EXPECT_EQ(Var("n", std::int64_t{9007199254740993}, "lte=9007199254740992")->rule, "lte");
  EXPECT_EQ(Var("n", 2, "oneof=1 3")->rule, "oneof");
  EXPECT_FALSE(Var("n", 3, "oneof=1 3"));
  // For numbers, required fails on zero.
  EXPECT_EQ(Var("n", 0, "required")->rule, "required");
  EXPECT_EQ(Var("r", 1.25, "max=1.2")->rule, "max");
}

TEST(Var, UnparsableRulesReadAsInvalid) {
  // An unparsable rule string does not throw from Var; it comes back as an "invalid" error for the
  // field.
  auto got = Var("id", std::string("x"), "required,nosuchrule");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (FieldError{"id", "invalid", "id is invalid"}));
}

TEST(ParseRules, Refusals) {
  // Refused: an unknown rule, max with no value or a non-number, an empty value, a value on
  // required, gtfield with no field, and keys with no endkeys.
  const char* bad[] = {"nosuch", "max", "max=x", "min=", "required=1", "gtfield", "dive,keys,max=1"};
  for (const char* rules : bad) {
    SCOPED_TRACE(rules);
    EXPECT_THROW(ParseRules(rules), InvalidRuleError);
  }
  EXPECT_EQ(ParseRules("")->rules.size(), 0u);
  // Rules before dive stay at the top, those between keys and endkeys go to keys, and those after
  // endkeys go to dive.
  auto rs = ParseRules("omitempty,max=3,dive,keys,max=2,endkeys,required");
  EXPECT_TRUE(rs->omitempty);
  ASSERT_TRUE(rs->dive && rs->keys);
  EXPECT_EQ(rs->keys->rules[0].name, "max");
  EXPECT_EQ(rs->dive->rules[0].name, "required");
}

TEST(ToJSON, DeclarationOrderMapsSortedAndOmitEmpty) {
  Body b = Valid();
  b.sources = {"s"};
  b.labels = {{"z", "1"}, {"a", "2"}};
  b.extra = JsonValue::Bool(true);
  // Fields appear in declaration order with map keys sorted; renotify is left out while empty.
  EXPECT_EQ(EncodeJSON(ToJSON(b)),
            R"({"name":"ok","severity":"","count":0,"ratio":0,"enabled":false,"sources":["s"],"accounts":[],)"
            R"("labels":{"a":"2","z":"1"},"window":{"start":1,"end":2},"extra":true})");
  // Once set, even to 0, renotify is written in its declared place under its JSON name, without
  // the ",omitempty" suffix.
  b.renotify = 0;
  EXPECT_NE(EncodeJSON(ToJSON(b)).find(R"("enabled":false,"renotify_minutes":0,"sources")"), std::string::npos);
}

TEST(Errors, Texts) {
  // The message quotes the failing rule and the whole rule string.
  EXPECT_STREQ(InvalidRuleError("max=x", "required,max=x").what(), "valid: bad rule max=x in required,max=x");
}

}  // namespace
}  // namespace vn::valid
