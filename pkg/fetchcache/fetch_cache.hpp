// fetch_cache.hpp: the fetch cache of one connected anchor: one version of
// one file is read from the server once while it is wanted, its staged copy
// stays pinned while it is cached, and copies, pinned bytes and time are
// bounded.
//
// The cache reads nothing itself: get's caller passes the load that stages
// the file, and the cache never deletes what the load wrote (the load's
// own folder outlives any entry). Dropping an entry only closes its pin.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/fetchcache/materialization.hpp"

namespace tavrel::fetchcache {

inline constexpr std::string_view kErrHelperStopped = "explorer anchor helper stopped";
inline constexpr std::string_view kErrTooManyDownloads = "too many distinct Explorer downloads in flight; retry later";

// Entries, loading ones included.
inline constexpr size_t kFetchCacheEntries = 64;
// Bytes of pinned files; only strictly more is over the budget.
inline constexpr int64_t kFetchCacheBytes = 512LL * 1024 * 1024;
// Life of a completed entry from the end of its load; hits do not extend it.
inline constexpr base::Clock::Duration kFetchCacheLife = std::chrono::minutes(15);

// One version of one file.
struct anchorFetchKey {
  std::string identity;  // the placeholder identity as requested
  int64_t revision = 0;  // the revision the file is read at
  int64_t size = -1;     // the expected byte count; -1 when unknown
  friend auto operator<=>(const anchorFetchKey&, const anchorFetchKey&) = default;
};

struct anchorFetchEntry {
  base::Signal done;  // fired once, when the load has finished
  std::string path;
  std::optional<anchorMaterializationPin> pin;  // only on a completed, good entry
  std::optional<base::Error> err;
  base::Clock::TimePoint used;  // creation, refreshed on every hit
  base::Timer timer;            // expiry of a completed, good entry
};

class anchorFetchCache {
 public:
  // The load stages the file and answers its absolute path. It runs on the
  // task of the first requester of a key, with no lock of the cache held.
  using loadFunction = std::function<base::Result<std::string>()>;

  // clock drives the expiry timers. A traced request (its context) gets
  // the spans "cache_wait" and "cache_load".
  explicit anchorFetchCache(std::shared_ptr<base::Clock> clock = base::Clock::Real());
  ~anchorFetchCache();  // closes
  anchorFetchCache(const anchorFetchCache&) = delete;
  anchorFetchCache& operator=(const anchorFetchCache&) = delete;

  // The path of key's staged file, loaded through load when no entry holds
  // it; waiters of a loading entry share its outcome. Failures: the
  // context's error (an ended wait leaves the load going for the others),
  // "explorer anchor helper stopped" after close, "too many distinct
  // Explorer downloads in flight; retry later" when 64 entries are loading,
  // the load's error, the pin's open error, "invalid argument" or "invalid
  // Explorer materialization" (a file that is no regular file, or not of a
  // known expected size). A failed load is not kept.
  [[nodiscard]] base::Result<std::string> get(const base::Context& ctx, const anchorFetchKey& key,
                                              const loadFunction& load);

  // Ends the cache for good: every entry goes, loads still running end
  // with "explorer anchor helper stopped" and their pins are closed.
  void close();

  // Whether the entry that answered path still pins its file unchanged
  // (the Recheck of its pin): for the server of the bytes, before it
  // answers with the path and after the transfer. "invalid Explorer
  // materialization" when no completed entry holds path or its file
  // changed.
  [[nodiscard]] base::Status recheckPinned(const std::string& path);

  // The number of entries, loading ones included.
  size_t size();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tavrel::fetchcache
