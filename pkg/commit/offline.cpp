// offline.cpp: offline back-off, connectivity notifications and the sustained-offline journal entry.
#include <condition_variable>
#include <deque>
#include <thread>

#include "pkg/commit/connectivity.hpp"
#include "pkg/commit/service_internal.hpp"

namespace tavrel::commit {

namespace {
constexpr Duration kFirstBackoff = std::chrono::seconds(5);
constexpr Duration kMaxBackoff = std::chrono::seconds(300);
// Used when the service's own ConnectivityJournalDelay is zero or negative.
constexpr Duration kJournalDelay = std::chrono::seconds(45);
constexpr size_t kCauseLimit = 8192;
}  // namespace

// Delivers connectivity values to the hook one at a time, in the order they
// were raised, on a worker of its own: "offline" then "online" must never
// land reversed and leave the repository shown offline.
struct Connectivity::Notifier {
  explicit Notifier(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {}
  // Loop leaves only once the queue is empty, so values already pushed are still delivered before
  // the join. The hook must not destroy its own notifier, as the worker would then join itself.
  ~Notifier() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void Push(std::string value) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(value));
    // The worker starts with the first value; mu_ is held, so two callers cannot start two.
    if (!worker_.joinable()) worker_ = std::thread([this] { Loop(); });
    cv_.notify_all();
  }
  // Waits until every value raised so far was delivered.
  void Flush() {
    std::unique_lock lock(mu_);
    // busy_ covers a value already taken off the queue but still inside the hook. Called from the
    // hook itself, this would wait forever.
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      std::string v = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // The hook runs without mu_, so Push stays possible during a slow delivery.
      lock.unlock();
      fn_(v);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }
  std::function<void(const std::string&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

Connectivity::Connectivity(Service& s) : s_(s) {}

// The journal timer is cancelled first. The notifier is moved out under its mutex but destroyed
// after the mutex is released, so joining the worker does not block others on it.
Connectivity::~Connectivity() {
  cancelConnectivityJournal();
  std::unique_ptr<Notifier> n;
  {
    std::lock_guard lock(notifierMu_);
    n = std::move(notifier_);
  }
  n.reset();  // delivers what is queued, then joins its worker
}

void Connectivity::notifyConnectivity(const std::string& value) {
  commit::Observer* obs = s_.observer();
  if (!obs) return;
  std::lock_guard lock(notifierMu_);
  // The observer found on the first call serves all later values too, so it has to outlive the
  // notifier.
  if (!notifier_) notifier_ = std::make_unique<Notifier>([obs](const std::string& v) { obs->OnConnectivity(v); });
  notifier_->Push(value);
}

void Connectivity::flushConnectivity() {
  Notifier* n = nullptr;
  {
    std::lock_guard lock(notifierMu_);
    // Only the pointer is read under the mutex; waiting with it held would block
    // notifyConnectivity.
    n = notifier_.get();
  }
  if (n) n->Flush();
}

// Each call lengthens the wait before the next retry, but only the change from online to offline
// starts the journal timer and is announced.
void Connectivity::goOffline(const std::optional<base::Error>& cause) {
  bool was_offline = false;
  {
    std::lock_guard lock(offMu_);
    was_offline = offline_;
    // Without a cause, the one from an earlier call is kept.
    if (cause) {
      std::string text = cause->Message();
      if (text.size() > kCauseLimit) text = text.substr(0, kCauseLimit) + " [truncated]";
      offlineCause_ = std::move(text);
    }
    offline_ = true;
    // Successive calls give 5, 10, 20, 40, 80, 160 and then 300 seconds, since 320 is over the
    // limit.
    backoff_ = backoff_ <= Duration::zero() ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    nextRetry_ = s_.clock()->Now() + backoff_;
    if (!was_offline) {
      // The timer carries this number, so a callback from an earlier outage can be told apart and
      // ignored.
      const uint64_t gen = ++offlineJournalGeneration_;
      if (offlineJournalTimer_) offlineJournalTimer_->Stop();
      Duration delay = s_.ConnectivityJournalDelay > Duration::zero() ? s_.ConnectivityJournalDelay : kJournalDelay;
      offlineJournalTimer_ =
          s_.clock()->AfterFunc(s_.clock()->Now() + delay, [this, gen] { recordSustainedOffline(gen); });
    }
  }
  if (was_offline) return;
  s_.Logger.Warnf("offline: network unreachable — queuing changes locally");
  notifyConnectivity("offline");
  s_.emit("offline.detected");
}

// Clears the back-off even when already online, so the next outage starts again at five seconds.
// The announcement is made only after a real outage and outside offMu_.
void Connectivity::goOnline() {
  bool was_offline = false;
  {
    std::lock_guard lock(offMu_);
    was_offline = offline_;
    offline_ = false;
    offlineCause_.clear();
    backoff_ = Duration::zero();
    // Stopping a timer may come too late for a callback already under way; the new number makes
    // that callback return without an entry.
    ++offlineJournalGeneration_;
    if (offlineJournalTimer_) offlineJournalTimer_->Stop();
    offlineJournalTimer_.reset();
  }
  if (!was_offline) return;
  s_.Logger.Infof("online: connection restored");
  notifyConnectivity("online");
  s_.emit("online.restored");
}

// Turns false once the retry time is reached, although still offline, which lets the next attempt
// through.
bool Connectivity::isOfflineBackoff() {
  std::lock_guard lock(offMu_);
  return offline_ && s_.clock()->Now() < nextRetry_;
}

// Drops the pending journal entry but leaves the offline state and the back-off as they are.
void Connectivity::cancelConnectivityJournal() {
  std::lock_guard lock(offMu_);
  ++offlineJournalGeneration_;
  if (offlineJournalTimer_) offlineJournalTimer_->Stop();
  offlineJournalTimer_.reset();
}

Duration Connectivity::currentBackoff() {
  std::lock_guard lock(offMu_);
  return backoff_;
}

std::string Connectivity::offlineCause() {
  std::lock_guard lock(offMu_);
  return offlineCause_;
}

// Writes an entry only if the outage that started the timer still lasts. offMu_ stays held while
// emitting, so the state cannot change midway.
void Connectivity::recordSustainedOffline(uint64_t generation) {
  std::lock_guard lock(offMu_);
  if (!offline_ || generation != offlineJournalGeneration_) return;
  // The timer is the one running this call; dropping its handle must not
  // cancel anything, so it is only forgotten.
  offlineJournalTimer_.reset();
  if (!s_.ErrSink) return;
  errmap::Entry e;
  e.Code = errcat::Code("NET-4007");
  e.Key = errcat::Key("net.unreachable");
  e.Severity = errcat::Severity("WARN");
  e.Hint = errcat::Hint("RETRY_BACKOFF");
  e.Msg = "Network unreachable — queuing changes locally";
  // The latest recorded cause, which may be newer than the one that began the outage.
  e.Details = offlineCause_;
  s_.ErrSink->EmitAt(s_.clock()->WallNow(), e);
}

}  // namespace tavrel::commit
