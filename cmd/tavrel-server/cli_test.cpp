/*
 * Runs the server's command line through the Server helper and checks exit status, printed text
 * and what is left on disk. The first test builds one state folder step by step, reads its
 * registry back, then runs a table of refused commands against that same folder. The second test
 * calls ParseListenAddress and KnownHostsLine directly, with values on both sides of the accepted
 * ranges. Each test stands alone, but inside the first the order of the commands matters.
 */
#include "cmd/tavrel-server/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;

using test::Server;

TEST(CliTest, AdminCommandsSetUpAServer) {
  testing::TempDir tmp;
  const std::string state = (tmp / "state").string();
  auto init = Server({"init", state});
  ASSERT_THAT(init, IsOk());
  ASSERT_EQ(init->exit_code, 0) << init->err;
  EXPECT_THAT(init->out, MatchesRegex("ssh-ed25519 [A-Za-z0-9+/=]+\n"));
  // Drops the newline that init prints, since the known-host checks below put the key in the
  // middle of a longer line.
  const std::string key = init->out.substr(0, init->out.size() - 1);

  auto line = Server({"known-host", state, "127.0.0.1", "2222"});
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(line->out, "[127.0.0.1]:2222 " + key + "\n");
  line = Server({"known-host", state, "files.example", "22"});
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(line->out, "files.example " + key + "\n");

  const auto alice = test::MakeKey(tmp.path(), "alice");
  // The identifier is made here, not by the server: add-client takes it as an argument, and the
  // later grant must name the same one.
  const std::string id = base::Uuid::NewRandom().String();
  auto add = Server({"add-client", state, id, alice.public_file.string()});
  ASSERT_THAT(add, IsOk());
  EXPECT_EQ(add->exit_code, 0) << add->err;

  auto repo = Server({"create-repo", state, "docs"});
  ASSERT_THAT(repo, IsOk());
  ASSERT_EQ(repo->exit_code, 0) << repo->err;
  EXPECT_THAT(base::Uuid::Parse(base::TrimSpace(repo->out)), IsOk());
  // Subversion keeps a "format" file at the top of a repository, so its presence shows that a real
  // repository was made and not just an empty folder.
  EXPECT_TRUE(fs::exists(tmp / "state" / "repositories" / "docs" / "format"));

  auto grant = Server({"grant", state, id, "docs"});
  ASSERT_THAT(grant, IsOk());
  ASSERT_EQ(grant->exit_code, 0) << grant->err;
  EXPECT_EQ(grant->out, "");
  // Reads the registry from disk, because grant prints nothing on success and its output cannot
  // show that the change was stored.
  auto opened = State::Open(state);
  ASSERT_THAT(opened, IsOk());
  auto reg = opened->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  // The grant was asked for by the name "docs" but is looked up by the identifier create-repo
  // printed, so this also checks that the name was resolved.
  const RepositoryGrant* granted = reg->FindClient(id)->FindGrant(std::string(base::TrimSpace(repo->out)));
  ASSERT_NE(granted, nullptr);
  // The command gave no access argument, so this is the default.
  EXPECT_EQ(granted->Access, "rw");

  // Each row holds the arguments, the exit status and a part of the error text. A wrong number of
  // arguments or an unknown option gives 2, a well-formed command that is refused gives 1: grant
  // with "write" as access is 1, grant with one argument too many is 2. The rows need the setup
  // above, as "is not empty" and "is already registered" depend on it. In the --control-fault row
  // the error names only the lower-case entry, so ticket types are case-sensitive.
  test::ExpectAdminAnswers({
      {{}, 2, "missing command"},
      {{"launch", state}, 2, "unknown command \"launch\""},
      {{"init", state}, 1, "is not empty"},
      {{"init"}, 2, "init takes STATE"},
      {{"add-client", state, id, alice.public_file.string()}, 1, "is already registered"},
      {{"add-client", state, "x", alice.public_file.string()}, 1, "client id must be UUID"},
      {{"add-client", (tmp / "none").string(), id, alice.public_file.string()}, 1, "is not initialised"},
      {{"create-repo", state, "../../outside"}, 1, "repository name \"../../outside\" is invalid"},
      {{"grant", state, id}, 2, "grant takes STATE CLIENT_ID REPO [r|rw]"},
      {{"grant", state, id, "docs", "rw", "x"}, 2, "grant takes STATE CLIENT_ID REPO [r|rw]"},
      {{"grant", state, id, "docs", "write"}, 1, "access must be r or rw"},
      {{"grant", state, id, "../docs"}, 1, "repository \"../docs\" is not hosted here"},
      {{"grant", state, base::Uuid::NewRandom().String(), "docs"}, 1, "is not registered"},
      {{"configure", state, "--control-fault", "DELETE_REPOSITORY,delete_repository"},
       1,
       "ticket type \"delete_repository\" is unknown"},
      {{"known-host", state, "bad host", "22"}, 1, "host \"bad host\" is invalid"},
      {{"known-host", state, "h", "0"}, 1, "port 0 is invalid"},
      {{"known-host", state, "h", "22x"}, 1, "port \"22x\" is invalid"},
      {{"serve", state}, 2, "serve needs --listen"},
      {{"serve", state, "--listen"}, 2, "option --listen needs a value"},
      {{"serve", state, "--bind", "x"}, 2, "unknown option --bind"},
      {{"serve", state, "--listen", "0.0.0.0:0"}, 1, "is not a loopback or private address"},
      {{"serve", state, "--listen", "8.8.8.8:22"}, 1, "is not a loopback or private address"},
      {{"serve", state, "--listen", "127.0.0.1"}, 1, "listen address \"127.0.0.1\" is invalid"},
  });
  // From state/repositories the refused name "../../outside" would lead to this folder beside the
  // state, so nothing may have been created there.
  EXPECT_FALSE(fs::exists(tmp / "outside"));
}

TEST(CliTest, ListenAddressesAreLoopbackOrPrivateLiterals) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.1.2.3:2222", true, "127.1.2.3", 2222},
      {"[::1]:22", true, "::1", 22},
      {"10.0.0.5:22", true, "10.0.0.5", 22},
      {"172.16.0.1:22", true, "172.16.0.1", 22},
      {"172.31.255.1:22", true, "172.31.255.1", 22},
      {"192.168.1.1:22", true, "192.168.1.1", 22},
      {"[fd00::1]:22", true, "fd00::1", 22},
      {"172.32.0.1:22", false, "", 0},
      {"192.169.0.1:22", false, "", 0},
      {"[2001:db8::1]:22", false, "", 0},
      {"localhost:22", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {":22", false, "", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseListenAddress(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // Refused rows have no address to compare, and a wrong outcome was already reported by the
    // check above, so the result is read only when it holds a value.
    if (a && c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    }
  }
  // The IPv6 host is passed without brackets; the function adds them because the port is not 22.
  EXPECT_THAT(KnownHostsLine("::1", 2222, "ssh-ed25519 AAAA"), IsOk());
  EXPECT_EQ(*KnownHostsLine("::1", 2222, "ssh-ed25519 AAAA"), "[::1]:2222 ssh-ed25519 AAAA");
  // A comma separates host names in a known-hosts line, so "a,b" would make one key count for two
  // hosts.
  EXPECT_THAT(KnownHostsLine("a,b", 22, "k"), FailsContaining("is invalid"));
}

}  // namespace
}  // namespace tavrel::server
