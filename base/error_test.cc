/*
 * Covers the three promises callers lean on: identity rather than text decides whether errors
 * match, wrapping keeps both that match and the errno, and a Result holds either a value or an
 * error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

TEST(ErrorTest, NilAndIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.Is(Error()));
  Error a = Error::New("scan not found");
  Error b = Error::New("scan not found");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b)) << "sentinels compare by identity, not text";
  EXPECT_FALSE(nil.Is(a));
  Error wrapped = a.Prefix("start");
  EXPECT_EQ(wrapped.Text(), "start: scan not found");
  EXPECT_TRUE(wrapped.Is(a));
  // Prefixing nil must stay nil, or adding context to a successful call would turn it into a
  // failure.
  EXPECT_FALSE(Error().Prefix("x"));
}

TEST(ErrorTest, FsErrorTextAndErrno) {
  Error e = FsError("stat", "/x", ENOENT);
  EXPECT_EQ(e.Text(), "stat /x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist()));
  EXPECT_FALSE(e.Is(ErrExist()));
  // The outer error has no errno of its own; the value is found on the FromErrno error it wraps.
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(FsError("open", "/y", EACCES).Text(), "open /y: permission denied");
  EXPECT_TRUE(FsError("mkdir", "/z", EEXIST).Is(ErrExist()));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  Result<int> bad = Error::New("invalid arguments");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid arguments");
  EXPECT_EQ(bad.value_or(7), 7);
  EXPECT_EQ(Sprintf("%s=%d", "a", 3), "a=3");
}

}  // namespace
}  // namespace tavro::base
