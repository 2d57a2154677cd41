// refresh_scheduler.cpp: one refresh at a time per server, requests folded in.
#include "pkg/statelane/refresh_scheduler.hpp"

#include <utility>

#include "pkg/runtime/lifetime.hpp"

namespace tavrel::statelane {

namespace {

// The caller must rule out an empty string first, since front() and back() are undefined on one;
// schedule does so in the same condition.
bool hasSurroundingSpace(const std::string& s) {
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return space(static_cast<unsigned char>(s.front())) || space(static_cast<unsigned char>(s.back()));
}

}  // namespace

RefreshScheduler::RefreshScheduler(const base::Context* parent, RefreshFunc refresh)
    : RefreshScheduler(base::Context::WithCancel(parent != nullptr ? *parent : base::Context::Background()),
                       std::move(refresh)) {}

RefreshScheduler::RefreshScheduler(std::pair<base::Context, base::CancelFunc> ctx, RefreshFunc refresh)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)), refresh_(std::move(refresh)) {}

RefreshScheduler::~RefreshScheduler() { Close(); }

bool RefreshScheduler::Schedule(const std::string& server_id) { return schedule(server_id, true); }

bool RefreshScheduler::Poll(const std::string& server_id) { return schedule(server_id, false); }

void RefreshScheduler::SetRunTimeout(base::Clock::Duration d) {
  std::lock_guard lock(mu_);
  runTimeout_ = d;
}

bool RefreshScheduler::schedule(const std::string& server_id, bool invalidate) {
  if (!refresh_ || server_id.empty() || hasSurroundingSpace(server_id)) return false;
  std::shared_ptr<serverState> state;
  {
    std::lock_guard lock(mu_);
    // The context can end through the parent without Close, so both are checked.
    if (closed_ || ctx_.IsDone()) return false;
    if (auto it = servers_.find(server_id); it != servers_.end()) {
      // An entry in servers_ means its worker has yet to check pending under mu_, so setting the
      // flag is enough. Ten requests during one run set the same flag and give one further run.
      if (invalidate) it->second->pending = true;
      return true;
    }
    state = std::make_shared<serverState>();
    servers_[server_id] = state;
    // Counted before the worker starts, so a Close arriving in between already waits for it.
    ++workers_;
  }
  runtime::Go(ctx_, "the refresh of server " + server_id, [this, server_id, state] { run(server_id, state); });
  return true;
}

void RefreshScheduler::run(const std::string& server_id, const std::shared_ptr<serverState>& state) {
  for (;;) {
    if (!ctx_.IsDone()) runOnce(server_id);
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.IsDone() || !state->pending) {
      // Removed under the same mutex under which schedule looks the entry
      // up: a request is either folded into this worker or starts a new one.
      if (auto it = servers_.find(server_id); it != servers_.end() && it->second == state) servers_.erase(it);
      --workers_;
      // Notifying with mu_ held keeps Close from returning, and the destructor from freeing idle_,
      // until this call is done.
      idle_.notify_all();
      return;
    }
    // Cleared before the next run rather than after it, so a Schedule arriving during that run
    // sets it again and is not lost.
    state->pending = false;
  }
}

void RefreshScheduler::runOnce(const std::string& server_id) {
  base::Clock::Duration timeout;
  {
    std::lock_guard lock(mu_);
    // Read anew for each run, so a changed time-out applies from the next run on.
    timeout = runTimeout_ > base::Clock::Duration::zero() ? runTimeout_ : kRefreshRunTimeout;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, timeout);
  // Runs without mu_, so other servers' workers and new requests are not held up meanwhile.
  refresh_(ctx, server_id);
  cancel();
}

void RefreshScheduler::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    cancel_();
  }
  // A repeated Close waits here too. Calling it from the refresh function would wait for the
  // caller's own worker and never return.
  idle_.wait(lock, [this] { return workers_ == 0; });
}

}  // namespace tavrel::statelane
