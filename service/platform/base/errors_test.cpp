#include "platform/base/errors.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(Error, SuccessIsEmpty) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ("", ok.text());
  EXPECT_TRUE(ok.cause().ok());
  EXPECT_TRUE(Is(ok, Error()));
}

TEST(Error, NewMakesAnIdentity) {
  const Error a = Error::New("per_diem_rate: not found");
  const Error b = Error::New("per_diem_rate: not found");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ("per_diem_rate: not found", a.text());
  EXPECT_TRUE(a.cause().ok());

  // The same text is not the same error; a copy is.
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Is(a, b));
  const Error copy = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(Is(copy, a));

  // A failure is never success, and success is no failure.
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_FALSE(Is(Error(), a));
}

TEST(Error, IdentitySurvivesWraps) {
  const Error sentinel = Error::New("per_diem_rate: overlap");
  const Error other = Error::New("per_diem_rate: overlap");
  const Error once = Wrap("create: ", sentinel);
  const Error twice = Wrap("decode body: ", once);
  const Error thrice = Wrap("", twice);

  EXPECT_EQ("create: per_diem_rate: overlap", once.text());
  EXPECT_EQ("decode body: create: per_diem_rate: overlap", twice.text());
  EXPECT_EQ(twice.text(), thrice.text());

  for (const Error& e : {once, twice, thrice}) {
    SCOPED_TRACE(e.text());
    EXPECT_TRUE(Is(e, sentinel));
    EXPECT_FALSE(Is(e, other));
    EXPECT_FALSE(e == sentinel);    // a wrap is an error of its own
    EXPECT_FALSE(Is(sentinel, e));  // the cause does not reach its wrappers
  }
  EXPECT_TRUE(Is(thrice, once));
  EXPECT_FALSE(Is(once, twice));
  EXPECT_TRUE(thrice.cause() == twice);
  EXPECT_TRUE(twice.cause() == once);
  EXPECT_TRUE(once.cause() == sentinel);
}

TEST(Error, WrapsOfOneCauseAreDistinct) {
  const Error cause = Error::New("boom");
  const Error a = Wrap("a: ", cause);
  const Error b = Wrap("a: ", cause);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, cause));
  EXPECT_TRUE(Is(b, cause));
}

}  // namespace
}  // namespace tarvex::platform
