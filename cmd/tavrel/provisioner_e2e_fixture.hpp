// provisioner_e2e_fixture.hpp: the provisioner over the real user's server
// on loopback, the real helper and real stores in a temporary folder, shared
// by the provisioner's end-to-end suites.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioner/recovery_kit_hooks.hpp"
#include "pkg/provisioning/content.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::cmd::e2e {

namespace fs = std::filesystem;
namespace lr = localrepo;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using repoinstances::testing::RunTool;

// The same identifier has to enrol the client on the server, stand in the profile and own the
// repositories that the fixture creates.
inline constexpr char kProvisionerClient[] = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

// Polls cond on the calling thread every 5 ms. The limit is checked only between calls, so a cond
// that blocks can overrun it.
inline bool EventuallyWithin(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return cond();
}

// Creation or Attaching records an operation in the stores, a provisioner from Provisioner()
// carries it out, and Messages() returns what it handed over. The stores live in files under tmp_,
// so a test can call Reopen() and build another provisioner to play a restart within one test.
class ProvisionerEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nativesvn::NativeSettings settings;
    settings.explicit_helper = repoinstances::testing::HelperPath();
    nativesvn::ConfigureNativeSVN(std::move(settings));
  }

  void SetUp() override {
    // The key returned here goes into every Profile(), so this comes before any provisioner is
    // built.
    key_ = server_.InitWithClient(kProvisionerClient);
    server_.Start();
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_BIN), IsOk());
    Reopen();
    fs::create_directories(tmp_ / "folders");
    // canonical needs an existing folder, hence the creation first. It resolves symbolic links in
    // the temporary path, and tests compare paths below folders_ as plain strings.
    folders_ = fs::canonical(tmp_ / "folders");
  }

  // Fresh store objects over the same files, as after a restart.
  void Reopen() {
    // Only the two stores are replaced. The attachment queue stays, so messages not yet drained
    // are still there after a reopen.
    auto local = lr::Store::Open(tmp_ / "state" / lr::kLifecycleFileName);
    ASSERT_TRUE(local) << local.error().Message();
    local_ = *local;
    auto prov = provisioning::Store::New(tmp_ / "data" / provisioning::kStoreFolderName);
    ASSERT_TRUE(prov) << prov.error().Message();
    provisioning_ = *prov;
  }

  clientprofile::Profile Profile() const {
    clientprofile::Profile p;
    // Creation and Attaching record their operations under this same server name.
    p.ServerID = "home";
    p.DisplayName = "Home";
    p.Address = "127.0.0.1";
    p.ClientID = kProvisionerClient;
    p.IdentityFile = key_.string();
    p.KnownHosts = known_hosts_.string();
    p.SSHPort = server_.port();
    return p;
  }

  // With the daemon's recovery kits in registry_.
  std::shared_ptr<provisioner::DaemonProvisioner> Provisioner() {
    // Built over the stores as they are now; after Reopen() a test calls this again to work on the
    // new ones.
    auto p = provisioner::NewDaemonProvisioner(local_, provisioning_, {Profile()});
    p->SetAttachments(attachments_);
    p->SetRecoveryRegistryRoot(registry_.string());
    provisioner::ProvisionerOperationHooks hooks;
    hooks.recoveryKit = provisioner::NewRecoveryKitHooks();
    p->SetOperationHooks(std::move(hooks));
    return p;
  }

  // files small files in folders of 50, and the durable creation of the
  // folder as the lifecycle service writes it.
  std::string Creation(const fs::path& folder, int files) {
    for (int i = 0; i < files; i++) {
      // Integer division picks the folder: files 0 to 49 go to part0, file 50 starts part1, and
      // 250 files end in part4.
      WriteFile(folder / ("part" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"),
                "file " + std::to_string(i) + "\n");
    }
    const std::string id = base::Uuid::NewRandom().String();
    // Both stores get the same id, so a test can follow one creation in either. The folder's own
    // name becomes the repository name.
    auto rec = local_->BeginCreateOperation(id, "home", folder.filename().string(), folder.string());
    EXPECT_TRUE(rec) << rec.error().Message();
    // Scanned after the files are written, since the byte total and the entry count, files plus
    // directories, are taken from it.
    auto snapshot = provisioning::ScanInitialSnapshot(folder);
    EXPECT_TRUE(snapshot) << snapshot.error().Message();
    auto op = provisioning_->CreateValidated(
        id, kProvisionerClient, folder.string(), folder.filename().string(), snapshot->TotalBytes,
        static_cast<int64_t>(snapshot->Files.size() + snapshot->Directories.size()));
    EXPECT_TRUE(op) << op.error().Message();
    return id;
  }

  // The repositories the server knows.
  size_t ServerRepositories() {
    auto registry = base::json::Decode(::tavrel::testing::ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(registry);
    return registry ? (*registry)["repositories"].size() : 0;
  }
  fs::path ServerRepo(const std::string& name) const { return server_.state() / "repositories" / name; }
  // The URL carries no port; the profile's SSHPort does.
  std::string Url(const std::string& name) const { return "svn+ssh://_tavrel-client@127.0.0.1/" + name; }

  // A server repository holding readme.txt and docs/{a,b}.txt; its identifier.
  std::string ServerRepository(const std::string& name) {
    const std::string id = server_.Admin("create-repo", {name, kProvisionerClient});
    const fs::path seed = tmp_ / ("seed-" + name);
    WriteFile(seed / "readme.txt", "hello\n");
    WriteFile(seed / "docs" / "a.txt", "a\n");
    WriteFile(seed / "docs" / "b.txt", "b\n");
    auto r = RunTool({"svn", "import", "-q", "-m", "seed", seed.string(), "file://" + ServerRepo(name).string()});
    EXPECT_TRUE(r.exit.Success()) << r.stderr_data;
    return id;
  }

  lr::Record Attaching(const std::string& repo_id, const std::string& name, const fs::path& folder,
                       const std::string& sparse_path = "", bool sparse = false) {
    // sparse_path counts only when sparse is true. The record comes back approved but not carried
    // out; the test still has to run it.
    auto rec = sparse ? local_->BeginSparseAttach("home", repo_id, folder.string(), sparse_path, false)
                      : local_->BeginAttach("home", repo_id, folder.string(), false);
    EXPECT_TRUE(rec) << rec.error().Message();
    auto approved = local_->ApproveAttach(rec->OperationID, "home", repo_id, Url(name), "rw");
    EXPECT_TRUE(approved) << approved.error().Message();
    return *approved;
  }

  // Runs p's worker until operation id is attached (at most 400 s), then
  // stops it; whether the operation got there.
  bool RunUntilAttached(provisioner::DaemonProvisioner& p, const std::string& id) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The thread holds its own copy of the context. Nothing may return between here and join,
    // because destroying a joinable std::thread ends the process.
    std::thread worker([&p, ctx = ctx] { p.Run(ctx); });
    const bool attached = EventuallyWithin([&] { return local_->Get(id)->State == lr::kStateAttached; }, 400s);
    // Cancelled before the join, which would otherwise wait on a worker that was never told to
    // stop.
    cancel();
    worker.join();
    return attached;
  }

  std::vector<statelane::ProvisionedAttachment> Messages() {
    // Draining empties the queue, so each call returns only what arrived since the last one; some
    // tests call it just to discard earlier messages.
    std::vector<statelane::ProvisionedAttachment> out;
    while (auto m = attachments_->TryReceive()) out.push_back(std::move(*m));
    return out;
  }

  ::tavrel::testing::TempDir tmp_;
  // Declared after tmp_, whose path it uses, so it is destroyed first and its folder outlives it.
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path key_;
  fs::path known_hosts_;
  fs::path folders_;
  fs::path registry_ = tmp_ / "recovery";
  std::shared_ptr<lr::Store> local_;
  std::shared_ptr<provisioning::Store> provisioning_;
  std::shared_ptr<statelane::AttachmentQueue> attachments_ =
      std::make_shared<statelane::AttachmentQueue>(statelane::kAttachmentQueueCapacity);
};

}  // namespace tavrel::cmd::e2e
