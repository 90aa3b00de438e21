/*
 * Checks context chaining, early return through the macros and the mapping of errno values. Half
 * and Quarter exist to give the macros a chain in which either step can fail.
 */
#include "common/status/status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace acs {
namespace {

Result<int> Half(int v) {
  if (v % 2) return InvalidArgumentError("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // Each use needs its own line: the hidden temporary is named after the line number.
  ACS_ASSIGN_OR_RETURN(int h, Half(v));
  ACS_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(StatusTest, ContextChainsAndKeepsCode) {
  Status s = UnavailableError("HTTP 503").WithContext("GET /x").WithContext("load slice");
  EXPECT_EQ(s.code(), StatusCode::kUnavailable);
  EXPECT_EQ(s.message(), "load slice: GET /x: HTTP 503");
  EXPECT_TRUE(Status::Ok().WithContext("ignored").ok());
}

TEST(StatusTest, AssignOrReturnPropagatesFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and the second Half refuses it, so the failure comes from the later step.
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(r.value_or(-1), -1);
}

TEST(StatusTest, ErrnoMapsCommonCodes) {
  EXPECT_EQ(ErrnoError("open a", ENOENT).code(), StatusCode::kNotFound);
  EXPECT_EQ(ErrnoError("open a", EACCES).code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(ErrnoError("open a", EIO).code(), StatusCode::kUnavailable);
  EXPECT_EQ(ErrnoError("open a", ENOENT).message(), "open a: No such file or directory");
}

}  // namespace
}  // namespace acs
