// The creation of a repository from the installation's side, against the real
// tavrel-server program on loopback: the control client's tickets over SSH,
// and real svn through the installation's tunnel program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshconv/known_hosts.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using tavrel::testing::IsOk;

// Enrolled when the server is initialised and named again as the sender in each ticket.
constexpr const char* kClient = "3b2a1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";

// Gives each test its own folder, server, key and control client. The control client, the svn
// tunnel and the hand-made connection share the same key and pinned host keys.
class ProvisioningTest : public ::testing::Test {
 protected:
  // The order matters: the key comes from initialisation, and the client needs the running
  // server's port and the pins file. A fatal failure inside Start only leaves Start, so the
  // wrapper is what stops the setup here.
  void SetUp() override {
    key_ = server_.InitWithClient(kClient);
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    pins_ = server_.WriteKnownHosts(tmp_.path() / "known_hosts");
    auto c = controlclient::Client::New({.Address = "127.0.0.1",
                                         .IdentityFile = key_.string(),
                                         .KnownHosts = pins_.string(),
                                         .Port = server_.port(),
                                         .Timeout = std::chrono::seconds(30)});
    ASSERT_THAT(c, IsOk());
    client_.emplace(std::move(*c));
  }

  // One ticket of a create operation, as the installation builds it.
  template <class P>
  v1::Ticket Ticket(std::string_view type, const P& payload) {
    // Each call draws a new request identifier under the fixture's one operation. Two calls with
    // the same payload are therefore two requests; a resend has to reuse the ticket.
    auto t = v1::NewTicket(operation_, base::Uuid::NewRandom().String(), type, kClient, payload,
                           base::Clock::Real()->WallNow());
    EXPECT_THAT(t, IsOk());
    return t ? *t : v1::Ticket{};
  }

  // A failed exchange is recorded as a test failure and yields an empty result, because ASSERT
  // macros cannot be used in a function that returns a value.
  v1::Result Exchange(const v1::Ticket& t) {
    auto r = client_->Exchange(base::Context::Background(), t);
    EXPECT_THAT(r, IsOk());
    return r ? *r : v1::Result{};
  }

  // SVN_SSH makes svn reach the server with the same key and pins as the control client. The
  // configuration folder inside the temporary one keeps the user's own svn settings out of the
  // test.
  base::Result<svntest::CommandResult> Svn(std::vector<std::string> args) {
    const std::string tunnel = client::BuildSSHCommand(key_.string(), pins_.string(), server_.port(), "127.0.0.1");
    std::vector<std::string> argv = {"svn", "--non-interactive", "--no-auth-cache", "--config-dir",
                                     (tmp_.path() / "svn-config").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return svntest::RunCommandOk(argv, {.cwd = tmp_.path(), .env = {"SVN_SSH=" + tunnel}});
  }

  // Sends the ticket and drops the connection, without reading the answer,
  // once the server has made the repository the ticket asks for.
  void SendAndDrop(const v1::Ticket& t, const fs::path& made) {
    auto pins = sshconv::KnownHosts::Load(pins_);
    ASSERT_THAT(pins, IsOk());
    auto identity = sshconv::LoadIdentity(key_);
    ASSERT_THAT(identity, IsOk());
    auto conn =
        sshconv::Connection::Dial(base::Context::Background(), "127.0.0.1", server_.port(), std::chrono::seconds(10));
    ASSERT_THAT(conn, IsOk());
    // The options point at pins and identity, so both must outlive the handshake.
    sshconv::HandshakeOptions hs;
    hs.user = "_tavrel-client";
    hs.known_hosts = &*pins;
    hs.pinned_name = sshconv::KnownHostsName("127.0.0.1", server_.port());
    hs.identity = &*identity;
    ASSERT_THAT((*conn)->Handshake(hs), IsOk());
    auto channel = (*conn)->OpenSession();
    ASSERT_THAT(channel, IsOk());
    ASSERT_THAT((*channel)->Exec("tavrel control-v1"), IsOk());
    auto line = v1::MarshalTicket(t);
    ASSERT_THAT(line, IsOk());
    // The newline ends the ticket, which is sent as a single line.
    ASSERT_THAT((*channel)->Write(*line + "\n"), IsOk());
    // Waits for the folder to appear, up to 20 seconds, since closing earlier could cut the
    // request off before the server had acted on it. The steady clock keeps the limit independent
    // of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(made) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends on timeout, so this tells the two outcomes apart.
    ASSERT_TRUE(fs::exists(made));
    channel->reset();
    (*conn)->Close();
  }

  // Sorted because directory iteration has no fixed order, while the tests compare whole lists.
  std::vector<std::string> RepositoryFolders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server_.state() / "repositories"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before server_, whose initialiser uses its path. Destruction runs in
  // reverse, so the server goes away before its folder does.
  tavrel::testing::TempDir tmp_;
  test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_.path()};
  fs::path key_, pins_;
  std::optional<controlclient::Client> client_;
  std::string operation_ = base::Uuid::NewRandom().String();
};

// Each step feeds the next: the creation's answer gives the URL to check out and the identifier to
// acknowledge, and the commit gives the revision to report.
TEST_F(ProvisioningTest, PreflightCreationAndInitialCommitInTheirOrder) {
  const v1::Result preflight = Exchange(Ticket(v1::kStoragePreflight, v1::StoragePreflightPayload{4096, 2}));
  ASSERT_EQ(preflight.Status, v1::kStatusOK);
  v1::StoragePreflightResult space;
  ASSERT_THAT(v1::DecodeResultPayload(preflight.Result, space), IsOk());
  // The requirement must exceed the 4096 sent in the ticket, not merely equal it, and the free
  // space must cover that larger figure.
  EXPECT_GT(space.RequiredBytes, 4096);
  EXPECT_GE(space.AvailableBytes, space.RequiredBytes);
  EXPECT_EQ(space.ReservationExpiresAt, "");

  const v1::Result created = Exchange(Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"notes"}));
  ASSERT_EQ(created.Status, v1::kStatusOK);
  v1::CreateRepositoryResult repo;
  ASSERT_THAT(v1::DecodeResultPayload(created.Result, repo), IsOk());
  EXPECT_EQ(repo.RepoURL, "svn+ssh://_tavrel-client@127.0.0.1/notes");

  // The URL as answered is what the installation checks out and imports
  // into, through its own tunnel program.
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
  const fs::path wc = tmp_.path() / "wc";
  ASSERT_THAT(Svn({"checkout", repo.RepoURL, wc.string()}), IsOk());
  auto info = Svn({"info", "--show-item", "repos-uuid", wc.string()});
  ASSERT_THAT(info, IsOk());
  // Shows that the identifier in the answer is the repository's own Subversion UUID, as a working
  // copy reports it.
  EXPECT_EQ(base::TrimSpace(info->out), repo.RepoID);
  tavrel::testing::WriteFile(wc / "todo.txt", "water the plants\n");
  ASSERT_THAT(Svn({"add", "-q", (wc / "todo.txt").string()}), IsOk());
  auto commit = Svn({"commit", "-m", "initial import", wc.string()});
  ASSERT_THAT(commit, IsOk());
  // A new repository starts at revision 0, so its first commit is 1, the revision acknowledged
  // next.
  EXPECT_THAT(commit->out, HasSubstr("Committed revision 1."));

  const v1::Result ack = Exchange(Ticket(v1::kInitialCommit, v1::InitialCommitPayload{repo.RepoID, 1, 1}));
  ASSERT_EQ(ack.Status, v1::kStatusOK);
  v1::InitialCommitResult acknowledged;
  ASSERT_THAT(v1::DecodeResultPayload(ack.Result, acknowledged), IsOk());
  EXPECT_TRUE(acknowledged.Acknowledged);

  // A revision past the import is refused.
  const v1::Result ahead = Exchange(Ticket(v1::kInitialCommit, v1::InitialCommitPayload{repo.RepoID, 2, 1}));
  // Asserted, not just expected, because the next line dereferences Error.
  ASSERT_EQ(ahead.Status, v1::kStatusError);
  EXPECT_EQ(ahead.Error->Code, "REVISION_NOT_FOUND");
}

// Covers a client that never learns its creation succeeded: the resend must return the repository
// already made, and repeating it must change nothing.
TEST_F(ProvisioningTest, ACreationWhoseAnswerWasLostIsAnsweredAgainByTheResend) {
  const v1::Ticket t = Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"photos"});
  ASSERT_NO_FATAL_FAILURE(SendAndDrop(t, server_.state() / "repositories" / "photos"));

  // The installation's next run sends the very request again, built anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The copy keeps the operation, the request identifier and the payload. Only the creation time
  // differs, so the server has to recognise the request without the two tickets being identical.
  v1::Ticket resent = t;
  resent.CreatedAt = base::FormatRFC3339Nano(base::Clock::Real()->WallNow());
  // Guards the premise of the test: with equal times the resend would be the same ticket again.
  ASSERT_NE(resent.CreatedAt, t.CreatedAt);
  const v1::Result first = Exchange(resent);
  ASSERT_EQ(first.Status, v1::kStatusOK);
  v1::CreateRepositoryResult repo;
  ASSERT_THAT(v1::DecodeResultPayload(first.Result, repo), IsOk());
  // Asks the folder on disk directly, which ties the answer to the repository made before the
  // connection was dropped.
  auto uuid = svntest::RunCommandOk({"svnlook", "uuid", (server_.state() / "repositories" / "photos").string()});
  ASSERT_THAT(uuid, IsOk());
  EXPECT_EQ(base::TrimSpace(uuid->out), repo.RepoID);

  const v1::Result second = Exchange(resent);
  // An equal completion time shows that the stored answer was given again and the work was not run
  // a second time.
  EXPECT_EQ(second.CompletedAt, first.CompletedAt);
  EXPECT_EQ(second.Result, first.Result);
  EXPECT_EQ(RepositoryFolders(), std::vector<std::string>{"photos"});

  // Another request of the same name is refused, not a second repository.
  const v1::Result other = Exchange(Ticket(v1::kCreateRepository, v1::CreateRepositoryPayload{"photos"}));
  // This ticket has a fresh request identifier, so it counts as a new request and meets the name
  // already taken.
  ASSERT_EQ(other.Status, v1::kStatusError);
  EXPECT_EQ(other.Error->Code, "REPOSITORY_EXISTS");
  EXPECT_EQ(RepositoryFolders(), std::vector<std::string>{"photos"});
}

}  // namespace
}  // namespace tavrel::server
