// guard.hpp: the download guard of one connected anchor helper: which
// program may go on downloading files of the anchor automatically, the
// consent requests (blocks) raised for a program that asked for too many
// files at once, and the approvals that let confirmed downloads through.
//
// One guard lives exactly as long as one helper connection, so nothing it
// counts, refuses, allows or raises outlives that connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::downloadguard {

// The values every helper connection that serves fetches starts with.
inline constexpr int kAnchorGuardLimit = 20;
inline constexpr base::Clock::Duration kAnchorGuardWindow = std::chrono::seconds(60);
// Programs tracked per connection; a further one is refused outright.
inline constexpr size_t kMaxAnchorPrograms = 64;
// Longest requester path or identity a fetch line may carry to the guard.
inline constexpr size_t kMaxAnchorAskBytes = 32768;

inline constexpr std::string_view kErrInvalidIdentity = "invalid automatic download identity";
inline constexpr std::string_view kErrTooManyPrograms =
    "too many different programs requesting this anchor; automatic download refused";
inline constexpr std::string_view kErrGuardUnavailable = "explicit download guard unavailable";
inline constexpr std::string_view kErrConfirmedInProgress = "another confirmed download is already in progress";
inline constexpr std::string_view kErrConsentExpired =
    "download consent expired or belongs to a different provider session";

// A confirmed download pinned to one revision and byte count; count 0 is
// "no approval".
struct anchorApproval {
  int64_t count = 0;
  int64_t revision = 0;
  int64_t bytes = 0;
  friend bool operator==(const anchorApproval&, const anchorApproval&) = default;
};

// Ends one confirmed download's hold on its approval; only its first call
// has an effect.
using releaseFunc = std::function<void()>;

// n bytes from a secure random source.
using randomSource = std::function<base::Result<std::string>(size_t n)>;

struct guardOptions {
  // Read by allow when the caller gives no time; the real clock when null.
  std::shared_ptr<base::Clock> clock;
  // The identifiers of blocks; OpenSSL's RAND_bytes when null.
  randomSource random;
};

class anchorGuard {
 public:
  // limit: most distinct files one program may ask for within window.
  anchorGuard(int limit, base::Clock::Duration window, talk::Logger log, guardOptions options = {});
  anchorGuard(const anchorGuard&) = delete;
  anchorGuard& operator=(const anchorGuard&) = delete;

  // Called, after the guard's lock is released and on the calling task,
  // whenever a block was raised or decided. Set before the guard is shared.
  std::function<void()> changed;

  // Whether the automatic download of identity that requester (the
  // requesting program's path, empty when the system named none) asked for
  // may go on; the error's text is the refusal to answer. The first form
  // reads the guard's clock.
  [[nodiscard]] base::Status allow(std::string_view requester, std::string_view identity);
  [[nodiscard]] base::Status allow(std::string_view requester, std::string_view identity, base::Clock::TimePoint now);

  // The approval held for (process, identity); the zero value when none.
  anchorApproval approval(std::string_view process, std::string_view identity) const;

  // Pins a confirmed download of identity by process to revision and
  // bytes; the caller runs the release function when its download has
  // ended, on every path. Downloads of one file by one program may overlap
  // only at the same revision and byte count.
  [[nodiscard]] base::Result<releaseFunc> authorizePinned(std::string_view process, std::string_view identity,
                                                          int64_t revision, int64_t bytes);

  // The raised blocks, sorted by identifier.
  std::vector<contract::v1::AnchorDownloadBlock> pending() const;

  // The user's answer to one block: allow lets its program download for
  // the rest of the connection; either way the block is gone.
  [[nodiscard]] base::Status decide(std::string_view block_id, bool allow);

 private:
  struct ask {
    std::string identity;
    base::Clock::TimePoint at;
  };
  // Shared with the release functions, which may run after the guard is
  // gone.
  struct tables {
    mutable std::mutex mu;  // guards every map below
    std::map<std::string, std::vector<ask>, std::less<>> recent;
    std::map<std::string, bool, std::less<>> refused;
    std::map<std::string, anchorApproval, std::less<>> explicitApprovals;
    std::map<std::string, bool, std::less<>> allowed;
    std::map<std::string, contract::v1::AnchorDownloadBlock, std::less<>> blocks;
  };

  void notify() const;

  const int limit_;
  const base::Clock::Duration window_;
  const talk::Logger log_;
  const std::shared_ptr<base::Clock> clock_;
  const randomSource random_;
  const std::shared_ptr<tables> t_;
};

// authorizePinned on a guard that may be missing: without one a confirmed
// download cannot be admitted ("explicit download guard unavailable"), and
// the release it gets back does nothing.
[[nodiscard]] base::Result<releaseFunc> authorizePinned(anchorGuard* guard, std::string_view process,
                                                        std::string_view identity, int64_t revision, int64_t bytes);

}  // namespace tavrel::downloadguard
