/*
 * Drives the server's account rules from the outside in: first the key check and the exec handler,
 * both built from one ServerConfig, then the same commands through the exec program, then
 * Subversion itself, and last the svnserve relay called directly. Each refusal is tied to its
 * cause, which is the account, the command or the key, by changing one of them while the others
 * stay valid. The relay tests put small shell scripts in svnserve's place, so that arguments, exit
 * status and shutdown can be observed exactly.
 */
#include "cmd/tavrel-server/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using testing::IsOk;

using test::kClient;
using test::kOther;

// Alice owns "docs" and Bob may only read it. The stranger has a real key pair that no client
// record carries, so a refusal of that key comes from the missing record and not from a malformed
// key.
class AccountsTest : public test::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the lines
    // below would go on with a state that may not have been made.
    if (HasFatalFailure()) return;
    alice_ = AddClientWithKey(kClient, "alice");
    bob_ = AddClientWithKey(kOther, "bob");
    stranger_ = test::MakeKey(tmp_.path(), "stranger");
    // Alice's own, which Bob may read.
    ASSERT_THAT(state_->CreateRepository("docs", kClient), IsOk());
    ASSERT_THAT(state_->GrantRepository(kOther, "docs", "r", base::Clock::Real()->WallNow()), IsOk());
    config_ = std::make_shared<const ServerConfig>(ServerConfig{.state = *state_});
  }

  test::KeyPair alice_, bob_, stranger_;
  std::shared_ptr<const ServerConfig> config_;
};

TEST_F(AccountsTest, KeysAreAcceptedForActiveClientsOnTheServedAccountsOnly) {
  const auto check = MakeKeyCheck(config_);
  struct Case {
    std::string account;
    const test::KeyPair* key;
    bool accepted;
  };
  // The rows point at the fixture's key pairs, which outlive the table. The onboarding and tunnel
  // accounts refuse even Alice's active key, so there the account alone decides.
  const std::vector<Case> cases = {
      {"_tavrel-client", &alice_, true},
      {"_tavrel-data", &alice_, true},
      {"_tavrel-client", &bob_, true},
      {"_tavrel-client", &stranger_, false},
      {"_tavrel-onboard", &alice_, false},
      {"_tavrel-tunnel", &alice_, false},
      {"root", &alice_, false},
      {"", &alice_, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.account, c.key->public_line), c.accepted) << c.account;
  // No key at all, and a key type with no key after it, must both give a plain false.
  EXPECT_FALSE(check("_tavrel-client", ""));
  EXPECT_FALSE(check("_tavrel-client", "ssh-ed25519"));
}

TEST_F(AccountsTest, EachAccountRunsItsOwnCommandsOnly) {
  const auto exec = MakeExecHandler(config_);
  struct Case {
    std::string account, command;
    int code;
    std::string err;
  };
  // The two svnserve rows add a root and a user to the tunnel command. The relay sets both itself,
  // so a client able to pass them would choose its own directory or identity.
  const std::vector<Case> cases = {
      {"_tavrel-client", "tavrel-proof/v1", 0, ""},
      {"_tavrel-data", "tavrel-proof/v1", 1, "command \"tavrel-proof/v1\" is not served for _tavrel-data"},
      {"_tavrel-data", "tavrel control-v1", 1, "command \"tavrel control-v1\" is not served for _tavrel-data"},
      {"_tavrel-client", "sh -c id", 1, "command \"sh -c id\" is not served for _tavrel-client"},
      {"_tavrel-client", "svnserve -t -r /", 1, "is not served"},
      {"_tavrel-client", "svnserve -t --tunnel-user=root", 1, "is not served"},
      {"_tavrel-client", "", 1, "is not served"},
      {"_tavrel-onboard", "tavrel onboard-v1", 1, "account \"_tavrel-onboard\" is not served"},
      {"_tavrel-tunnel", "tavrel tunnel-v1", 1, "account \"_tavrel-tunnel\" is not served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " " + c.command);
    // Fresh streams for each row, so that a message left by an earlier row cannot satisfy the
    // search below.
    test::MemoryStreams io;
    EXPECT_EQ(exec(base::Context::Background(), {{c.account, alice_.public_line, "test"}, c.command}, io), c.code);
    // Standard output carries the protocol to the client, so a refusal must leave it empty and
    // speak on the error stream.
    EXPECT_EQ(io.out(), "");
    if (c.err.empty()) {
      EXPECT_EQ(io.err(), "");
    } else {
      EXPECT_THAT(io.err(), HasSubstr(c.err));
    }
  }
  // A key that is no client's runs nothing, whatever the command.
  test::MemoryStreams io;
  // The handler is called here without the key check in front of it, which shows that it looks the
  // key up again by itself.
  EXPECT_EQ(
      exec(base::Context::Background(), {{"_tavrel-client", stranger_.public_line, "test"}, "tavrel-proof/v1"}, io), 1);
  EXPECT_THAT(io.err(), HasSubstr("client key is not active"));
}

TEST_F(AccountsTest, ControlTicketsReachTheServerThroughTheExecProgram) {
  auto t = v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kMobilePairing,
                         kClient, v1::EmptyPayload{}, base::Clock::Real()->WallNow());
  ASSERT_THAT(t, IsOk());
  auto line = v1::MarshalTicket(*t);
  ASSERT_THAT(line, IsOk());
  // The arguments give the state directory, the account, the key file and the host, and then the
  // command in two words. The ticket goes in on standard input as one line.
  auto run = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, config_->state.dir().string(), "_tavrel-client",
                                  alice_.public_file.string(), "localhost", "tavrel", "control-v1"},
                                 {.stdin_data = *line + "\n"});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exit_code, 0) << run->err;
  auto r = v1::ParseResult(base::TrimSpace(run->out));
  ASSERT_THAT(r, IsOk()) << run->out;
  // The request identifier is random for each run, so a match ties this answer to this ticket.
  EXPECT_EQ(r->RequestID, t->RequestID);

  // Over the limit, as the control client expects to read it.
  run = svntest::RunCommand({TAVREL_SERVER_EXEC_LOCAL, config_->state.dir().string(), "_tavrel-client",
                             alice_.public_file.string(), "localhost", "tavrel", "control-v1"},
                            {.stdin_data = std::string(70000, ' ') + *line + "\n"});
  // The ticket at the end of the input is the one accepted above, so the 70000 blanks in front of
  // it are what goes over the limit.
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "control ticket exceeds limit\n");
}

TEST_F(AccountsTest, SvnCheckoutAndCommitRunThroughTheSvnserveRelay) {
  const std::string url = "svn+ssh://localhost/docs";
  const fs::path wc = tmp_ / "wc";
  auto co = Svn(alice_, {"checkout", url, wc.string()}, "_tavrel-client");
  ASSERT_THAT(co, IsOk());
  ASSERT_EQ(co->exit_code, 0) << co->err;

  testing::WriteFile(wc / "notes.txt", "first line\n");
  ASSERT_EQ(Svn(alice_, {"add", (wc / "notes.txt").string()}, "_tavrel-client")->exit_code, 0);
  auto ci = Svn(alice_, {"commit", "-m", "notes", wc.string()}, "_tavrel-client");
  ASSERT_THAT(ci, IsOk());
  ASSERT_EQ(ci->exit_code, 0) << ci->err;

  // The revision is in the hosted repository, authored by the tunnel user:
  // the client identifier of the key, whatever the client asked for.
  const fs::path repo = config_->state.repositories_root() / "docs";
  // svnlook opens the repository on disk, past the server and its access rules, so this is the
  // author that the commit really stored.
  auto author = svntest::RunCommandOk({"svnlook", "author", repo.string()});
  ASSERT_THAT(author, IsOk());
  EXPECT_EQ(author->out, std::string(kClient) + "\n");

  // The data account serves the tunnel too, under the other client's name.
  auto cat = Svn(bob_, {"cat", url + "/notes.txt"}, "_tavrel-data");
  ASSERT_THAT(cat, IsOk());
  // Bob's grant on "docs" is "r", which is enough for cat.
  EXPECT_EQ(cat->exit_code, 0) << cat->err;
  EXPECT_EQ(cat->out, "first line\n");

  // A repository the server does not host, and a key it does not know.
  auto missing = Svn(alice_, {"ls", "svn+ssh://localhost/nothing"}, "_tavrel-client");
  ASSERT_THAT(missing, IsOk());
  EXPECT_NE(missing->exit_code, 0);
  auto stranger = Svn(stranger_, {"ls", url}, "_tavrel-client");
  ASSERT_THAT(stranger, IsOk());
  EXPECT_NE(stranger->exit_code, 0);
  // This text shows that the stranger is turned away at the key. The missing repository above only
  // has to fail, whatever its message.
  EXPECT_THAT(stranger->err, HasSubstr("Permission denied (publickey)."));
}

TEST_F(AccountsTest, TheRelayPassesSvnservesExitStatus) {
  // A program in svnserve's place that reads its input, answers on both
  // streams and exits with its own status.
  const fs::path fake = tmp_ / "fake-svnserve";
  // printf repeats its format for every argument, so the arguments a and b come out as
  // "args:a|args:b|". cat then copies standard input to its end, so the script finishes only once
  // the relay has closed that input.
  testing::WriteFile(fake, "#!/bin/sh\nprintf 'args:%s|' \"$@\"\ncat\necho oops >&2\nexit 7\n");
  fs::permissions(fake, fs::perms::owner_all);
  ServerConfig config{.state = config_->state, .svnserve = fake};
  test::MemoryStreams io("hello svnserve");
  EXPECT_EQ(RelaySvnserve(base::Context::Background(), config, kClient, io), 7);
  // The root and the configuration file come from the state, and the user from the client
  // identifier passed in. The input follows the last bar because cat runs after printf.
  EXPECT_EQ(io.out(), "args:-t|args:-r|args:" + config.state.repositories_root().string() +
                          "|args:--config-file|args:" + config.state.svnserve_config_file().string() +
                          "|args:--tunnel-user=" + kClient + "|hello svnserve");
  EXPECT_EQ(io.err(), "oops\n");
}

// Streams whose client is gone: nothing can be written any more.
class GoneStreams final : public sshserver::Streams {
 public:
  // Zero bytes read means the end of the input, so what the relay meets here is a client that
  // sends nothing and takes nothing.
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Status Write(std::string_view) override { return base::Fail("session is gone"); }
  base::Status WriteError(std::string_view) override { return base::Fail("session is gone"); }
};

TEST_F(AccountsTest, TheRelayStopsSvnserveWhenTheSessionEnds) {
  // The bodies passed in begin with exec, which replaces the shell by the command. A signal sent
  // to the script then reaches yes or sleep itself and leaves no child running.
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = tmp_ / name;
    testing::WriteFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  {
    // Endless output that no client reads.
    ServerConfig config{.state = config_->state, .svnserve = script("talker", "exec yes")};
    GoneStreams io;
    // A process ended by a signal is reported as 128 plus the signal's number, as shells do: with
    // SIGKILL as 9 that is 137.
    EXPECT_EQ(RelaySvnserve(base::Context::Background(), config, kClient, io), 128 + SIGKILL);
  }
  {
    // A session that ends while svnserve still runs.
    ServerConfig config{.state = config_->state, .svnserve = script("sleeper", "exec sleep 60")};
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The thread has its own copy of cancel and is joined when the block ends. The delay gives the
    // relay time to start the sleeper, so that the cancellation meets a running process.
    std::jthread ender([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    test::MemoryStreams io;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(RelaySvnserve(ctx, config, kClient, io), 0);
    // Well below the sleeper's 60 seconds, so a relay that merely waited for it would fail, yet
    // wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace tavrel::server
