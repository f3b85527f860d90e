// The value operators of the interpreter's arithmetic, comparison and logic
// instructions. Every operator is total: kinds it does not handle give Nil, and
// nothing traps (integer overflow wraps, division by zero gives Nil).
// Float results are computed in double from exactly widened operands and rounded
// to float once.
#include <cmath>
#include <cstring>

#include "script/int_math.hpp"
#include "script/variant.hpp"

namespace velk {

namespace {

// A numeric operand widened exactly to double; false for non-numbers.
bool as_number(const Variant& v, double& out) {
  if (v.is_int()) {
    out = static_cast<double>(v.as_int());
    return true;
  }
  if (v.is_float()) {
    out = static_cast<double>(v.as_float());
    return true;
  }
  return false;
}

Variant float_result(double value) { return Variant::from_float(static_cast<float>(value)); }

// Ordering of two numbers with at least one Float: NaN is unordered, any
// infinity is greater than every finite value and two infinities are equal.
bool mixed_less(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  bool a_inf = std::isinf(a), b_inf = std::isinf(b);
  if (a_inf && b_inf) return false;
  if (a_inf) return false;
  if (b_inf) return true;
  return a < b;
}

// a < b for the pairs that are ordered; false for every other pair.
bool ordered_less(const Variant& a, const Variant& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
  double x, y;
  if (as_number(a, x) && as_number(b, y)) return mixed_less(x, y);
  if (a.is_text() && b.is_text()) return a.text() < b.text();  // bytewise, prefix smaller
  return false;
}

bool values_equal(const Variant& a, const Variant& b) {
  switch (a.kind()) {
    case VariantKind::Nil:
      return b.is_nil();
    case VariantKind::True:
      return b.kind() == VariantKind::True;
    case VariantKind::Int:
      return b.is_int() && a.as_int() == b.as_int();
    case VariantKind::Float:
      return b.is_float() && a.as_float() == b.as_float();
    case VariantKind::String:
    case VariantKind::ConstString:
      return b.is_text() && a.text() == b.text();
    default:
      return false;  // tables and frames never compare equal
  }
}

}  // namespace

Variant Variant::add(Variant a, const Variant& b) {
  if (a.is_int() && b.is_int()) return from_int(wrapping_add(a.as_int(), b.as_int()));
  if (a.is_float() && b.is_int()) {
    // The Int is rounded to float first when the Float is on the left.
    return float_result(static_cast<double>(a.as_float()) +
                        static_cast<double>(static_cast<float>(b.as_int())));
  }
  double x, y;
  if (as_number(a, x) && as_number(b, y)) return float_result(x + y);
  if (a.is_text() && b.is_text()) {
    std::string joined;
    joined.reserve(a.text().size() + b.text().size());
    joined += a.text();
    joined += b.text();
    return string(std::move(joined));
  }
  return nil();
}

Variant Variant::sub(Variant a, const Variant& b) {
  if (a.is_int() && b.is_int()) return from_int(wrapping_sub(a.as_int(), b.as_int()));
  double x, y;
  if (as_number(a, x) && as_number(b, y)) return float_result(x - y);
  return nil();
}

Variant Variant::mul(Variant a, const Variant& b) {
  if (a.is_int() && b.is_int()) return from_int(wrapping_mul(a.as_int(), b.as_int()));
  double x, y;
  if (as_number(a, x) && as_number(b, y)) return float_result(x * y);
  return nil();
}

Variant Variant::div(Variant a, const Variant& b) {
  if (a.is_int() && b.is_int()) {
    auto q = checked_div(a.as_int(), b.as_int());
    return q ? from_int(*q) : nil();
  }
  double x, y;
  if (as_number(a, x) && as_number(b, y)) {
    if (b.is_int() && b.as_int() == 0) return nil();
    double q = x / y;
    if (!std::isfinite(q)) return nil();
    return float_result(q);
  }
  return nil();
}

Variant Variant::rem(Variant a, const Variant& b) {
  if (a.is_int() && b.is_int()) {
    auto r = checked_rem(a.as_int(), b.as_int());
    return r ? from_int(*r) : nil();
  }
  return nil();
}

Variant Variant::equals(Variant a, const Variant& b) { return from_bool(values_equal(a, b)); }
Variant Variant::not_equals(Variant a, const Variant& b) { return from_bool(!values_equal(a, b)); }
Variant Variant::less(Variant a, const Variant& b) { return from_bool(ordered_less(a, b)); }
Variant Variant::greater(Variant a, const Variant& b) { return from_bool(ordered_less(b, a)); }
Variant Variant::greater_equal(Variant a, const Variant& b) { return from_bool(!ordered_less(a, b)); }
Variant Variant::less_equal(Variant a, const Variant& b) { return from_bool(!ordered_less(b, a)); }

Variant Variant::logical_and(Variant a, const Variant& b) { return from_bool(a.truthy() && b.truthy()); }
Variant Variant::logical_or(Variant a, const Variant& b) { return from_bool(a.truthy() || b.truthy()); }

Variant Variant::negate(Variant a) {
  if (a.is_int()) return from_int(wrapping_neg(a.as_int()));
  if (a.is_float()) {
    // Flip the sign bit: 0.0 becomes -0.0 and NaN keeps its payload.
    uint32_t bits;
    float f = a.as_float();
    std::memcpy(&bits, &f, 4);
    bits ^= 0x80000000u;
    std::memcpy(&f, &bits, 4);
    return from_float(f);
  }
  return a;
}

Variant Variant::bit_test(Variant a, const Variant& b) {
  if (!a.is_int() || !b.is_int()) return nil();
  auto bit = checked_bit(a.as_int(), b.as_int());
  return from_bool(bit.value_or(false));
}

}  // namespace velk
