/*
 * Checks how an error prints and how it travels up through nested calls. The helpers stack on one
 * another, so a bad value at the bottom shows what each layer adds.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

Result<int> parse_positive(int value) {
  if (value <= 0) return fail(ErrorKind::InvalidArgument, "value {} is not positive", value);
  return value;
}

Result<int> doubled(int value) {
  // On failure this returns early with the new text outermost; the kind set in parse_positive must
  // survive the wrapping.
  int v = VELK_TRY_CONTEXT(parse_positive(value), "doubling {}", value);
  return v * 2;
}

Result<int> quadrupled(int value) {
  int v = VELK_TRY(doubled(value));
  return v * 2;
}

TEST(Error, FormsOfOneText) {
  Error e("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer");
  EXPECT_EQ(fmt::format("{:?}", e), "outer");
}

TEST(Error, FormsOfAChain) {
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: root");
  // Causes are numbered from 0 when there are two; a single cause, as below, gets no number.
  EXPECT_EQ(fmt::format("{:?}", e), "outer\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_EQ(fmt::format("{:?}", Error("root").context("outer")), "outer\n\nCaused by:\n    root");
}

TEST(Error, TryPropagatesWithContextAndKind) {
  EXPECT_EQ(*quadrupled(3), 12);
  auto r = quadrupled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "doubling -1: value -1 is not positive");
}

}  // namespace
}  // namespace velk
