// repo.intent.plan/apply and repo.commit_recovery.plan/apply: the user's
// decisions on ambiguous changes and on held commits, passed to the hooks
// the read-write pipeline installs. The hooks own the safety of a decision
// (plan identifiers, expiry, changed working copies); the handlers pass
// plan_id and choice through untouched.
#include <chrono>

#include "pkg/base/context.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

constexpr auto kPlanBudget = std::chrono::seconds(120);
constexpr auto kRecoveryApplyBudget = std::chrono::seconds(1800);
constexpr const char* kIntentRefusal = "intent resolution requires an attached writable working copy";

Response Fault(const Request& req, const char* code, const char* key, errcat::Details details = {}) {
  return cv1::ErrorResponse(req.request_id, cv1::BodyOf(errcat::Of(errcat::Code{code}, errcat::Key{key}, details)));
}

Response NotFound(const Request& req) { return Fault(req, "PROTO-0001", "proto.repo_not_found"); }

template <class Hooks>
bool Resolvable(const Hooks& h) {
  return h.attached && h.access == "rw" && !h.server_deleted && h.plan && h.apply;
}

// The hook's budget starts from the background context, never from the
// connection: a client that gives up does not cancel a decision under way.
struct HookBudget {
  explicit HookBudget(std::chrono::seconds d) {
    auto [c, f] = base::Context::WithTimeout(base::Context::Background(), d);
    ctx = std::move(c);
    cancel = std::move(f);
  }
  HookBudget(const HookBudget&) = delete;
  HookBudget& operator=(const HookBudget&) = delete;
  ~HookBudget() { cancel(); }
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

}  // namespace

Response handleRepoIntent(Server& s, const Request& req) {
  auto rec = req.repo_id.empty() ? nullptr : s.repoByID(req.repo_id);
  if (!rec) return NotFound(req);
  const IntentHooks hooks = rec->intentHooks();
  HookBudget budget(kPlanBudget);
  auto refused = [&](const std::string& text) {
    return Fault(req, "INTENT-1001", "intent.resolution_refused", {{"detail", text}});
  };
  if (!Resolvable(hooks)) return refused(kIntentRefusal);
  if (req.command == "repo.intent.apply") {
    auto payload = DecodePayload<cv1::IntentApplyPayload>(req);
    if (!payload) return InvalidPayload(req);
    auto r = hooks.apply(budget.ctx, payload->PlanID, payload->Choice);
    if (!r) return refused(r.error().Message());
    return OkAnswer(req, *r);
  }
  auto r = hooks.plan(budget.ctx);
  if (!r) return refused(r.error().Message());
  return OkAnswer(req, *r);
}

Response handleRepoCommitRecovery(Server& s, const Request& req) {
  auto rec = req.repo_id.empty() ? nullptr : s.repoByID(req.repo_id);
  if (!rec) return NotFound(req);
  const CommitRecoveryHooks hooks = rec->commitRecoveryHooks();
  if (!Resolvable(hooks)) return Fault(req, "COMMIT-3100", "commit.recovery_unavailable");
  auto refused = [&](const base::Error& err) {
    return Fault(req, "COMMIT-3100", "commit.recovery_refused", {{"detail", err.Message()}});
  };
  if (req.command == "repo.commit_recovery.apply") {
    HookBudget budget(kRecoveryApplyBudget);
    auto payload = DecodePayload<cv1::CommitRecoveryApplyPayload>(req);
    if (!payload) return InvalidPayload(req);
    auto r = hooks.apply(budget.ctx, payload->PlanID, payload->Choice);
    if (!r) return refused(r.error());
    return OkAnswer(req, *r);
  }
  HookBudget budget(kPlanBudget);
  auto r = hooks.plan(budget.ctx);
  if (!r) return refused(r.error());
  return OkAnswer(req, *r);
}

}  // namespace tavrel::ipcserver::detail
