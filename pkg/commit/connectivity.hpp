// connectivity.hpp: the offline back-off of the publication service and its connectivity notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/commit/service.hpp"

namespace tavrel::commit {

// Tracks whether the repository is reachable: the back-off before the next
// network attempt after a failure, the delayed "sustained offline" journal
// entry, and the ordered delivery of "offline" / "online" to the observer.
//
// Owns offMu_ (rank 7, the back-off state and its journal timer) and
// notifierMu_ (rank 8, the creation of the notifier). Both are leaves: the
// observer, the logger and the error sink are called with neither held,
// except the sustained-offline entry, which the timer emits under offMu_.
class Connectivity {
 public:
  explicit Connectivity(Service& s);
  Connectivity(const Connectivity&) = delete;
  Connectivity& operator=(const Connectivity&) = delete;
  // Stops the journal timer, then delivers what is queued and joins the
  // notifier's worker.
  ~Connectivity();

  // A network failure: doubles the back-off (5 s up to 300 s) and, on the
  // way offline, starts the journal timer and notifies "offline".
  void goOffline(const std::optional<base::Error>& cause);
  // A network success: clears the back-off and notifies "online" when it was
  // offline.
  void goOnline();
  // True while offline and the back-off has not run out.
  bool isOfflineBackoff();
  void cancelConnectivityJournal();
  Duration currentBackoff();
  // Waits until every connectivity notification raised so far was delivered.
  void flushConnectivity();
  std::string offlineCause();

 private:
  struct Notifier;
  void recordSustainedOffline(uint64_t generation);
  void notifyConnectivity(const std::string& value);

  Service& s_;

  base::OrderedMutex offMu_{kRankOffline, "commit offline back-off"};
  bool offline_ = false;
  base::Clock::TimePoint nextRetry_{};
  Duration backoff_{};
  std::optional<base::Timer> offlineJournalTimer_;
  uint64_t offlineJournalGeneration_ = 0;
  std::string offlineCause_;

  base::OrderedMutex notifierMu_{kRankNotifier, "commit connectivity notifier"};
  std::unique_ptr<Notifier> notifier_;  // ordered connectivity notifications
};

}  // namespace tavrel::commit
