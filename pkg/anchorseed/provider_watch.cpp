// provider_watch.cpp: noticing that the platform no longer sees a connected
// anchor's provider, so that the keeper can reconnect it.
#include "pkg/anchorseed/anchorseed.hpp"
#include "pkg/base/ticker.hpp"

namespace tavrel::anchorseed {

void watchAnchorProvider(const base::Context& ctx, base::Clock::Duration interval, const suspicionSource& source,
                         const providerStatusQuery& query, const std::function<void()>& lost) {
  base::Ticker ticker(ctx.GetClock(), interval);
  int lost_reports = 0;
  for (;;) {
    // A fired suspicion is replaced by a fresh one, so ask for the current
    // signal before every wait.
    const base::Signal suspicion = source ? source() : base::Signal::Never();
    auto woke = base::Wait(ctx, {&suspicion, &ticker.Fired()});
    if (!woke) return;
    // A suspicion means the platform has just been seen to change: one
    // report is enough. A tick is routine, and one report may be a moment
    // between two states.
    const bool suspected = *woke == 0;
    if (!suspected) ticker.Take();
    const int needed = suspected ? 1 : 2;
    auto answer = query(ctx);
    const bool gone = answer && answer->ok && answer->ours &&
                      (answer->status == kProviderDisconnected || answer->status == kProviderTerminated);
    if (!gone) {
      lost_reports = 0;
      continue;
    }
    if (++lost_reports < needed) continue;
    if (!ctx.IsDone()) lost();
    return;
  }
}

}  // namespace tavrel::anchorseed
