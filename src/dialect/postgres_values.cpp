// Values crossing to and from libpq: statement arguments as parameters and
// result cells as engine-neutral values.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "base/integer.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect::internal {
namespace {

// Type OIDs of the server's built-in types (pg_type.dat), fixed across
// versions.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// One cell in the engine-neutral form: integers of every width as int64,
// floating and numeric as double, bytea as a blob, booleans as 1 or 0, and
// every other type as its text.
Value Cell(const PGresult* res, int row, int col, Oid type) {
  if (PQgetisnull(res, row, col) != 0) return Value();
  const char* s = PQgetvalue(res, row, col);
  const auto len = static_cast<std::size_t>(PQgetlength(res, row, col));
  switch (type) {
    case kBoolOid:
      return Value(std::int64_t{len > 0 && s[0] == 't' ? 1 : 0});
    case kInt8Oid:
    case kInt4Oid:
    case kInt2Oid:
    case kOidOid: {
      if (std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(std::string_view(s, len))) return Value(*n);
      break;
    }
    case kFloat8Oid:
    case kFloat4Oid:
    case kNumericOid: {
      double d = 0;
      auto [end, ec] = std::from_chars(s, s + len, d);
      if (ec == std::errc() && end == s + len) return Value(d);
      break;  // a numeric past double's range stays text
    }
    case kByteaOid: {
      std::size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s), &n);
      if (raw == nullptr) throw std::bad_alloc();
      Bytes out(raw, raw + n);
      PQfreemem(raw);
      return Value(std::move(out));
    }
    default:
      break;
  }
  return Value(std::string(s, len));
}

}  // namespace

Rows ReadPgRows(const PGresult* res, std::size_t max_rows) {
  const int ncols = PQnfields(res);
  std::vector<std::string> names;
  std::vector<Oid> types;
  names.reserve(static_cast<std::size_t>(ncols));
  types.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    names.emplace_back(PQfname(res, c));
    types.push_back(PQftype(res, c));
  }
  Rows rows(std::move(names));
  int nrows = PQntuples(res);
  if (max_rows != 0 && static_cast<std::size_t>(nrows) > max_rows) nrows = static_cast<int>(max_rows);
  for (int r = 0; r < nrows; ++r) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) values.push_back(Cell(res, r, c, types[static_cast<std::size_t>(c)]));
    rows.Append(std::move(values));
  }
  return rows;
}

PgParams::PgParams(std::span<const Value> args) {
  const std::size_t n = args.size();
  scratch_.reserve(n);
  values_.resize(n, nullptr);
  lengths_.resize(n, 0);
  formats_.resize(n, 0);
  types_.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = args[i];
    switch (v.type()) {
      case Value::Type::kNull:
        break;
      case Value::Type::kInt:
        // Type left to the server (0): it reads the text as whatever the
        // statement needs there, an integer, a number or a text.
        values_[i] = Keep(std::to_string(v.int_value()));
        break;
      case Value::Type::kDouble:
        values_[i] = Keep(DoubleText(v.double_value()));
        break;
      case Value::Type::kText: {
        const std::string& s = v.text_value();
        values_[i] = s.c_str();
        if (s.find('\0') != std::string::npos) {
          // Text parameters end at the first NUL; sent whole, the server
          // refuses the byte itself instead of storing a cut text.
          lengths_[i] = static_cast<int>(s.size());
          formats_[i] = 1;
          types_[i] = kTextOid;
        }
        break;
      }
      case Value::Type::kBlob: {
        const Bytes& b = v.blob_value();
        static const char kEmpty = 0;
        values_[i] = b.empty() ? &kEmpty : reinterpret_cast<const char*>(b.data());
        lengths_[i] = static_cast<int>(b.size());
        formats_[i] = 1;
        types_[i] = kByteaOid;
        break;
      }
    }
  }
}

std::string PgParams::DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Shortest text that reads back as the same double.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

const char* PgParams::Keep(std::string s) {
  scratch_.push_back(std::move(s));
  return scratch_.back().c_str();
}

}  // namespace vn::dialect::internal
