// svn+ssh through the pinned system ssh line of a client, against a real
// loopback sshd that tunnels svnserve, on the helper road and the svn
// command line: the round trip, host key pinning and a server that is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/exec_client.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/ops_test_support.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::client {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

constexpr char kPolishTunnelFile[] = "zażółć gęślą.txt";
constexpr char kAtTunnelFile[] = "plik@2.txt";
// Every command of these tests runs well under a second on loopback; the
// limit only keeps a hung tunnel from hanging the test.
constexpr std::chrono::seconds kCommandLimit{10};

#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& r_ = (expr);                                                   \
    ASSERT_TRUE(r_.has_value()) << #expr << ": " << r_.error().Message(); \
  } while (0)

// A repository served over svn+ssh by a private sshd, with the tunnel user
// "alice", and clients made by New with the server's key and known-hosts
// file. Param true: the helper road (the tavrel-svn of this build); false:
// the svn command line.
class SshTunnelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The tunnel program is process-wide; none is set in this binary, so
    // every client takes the system ssh line.
    ASSERT_EQ(CurrentSSHTunnelProgram(), "");
    TAVREL_REQUIRE_HELPER_WORDS("checkout", "add", "commit", "update", "info", "log", "cleanup",
                                "commit_targets_stdin_v1", "writer_lease_v1", "update_changes");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    // svn and libsvn read and create their configuration under HOME.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);

    auto repo = svntest::Repo::Create();
    ASSERT_OK(repo);
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    ASSERT_OK(repo_->Commit({{"seed.txt", "seed\n"}}, "seed", "setup"));
    auto ssh = svntest::SshServer::Start({.svn_root = repo_->served_root(), .tunnel_users = {"alice"}});
    ASSERT_OK(ssh);
    ssh_ = std::make_unique<svntest::SshServer>(std::move(*ssh));
    url_ = ssh_->Url(repo_->name());
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  bool helper_road() const { return GetParam(); }

  Options Pinned(std::string known_hosts = {}, std::string host = "127.0.0.1") const {
    Options o;
    o.SSHIdentityFile = ssh_->key("alice").string();
    o.SSHKnownHosts = known_hosts.empty() ? ssh_->known_hosts().string() : known_hosts;
    o.SSHPort = ssh_->port();
    o.SSHHostName = std::move(host);
    o.Timeout = kCommandLimit;
    if (helper_road()) o.NativeSVNPath = testing::RealHelper();
    return o;
  }
  static std::string SSHCommandOf(const std::shared_ptr<Client>& c) {
    auto* e = dynamic_cast<ExecClient*>(c.get());
    return e != nullptr ? e->ssh_command() : "(not an ExecClient)";
  }
  std::string Diagnose() const { return "\nsshd log:\n" + (ssh_ ? ssh_->Log() : std::string("(stopped)")); }

  tavrel::testing::TempDir home_;
  std::optional<std::string> saved_home_;
  std::unique_ptr<svntest::Repo> repo_;
  std::unique_ptr<svntest::SshServer> ssh_;
  std::string url_;
  base::Context ctx_ = base::Context::Background();
};

TEST_P(SshTunnelTest, CheckoutAddCommitUpdateAndLogThroughTheTunnel) {
  auto c = New(Pinned());
  ASSERT_THAT(SSHCommandOf(c), StartsWith("ssh -F /dev/null -T "));
  EXPECT_THAT(SSHCommandOf(c), HasSubstr("-o HostKeyAlias=[127.0.0.1]:" + std::to_string(ssh_->port())));

  const std::string wc = (repo_->dir() / "wc").string();
  auto co = c->Checkout(ctx_, url_, wc);
  ASSERT_TRUE(co) << co.error().Message() << Diagnose();
  EXPECT_EQ(ReadFile(wc + "/seed.txt"), "seed\n");
  std::filesystem::create_directories(wc + "/.tavrel");

  WriteFile(wc + "/" + kPolishTunnelFile, "zażółć\n");
  WriteFile(wc + "/" + kAtTunnelFile, "at\n");
  auto add = c->Add(ctx_, wc, {kPolishTunnelFile, wc + "/" + kAtTunnelFile});
  ASSERT_TRUE(add) << add.error().Message();
  auto ci = CommitPaths(*c, ctx_, wc, {wc + "/" + kPolishTunnelFile, kAtTunnelFile}, "przez tunel");
  ASSERT_TRUE(ci) << ci.error().Message() << Diagnose();

  // The revision landed, authored by the tunnel user of the key (svnserve
  // takes the name from the key's forced command, not from the client).
  EXPECT_EQ(repo_->Youngest().value_or(-1), 2);
  EXPECT_EQ(repo_->Revprop(2, "svn:author").value_or("?"), "alice");
  EXPECT_EQ(repo_->Revprop(2, "svn:log").value_or("?"), "przez tunel");
  auto changed = svntest::RunCommandOk({"svnlook", "changed", "-r", "2", repo_->path().string()});
  ASSERT_OK(changed);
  EXPECT_EQ(changed->out, std::string("A   ") + kAtTunnelFile + "\nA   " + kPolishTunnelFile + "\n");
  auto cat = svntest::RunCommandOk({"svnlook", "cat", "-r", "2", repo_->path().string(), kPolishTunnelFile});
  ASSERT_OK(cat);
  EXPECT_EQ(cat->out, "zażółć\n");

  // Someone else commits directly; the update brings it in over the tunnel.
  ASSERT_OK(repo_->Commit({{"from-bob.txt", "bob\n"}, {kAtTunnelFile, "at 3\n"}}, "bob's", "bob"));
  auto up = c->Update(ctx_, wc);
  ASSERT_TRUE(up) << up.error().Message() << Diagnose();
  EXPECT_EQ(ReadFile(wc + "/from-bob.txt"), "bob\n");
  EXPECT_EQ(ReadFile(wc + "/" + kAtTunnelFile), "at 3\n");

  auto info = c->GetInfo(ctx_, url_);
  ASSERT_TRUE(info) << info.error().Message() << Diagnose();
  EXPECT_THAT(*info, HasSubstr("Repository Root: " + url_ + "\n"));
  EXPECT_THAT(*info, HasSubstr("Revision: 3\n"));
  auto head = c->Revision(ctx_, url_);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(*head, 3);
  auto wc_info = c->GetInfo(ctx_, wc);
  ASSERT_TRUE(wc_info) << wc_info.error().Message();
  EXPECT_THAT(*wc_info, HasSubstr("URL: " + url_ + "\n"));

  auto* reader = Offering(c.get(), Operation::kLogMessages);
  ASSERT_NE(reader, nullptr);
  auto log = reader->LogMessages(ctx_, url_, 1, 3);
  ASSERT_TRUE(log) << log.error().Message() << Diagnose();
  ASSERT_EQ(log->size(), 3u);
  std::map<int64_t, std::string> messages;
  for (const LogMessage& m : *log) messages[m.Revision] = m.Message;
  EXPECT_EQ(messages, (std::map<int64_t, std::string>{{1, "seed"}, {2, "przez tunel"}, {3, "bob's"}}));

  // Every connection logged in with the installation key, never otherwise.
  const std::string sshd_log = ssh_->Log();
  EXPECT_THAT(sshd_log, HasSubstr("Accepted publickey for " + ssh_->login_user()));
  EXPECT_THAT(sshd_log, ::testing::Not(HasSubstr("Failed")));
}

// The host may come with a port of its own or in brackets, or not at all:
// the alias (or, without a host, ssh itself) still finds the pinned line
// "[127.0.0.1]:PORT".
TEST_P(SshTunnelTest, HostFormsReachThePinnedServer) {
  for (std::string host : {"", "127.0.0.1", " 127.0.0.1:1 ", "[127.0.0.1]"}) {
    auto c = New(Pinned({}, host));
    ASSERT_THAT(SSHCommandOf(c), StartsWith("ssh ")) << host;
    auto head = c->Revision(ctx_, url_);
    ASSERT_TRUE(head) << "host " << host << ": " << head.error().Message() << Diagnose();
    EXPECT_EQ(*head, 1) << host;
  }
}

// A known-hosts file that does not vouch for this server's Ed25519 key
// under its alias stops the connection before anything is sent.
TEST_P(SshTunnelTest, UnpinnedHostKeyIsRefused) {
  const auto other = repo_->dir() / "other_host";
  ASSERT_OK(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()}));
  std::string other_pub = ReadFile(other.string() + ".pub");
  other_pub = other_pub.substr(0, other_pub.rfind(' '));  // drop the comment
  std::string real_line = ReadFile(ssh_->known_hosts());
  std::string real_pub = real_line.substr(real_line.find(' ') + 1);
  const std::string alias = "[127.0.0.1]:" + std::to_string(ssh_->port());

  struct Case {
    const char* name;
    std::string known_hosts;
  };
  const Case cases[] = {
      {"another host key", alias + " " + other_pub + "\n"},
      {"the key under another port",
       "[127.0.0.1]:" + std::to_string(ssh_->port() == 65535 ? 1 : ssh_->port() + 1) + " " + real_pub},
      {"empty file", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto file = repo_->dir() / "known_hosts_wrong";
    WriteFile(file, k.known_hosts);
    auto c = New(Pinned(file.string()));
    const std::string wc = (repo_->dir() / "refused").string();
    const auto started = std::chrono::steady_clock::now();
    auto co = c->Checkout(ctx_, url_, wc);
    ASSERT_FALSE(co) << *co;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kCommandLimit);
    EXPECT_THAT(co.error().Message(), HasSubstr("Host key verification failed")) << co.error().Message();
    // A trust failure, never an outage that would be retried as offline.
    EXPECT_FALSE(IsNetworkError(co.error())) << co.error().Message();
    const errcat::Fault* fault = errcat::Find(co.error());
    ASSERT_NE(fault, nullptr) << co.error().Message();
    EXPECT_EQ(fault->Spec.Key, errcat::Key("auth.failed"));
    EXPECT_FALSE(std::filesystem::exists(wc + "/seed.txt"));
    EXPECT_FALSE(c->Revision(ctx_, url_));
    std::filesystem::remove_all(wc);
  }
  // The server never saw a login attempt of the key.
  EXPECT_THAT(ssh_->Log(), ::testing::Not(HasSubstr("Accepted publickey")));
  // The same server and key with the right file: the refusals above came
  // from the host key alone.
  auto good = New(Pinned());
  auto head = good->Revision(ctx_, url_);
  ASSERT_TRUE(head) << head.error().Message() << Diagnose();
  EXPECT_EQ(*head, 1);
}

// A server that has gone away fails promptly, as a network error (the
// offline handling of a caller relies on that classification).
TEST_P(SshTunnelTest, StoppedServerIsANetworkError) {
  // The server's folder goes with it: keep copies of the key and the
  // known-hosts file so that only the server is missing.
  const auto key = repo_->dir() / "alice_key";
  const auto known = repo_->dir() / "known_hosts";
  std::filesystem::copy_file(ssh_->key("alice"), key);
  std::filesystem::copy_file(ssh_->known_hosts(), known);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Options o = Pinned(known.string());
  o.SSHIdentityFile = key.string();
  auto c = New(o);
  const std::string wc = (repo_->dir() / "wc").string();
  auto co = c->Checkout(ctx_, url_, wc);
  ASSERT_TRUE(co) << co.error().Message() << Diagnose();
  std::filesystem::create_directories(wc + "/.tavrel");

  ssh_.reset();  // kills and reaps sshd
  ASSERT_OK(repo_->Commit({{"later.txt", "l\n"}}, "later", "bob"));

  const auto started = std::chrono::steady_clock::now();
  auto up = c->Update(ctx_, wc);
  ASSERT_FALSE(up) << *up;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCommandLimit);
  EXPECT_THAT(up.error().Message(), HasSubstr("Connection refused"));
  EXPECT_THAT(up.error().Message(), ::testing::Not(HasSubstr("Identity file")));
  EXPECT_TRUE(IsNetworkError(up.error())) << up.error().Message();
  EXPECT_FALSE(IsIdentityRefused(up.error())) << up.error().Message();
  EXPECT_FALSE(std::filesystem::exists(wc + "/later.txt"));

  auto head = c->Revision(ctx_, url_);
  ASSERT_FALSE(head);
  EXPECT_TRUE(IsNetworkError(head.error())) << head.error().Message();
}

// A client without a tunnel looks at a working copy's URL before a remote
// call, and keeps the answer only while the working copy's metadata stays
// as it was: once the working copy is relocated to svn+ssh, the next call is
// refused instead of reaching for the user's own ssh.
TEST_P(SshTunnelTest, UnpinnedClientNoticesARelocationToSsh) {
  if (!helper_road()) GTEST_SKIP() << "the look at the working copy is the helper road's";
  Options o;
  o.NativeSVNPath = testing::RealHelper();
  o.Timeout = kCommandLimit;
  auto c = New(o);
  const std::string wc = (repo_->dir() / "wc").string();
  ASSERT_OK(c->Checkout(ctx_, repo_->url(), wc));
  std::filesystem::create_directories(wc + "/.tavrel");
  ASSERT_OK(repo_->Commit({{"one.txt", "1\n"}}, "one", "bob"));
  ASSERT_OK(c->Update(ctx_, wc));
  ASSERT_OK(repo_->Commit({{"two.txt", "2\n"}}, "two", "bob"));
  ASSERT_OK(c->Update(ctx_, wc));
  EXPECT_EQ(ReadFile(wc + "/two.txt"), "2\n");

  ASSERT_OK(repo_->SvnOk({"relocate", url_, wc}, {.env = {ssh_->SvnSshEnv("alice")}}));
  auto up = c->Update(ctx_, wc);
  ASSERT_FALSE(up) << *up;
  EXPECT_EQ(up.error().Message(), "svn+ssh transport requires an installation identity and pinned known_hosts");
}

// The look at the URL is carried over the client's own writes (an add and
// a commit here), never over someone else's: a relocation right after our
// commit is still seen at the next remote call.
TEST_P(SshTunnelTest, OwnWritesKeepTheUrlLookButNotARelocation) {
  if (!helper_road()) GTEST_SKIP() << "the look at the working copy is the helper road's";
  Options o;
  o.NativeSVNPath = testing::RealHelper();
  o.Timeout = kCommandLimit;
  auto c = New(o);
  const std::string wc = (repo_->dir() / "wc").string();
  ASSERT_OK(c->Checkout(ctx_, repo_->url(), wc));
  std::filesystem::create_directories(wc + "/.tavrel");
  ASSERT_OK(c->Update(ctx_, wc));
  WriteFile(wc + "/mine.txt", "m\n");
  ASSERT_OK(c->Add(ctx_, wc, {wc + "/mine.txt"}));
  ASSERT_OK(CommitPaths(*c, ctx_, wc, {wc + "/mine.txt"}, "mine"));
  ASSERT_OK(repo_->SvnOk({"relocate", url_, wc}, {.env = {ssh_->SvnSshEnv("alice")}}));
  auto up = c->Update(ctx_, wc);
  ASSERT_FALSE(up) << *up;
  EXPECT_EQ(up.error().Message(), "svn+ssh transport requires an installation identity and pinned known_hosts");
}

INSTANTIATE_TEST_SUITE_P(Roads, SshTunnelTest, ::testing::Bool(), testing::RoadName);

}  // namespace
}  // namespace tavrel::client
