// actions_bench.cpp: a gesture's way from Trigger through the intent queue
// and the action loop to its first daemon request (the time machine's
// gesture, whose window port asks the daemon for "repo.history"), beside a
// plain contract client call of that command; and what the idle action loop costs (CPU time and wake-ups
// per minute of its thread). The daemon is a stand-in on a socket that
// answers at once and stamps each request's arrival.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/gui/actions/controller.hpp"
#include "internal/testing/measure_support.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::gui {
namespace {

// The time machine's port as its window's first step: one history read.
class HistoryRead : public platform::HistoryBrowser {
 public:
  explicit HistoryRead(const ipcclient::Client& client) : client_(client) {}
  base::Status OpenHistory(const base::Context& ctx, const platform::HistoryOpenRequest&) override {
    base::Result<contract::v1::RawJSON> read = client_.Call(ctx, "repo.history", "", "{}");
    if (!read) return base::Fail(read.error());
    return base::Ok();
  }

 private:
  const ipcclient::Client& client_;
};

using Steady = std::chrono::steady_clock;
constexpr int kRounds = 400;
constexpr auto kIdleFor = std::chrono::seconds(20);

// Arrival times of the stand-in's requests, in order.
class Arrivals {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    at_.push_back(Steady::now());
    cv_.notify_all();
  }
  Steady::time_point WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return at_.size() >= n; });
    return at_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Steady::time_point> at_;
};

using ::tavrel::testing::Median;

// utime + stime in clock ticks, and voluntary plus involuntary switches, of
// one thread of this process.
struct ThreadCost {
  long ticks = 0;
  long switches = 0;
};

ThreadCost CostOf(long tid) {
  ThreadCost c;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  c.ticks = std::stol(f.at(11)) + std::stol(f.at(12));
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      c.switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return c;
}

int Main() {
  testing::TempDir tmp;
  Arrivals arrivals;
  testing::standin::ScriptedDaemon daemon(tmp / "tavrel.sock", testing::standin::Answer([&](const auto& q) {
                                            arrivals.Add();
                                            return testing::standin::OkLine(q, "{}");
                                          }),
                                          testing::standin::ScriptedDaemon::Options{.concurrent = true});
  ipcclient::Client client{.socket_path = tmp / "tavrel.sock", .client_id = "tavrel-gui"};
  client.timeout = std::chrono::seconds(10);
  const base::Context background = base::Context::Background();

  // The bridge's runner is not run: the gesture's admission and queue are
  // what is measured, beside the loop and the hook.
  auto service =
      NewGUIServiceWithProjection(ipcclient::Client{.socket_path = tmp / "none.sock", .client_id = "tavrel-gui"});
  actions::Config cfg;
  auto intents = std::make_shared<actions::IntentQueue>(actions::kIntentQueueCapacity);
  cfg.Intents = intents;
  cfg.HistoryBrowser = std::make_shared<HistoryRead>(client);
  cfg.ViewModel = [&service] {
    app::ViewModelRef view = service->ViewModel();
    return view ? *view : app::ViewModel{};
  };
  app::ViewModel live;
  live.Connected = true;
  live.Capabilities = {{"repo.history", true}};
  service->OnChange(std::make_shared<const app::ViewModel>(live));
  actions::Controller controller(std::move(cfg));
  service->AttachActions(intents, [](std::string_view kind) { return actions::OperatedKinds().contains(kind); });

  runtime::Lifetime life;
  auto [ctx, cancel] = base::Context::WithCancel(background);
  std::atomic<long> loop_tid{0};
  runtime::Go(runtime::WithLifetime(ctx, &life), "action loop", [&, ctx = ctx] {
    loop_tid.store(static_cast<long>(::syscall(SYS_gettid)));
    controller.Run(ctx);
  });

  size_t seen = 0;
  std::vector<double> gesture, plain;
  for (int i = 0; i < kRounds * 2; ++i) {
    // Interleaved, so that the machine's load falls on both alike.
    const auto start = Steady::now();
    if (i % 2 == 0) {
      const ActionAcceptance a = service->Trigger({.Kind = "browse_history"});
      if (!a.Accepted) {
        std::fprintf(stderr, "gesture refused: %s\n", a.Code.c_str());
        return 1;
      }
    } else {
      (void)client.Call(background, "repo.history", "", "{}");
    }
    const auto arrived = arrivals.WaitFor(++seen);
    (i % 2 == 0 ? gesture : plain).push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
  }
  // The gesture's hook has returned once its answer came; one more plain
  // call makes sure nothing of the last round still runs.
  (void)client.Call(background, "repo.history", "", "{}");
  arrivals.WaitFor(++seen);

  while (loop_tid.load() == 0) {
  }
  const ThreadCost before = CostOf(loop_tid.load());
  std::this_thread::sleep_for(kIdleFor);
  const ThreadCost after = CostOf(loop_tid.load());
  cancel();
  life.Wait();

  const double minutes = std::chrono::duration<double, std::ratio<60>>(kIdleFor).count();
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("gesture Trigger -> first daemon request: median %.1f us over %d\n", Median(gesture), kRounds);
  std::printf("plain client call -> daemon request:      median %.1f us over %d\n", Median(plain), kRounds);
  std::printf("ratio: %.2f\n", Median(gesture) / Median(plain));
  std::printf("idle loop: %.1f ms CPU and %.1f wake-ups per minute (over %lld s)\n",
              static_cast<double>(after.ticks - before.ticks) * tick_ms / minutes,
              static_cast<double>(after.switches - before.switches) / minutes,
              static_cast<long long>(kIdleFor.count()));
  return 0;
}

}  // namespace
}  // namespace tavrel::gui

int main() { return tavrel::gui::Main(); }
