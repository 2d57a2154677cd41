// monitor.cpp: one synchronisation of the service working copy, and the
// periodic task that runs them for one server.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::clientview {

namespace {

constexpr base::Clock::Duration kDefaultInterval = std::chrono::seconds(60);

// Subversion's "working copy locked" (E155004), its "previous operation has
// not finished" (E155037: an update that was killed left its work queue
// behind, and every later update refuses until a clean-up runs it), or its
// advice to run a clean-up, in whatever letter case the tool printed it.
bool NeedsCleanup(const base::Error& err) {
  const std::string text = base::ToLower(err.Message());
  return text.find("e155004") != std::string::npos || text.find("e155037") != std::string::npos ||
         text.find("svn cleanup") != std::string::npos;
}

// Leaves the operation admission on every path out of a cycle.
class Admitted {
 public:
  explicit Admitted(runtime::Release release) : release_(std::move(release)) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() { release_(); }

 private:
  runtime::Release release_;
};

void Cycle(const base::Context& ctx, Updater* updater, const MonitorConfig& cfg, ViewQueue& queue) {
  auto release = runtime::EnterOperation(ctx);
  if (!release) return;  // the context ended while the admission was drained
  const Admitted admitted(std::move(*release));

  auto result = Sync(ctx, updater, cfg.Sync);
  if (!result) {
    if (cfg.OnError && !ctx.IsDone()) cfg.OnError(result.error());
    return;
  }
  if (cfg.OnSync) cfg.OnSync(result->view);
  // Waits for room, still admitted, so that a drain also waits for the
  // consumer; the queue is closed when the context ends, which ends the wait.
  if (result->changed) queue.Send(std::move(result->view));
}

}  // namespace

base::Result<SyncResult> Sync(const base::Context& ctx, Updater* updater, const SyncConfig& cfg) {
  if (updater == nullptr) return base::Fail("client view updater is required");
  if (!base::IsAbsPath(cfg.WorkingCopy) || !base::IsAbsPath(cfg.CachePath)) {
    return base::Fail("client view paths must be absolute");
  }
  const std::string rel = base::CleanPath(base::TrimSpace(cfg.RelativeViewPath));
  if (rel == "." || rel == ".." || base::IsAbsPath(rel) || rel.starts_with("../")) {
    return base::Fail("client view relative path is invalid");
  }

  const std::string wc = base::CleanPath(cfg.WorkingCopy);
  if (auto updated = updater->Update(ctx, wc); !updated) {
    auto* cleaner = dynamic_cast<Cleaner*>(updater);
    if (cleaner == nullptr || !NeedsCleanup(updated.error())) {
      return base::Fail(base::Errorf("update service projection: %w", updated.error()));
    }
    if (auto cleaned = cleaner->Cleanup(ctx, wc); !cleaned) {
      return base::Fail(base::Errorf("release locked service projection: %w", cleaned.error()));
    }
    if (auto again = updater->Update(ctx, wc); !again) {
      return base::Fail(base::Errorf("update service projection after cleanup: %w", again.error()));
    }
  }

  auto view = Load(base::JoinPath(wc, rel));
  if (!view) return base::Fail(base::Errorf("load service projection: %w", view.error()));
  auto stored = StoreIfNewer(base::CleanPath(cfg.CachePath), *view);
  if (!stored) return base::Fail(base::Errorf("publish service projection: %w", stored.error()));
  return SyncResult{.view = std::move(*view), .changed = *stored};
}

std::shared_ptr<ViewQueue> Monitor(const base::Context& ctx, std::shared_ptr<Updater> updater, MonitorConfig cfg) {
  auto queue = std::make_shared<ViewQueue>(1);
  const base::Clock::Duration interval = cfg.Interval > base::Clock::Duration::zero() ? cfg.Interval : kDefaultInterval;
  runtime::Go(ctx, [ctx, queue, updater = std::move(updater), cfg = std::move(cfg), interval] {
    // Closing at the end of the context also releases a cycle that waits
    // for room on the queue.
    const base::Subscription closer = ctx.Done().OnFire([queue] { queue->Close(); });
    const std::shared_ptr<base::Clock>& clock = ctx.GetClock();
    // Ticks fall on a fixed grid from the start; a cycle that overruns one
    // or more of them is followed by one cycle at once, the rest are dropped.
    base::Clock::TimePoint next_tick = clock->Now() + interval;
    Cycle(ctx, updater.get(), cfg, *queue);
    while (!ctx.IsDone()) {
      const base::Clock::TimePoint now = clock->Now();
      if (now < next_tick && !ctx.Sleep(next_tick - now)) break;
      if (ctx.IsDone()) break;
      const base::Clock::TimePoint fired = clock->Now();
      while (next_tick <= fired) next_tick += interval;
      Cycle(ctx, updater.get(), cfg, *queue);
    }
    queue->Close();
  });
  return queue;
}

}  // namespace tavrel::clientview
