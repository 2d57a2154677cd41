// readwrite_instance.hpp: the pipeline of one read-write repository.
//
// StartReadWrite prepares the working copy's .tavrel folder, writes
// daemon.pid, opens the passport manager when the policy needs passports,
// builds the scanner and the publication service, runs the start-up update
// and the editing-policy migration, installs the working-copy port and the
// scanner's hooks through which contract commands reach this working copy,
// and starts a managed instance whose run function drives the pipeline and
// whose stop function takes the port and every hook out again. A start that
// fails part way undoes what it did.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/client/client.hpp"
#include "pkg/repoinstances/runtime.hpp"
#include "pkg/reposupervisor/reposupervisor.hpp"
#include "pkg/watcher/watcher.hpp"

namespace tavrel::repoinstances {

namespace detail {

// The two sides of the pipeline: the scanner and the publication service.
class repoEventSource {
 public:
  virtual ~repoEventSource() = default;
  virtual std::shared_ptr<watcher::EventQueue> Start(const base::Context& ctx) = 0;
};
class repoCommitRunner {
 public:
  virtual ~repoCommitRunner() = default;
  // Returns when ctx has ended (and the queue's sender closed it).
  virtual void Run(const base::Context& ctx, const std::string& repo_id, const std::string& wc,
                   std::shared_ptr<watcher::EventQueue> events) = 0;
};

}  // namespace detail

[[nodiscard]] base::Result<std::shared_ptr<reposupervisor::Instance>> StartReadWrite(
    const base::Context& lifecycle, const RepoRuntime& runtime, std::shared_ptr<client::Client> client,
    const reposupervisor::Desired& desired, const ReadWriteDependencies& deps);

namespace detail {

// Runs source into runner until ctx ends or the working copy's .svn folder
// goes (checked every 250 ms); the second leaves the repository waiting for
// its working copy.
[[nodiscard]] base::Status runReadWritePipeline(const base::Context& ctx, const config::Repo& repo,
                                                std::shared_ptr<ipcserver::RepoState> state, repoEventSource* source,
                                                repoCommitRunner* runner);

// The life of one passport manager: its heartbeat on a counted task, and a
// stop that ends it and gives every passport back (30 s at most).
class passportSession {
 public:
  // "passport manager is required" without manager.
  [[nodiscard]] static base::Result<std::shared_ptr<passportSession>> Start(const base::Context& parent,
                                                                            std::shared_ptr<PassportManager> manager);
  // Starts the stop once; every call waits for it or for ctx.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);

  struct State;
  explicit passportSession(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace detail
}  // namespace tavrel::repoinstances
