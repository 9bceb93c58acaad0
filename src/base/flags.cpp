/*
 * Defines and parses command-line flags. Each typed definer wraps a default in a FlagValue, and
 * Register records it in flags_ with its String() as the default text. The definer returns a
 * pointer into that value, which Parse overwrites later. Parse copies the arguments, consumes
 * flags through ParseOne until a non-flag, "--" or the end, and leaves the rest in args_. Failures
 * go through Fail, which prints the message and usage to out_ and throws a FlagError chained to
 * ErrFlagParse. An undefined "-h" or "-help" prints usage and throws ErrHelp instead.
 */
#include "base/flags.h"

#include <iostream>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/flags_internal.h"
#include "base/format.h"

namespace vn::base {

const Error ErrHelp = Error::Sentinel("flag: help requested");
const Error ErrFlagParse = Error::Sentinel("flag: parse error");
const Error ErrFlagValueSyntax = Error::Sentinel("parse error");
const Error ErrFlagValueRange = Error::Sentinel("value out of range");

FlagError::FlagError(Kind kind, std::string flag, std::string message)
    : Error(std::move(message), ErrFlagParse.Clone()), kind_(kind), flag_(std::move(flag)) {}

struct FlagSet::Flag {
  std::unique_ptr<FlagValue> value;
  std::string usage;
  std::string def;     // String() at registration
  bool quote_default;  // string flags show their default quoted
  bool given = false;  // set on the command line
};

FlagSet::FlagSet(std::string program_name) : name_(std::move(program_name)), out_(&std::cerr) {}

FlagSet::~FlagSet() = default;

void FlagSet::Register(std::unique_ptr<FlagValue> value, std::string name, std::string usage, bool quote_default) {
  // A name starting with '-' or holding '=' could never be reached, since ParseOne rejects a
  // leading '-' after the dashes and splits at the first '='.
  if (name.empty() || name[0] == '-') throw Errorf("flag {} begins with - or is empty", Quote(name));
  if (name.find('=') != std::string::npos) throw Errorf("flag {} contains =", Quote(name));
  if (flags_.count(name) != 0) throw Errorf("{} flag redefined: {}", name_, name);
  auto flag = std::make_unique<Flag>();
  // Read before the move, which leaves value null.
  flag->def = value->String();
  flag->value = std::move(value);
  flag->usage = std::move(usage);
  flag->quote_default = quote_default;
  flags_.emplace(std::move(name), std::move(flag));
}

template <class V, class T>
T* FlagSet::Define(std::string name, T def, std::string usage) {
  auto value = std::make_unique<V>(std::move(def));
  // Taken before the move: only the owning unique_ptr moves, the value object stays put, so the
  // pointer stays valid for the FlagSet's life.
  T* ptr = value->Get();
  Register(std::move(value), std::move(name), std::move(usage), std::is_same_v<V, internal::StringValue>);
  return ptr;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  return Define<internal::StringValue>(std::move(name), std::move(def), std::move(usage));
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  return Define<internal::IntValue>(std::move(name), def, std::move(usage));
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Define<internal::BoolValue>(std::move(name), def, std::move(usage));
}

Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  return Define<internal::DurationValue>(std::move(name), def, std::move(usage));
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  Register(std::move(value), std::move(name), std::move(usage), false);
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

FlagValue* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second->value.get();
}

void FlagSet::SetOutput(std::ostream& out) { out_ = &out; }

void FlagSet::PrintUsage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    const std::string type = flag->value->TypeName();
    if (!type.empty()) line += " " + type;
    // A one-letter boolean is common enough to keep on one line; the four
    // spaces before the tab align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default equal to the value type's ZeroString() is not shown.
    if (flag->def != flag->value->ZeroString()) {
      line += " (default " + (flag->quote_default ? Quote(flag->def) : flag->def) + ")";
    }
    text += line + "\n";
  }
  *out_ << text << std::flush;
}

void FlagSet::Fail(FlagError err) const {
  *out_ << err.what() << "\n";
  PrintUsage();
  throw err;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  std::size_t pos = 0;
  try {
    while (ParseOne(&pos)) {
    }
  } catch (...) {
    // On failure too, the consumed arguments are dropped so args_ holds what was left. A flag
    // whose value failed is already counted, since ++*pos runs before Set.
    args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos));
    throw;
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool FlagSet::ParseOne(std::size_t* pos) {
  if (*pos >= args_.size()) return false;
  const std::string arg = args_[*pos];
  // A lone "-" or an argument without a leading dash ends the flags and stays in args_.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*pos;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects forms such as "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    Fail(FlagError(FlagError::Kind::kBadSyntax, arg, fmt::format("bad flag syntax: {}", arg)));
  }
  ++*pos;

  std::optional<std::string> value;
  // Only the first '=' splits, so "-a=b=c" gives flag a the value "b=c".
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup fails, so a defined "h" or "help" flag is parsed normally.
    if (name == "help" || name == "h") {
      PrintUsage();
      throw ErrHelp;
    }
    Fail(FlagError(FlagError::Kind::kUndefined, name, fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& flag = *it->second;

  // Set's reason goes into the flag line; a custom value may throw any
  // exception, but running out of memory is not a bad command line.
  auto set = [&](std::string_view text, auto&& complain) {
    try {
      flag.value->Set(text);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // Fail throws, so on a bad value given stays false and parsing stops here.
      Fail(FlagError(FlagError::Kind::kInvalidValue, name, complain(e.what())));
    }
  };
  // A boolean flag never takes the next argument: in "-v false", v becomes true and "false" ends
  // the flags, staying in args_.
  if (flag.value->IsBoolFlag()) {
    if (value) {
      set(*value, [&](const char* why) {
        return fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, why);
      });
    } else {
      set("true", [&](const char* why) { return fmt::format("invalid boolean flag {}: {}", name, why); });
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!value && *pos < args_.size()) value = args_[(*pos)++];
    if (!value) {
      Fail(FlagError(FlagError::Kind::kNeedsArgument, name, fmt::format("flag needs an argument: -{}", name)));
    }
    set(*value, [&](const char* why) {
      return fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, why);
    });
  }
  // Set only after a successful Set; IsSet reports this, not whether the value differs from the
  // default.
  flag.given = true;
  return true;
}

}  // namespace vn::base
