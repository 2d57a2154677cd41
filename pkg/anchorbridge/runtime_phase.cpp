/*
 * Keeps one phase per anchor in a mutex-guarded map and shows it in two ways: a source callback
 * that reads the map at the time it is called, and a notification that names only the repository.
 * Setting or clearing a phase changes the map first and runs the effects after the lock is
 * released, so an effect that calls the source at once does not deadlock on it.
 */
#include "pkg/anchorbridge/runtime_phase.hpp"

#include <utility>

#include "pkg/base/context.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::anchorbridge {

anchorRuntimePhases::anchorRuntimePhases(Publisher publish, Notifier notify, std::shared_ptr<base::Clock> clock)
    : publish_(std::move(publish)),
      notify_(std::move(notify)),
      clock_(clock ? std::move(clock) : base::Context::Background().GetClock()) {}

std::string anchorRuntimePhases::KeyOf(const AnchorKey& anchor) {
  std::string key = anchor.server_id;
  // The separator keeps pairs apart that would otherwise join to the same text, such as ("a",
  // "bc") and ("ab", "c").
  key.push_back('\0');
  key += anchor.repository_id;
  return key;
}

void anchorRuntimePhases::setRuntime(std::string_view phase, std::string_view detail, const AnchorKey& anchor) {
  const std::string cut(detail.substr(0, kRuntimeDetailBytes));
  const std::string key = KeyOf(anchor);
  bool changed = false;
  {
    std::lock_guard lock(runtimeMu_);
    auto it = runtimeStatus_.find(key);
    const bool keep_failure = it != runtimeStatus_.end() && it->second.Phase == kPhaseFailed &&
                              (phase == kPhasePreparing || phase == kPhaseConnecting);
    // Compares the cut detail, since that is what is stored; a repeated 5000-byte detail would
    // otherwise look new each time.
    const bool same = it != runtimeStatus_.end() && it->second.Phase == phase && it->second.Detail == cut;
    if (!keep_failure && !same) {
      contract::v1::AnchorRuntimeStatus st;
      st.Phase = std::string(phase);
      st.Since = base::FormatRFC3339Nano(base::LocalZoned(clock_->WallNow()));
      st.Detail = cut;
      runtimeStatus_[key] = std::move(st);
      changed = true;
    }
  }
  publishRuntime(anchor);
  if (changed && notify_) notify_(anchor.repository_id);
}

void anchorRuntimePhases::clearRuntime(const AnchorKey& anchor) {
  {
    std::lock_guard lock(runtimeMu_);
    runtimeStatus_.erase(KeyOf(anchor));
  }
  if (notify_) notify_(anchor.repository_id);
}

std::optional<contract::v1::AnchorRuntimeStatus> anchorRuntimePhases::runtimeOf(const std::string& key) const {
  std::lock_guard lock(runtimeMu_);
  auto it = runtimeStatus_.find(key);
  if (it == runtimeStatus_.end()) return std::nullopt;
  return it->second;
}

void anchorRuntimePhases::publishRuntime(const AnchorKey& anchor) {
  if (!publish_) return;
  // The key is captured by value because the source may be called long after anchor is gone.
  publish_(anchor, [this, key = KeyOf(anchor)] { return runtimeOf(key); });
}

}  // namespace tavrel::anchorbridge
