// create_repository_test.cpp: a local folder becomes a repository on the
// user's server, end to end: the real tavrel-server on loopback answers the
// control tickets and creates the repository with svnadmin, and the folder is
// imported over svn+ssh through the tavrel ssh-exec tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/provisioning/content.hpp"
#include "pkg/provisioning/import.hpp"
#include "pkg/provisioning/orchestrator.hpp"
#include "pkg/provisioning/provisioning.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/wcidentity/identity.hpp"

namespace tavrel::cmd {

using wcidentity::EnsureWorkingCopyIdentity;
using wcidentity::ExpectedWorkingCopyIdentity;

namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using repoinstances::testing::HelperPath;
using repoinstances::testing::RunTool;

// The same ID is registered with the server in SetUp and stored in the operation, so the tickets
// come from a client the server knows.
constexpr char kClient[] = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

// The real control client, except that the answer to the first ticket of
// one type is lost on the way back after the server has handled it: what a
// connection dropped at the worst moment looks like to the installation.
class LosingExchanger : public controlclient::Exchanger {
 public:
  LosingExchanger(std::shared_ptr<controlclient::Exchanger> inner, std::string lose)
      : inner_(std::move(inner)), lose_(std::move(lose)) {}

  base::Result<v1::Result> Exchange(const base::Context& ctx, const v1::Ticket& ticket) override {
    // Recorded before the exchange, so a ticket whose answer gets lost is listed too. The test
    // needs both CREATE_REPOSITORY tickets to compare them.
    sent.push_back(ticket);
    // The ticket goes to the server before the loss is simulated, so the server's work is done
    // even when the caller sees an error.
    auto result = inner_->Exchange(ctx, ticket);
    // Only the first ticket of the type loses its answer. If that exchange failed by itself, its
    // real error is returned and the one loss is used up all the same.
    if (ticket.Type == lose_ && !lost_) {
      lost_ = true;
      if (!result) return base::Fail(result.error());
      return base::Fail("repository control result interrupted: connection reset by peer");
    }
    return result;
  }

  std::vector<v1::Ticket> sent;

 private:
  std::shared_ptr<controlclient::Exchanger> inner_;
  std::string lose_;
  bool lost_ = false;
};

// The import's Subversion access as the lifecycle service gives it: the
// checkout binds the working copy to its attachment with the identity file.
// It can fail the commit of the second batch once, as a network failure in
// the middle of a long import would.
class LifecycleSVN : public provisioning::InitialSVN, public provisioning::InitialReverter {
 public:
  LifecycleSVN(std::shared_ptr<provisioning::InitialSVN> inner, std::shared_ptr<provisioning::Store> store,
               std::string operation_id, bool fail_second_commit)
      : inner_(std::move(inner)),
        store_(std::move(store)),
        operation_id_(std::move(operation_id)),
        fail_second_commit_(fail_second_commit) {}

  base::Status Checkout(const base::Context& ctx, const std::string& url, const std::string& root) override {
    // The repository ID comes from the stored operation, because the checkout's arguments do not
    // carry it. Reading it first means that an unknown operation fails before a working copy is
    // made.
    const provisioning::Operation op = TAVREL_TRY(store_->Get(operation_id_));
    TAVREL_TRY(inner_->Checkout(ctx, url, root));
    return EnsureWorkingCopyIdentity(root, ExpectedWorkingCopyIdentity("home", op.RepoID, url));
  }
  base::Result<std::vector<client::StatusEntry>> Status(const base::Context& ctx, const std::string& root,
                                                        const std::vector<std::string>& paths) override {
    return inner_->Status(ctx, root, paths);
  }
  base::Status Add(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths) override {
    return inner_->Add(ctx, root, paths);
  }
  base::Status Commit(const base::Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                      const std::string& message) override {
    // The counter rises on every call, so commit 1 passes, commit 2 fails and commit 3 would pass
    // again. The failing call returns before the inner client is reached, so nothing of that batch
    // gets to the server.
    if (++commits_ == 2 && fail_second_commit_) return base::Fail("svn: E170013: Unable to connect to a repository");
    return inner_->Commit(ctx, root, paths, message);
  }
  base::Result<int64_t> Revision(const base::Context& ctx, const std::string& url) override {
    return inner_->Revision(ctx, url);
  }
  base::Status Revert(const base::Context& ctx, const std::string& root,
                      const std::vector<std::string>& paths) override {
    // The inner client is held as InitialSVN, which has no Revert. The cast asks the object itself
    // whether it also implements InitialReverter and gives null when it does not.
    auto* reverter = dynamic_cast<provisioning::InitialReverter*>(inner_.get());
    if (!reverter) return base::Fail("lifecycle client does not support revert");
    return reverter->Revert(ctx, root, paths);
  }

 private:
  std::shared_ptr<provisioning::InitialSVN> inner_;
  std::shared_ptr<provisioning::Store> store_;
  std::string operation_id_;
  bool fail_second_commit_;
  int commits_ = 0;
};

// The control client and the Subversion client get the same key, known-hosts file and port, so
// tickets and commits reach one server as one client. The store and the folder are fixture
// members, which lets several orchestrators in one test continue the same operation.
class CreateRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = server_.InitWithClient(kClient);
    server_.Start();
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());

    controlclient::Config config;
    config.Address = "127.0.0.1";
    config.IdentityFile = key_.string();
    config.KnownHosts = known_hosts_.string();
    config.Port = server_.port();
    auto control = controlclient::Client::New(config);
    ASSERT_TRUE(control.has_value()) << control.error().Message();
    control_ = std::make_shared<controlclient::Client>(std::move(*control));

    client::Options opts;
    opts.NativeSVNPath = HelperPath();
    opts.LogScope = "svn:create-test";
    opts.SSHIdentityFile = key_.string();
    opts.SSHKnownHosts = known_hosts_.string();
    opts.SSHPort = server_.port();
    opts.SSHHostName = "127.0.0.1";
    svn_ = client::New(opts);
    initial_svn_ = provisioning::ClientInitialSVN::For(*svn_);

    // The store lies under data, beside the imported Documents folder and not in it, so its own
    // files never turn up in the snapshot.
    auto store = provisioning::Store::New(tmp_ / "data" / provisioning::kStoreFolderName);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
  }

  // Seven files in three folders, one of them empty.
  void WriteFolder() {
    WriteFile(folder_ / "readme.txt", "hello\n");
    WriteFile(folder_ / "docs" / "a.txt", "a\n");
    WriteFile(folder_ / "docs" / "b.txt", "b\n");
    WriteFile(folder_ / "docs" / "deep" / "c.txt", "c\n");
    WriteFile(folder_ / "notes" / "d.txt", "d\n");
    WriteFile(folder_ / "notes" / "e.txt", "e\n");
    WriteFile(folder_ / "z.bin", std::string(4096, 'z'));
    // No file brings this folder along, so it reaches the repository only if folders are recorded
    // themselves. With docs, docs/deep and notes it makes four folders.
    fs::create_directories(folder_ / "empty");
  }

  provisioning::Orchestrator OrchestratorWith(std::shared_ptr<controlclient::Exchanger> control,
                                              std::shared_ptr<provisioning::InitialSVN> svn) {
    provisioning::Orchestrator o;
    o.Store = store_;
    o.Control = std::move(control);
    o.SVN = std::move(svn);
    // The first limit cuts the seven files into batches of 3, 3 and 1, which gives the failing
    // second commit and the final revision 3 that the test relies on.
    o.Limits = {3, 512 << 20};
    // Both callbacks capture the fixture, so an orchestrator must not outlive it. They append to
    // ready_ and progress_, which collect over all runs of a test.
    o.OnRepositoryReady = [this](const provisioning::Operation& op) {
      ready_.push_back(op.RepoID);
      return base::Ok();
    };
    o.OnImportProgress = [this](const provisioning::ImportProgress& p) { progress_.push_back(p); };
    return o;
  }

  fs::path ServerRepository(const std::string& name) const { return server_.state() / "repositories" / name; }

  ::tavrel::testing::TempDir tmp_;
  // Declared after tmp_ because its path is built from it; it is also destroyed first, so the
  // server is gone before its directory is.
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path key_;
  fs::path known_hosts_;
  fs::path folder_ = tmp_ / "Documents";
  std::shared_ptr<controlclient::Exchanger> control_;
  std::shared_ptr<client::Client> svn_;
  std::shared_ptr<provisioning::InitialSVN> initial_svn_;
  std::shared_ptr<provisioning::Store> store_;
  std::vector<std::string> ready_;
  std::vector<provisioning::ImportProgress> progress_;
};

TEST_F(CreateRepository, FolderBecomesARepositoryThroughDroppedAnswersAndAFailedImport) {
  WriteFolder();
  // All three runs use this one ID. It is how a later run finds the state that an earlier one left
  // in the store.
  const std::string op_id = base::Uuid::NewRandom().String();
  auto snapshot = provisioning::ScanInitialSnapshot(folder_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  // 7 files and 4 folders give 11, the number the finished operation must still show in Paths.
  const auto paths = static_cast<int64_t>(snapshot->Files.size() + snapshot->Directories.size());
  auto created = store_->CreateValidated(op_id, kClient, folder_.string(), "documents", snapshot->TotalBytes, paths);
  ASSERT_TRUE(created.has_value()) << created.error().Message();

  // The server creates the repository, but its answer never arrives.
  auto losing = std::make_shared<LosingExchanger>(control_, std::string(v1::kCreateRepository));
  auto first = OrchestratorWith(losing, initial_svn_).RunCreate(base::Context::Background(), op_id);
  // Err is a status, so has_value() being false means that the run failed and true means success.
  ASSERT_FALSE(first.Err.has_value());
  EXPECT_TRUE(first.Err.error().Message().starts_with("exchange CREATE_REPOSITORY: ")) << first.Err.error().Message();
  // The format file belongs to every Subversion repository on disk, so its presence shows that the
  // server did create this one although the run reported an error.
  ASSERT_TRUE(fs::exists(ServerRepository("documents") / "format"));
  auto after_first = store_->Get(op_id);
  ASSERT_TRUE(after_first.has_value());
  // A lost answer does not tell whether the repository exists, so the operation stays in the
  // requested state and the next run can ask again.
  EXPECT_EQ(after_first->State, provisioning::kStateProvisioningRequested);

  // The resend repeats the ticket but for its creation time and gets the
  // first answer; the import then fails in its second batch.
  auto failing = std::make_shared<LifecycleSVN>(initial_svn_, store_, op_id, true);
  // The same losing exchanger is used again: its one loss is spent, so answers now come through,
  // and its sent list covers both runs.
  auto second = OrchestratorWith(losing, failing).RunCreate(base::Context::Background(), op_id);
  ASSERT_FALSE(second.Err.has_value());
  EXPECT_NE(second.Err.error().Message().find("E170013"), std::string::npos) << second.Err.error().Message();
  std::vector<v1::Ticket> creates;
  for (const auto& t : losing->sent) {
    if (t.Type == v1::kCreateRepository) creates.push_back(t);
  }
  ASSERT_EQ(creates.size(), 2u);
  v1::Ticket resent = creates[1];
  // The creation time is the one field allowed to differ. With it made equal, comparing the
  // marshalled tickets covers all the other marshalled fields at once.
  resent.CreatedAt = creates[0].CreatedAt;
  EXPECT_EQ(resent.RequestID, creates[0].RequestID);
  EXPECT_EQ(v1::Marshal(resent).value(), v1::Marshal(creates[0]).value());
  auto after_second = store_->Get(op_id);
  ASSERT_TRUE(after_second.has_value());
  EXPECT_EQ(after_second->State, provisioning::kStateInitialCommitFailed);
  EXPECT_TRUE(after_second->RepoURL.starts_with("svn+ssh://")) << after_second->RepoURL;
  // Takes what follows the last slash, so a URL ending in /documents gives documents, the name
  // asked for when the operation was created.
  EXPECT_EQ(after_second->RepoURL.substr(after_second->RepoURL.rfind('/') + 1), "documents");

  // The next run resumes from the working copy: nothing is committed twice.
  auto third = OrchestratorWith(control_, std::make_shared<LifecycleSVN>(initial_svn_, store_, op_id, false))
                   .RunCreate(base::Context::Background(), op_id);
  ASSERT_TRUE(third.Err.has_value()) << third.Err.error().Message();
  EXPECT_EQ(third.Operation.State, provisioning::kStateActive);
  EXPECT_EQ(third.Operation.RepoID, after_second->RepoID);
  EXPECT_EQ(third.Operation.Paths, 11);  // 7 files and 4 folders
  // ready_ gathers the calls of all the runs, so only the ID is checked here and not how often the
  // callback ran.
  for (const std::string& id : ready_) EXPECT_EQ(id, third.Operation.RepoID);

  std::map<std::string, int> requests;
  // Counts requests by type and status. The resent creation appears once as ok because it reuses
  // its request ID. An INITIAL_COMMIT entry stands for one run's import, not for one batch: the
  // second run left the error and the third the ok.
  for (const auto& [id, req] : third.Operation.Requests) requests[req.Type + ":" + req.Status]++;
  EXPECT_EQ(requests, (std::map<std::string, int>{{"STORAGE_PREFLIGHT:ok", 1},
                                                  {"CREATE_REPOSITORY:ok", 1},
                                                  {"INITIAL_COMMIT:error", 1},
                                                  {"INITIAL_COMMIT:ok", 1}}));

  // On the server: one repository, every file once, in batches of three.
  auto registry = base::json::Decode(::tavrel::testing::ReadFile(server_.state() / "registry.json"));
  ASSERT_TRUE(registry.has_value());
  ASSERT_EQ((*registry)["repositories"].size(), 1u);
  EXPECT_EQ((*registry)["repositories"][0]["repo_id"], third.Operation.RepoID);
  // Reads the repository straight from disk, so the check does not depend on the server or the
  // tunnel under test.
  const std::string url = "file://" + ServerRepository("documents").string();
  auto list = RunTool({"svn", "list", "-R", url});
  ASSERT_TRUE(list.exit.Success()) << list.stderr_data;
  // The whole listing is compared: a missing path, the lost empty folder or any extra file would
  // fail here.
  EXPECT_EQ(list.stdout_data,
            "docs/\ndocs/a.txt\ndocs/b.txt\ndocs/deep/\ndocs/deep/c.txt\nempty/\nnotes/\nnotes/d.txt\nnotes/e.txt\n"
            "readme.txt\nz.bin\n");
  auto youngest = RunTool({"svnlook", "youngest", ServerRepository("documents").string()});
  EXPECT_EQ(base::TrimSpace(youngest.stdout_data), std::to_string(third.Operation.Revision));
  // Revision 0 is the empty repository, then each batch adds one. The commit that failed in the
  // second run left no revision behind.
  EXPECT_EQ(third.Operation.Revision, 3);  // 3 + 3 + 1 files
  // Revision 2 is the batch that failed at first, so its message shows that the resumed run
  // commits with the import's own text.
  auto message = RunTool({"svn", "log", "-r", "2", url});
  EXPECT_NE(message.stdout_data.find("Tavrel initial import"), std::string::npos);

  // Progress of each run stays within the totals that run reported.
  for (const auto& p : progress_) {
    EXPECT_LE(p.FilesDone, p.FilesTotal);
    EXPECT_LE(p.BytesSent, p.BytesTotal);
  }

  // The user's files stayed where they were, now a working copy.
  EXPECT_TRUE(fs::exists(folder_ / ".svn"));
  EXPECT_EQ(::tavrel::testing::ReadFile(folder_ / "docs" / "deep" / "c.txt"), "c\n");
}

}  // namespace
}  // namespace tavrel::cmd
