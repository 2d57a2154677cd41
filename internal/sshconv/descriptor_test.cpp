// descriptor_test.cpp: a connection gives back the descriptor it handed
// libssh exactly once, whichever of the two closed it.
//
// A second close of a number libssh already closed takes away whatever
// descriptor another thread was given under that number meanwhile: in the
// daemon, another conversation's socket or a helper's pipe. The race itself
// needs another thread to open a descriptor between the two closes; what
// makes it possible, the second close, is seen here at once by a probe
// around close(2) that notes every close of a number that was not open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"

namespace {

// Only the calls of the thread that watches are noted: the test rig's own
// threads close descriptors of their own meanwhile.
thread_local bool watching = false;
std::atomic<int> closes_of_closed{0};

}  // namespace

// The probe: this program's close(2) for every caller, libssh included (the
// program's definition comes first in the dynamic linker's lookup); the
// descriptor is still closed by the system call itself.
extern "C" int close(int fd) {
  if (watching && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF) closes_of_closed.fetch_add(1);
  return static_cast<int>(::syscall(SYS_close, fd));
}

namespace tavrel::sshconv {
namespace {

using ::tavrel::testing::IsOk;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CloseIfSameSocket, ClosesOnlyADescriptorOfTheSameSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const base::UniqueFd own(pair[0]);
  const base::UniqueFd peer(pair[1]);

  // Still the library's duplicate: closed here.
  const int handed = ::fcntl(own.get(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  EXPECT_TRUE(CloseIfSameSocket(handed, own.get()));
  EXPECT_FALSE(IsOpen(handed));

  // Closed by the library, its number then taken by a pipe (the lowest
  // free number is the one just freed): the pipe stays open.
  const int again = ::fcntl(own.get(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::syscall(SYS_close, again), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const base::UniqueFd read_end(pipe_fds[0]);
  const base::UniqueFd write_end(pipe_fds[1]);
  ASSERT_EQ(read_end.get(), again);
  EXPECT_FALSE(CloseIfSameSocket(again, own.get()));
  EXPECT_TRUE(IsOpen(read_end.get()));

  // Closed and not reused, or never handed.
  const int gone = ::fcntl(own.get(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(::syscall(SYS_close, gone), 0);
  EXPECT_FALSE(CloseIfSameSocket(gone, own.get()));
  EXPECT_FALSE(CloseIfSameSocket(-1, own.get()));
  EXPECT_TRUE(IsOpen(own.get()));
}

class ConnectionDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svntest::SshServerOptions o;
    o.svn_root = root_.path();
    o.force_svnserve = false;
    o.host_key_type = "ed25519";
    auto s = svntest::SshServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::make_unique<svntest::SshServer>(std::move(*s));
    auto pins = KnownHosts::Load(server_->known_hosts());
    ASSERT_TRUE(pins.has_value()) << pins.error().Message();
    pins_ = std::move(*pins);
    auto key = LoadIdentity(server_->key("alice"));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    key_ = std::move(*key);
  }

  // A connection with its handshake done (and, with exec, one command run
  // to its end), then closed and destroyed under the probe.
  int ClosesOfClosedDescriptors(bool close_first, bool exec) {
    auto conn = Connection::Dial(base::Context::Background(), "127.0.0.1", server_->port(), std::chrono::seconds(10));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) return -1;
    HandshakeOptions hs;
    hs.user = server_->login_user();
    hs.known_hosts = &pins_;
    hs.pinned_name = KnownHostsName("127.0.0.1", server_->port());
    hs.identity = &key_;
    EXPECT_THAT((*conn)->Handshake(hs), IsOk());
    if (exec) {
      auto ch = (*conn)->OpenSession();
      EXPECT_TRUE(ch.has_value()) << ch.error().Message();
      if (!ch) return -1;
      EXPECT_THAT((*ch)->Exec("true"), IsOk());
      EXPECT_THAT((*ch)->CloseInput(), IsOk());
      for (;;) {
        auto chunk = (*ch)->Read(1024, std::chrono::milliseconds(20));
        if (!chunk || chunk->eof) break;
      }
      EXPECT_THAT((*ch)->Exit(), IsOk());
    }
    // What a cancellation or a deadline does to a conversation that has
    // just made its last library call: the socket is shut down, libssh has
    // not seen it yet.
    if (close_first) (*conn)->Close();
    closes_of_closed = 0;
    watching = true;
    conn->reset();
    watching = false;
    return closes_of_closed.load();
  }

  tavrel::testing::TempDir root_;
  std::unique_ptr<svntest::SshServer> server_;
  KnownHosts pins_;
  Identity key_;
};

TEST_F(ConnectionDescriptorTest, EveryEndClosesTheLibrarysDescriptorOnce) {
  struct Case {
    const char* name;
    bool close_first;
    bool exec;
  } cases[] = {
      {"closed after the handshake", true, false},
      {"closed after its command ended", true, true},
      {"ended in order after the handshake", false, false},
      {"ended in order after its command", false, true},
  };
  for (const Case& c : cases) {
    const size_t before = [] {
      size_t n = 0;
      for (int fd = 0; fd < 1024; ++fd) n += IsOpen(fd);
      return n;
    }();
    EXPECT_EQ(ClosesOfClosedDescriptors(c.close_first, c.exec), 0) << c.name;
    size_t after = 0;
    for (int fd = 0; fd < 1024; ++fd) after += IsOpen(fd);
    EXPECT_EQ(after, before) << c.name << ": a descriptor was left open";
  }
}

}  // namespace
}  // namespace tavrel::sshconv
