/*
 * Exercises the Error rules: the empty error, identity-based is() through wraps, withCause and
 * joins, and the texts and errno of system-call errors.
 */
#include "internal/base/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel = sentinel("vm is not running");
const Error ErrOther = sentinel("vm is not running");  // same text, other identity

TEST(Errors, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(wrap(e, "ctx"));
}

TEST(Errors, IsFindsSentinelThroughTwoWraps) {
  Error e = wrap(wrap(ErrSentinel, "stop"), "api");
  EXPECT_EQ(e.text(), "api: stop: vm is not running");
  EXPECT_TRUE(is(e, ErrSentinel));
  EXPECT_FALSE(is(e, ErrOther)) << "identity, not text";
  Error mid = withCause("create disk failed: " + ErrSentinel.text() + ": details", ErrSentinel);
  EXPECT_TRUE(is(wrap(mid, "start"), ErrSentinel));
}

TEST(Errors, JoinKeepsPartsTestable) {
  Error a = wrap(ErrSentinel, "one");
  Error b = newError("two");
  // The two empty entries are dropped, so the text holds only a's line and b's line.
  Error j = join({Error(), a, Error(), b});
  EXPECT_EQ(j.text(), "one: vm is not running\ntwo");
  EXPECT_TRUE(is(j, ErrSentinel));
  EXPECT_TRUE(is(wrap(j, "shutdown"), b));
  EXPECT_FALSE(join({Error(), Error()}));
  EXPECT_TRUE(join({b}).sameAs(b));
}

TEST(Errors, SystemCallTexts) {
  Error e = sysError("stat", "/app/dockur/define.sh", ENOENT);
  EXPECT_EQ(e.text(), "stat /app/dockur/define.sh: no such file or directory");
  // ENOENT is still found under the wrap because sysErrno searches the cause.
  EXPECT_TRUE(isNotExist(wrap(e, "find script")));
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_FALSE(isNotExist(sysError("open", "/x", EACCES)));
}

}  // namespace
}  // namespace base
