// starter.hpp: turns one entry of a server's desired set into a running
// repository instance.
//
// The starter checks that the folder really is the attached working copy,
// holds the folder open for the instance's life (so it cannot be renamed or
// removed underneath it), and hands the work to the read-write or read-only
// instance. A missing or foreign working copy is not a failure: the start
// answers a waiting instance that looks for the working copy every few
// seconds and starts the real instance once it is back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/client/client.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"

namespace tavrel::repoinstances {

// The default period of the working-copy wait.
inline constexpr std::chrono::seconds kWorkingCopyRetryInterval{5};

namespace detail {

// Builds a read-write instance (the daemon binds ReadWriteDependencies in).
using readWriteFactory = std::function<base::Result<std::shared_ptr<reposupervisor::Instance>>(
    const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
    const reposupervisor::Desired& desired)>;

}  // namespace detail

class DaemonRepoStarter : public reposupervisor::Starter {
 public:
  // Called first for every start that reaches a configured repository.
  std::function<base::Status(const config::Repo&)> preparePublicationLocation;
  // Handed to read-only instances.
  runtime::SyncPause* pause = nullptr;
  // Every instance runs under it, never under the supervisor's start context.
  std::optional<base::Context> daemonCtx;
  // The attached repositories; read only inside Start, which the supervisor
  // calls with its own lock held.
  const RepoRuntimes* repos = nullptr;
  detail::svnFactory newSVN;
  detail::readWriteFactory startReadWrite;
  // Not positive: kWorkingCopyRetryInterval.
  std::chrono::nanoseconds retryInterval{0};
  std::shared_ptr<ReservationCoordinator> reservations;
  std::shared_ptr<activity::Journal> activity;
  ipcserver::Server* ipc = nullptr;

  [[nodiscard]] base::Result<std::shared_ptr<reposupervisor::Instance>> Start(
      const base::Context& ctx, const reposupervisor::Desired& desired) override;

  // The admitted start of a validated working copy, wrapped with its root
  // guard; lifecycle becomes the instance's parent context.
  [[nodiscard]] base::Result<std::shared_ptr<reposupervisor::Instance>> startConfigured(
      const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
      const reposupervisor::Desired& desired);

  // The instance of a working copy that is missing or not the attached one
  // (cause says why): the repository shows "interaction_required" with the
  // operation "working_copy_missing", and a task of its own, under a child of
  // daemonCtx, validates the folder every retryInterval and starts the real
  // instance once it passes. Never fails. Needs a state.
  std::shared_ptr<reposupervisor::Instance> waitForWorkingCopy(const RepoRuntime& runtime,
                                                               std::shared_ptr<client::Client> client,
                                                               const reposupervisor::Desired& desired,
                                                               const base::Error& cause);
};

namespace detail {

// None when wc is the attached working copy of desired: metadata present,
// information readable, URL equal (trailing slashes aside), identity file
// matching or absent.
[[nodiscard]] base::Status validateAttachedWorkingCopy(const base::Context& ctx, client::Client& client,
                                                       const std::string& wc, const reposupervisor::Desired& desired);

}  // namespace detail
}  // namespace tavrel::repoinstances
