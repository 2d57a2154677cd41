// error_test.cpp: identity, wrapping and payload search of error values.
#include "pkg/base/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::base {
namespace {

const Error& ErrSentinel() {
  static const Error e = Error::New("synchronization is paused");
  return e;
}

struct CodePayload {
  int code;
};

TEST(ErrorTest, WrapKeepsSentinelReachableAndBuildsText) {
  Error wrapped = Wrap(Wrap(ErrSentinel(), "enter"), "publish");
  EXPECT_EQ(wrapped.Message(), "publish: enter: synchronization is paused");
  EXPECT_TRUE(Is(wrapped, ErrSentinel()));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error::New("synchronization is paused"), ErrSentinel()));
}

TEST(ErrorTest, ErrorfWrapsEveryPercentW) {
  Error a = Error::New("a failed");
  Error b = Error::WithPayload(CodePayload{7}, "b failed");
  Error e = Errorf("both: %w; %w", a, b);
  EXPECT_EQ(e.Message(), "both: a failed; b failed");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
  ASSERT_NE(As<CodePayload>(e), nullptr);
  EXPECT_EQ(As<CodePayload>(e)->code, 7);
  // %v inserts the text but does not wrap.
  Error v = Errorf("text only: %v", a);
  EXPECT_EQ(v.Message(), "text only: a failed");
  EXPECT_FALSE(Is(v, a));
}

TEST(ErrorTest, JoinSearchesAllBranches) {
  Error a = Error::New("first");
  Error b = Error::WithPayload(CodePayload{3}, "second");
  Error j = Join({a, Wrap(b, "ctx")});
  EXPECT_EQ(j.Message(), "first\nctx: second");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_EQ(As<CodePayload>(j)->code, 3);
  EXPECT_EQ(As<int>(j), nullptr);
}

TEST(ErrorTest, AsFindsOutermostPayloadFirst) {
  Error inner = Error::WithPayload(CodePayload{1}, "inner");
  Error outer = Error::WithPayload(CodePayload{2}, "outer", {inner});
  EXPECT_EQ(As<CodePayload>(outer)->code, 2);
  EXPECT_EQ(As<CodePayload>(inner)->code, 1);
}

Status FailsWith(const Error& e) { return Fail(e); }

Result<int> Doubled(Result<int> in) {
  int v = TAVREL_TRY(in);
  return v * 2;
}

Status Chain() {
  TAVREL_TRY_WRAP(FailsWith(ErrSentinel()), "chain");
  return Ok();
}

TEST(ErrorTest, TryMacrosPropagate) {
  EXPECT_EQ(*Doubled(21), 42);
  Result<int> bad = Doubled(Fail("no value"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no value");
  Status s = Chain();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "chain: synchronization is paused");
  EXPECT_TRUE(Is(s.error(), ErrSentinel()));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Sprintf("%d is odd", v));
  return v / 2;
}

// The monadic steps run only on the side they belong to and keep the
// error's identity on the other.
TEST(ResultTest, MonadicStepsRunOnTheirSideOnly) {
  using tavrel::testing::FailsWith;
  EXPECT_EQ(Result<int>(8).and_then(Half).and_then(Half).value_or(-1), 2);
  EXPECT_THAT(Result<int>(6).and_then(Half).and_then(Half), FailsWith("3 is odd"));
  Result<int> failed = Fail(ErrSentinel());
  int calls = 0;
  Result<std::string> text = failed.transform([&](int v) {
    ++calls;
    return std::to_string(v);
  });
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().SameAs(ErrSentinel()));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Result<int>(4).transform([](int v) { return std::to_string(v); }).value_or("?"), "4");
  EXPECT_EQ(failed.or_else([](const Error& e) -> Result<int> { return Is(e, ErrSentinel()) ? 0 : 1; }).value_or(-1), 0);
  EXPECT_EQ(Result<int>(5).or_else([](const Error&) -> Result<int> { return 9; }).value_or(-1), 5);
  // Status chains with functions of no argument.
  Status ok = Ok();
  EXPECT_EQ(ok.and_then([] { return Half(4); }).value_or(-1), 2);
  EXPECT_THAT(Status(Fail("stopped")).and_then([] { return Half(4); }), FailsWith("stopped"));
}

}  // namespace
}  // namespace tavrel::base
