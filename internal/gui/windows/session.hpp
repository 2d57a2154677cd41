// session.hpp: the session core every secondary window of the desktop program
// stands on: one snapshot with a revision of its own, pushed to the page as
// an event and read back by the page's Snapshot call; one presentation per
// view, each a result slot of one that its caller waits on; page choices
// answered by an acceptance whose refusal codes the page shows verbatim;
// show and hide callbacks the host attaches; a cancel that ends the
// presentation without a choice, and a new presentation closing the one it
// replaces with the caller's "close".
//
// The windows differ in a few stated ways; each difference is one field of
// Policy (the window) or of Opening (one presentation), so the same code
// serves every window.
//
// Lock order: gate (one presentation at a time, held across the wait), the
// presentation lock (around show and the delayed hide), the state lock; a
// slot's own lock is a leaf. No lock is held while a result is put, an
// event is emitted or a callback runs, except the presentation lock around
// the two callbacks it guards. A choice or a cancel hides the window before
// it puts the result, so that no hide of an ended presentation follows the
// show of the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::windows {

// Sends a window's page event; true when no page took it. The host's
// window shell implements it; tests record what was sent.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual bool Emit(std::string_view event, const base::json::Value& data) = 0;
};

// The refusal of an offered action without an operation in this program,
// the same code the gestures' own refusal carries.
inline constexpr std::string_view kActionsUnavailable = "actions_unavailable";

// The answer to every page choice: {"accepted":…,"code":…}, the code left out
// when empty.
struct Acceptance {
  bool accepted = false;
  std::string code;
  static Acceptance Accepted() { return {true, {}}; }
  static Acceptance Refused(std::string code) { return {false, std::move(code)}; }
  base::json::Value ToJson() const;
};

// How one window departs from the plain pattern.
struct Policy {
  // One presentation at a time: a gate is held from before its snapshot is
  // published until it ended, so none replaces another (prompt, pairing).
  bool one_at_a_time = false;
  // A replaced presentation receives "close" without being marked resolved,
  // and that close is dropped when the user's choice is already there
  // (server settings).
  bool close_without_resolving = false;
  // A choice is tested for availability before it is tested for busy
  // (server settings).
  bool availability_before_busy = false;
  // An accepted choice hides the window (not the prompt, which waits for a
  // following question).
  bool hide_on_choice = true;
  // Above zero: the end of a presentation hides the window only after this
  // long, and only when no later presentation took the window meanwhile
  // (prompt, 120 ms).
  std::chrono::milliseconds hide_delay{0};
  // The end of a presentation replaces the snapshot by the opening's reset
  // snapshot under a new revision and emits it (pairing).
  bool reset_on_end = false;
};

// The refusal codes of one view's choices, tested in the pattern's order:
// no presentation, identifiers of another context, already resolved, not
// offered. A window without an inactive code of its own repeats its
// context-changed code.
struct Codes {
  std::string inactive;
  std::string context_changed;
  std::string busy;
  std::string unavailable;
};

// One presentation's result slot: holds one result, set once. The caller
// waits on ready.
template <class Result>
class Slot {
 public:
  // Puts r unless a result is there already; true when it was put.
  bool Put(Result r) {
    std::lock_guard lock(mu_);
    if (filled_) return false;
    value_ = std::move(r);
    filled_ = true;
    ready_.Fire();
    return true;
  }
  const base::Signal& Ready() const { return ready_; }
  Result Take() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  base::OrderedMutex mu_{40, "windows.slot"};
  Result value_{};
  bool filled_ = false;
  base::Signal ready_;
};

// The core of one window. Snapshot is a value record with a member
// `uint64_t Revision` and `base::json::Value ToJson() const`; Result is the
// record a presentation's caller receives. A window with several views
// (the folder window and its lists) numbers them: each view has at most
// one presentation at a time.
template <class Snapshot, class Result>
class Sessions {
 public:
  using View = size_t;

  // event: the page event the snapshots go out as; views: how many views
  // the window has; clock: the delayed hide's and the deadlines' clock.
  Sessions(std::string event, Policy policy, std::shared_ptr<base::Clock> clock, Snapshot initial, size_t views)
      : core_(std::make_shared<Core>(std::move(event), policy, std::move(clock), std::move(initial), views)) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions() {
    std::lock_guard lock(core_->mu);
    core_->hide_timer.Stop();
  }

  void AttachEmitter(Emitter* emitter) {
    std::unique_lock lock(core_->mu);
    core_->emitter = emitter;
  }
  void AttachPresentation(std::function<void()> show, std::function<void()> hide) {
    std::unique_lock lock(core_->mu);
    core_->show = std::move(show);
    core_->hide = std::move(hide);
  }

  // One presentation as its caller opens it.
  struct Opening {
    View view = 0;
    Snapshot snapshot;                               // the window stamps its revision
    std::vector<View> replaces;                      // the views whose waiting presentations this one closes
    bool hides_on_finish = true;                     // false: the window stays with this snapshot
    std::optional<base::Clock::TimePoint> deadline;  // the presentation ends by itself then
    Snapshot reset;                                  // reset_on_end: the snapshot its end leaves
    // Runs under the state lock as the presentation is installed (the
    // folder window clears its list keys there).
    std::function<void()> locked;
  };

  // Shows the opening's snapshot and waits for the first of a result, the
  // deadline (result: close, no error) and the end of ctx (result: close with
  // the context's error). The end is then finished: a presentation that is
  // still its view's own is taken out and, when it hides, the window hides.
  base::Result<Result> Present(const base::Context& ctx, Opening opening, Result close) {
    Core& c = *core_;
    std::unique_lock<base::OrderedMutex> gate;
    if (c.policy.one_at_a_time) gate = std::unique_lock(c.gate);
    auto session = std::make_shared<Session>();
    std::vector<std::shared_ptr<Session>> replaced;
    Snapshot shown;
    Emitter* emitter = nullptr;
    std::function<void()> show;
    {
      std::unique_lock lock(c.mu);
      ++c.revision;
      opening.snapshot.Revision = c.revision;
      c.snapshot = opening.snapshot;
      for (View v : opening.replaces) {
        if (v != opening.view && c.active[v]) replaced.push_back(std::exchange(c.active[v], nullptr));
      }
      if (c.active[opening.view]) replaced.push_back(std::exchange(c.active[opening.view], nullptr));
      c.active[opening.view] = session;
      if (opening.locked) opening.locked();
      for (auto& r : replaced) {
        // A plain replacement resolves what it closes; the settings window's
        // leaves the flag and lets a choice already put win.
        r->resolved_for_close = c.policy.close_without_resolving || !std::exchange(r->resolved, true);
      }
      shown = c.snapshot;
      emitter = c.emitter;
      show = c.show;
    }
    for (auto& r : replaced) {
      if (r->resolved_for_close) r->slot.Put(close);
    }
    if (emitter != nullptr) emitter->Emit(c.event, shown.ToJson());
    if (show) {
      std::lock_guard presentation(c.presentation);
      show();
    }

    base::Signal deadline_reached;
    base::Timer deadline_timer;
    if (opening.deadline) {
      deadline_timer = c.clock->AfterFunc(*opening.deadline, [fire = deadline_reached] { fire.Fire(); });
    }
    base::Result<size_t> woke = base::Wait(ctx, {&session->slot.Ready(), &deadline_reached});
    deadline_timer.Stop();
    base::Result<Result> out = close;
    if (woke && *woke == 0) out = session->slot.Take();
    if (!woke) out = base::Result<Result>(std::unexpected(woke.error()));
    Finish(session, opening);
    return out;
  }

  // A page's choice on view. context_ok tells whether the choice names the
  // shown context; decide, under the state lock, answers the choice's
  // result or the refusal code of a choice not offered, and may set state
  // of the window's own that goes with the acceptance.
  struct Decision {
    std::string code;  // empty: accepted
    Result result{};
  };
  Acceptance Choose(View view, const Codes& codes, const std::function<bool(const Snapshot&)>& context_ok,
                    const std::function<Decision(const Snapshot&)>& decide) {
    Core& c = *core_;
    std::shared_ptr<Session> session;
    Decision decision;
    std::function<void()> hide;
    {
      std::unique_lock lock(c.mu);
      session = c.active[view];
      if (!session) return Acceptance::Refused(codes.inactive);
      if (!context_ok(c.snapshot)) return Acceptance::Refused(codes.context_changed);
      if (!c.policy.availability_before_busy && session->resolved) return Acceptance::Refused(codes.busy);
      decision = decide(c.snapshot);
      if (!decision.code.empty()) return Acceptance::Refused(decision.code);
      if (session->resolved) return Acceptance::Refused(codes.busy);
      session->resolved = true;
      if (c.policy.hide_on_choice) hide = c.hide;
    }
    // Hidden before the caller can have its result: the caller may present
    // the next view at once, and a hide arriving after that show would
    // leave the new presentation in a hidden window.
    if (hide) hide();
    session->slot.Put(std::move(decision.result));
    return Acceptance::Accepted();
  }

  // Ends the presentations of views without a choice: each that is not
  // resolved yet receives close; then the window hides. locked runs under
  // the state lock.
  void Cancel(const std::vector<View>& views, const Result& close, const std::function<void()>& locked = {}) {
    Core& c = *core_;
    std::vector<std::shared_ptr<Session>> closing;
    std::function<void()> hide;
    {
      std::unique_lock lock(c.mu);
      for (View v : views) {
        if (c.active[v] && !c.active[v]->resolved) {
          c.active[v]->resolved = true;
          closing.push_back(c.active[v]);
        }
      }
      if (locked) locked();
      hide = c.hide;
    }
    // As for a choice: hidden before a caller has its close.
    if (hide) hide();
    for (auto& s : closing) s->slot.Put(close);
  }

  // A copy of the current snapshot.
  Snapshot Current() const {
    std::shared_lock lock(core_->mu);
    return core_->snapshot;
  }
  // Whether view has a presentation waiting.
  bool Active(View view) const {
    std::shared_lock lock(core_->mu);
    return core_->active[view] != nullptr;
  }

  // Edits the current snapshot under the state lock. edit answers whether it
  // changed anything; a change under a new revision is emitted, one without
  // (new_revision false) only stored unless emit says so (the settings
  // window's switch state, which the page shows under the same revision).
  void Update(const std::function<bool(Snapshot&)>& edit, bool new_revision, bool emit = false) {
    Core& c = *core_;
    Snapshot shown;
    Emitter* emitter = nullptr;
    {
      std::unique_lock lock(c.mu);
      Snapshot next = c.snapshot;
      if (!edit(next)) return;
      if (new_revision) next.Revision = ++c.revision;
      c.snapshot = std::move(next);
      if (!new_revision && !emit) return;
      shown = c.snapshot;
      emitter = c.emitter;
    }
    if (emitter != nullptr) emitter->Emit(c.event, shown.ToJson());
  }

  // Runs fn under the state lock (window state of the service's own that
  // the core's lock guards, as the folder window's list keys).
  template <class Fn>
  auto Locked(Fn&& fn) const {
    std::unique_lock lock(core_->mu);
    return fn(core_->snapshot);
  }

 private:
  struct Session {
    Slot<Result> slot;
    bool resolved = false;            // under the state lock
    bool resolved_for_close = false;  // under the state lock: a replacement's close goes in
  };

  struct Core {
    Core(std::string e, Policy p, std::shared_ptr<base::Clock> k, Snapshot initial, size_t views)
        : event(std::move(e)),
          policy(p),
          clock(k ? std::move(k) : base::Clock::Real()),
          snapshot(std::move(initial)),
          active(views) {}
    const std::string event;
    const Policy policy;
    const std::shared_ptr<base::Clock> clock;
    base::OrderedMutex gate{10, "windows.gate"};
    base::OrderedMutex presentation{20, "windows.presentation"};
    mutable base::OrderedSharedMutex mu{30, "windows.state"};
    Snapshot snapshot;
    uint64_t revision = 0;
    std::vector<std::shared_ptr<Session>> active;
    Emitter* emitter = nullptr;
    std::function<void()> show;
    std::function<void()> hide;
    base::Timer hide_timer;  // the prompt's delayed hide
  };

  // The pattern's last step for one presentation.
  void Finish(const std::shared_ptr<Session>& session, const Opening& opening) {
    Core& c = *core_;
    std::function<void()> hide;
    Emitter* emitter = nullptr;
    Snapshot shown;
    uint64_t revision = 0;
    {
      std::unique_lock lock(c.mu);
      if (c.active[opening.view] != session) return;
      c.active[opening.view] = nullptr;
      if (c.policy.reset_on_end) {
        c.snapshot = opening.reset;
        c.snapshot.Revision = ++c.revision;
        shown = c.snapshot;
        emitter = c.emitter;
      }
      if (opening.hides_on_finish) hide = c.hide;
      revision = c.snapshot.Revision;
      if (hide && c.policy.hide_delay.count() > 0) {
        std::weak_ptr<Core> weak = core_;
        c.hide_timer =
            c.clock->AfterFunc(c.clock->Now() + c.policy.hide_delay, [weak, revision] { DelayedHide(weak, revision); });
        hide = nullptr;
      }
    }
    if (emitter != nullptr) emitter->Emit(c.event, shown.ToJson());
    if (hide) hide();
  }

  // Hides the window unless a later presentation has taken it.
  static void DelayedHide(const std::weak_ptr<Core>& weak, uint64_t revision) {
    std::shared_ptr<Core> c = weak.lock();
    if (!c) return;
    std::lock_guard presentation(c->presentation);
    std::function<void()> hide;
    {
      std::shared_lock lock(c->mu);
      if (c->snapshot.Revision != revision) return;
      for (const auto& a : c->active) {
        if (a) return;
      }
      hide = c->hide;
    }
    if (hide) hide();
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tavrel::windows
