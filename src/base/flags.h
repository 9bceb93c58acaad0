// FlagSet: the command-line flag parser, and readers of settings from the
// environment.
//
//   vn::base::FlagSet set("vigilnest");
//   std::string* listen = set.String("listen", "127.0.0.1:8391", "address for the HTTP listener");
//   vn::base::Duration* tick = set.DurationFlag("tick-interval", {}, "background tick cadence");
//   set.Parse({"--listen=:9000", "-tick-interval", "1h30m"});   // *listen == ":9000"
//
// Syntax: a flag takes one or two leading dashes ("-name" and "--name" are
// the same flag) and a value either after "=" ("-name=value") or as the next
// argument ("-name value"). Boolean flags are set true by the bare name, or
// take "=value"; they never consume the next argument. Parsing stops at the
// first argument that is not a flag ("-" alone is not one) or after "--",
// which is consumed; the rest is Args().
//
// Errors are reported, not fatal: Parse prints the complaint and the usage on
// the set's output and throws, and the caller decides the exit status.
// A help request throws ErrHelp; every other failure throws a FlagError
// (which also satisfies Is(ErrFlagParse)).
//
// Thread-safety: a FlagSet and its values are used by one thread at a time
// (normally only during start-up). The env readers call getenv and must not
// race with setenv.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vn::base {

// "flag: help requested": -h, -help, --h or --help was given and no flag of
// that name is defined. The usage has been printed.
extern const Error ErrHelp;

// "flag: parse error": the cause of every FlagError, so that callers can
// tell a bad command line from a help request with Is().
extern const Error ErrFlagParse;

// "parse error": the reason a built-in flag value gives for text of the
// wrong form (as in: invalid value "x" for flag -n: parse error).
extern const Error ErrFlagValueSyntax;

// "value out of range": the reason an integer flag gives for a number that
// does not fit in 64 bits.
extern const Error ErrFlagValueRange;

// A command line that could not be parsed. Its text is exactly the line the
// parser printed, one of:
//   flag provided but not defined: -name
//   flag needs an argument: -name
//   invalid value "v" for flag -name: <reason>
//   invalid boolean value "v" for -name: <reason>
//   invalid boolean flag name: <reason>
//   bad flag syntax: <argument>
class FlagError : public Error {
 public:
  enum class Kind {
    kUndefined,      // no flag of that name (and not a help request)
    kNeedsArgument,  // a non-boolean flag was the last argument, with no "="
    kInvalidValue,   // the flag's Set rejected the text
    kBadSyntax,      // "---x", "-=x" or "--=x"
  };

  FlagError(Kind kind, std::string flag, std::string message);
  Kind GetKind() const noexcept { return kind_; }
  // The flag's name without dashes; the whole argument for kBadSyntax.
  const std::string& Flag() const noexcept { return flag_; }
  VN_ERROR_CLONE(FlagError)

 private:
  Kind kind_;
  std::string flag_;
};

// The value behind a flag. Built-in kinds come from FlagSet::String and
// friends; custom kinds derive from this and are registered with Var.
class FlagValue {
 public:
  virtual ~FlagValue() = default;

  // The current value as text (shown as the default in help output).
  virtual std::string String() const = 0;

  // Parses `text` and stores it. Throws Error (preferably ErrFlagValueSyntax
  // or ErrFlagValueRange) on text it rejects, leaving the value unchanged;
  // the parser puts the error's text after "invalid value ... : ".
  virtual void Set(std::string_view text) = 0;

  // True for flags that the bare name sets to "true" and that never take the
  // next argument as their value.
  virtual bool IsBoolFlag() const { return false; }

  // The word shown after the flag name in help ("string", "int",
  // "duration"); empty for boolean flags. Defaults to "value", or empty when
  // IsBoolFlag().
  virtual std::string TypeName() const { return IsBoolFlag() ? "" : "value"; }

  // String() of this kind's zero value; a default that prints the same is
  // left out of help output. Defaults to the empty text.
  virtual std::string ZeroString() const { return ""; }

 protected:
  FlagValue() = default;
  FlagValue(const FlagValue&) = default;
  FlagValue& operator=(const FlagValue&) = default;
};

class FlagSet {
 public:
  // `program_name` heads the usage ("Usage of <program_name>:").
  explicit FlagSet(std::string program_name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. Each defines a flag `name` (no dashes, no "=") with its
  // default and help text and returns a pointer to its value, owned by the
  // set and valid as long as the set. Throws Error when `name` is already
  // defined or is malformed: both are programming errors.
  std::string* String(std::string name, std::string def, std::string usage);
  // Decimal with optional sign, 64-bit.
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  // 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
  bool* Bool(std::string name, bool def, std::string usage);
  // Read by ParseDuration ("1h30m"), shown by FormatDuration.
  Duration* DurationFlag(std::string name, Duration def, std::string usage);
  // A custom value, taken over by the set; its String() now is the default
  // shown in help. Keep a raw pointer before the move to read it later.
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses `args` (without the program name). On success Args() holds what
  // follows the flags. On failure prints the complaint (except for a help
  // request) and the usage on the output, and throws ErrHelp or a FlagError;
  // flags before the failing one keep the values they were given.
  void Parse(const std::vector<std::string>& args);

  // The arguments left after the flags (empty before Parse).
  const std::vector<std::string>& Args() const { return args_; }

  // True when the flag `name` was given on the command line (whatever its
  // value).
  bool IsSet(std::string_view name) const;

  // The value of flag `name`, or nullptr when none is defined. Owned by the
  // set.
  FlagValue* Lookup(std::string_view name);

  // Where complaints and usage go (default std::cerr). `out` must outlive
  // the set or the next SetOutput.
  void SetOutput(std::ostream& out);

  // Writes "Usage of <program>:" and every flag, sorted by name: a line
  // "  -name type" (the type left out for boolean flags; a one-letter
  // boolean keeps its help on that line after a tab), then "    \t" and the
  // help text, followed by " (default <value>)" unless the default is the
  // zero value of its kind. String defaults are quoted by Quote.
  void PrintUsage() const;

  std::string Name() const { return name_; }

 private:
  struct Flag;

  template <class V, class T>
  T* Define(std::string name, T def, std::string usage);
  void Register(std::unique_ptr<FlagValue> value, std::string name, std::string usage, bool quote_default);
  // Parses the flag at args_[*pos], advancing *pos past what it consumes;
  // false when the flags have ended.
  bool ParseOne(std::size_t* pos);
  // Prints `err` and the usage, then throws it.
  [[noreturn]] void Fail(FlagError err) const;

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

// A boolean flag that also knows whether it was given: unset, true or
// false. The bare flag means true. String() is empty while unset, else
// "true" or "false".
//
//   auto v = std::make_unique<OptionalBool>(NewOptionalBoolFromEnv("VIGILNEST_LOG_RESET_TOKENS"));
//   OptionalBool* reset = v.get();
//   set.Var(std::move(v), "log-reset-tokens", "...");
//   ...  if (reset->set) use(reset->value);
struct OptionalBool : public FlagValue {
  bool value = false;  // meaningful only when `set`
  bool set = false;    // given on the command line or by the environment

  std::string String() const override;
  // Accepts the boolean texts of FlagSet::Bool; throws ErrFlagValueSyntax
  // otherwise, leaving the state unchanged.
  void Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
};

// An OptionalBool set from the environment variable `var` when its value
// parses as a boolean; unset when the variable is missing or does not parse.
OptionalBool NewOptionalBoolFromEnv(const char* var);

// The variable `name`, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, std::string fallback);

// The variable `name` as a decimal 64-bit integer (optional sign), or
// `fallback` when it is unset, empty or does not parse.
std::int64_t EnvIntOr(const char* name, std::int64_t fallback);

// The variable `name` read by ParseDuration, or `fallback` when it is unset,
// empty or does not parse.
Duration EnvDurationOr(const char* name, Duration fallback);

}  // namespace vn::base
