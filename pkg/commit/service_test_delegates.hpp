// service_test_delegates.hpp: delegates made of plain functions, for tests.
//
// Each XxxOf(svc) installs (once) a delegate of svc whose methods call the
// functions a test sets; a function left empty answers what the service does
// without that delegate, so a test sets only the calls it is about. Install
// before the service runs or is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/commit/errors.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_test_peer.hpp"

namespace tavrel::commit::testing {

// Lets a test stand in for single calls of a service's delegates without writing a whole delegate
// class. Each hooks struct is a set of optional functions, and a matching class under funcs
// implements the delegate interface, holds the struct as h and looks up the function at every
// call, answering with a fixed fallback when it is empty. An accessor such as RecoveryOf reaches
// the service's slot through ServiceTestPeer, and Installed puts the class there if needed and
// hands back a reference to h. Nothing here locks h, so functions should be set before other
// threads can call the delegate.
struct RecoveryHooks {
  std::function<base::Result<bool>(const base::Context&, const std::string&)> RecoverCommit;
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> RecoverWorkingCopy;
};
// With nothing set, no path is a placeholder and the integrity check passes, but asking for the
// merge revision fails. A test that gets as far as an anchor merge therefore has to set
// AnchorMergeRevision.
struct AnchorHooks {
  std::function<bool(const std::string& abs)> LocalPlaceholder;
  std::function<base::Result<int64_t>()> AnchorMergeRevision;
  std::function<base::Status(const base::Context&, const std::string& wc, const std::string& rel)> AnchorIntegrityCheck;
};
// With nothing set, all three calls succeed, so publication is not held up by this delegate. To
// test a refusal, return a failure from the hook concerned.
struct PassportHooks {
  std::function<base::Status(const base::Context&)> CheckPublication;
  // The value inside the result is itself a function and may be empty. Calling an empty
  // std::function throws std::bad_function_call, so code that uses the result has to test it
  // first.
  std::function<base::Result<std::function<void()>>(const base::Context&, const std::vector<std::string>&)>
      BeginPublish;
  std::function<base::Status(const base::Context&, const std::string& wc, const std::string& realm)> AutoUnlockOwned;
};
// The fallbacks differ by kind: the yes/no questions answer false, capture and acknowledge
// succeed, the tree move and file delete calls fail, and FenceFileRelease simply runs its
// operation. Check which kind applies before leaving a hook empty.
struct ScannerHooks {
  std::function<bool()> SyncHeld;
  std::function<bool(const watcher::Event&)> EventAcknowledged;
  // Setting this has a second effect, as ReportsAcceptedEvents answers true exactly when it is
  // set.
  std::function<void(int)> OnEventsAccepted;
  std::function<bool(const std::string&)> KnowsPath;
  std::function<base::Result<watcher::PublicationSnapshot>(const std::vector<std::string>&)> CapturePublication;
  std::function<base::Status(const watcher::PublicationSnapshot*)> AcknowledgePublication;
  // The hook receives the operation and decides whether to run it. A hook that returns Ok without
  // calling operation reports success although the work inside never ran. The same holds for the
  // other fence and recover hooks below.
  std::function<base::Status(const base::Context&, const std::string&, const std::string&,
                             const std::function<base::Status(const watcher::TreeMoveSnapshot&)>&)>
      FenceTreeMove;
  std::function<base::Status(const base::Context&, const watcher::TreeMoveSnapshot&,
                             const std::function<base::Status()>&)>
      RecoverTreeMove;
  std::function<base::Status(const base::Context&, const std::string&,
                             const std::function<base::Status(const watcher::FileDeleteSnapshot&)>&)>
      FenceFileDelete;
  std::function<base::Status(const base::Context&, const watcher::FileDeleteSnapshot&,
                             const std::function<base::Status()>&)>
      RecoverFileDelete;
  std::function<base::Status(const base::Context&, const std::string& path, const std::function<base::Status()>&)>
      FenceFileRelease;
};
// These calls return nothing, so an unset hook just drops the event. A set hook runs directly
// inside the service's call, so a slow or blocking one holds up the calling thread.
struct ObserverHooks {
  std::function<void(int)> OnQueueRestored;
  std::function<void(const std::string&)> OnConnectivity;
  std::function<void(int64_t)> OnHeadRevision;
  std::function<void(WallTime)> OnLastSync;
  std::function<void(const std::optional<std::string>&)> OnCurrentOperation;
  std::function<void(const CycleStatus&)> OnCycle;
  std::function<void(bool)> OnPublicationHeld;
  std::function<void(const std::string&)> OnPathActivity;
  // The list arrives by reference. A hook that wants to look at it after returning should copy it.
  std::function<void(const std::vector<std::string>&)> OnPathsPublished;
  std::function<void()> OnBatchPublished;
  std::function<void(const std::vector<std::string>&)> OnPathsRemoved;
  std::function<void(int)> OnConflicts;
  std::function<void(const std::string&, const base::json::Value&)> Emit;
};
// The first two hooks take an optional, so a test's function must handle nullopt before it reads
// the progress value.
struct ViewHooks {
  std::function<void(const std::optional<PublishProgress>&)> OnPublishProgress;
  std::function<void(const std::optional<ReconcileProgress>&)> OnReconcileProgress;
  std::function<void(const std::vector<UnportableName>&)> OnUnportableNames;
};

namespace funcs {

class FuncRecovery : public Recovery {
 public:
  RecoveryHooks h;
  base::Result<bool> RecoverCommit(const base::Context& ctx, const std::string& wc) override {
    if (h.RecoverCommit) return h.RecoverCommit(ctx, wc);
    // Without a hook, an unresolved commit in wc is an error and not a false, so it cannot pass
    // for having nothing to recover. False is the answer only when HasUnresolvedCommit says no.
    if (HasUnresolvedCommit(wc)) return base::Fail("commit recovery requires transaction-aware SVN client");
    return false;
  }
  base::Result<std::string> RecoverWorkingCopy(const base::Context& ctx, const std::string& wc) override {
    if (h.RecoverWorkingCopy) return h.RecoverWorkingCopy(ctx, wc);
    return base::Fail("working copy recovery is unavailable");
  }
};

class FuncAnchors : public Anchors {
 public:
  AnchorHooks h;
  // The test of h.LocalPlaceholder comes first, and && stops there when it is empty, so the empty
  // function is never called and the answer is false.
  bool LocalPlaceholder(const std::string& abs) override { return h.LocalPlaceholder && h.LocalPlaceholder(abs); }
  base::Result<int64_t> AnchorMergeRevision() override {
    if (h.AnchorMergeRevision) return h.AnchorMergeRevision();
    return base::Fail("virtual folder merge has no bound remote revision");
  }
  base::Status AnchorIntegrityCheck(const base::Context& ctx, const std::string& wc, const std::string& rel) override {
    return h.AnchorIntegrityCheck ? h.AnchorIntegrityCheck(ctx, wc, rel) : base::Ok();
  }
};

class FuncPassports : public Passports {
 public:
  PassportHooks h;
  base::Status CheckPublication(const base::Context& ctx) override {
    return h.CheckPublication ? h.CheckPublication(ctx) : base::Ok();
  }
  base::Result<std::function<void()>> BeginPublish(const base::Context& ctx,
                                                   const std::vector<std::string>& paths) override {
    if (h.BeginPublish) return h.BeginPublish(ctx, paths);
    // The empty function converts into a successful result. This means there is nothing to call
    // afterwards, which differs from a failed BeginPublish.
    return std::function<void()>();
  }
  base::Status AutoUnlockOwned(const base::Context& ctx, const std::string& wc, const std::string& realm) override {
    return h.AutoUnlockOwned ? h.AutoUnlockOwned(ctx, wc, realm) : base::Ok();
  }
};

class FuncScanner : public ScannerLink {
 public:
  ScannerHooks h;
  bool SyncHeld() override { return h.SyncHeld && h.SyncHeld(); }
  bool EventAcknowledged(const watcher::Event& e) override { return h.EventAcknowledged && h.EventAcknowledged(e); }
  // The cast is needed because std::function converts to bool only explicitly, and a return
  // statement does not count as an explicit conversion.
  bool ReportsAcceptedEvents() const override { return static_cast<bool>(h.OnEventsAccepted); }
  void OnEventsAccepted(int n) override {
    if (h.OnEventsAccepted) h.OnEventsAccepted(n);
  }
  bool KnowsPath(const std::string& rel) override { return h.KnowsPath && h.KnowsPath(rel); }
  base::Result<watcher::PublicationSnapshot> CapturePublication(const std::vector<std::string>& paths) override {
    if (h.CapturePublication) return h.CapturePublication(paths);
    // The fallback is a successful result holding a default-built snapshot, whatever paths were
    // asked for. A test that depends on the snapshot's content must set the hook.
    return watcher::PublicationSnapshot{};
  }
  // The draft is not passed on, so a hook sees the snapshot alone. The snapshot pointer is handed
  // over as it came, and a hook should test it before reading through it.
  base::Status AcknowledgePublication(const watcher::PublicationSnapshot* snapshot,
                                      watcher::AcknowledgementDraft* /*draft*/) override {
    return h.AcknowledgePublication ? h.AcknowledgePublication(snapshot) : base::Ok();
  }
  base::Status FenceTreeMove(const base::Context& ctx, const std::string& source, const std::string& destination,
                             const std::function<base::Status(const watcher::TreeMoveSnapshot&)>& operation) override {
    // The failure comes back before operation is touched, so without a hook no part of the move
    // runs.
    if (!h.FenceTreeMove) return base::Fail("unsupported operation");
    return h.FenceTreeMove(ctx, source, destination, operation);
  }
  base::Status RecoverTreeMove(const base::Context& ctx, const watcher::TreeMoveSnapshot& snapshot,
                               const std::function<base::Status()>& operation) override {
    if (!h.RecoverTreeMove) return base::Fail("unsupported operation");
    return h.RecoverTreeMove(ctx, snapshot, operation);
  }
  base::Status FenceFileDelete(
      const base::Context& ctx, const std::string& source,
      const std::function<base::Status(const watcher::FileDeleteSnapshot&)>& operation) override {
    if (!h.FenceFileDelete) return base::Fail("unsupported operation");
    return h.FenceFileDelete(ctx, source, operation);
  }
  base::Status RecoverFileDelete(const base::Context& ctx, const watcher::FileDeleteSnapshot& snapshot,
                                 const std::function<base::Status()>& operation) override {
    // As with the other delete and move calls, the operation is not run when the hook is missing.
    if (!h.RecoverFileDelete) return base::Fail("unsupported operation");
    return h.RecoverFileDelete(ctx, snapshot, operation);
  }
  base::Status FenceFileRelease(const base::Context& ctx, const std::string& path,
                                const std::function<base::Status()>& operation) override {
    // Unlike the fences above, the fallback runs the operation without any fence and returns its
    // status, so a failure inside it still reaches the caller.
    return h.FenceFileRelease ? h.FenceFileRelease(ctx, path, operation) : operation();
  }
};

class FuncObserver : public Observer {
 public:
  ObserverHooks h;
  void OnQueueRestored(int n) override { Call(h.OnQueueRestored, n); }
  void OnConnectivity(const std::string& v) override { Call(h.OnConnectivity, v); }
  void OnHeadRevision(int64_t r) override { Call(h.OnHeadRevision, r); }
  void OnLastSync(WallTime t) override { Call(h.OnLastSync, t); }
  void OnCurrentOperation(const std::optional<std::string>& n) override { Call(h.OnCurrentOperation, n); }
  void OnCycle(const CycleStatus& c) override { Call(h.OnCycle, c); }
  void OnPublicationHeld(bool held) override { Call(h.OnPublicationHeld, held); }
  void OnPathActivity(const std::string& p) override { Call(h.OnPathActivity, p); }
  void OnPathsPublished(const std::vector<std::string>& p) override { Call(h.OnPathsPublished, p); }
  void OnBatchPublished() override {
    if (h.OnBatchPublished) h.OnBatchPublished();
  }
  void OnPathsRemoved(const std::vector<std::string>& p) override { Call(h.OnPathsRemoved, p); }
  void OnConflicts(int n) override { Call(h.OnConflicts, n); }
  void Emit(const std::string& type, const base::json::Value& payload) override {
    if (h.Emit) h.Emit(type, payload);
  }

 private:
  // Serves the events with exactly one argument. OnBatchPublished has none and Emit has two, so
  // they test their functions themselves.
  template <class F, class A>
  static void Call(const F& f, const A& a) {
    if (f) f(a);
  }
};

class FuncViews : public Views {
 public:
  ViewHooks h;
  void OnPublishProgress(const std::optional<PublishProgress>& p) override {
    if (h.OnPublishProgress) h.OnPublishProgress(p);
  }
  void OnReconcileProgress(const std::optional<ReconcileProgress>& p) override {
    if (h.OnReconcileProgress) h.OnReconcileProgress(p);
  }
  void OnUnportableNames(const std::vector<UnportableName>& n) override {
    if (h.OnUnportableNames) h.OnUnportableNames(n);
  }
};

template <class F, class I>
auto& Installed(std::shared_ptr<I>& slot) {
  auto f = std::dynamic_pointer_cast<F>(slot);
  // The cast gives null both for an empty slot and for a delegate of another class. In the second
  // case the slot lets go of that delegate, so accessors do not combine with a delegate a test
  // wrote itself.
  if (!f) {
    f = std::make_shared<F>();
    slot = f;
  }
  // The local pointer ends here, but the slot shares ownership, so the reference stays valid until
  // the slot is given another delegate or is destroyed.
  return f->h;
}

}  // namespace funcs

// The peer is a temporary, yet the result outlives it, because delegates() returns a reference to
// the service's own member and not to anything in the peer.
inline RecoveryHooks& RecoveryOf(Service& s) {
  return funcs::Installed<funcs::FuncRecovery>(ServiceTestPeer(s).delegates().recovery);
}
inline AnchorHooks& AnchorsOf(Service& s) {
  return funcs::Installed<funcs::FuncAnchors>(ServiceTestPeer(s).delegates().anchors);
}
inline PassportHooks& PassportsOf(Service& s) {
  return funcs::Installed<funcs::FuncPassports>(ServiceTestPeer(s).delegates().passports);
}
// Fetching the hooks already installs the delegate. From then on the service has a scanner link
// with the fallback answers, even if the test sets no function.
inline ScannerHooks& ScannerOf(Service& s) {
  return funcs::Installed<funcs::FuncScanner>(ServiceTestPeer(s).delegates().scanner);
}
inline ObserverHooks& ObserverOf(Service& s) {
  return funcs::Installed<funcs::FuncObserver>(ServiceTestPeer(s).delegates().observer);
}
inline ViewHooks& ViewsOf(Service& s) {
  return funcs::Installed<funcs::FuncViews>(ServiceTestPeer(s).delegates().views);
}

}  // namespace tavrel::commit::testing
