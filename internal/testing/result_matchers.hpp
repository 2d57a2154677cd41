// result_matchers.hpp: GoogleTest matchers for base::Result and base::Status.
//
//   EXPECT_THAT(Store(path, profile), IsOk());
//   EXPECT_THAT(Load(path), FailsWith("client profile is invalid"));
//   EXPECT_THAT(Open(path), FailsContaining("cannot open "));
//
// FailsWith compares the whole message, so a test pins the exact text a
// caller or a user sees; FailsContaining matches a part of it, for messages
// that carry a cause or a generated value the test does not fix.
//
// A mismatch prints the error's message (or that the call succeeded), so a
// test that expects an error from a success fails cleanly instead of
// crashing on .error().
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <utility>

#include "pkg/base/error.hpp"

namespace tavrel::testing {

namespace detail {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return true;
    *listener << "which failed with \"" << r.error().Message() << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class FailsWithMatcher {
 public:
  explicit FailsWithMatcher(std::string text) : text_(std::move(text)) {}
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    const std::string& message = r.error().Message();
    *listener << "which failed with \"" << message << "\"";
    return message == text_;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with the error \"" << text_ << "\""; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds or fails with an error other than \"" << text_ << "\"";
  }

 private:
  std::string text_;
};

class FailsContainingMatcher {
 public:
  explicit FailsContainingMatcher(std::string text) : text_(std::move(text)) {}
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) {
      *listener << "which succeeded";
      return false;
    }
    const std::string& message = r.error().Message();
    *listener << "which failed with \"" << message << "\"";
    return message.find(text_) != std::string::npos;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with an error containing \"" << text_ << "\""; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds or fails with an error not containing \"" << text_ << "\"";
  }

 private:
  std::string text_;
};

}  // namespace detail

// Matches a Result or Status that holds a value.
inline ::testing::PolymorphicMatcher<detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(detail::IsOkMatcher());
}

// Matches a failed Result or Status whose error message is exactly text.
inline ::testing::PolymorphicMatcher<detail::FailsWithMatcher> FailsWith(std::string text) {
  return ::testing::MakePolymorphicMatcher(detail::FailsWithMatcher(std::move(text)));
}

// Matches a failed Result or Status whose error message contains text: for a
// message that ends in a wrapped cause the test does not control (an errno
// text, a library's wording), or one that embeds a generated path or value.
inline ::testing::PolymorphicMatcher<detail::FailsContainingMatcher> FailsContaining(std::string text) {
  return ::testing::MakePolymorphicMatcher(detail::FailsContainingMatcher(std::move(text)));
}

}  // namespace tavrel::testing

namespace tavrel::base {

// How GoogleTest prints a Result or an Error in a failure: the error's
// message rather than the object's bytes.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << e.Message() << "\""; }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

}  // namespace tavrel::base
