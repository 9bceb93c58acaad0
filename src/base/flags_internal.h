// Module-only: the built-in flag values and the text parsers they share with
// the environment readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/flags.h"

namespace vn::base::internal {

// 1, t, T, TRUE, true, True -> true; 0, f, F, FALSE, false, False -> false;
// anything else -> nullopt.
std::optional<bool> ParseBool(std::string_view text);

enum class IntParse { kOk, kSyntax, kRange };
// Decimal digits with an optional leading "+" or "-", nothing else. Stores
// the value in *out only on kOk.
IntParse ParseInt64(std::string_view text, std::int64_t* out);

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string* Get() { return &v_; }
  std::string String() const override { return v_; }
  void Set(std::string_view text) override { v_ = std::string(text); }
  std::string TypeName() const override { return "string"; }

 private:
  std::string v_;
};

class IntValue final : public FlagValue {
 public:
  explicit IntValue(std::int64_t def) : v_(def) {}
  std::int64_t* Get() { return &v_; }
  std::string String() const override { return std::to_string(v_); }
  void Set(std::string_view text) override;
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  std::int64_t v_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  bool* Get() { return &v_; }
  std::string String() const override { return v_ ? "true" : "false"; }
  void Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool v_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(Duration def) : v_(def) {}
  Duration* Get() { return &v_; }
  std::string String() const override { return FormatDuration(v_); }
  void Set(std::string_view text) override;
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Duration v_;
};

}  // namespace vn::base::internal
