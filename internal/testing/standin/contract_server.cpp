/*
 * Runs a contract server on a socket inside a temporary folder, for tests that act as its clients.
 * The constructor creates the server and, on request, fills its service slots with fakes; Start
 * then opens it to clients and Stop ends it, at the latest in the destructor. Repositories and
 * anchor damage are put straight into the server's own state. Clients made here share nothing with
 * the server object but the socket path.
 */
#include "internal/testing/standin/contract_server.hpp"

#include <chrono>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/ipcserver/fake_services.hpp"

namespace tavrel::testing::standin {

namespace fakes = ipcserver::fakes;

namespace {

// A stand-in in every service slot the stand-ins cover.
void WireEvery(ipcserver::Server& s) {
  // Each setter gets a newly made fake, so two servers in one test do not share these objects.
  s.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycleWithExtras>());
  s.SetDetachmentSource(std::make_shared<fakes::Detachments>());
  s.SetPublicShareSource(std::make_shared<fakes::PublicShares>());
  s.SetServerNoticeSource(std::make_shared<fakes::NoticeSource>());
  s.SetGUIBlobService(std::make_shared<fakes::GUIBlobs>());
  s.SetRealmGrantService(std::make_shared<fakes::RealmGrants>());
  s.SetRealmPublicBrandingService(std::make_shared<fakes::BrandingService>());
  s.SetPublicShareService(std::make_shared<fakes::Shares>());
  s.SetUploadChannelService(std::make_shared<fakes::UploadChannels>());
  s.SetLockReleaseService(std::make_shared<fakes::LockReleases>());
  s.SetEditingPolicyService(std::make_shared<fakes::EditingPolicy>());
  s.SetSessionTimeoutService(std::make_shared<fakes::SessionTimeout>());
  s.SetSystemLifecycleService(std::make_shared<fakes::Lifecycle>());
  s.SetUpdateService(std::make_shared<fakes::Updates>());
  s.SetActivitySource(std::make_shared<fakes::Activity>());
  s.SetHistoryService(std::make_shared<fakes::History>(true));
  s.SetHistoryExportService(std::make_shared<fakes::HistoryExports>());
  s.SetHistoryDensityService(std::make_shared<fakes::Density>());
  s.SetHeadService(std::make_shared<fakes::Head>());
  s.SetVirtualFoldersService(std::make_shared<fakes::Folders>());
  s.SetExplorerShortcutService(std::make_shared<fakes::Shortcuts>());
  s.SetAnchorBatch(std::make_shared<fakes::AnchorBatchWithQueue>());
  s.SetAnchorMove(std::make_shared<fakes::AnchorMove>());
  s.SetWCConversionService(std::make_shared<fakes::Conversion>());
  s.SetVozuvService(std::make_shared<fakes::Vozuv>());
  s.SetMobilePairingService(std::make_shared<fakes::MobilePairing>());
  s.SetRealmRemovalService(std::make_shared<fakes::RealmRemoval>());
}

}  // namespace

// The initialisers rely on the order of the members: tmp_ comes first, then socket_ inside it,
// then the server that is given the path.
ContractServer::ContractServer(Services services, std::shared_ptr<base::Clock> clock)
    : socket_(tmp_ / "d.sock"), server_(std::make_unique<ipcserver::Server>(socket_, std::move(clock))) {
  if (services == Services::kEvery) WireEvery(*server_);
}

// The body runs before any member is destroyed, so the server stops while its socket's folder
// still exists.
ContractServer::~ContractServer() { Stop(); }

base::Status ContractServer::Start() {
  // TAVREL_TRY returns on failure, so started_ stays false and a later Stop leaves the server
  // alone.
  TAVREL_TRY(server_->Start(base::Context::Background()));
  started_ = true;
  return base::Ok();
}

void ContractServer::Stop() {
  // Makes a second call do nothing, as when a test calls Stop itself and the destructor follows.
  if (!started_) return;
  started_ = false;
  server_->Stop();
}

ipcclient::Client ContractServer::Client(std::string client_id) const {
  // Answers over a thousand repositories take a while under the sanitizers
  // on a busy machine.
  return ipcclient::Client{
      .socket_path = socket_, .timeout = std::chrono::seconds(60), .client_id = std::move(client_id)};
}

std::vector<std::string> ContractServer::AddRepositories(int count, const std::string& server_id,
                                                         const std::string& prefix) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    // Four digits keep text order equal to number order up to 9999. Numbering starts at 1 on each
    // call, so a second call needs another prefix to get new identifiers.
    std::string id = base::Sprintf("%s%04d", prefix, i);
    server_->RegisterRepoAccess(id, "svn+ssh://" + server_id + "/" + id, (tmp_ / "desk" / id).string(), server_id,
                                "rw");
    ids.push_back(std::move(id));
  }
  return ids;
}

bool ContractServer::SetAnchorDamageSource(const std::string& server_id, const std::string& repo_id,
                                           ipcserver::AnchorDamageSource source) {
  std::shared_ptr<ipcserver::RepoState> repo = server_->RepoState(server_id, repo_id);
  // An unknown repository changes nothing and sends no event.
  if (!repo) return false;
  repo->SetAnchorDamageSource(std::move(source));
  // Sent after the source is set, so a client that reads the status on this event finds the new
  // source in place.
  server_->NewRepoEvent(repo_id, "repo.state_changed");
  return true;
}

}  // namespace tavrel::testing::standin
