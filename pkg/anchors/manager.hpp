// manager.hpp: the owner of every Explorer anchor of the daemon. It decides
// which lifecycle records are anchors to serve now, keeps one connected
// cloud-files helper per served anchor (restarting it after a failure),
// shows each anchor's runtime phase in its repository's status, and offers
// the one-shot helper verbs, the check of a folder that is to become an
// anchor, and the detach that ends an anchor's service.
//
// What belongs to the parts around it (the folder's preparation and seed,
// the shell's registration turn before a provider starts, the virtual-folder
// preference, the provider watch) comes in as the ports below, so that each
// keeps one owner.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/runtime_phase.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {
class Server;
}

namespace tavrel::winlayer::cloudfiles {
class Platform;
}

namespace tavrel::fetchtrace {
class anchorFetchTrace;
}

namespace tavrel::anchors {

// A provider started after its shell turn: its streams, and whether the
// shell's queue asked it to stop (a stop that is not a failure).
struct startedProvider {
  anchorbridge::anchorHelperStreams streams;
  std::function<bool()> stopRequested;
};

// The status check and the lost action of one connected session's provider
// watch.
using providerStatus = std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context&)>;

struct anchorPorts {
  // Brings the anchor folder into a servable state before every connection.
  std::function<base::Status(const base::Context&, const localrepo::Record&)> prepare;
  // Waits the anchor's shell turn and starts its provider; absent: the
  // helper is started at once.
  std::function<base::Result<startedProvider>(const base::Context&, const localrepo::Record&)> startProvider;
  // Once per turn of the run loop: the queued shell registrations of every
  // anchor, then the shell's own registrations against the anchors.
  std::function<void(const base::Context&)> reconcileShellQueue;
  std::function<void(const base::Context&)> reconcileShellRoots;
  // Watches a connected session's provider until the context ends or it
  // calls lost once.
  std::function<void(const base::Context&, providerStatus, std::function<void()> lost)> watchProvider;
  // The virtual-folder preference of a server; absent: every server off.
  std::function<bool(const std::string& server_id)> virtualEnabled;
  // The registration evidence of a one-shot verb: prepares the options of
  // the run (environment, where standard error goes) and takes what it
  // wrote after the run; absent: no evidence.
  std::function<std::function<void()>(const std::vector<std::string>& args, anchorbridge::verbOptions& options)>
      traceVerb;
};

// One anchor task.
struct anchorConnection {
  std::string root;
  base::CancelFunc cancel;
  base::Signal done;
  base::Context ctx = base::Context::Background();
  // Set once the session's helper reports that it is connected.
  std::optional<base::Context> providerCtx;
  std::shared_ptr<anchorbridge::anchorBridge> bridge;
  std::string repoURL;
};

struct managerOptions {
  std::filesystem::path helper;  // the cloud-files helper; empty: unavailable
  ipcserver::Server* contract = nullptr;
  std::shared_ptr<localrepo::Store> lifecycle;
  talk::Logger log = talk::With("anchor");
  std::shared_ptr<base::Clock> clock;  // the real clock when null
  // Period of the run loop (3 seconds when not positive) and the pause
  // before an anchor's next attempt after a failure.
  base::Clock::Duration reconcileEvery{};
  base::Clock::Duration retryAfter = std::chrono::seconds(5);
  // Where the placeholder states are read; the process's own when null.
  winlayer::cloudfiles::Platform* platform = nullptr;
  // The per-server profile root: the fetch timing trace, when switched on,
  // lives in its parent folder. The daemon's version heads every trace file.
  std::filesystem::path profiles;
  std::string daemonVersion;
};

// "Cloud Files helper is not installed": why anchors are unavailable when
// no helper was found.
inline constexpr std::string_view kHelperMissing = "Cloud Files helper is not installed";

class anchorManager {
 public:
  anchorManager(managerOptions options, anchorPorts ports);
  anchorManager(const anchorManager&) = delete;
  anchorManager& operator=(const anchorManager&) = delete;
  // The run loop must have returned.
  ~anchorManager();

  // The task body: the run loop until ctx ends; it returns after every
  // anchor task it started has returned.
  void run(const base::Context& ctx);
  // The task body of a daemon whose helper is missing or unusable: every
  // attached anchor shows "failed" with detail, at once and every retry
  // period.
  void runUnavailable(const base::Context& ctx, const std::string& detail);

  // A lifecycle change: the run loop turns at once (never blocks).
  void notifyLifecycle() { wake_.Signal(); }

  // Whether a record is an anchor to serve now.
  bool served(const localrepo::Record& r) const;

  // Runs one one-shot verb of the helper (arguments begin with the verb).
  [[nodiscard]] base::Result<anchorbridge::cfapiAnswer> call(const base::Context& ctx, const std::string& stdin_text,
                                                             const std::vector<std::string>& args);
  // The contract server's check of a folder that is to become an anchor.
  [[nodiscard]] base::Status precheck(const std::string& local_path);
  // Ends an anchor's service and its sync root: no task, no registration,
  // no placeholder left.
  [[nodiscard]] base::Status detach(const base::Context& ctx, const localrepo::Record& record);

  // Before an anchor's folder moves: ends the provider serving its old
  // folder and waits until it has ended, with the lifecycle record proven
  // to be the same relocation before and after.
  [[nodiscard]] base::Status quiesceRelocation(const base::Context& ctx, const localrepo::Record& record);

  // The completion of a working-copy recovery's projection: with no
  // reprojection record of the anchor there is nothing to put back.
  [[nodiscard]] base::Status completeSVNWorkItems(const base::Context& ctx, const std::string& local_path);

  // A copy of the running entry of an anchor, if any.
  std::optional<anchorConnection> connection(const std::string& server_id, const std::string& repo_id) const;

  anchorbridge::anchorRuntimePhases& phases() { return phases_; }

  // The fetch timing trace's session of one new helper connection (anchor
  // folder, repository identifier); none while the trace is off or stopped.
  std::shared_ptr<anchorbridge::fetchTraceSession> openFetchTrace(const std::string& folder,
                                                                  const std::string& repo_id);

 private:
  void reconcile(const base::Context& ctx);
  void keep(const base::Context& ctx, const localrepo::Record& record);
  // One connected session; returns when the helper's output has ended.
  void session(const base::Context& ctx, const localrepo::Record& record, startedProvider& started,
               const talk::Logger& log);
  void onConnected(const base::Context& session, const base::Context& task, const localrepo::Record& record,
                   const std::shared_ptr<anchorbridge::anchorBridge>& bridge,
                   anchorbridge::anchorHelperStreams& streams, const talk::Logger& log);
  base::Result<startedProvider> startProvider(const base::Context& ctx, const localrepo::Record& record);
  base::Clock::Duration period() const;

  managerOptions opts_;
  anchorPorts ports_;
  // Set by the run loop while the fetch timing trace is on.
  std::atomic<std::shared_ptr<fetchtrace::anchorFetchTrace>> fetchDiagnostics_;
  anchorbridge::anchorRuntimePhases phases_;
  base::WakeOne wake_;

  // Guards running_ only; held for the whole of a reconcile, never while a
  // helper runs or a task is waited for.
  mutable std::mutex mu_;
  std::map<std::string, anchorConnection> running_;
};

// The one anchor-key form of the phases and the running entries.
std::string anchorKey(const localrepo::Record& r);

// The decision of the folder check on one info answer: a folder inside any
// sync root, this program's own included, and a boundary the helper cannot
// verify are refused.
[[nodiscard]] base::Status anchorProviderRefusal(const anchorbridge::cfapiAnswer& answer);

}  // namespace tavrel::anchors
