// daemon_detach_test.cpp: the daemon's server detach service over
// the real lifecycle store, client-profile folders and detachment records:
// what a removal leaves behind, the provisioner's hooks, and the removal
// that reaches the supervisor loop's mailbox.
#include "pkg/serverdetach/daemon_detach.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::serverdetach {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlclient::testing::ScriptedExchanger;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using ::testing::ElementsAre;

constexpr const char* kDetachServer = "home-nas";
constexpr const char* kDetachClient = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

class DaemonServerDetach : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_.Schema = std::string(clientprofile::kSchema);
    profile_.ServerID = kDetachServer;
    profile_.DisplayName = "Home NAS";
    profile_.Address = "nas.example.org";
    profile_.ClientID = kDetachClient;
    profile_.IdentityFile = (dir() / "identity" / "id_ed25519").string();
    profile_.KnownHosts = (dir() / "known_hosts").string();
    profile_.SSHPort = 2222;
    profile_.ServiceURL = "svn+ssh://nas.example.org/service";
    profile_.ServiceWC = (dir() / "service-wc").string();
    profile_.RelativeViewPath = "view.json";
    profile_.CachePath = (root() / "cache").string();
    profile_.PollInterval = std::chrono::seconds(30);
    ASSERT_THAT(clientprofile::Store(dir() / clientprofile::kProfileFileName, profile_), IsOk());
    auto store = localrepo::Store::Open(tmp_ / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    lifecycle_ = *store;
    auto records = detachment::Store::Open(tmp_ / "server-detachments.json");
    ASSERT_THAT(records, IsOk());
    detachments_ = std::move(*records);
  }

  fs::path root() const { return tmp_ / "servers"; }
  fs::path dir() const { return root() / kDetachServer; }

  // An attached repository of the server.
  void Attached(const std::string& repo, const std::string& path) {
    ASSERT_THAT(lifecycle_->EnsureConfiguredAttached(kDetachServer, repo, "svn+ssh://nas.example.org/" + repo, "rw",
                                                     path, repo),
                IsOk());
  }
  // The provisioner's detach, as far as the lifecycle store sees it.
  ServerDetachProvisionerHooks Provisioner() {
    ServerDetachProvisionerHooks h;
    h.detach = [this](const base::Context&, const std::string& op) -> base::Result<localrepo::Record> {
      detached_.push_back(op);
      return lifecycle_->CompleteDetach(op);
    };
    h.removeProfile = [this](const std::string& server_id) { forgotten_.push_back(server_id); };
    return h;
  }
  std::shared_ptr<serverdetach::DaemonServerDetach> Service(ServerDetachProvisionerHooks hooks,
                                                            bool with_records = true) {
    return std::make_shared<serverdetach::DaemonServerDetach>(DaemonServerDetachOptions{
        .lifecycle = lifecycle_,
        .profileRoot = root(),
        .detachments = with_records ? detachments_.get() : nullptr,
        .provisioner = std::move(hooks),
        .removals = removals_,
        .exchange = [this](const base::Context& ctx, const clientprofile::Profile&,
                           const control::v1::Ticket& t) { return server_.Exchange(ctx, t); },
    });
  }
  std::string Pending() {
    std::string out;
    while (auto id = removals_->TryReceive()) out += *id + ";";
    return out;
  }

  tavrel::testing::TempDir tmp_;
  clientprofile::Profile profile_;
  std::shared_ptr<localrepo::Store> lifecycle_;
  std::unique_ptr<detachment::Store> detachments_;
  std::shared_ptr<RemovalMailbox> removals_ = std::make_shared<RemovalMailbox>();
  ScriptedExchanger server_;
  std::vector<std::string> detached_;
  std::vector<std::string> forgotten_;
  base::Context ctx_ = base::Context::Background();
};

// Forgetting a server without asking it: its repositories are detached
// through the provisioner, the record says "forced", the profile folder is
// gone, the provisioner forgets the server and the loop is told. A repeat
// finds nothing left to do.
TEST_F(DaemonServerDetach, ForceDropRemovesTheServerAndTellsTheLoop) {
  Attached("docs", "/home/u/Docs");
  std::shared_ptr<ipcserver::ServerForceDropService> service = Service(Provisioner());
  ASSERT_THAT(service->ForceDrop(ctx_, kDetachServer), IsOk());

  ASSERT_EQ(detached_.size(), 1u);
  auto record = lifecycle_->Get(detached_[0]);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State, localrepo::kStateDetached);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_THAT(forgotten_, ElementsAre(kDetachServer));
  EXPECT_TRUE(detachments_->Current(kDetachServer));
  auto listed = detachments_->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Cause, "forced");
  EXPECT_THAT(listed[0].WorkingCopies, ElementsAre("/home/u/Docs"));
  EXPECT_EQ(Pending(), std::string(kDetachServer) + ";");

  ASSERT_THAT(service->ForceDrop(ctx_, kDetachServer), IsOk());
  EXPECT_EQ(Pending(), "");
}

// The detach asks the server; once it confirms, the server is removed and
// the loop is told. Without detachment records the removal still happens.
TEST_F(DaemonServerDetach, ADetachTheServerConfirmedReachesTheLoop) {
  server_.ThenOk(R"({"service_revision":41})");
  std::shared_ptr<ipcserver::ServerDetachService> service = Service(Provisioner(), /*with_records=*/false);
  ASSERT_THAT(service->Detach(ctx_, kDetachServer), IsOk());
  ASSERT_EQ(server_.Tickets().size(), 1u);
  EXPECT_EQ(server_.Tickets()[0].ClientID, kDetachClient);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_THAT(forgotten_, ElementsAre(kDetachServer));
  EXPECT_EQ(Pending(), std::string(kDetachServer) + ";");
}

// Until the daemon has a provisioner, an attached repository cannot be
// detached: the removal stops before anything is forgotten. A server
// without attached repositories is removed all the same.
TEST_F(DaemonServerDetach, WithoutAProvisionerAttachedRepositoriesStopTheRemoval) {
  Attached("docs", "/home/u/Docs");
  std::shared_ptr<serverdetach::DaemonServerDetach> service = Service({});
  EXPECT_THAT(service->ForceDrop(ctx_, kDetachServer),
              FailsWith("detach /home/u/Docs: repository provisioner is unavailable"));
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
  EXPECT_FALSE(detachments_->Current(kDetachServer));
  EXPECT_EQ(Pending(), "");

  auto current = lifecycle_->CurrentLifecycle(kDetachServer, "docs");
  ASSERT_THAT(current, IsOk());
  ASSERT_THAT(lifecycle_->CompleteDetach(current->OperationID), IsOk());
  ASSERT_THAT(service->ForceDrop(ctx_, kDetachServer), IsOk());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(Pending(), std::string(kDetachServer) + ";");
}

// A server the provisioner does not hold is not there to remove.
TEST_F(DaemonServerDetach, TheProvisionersProfilesDecideWhichServersAreActive) {
  ServerDetachProvisionerHooks hooks = Provisioner();
  hooks.profile = [](const std::string&) { return std::optional<clientprofile::Profile>{}; };
  EXPECT_THAT(Service(std::move(hooks))->ForceDrop(ctx_, kDetachServer),
              FailsWith("activated client profile is unavailable"));
  EXPECT_TRUE(fs::exists(dir()));
  EXPECT_THAT(Service(Provisioner())->ForceDrop(ctx_, "unknown"), FailsWith("activated client profile is unavailable"));
  EXPECT_EQ(Pending(), "");
}

// A closed loopback port: bound once, then released.
int ClosedPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "bind loopback";
  }
  return ntohs(a.sin_port);
}

// server.detach through the contract server with the real SSH control
// exchange: a server that is not activated is refused before anything is
// tried, even with its profile on disk; a server that does not answer is
// unreachable, and stays activated with its profile in place.
TEST_F(DaemonServerDetach, TheContractCommandTellsAnUnknownAndAStoppedServerApart) {
  auto key = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(key, IsOk());
  auto pem = key->EncodeOpenSSH("test");
  ASSERT_THAT(pem, IsOk());
  ASSERT_THAT(base::MakeDirs(dir() / "identity", 0700), IsOk());
  tavrel::testing::WriteFile(profile_.IdentityFile, *pem);
  fs::permissions(profile_.IdentityFile, fs::perms::owner_read | fs::perms::owner_write);
  profile_.Address = "127.0.0.1";
  profile_.SSHPort = ClosedPort();
  tavrel::testing::WriteFile(profile_.KnownHosts,
                             "[127.0.0.1]:" + std::to_string(profile_.SSHPort) + " " + key->AuthorizedKey() + "\n");
  ASSERT_THAT(clientprofile::Store(dir() / clientprofile::kProfileFileName, profile_), IsOk());

  ipcserver::Server ipc(tmp_ / "d.sock");
  ASSERT_THAT(ipc.Start(ctx_), IsOk());
  ServerDetachProvisionerHooks hooks = Provisioner();
  hooks.profile = [this](const std::string& id) {
    return id == kDetachServer ? std::optional<clientprofile::Profile>(profile_) : std::nullopt;
  };
  ipc.SetServerDetachService(std::make_shared<serverdetach::DaemonServerDetach>(DaemonServerDetachOptions{
      .lifecycle = lifecycle_,
      .profileRoot = root(),
      .detachments = detachments_.get(),
      .provisioner = std::move(hooks),
      .removals = removals_,
      .exchange = {},
  }));
  auto ask = [&] {
    auto client = ipcserver::testsupport::ClientOf(tmp_ / "d.sock");
    client.timeout = 60s;
    auto r = client.Exchange(ctx_, "server.detach", "", std::string(R"({"server_id":"home-nas"})"));
    EXPECT_THAT(r, IsOk());
    return r ? r->error.value_or(contract::v1::ErrorBody{}) : contract::v1::ErrorBody{};
  };

  EXPECT_EQ(ask(), ipcserver::testsupport::ErrBody("SERVER-0002", "server.not_activated", "ERROR", "NONE"));

  contract::v1::ActivationStatus a;
  a.ServerID = kDetachServer;
  ipc.RegisterActivation(a);
  const contract::v1::ErrorBody stopped = ask();
  EXPECT_EQ(stopped.code, "SERVER-1004");
  EXPECT_EQ(stopped.message_key, "server.action_unreachable");
  EXPECT_EQ(stopped.hint, "REQUIRE_ACTION");
  ASSERT_EQ(stopped.details.count("detail"), 1u);
  EXPECT_THAT(stopped.details.at("detail"), ::testing::HasSubstr("connect repository control: dial tcp 127.0.0.1:"));
  EXPECT_TRUE(ipc.activationOf(kDetachServer).has_value());
  EXPECT_TRUE(fs::exists(dir() / clientprofile::kProfileFileName));
  EXPECT_FALSE(detachments_->Current(kDetachServer));
  EXPECT_EQ(Pending(), "");
  ipc.Stop();
}

}  // namespace
}  // namespace tavrel::serverdetach
