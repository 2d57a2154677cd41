/*
 * Sends frames through a real socket pair. One test carries a head, a large payload and a pipe
 * descriptor across and then checks the clean end of the stream; the other writes hand-made bytes
 * that ReadFrame must refuse.
 */
#include "internal/cloudfs/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::cloudfs {
namespace {

using testing::IsOk;

struct Pair {
  base::UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

TEST(ProtocolTest, FramesCarryHeadPayloadAndDescriptors) {
  Pair p;
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  base::UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  Frame f;
  f.head["op"] = "transfer";
  f.head["id"] = 7;
  // The NUL at the end shows that the payload goes by its length and not as a C string.
  f.payload = std::string(100000, 'x') + std::string(1, '\0');
  f.fds.push_back(std::move(wr));
  // Written from a second thread: 100001 bytes may not fit in the socket's buffer, and WriteFrame
  // would then block until someone reads.
  std::thread writer([&] { EXPECT_THAT(WriteFrame(p.a.get(), f), IsOk()); });
  auto got = ReadFrame(p.b.get());
  writer.join();
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->head["op"], "transfer");
  EXPECT_EQ((*got)->head["id"], 7);
  EXPECT_EQ((*got)->payload, f.payload);
  ASSERT_EQ((*got)->fds.size(), 1u);
  // The passed descriptor is the pipe's write end.
  ASSERT_EQ(write((*got)->fds[0].get(), "k", 1), 1);
  char c = 0;
  ASSERT_EQ(read(rd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'k');

  // Closing between two frames is a normal end, so the read succeeds with an empty result.
  p.a.Reset();
  auto end = ReadFrame(p.b.get());
  ASSERT_THAT(end, IsOk());
  EXPECT_FALSE(end->has_value());
}

TEST(ProtocolTest, RefusesMalformedFrames) {
  // Builds the length fields by hand so that they can disagree with the bytes that follow or
  // exceed the caps, which WriteFrame would refuse.
  auto raw = [](uint32_t head_len, uint32_t payload_len, std::string rest) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; i++) {
      s[i] = static_cast<char>(head_len >> (24 - 8 * i));
      s[4 + i] = static_cast<char>(payload_len >> (24 - 8 * i));
    }
    return s + rest;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"head over the cap", raw(kMaxHead + 1, 0, "")},
      {"payload over the cap", raw(2, kMaxPayload + 1, "{}")},
      {"head not an object", raw(2, 0, "[]")},
      {"trailing data in head", raw(4, 0, "{}{}")},
      {"duplicate member", raw(15, 0, R"({"a":1,"a":2} )")},
      {"cut short", raw(10, 0, "{}")},
      {"length cut short", std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_EQ(write(p.a.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Closed before reading, so that a frame with missing bytes meets the end of the stream;
    // otherwise the read would wait forever.
    p.a.Reset();
    EXPECT_FALSE(ReadFrame(p.b.get()).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::cloudfs
