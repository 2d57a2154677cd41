// intent.cpp: the anchor manager's two entries of the local-intent lock.
// Precedence is by giving way: a waiting move keeps trying while observers
// and shell registrations stop taking the lock, so the next free moment
// goes to the move.
#include "pkg/anchors/manager.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/commit/errors.hpp"
#include "pkg/provisioner/local_intent.hpp"

namespace tavrel::anchors {

namespace {

using namespace std::chrono_literals;

constexpr auto kMoveIntentLimit = 30s;

}  // namespace

bool anchorManager::intentWaiters() const {
  if (moveWaiters_.load() > 0) return true;
  if (shellWaiters_ != nullptr && shellWaiters_->load() > 0) return true;
  return opts_.localIntent && opts_.localIntent->Waiters() > 0;
}

base::Result<provisioner::LocalIntentRelease> anchorManager::enterMoveIntent(const base::Context& ctx) {
  TAVREL_TRY(ctx.Err());
  if (!opts_.localIntent) return provisioner::LocalIntentRelease();
  moveWaiters_.fetch_add(1);
  base::ScopeExit uncount([this] { moveWaiters_.fetch_sub(1); });
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kMoveIntentLimit);
  base::ScopeExit stop([&] { cancel(); });
  for (;;) {
    TAVREL_TRY(ctx.Err());
    if (std::optional<provisioner::LocalIntentRelease> held = opts_.localIntent->TryEnter()) {
      // The turn came as the caller gave up: the caller must not go on.
      TAVREL_TRY(ctx.Err());
      return std::move(*held);
    }
    if (!limited.Sleep(provisioner::kLocalIntentPoll)) {
      TAVREL_TRY(ctx.Err());
      return base::Fail(commit::ErrLocalStatusBusy());
    }
  }
}

base::Result<provisioner::LocalIntentRelease> anchorManager::enterObserverIntent() {
  if (!opts_.localIntent) return provisioner::LocalIntentRelease();
  if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
  std::optional<provisioner::LocalIntentRelease> held = opts_.localIntent->TryEnterAsObserver();
  if (!held) return base::Fail(commit::ErrLocalStatusBusy());
  // A higher kind that began to wait between the look and the try gets it.
  if (intentWaiters()) return base::Fail(commit::ErrLocalStatusBusy());
  return std::move(*held);
}

}  // namespace tavrel::anchors
