// Row, Rows and ExecResult: what a statement gives back. Results are read
// completely before the statement returns, so a Rows holds no connection and
// may outlive the transaction or handle that produced it.
//
//   dialect::Rows rows = tx.Query("SELECT id, name, muted_until FROM rules WHERE project = ?", {project});
//   for (const dialect::Row& r : rows) {
//     std::string id = r.Text("id");
//     std::optional<int64_t> until = r.OptInt(2);
//   }
//
// Getters convert like this (anything else throws ErrColumnType):
//   Int:    integer; a double with no fraction; a text holding a base-10 integer
//   Double: double; integer; a text holding a number
//   Text:   text; blob (its bytes); integer and double (decimal form)
//   Blob:   blob; text (its bytes)
//   Bool:   Int() != 0
// NULL converts to nothing: the Opt* getters answer std::nullopt for it, the
// plain getters throw ErrColumnType.
//
// Thread-safety: immutable after construction; share freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dialect/value.h"

namespace vn::dialect {

// "dialect: column value cannot be read as the requested type", wrapped with
// the column's name.
extern const base::Error ErrColumnType;
// "dialect: no such column in result", wrapped with the requested name or
// index.
extern const base::Error ErrNoColumn;

// The outcome of a statement that returns no rows.
struct ExecResult {
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t rows_affected = 0;
  // SQLite: the rowid of the last inserted row on this connection.
  // PostgreSQL: always 0; use a RETURNING clause instead.
  std::int64_t last_insert_id = 0;
};

class Row {
 public:
  // `columns` is shared by every row of one result; `values` has one entry
  // per column.
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& Columns() const noexcept { return *columns_; }

  // The raw value, by position or by column name (first match). Throws
  // ErrNoColumn.
  const Value& At(std::size_t index) const;
  const Value& At(std::string_view name) const;

  bool IsNull(std::size_t index) const { return At(index).IsNull(); }
  bool IsNull(std::string_view name) const { return At(name).IsNull(); }

  std::int64_t Int(std::size_t index) const;
  std::int64_t Int(std::string_view name) const;
  double Double(std::size_t index) const;
  double Double(std::string_view name) const;
  std::string Text(std::size_t index) const;
  std::string Text(std::string_view name) const;
  Bytes Blob(std::size_t index) const;
  Bytes Blob(std::string_view name) const;
  bool Bool(std::size_t index) const { return Int(index) != 0; }
  bool Bool(std::string_view name) const { return Int(name) != 0; }

  std::optional<std::int64_t> OptInt(std::size_t index) const;
  std::optional<std::int64_t> OptInt(std::string_view name) const;
  std::optional<double> OptDouble(std::size_t index) const;
  std::optional<double> OptDouble(std::string_view name) const;
  std::optional<std::string> OptText(std::size_t index) const;
  std::optional<std::string> OptText(std::string_view name) const;
  std::optional<Bytes> OptBlob(std::size_t index) const;
  std::optional<Bytes> OptBlob(std::string_view name) const;
  std::optional<bool> OptBool(std::size_t index) const;
  std::optional<bool> OptBool(std::string_view name) const;

 private:
  std::size_t IndexOf(std::string_view name) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A complete result: column names and every row, in the order the engine
// returned them.
class Rows {
 public:
  using const_iterator = std::vector<Row>::const_iterator;

  Rows() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  explicit Rows(std::vector<std::string> columns)
      : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))) {}

  // Appends a row; `values` has one entry per column (asserted).
  void Append(std::vector<Value> values);

  const std::vector<std::string>& Columns() const noexcept { return *columns_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  const Row& front() const { return rows_.front(); }
  const_iterator begin() const noexcept { return rows_.begin(); }
  const_iterator end() const noexcept { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

}  // namespace vn::dialect
