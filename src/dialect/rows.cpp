/*
 * Implements typed reading of result rows. Four converters turn a Value into an int64, double,
 * string or byte vector, answering nullopt for NULL and throwing ErrColumnType for a value they
 * cannot read. Convert runs one converter on the value at an index and wraps its error with the
 * column name; Required builds on Convert and also turns NULL into an error. Each typed getter
 * taking a name resolves it through IndexOf and then calls its index form, so both kinds of lookup
 * share one conversion path.
 */
#include "dialect/rows.h"

#include <fmt/format.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/integer.h"

namespace vn::dialect {

// Every error thrown here wraps one of these two sentinels, so a caller can still tell which kind
// of failure it was after context has been added.
const base::Error ErrColumnType =
    base::Error::Sentinel("dialect: column value cannot be read as the requested type");
const base::Error ErrNoColumn = base::Error::Sentinel("dialect: no such column in result");

namespace {

// Each converter returns nullopt for NULL and throws ErrColumnType for a value
// that has no sensible reading as the target type.
std::optional<std::int64_t> ToInt(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return std::nullopt;
    case Value::Type::kInt:
      return v.int_value();
    case Value::Type::kDouble: {
      double d = v.double_value();
      // Only exact integers convert; the range check keeps the cast defined.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<std::int64_t>(d);
      }
      break;
    }
    case Value::Type::kText: {
      const std::string& s = v.text_value();
      // A text such as "-17" converts when ParseInteger accepts it; anything else falls through to
      // the throw.
      if (std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(s)) return *n;
      break;
    }
    case Value::Type::kBlob:
      break;
  }
  throw ErrColumnType;
}

std::optional<double> ToDouble(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return std::nullopt;
    case Value::Type::kInt:
      return static_cast<double>(v.int_value());
    case Value::Type::kDouble:
      return v.double_value();
    case Value::Type::kText: {
      const std::string& s = v.text_value();
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // from_chars skips no whitespace and takes no leading '+'. It must also consume the whole
      // string, so "2.5x" throws, and the empty check rejects "" explicitly.
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return d;
      break;
    }
    case Value::Type::kBlob:
      break;
  }
  throw ErrColumnType;
}

std::optional<std::string> ToText(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return std::nullopt;
    case Value::Type::kInt:
      return std::to_string(v.int_value());
    case Value::Type::kDouble:
      // fmt's "{}" prints the shortest form that reads back to the same double, so 2.5 gives
      // "2.5".
      return fmt::format("{}", v.double_value());
    case Value::Type::kText:
      return v.text_value();
    case Value::Type::kBlob:
      // The bytes are copied into the string unchanged, with no check of their encoding.
      return std::string(v.blob_value().begin(), v.blob_value().end());
  }
  throw ErrColumnType;
}

std::optional<Bytes> ToBlob(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return std::nullopt;
    case Value::Type::kText:
      return Bytes(v.text_value().begin(), v.text_value().end());
    case Value::Type::kBlob:
      return v.blob_value();
    case Value::Type::kInt:
    case Value::Type::kDouble:
      break;
  }
  throw ErrColumnType;
}

// Runs a converter and names the column in its error.
template <class Fn>
auto Convert(const Row& row, std::size_t index, Fn fn) -> decltype(fn(row.At(index))) {
  // Fetched outside the try, so an out-of-range index surfaces as ErrNoColumn with its index
  // rather than being rewrapped under a column name.
  const Value& v = row.At(index);
  try {
    return fn(v);
  } catch (const base::Error& e) {
    // This gives messages such as "column t: dialect: column value cannot be read as the requested
    // type".
    throw base::Wrapf(e, "column {}", row.Columns()[index]);
  }
}

template <class Fn>
auto Required(const Row& row, std::size_t index, Fn fn) {
  auto v = Convert(row, index, fn);
  // A NULL, which Convert answers as nullopt, becomes an ErrColumnType naming the column as NULL.
  if (!v.has_value()) throw base::Wrapf(ErrColumnType, "column {} is NULL", row.Columns()[index]);
  return *std::move(v);
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
  // Checked only in builds where assert is active; Rows::Append relies on this check.
  assert(columns_ != nullptr && columns_->size() == values_.size());
}

// A linear scan, so with duplicate names the first match wins. A missing name throws ErrNoColumn
// carrying that name.
std::size_t Row::IndexOf(std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == name) return i;
  }
  throw base::Wrapf(ErrNoColumn, "column {}", name);
}

const Value& Row::At(std::size_t index) const {
  if (index >= values_.size()) throw base::Wrapf(ErrNoColumn, "column index {}", index);
  return values_[index];
}

// IndexOf returns a position within the column list, which the constructor's rule makes as long as
// values_, so no second bounds check is done here.
const Value& Row::At(std::string_view name) const { return values_[IndexOf(name)]; }

std::int64_t Row::Int(std::size_t index) const { return Required(*this, index, ToInt); }
std::int64_t Row::Int(std::string_view name) const { return Int(IndexOf(name)); }
double Row::Double(std::size_t index) const { return Required(*this, index, ToDouble); }
double Row::Double(std::string_view name) const { return Double(IndexOf(name)); }
std::string Row::Text(std::size_t index) const { return Required(*this, index, ToText); }
std::string Row::Text(std::string_view name) const { return Text(IndexOf(name)); }
Bytes Row::Blob(std::size_t index) const { return Required(*this, index, ToBlob); }
Bytes Row::Blob(std::string_view name) const { return Blob(IndexOf(name)); }

std::optional<std::int64_t> Row::OptInt(std::size_t index) const { return Convert(*this, index, ToInt); }
std::optional<std::int64_t> Row::OptInt(std::string_view name) const { return OptInt(IndexOf(name)); }
std::optional<double> Row::OptDouble(std::size_t index) const { return Convert(*this, index, ToDouble); }
std::optional<double> Row::OptDouble(std::string_view name) const { return OptDouble(IndexOf(name)); }
std::optional<std::string> Row::OptText(std::size_t index) const { return Convert(*this, index, ToText); }
std::optional<std::string> Row::OptText(std::string_view name) const { return OptText(IndexOf(name)); }
std::optional<Bytes> Row::OptBlob(std::size_t index) const { return Convert(*this, index, ToBlob); }
std::optional<Bytes> Row::OptBlob(std::string_view name) const { return OptBlob(IndexOf(name)); }

std::optional<bool> Row::OptBool(std::size_t index) const {
  // Reading through OptInt means 0, 0.0 and the text "0" are false, and a text that is not an
  // integer throws.
  auto n = OptInt(index);
  if (!n.has_value()) return std::nullopt;
  return *n != 0;
}
std::optional<bool> Row::OptBool(std::string_view name) const { return OptBool(IndexOf(name)); }

// Every row shares this one columns_ pointer, so the column names are stored once per result.
void Rows::Append(std::vector<Value> values) { rows_.emplace_back(columns_, std::move(values)); }

}  // namespace vn::dialect
