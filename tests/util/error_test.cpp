#include "util/error.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Error, EmptyMeansNoErrorAndPrintsNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(none.Is(Error{}));
}

TEST(Error, ValuesCompareByIdentityNotText) {
  auto a = NewError("same text");
  auto b = NewError("same text");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
}

TEST(Error, JoinedTextIsOneMemberPerLineAndMatchesEveryMember) {
  auto a = NewError("query failed");
  auto b = NewError("contract view func failed");
  auto c = NewError("unrelated");
  auto joined = Join(a, Error{}, b);
  EXPECT_EQ(joined.Text(), "query failed\ncontract view func failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_FALSE(joined.Is(c));
  // Nested joins and wraps are searched to any depth.
  auto outer = Errorf("outer:{}", Join(c, joined));
  EXPECT_TRUE(outer.Is(b));
  EXPECT_EQ(outer.Text(), "outer:unrelated\nquery failed\ncontract view func failed");
}

TEST(Error, JoiningNothingGivesNoError) {
  EXPECT_FALSE(Join(Error{}, Error{}));
  EXPECT_FALSE(JoinErrors({}));
}

TEST(Error, ErrorfWrapsEveryErrorArgument) {
  auto cause = NewError("disk full");
  auto e = Errorf("saveCheckoutWallet failed, fail to save file{}", cause);
  EXPECT_EQ(e.Text(), "saveCheckoutWallet failed, fail to save filedisk full");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(cause.Is(e));
  auto plain = Errorf("code {}", 7);
  EXPECT_EQ(plain.Text(), "code 7");
  EXPECT_TRUE(plain.Causes().empty());
}

TEST(Error, ResultCarriesValueOrError) {
  auto bad = NewError("bad");
  Result<int> ok = 5;
  Result<int> failed = Fail(bad);
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(failed.error(), bad);
}

}  // namespace
}  // namespace util
