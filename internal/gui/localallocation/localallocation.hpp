// localallocation.hpp: the local disk-allocation meter: how much room the
// local folders of each server's repositories take on the disk (allocated
// blocks, not file sizes), measured in the background from metadata alone,
// one folder at a time, paced, and kept in a cache across starts.
//
// Lock order: the host's own lock before Manager's mutex. Run calls its
// change callback with the mutex released, since the host's callback takes
// the host's lock and then calls Values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/gui/localallocation/probe.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::localallocation {

// The cache's name in the desktop program's "gui" folder.
inline constexpr std::string_view kCacheFileName = "local-allocation.json";

// One measured folder, as the host gives it.
struct Root {
  std::string Server;
  std::string Repo;
  std::string Path;  // absolute; cleaned by Update
  // Relative folder ("." for the top, deeper ones joined with "\") -> a
  // marker that changes with the folder's content.
  std::map<std::string, std::string> Hints;
  bool operator==(const Root&) const = default;
};

// A measurement; also the page's "local_allocation" object.
struct Value {
  int64_t Bytes = 0;
  bool Known = false;
  std::string State;       // "waiting", "ready", "stale" or "partial"
  std::string MeasuredAt;  // RFC 3339, UTC, whole seconds; empty when none
  bool operator==(const Value&) const = default;
};

// Server, NUL, repository, NUL, cleaned path: how roots, values and cache
// records are keyed.
std::string RootKey(const Root& root);

// The bounds and the pace of the meter. Tests shrink them; the program
// keeps the defaults.
struct Limits {
  std::chrono::nanoseconds Round{std::chrono::seconds(30)};
  std::chrono::nanoseconds Pace{std::chrono::milliseconds(10)};
  std::chrono::nanoseconds BusyPause{std::chrono::seconds(1)};
  size_t MaxDirectories = 100000;
};

struct ManagerOptions {
  std::filesystem::path CachePath;      // empty: nothing is loaded or saved
  std::shared_ptr<base::Clock> Clock;   // null: the real clocks
  std::shared_ptr<const Prober> Probe;  // null: the file system's metadata
  Limits Bounds;
};

class Rounds;

// Owned by the host for the life of the program. Update and Values run on
// the host's tasks; Run is one task of its own.
class Manager {
 public:
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Replaces the measured roots and the busy flag (set while the desktop
  // works on folders: no walk starts, a running one pauses) and wakes Run.
  // A "ready" value whose root left the list becomes "stale".
  void Update(std::vector<Root> roots, bool busy);
  // Server id -> the aggregate of its roots' values; servers without roots
  // are left out.
  std::map<std::string, Value> Values() const;
  // Measures in rounds until ctx ends; changed (may be empty) is called
  // after a value changed, outside the lock.
  void Run(const base::Context& ctx, const std::function<void()>& changed);

 private:
  friend class Rounds;
  struct Input {
    std::vector<Root> roots;
    bool busy = false;
  };
  Input input() const;
  // Stores the value; true when it differs from the one published before.
  bool publish(const std::string& key, const Value& value);
  void forget(const std::string& key);
  // The pause before each step of a walk: the pace, then the busy pause
  // for as long as the busy flag holds. Fails when ctx ends or the root key
  // is no longer measured.
  base::Status wait(const base::Context& ctx, const std::string& key) const;
  base::Status sleep(const base::Context& ctx, std::chrono::nanoseconds d) const;

  const std::filesystem::path cache_path_;
  const std::shared_ptr<base::Clock> clock_;
  const std::shared_ptr<const Prober> probe_;
  const Limits limits_;
  base::WakeOne wake_;
  mutable base::OrderedMutex mu_{90, "localallocation.manager"};
  std::vector<Root> roots_;               // guarded by mu_, sorted by key
  std::set<std::string> keys_;            // guarded by mu_: the keys of roots_
  bool busy_ = false;                     // guarded by mu_
  std::map<std::string, Value> results_;  // guarded by mu_
};

}  // namespace tavrel::localallocation
