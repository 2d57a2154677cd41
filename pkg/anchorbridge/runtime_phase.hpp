// runtime_phase.hpp: the runtime phase of each Explorer anchor in memory
// (preparing, connecting, ready, failed and why), published to the
// repository's live state and announced as a state change.
//
// The anchor manager owns one of these; until it is built, whoever owns the
// anchors hands in the two effects: how a repository's live state gets the
// phase source, and how a change is announced.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::anchorbridge {

// Phases a user interface is shown.
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseFailed = "failed";

// The longest detail kept, in bytes.
inline constexpr size_t kRuntimeDetailBytes = 2048;

// The identity of one anchor as the phases key it.
struct AnchorKey {
  std::string server_id;
  std::string repository_id;
};

// The phase source a live state record calls from its status builder.
using RuntimeSource = std::function<std::optional<contract::v1::AnchorRuntimeStatus>()>;

class anchorRuntimePhases {
 public:
  // Installs source on the live state of (server, repository); does nothing
  // when that repository is not live.
  using Publisher = std::function<void(const AnchorKey& anchor, RuntimeSource source)>;
  // Announces a change of the repository's state ("repo.state_changed").
  using Notifier = std::function<void(const std::string& repository_id)>;

  // clock gives the times of the phases (the real one when null); either
  // effect may be empty.
  anchorRuntimePhases(Publisher publish, Notifier notify, std::shared_ptr<base::Clock> clock = nullptr);
  anchorRuntimePhases(const anchorRuntimePhases&) = delete;
  anchorRuntimePhases& operator=(const anchorRuntimePhases&) = delete;

  // Records a phase. The detail is cut to its first kRuntimeDetailBytes. A
  // stored failure outlives "preparing" and "connecting", so a retry never
  // hides why the last attempt failed; only "ready" or another failure
  // replaces it. A phase and detail equal to the stored ones keep the
  // stored time and raise no event. Publishes in every case.
  void setRuntime(std::string_view phase, std::string_view detail, const AnchorKey& anchor);
  // Forgets the anchor's phase and announces it.
  void clearRuntime(const AnchorKey& anchor);
  // A copy of the anchor's phase, or none.
  std::optional<contract::v1::AnchorRuntimeStatus> runtimeOf(const std::string& key) const;
  // Installs the anchor's phase source on its live state; the source reads
  // this object, which must outlive every live state that holds it.
  void publishRuntime(const AnchorKey& anchor);

  // The map key of an anchor: server identifier, one NUL byte, repository
  // identifier.
  static std::string KeyOf(const AnchorKey& anchor);

 private:
  Publisher publish_;
  Notifier notify_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex runtimeMu_;  // guards runtimeStatus_ only
  std::map<std::string, contract::v1::AnchorRuntimeStatus> runtimeStatus_;
};

}  // namespace tavrel::anchorbridge
