// ssh_server_test.cpp: svn+ssh:// through a real sshd and the system ssh client.
#include "internal/svntest/ssh_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::svntest {
namespace {

using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// The expression runs once: auto&& binds its result, which then serves both the check and the
// message. ASSERT_TRUE returns from the enclosing function, so the macro fits functions that
// return void.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)

// A completed connect is the whole test, since the kernel finishes the handshake for a listening
// socket before the server calls accept.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(SshServer, CheckoutAndCommitOverSvnSshAsEachTunnelUser) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  // This commit makes r1, so alice's below becomes r2 and bob's r3.
  ASSERT_OK(repo->Commit({{"readme.txt", "hello\n"}}, "initial", "setup"));
  auto ssh = SshServer::Start({.svn_root = repo->served_root(), .tunnel_users = {"alice", "bob"}});
  ASSERT_OK(ssh);

  const std::string url = ssh->Url(repo->name());
  EXPECT_EQ(url, "svn+ssh://" + ssh->login_user() + "@127.0.0.1/repo");
  // rfind with start position 0 can match at the front alone, so a result of 0 is a prefix test.
  // The brackets are the OpenSSH form of a host with a port of its own.
  EXPECT_EQ(ReadFile(ssh->known_hosts()).rfind("[127.0.0.1]:" + std::to_string(ssh->port()) + " ssh-ed25519 ", 0), 0u);

  const auto wc = repo->dir() / "wc";
  SvnOptions as_alice;
  as_alice.env = {ssh->SvnSshEnv("alice")};
  auto co = repo->Svn({"checkout", url, wc.string()}, as_alice);
  ASSERT_OK(co);
  // ASSERT_OK above covers a client that could not be run; ok() covers how the run ended. The log
  // is printed because a refusal is explained on the server's side.
  ASSERT_TRUE(co->ok()) << co->Describe() << "\nsshd log:\n" << ssh->Log();
  EXPECT_EQ(ReadFile(wc / "readme.txt"), "hello\n");

  as_alice.cwd = wc;
  WriteFile(wc / "from-alice.txt", "a");
  ASSERT_OK(repo->SvnOk({"add", "from-alice.txt"}, as_alice));
  auto ci = repo->Svn({"commit", "-m", "by alice"}, as_alice);
  ASSERT_OK(ci);
  ASSERT_TRUE(ci->ok()) << ci->Describe() << "\nsshd log:\n" << ssh->Log();

  // The key, not the --username of the client, decides the author.
  SvnOptions as_bob;
  as_bob.cwd = wc;
  // The name differs from the key's on purpose: r3 must still carry bob.
  as_bob.user = "alice";
  as_bob.env = {ssh->SvnSshEnv("bob")};
  WriteFile(wc / "readme.txt", "hello from bob\n");
  ASSERT_OK(repo->SvnOk({"commit", "-m", "by bob"}, as_bob));

  // The fallback of -1 turns a failed lookup into a mismatch instead of a crash.
  EXPECT_EQ(repo->Youngest().value_or(-1), 3);
  EXPECT_EQ(repo->Revprop(2, "svn:author").value_or(""), "alice");
  EXPECT_EQ(repo->Revprop(3, "svn:author").value_or(""), "bob");
}

TEST(SshServer, RefusesAnUnknownKey) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  auto ssh = SshServer::Start({.svn_root = repo->served_root()});
  ASSERT_OK(ssh);
  // Swap in a fresh key that is not in authorized_keys.
  const auto stranger = repo->dir() / "stranger";
  ASSERT_OK(RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()}));
  std::string cmd = ssh->SvnSshCommand("alice");
  // The rest of the command stays as it was, so the key is the one thing that differs from a login
  // that works.
  cmd.replace(cmd.find(ssh->key("alice").string()), ssh->key("alice").string().size(), stranger.string());
  SvnOptions opts;
  opts.env = {"SVN_SSH=" + cmd};
  auto ls = repo->Svn({"ls", ssh->Url(repo->name())}, opts);
  ASSERT_OK(ls);
  EXPECT_FALSE(ls->ok());
  // The message tells a refused key from other failures of ls, such as a server that cannot be
  // reached.
  EXPECT_NE(ls->err.find("Permission denied"), std::string::npos) << ls->err;
  EXPECT_TRUE(ssh->SvnSshCommand("nobody").empty());
}

TEST(SshServer, StopsWhenDestroyed) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  // Declared outside the block, so that the id can still be probed once the server is destroyed.
  pid_t pid = -1;
  {
    auto ssh = SshServer::Start({.svn_root = repo->served_root()});
    ASSERT_OK(ssh);
    pid = ssh->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Accepts(ssh->port()));
  }
  // The process is gone (killed and reaped). Its port is not checked: a
  // server of a test running beside this one may take it at once.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means that no process has this id. A child killed but not reaped would still let signal
  // 0 succeed.
  EXPECT_EQ(errno, ESRCH);
}

TEST(SshServer, RejectsUnsafeNames) {
  auto repo = Repo::Create();
  ASSERT_OK(repo);
  // Besides the empty name, these hold characters with a meaning in a shell command or in
  // authorized_keys, where commas part the options and quotes enclose their values.
  for (std::string bad : {"", "a b", "x\"", "a;b", "a,command=x"}) {
    auto ssh = SshServer::Start({.svn_root = repo->served_root(), .tunnel_users = {bad}});
    EXPECT_FALSE(ssh.has_value()) << bad;
  }
  EXPECT_FALSE(SshServer::Start({.svn_root = "relative/root"}).has_value());
}

}  // namespace
}  // namespace tavrel::svntest
