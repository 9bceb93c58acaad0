/*
 * Tests FlagSet parsing, error reporting, help output, OptionalBool and the environment readers.
 * Most tests build a fresh FlagSet or Flags fixture per case with its output sent to a string
 * stream, so values, IsSet state and printed text from one case never carry into the next. Parse
 * results are checked through the pointers that registration returned, so each check also confirms
 * those pointers track later Sets. The env tests write one variable per case, and TearDown clears
 * it.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/errors.h"

namespace vn::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Args = std::vector<std::string>;
using ::vn::testing::ErrorText;

// One flag of every built-in kind, with non-zero defaults where that shows
// whether a value changed.
struct Flags {
  // Declared before `set` so that it is built first and destroyed last, which keeps the stream
  // alive as long as the set that writes to it.
  std::ostringstream out;
  FlagSet set{"prog"};
  std::string* name = set.String("name", "anon", "who");
  std::int64_t* count = set.Int("count", 3, "how many");
  bool* verbose = set.Bool("verbose", false, "talk more");
  // Defaults to true, unlike the other booleans, so that parsing "false" shows up as a change.
  bool* portal = set.Bool("portal", true, "serve the portal");
  Duration* wait = set.DurationFlag("wait", seconds(1), "how long");
  // A one-letter boolean, used to check that short names parse like long ones.
  bool* x = set.Bool("x", false, "one letter");

  Flags() { set.SetOutput(out); }
};

TEST(FlagSet, ParseTable) {
  // The fields default to the Flags defaults, so each case lists only what it changes; `given`
  // names the flags IsSet must report, and all others must report false.
  struct Case {
    Args args;
    std::string name = "anon";
    std::int64_t count = 3;
    bool verbose = false;
    bool portal = true;
    Duration wait = seconds(1);
    bool x = false;
    Args rest = {};
    std::vector<std::string> given = {};
  };
  // "--name -count" shows that a non-boolean flag takes the next argument even when it starts with
  // a dash. "--portal false" leaves "false" in Args, because booleans never consume the next
  // argument.
  const Case cases[] = {
      {.args = {}},
      {.args = {"-name", "bob"}, .name = "bob", .given = {"name"}},
      {.args = {"--name", "bob"}, .name = "bob", .given = {"name"}},
      {.args = {"-name=bob"}, .name = "bob", .given = {"name"}},
      {.args = {"--name=bob"}, .name = "bob", .given = {"name"}},
      {.args = {"--name="}, .name = "", .given = {"name"}},
      {.args = {"--name=a=b"}, .name = "a=b", .given = {"name"}},
      {.args = {"--name", "-count"}, .name = "-count", .given = {"name"}},  // a value may look like a flag
      {.args = {"-count", "-12"}, .count = -12, .given = {"count"}},
      {.args = {"-count=+7"}, .count = 7, .given = {"count"}},
      {.args = {"--count", "9223372036854775807"}, .count = 9223372036854775807, .given = {"count"}},
      {.args = {"-verbose"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--verbose=true"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--portal=false"}, .portal = false, .given = {"portal"}},
      {.args = {"--portal=0"}, .portal = false, .given = {"portal"}},
      {.args = {"--portal=F"}, .portal = false, .given = {"portal"}},
      {.args = {"--verbose=T"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--verbose=TRUE"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--verbose=True"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--verbose=1"}, .verbose = true, .given = {"verbose"}},
      {.args = {"--portal=FALSE"}, .portal = false, .given = {"portal"}},
      {.args = {"--portal=False"}, .portal = false, .given = {"portal"}},
      {.args = {"--portal=f"}, .portal = false, .given = {"portal"}},
      // A boolean never takes the next argument: "false" is where flags end.
      {.args = {"--portal", "false"}, .portal = true, .rest = {"false"}, .given = {"portal"}},
      {.args = {"-x", "-verbose"}, .verbose = true, .x = true, .given = {"verbose", "x"}},
      {.args = {"-wait", "1h30m"}, .wait = minutes(90), .given = {"wait"}},
      {.args = {"--wait=500ms"}, .wait = milliseconds(500), .given = {"wait"}},
      {.args = {"--wait=-1s"}, .wait = seconds(-1), .given = {"wait"}},
      {.args = {"--wait", "0"}, .wait = Duration::zero(), .given = {"wait"}},
      // Where parsing stops.
      {.args = {"extra"}, .rest = {"extra"}},
      {.args = {"-count", "5", "extra", "-verbose"}, .count = 5, .rest = {"extra", "-verbose"}, .given = {"count"}},
      {.args = {"-", "-verbose"}, .rest = {"-", "-verbose"}},
      {.args = {"", "-verbose"}, .rest = {"", "-verbose"}},
      {.args = {"--", "-verbose"}, .rest = {"-verbose"}},
      {.args = {"-verbose", "--", "--", "x"}, .verbose = true, .rest = {"--", "x"}, .given = {"verbose"}},
      {.args = {"--"}},
      // The last occurrence wins.
      {.args = {"-name=a", "--name", "b"}, .name = "b", .given = {"name"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets make empty arguments visible in the trace, e.g. {"", "-verbose"} shows as "[]
    // [-verbose] ".
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // A new Flags per case, so a value or IsSet mark from an earlier case cannot leak in.
    Flags f;
    f.set.Parse(c.args);
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.count, c.count);
    EXPECT_EQ(*f.verbose, c.verbose);
    EXPECT_EQ(*f.portal, c.portal);
    EXPECT_EQ(f.wait->count(), c.wait.count());
    EXPECT_EQ(*f.x, c.x);
    EXPECT_EQ(f.set.Args(), c.rest);
    // Checks every flag, not only those in `given`, so a flag wrongly marked as set also fails.
    for (const char* n : {"name", "count", "verbose", "portal", "wait", "x"}) {
      const bool want = std::find(c.given.begin(), c.given.end(), n) != c.given.end();
      EXPECT_EQ(f.set.IsSet(n), want) << n;
    }
    EXPECT_EQ(f.out.str(), "") << "success prints nothing";
  }
}

TEST(FlagSet, ErrorTable) {
  using Kind = FlagError::Kind;
  struct Case {
    Args args;
    std::string message;
    Kind kind;
    std::string flag;
  };
  // Names are matched exactly and case-sensitively: "-Name" and "--helpme" are undefined rather
  // than help requests. The message always shows one dash even when two were given.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope", Kind::kUndefined, "nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope", Kind::kUndefined, "nope"},
      {{"-Name"}, "flag provided but not defined: -Name", Kind::kUndefined, "Name"},
      {{"--helpme"}, "flag provided but not defined: -helpme", Kind::kUndefined, "helpme"},
      {{"-name"}, "flag needs an argument: -name", Kind::kNeedsArgument, "name"},
      {{"-verbose", "--wait"}, "flag needs an argument: -wait", Kind::kNeedsArgument, "wait"},
      {{"-count", "x"}, R"(invalid value "x" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count="}, R"(invalid value "" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count=1.5"}, R"(invalid value "1.5" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count=0x10"}, R"(invalid value "0x10" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count= 1"}, R"(invalid value " 1" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count=+-1"}, R"(invalid value "+-1" for flag -count: parse error)", Kind::kInvalidValue, "count"},
      {{"-count=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -count: value out of range)",
       Kind::kInvalidValue, "count"},
      {{"-count=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -count: value out of range)", Kind::kInvalidValue, "count"},
      {{"--wait", "soon"}, R"(invalid value "soon" for flag -wait: parse error)", Kind::kInvalidValue, "wait"},
      {{"--wait=5"}, R"(invalid value "5" for flag -wait: parse error)", Kind::kInvalidValue, "wait"},
      {{"--verbose=maybe"}, R"(invalid boolean value "maybe" for -verbose: parse error)", Kind::kInvalidValue,
       "verbose"},
      {{"--verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)", Kind::kInvalidValue,
       "verbose"},
      {{"-portal="}, R"(invalid boolean value "" for -portal: parse error)", Kind::kInvalidValue, "portal"},
      {{"---x"}, "bad flag syntax: ---x", Kind::kBadSyntax, "---x"},
      {{"-=x"}, "bad flag syntax: -=x", Kind::kBadSyntax, "-=x"},
      {{"--=x"}, "bad flag syntax: --=x", Kind::kBadSyntax, "--=x"},
      {{"-="}, "bad flag syntax: -=", Kind::kBadSyntax, "-="},
      {{"-verbose", "---"}, "bad flag syntax: ---", Kind::kBadSyntax, "---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Flags f;
    // Renders the expected usage into a separate stream, then points the set back at f.out, so
    // that the failure output can be compared with the complaint followed by this text.
    std::ostringstream usage;
    f.set.SetOutput(usage);
    f.set.PrintUsage();
    f.set.SetOutput(f.out);
    try {
      f.set.Parse(c.args);
      // Reached only when Parse returns normally, which no case here should do.
      ADD_FAILURE() << "no error";
    } catch (const FlagError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.GetKind(), c.kind);
      EXPECT_EQ(e.Flag(), c.flag);
      // Each FlagError carries ErrFlagParse as its cause and is never mistaken for a help request.
      EXPECT_TRUE(e.Is(ErrFlagParse));
      EXPECT_FALSE(e.Is(ErrHelp));
    }
    EXPECT_EQ(f.out.str(), c.message + "\n" + usage.str()) << "the complaint, then the usage";
  }
}

// The bad value appears in the message in escaped form: the quote becomes \" and the newline \n,
// so the complaint stays on one line.
TEST(FlagSet, ValueTextsAreQuoted) {
  Flags f;
  EXPECT_EQ(ErrorText([&] { f.set.Parse({"-count=a\"b\n"}); }),
            R"(invalid value "a\"b\n" for flag -count: parse error)");
}

// "-count 8" is applied before "-nope" fails, so the count keeps 8 and stays marked as set. Args
// holds what follows the failing flag.
TEST(FlagSet, FlagsBeforeAFailureKeepTheirValues) {
  Flags f;
  EXPECT_THROW_IS(f.set.Parse({"-count", "8", "-nope", "rest"}), ErrFlagParse);
  EXPECT_EQ(*f.count, 8);
  EXPECT_TRUE(f.set.IsSet("count"));
  EXPECT_EQ(f.set.Args(), Args{"rest"});
}

// Pins the sentinel texts, since FlagError messages embed the value reasons, e.g. ": parse error".
TEST(FlagSet, Sentinels) {
  EXPECT_STREQ(ErrHelp.what(), "flag: help requested");
  EXPECT_STREQ(ErrFlagParse.what(), "flag: parse error");
  EXPECT_STREQ(ErrFlagValueSyntax.what(), "parse error");
  EXPECT_STREQ(ErrFlagValueRange.what(), "value out of range");
}

// A small set whose help text is pinned byte for byte.
class UsageTest : public ::testing::Test {
 protected:
  // Flags are registered out of order to show that usage sorts them by name. The set covers the
  // cases where a default is left out because it prints as its kind's zero value: the empty
  // string, int 0, false, zero duration, and an unset OptionalBool whose String() is empty.
  UsageTest() {
    set_.SetOutput(out_);
    set_.String("listen", "127.0.0.1:8391", "address for the HTTP listener");
    set_.String("config", "", "boot YAML file (default <data-dir>/config.yaml)");
    set_.String("q", "say \"hi\"", "a one-letter string");
    set_.Int("retain-days", 7, "days of retained logs to keep");
    set_.Int("max-open", 0, "most tenants open at once;\nnegative derives it");
    set_.Bool("portal", true, "serve the web portal");
    set_.Bool("control-schema", false, "print the schema version and exit");
    set_.Bool("v", false, "verbose");
    set_.DurationFlag("tick-interval", Duration::zero(), "override every tick cadence");
    set_.DurationFlag("grace", minutes(90), "how long to wait");
    set_.Var(std::make_unique<OptionalBool>(), "log-reset-tokens", "log reset tokens");
  }

  std::ostringstream out_;
  FlagSet set_{"vigilnest"};
};

// Note the two-line help of max-open: each line is indented with "    \t". Also "-v\tverbose"
// keeps a one-letter boolean's help on its own line, and a 90-minute default is shown as 1h30m0s.
constexpr char kWantUsage[] =
    "Usage of vigilnest:\n"
    "  -config string\n"
    "    \tboot YAML file (default <data-dir>/config.yaml)\n"
    "  -control-schema\n"
    "    \tprint the schema version and exit\n"
    "  -grace duration\n"
    "    \thow long to wait (default 1h30m0s)\n"
    "  -listen string\n"
    "    \taddress for the HTTP listener (default \"127.0.0.1:8391\")\n"
    "  -log-reset-tokens\n"
    "    \tlog reset tokens\n"
    "  -max-open int\n"
    "    \tmost tenants open at once;\n"
    "    \tnegative derives it\n"
    "  -portal\n"
    "    \tserve the web portal (default true)\n"
    "  -q string\n"
    "    \ta one-letter string (default \"say \\\"hi\\\"\")\n"
    "  -retain-days int\n"
    "    \tdays of retained logs to keep (default 7)\n"
    "  -tick-interval duration\n"
    "    \toverride every tick cadence\n"
    "  -v\tverbose\n";

TEST_F(UsageTest, PrintUsage) {
  EXPECT_EQ(set_.Name(), "vigilnest");
  set_.PrintUsage();
  EXPECT_EQ(out_.str(), kWantUsage);
}

TEST_F(UsageTest, HelpRequests) {
  // "--help=1" counts as a help request too, since the name alone decides it.
  for (const char* arg : {"-h", "-help", "--h", "--help", "--help=1"}) {
    SCOPED_TRACE(arg);
    // Clears the shared stream so each request is compared with exactly one usage block.
    out_.str("");
    // The help flag comes after a valid flag and before an undefined one, showing that parsing
    // stops at the help request before it reaches -nope.
    EXPECT_THROW_IS(set_.Parse({"-portal=false", arg, "-nope"}), ErrHelp);
    EXPECT_EQ(out_.str(), kWantUsage) << "usage only, no complaint";
  }
}

// Once "h" and "help" are defined, they parse as their own kinds: bare -h sets the boolean, and
// --help takes the next argument.
TEST(FlagSet, HelpIsAnOrdinaryFlagWhenDefined) {
  FlagSet set("prog");
  std::ostringstream out;
  set.SetOutput(out);
  bool* h = set.Bool("h", false, "host mode");
  std::string* help = set.String("help", "", "a topic");
  set.Parse({"-h", "--help", "flags"});
  EXPECT_TRUE(*h);
  EXPECT_EQ(*help, "flags");
  EXPECT_EQ(out.str(), "");
}

// An empty program name drops the "of <name>" part; with no flags, that header is the whole
// output.
TEST(FlagSet, UsageWithoutProgramName) {
  FlagSet set("");
  std::ostringstream out;
  set.SetOutput(out);
  set.PrintUsage();
  EXPECT_EQ(out.str(), "Usage:\n");
}

// A redefinition names the program, and a malformed name is quoted; each is thrown at registration
// time, before any Parse.
TEST(FlagSet, RegistrationErrors) {
  FlagSet set("prog");
  set.String("name", "", "");
  EXPECT_THROW_MSG(set.Int("name", 0, ""), "prog flag redefined: name");
  EXPECT_THROW_MSG(set.Bool("-x", false, ""), R"(flag "-x" begins with - or is empty)");
  EXPECT_THROW_MSG(set.Bool("", false, ""), R"(flag "" begins with - or is empty)");
  EXPECT_THROW_MSG(set.String("a=b", "", ""), R"(flag "a=b" contains =)");
}

// Lookup hands out the very value behind *f.wait, so a Set through it changes what the fixture
// pointer reads.
TEST(FlagSet, LookupAndIsSet) {
  Flags f;
  EXPECT_EQ(f.set.Lookup("missing"), nullptr);
  FlagValue* wait = f.set.Lookup("wait");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->String(), "1s");
  EXPECT_EQ(wait->TypeName(), "duration");
  EXPECT_FALSE(wait->IsBoolFlag());
  wait->Set("2m");
  EXPECT_EQ(*f.wait, minutes(2));
  // IsSet reflects only the command line, so a direct Set through Lookup leaves it false.
  EXPECT_FALSE(f.set.IsSet("wait")) << "only the command line counts";
  EXPECT_FALSE(f.set.IsSet("missing"));
  EXPECT_EQ(f.set.Lookup("verbose")->TypeName(), "");
  EXPECT_TRUE(f.set.Lookup("verbose")->IsBoolFlag());
  EXPECT_EQ(f.set.Lookup("count")->TypeName(), "int");
  EXPECT_EQ(f.set.Lookup("name")->TypeName(), "string");
}

// A custom value: a comma-separated list that rejects empty items.
class ListValue : public FlagValue {
 public:
  // Holds a pointer to the caller's vector; that vector must outlive the set, as `items` does in
  // CustomValue.
  explicit ListValue(std::vector<std::string>* items) : items_(items) {}
  std::string String() const override {
    std::string s;
    // Joins items with commas, e.g. {"a", "b"} gives "a,b".
    for (const std::string& i : *items_) s += (s.empty() ? "" : ",") + i;
    return s;
  }
  void Set(std::string_view text) override {
    // A plain Error; its text follows "for flag -item: " in the complaint.
    if (text.empty()) throw Error("empty item");
    items_->emplace_back(text);
  }

 private:
  std::vector<std::string>* items_;
};

// Repeated -item flags append to the list instead of keeping only the last, since ListValue::Set
// appends. Usage shows "value" as the type, the FlagValue default, and "a" as the default because
// the list starts with {"a"}.
TEST(FlagSet, CustomValue) {
  std::vector<std::string> items = {"a"};
  FlagSet set("prog");
  std::ostringstream out;
  set.SetOutput(out);
  set.Var(std::make_unique<ListValue>(&items), "item", "an item");
  set.PrintUsage();
  EXPECT_EQ(out.str(), "Usage of prog:\n  -item value\n    \tan item (default a)\n");
  set.Parse({"-item", "b", "--item=c"});
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
  // A second Parse on the same set still reports a rejected value normally.
  EXPECT_EQ(ErrorText([&] { set.Parse({"-item="}); }), R"(invalid value "" for flag -item: empty item)");
}

// `set` records whether the flag was given at all; `value` holds the parsed state when it was.
TEST(OptionalBool, States) {
  struct Case {
    Args args;
    bool set;
    bool value;
    std::string printed;
    Args rest;
  };
  const Case cases[] = {
      {{}, false, false, "", {}},
      {{"-reset"}, true, true, "true", {}},
      {{"--reset=true"}, true, true, "true", {}},
      {{"--reset=false"}, true, false, "false", {}},
      {{"--reset=0"}, true, false, "false", {}},
      {{"--reset=T"}, true, true, "true", {}},
      {{"--reset", "false"}, true, true, "true", {"false"}},  // never takes the next argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    FlagSet set("prog");
    auto owned = std::make_unique<OptionalBool>();
    // The raw pointer must be taken before the move, because Var takes ownership.
    OptionalBool* b = owned.get();
    set.Var(std::move(owned), "reset", "reset tokens");
    set.Parse(c.args);
    EXPECT_EQ(b->set, c.set);
    EXPECT_EQ(b->value, c.value);
    EXPECT_EQ(b->String(), c.printed);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

// A rejected text leaves the OptionalBool unset, both through Parse and through a direct Set.
TEST(OptionalBool, RejectsOtherTextsAndStaysUnset) {
  FlagSet set("prog");
  std::ostringstream out;
  set.SetOutput(out);
  auto owned = std::make_unique<OptionalBool>();
  OptionalBool* b = owned.get();
  set.Var(std::move(owned), "reset", "reset tokens");
  EXPECT_EQ(ErrorText([&] { set.Parse({"--reset=maybe"}); }),
            R"(invalid boolean value "maybe" for -reset: parse error)");
  EXPECT_FALSE(b->set);
  EXPECT_EQ(b->String(), "");
  EXPECT_THROW_IS(b->Set("yes"), ErrFlagValueSyntax);
  EXPECT_FALSE(b->set);
  EXPECT_TRUE(b->IsBoolFlag());
  EXPECT_EQ(b->TypeName(), "");
}

// Environment tests set and clear their own variables; names are unique to
// this file.
class EnvTest : public ::testing::Test {
 protected:
  // The name is unique to this file, so these tests cannot disturb other variables.
  static constexpr const char* kVar = "VN_BASE_FLAGS_TEST_VAR";
  // Clears the variable after every test so that no value reaches a later one.
  void TearDown() override { ::unsetenv(kVar); }
  // nullptr means unset, which tests a missing variable separately from an empty one; the 1 passed
  // to setenv overwrites any earlier value.
  void Set(const char* value) {
    if (value == nullptr) {
      ::unsetenv(kVar);
    } else {
      ::setenv(kVar, value, 1);
    }
  }
};

TEST_F(EnvTest, OptionalBoolFromEnv) {
  struct Case {
    const char* env;  // nullptr: unset
    bool set;
    bool value;
  };
  // Texts are not trimmed: " 1" is rejected and leaves the value unset, the same result as an
  // unset or empty variable.
  const Case cases[] = {
      {nullptr, false, false}, {"", false, false},    {"maybe", false, false}, {"yes", false, false},
      {"0", true, false},      {"false", true, false}, {"F", true, false},     {"1", true, true},
      {"true", true, true},    {"TRUE", true, true},   {" 1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Set(c.env);
    const OptionalBool b = NewOptionalBoolFromEnv(kVar);
    EXPECT_EQ(b.set, c.set);
    EXPECT_EQ(b.value, c.value);
  }
}

// "0" from the environment makes the value set and false; String() then returns "false" rather
// than the empty zero text, so usage shows "(default false)".
TEST_F(EnvTest, OptionalBoolFromEnvShowsAsDefault) {
  Set("0");
  FlagSet set("prog");
  std::ostringstream out;
  set.SetOutput(out);
  auto owned = std::make_unique<OptionalBool>(NewOptionalBoolFromEnv(kVar));
  OptionalBool* b = owned.get();
  set.Var(std::move(owned), "reset", "reset tokens");
  set.PrintUsage();
  EXPECT_EQ(out.str(), "Usage of prog:\n  -reset\n    \treset tokens (default false)\n");
  set.Parse({"-reset"});
  EXPECT_TRUE(b->set);
  EXPECT_TRUE(b->value) << "the flag overrides the environment";
}

TEST_F(EnvTest, EnvOr) {
  struct Case {
    const char* env;
    std::string want;
  };
  // Only unset and empty fall back; " " is returned unchanged.
  const Case cases[] = {{nullptr, "fallback"}, {"", "fallback"}, {"value", "value"}, {" ", " "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Set(c.env);
    EXPECT_EQ(EnvOr(kVar, "fallback"), c.want);
  }
}

TEST_F(EnvTest, EnvIntOr) {
  struct Case {
    const char* env;
    std::int64_t want;
  };
  // A fallback of -1 cannot be confused with a parsed value here. Both out-of-range and malformed
  // text fall back rather than fail.
  const Case cases[] = {
      {nullptr, -1}, {"", -1},   {"12", 12},          {"-5", -5},
      {"+5", 5},     {"0", 0},   {"x", -1},           {"1.5", -1},
      {" 3", -1},    {"3 ", -1}, {"0x10", -1},        {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Set(c.env);
    EXPECT_EQ(EnvIntOr(kVar, -1), c.want);
  }
}

TEST_F(EnvTest, EnvDurationOr) {
  struct Case {
    const char* env;
    Duration want;
  };
  // "5" without a unit falls back to the default, while a bare "0" parses as zero.
  const Case cases[] = {
      {nullptr, seconds(7)}, {"", seconds(7)},    {"soon", seconds(7)}, {"5", seconds(7)},
      {"0", Duration::zero()}, {"1h30m", minutes(90)}, {"-1s", seconds(-1)}, {"250ms", milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    Set(c.env);
    EXPECT_EQ(EnvDurationOr(kVar, seconds(7)).count(), c.want.count());
  }
}

}  // namespace
}  // namespace vn::base
