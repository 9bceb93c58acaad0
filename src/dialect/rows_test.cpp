/*
 * Tests how Value converts its constructor arguments, and how Row's getters read a one-row sample
 * whose columns cover each Value type, a NULL, an integer held as text and a whole double. One
 * test covers successful reads by index and by name. Another checks that unreadable or missing
 * columns throw the right sentinel, with the column named in the message. The last checks that
 * rows stay readable after the Rows that made them is gone.
 */
#include "dialect/rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/errors.h"
#include "dialect/value.h"

namespace vn::dialect {
namespace {

TEST(ValueTest, ArgumentsConvert) {
  // A bool is stored as the integer 1 or 0, so it compares equal to that integer.
  EXPECT_EQ(Value(true), Value(std::int64_t{1}));
  EXPECT_EQ(Value(false), Value(std::int64_t{0}));
  EXPECT_EQ(Value(7).type(), Value::Type::kInt);
  EXPECT_EQ(Value(7u).int_value(), 7);
  EXPECT_EQ(Value(std::size_t{9}).int_value(), 9);
  EXPECT_EQ(Value(1.5).type(), Value::Type::kDouble);
  EXPECT_EQ(Value("x").text_value(), "x");
  EXPECT_EQ(Value(std::string_view("y")).text_value(), "y");
  EXPECT_EQ(Value(std::string("z")).text_value(), "z");
  // A null const char* and an empty optional both become NULL, while an optional holding a value
  // equals the bare value.
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_TRUE(Value(std::nullopt).IsNull());
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(std::optional<int>()).IsNull());
  EXPECT_EQ(Value(std::optional<int>(3)), Value(3));
  EXPECT_EQ(Value(std::optional<std::string>("s")), Value("s"));
  EXPECT_EQ(Value(std::optional<bool>(true)), Value(1));
  EXPECT_EQ(Value(Bytes{1, 2}).type(), Value::Type::kBlob);
}

// Each column targets one conversion path: "num_text" exercises Int's text parsing with "-17",
// "whole" exercises its exact-double case with 3.0, and "n" is the NULL.
Rows Sample() {
  Rows rows({"i", "d", "t", "b", "n", "num_text", "whole"});
  rows.Append({Value(42), Value(2.5), Value("hello"), Value(Bytes{'h', 'i'}), Value(), Value("-17"), Value(3.0)});
  return rows;
}

TEST(RowTest, ReadsByIndexAndName) {
  Rows rows = Sample();
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(r.Columns()[2], "t");
  EXPECT_EQ(r.Int(0), 42);
  EXPECT_EQ(r.Int("i"), 42);
  EXPECT_TRUE(r.Bool("i"));
  EXPECT_DOUBLE_EQ(r.Double("d"), 2.5);
  EXPECT_DOUBLE_EQ(r.Double("i"), 42.0);
  EXPECT_EQ(r.Text("t"), "hello");
  EXPECT_EQ(r.Text("i"), "42");
  EXPECT_EQ(r.Text("b"), "hi");
  EXPECT_EQ(r.Blob("t"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(r.Int("num_text"), -17);
  EXPECT_EQ(r.Int("whole"), 3);
  EXPECT_TRUE(r.IsNull("n"));
  EXPECT_FALSE(r.IsNull(0));
  EXPECT_EQ(r.OptInt("n"), std::nullopt);
  EXPECT_EQ(r.OptText("n"), std::nullopt);
  EXPECT_EQ(r.OptBool("n"), std::nullopt);
  EXPECT_EQ(r.OptDouble("n"), std::nullopt);
  EXPECT_EQ(r.OptBlob("n"), std::nullopt);
  EXPECT_EQ(r.OptInt("i"), 42);
  EXPECT_EQ(r.OptText("t"), "hello");
}

TEST(RowTest, RefusesWhatDoesNotConvert) {
  Rows rows = Sample();
  const Row& r = rows[0];
  // "t" holds "hello", "d" holds 2.5, which has a fraction, and "n" is NULL, which the plain
  // getters refuse.
  EXPECT_THROW_IS(r.Int("t"), ErrColumnType);
  EXPECT_THROW_IS(r.Int("d"), ErrColumnType);
  EXPECT_THROW_IS(r.Int("n"), ErrColumnType);
  EXPECT_THROW_IS(r.Blob("i"), ErrColumnType);
  // The wrapping text comes first, followed by the sentinel's message after a colon.
  EXPECT_THROW_MSG(r.Text("n"), "column n is NULL: dialect: column value cannot be read as the requested type");
  EXPECT_THROW_MSG(r.Int("t"), "column t: dialect: column value cannot be read as the requested type");
  EXPECT_THROW_IS(r.Int("missing"), ErrNoColumn);
  EXPECT_THROW_IS(r.At(99), ErrNoColumn);
  EXPECT_EQ(std::string(ErrNoColumn.what()), "dialect: no such column in result");
  EXPECT_EQ(std::string(ErrColumnType.what()), "dialect: column value cannot be read as the requested type");
}

TEST(RowTest, RowsOutliveTheirSource) {
  // Copies the Row out of a temporary Rows; the copy keeps the shared column list alive.
  Row copy = Sample()[0];
  EXPECT_EQ(copy.Text("t"), "hello");
  int n = 0;
  // The range-for keeps the temporary alive for the whole loop, and its single row adds 42.
  for (const Row& r : Sample()) n += static_cast<int>(r.Int(0));
  EXPECT_EQ(n, 42);
  // A default Rows still owns an empty column list, so Columns() has a vector to return.
  Rows empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.Columns().empty());
}

}  // namespace
}  // namespace vn::dialect
