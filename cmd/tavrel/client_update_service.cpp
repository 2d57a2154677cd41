// client_update_service.cpp: the installer, the update service and their place in the contract server.
#include "cmd/tavrel/client_update_service.hpp"

#include <utility>

#include "cmd/tavrel/client_update_config.hpp"
#include "pkg/clientupdate/installer.hpp"
#include "pkg/clientupdate/service.hpp"
#include "pkg/nativesvn/selection.hpp"

namespace tavrel::cmd {

namespace {

namespace cv1 = ::tavrel::contract::v1;

// The lifecycle store as the installer's question about Explorer points.
class anchorGuard final : public clientupdate::AnchorRetirementGuard {
 public:
  // The guard shares ownership of the lifecycle store, so the store stays open for as long as the
  // installer can still ask about its anchors.
  explicit anchorGuard(std::shared_ptr<localrepo::Store> store) : store_(std::move(store)) {}
  base::Status CheckAnchorRetirement() override { return store_->CheckAnchorRetirement(); }
  base::Status RetireAnchors() override { return store_->RetireAnchors(); }

 private:
  std::shared_ptr<localrepo::Store> store_;
};

// The status of an installation whose updates the store manages.
class storeInfo final : public ipcserver::UpdateStatusSource {
 public:
  explicit storeInfo(std::string version) : version_(std::move(version)) {}
  // Works the status out from the version alone on each call; the context is not used, so a
  // cancelled one does not stop the answer.
  base::Result<cv1::UpdateStatus> Status(const base::Context&) override { return clientupdate::StoreStatus(version_); }

 private:
  std::string version_;
};

// The service as the contract server sees it: its downloading error also
// carries the payload the plan handler reports progress from.
class contractUpdateService final : public ipcserver::UpdateService {
 public:
  contractUpdateService(std::shared_ptr<anchorGuard> anchors, clientupdate::ServiceOptions o)
      : anchors_(std::move(anchors)), service_(std::move(o)) {}
  base::Result<cv1::UpdateStatus> Status(const base::Context& ctx) override { return service_.Status(ctx); }
  base::Result<cv1::UpdatePlanResult> Plan(const base::Context& ctx) override {
    auto plan = service_.Plan(ctx);
    if (!plan) return base::Fail(forContract(plan.error()));
    return plan;
  }
  base::Result<cv1::UpdateApplyResult> Apply(const base::Context& ctx) override {
    auto applied = service_.Apply(ctx);
    if (!applied) return base::Fail(forContract(applied.error()));
    return applied;
  }

 private:
  // Both Plan and Apply pass their failures through here. A DownloadingError with Have 40 and
  // Total 100 becomes a payload of DownloadedBytes 40 and TotalBytes 100, with the same message
  // and the original error attached. Every other error is returned unchanged.
  static base::Error forContract(const base::Error& err) {
    const auto* dl = base::As<clientupdate::DownloadingError>(err);
    if (!dl) return err;
    return base::Error::WithPayload(ipcserver::UpdateDownloading{.DownloadedBytes = dl->Have, .TotalBytes = dl->Total},
                                    err.Message(), {err});
  }

  // Keep this member above service_. Members are destroyed in reverse order, so the service goes
  // first, and the installer it holds has only a raw pointer to this guard.
  std::shared_ptr<anchorGuard> anchors_;  // the installer's guard, past the service's tasks
  clientupdate::Service service_;
};

}  // namespace

base::Status ConfigureClientUpdate(ipcserver::Server& server, const config::ClientView& view, std::string version,
                                   std::shared_ptr<localrepo::Store> store) {
  auto decision = TAVREL_TRY(PrepareClientUpdate(view.Update, view.UpdateConfigured, nativesvn::NativeSVNPath()));
  // This branch returns at once, so the version moved here is not used again by the self-update
  // path below.
  if (decision.Store) {
    server.SetUpdateStatusSource(std::make_shared<storeInfo>(std::move(version)));
    return base::Ok();
  }
  // Updates are off: the server gets neither a status source nor an update service, and that still
  // counts as success.
  if (!decision.SelfUpdate) return base::Ok();

  std::shared_ptr<ClientUpdateTrust> trust = std::move(decision.SelfUpdate);
  auto installer = std::make_shared<clientupdate::DirectoryInstaller>();
  installer->Stager.Fetcher = clientupdate::DistributionArtifacts(std::make_unique<svnfetch::SVN>(trust->Reader));
  installer->Stager.Root = trust->Config.StageRoot;
  installer->Paths = {.InstallDir = trust->InstallDir.string(),
                      .ConfigPath = (trust->InstallDir / "config.json").string()};
  auto anchors = std::make_shared<anchorGuard>(std::move(store));
  // A raw pointer: the installer does not keep the guard alive. The contractUpdateService built at
  // the end takes over the owning pointer, and moving that pointer leaves the guard at the same
  // address.
  installer->Anchors = anchors.get();

  // The Resolver pointer uses the aliasing constructor: it points at the member trust->Resolver
  // but shares ownership of the whole trust object, which therefore outlives this function with
  // the service.
  clientupdate::ServiceOptions o{
      .Resolver = std::shared_ptr<const releaseenvelope::ReleaseResolver>(trust, &trust->Resolver),
      .Installer = installer,
      .State = {.Path = trust->Config.StatePath},
      .Channel = trust->Config.Channel,
      .ChannelPath = trust->ChannelPath,
      .Component = trust->Config.Component,
      .Platform = trust->Config.Platform,
      .CurrentVersion = std::move(version),
  };
  server.SetUpdateService(std::make_shared<contractUpdateService>(std::move(anchors), std::move(o)));
  return base::Ok();
}

}  // namespace tavrel::cmd
