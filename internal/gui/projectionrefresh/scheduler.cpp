// scheduler.cpp: one refresh at a time per server, requests folded in.
#include "internal/gui/projectionrefresh/scheduler.hpp"

#include <utility>

#include "pkg/runtime/lifetime.hpp"

namespace tavrel::projectionrefresh {

namespace {

// Runs a refresh callback on one worker per server id, so two refreshes of the same server do not
// overlap. Schedule and Poll both enter schedule, which under the mutex either finds the server's
// entry or adds one and starts run. The worker repeats runOnce until no request is pending, then
// removes its entry. Close cancels the shared context and waits for the worker count to reach
// zero.
bool hasSurroundingSpace(const std::string& s) {
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return space(static_cast<unsigned char>(s.front())) || space(static_cast<unsigned char>(s.back()));
}

}  // namespace

Scheduler::Scheduler(const base::Context* parent, RefreshFunc refresh)
    : Scheduler(base::Context::WithCancel(parent != nullptr ? *parent : base::Context::Background()),
                std::move(refresh)) {}

Scheduler::Scheduler(std::pair<base::Context, base::CancelFunc> ctx, RefreshFunc refresh)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)), refresh_(std::move(refresh)) {}

Scheduler::~Scheduler() { Close(); }

bool Scheduler::Schedule(const std::string& server_id) { return schedule(server_id, true); }

bool Scheduler::Poll(const std::string& server_id) { return schedule(server_id, false); }

void Scheduler::SetRunTimeout(base::Clock::Duration d) {
  std::lock_guard lock(mu_);
  runTimeout_ = d;
}

bool Scheduler::schedule(const std::string& server_id, bool invalidate) {
  if (!refresh_ || server_id.empty() || hasSurroundingSpace(server_id)) return false;
  std::shared_ptr<serverState> state;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.IsDone()) return false;
    if (auto it = servers_.find(server_id); it != servers_.end()) {
      // A running refresh may have read its data before this request, so Schedule asks for one
      // more pass; three such calls during one run still add only one. Poll is content with the
      // run in progress.
      if (invalidate) it->second->pending = true;
      return true;
    }
    state = std::make_shared<serverState>();
    servers_[server_id] = state;
    ++workers_;
  }
  // Started after mu_ is released, but already counted in workers_, so a Close that gets in
  // between still waits for it.
  runtime::Go(ctx_, "the refresh of server " + server_id, [this, server_id, state] { run(server_id, state); });
  return true;
}

void Scheduler::run(const std::string& server_id, const std::shared_ptr<serverState>& state) {
  for (;;) {
    if (!ctx_.IsDone()) runOnce(server_id);
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.IsDone() || !state->pending) {
      // Removed under the same mutex under which schedule looks the entry
      // up: a request is either folded into this worker or starts a new one.
      if (auto it = servers_.find(server_id); it != servers_.end() && it->second == state) servers_.erase(it);
      --workers_;
      idle_.notify_all();
      return;
    }
    // Cleared before the next pass, so a request arriving during that pass sets it again.
    state->pending = false;
  }
}

void Scheduler::runOnce(const std::string& server_id) {
  base::Clock::Duration timeout;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that refresh_ runs without it and schedule can still record
    // requests. Zero or a negative duration selects kRunTimeout.
    timeout = runTimeout_ > base::Clock::Duration::zero() ? runTimeout_ : kRunTimeout;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, timeout);
  refresh_(ctx, server_id);
  cancel();
}

void Scheduler::Close() {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    cancel_();
  }
  // The wait releases mu_ so workers can finish. The refresh callback must not call Close: its own
  // worker is still counted.
  idle_.wait(lock, [this] { return workers_ == 0; });
}

}  // namespace tavrel::projectionrefresh
