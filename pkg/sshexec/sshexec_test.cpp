// sshexec_test.cpp: the built `tavrel ssh-exec` against the real OpenSSH server of the test rig.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::sshexec {
namespace {

using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using SteadyClock = std::chrono::steady_clock;

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)

svntest::CommandResult SshExec(const std::vector<std::string>& args, const std::string& input = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv = {TAVREL_BIN, "ssh-exec"};
  argv.insert(argv.end(), args.begin(), args.end());
  svntest::CommandOptions o;
  o.stdin_data = input;
  o.timeout = timeout;
  auto r = svntest::RunCommand(argv, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : svntest::CommandResult{};
}

// A loopback TCP relay to one port that the test can freeze: while frozen it
// passes nothing in either direction, like a network that silently died.
class PausableProxy {
 public:
  explicit PausableProxy(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~PausableProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  void Serve() {
    pollfd l{listener_, POLLIN, 0};
    int client = -1;
    while (!stop_ && client < 0) {
      if (::poll(&l, 1, 50) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !frozen_; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::jthread thread_;
};

TEST(SshExec, IsTheTunnelOfSvnCheckoutAndCommit) {
  auto repo = svntest::Repo::Create();
  ASSERT_OK(repo);
  ASSERT_OK(repo->Commit({{"readme.txt", "hello\n"}}, "initial", "setup"));
  auto ssh = svntest::SshServer::Start({.svn_root = repo->served_root(), .tunnel_users = {"alice"}});
  ASSERT_OK(ssh);
  // The command line exactly as the Subversion access builds it.
  ASSERT_OK(client::UseSSHTunnelProgram(TAVREL_BIN));
  const std::string tunnel =
      client::BuildSSHCommand(ssh->key("alice").string(), ssh->known_hosts().string(), ssh->port(), "127.0.0.1");
  ASSERT_NE(tunnel.find("ssh-exec"), std::string::npos) << tunnel;
  svntest::SvnOptions opts;
  opts.env = {"SVN_SSH=" + tunnel};

  const auto wc = repo->dir() / "wc";
  auto co = repo->Svn({"checkout", ssh->Url(repo->name()), wc.string()}, opts);
  ASSERT_OK(co);
  ASSERT_TRUE(co->ok()) << co->Describe() << "\nsshd log:\n" << ssh->Log();
  EXPECT_EQ(ReadFile(wc / "readme.txt"), "hello\n");

  opts.cwd = wc;
  WriteFile(wc / "new.txt", std::string(300000, 'x'));  // more than one SSH window
  ASSERT_OK(repo->SvnOk({"add", "new.txt"}, opts));
  auto ci = repo->Svn({"commit", "-m", "through ssh-exec"}, opts);
  ASSERT_OK(ci);
  ASSERT_TRUE(ci->ok()) << ci->Describe() << "\nsshd log:\n" << ssh->Log();
  EXPECT_EQ(repo->Youngest().value_or(-1), 2);
  EXPECT_EQ(repo->Revprop(2, "svn:author").value_or(""), "alice");
}

class SshExecShell : public ::testing::Test {
 protected:
  void SetUp() override {
    svntest::SshServerOptions o;
    o.svn_root = root_.path();
    o.force_svnserve = false;
    auto s = svntest::SshServer::Start(o);
    ASSERT_OK(s);
    server_ = std::make_unique<svntest::SshServer>(std::move(*s));
  }
  std::string Port() const { return std::to_string(server_->port()); }
  std::string Dest() const { return server_->login_user() + "@127.0.0.1"; }
  std::vector<std::string> Base() const {
    return {"-i", server_->key("alice").string(), "-known-hosts", server_->known_hosts().string(), "-p", Port()};
  }
  std::vector<std::string> With(std::vector<std::string> more) const {
    auto v = Base();
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }

  TempDir root_;
  std::unique_ptr<svntest::SshServer> server_;
};

TEST_F(SshExecShell, OptionAndTunnelFailuresAreOneLineAndExit255) {
  TempDir dir;
  WriteFile(dir / "junk", "not a key\n");
  WriteFile(dir / "other_pins", "[127.0.0.1]:1 " + server_->host_public_key() + "\n");
  ASSERT_OK(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "k").string()}));
  std::string other_pub = ReadFile(dir / "k.pub");
  other_pub = other_pub.substr(0, other_pub.find(' ', other_pub.find(' ') + 1));
  WriteFile(dir / "changed_pins", "[127.0.0.1]:" + Port() + " " + other_pub + "\n");
  const std::string key = server_->key("alice").string();
  const std::string pins = server_->known_hosts().string();
  const std::string dest = Dest();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // a prefix of standard error
  } cases[] = {
      {"no command word", {"-i", key, dest}, "usage: tavrel ssh-exec [flags] user@host command...\n"},
      {"nothing", {}, "usage: tavrel ssh-exec [flags] user@host command...\n"},
      {"unknown flag", {"-bogus", dest, "true"}, "flag provided but not defined: -bogus\nUsage of ssh-exec:\n"},
      {"help", {"-h"}, "Usage of ssh-exec:\n  -alive int\n    \tkeepalive interval in seconds (default 15)\n"},
      {"missing value", {"-i"}, "flag needs an argument: -i\n"},
      {"bad number", {"-p", "x", dest, "true"}, "invalid value \"x\" for flag -p: parse error\n"},
      {"no at sign", {"nohost", "true"}, "ssh: destination \"nohost\" has no user\n"},
      {"empty user", {"@127.0.0.1", "true"}, "ssh: destination \"@127.0.0.1\" has no user\n"},
      {"empty host", {"me@[]", "true"}, "ssh: destination \"me@[]\" has no user\n"},
      {"port zero", {"-p", "0", dest, "true"}, "ssh: bad port 0\n"},
      {"port too big", {"--p=65536", dest, "true"}, "ssh: bad port 65536\n"},
      {"no identity",
       {"-i", (dir / "none").string(), dest, "true"},
       "ssh: identity file " + (dir / "none").string() + " not accessible: "},
      {"identity not a key",
       {"-i", (dir / "junk").string(), dest, "true"},
       "ssh: identity file " + (dir / "junk").string() + ": not an unencrypted OpenSSH private key\n"},
      {"no pins", {"-i", key, "-known-hosts", (dir / "none").string(), dest, "true"}, "ssh: pinned known_hosts: "},
      {"unknown host key",
       {"-i", key, "-known-hosts", (dir / "other_pins").string(), "-p", Port(), dest, "true"},
       "No ED25519 host key is known for 127.0.0.1 and you have requested strict checking.\r\nHost key "
       "verification failed. ("},
      {"changed host key",
       {"-i", key, "-known-hosts", (dir / "changed_pins").string(), "-p", Port(), dest, "true"},
       "REMOTE HOST IDENTIFICATION HAS CHANGED for 127.0.0.1.\r\nHost key verification failed. ("},
      {"key refused",
       {"-i", (dir / "k").string(), "-known-hosts", pins, "-p", Port(), dest, "true"},
       dest + ": Permission denied (publickey). ("},
      {"alias not pinned", With({"-host-key-alias", "srv", dest, "true"}),
       "No ED25519 host key is known for 127.0.0.1 and you have requested strict checking."},
  };
  for (const auto& c : cases) {
    auto r = SshExec(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // Nothing listens: the connect message names host and port.
  int closed_port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed_port = ntohs(a.sin_port);
    ::close(fd);
  }
  auto r = SshExec({"-i", key, "-known-hosts", pins, "-p", std::to_string(closed_port), dest, "true"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err.rfind(base::Sprintf("ssh: connect to host 127.0.0.1 port %d: ", closed_port), 0), 0u) << r.err;
}

TEST_F(SshExecShell, HostKeyAliasDecidesTheNameTheKeyIsLookedUpUnder) {
  TempDir dir;
  WriteFile(dir / "alias_pins", "srv " + server_->host_public_key() + "\n");
  WriteFile(dir / "ported_alias_pins", "[srv]:2222 " + server_->host_public_key() + "\n");
  const std::string key = server_->key("alice").string();
  struct Case {
    std::string pins;
    std::string alias;
    int want;
  } cases[] = {
      {"alias_pins", "srv", 0},          {"alias_pins", "srv:22", 0},
      {"alias_pins", "[srv]:2222", 255}, {"ported_alias_pins", "[srv]:2222", 0},
      {"ported_alias_pins", "srv", 255},
  };
  for (const auto& c : cases) {
    auto r = SshExec({"-i", key, "-known-hosts", (dir / c.pins).string(), "-p", Port(), "-host-name", "127.0.0.1",
                      "-host-key-alias", c.alias, "someone@elsewhere.invalid", "true"});
    // The destination's host is never dialled; its user is the login.
    if (c.want == 0) {
      EXPECT_NE(r.err.find("Permission denied (publickey)"), std::string::npos) << c.alias << ": " << r.err;
    } else {
      EXPECT_NE(r.err.find("No ED25519 host key is known for 127.0.0.1"), std::string::npos)
          << c.alias << ": " << r.err;
    }
    EXPECT_EQ(r.exit_code, 255) << c.alias;
  }
  // With the real login the aliased pin lets the command run.
  auto ok = SshExec({"-i", key, "-known-hosts", (dir / "alias_pins").string(), "-p", Port(), "-host-name", "127.0.0.1",
                     "-host-key-alias", "srv", server_->login_user() + "@elsewhere.invalid", "echo", "hi"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "hi\n");
}

TEST_F(SshExecShell, RemoteStatusPassesThroughSilently) {
  for (auto [cmd, want] : {std::pair{"exit 1", 1}, std::pair{"exit 7", 7}, std::pair{"true", 0}}) {
    auto r = SshExec(With({Dest(), cmd}));
    EXPECT_EQ(r.exit_code, want) << cmd << ": " << r.err;
    EXPECT_EQ(r.err, "") << cmd;
  }
  auto killed = SshExec(With({Dest(), "kill -KILL $$"}));
  EXPECT_EQ(killed.exit_code, 255);
  EXPECT_EQ(killed.err, "ssh: remote command ended without exit status\n");
  auto r = SshExec(With({Dest(), "echo", "out;", "echo", "err", ">&2"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(SshExecShell, EndOfInputReachesTheRemoteCommand) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += base::Sprintf("line %d\n", i);
  auto r = SshExec(With({Dest(), "cat; echo end-of-input"}), input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, input + "end-of-input\n");
}

TEST_F(SshExecShell, FrozenServerIsGivenUpAfterTheKeepAliveLimit) {
  PausableProxy proxy(server_->port());
  std::vector<std::string> argv = {TAVREL_BIN,
                                   "ssh-exec",
                                   "-i",
                                   server_->key("alice").string(),
                                   "-known-hosts",
                                   server_->known_hosts().string(),
                                   "-host-key-alias",
                                   "[127.0.0.1]:" + Port(),
                                   "-p",
                                   std::to_string(proxy.port()),
                                   "-alive",
                                   "1",
                                   "-alive-max",
                                   "2",
                                   Dest(),
                                   "echo ready; sleep 60"};
  // The test freezes the network once the remote command has started.
  std::atomic<bool> ready{false};
  std::jthread freezer([&](std::stop_token stop) {
    while (!stop.stop_requested() && !ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    proxy.Freeze();
  });
  base::ProcessSpec spec;
  spec.program = TAVREL_BIN;
  spec.args.assign(argv.begin() + 1, argv.end());
  base::RunOptions ro;
  ro.on_stdout_line = [&](std::string_view line, base::ChildInput&) -> base::Result<base::LineVerdict> {
    if (line.find("ready") != std::string_view::npos) ready = true;
    return base::LineVerdict::kCapture;
  };
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto began = SteadyClock::now();
  auto r = base::Run(ctx, spec, ro);
  auto took = SteadyClock::now() - began;
  freezer.request_stop();
  ASSERT_TRUE(r.err.has_value()) << r.err.error().Message();
  EXPECT_TRUE(ready.load());
  EXPECT_EQ(r.exit.code, 255) << r.stderr_data;
  EXPECT_EQ(r.stderr_data, "Timeout, server 127.0.0.1 not responding.\n");
  // Two one-second misses after the first probe, with room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(SshExecShell, KeepAliveFailureRepliesKeepTheTunnel) {
  // OpenSSH's server answers the keep-alive request with a failure reply;
  // probing every second with a limit of one must not end the tunnel.
  auto r = SshExec(With({"-alive", "1", "-alive-max", "1", Dest(), "sleep 4; echo survived"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "survived\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavrel::sshexec
