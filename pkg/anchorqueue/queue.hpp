// queue.hpp: the durable queue of confirmed folder releases. A release the
// user confirmed may have to wait for its folder's provider and working
// copy, so it is kept as an intent in one owner-only file (queue.json) and
// run one at a time by a runner. The queue knows nothing of anchors or
// files: whether an intent can run now and how it runs are functions of
// the caller; the queue owns the file, the validity of an intent, the
// limits, the states and their changes, and the settling of intents that a
// stop of the daemon cut off.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::anchorqueue {

namespace cv1 = contract::v1;

inline constexpr std::string_view kSchema = "tavrel.anchor-release-queue/v1";
inline constexpr size_t kMaxIntents = 128;
inline constexpr size_t kMaxActive = 32;
// The whole file is always smaller than this.
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr int64_t kMaxFiles = 20000;

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateAttached = "attached";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStatePartial = "partial";

inline constexpr std::string_view kInterruptedCode = "HEAD-2025";
inline constexpr std::string_view kInterruptedKey = "head.release_queue_interrupted";

// "release queue is full": 32 intents queued or running, 128 stored and
// none removable, or a file that would reach 1 MiB.
const base::Error& ErrFull();
// "release confirmation identifier differs".
const base::Error& ErrConflict();
// "release queue requires reload after a persistence failure".
const base::Error& ErrPoisoned();

// The files a confirmed plan named: the selected folder's identity and the
// anchor-relative paths, in plan order.
struct Snapshot {
  std::string RootID;
  std::vector<std::string> Paths;
  bool operator==(const Snapshot&) const = default;
};

struct Intent {
  cv1::RepoAnchorQueuePayload Payload;
  std::string OperationID;
  std::string RepoURL;
  std::string Root;
  std::optional<Snapshot> Snap;
  std::string CreatedAt;  // RFC 3339, UTC
  cv1::RepoAnchorQueueResult Result;
};

// Whether an intent obeys every rule of the file ("" when it does, else
// why not).
std::string Invalid(const Intent& intent);

// The error's text cut to its first 4096 code points, bytes that are not
// UTF-8 replaced; empty for none.
std::string Diagnostic(const base::Error* err);

class Store {
 public:
  // Loads path (absolute), settling intents left running by a stop as
  // failed and saving them so; an intent that does not decode or breaks a
  // rule (or repeats an identifier) is dropped, the rest kept, and the file
  // saved without it. A missing file is an empty queue and writes nothing.
  // A clock of null is the real one.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path,
                                                                 std::shared_ptr<base::Clock> clock = nullptr);

  // Adds a confirmation in state "queued", or answers the stored intent of
  // the same confirmation as it stands now (nothing written).
  [[nodiscard]] base::Result<Intent> EnqueueSnapshot(const cv1::RepoAnchorQueuePayload& payload,
                                                     const std::string& operation_id, const std::string& repo_url,
                                                     const std::string& root, const std::optional<Snapshot>& snapshot);
  // Copies of every intent, in store order.
  std::vector<Intent> List() const;
  // Replaces the outcome of the intent in the expected state ("queued" or
  // "running").
  [[nodiscard]] base::Status Set(const std::string& intent_id, std::string_view expected,
                                 const cv1::RepoAnchorBatchResult& outcome);
  // When a save failed: the time it did (RFC 3339, UTC); else empty.
  std::string Fault() const;
  // Why each intent the opening dropped was refused, in file order.
  std::vector<std::string> Dropped() const;

 private:
  Store(std::filesystem::path path, std::shared_ptr<base::Clock> clock);
  [[nodiscard]] base::Status save(const std::vector<Intent>& intents);
  std::string now() const;

  const std::filesystem::path path_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;  // guards everything below, held across a save
  std::vector<Intent> intents_;
  std::vector<std::string> dropped_;
  std::string faultAt_;
};

// A pass's lock: a second pass while one runs does nothing.
class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

 private:
  friend base::Status Tick(
      Runner&, const base::Context&, Store&, const base::Error&,
      const std::function<base::Result<bool>(const Intent&)>&,
      const std::function<base::Result<cv1::RepoAnchorBatchResult>(const base::Context&, const Intent&)>&);
  std::mutex mu_;
};

using ReadyFunc = std::function<base::Result<bool>(const Intent&)>;
using ExecuteFunc = std::function<base::Result<cv1::RepoAnchorBatchResult>(const base::Context&, const Intent&)>;

// One pass: the first queued intent that ready admits runs; an answer of
// busy (by identity, also wrapped) means "not now".
[[nodiscard]] base::Status Tick(Runner& runner, const base::Context& ctx, Store& store, const base::Error& busy,
                                const ReadyFunc& ready, const ExecuteFunc& execute);

// The document of a list of intents, compact, keys in the file's order.
std::string Encode(const std::vector<Intent>& intents);

}  // namespace tavrel::anchorqueue
