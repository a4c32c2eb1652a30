// Tests of expression values: number reading, exact number comparison and
// deep equality across computed and borrowed values.
#include "lang/expr_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "request/json.h"

namespace kestrum::lang::expr {
namespace {

// "int N", "float F" (shortest form) or "none".
std::string Describe(const std::optional<Num>& n) {
  if (!n) return "none";
  // The shortest double form shows whether the integer or the double path read the text, e.g. "int
  // 7" against "float 1".
  return (n->is_int ? "int " : "float ") + FormatNum(*n);
}

// Covers the int64 limits, the step to doubles just past them, exponents that overflow or
// underflow, and texts the grammar rejects although a looser reader might take them.
TEST(ExprValueTest, ParseNumber) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"0", "int 0"},
      {"-0", "int 0"},
      {"42", "int 42"},
      {"007", "int 7"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      // Integers beyond 64 bits are read as doubles.
      {"9223372036854775808", "float 9223372036854776000"},
      {"-9223372036854775809", "float -9223372036854776000"},
      {"1.0", "float 1"},
      {"1.50", "float 1.5"},
      {"2e3", "float 2000"},
      {"1E+3", "float 1000"},
      {"-2.5e-3", "float -0.0025"},
      {"1e400", "float +Inf"},
      {"-1e400", "float -Inf"},
      {"1e-400", "float 0"},
      {"", "none"},
      {"-", "none"},
      {"+1", "none"},
      {"1.", "none"},
      {".5", "none"},
      {"1e", "none"},
      {"1e+", "none"},
      {" 1", "none"},
      {"1 ", "none"},
      {"0x10", "none"},
      {"inf", "none"},
      {"nan", "none"},
      {"1_000", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ParseNumber(c.input)), c.want) << c.input;
  }
}

// 9007199254740993 is 2^53 + 1, which no double holds; comparing through AsDouble would round it
// to 2^53 and report equivalent, so the case checks the truncating path instead.
TEST(ExprValueTest, CompareNumIsExact) {
  const double nan = std::nan("");
  struct {
    Num a;
    Num b;
    std::partial_ordering want;
  } cases[] = {
      {Num::Int(1), Num::Float(1.0), std::partial_ordering::equivalent},
      {Num::Int(1), Num::Float(1.5), std::partial_ordering::less},
      {Num::Float(1.5), Num::Int(1), std::partial_ordering::greater},
      {Num::Int(-2), Num::Float(-2.5), std::partial_ordering::greater},
      {Num::Int(-3), Num::Float(-2.5), std::partial_ordering::less},
      {Num::Int(-2), Num::Float(-2.0), std::partial_ordering::equivalent},
      // Integers that doubles cannot hold are not rounded.
      {Num::Int(9007199254740993), Num::Float(9007199254740992.0),
       std::partial_ordering::greater},
      {Num::Int(INT64_MAX), Num::Float(9223372036854775808.0),
       std::partial_ordering::less},
      {Num::Int(INT64_MIN), Num::Float(-9223372036854775808.0),
       std::partial_ordering::equivalent},
      {Num::Int(INT64_MIN), Num::Float(-1e300), std::partial_ordering::greater},
      {Num::Int(0), Num::Float(-0.0), std::partial_ordering::equivalent},
      {Num::Int(5), Num::Float(nan), std::partial_ordering::unordered},
      {Num::Float(nan), Num::Float(nan), std::partial_ordering::unordered},
      {Num::Float(INFINITY), Num::Int(INT64_MAX),
       std::partial_ordering::greater},
      {Num::Int(2), Num::Int(3), std::partial_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(CompareNum(c.a, c.b) == c.want)
        << FormatNum(c.a) << " vs " << FormatNum(c.b);
  }
}

// Builds the same structure once by decoding JSON (borrowed, numbers kept as text such as "1.50")
// and once from owned Values, then compares both ways round.
TEST(ExprValueTest, EqualAcrossRepresentations) {
  base::Result<request::DynamicValue> doc = request::DecodeJSON(
      R"({"n": 1.50, "list": [1, "a", {"k": [true, null]}], "m": {}})");
  ASSERT_TRUE(doc.ok());
  // The shared pointer owns the decoded document; Borrow of its root map yields a MapRef that
  // holds this owner.
  auto owner = std::make_shared<const request::DynamicValue>(std::move(*doc));
  Value borrowed = Value::Borrow(owner, *owner);
  Value inner = Value::Dict({{"k", Value::List({Value::Bool(true), Value()})}});
  Value computed = Value::Dict({
      {"n", Value::Float(1.5)},
      {"list", Value::List({Value::Float(1.0), Value::String("a"), inner})},
      {"m", Value::Dict({})},
  });
  EXPECT_TRUE(Equal(borrowed, computed));
  EXPECT_TRUE(Equal(computed, borrowed));

  // Differs only in the third list element, an empty dict against {"k": [...]}, so the map sizes
  // already differ.
  Value other = Value::Dict({
      {"n", Value::Float(1.5)},
      {"list",
       Value::List({Value::Int(1), Value::String("a"), Value::Dict({})})},
      {"m", Value::Dict({})},
  });
  EXPECT_FALSE(Equal(borrowed, other));
  EXPECT_FALSE(Equal(Value::Int(1), Value::String("1")));
  EXPECT_FALSE(Equal(Value(), Value::Bool(false)));
  // An unset map has no keys, like an empty one.
  request::ValueMap unset;
  // A null owner suffices because `unset` outlives the comparison; a default ValueMap reports size
  // 0.
  EXPECT_TRUE(Equal(Value::BorrowMap(nullptr, unset), Value::Dict({})));

  // Borrowed parts keep their owner alive after the whole is gone.
  Value list = *borrowed.Find("list");
  // After the root Value and the local owner are dropped, only the Ref inside `list` keeps the
  // document alive; At and Find pass that owner on to their results.
  borrowed = Value();
  owner.reset();
  EXPECT_EQ(list.At(2).Find("k")->size(), 2u);
  EXPECT_EQ(list.At(1).str(), "a");
}

}  // namespace
}  // namespace kestrum::lang::expr
