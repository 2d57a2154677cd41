// hook_port_test_support.hpp: a working-copy port made of the functions a
// test gives, for the tests of this package and of the daemon's instances.
//
// A stand-in for an instance: the handlers and records under test need only
// what the instance would answer, and a real instance needs a working copy,
// a helper and a server. An empty function is an operation not offered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ipcserver/repo_state.hpp"

namespace tavrel::ipcserver::testsupport {

// An override that has a base fallback tests its function member for a target and calls it, or
// else calls the base class's own implementation, so a test fills in just the operations it cares
// about. The plan and apply calls for intents and commit recovery have no such fallback and rely
// on the matching Offers method being asked first. The members are public and carry no lock, so
// set them before another thread starts using the port.
struct HookPort final : WorkingCopyPort {
  LockFunc lock;
  LockFunc unlock;
  ReservationReleaseFunc release;
  std::function<base::Result<int64_t>(const base::Context&, const std::string& comment)> publish;
  std::function<base::Status(const base::Context&, const std::string& path, const std::string& depth)> depth;
  std::function<base::Status(const base::Context&, const std::string& path, int64_t revision)> adopt;
  // The hook is handed the caller's confirm callback and decides whether and when to call it; the
  // port itself does not. A hook that just returns a status leaves confirm uncalled.
  std::function<base::Status(const base::Context&, const std::vector<std::string>& paths, const LocalStatusConfirm&)>
      local_status;
  std::function<base::Status(const base::Context&, const std::string& path, const LocalStatusConfirm&)> subtree_status;
  std::function<base::Status(const base::Context&, const Operation&)> metadata_guard;
  // Both callbacks go to the hook as they came, and the port runs neither. A hook that stands for
  // a successful release has to call operation and completion itself, in the order the test wants
  // to show.
  std::function<base::Status(const base::Context&, const std::string& path, bool recovery, const Operation&,
                             const Operation& completion)>
      file_release;
  // The snapshot pointer is the override's recovery argument, passed on without a check, so the
  // hook has to cope with whatever pointer its caller gives.
  std::function<base::Status(const base::Context&, const std::string& source, const watcher::FileDeleteSnapshot*,
                             const FileDeleteOperation&, const Operation& completion)>
      file_delete;
  std::function<base::Status(const base::Context&, const std::string& source, const std::string& destination,
                             const watcher::TreeMoveSnapshot*, const TreeMoveOperation&, const Operation& completion)>
      tree_mutation;
  IntentPlanFunc intent_plan;
  IntentApplyFunc intent_apply;
  // Unlike most members, an empty one here has a fixed meaning: CommitRecoveryRequired answers
  // false without asking the base class.
  std::function<bool()> commit_recovery_required;
  CommitRecoveryPlanFunc commit_recovery_plan;
  CommitRecoveryApplyFunc commit_recovery_apply;
  std::function<base::Result<std::vector<contract::v1::Notice>>()> notices;
  std::function<base::Status(const std::string& notice_id)> ack;

  base::Result<std::string> Lock(const base::Context& ctx, const std::vector<std::string>& paths) override {
    // The qualified call in the fallback bypasses virtual dispatch. A plain Lock(ctx, paths) would
    // come back to this override and recurse without end while lock is empty. The same holds for
    // the other fallbacks below.
    return lock ? lock(ctx, paths) : WorkingCopyPort::Lock(ctx, paths);
  }
  base::Result<std::string> Unlock(const base::Context& ctx, const std::vector<std::string>& paths) override {
    return unlock ? unlock(ctx, paths) : WorkingCopyPort::Unlock(ctx, paths);
  }
  base::Status ReleaseReservation(const base::Context& ctx, const std::string& path, const std::string& token,
                                  bool confirm_risk) override {
    // confirm_risk reaches the hook unchanged, so a test can check that the caller's confirmation,
    // or its lack, came through.
    return release ? release(ctx, path, token, confirm_risk)
                   : WorkingCopyPort::ReleaseReservation(ctx, path, token, confirm_risk);
  }
  base::Result<int64_t> Publish(const base::Context& ctx, const std::string& comment) override {
    return publish ? publish(ctx, comment) : WorkingCopyPort::Publish(ctx, comment);
  }
  base::Status SetDepth(const base::Context& ctx, const std::string& path, const std::string& d) override {
    // The parameter is called d because a parameter named depth would hide the function member,
    // and both the test and the call here need that member.
    return depth ? depth(ctx, path, d) : WorkingCopyPort::SetDepth(ctx, path, d);
  }
  base::Status Adopt(const base::Context& ctx, const std::string& path, int64_t revision) override {
    return adopt ? adopt(ctx, path, revision) : WorkingCopyPort::Adopt(ctx, path, revision);
  }
  base::Status WithLocalStatus(const base::Context& ctx, const std::vector<std::string>& paths,
                               const LocalStatusConfirm& confirm) override {
    return local_status ? local_status(ctx, paths, confirm) : WorkingCopyPort::WithLocalStatus(ctx, paths, confirm);
  }
  base::Status WithLocalSubtreeStatus(const base::Context& ctx, const std::string& path,
                                      const LocalStatusConfirm& confirm) override {
    return subtree_status ? subtree_status(ctx, path, confirm)
                          : WorkingCopyPort::WithLocalSubtreeStatus(ctx, path, confirm);
  }
  base::Status WithLocalMetadataGuard(const base::Context& ctx, const Operation& operation) override {
    return metadata_guard ? metadata_guard(ctx, operation) : WorkingCopyPort::WithLocalMetadataGuard(ctx, operation);
  }
  base::Status WithFileRelease(const base::Context& ctx, const std::string& path, bool recovery,
                               const Operation& operation, const Operation& completion) override {
    return file_release ? file_release(ctx, path, recovery, operation, completion)
                        : WorkingCopyPort::WithFileRelease(ctx, path, recovery, operation, completion);
  }
  base::Status WithFileDelete(const base::Context& ctx, const std::string& source,
                              const watcher::FileDeleteSnapshot* recovery, const FileDeleteOperation& operation,
                              const Operation& completion) override {
    return file_delete ? file_delete(ctx, source, recovery, operation, completion)
                       : WorkingCopyPort::WithFileDelete(ctx, source, recovery, operation, completion);
  }
  base::Status WithTreeMutation(const base::Context& ctx, const std::string& source, const std::string& destination,
                                const watcher::TreeMoveSnapshot* recovery, const TreeMoveOperation& operation,
                                const Operation& completion) override {
    return tree_mutation ? tree_mutation(ctx, source, destination, recovery, operation, completion)
                         : WorkingCopyPort::WithTreeMutation(ctx, source, destination, recovery, operation, completion);
  }
  // Both functions must be set: with a plan but no apply this answers false, so intents count as
  // offered only when a plan can also be carried out.
  bool OffersIntents() const override { return intent_plan && intent_apply; }
  // Calls the hook without a test or a fallback, so OffersIntents must hold before this or
  // ApplyIntents is called.
  base::Result<contract::v1::IntentPlan> PlanIntents(const base::Context& ctx) override { return intent_plan(ctx); }
  base::Result<contract::v1::IntentApplyResult> ApplyIntents(const base::Context& ctx, const std::string& plan_id,
                                                             const std::string& choice) override {
    return intent_apply(ctx, plan_id, choice);
  }
  // commit_recovery_required takes no part in this. A port with plan and apply but no required
  // function still offers recovery, while it reports that none is required.
  bool OffersCommitRecovery() const override { return commit_recovery_plan && commit_recovery_apply; }
  // The left operand guards the call: with no function set the result is false, and the empty
  // function is not invoked.
  bool CommitRecoveryRequired() override { return commit_recovery_required && commit_recovery_required(); }
  base::Result<contract::v1::CommitRecoveryPlan> PlanCommitRecovery(const base::Context& ctx) override {
    // As with PlanIntents, there is no fallback; OffersCommitRecovery is the precondition here and
    // for ApplyCommitRecovery.
    return commit_recovery_plan(ctx);
  }
  base::Result<contract::v1::CommitRecoveryApplyResult> ApplyCommitRecovery(const base::Context& ctx,
                                                                            const std::string& plan_id,
                                                                            const std::string& choice) override {
    return commit_recovery_apply(ctx, plan_id, choice);
  }
  base::Result<std::vector<contract::v1::Notice>> Notices() override {
    // Listing and acknowledging fall back separately, so a test that sets notices alone still gets
    // the base class's AckNotice.
    return notices ? notices() : WorkingCopyPort::Notices();
  }
  base::Status AckNotice(const std::string& notice_id) override {
    return ack ? ack(notice_id) : WorkingCopyPort::AckNotice(notice_id);
  }
};

// A fresh port installed on rec, for the test to fill in.
inline std::shared_ptr<HookPort> InstallHookPort(RepoState& rec) {
  // The same object goes to rec and back to the caller, so hooks assigned through the returned
  // pointer afterwards are the ones the record's port calls. Being new, it carries over no hook
  // from an earlier port.
  auto port = std::make_shared<HookPort>();
  rec.SetWorkingCopyPort(port);
  return port;
}

// The hook port rec holds, installed first when it holds none (or another
// kind of port).
inline std::shared_ptr<HookPort> HookPortOf(RepoState& rec) {
  // The cast gives null both for an empty pointer and for a port of another type, so one test
  // covers both cases. This is what lets setters add up: SetPublishFunc installs a port, and a
  // following SetDepthFunc finds that port and keeps its publish hook.
  if (auto port = std::dynamic_pointer_cast<HookPort>(rec.port())) return port;
  return InstallHookPort(rec);
}

// One operation (or a pair) of rec's hook port, set as the tests set them.
inline void SetLockFuncs(RepoState& rec, LockFunc lock, LockFunc unlock) {
  // Both members are overwritten on one port. Passing an empty function for either puts that
  // operation back on the base class's behaviour.
  auto port = HookPortOf(rec);
  port->lock = std::move(lock);
  port->unlock = std::move(unlock);
}
inline void SetReservationReleaseFunc(RepoState& rec, ReservationReleaseFunc fn) {
  HookPortOf(rec)->release = std::move(fn);
}
// decltype names the member's declared type without needing a HookPort object, so the setter's
// signature follows the member when its type changes.
inline void SetPublishFunc(RepoState& rec, decltype(HookPort::publish) fn) { HookPortOf(rec)->publish = std::move(fn); }
inline void SetDepthFunc(RepoState& rec, decltype(HookPort::depth) fn) { HookPortOf(rec)->depth = std::move(fn); }
inline void SetAdoptFunc(RepoState& rec, decltype(HookPort::adopt) fn) { HookPortOf(rec)->adopt = std::move(fn); }
inline void SetLocalStatusFunc(RepoState& rec, decltype(HookPort::local_status) fn) {
  HookPortOf(rec)->local_status = std::move(fn);
}
inline void SetLocalSubtreeStatusFunc(RepoState& rec, decltype(HookPort::subtree_status) fn) {
  HookPortOf(rec)->subtree_status = std::move(fn);
}
inline void SetLocalMetadataGuardFunc(RepoState& rec, decltype(HookPort::metadata_guard) fn) {
  HookPortOf(rec)->metadata_guard = std::move(fn);
}
inline void SetFileReleaseFunc(RepoState& rec, decltype(HookPort::file_release) fn) {
  HookPortOf(rec)->file_release = std::move(fn);
}
inline void SetTreeMutationFunc(RepoState& rec, decltype(HookPort::tree_mutation) fn) {
  HookPortOf(rec)->tree_mutation = std::move(fn);
}
inline void SetFileDeleteFunc(RepoState& rec, decltype(HookPort::file_delete) fn) {
  HookPortOf(rec)->file_delete = std::move(fn);
}
inline void SetIntentFuncs(RepoState& rec, IntentPlanFunc plan, IntentApplyFunc apply) {
  // The pair is set together because OffersIntents needs both; an empty function for either one
  // withdraws intents altogether.
  auto port = HookPortOf(rec);
  port->intent_plan = std::move(plan);
  port->intent_apply = std::move(apply);
}
inline void SetCommitRecoveryFuncs(RepoState& rec, std::function<bool()> required, CommitRecoveryPlanFunc plan,
                                   CommitRecoveryApplyFunc apply) {
  // required may be empty, even nullptr, and recovery is still offered as long as plan and apply
  // are set.
  auto port = HookPortOf(rec);
  port->commit_recovery_required = std::move(required);
  port->commit_recovery_plan = std::move(plan);
  port->commit_recovery_apply = std::move(apply);
}
inline void SetNoticeFuncs(RepoState& rec, decltype(HookPort::notices) list, decltype(HookPort::ack) ack) {
  auto port = HookPortOf(rec);
  port->notices = std::move(list);
  port->ack = std::move(ack);
}

}  // namespace tavrel::ipcserver::testsupport
