// system.hello, system.status, system.restart, system.shutdown and the
// update commands.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/head.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Encodes a typed result as JSON and puts it into an ok answer under the request's own id.
template <class R>
Response Ok(const Request& req, const R& result) {
  return cv1::OkEncodedResponse(req.request_id, cv1::Marshal(result));
}

// The caller names the code, the key and the details; the rest of the error body, such as severity
// and hint, comes from errcat.
Response Refuse(const Request& req, const char* code, const char* key, errcat::Details details = {}) {
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(errcat::Of(code, key, details)));
}

// Passes on the full message with its wrapping, for example "plan update: update bundle is still
// downloading".
errcat::Details DetailOf(const base::Error& err) { return {{"detail", err.Message()}}; }

// Whether the caller may see a repository's HEAD: a queued release of any
// other repository stays out of the status.
bool HeadAccessible(Server& s, const std::string& server_id, const std::string& repo_id) {
  return headAccess(s, server_id, repo_id).has_value();
}

std::vector<cv1::RepoAnchorQueueResult> VisibleQueuedReleases(Server& s) {
  std::vector<cv1::RepoAnchorQueueResult> out;
  auto batch = s.anchorBatchService();
  // The queue is an optional side of the batch service. The cast gives null both for a service
  // without it and when no service is set, and the list is then empty. batch holds the service
  // while queue points into it.
  auto* queue = dynamic_cast<AnchorReleaseQueueService*>(batch.get());
  if (!queue) return out;
  for (auto& r : queue->QueuedReleases()) {
    if (HeadAccessible(s, r.ServerID, r.RepoID)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Response handleHello(Server& s, const Request& req) {
  cv1::HelloResult r;
  r.DaemonVersion = s.version();
  r.ProtocolVersions = std::vector<std::string>{std::string(cv1::kProtocol)};
  r.Capabilities = s.capabilities();
  return Ok(req, r);
}

// A section whose source is not set or fails is left unset, and the answer is ok all the same. The
// sources are asked one after the other, so the slow ones can add up to their 5 s and 10 s
// budgets.
Response handleSystemStatus(Server& s, const Request& req) {
  cv1::SystemStatusResult r;
  r.AnchorReleaseQueue = VisibleQueuedReleases(s);
  r.MemorySafety = s.MemorySafety();
  const auto pause = s.SyncPause().Status();
  r.SyncPause = cv1::SyncPauseStatus{.Manual = pause.manual, .Draft = pause.draft, .Draining = pause.draining};
  // Constant, also during a drain; that shows in SyncPause.Draining.
  r.State = "running";
  // Read before the sources are asked, so the time they take is not counted in.
  r.UptimeSec = s.uptime();
  r.Repos = static_cast<cv1::Int>(s.repoCount());
  r.Activations = s.allActivations();
  r.LockReleaseRequests = s.allLockReleaseRequests();
  if (auto vf = s.virtualFoldersService()) {
    // Empty server and no new value: reads the preference, changes nothing.
    if (auto st = vf->VirtualFolders(s.background(), "", std::nullopt)) r.VirtualFolders = std::move(*st);
  }
  if (auto d = s.detachmentSource()) r.Detachments = d->List();
  if (auto rr = s.realmRemovalService()) {
    // The budget ends with this block, so the update source below starts with its full 10 s.
    CallBudget b(s, 5s);
    if (auto list = rr->List(b.ctx())) r.Recoveries = std::move(*list);
  }
  if (auto us = s.updateStatusSource()) {
    CallBudget b(s, 10s);
    if (auto st = us->Status(b.ctx())) r.Update = std::move(*st);
  }
  return Ok(req, r);
}

Response handleSystemLifecycle(Server& s, const Request& req, Lifecycle mode) {
  // The stop itself is the transport's after-answer action: it calls the
  // service only once this answer has been written.
  if (!s.systemLifecycleService()) return Refuse(req, "SYSTEM-0001", "system.lifecycle_unavailable");
  // Tells the caller which action was accepted; nothing has been stopped at this point.
  return Ok(req, cv1::SystemLifecycleResult{.Action = mode == Lifecycle::kRestart ? "restart" : "shutdown"});
}

Response handleUpdateStatus(Server& s, const Request& req) {
  // A status source is enough here. Plan and apply ask for the full update service and refuse
  // without it.
  auto src = s.updateStatusSource();
  if (!src) return Refuse(req, "UPDATE-0001", "update.unavailable");
  CallBudget b(s, 15s);
  auto st = src->Status(b.ctx());
  if (!st) return Refuse(req, "UPDATE-1001", "update.status_failed", DetailOf(st.error()));
  return Ok(req, *st);
}

Response handleUpdatePlan(Server& s, const Request& req) {
  auto svc = s.updateService();
  if (!svc) return Refuse(req, "UPDATE-0001", "update.unavailable");
  CallBudget b(s, 120s);
  auto plan = svc->Plan(b.ctx());
  if (!plan) {
    // A download under way is told apart from a failure, even if the error was wrapped. It gets
    // its own code, and the byte counts go out as decimal strings because details hold text.
    if (const auto* dl = base::As<UpdateDownloading>(plan.error())) {
      return Refuse(
          req, "UPDATE-1004", "update.downloading",
          {{"downloaded_bytes", std::to_string(dl->DownloadedBytes)}, {"total_bytes", std::to_string(dl->TotalBytes)}});
    }
    return Refuse(req, "UPDATE-1002", "update.plan_failed", DetailOf(plan.error()));
  }
  return Ok(req, *plan);
}

Response handleUpdateApply(Server& s, const Request& req) {
  auto svc = s.updateService();
  if (!svc) return Refuse(req, "UPDATE-0001", "update.unavailable");
  // The longest budget of the update commands, against 120 s for a plan and 15 s for the status.
  CallBudget b(s, 900s);
  auto applied = svc->Apply(b.ctx());
  // Progress is not singled out here: a download still running is answered as UPDATE-1003 with its
  // message as the detail.
  if (!applied) return Refuse(req, "UPDATE-1003", "update.apply_failed", DetailOf(applied.error()));
  return Ok(req, *applied);
}

}  // namespace tavrel::ipcserver::detail
