#include "pkg/contractwire/wire.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/contractwire/test_support.hpp"

namespace tavrel::contractwire {
namespace {

using testsupport::Soon;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

struct Pair {
  base::UniqueFd a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

TEST(LineReader, FramesLinesAsBothEndsWriteThem) {
  Pair p;
  // CR LF and LF endings, an empty line, and a last line without an end.
  ASSERT_THAT(WriteAll(p.a.get(), "one\r\ntwo\n\nthree", Soon()), IsOk());
  ::shutdown(p.a.get(), SHUT_WR);
  LineReader r(p.b.get(), 4, 64);
  std::vector<std::string> got;
  for (;;) {
    auto line = r.Next(Soon());
    ASSERT_THAT(line, IsOk());
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("one", "two", "", "three"));
}

// A line may carry a one-time code: once handed out, nothing of it stays in
// the reader's memory, also when the buffer moves the rest forward or grows.
TEST(LineReader, KeepsNoCopyOfWhatItHandedOut) {
  Pair p;
  LineReader r(p.b.get(), 8, 1 << 20);
  // Short lines one at a time (the buffer compacts before each read), then
  // one longer than a read (the buffer grows).
  for (size_t size : {300u, 300u, 300u, 10000u, 300u}) {
    SCOPED_TRACE(size);
    const std::string secret(size, 'S');
    std::thread writer(
        [&] { base::IgnoreError(WriteAll(p.a.get(), secret + "\n", Soon()), "the reader reads it all"); });
    auto line = r.Next(Soon());
    writer.join();
    ASSERT_THAT(line, IsOk());
    EXPECT_EQ(line->value_or(""), secret);
    EXPECT_EQ(r.RetainedForTesting().find_first_not_of('\0'), std::string_view::npos);
  }
}

TEST(LineReader, LimitCountsTheWholeBuffer) {
  struct Case {
    size_t content;  // bytes before the line end
    bool fits;
  };
  // With a 16-byte limit, 15 bytes and their line end fill it exactly; 16
  // bytes without a line end reach the limit.
  for (const Case c : {Case{15, true}, Case{16, false}, Case{40, false}}) {
    SCOPED_TRACE(c.content);
    Pair p;
    std::thread writer([&] {
      base::IgnoreError(WriteAll(p.a.get(), std::string(c.content, 'x') + "\n", Soon()), "reader may stop early");
    });
    LineReader r(p.b.get(), 4, 16);
    auto line = r.Next(Soon());
    writer.join();
    if (c.fits) {
      ASSERT_THAT(line, IsOk());
      EXPECT_EQ(line->value().size(), c.content);
    } else {
      EXPECT_THAT(line, FailsWith("line too long"));
    }
  }
}

TEST(LineReader, DeadlineEndsASilentWait) {
  Pair p;
  LineReader r(p.b.get(), 16, 64);
  auto start = std::chrono::steady_clock::now();
  auto line = r.Next(start + std::chrono::milliseconds(50));
  EXPECT_THAT(line, FailsWith("i/o timeout"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(ReadValue, EndsWithTheFirstCompleteValue) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;                       // end the stream after the bytes
    std::optional<std::string> want;  // nullopt: the stream held no value
  };
  const Case cases[] = {
      {"object, more after it", "  \n{\"a\":[1,{\"b\":2}]}\n{\"next\":1}", false, R"({"a":[1,{"b":2}]})"},
      {"brackets and quotes inside strings", R"({"s":"}]\"{","t":"\\"})", false, R"({"s":"}]\"{","t":"\\"})"},
      {"several lines", "{\n  \"a\": 1\n}", false, "{\n  \"a\": 1\n}"},
      {"string", R"("x\"y" tail)", false, R"("x\"y")"},
      {"token ends at a blank", "oops\nmore", false, "oops"},
      {"token ends at the end of the stream", "null", true, "null"},
      {"cut short", R"({"a":"b)", true, R"({"a":"b)"},
      {"only blanks", " \r\n\t", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_THAT(WriteAll(p.a.get(), c.bytes, Soon()), IsOk());
    if (c.close) ::shutdown(p.a.get(), SHUT_WR);
    // Small reads, so values cross read boundaries.
    auto got = ReadValue(p.b.get(), Soon(), 3);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadValue, DeadlineEndsAnIncompleteValue) {
  Pair p;
  ASSERT_THAT(WriteAll(p.a.get(), R"({"a":)", Soon()), IsOk());
  EXPECT_THAT(ReadValue(p.b.get(), std::chrono::steady_clock::now() + std::chrono::milliseconds(30)),
              FailsWith("i/o timeout"));
}

TEST(ReadValue, ReadsNoFurtherThanItsLimit) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t max;
    std::optional<std::string> want;  // nullopt: too long
    std::string unread;               // what is left on the descriptor
  };
  const Case cases[] = {
      {"a value of exactly the limit",
       R"({"a":"bcd"})"
       "\n",
       11, R"({"a":"bcd"})", "\n"},
      {"one byte over",
       R"({"a":"bcde"})"
       "\n",
       11, std::nullopt, "}\n"},
      // The limit counts the blanks before the value too.
      {"blanks count", "  {\"a\":1}", 8, std::nullopt, "}"},
      {"nested and cut at the limit", R"({"a":{"b":[1,2,3]}})", 10, std::nullopt, R"([1,2,3]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_THAT(WriteAll(p.a.get(), c.bytes, Soon()), IsOk());
    ::shutdown(p.a.get(), SHUT_WR);
    auto got = ReadValue(p.b.get(), Soon(), 4, c.max);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, FailsWith("value too long"));
      EXPECT_TRUE(base::Is(got.error(), ErrValueTooLong()));
    }
    std::string rest(64, '\0');
    ssize_t n = ::read(p.b.get(), rest.data(), rest.size());
    ASSERT_GE(n, 0);
    rest.resize(static_cast<size_t>(n));
    EXPECT_EQ(rest, c.unread);
  }
}

TEST(PeerUid, IsTheListenersOwner) {
  Pair p;
  auto uid = PeerUid(p.a.get());
  ASSERT_THAT(uid, IsOk());
  EXPECT_EQ(*uid, ::geteuid());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_THAT(PeerUid(r.get()), FailsContaining("getsockopt SO_PEERCRED: "));
}

TEST(WriteAll, DeadlineEndsAWriteNobodyReads) {
  Pair p;
  std::string big(8 << 20, 'y');
  EXPECT_THAT(WriteAll(p.a.get(), big, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
              FailsWith("i/o timeout"));
  p.b.Reset();
  EXPECT_THAT(WriteAll(p.a.get(), "x", Soon()), FailsContaining("write"));
}

TEST(Dial, RefusedAndOverlongPaths) {
  EXPECT_THAT(Dial("/nonexistent-folder-xyz/sock", std::chrono::milliseconds(10)), FailsContaining("connect"));
  EXPECT_THAT(Dial("/" + std::string(200, 'a'), std::chrono::milliseconds(10)), FailsWith("socket path too long"));
}

}  // namespace
}  // namespace tavrel::contractwire
