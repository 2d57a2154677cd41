// features.hpp: the helper's feature words and the helper command trace.
//
// The helper announces its capabilities in its "--version" receipt; a
// process-wide cache probes each helper executable once and again when its
// file changes. The trace reports where a helper command spends its time
// (waiting for its client, waiting for the budget, running) to a queue that
// the caller attaches to its context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/signal.hpp"

namespace tavrel::client {

using FeatureSet = std::set<std::string, std::less<>>;

// Runs the helper's "--version" command and returns its receipt.
using FeatureProbe = std::function<base::Result<base::json::Value>(const base::Context&)>;

// Feature sets per helper executable (at most 64), each probed once per file
// image (same file, size, modification time and mode). Concurrent callers for
// one executable share one probe; failed probes are not remembered.
class FeatureCache {
 public:
  static constexpr size_t kMaxEntries = 64;

  // The features of executable. Failures: "native SVN capability probe
  // requires absolute executable"; "inspect native SVN image: %w"; "native
  // SVN image is not a regular file"; the probe's own error; "native SVN
  // invalid capability receipt" (schema, ok or features wrong); "native SVN
  // invalid capability name" (an element not a non-empty text); "native SVN
  // image changed during capability probe"; the context's error while
  // waiting.
  [[nodiscard]] base::Result<FeatureSet> Get(const base::Context& ctx, std::string_view executable,
                                             const FeatureProbe& probe);

  size_t Size() const;

 private:
  struct Image {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint32_t mode = 0;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Entry {
    Image info;
    std::optional<base::Signal> ready;  // present while the probe runs
    FeatureSet features;
  };
  static base::Result<Image> Inspect(const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// The cache of the whole process.
FeatureCache& NativeFeatureCache();

// "native SVN helper lacks %s; upgrade helper before mutation"
base::Error ErrLacksFeature(std::string_view feature);

// One trace event (JSON keys in to_json).
struct NativeCommandTrace {
  base::Clock::WallTime At;
  std::string Token;
  uint64_t Command = 0;
  std::string Operation;
  std::string Phase;  // "client_wait", "budget_wait" or "process"
  bool Remote = false;
  int64_t ElapsedNS = 0;
  std::string Outcome;    // "begin", "ok", "error", "canceled" or "deadline"
  std::string Admission;  // "background", "metadata", "demand"; "" leaves it out
};
// {"at": RFC 3339 with nanoseconds, "token", "command", "operation", "phase",
// "remote", "elapsed_ns", "outcome", "admission" (only when not empty)}.
void to_json(base::json::Value& j, const NativeCommandTrace& t);

// A bounded queue of trace events. Sending never blocks: a full queue drops
// the event. Receiving is for the caller's own task.
class TraceQueue {
 public:
  explicit TraceQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or closed.
  bool TrySend(NativeCommandTrace ev);
  // The next event, waiting until one arrives; the context's error when it
  // ends first; "trace queue closed" once closed and drained.
  [[nodiscard]] base::Result<NativeCommandTrace> Receive(const base::Context& ctx);
  std::optional<NativeCommandTrace> TryReceive();
  void Close();
  // Fires while the queue holds an event (a fresh signal once it was
  // emptied), so that a loop serving several sources waits on it.
  base::Signal Ready() { return ready_.Ready(); }
  // The number of events queued now.
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NativeCommandTrace> events_;
  size_t capacity_;
  bool closed_ = false;
  base::WakeOne ready_;
};

// A context whose helper commands report trace events to queue, counting
// dropped events in dropped (optional). No queue, an empty token or one
// longer than 128 bytes returns ctx unchanged.
base::Context WithNativeCommandTrace(const base::Context& ctx, std::string token, std::shared_ptr<TraceQueue> queue,
                                     std::shared_ptr<std::atomic<uint64_t>> dropped = nullptr);

// The traced context of one helper command: the link gets the operation name
// (the verb when it is 1 to 32 bytes of a-z and "-", else "other") and the
// next command number. Without a link, ctx unchanged.
base::Context NativeTraceOperation(const base::Context& ctx, std::string_view verb);

namespace detail {
using TraceEnd = std::function<void(const base::Status&)>;
}  // namespace detail

// Sends the begin event of a phase and returns the function that sends its
// end with the phase's outcome. Without a link, the end function does nothing.
detail::TraceEnd NativeTraceSpan(const base::Context& ctx, std::string_view phase, bool remote);

}  // namespace tavrel::client
