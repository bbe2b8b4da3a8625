/*
 * Checks the error layer. ErrorKind values give identity that Is finds through Context wrapping,
 * and Result with ASSIGN_OR_RETURN passes an error up unchanged. Details attached with WithDetail
 * are found by As anywhere in the chain, but by OwnDetail only on their own error.
 */
#include <gtest/gtest.h>

#include "common/error.h"

namespace quenbar::common {
namespace {

inline constexpr ErrorKind ErrTestA{"test: a"};
inline constexpr ErrorKind ErrTestB{"test: b"};

struct PathDetail : ErrorDetail {
  std::string path;
};

// The Wrapf message is the formatted text alone, and the kind adds no prefix, which is why the
// format passes ErrTestA.Message() itself.
Result<int> Fails() { return Unexpected(Wrapf(ErrTestA, "{}: have {} want {}", ErrTestA.Message(), 1, 2)); }

Result<int> Propagates() {
  // ASSIGN_OR_RETURN returns the error at once, so v + 1 never runs.
  ASSIGN_OR_RETURN(int v, Fails());
  return v + 1;
}

TEST(Error, IdentitySurvivesWrapping) {
  Error e = Error::Context("outer", Error::Context("inner", ErrTestA));
  EXPECT_EQ(e.Message(), "outer: inner: test: a");
  EXPECT_TRUE(e.Is(ErrTestA));
  EXPECT_FALSE(e.Is(ErrTestB));
  EXPECT_FALSE(Errorf("test: a").Is(ErrTestA)) << "same text is not the same error";
}

TEST(Error, ResultMacrosPassTheErrorOn) {
  auto r = Propagates();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "test: a: have 1 want 2");
  EXPECT_TRUE(r.error().Is(ErrTestA));
}

TEST(Error, DetailFoundThroughChain) {
  auto d = std::make_shared<PathDetail>();
  d->path = "(T).F";
  Error e = Error::Context("ctx", Error(ErrTestB).WithDetail(d));
  ASSERT_NE(e.As<PathDetail>(), nullptr);
  EXPECT_EQ(e.As<PathDetail>()->path, "(T).F");
  EXPECT_TRUE(e.Is(ErrTestB));
  // Only the error that carries the detail itself answers OwnDetail.
  EXPECT_EQ(e.OwnDetail<PathDetail>(), nullptr);
  ASSERT_NE(e.Cause().OwnDetail<PathDetail>(), nullptr);
  EXPECT_EQ(e.Cause().OwnDetail<PathDetail>()->path, "(T).F");
}

TEST(ErrorDeathTest, FatalExitsTwoWithMessage) {
  EXPECT_EXIT(Fatal("broken invariant"), ::testing::ExitedWithCode(2), "broken invariant");
}

}  // namespace
}  // namespace quenbar::common
