/*
 * Pins down the script language's operators on mixed value kinds, where the results differ from
 * plain C++. Binary operators run from tables: each row names an operator, two operands and the
 * expected value, and one helper compares the outcome. Failure is an ordinary result here, with
 * nil standing both for false and for an operation that has no answer. Negation and the float to
 * integer conversion take a single operand and are tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "script/int_math.hpp"
#include "script/variant.hpp"

namespace velk {
namespace {

using Op = std::function<Variant(Variant, const Variant&)>;

Variant I(int32_t v) { return Variant::from_int(v); }
Variant F(float v) { return Variant::from_float(v); }
Variant S(const char* v) { return Variant::string(v); }
// Builds text of a different kind from S, so rows can mix the two: they compare equal by content,
// and joining them gives the kind S makes.
Variant C(const char* v) { return Variant::const_string(v, 4); }
const Variant kNil = Variant::nil();
const Variant kTrue = Variant::truth();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// One table row; expected also fixes the kind, so an integer 1 does not satisfy a row that wants
// 1.0.
struct Case {
  const char* name;
  Op op;
  Variant a;
  Variant b;
  Variant expected;
};

// Same kind and, for numbers, the same bits (so -0.0 and NaN are told apart).
void expect_same(const Variant& got, const Variant& want, const char* name) {
  // The kinds must match before as_float() is called on both sides. A fatal assertion in a helper
  // leaves only the helper, so the remaining rows still run.
  ASSERT_EQ(got.kind(), want.kind()) << name << ": got " << got.debug();
  if (got.is_float()) {
    // NaN is unequal to itself, so it needs its own check; its sign is not compared here.
    if (std::isnan(want.as_float())) {
      EXPECT_TRUE(std::isnan(got.as_float())) << name;
    } else {
      EXPECT_EQ(got.as_float(), want.as_float()) << name;
      // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
      EXPECT_EQ(std::signbit(got.as_float()), std::signbit(want.as_float())) << name;
    }
  } else {
    EXPECT_EQ(got.debug(), want.debug()) << name;
  }
}

TEST(Operators, Arithmetic) {
  // Integer overflow wraps: 65536 * 65536 is 2^32, whose low 32 bits are 0. Division gives nil for
  // a zero divisor, for the minimum divided by -1 and for an infinite or NaN dividend, yet a
  // finite quotient too large for a float becomes infinity. Operand order matters in mixed sums:
  // 0.5 + 16777217 first rounds the integer to 16777216 and stays there, while 16777217 + 0.5 is
  // summed exactly as 16777217.5 and then rounds to 16777218.
  const std::vector<Case> cases = {
      {"int add wraps", Variant::add, I(kMax), I(1), I(kMin)},
      {"int sub wraps", Variant::sub, I(kMin), I(1), I(kMax)},
      {"int mul wraps", Variant::mul, I(kMin), I(-1), I(kMin)},
      {"int mul low bits", Variant::mul, I(65536), I(65536), I(0)},
      {"div truncates", Variant::div, I(7), I(2), I(3)},
      {"div truncates negative", Variant::div, I(-7), I(2), I(-3)},
      {"div by zero", Variant::div, I(7), I(0), kNil},
      {"div min by -1", Variant::div, I(kMin), I(-1), kNil},
      {"rem sign of a", Variant::rem, I(-7), I(2), I(-1)},
      {"rem positive", Variant::rem, I(7), I(-2), I(1)},
      {"rem by zero", Variant::rem, I(7), I(0), kNil},
      {"rem min by -1", Variant::rem, I(kMin), I(-1), kNil},
      {"rem float", Variant::rem, F(7.5f), I(2), kNil},
      {"int / float", Variant::div, I(1), F(2.0f), F(0.5f)},
      {"float / int zero", Variant::div, F(1.0f), I(0), kNil},
      {"float / float zero", Variant::div, F(1.0f), F(0.0f), kNil},
      {"float / -0.0", Variant::div, F(1.0f), F(-0.0f), kNil},
      {"inf / 2", Variant::div, F(kInf), I(2), kNil},
      {"nan / 2", Variant::div, F(kNaN), I(2), kNil},
      {"finite quotient beyond f32", Variant::div, F(3e38f), F(1e-10f), F(kInf)},
      {"int + float", Variant::add, I(1), F(2.5f), F(3.5f)},
      {"float + int rounds int first", Variant::add, F(0.5f), I(16777217), F(16777216.0f)},
      {"int + float widens exactly", Variant::add, I(16777217), F(0.5f), F(16777218.0f)},
      {"float sub", Variant::sub, F(1.5f), I(2), F(-0.5f)},
      {"float mul overflow", Variant::mul, F(3e38f), F(10.0f), F(kInf)},
      {"float add nan", Variant::add, F(kNaN), F(1.0f), F(kNaN)},
      {"text + text", Variant::add, S("ab"), C("cd"), S("abcd")},
      {"text + int", Variant::add, S("ab"), I(1), kNil},
      {"int + text", Variant::add, I(1), S("ab"), kNil},
      {"nil + int", Variant::add, kNil, I(1), kNil},
      {"text - text", Variant::sub, S("ab"), S("a"), kNil},
      {"true * int", Variant::mul, kTrue, I(2), kNil},
  };
  // Operators take the left operand by value and the row is const, so a clone is handed over.
  for (const auto& c : cases) expect_same(c.op(c.a.clone(), c.b), c.expected, c.name);
}

TEST(Operators, Comparison) {
  // A table is not equal even to itself, so both rows compare a clone of this one with the
  // original.
  Variant table = Variant::table(Table{});
  // The "or equal" forms behave as the negation of the opposite strict test: NaN >= 1.0 and 1 >=
  // "2" are true because the matching "less" is false. Integer and float are never equal here,
  // though they can be ordered. Negative infinity is expected to rank above 5 and not below
  // positive infinity. Text is ordered by its characters, a prefix coming first.
  const std::vector<Case> cases = {
      {"1 eq 1.0", Variant::equals, I(1), F(1.0f), kNil},
      {"1 ne 1.0", Variant::not_equals, I(1), F(1.0f), kTrue},
      {"int eq", Variant::equals, I(3), I(3), kTrue},
      {"0.0 eq -0.0", Variant::equals, F(0.0f), F(-0.0f), kTrue},
      {"nan eq nan", Variant::equals, F(kNaN), F(kNaN), kNil},
      {"nil eq nil", Variant::equals, kNil, kNil, kTrue},
      {"true eq true", Variant::equals, kTrue, kTrue, kTrue},
      {"nil eq true", Variant::equals, kNil, kTrue, kNil},
      {"string eq const string", Variant::equals, S("ab"), C("ab"), kTrue},
      {"table eq itself", Variant::equals, table.clone(), table, kNil},
      {"table ne itself", Variant::not_equals, table.clone(), table, kTrue},
      {"1 lt 1.5", Variant::less, I(1), F(1.5f), kTrue},
      {"int lt", Variant::less, I(-2), I(1), kTrue},
      {"nan lt", Variant::less, F(kNaN), F(1.0f), kNil},
      {"nan gt", Variant::greater, F(kNaN), F(1.0f), kNil},
      {"nan ge", Variant::greater_equal, F(kNaN), F(1.0f), kTrue},
      {"nan le", Variant::less_equal, F(kNaN), F(1.0f), kTrue},
      {"-inf gt 5", Variant::greater, F(-kInf), F(5.0f), kTrue},
      {"5 lt -inf", Variant::less, I(5), F(-kInf), kTrue},
      {"inf lt -inf", Variant::less, F(kInf), F(-kInf), kNil},
      {"inf ge -inf", Variant::greater_equal, F(kInf), F(-kInf), kTrue},
      {"abc lt abd", Variant::less, S("abc"), S("abd"), kTrue},
      {"ab lt abc", Variant::less, S("ab"), C("abc"), kTrue},
      {"b gt abc", Variant::greater, S("b"), S("abc"), kTrue},
      {"1 lt text 2", Variant::less, I(1), S("2"), kNil},
      {"1 ge text 2", Variant::greater_equal, I(1), S("2"), kTrue},
      {"nil le nil", Variant::less_equal, kNil, kNil, kTrue},
      {"int ge equal", Variant::greater_equal, I(4), I(4), kTrue},
      {"int gt equal", Variant::greater, I(4), I(4), kNil},
  };
  for (const auto& c : cases) expect_same(c.op(c.a.clone(), c.b), c.expected, c.name);
}

TEST(Operators, LogicAndBitTest) {
  // Only nil counts as false, so 0 and the empty text are true, and the result is truth or nil
  // rather than one of the operands. Bit numbers outside 0 to 31 give nil instead of wrapping: bit
  // 32 of 5 is not read as bit 0, which is set.
  const std::vector<Case> cases = {
      {"0 and 1", Variant::logical_and, I(0), I(1), kTrue},
      {"nil and 1", Variant::logical_and, kNil, I(1), kNil},
      {"1 and nil", Variant::logical_and, I(1), kNil, kNil},
      {"nil or nil", Variant::logical_or, kNil, kNil, kNil},
      {"nil or text", Variant::logical_or, kNil, S(""), kTrue},
      {"5 bit 0", Variant::bit_test, I(5), I(0), kTrue},
      {"5 bit 1", Variant::bit_test, I(5), I(1), kNil},
      {"5 bit 32", Variant::bit_test, I(5), I(32), kNil},
      {"5 bit -1", Variant::bit_test, I(5), I(-1), kNil},
      {"min bit 31", Variant::bit_test, I(kMin), I(31), kTrue},
      {"float bit", Variant::bit_test, F(5.0f), I(0), kNil},
  };
  for (const auto& c : cases) expect_same(c.op(c.a.clone(), c.b), c.expected, c.name);
}

TEST(Operators, Negation) {
  expect_same(Variant::negate(I(5)), I(-5), "int");
  // The minimum has no positive counterpart in 32 bits, so negating it wraps back to itself.
  expect_same(Variant::negate(I(kMin)), I(kMin), "int min");
  // Negation must flip the sign bit; computing 0 - x would give +0.0 for this input.
  expect_same(Variant::negate(F(0.0f)), F(-0.0f), "zero");
  expect_same(Variant::negate(F(1.5f)), F(-1.5f), "float");
  // Checked by hand because expect_same ignores the sign of a NaN, which is the point here.
  Variant nan = Variant::negate(F(kNaN));
  EXPECT_TRUE(std::isnan(nan.as_float()));
  EXPECT_TRUE(std::signbit(nan.as_float()));
  expect_same(Variant::negate(S("ab")), S("ab"), "text unchanged");
  expect_same(Variant::negate(kNil), kNil, "nil unchanged");
}

// Fractions are cut towards zero, NaN becomes 0, and values out of range stop at the nearest
// limit, where a plain C++ cast would be undefined. The float 2147483648 is one above the largest
// int32 and saturates, while 2147483520, the next float below it, must pass unchanged.
TEST(IntMath, SaturatingFloatToInt) {
  struct {
    float in;
    int32_t out;
  } cases[] = {{2.9f, 2},
               {-2.9f, -2},
               {kNaN, 0},
               {2147483648.0f, kMax},
               {kInf, kMax},
               {-2147483648.0f, kMin},
               {-3e9f, kMin},
               {-kInf, kMin},
               {2147483520.0f, 2147483520}};
  for (auto c : cases) EXPECT_EQ(saturating_f32_to_i32(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk
