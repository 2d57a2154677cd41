// The daemon's passport opener against the real user's server on loopback:
// the working copy's client is the real helper over svn+ssh through the
// installation's tunnel program, and every control ticket goes through a
// fresh real control client of the profile the lookup holds at that moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/passport_fence_support.hpp"
#include "cmd/tavrel-server/state.hpp"
#include "cmd/tavrel-server/svn_locks.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/repoinstances/passport_backend.hpp"

namespace tavrel::cmd::passport_backend_e2e_test {

using repoinstances::NewPassportOpener;
using repoinstances::PassportOpenRequest;
using repoinstances::PassportOpenerDeps;
using repoinstances::PassportView;
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// Registered with the server below under kRealm, and expected later as the owner of the Subversion
// lock.
constexpr char kClient[] = "4d1e7a2b-3c5f-4a6e-9b8d-0c1f2e3d4a5b";
constexpr char kRealm[] = "a1000000-0000-4000-8000-00000000000a";
// Never registered with the server; it only appears in the ownership view, as the realm that holds
// f2.txt.
constexpr char kOtherRealm[] = "b2000000-0000-4000-8000-00000000000b";
constexpr char kInstance[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Ties the profile, the repository record and the repository state together: the profile lookup
// answers for this ID alone.
constexpr char kServer[] = "home";

// False for a success and also for an error that carries no catalogued fault, so a true result
// means a failure with exactly this key.
bool HasFault(const base::Status& st, const char* key) {
  if (st) return false;
  const errcat::Fault* f = errcat::Find(st.error());
  return f != nullptr && f->Spec.Key == errcat::Key(key);
}

TEST(PassportBackendE2E, OwnedPassportsGoThroughTheServersFenceWithTheCurrentProfile) {
#ifndef TAVREL_SVN_PATH
  GTEST_SKIP() << "tavrel-svn is not part of this build";
#else
  ::tavrel::testing::TempDir tmp;
  // Outlives the block below, which closes the server's state before the server process is started
  // on the same folder.
  std::string repo_id;
  server::test::KeyPair key = server::test::MakeKey(tmp.path(), "client");
  {
    auto st = server::State::Init(tmp / "server-side" / "state");
    ASSERT_THAT(st, IsOk());
    // The client is registered first because the repository is then created in its name.
    ASSERT_THAT(st->AddClient(kClient, key.public_line, kRealm), IsOk());
    auto repo = st->CreateRepository("docs", kClient);
    ASSERT_THAT(repo, IsOk());
    repo_id = repo->RepoID;
  }
  server::test::LoopbackServer server{TAVREL_SERVER_BIN, tmp / "server-side"};
  // A fatal assertion inside Start would only leave Start; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const fs::path known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  // Set before the first client is made, so that the checkout already goes through the tunnel
  // program.
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
  const fs::path repo_folder = server.state() / "repositories" / "docs";

  // The working copy, with three files committed through it.
  const fs::path wc = tmp / "wc";
  // The profile and the repository record further down repeat this identity, host file and port.
  // They have to agree, as the port change near the end shows.
  const server::test::FencedInstallation install{.ClientID = kClient,
                                                 .RepoID = repo_id,
                                                 .Identity = key.private_file.string(),
                                                 .KnownHosts = known_hosts.string(),
                                                 .Port = server.port(),
                                                 .Helper = TAVREL_SVN_PATH,
                                                 .WC = wc.string()};
  std::shared_ptr<client::Client> svn = server::test::NewFencedSvnClient(install);
  const base::Context ctx = base::Context::Background();
  // The URL names no port; the one the server listens on is given in the installation.
  ASSERT_THAT(svn->Checkout(ctx, "svn+ssh://_tavrel-client@127.0.0.1/docs", wc.string()), IsOk());
  const std::vector<std::string> names = {"f1.txt", "f2.txt", "f3.txt"};
  std::vector<std::string> files;
  for (const std::string& name : names) {
    ::tavrel::testing::WriteFile(wc / name, "text\n");
    files.push_back((wc / name).string());
  }
  // The files are committed on the svn command line, which adds them.
  server::test::FencedInstallation cli_install = install;
  // Cleared on a copy, so the client handed to the opener keeps its helper.
  cli_install.Helper.clear();
  std::shared_ptr<client::Client> cli = server::test::NewFencedSvnClient(cli_install);
  ASSERT_THAT(cli->Add(ctx, wc.string(), names), IsOk());
  ASSERT_THAT(client::CommitPaths(*cli, ctx, wc.string(), names, "files"), IsOk());

  clientprofile::Profile profile;
  profile.Schema = std::string(clientprofile::kSchema);
  profile.ServerID = kServer;
  profile.Address = "127.0.0.1";
  profile.ClientID = kClient;
  profile.IdentityFile = key.private_file.string();
  profile.KnownHosts = known_hosts.string();
  profile.SSHPort = server.port();
  profile.ServiceURL = "svn+ssh://_tavrel-client@127.0.0.1/service";
  profile.ServiceWC = (tmp / "service").string();
  profile.RelativeViewPath = "view.json";
  profile.CachePath = (tmp / "cache").string();
  profile.PollInterval = std::chrono::seconds(30);
  // The lookup reads this copy, which the test changes later, while profile keeps the original
  // values for putting it back.
  std::optional<clientprofile::Profile> current = profile;

  config::Repo record;
  record.ID = repo_id;
  record.ServerID = kServer;
  record.LocalPath = wc.string();
  record.SSHIdentityFile = key.private_file.string();
  record.SSHKnownHosts = known_hosts.string();
  record.EditPassports = true;

  PassportOpenerDeps deps;
  // Captured by reference, so each lookup sees the profile as it is at that moment. An unknown
  // server ID, or no profile at all, gives nullopt.
  deps.profiles = [&current](const std::string& id) -> std::optional<clientprofile::Profile> {
    if (!current || current->ServerID != id) return std::nullopt;
    return current;
  };
  // A fixed answer in place of a real ownership lookup: f1.txt and f3.txt belong to the client's
  // realm and f2.txt to the other one.
  deps.ownership = [](const base::Context&, const std::shared_ptr<client::Client>&,
                      const config::Repo&) -> base::Result<passport::OwnershipView> {
    return passport::OwnershipView{
        {{"f1.txt", kRealm}, {"f2.txt", kOtherRealm}, {"f3.txt", kRealm}}, {}, base::Clock::Real()->WallNow()};
  };
  auto state = std::make_shared<ipcserver::RepoState>(nullptr, repo_id, kServer);
  PassportOpenRequest req;
  req.repo = record;
  req.client = svn;
  req.instanceID = kInstance;
  req.store = wc / ".tavrel" / "passports" / "passports.json";
  req.state = state;
  // The folder of the passport store is made before the opener runs, since it is no part of the
  // checkout.
  fs::create_directories(req.store.parent_path());
  // NewPassportOpener returns a function, which is called once here. The same passports object
  // serves every step below, so a changed profile has to be noticed without opening again.
  auto passports = NewPassportOpener(deps)(req);
  ASSERT_THAT(passports, IsOk());

  // The server arms the owned path, and svnserve records the lock as this
  // client's; the other realm's path is refused without a ticket.
  ASSERT_THAT((*passports)->AcquireOwned(ctx, {files[0]}, kRealm), IsOk());
  // Read from the repository on the server's side, so the check does not depend on what the client
  // believes it holds.
  auto lock = server::SvnLockOn(repo_folder, "f1.txt");
  ASSERT_THAT(lock, IsOk());
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ((*lock)->Owner, kClient);
  std::vector<PassportView> views = (*passports)->Snapshot();
  ASSERT_EQ(views.size(), 1u);
  // The passport's fencing token is the Subversion lock token itself, so the two records can be
  // compared directly.
  EXPECT_EQ(views[0].FencingToken, (*lock)->Token);
  EXPECT_THAT((*passports)->AcquireOwned(ctx, {files[1]}, kRealm), FailsContaining("no active edit passport"));
  // Publishing is tried with the one file whose passport was acquired. A successful gate is a
  // function, and calling it ends the publish.
  auto gate = (*passports)->BeginPublish(ctx, {files[0]});
  ASSERT_THAT(gate, IsOk());
  (*gate)();

  // The same server under another port is not the profile the backend was
  // built with: the ticket is not sent and no lock is taken.
  current->SSHPort = server.port() == 65535 ? 1 : server.port() + 1;
  // The changed port stays in the valid range: 2222 would become 2223, but 65535 becomes 1, as
  // 65536 is no port.
  base::Status moved = (*passports)->AcquireOwned(ctx, {files[2]}, kRealm);
  EXPECT_TRUE(HasFault(moved, "passport.replacement_request_conflict")) << (moved ? "ok" : moved.error().Message());
  // The fault alone would not prove that nothing happened on the server, so the repository is
  // asked for a lock as well.
  auto untouched = server::SvnLockOn(repo_folder, "f3.txt");
  ASSERT_THAT(untouched, IsOk());
  EXPECT_FALSE(untouched->has_value());

  // With the profile back, the next acquisition goes through, and every
  // passport is given back at the end.
  current = profile;
  // The earlier refusal leaves nothing behind that blocks the path: the same object acquires it
  // once the lookup gives the original profile again.
  ASSERT_THAT((*passports)->AcquireOwned(ctx, {files[2]}, kRealm), IsOk());
  auto taken = server::SvnLockOn(repo_folder, "f3.txt");
  ASSERT_THAT(taken, IsOk());
  EXPECT_TRUE(taken->has_value());
  // Neither the refused paths nor the profile conflict may leave an issue in the state shown for
  // the repository.
  EXPECT_TRUE(state->Snapshot().PassportIssues.empty());
  ASSERT_THAT((*passports)->ReleaseAll(ctx), IsOk());
  // Lists the locks of the whole repository, so it covers both f1.txt and f3.txt and would also
  // show a lock on a path the test never asked for.
  auto left = server::ListSvnLocks(repo_folder);
  ASSERT_THAT(left, IsOk());
  EXPECT_TRUE(left->empty());
#endif
}

}  // namespace
}  // namespace tavrel::cmd::passport_backend_e2e_test
