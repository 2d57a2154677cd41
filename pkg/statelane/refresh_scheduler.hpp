// refresh_scheduler.hpp: one refresh at a time per server, requests folded in.
//
// The state lane asks for a server's refresh far more often than a refresh
// can run: every poll, every local mutation's end, every new view. The
// scheduler runs at most one refresh of a server at a time, folds every
// request that arrives meanwhile into at most one further run, and bounds
// each run in time. Poll asks for a run without ordering a further one (a
// running refresh is enough); Schedule orders one more after a running
// refresh, because something changed that the running one may have missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/base/context.hpp"

namespace tavrel::statelane {

// The refresh of one server; ctx ends after the run time-out or at Close.
using RefreshFunc = std::function<void(const base::Context& ctx, const std::string& server_id)>;

inline constexpr base::Clock::Duration kRefreshRunTimeout = std::chrono::seconds(180);

class RefreshScheduler {
 public:
  // The scheduler's context derives from parent (a background context on
  // the real clock when parent is null). Workers start through the task
  // lifetime parent carries, if any.
  RefreshScheduler(const base::Context* parent, RefreshFunc refresh);
  RefreshScheduler(const RefreshScheduler&) = delete;
  RefreshScheduler& operator=(const RefreshScheduler&) = delete;
  // Closes and waits.
  ~RefreshScheduler();

  // Runs a refresh of server_id soon; a running one is followed by one more.
  // False when refused: closed, no refresh function, an empty identifier or
  // one with surrounding white space.
  bool Schedule(const std::string& server_id);
  // Runs a refresh soon unless one is running already.
  bool Poll(const std::string& server_id);
  // Refuses every later request, ends the context of running refreshes and
  // waits until every worker has returned. Safe to call more than once.
  void Close();

  // Bounds one run; not positive: kRefreshRunTimeout. For tests.
  void SetRunTimeout(base::Clock::Duration d);

 private:
  RefreshScheduler(std::pair<base::Context, base::CancelFunc> ctx, RefreshFunc refresh);

  struct serverState {
    bool pending = false;
  };

  bool schedule(const std::string& server_id, bool invalidate);
  void run(const std::string& server_id, const std::shared_ptr<serverState>& state);
  void runOnce(const std::string& server_id);

  base::Context ctx_;
  base::CancelFunc cancel_;
  const RefreshFunc refresh_;
  base::Clock::Duration runTimeout_ = kRefreshRunTimeout;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<serverState>> servers_;
  size_t workers_ = 0;
};

}  // namespace tavrel::statelane
