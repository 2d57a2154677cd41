// progress.hpp: the progress items of long waits, shown by the main window's
// overlay while any is open. Every opening gets the next identifier of the
// process; every change sends the open items, oldest first, as the main
// page's "tavrel:progress" event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/session.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/ordered_mutex.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kProgressEvent = "tavrel:progress";

struct ProgressItem {
  uint64_t ID = 0;
  std::string PresentationKey;
  platform::StringMap PresentationArgs;
  std::string Title;
  std::string Text;
  std::string StartedAt;  // local time of the opening, RFC 3339 to the second with the zone's offset
  std::optional<platform::ProgressMeasure> Measure;
  base::json::Value ToJson() const;
};

class ProgressService : public platform::ProgressPresenter, public platform::ProgressUpdater {
 public:
  explicit ProgressService(std::shared_ptr<base::Clock> clock = nullptr);

  void AttachEmitter(Emitter* emitter);

  // The context is not used: an item lives until its close is called. The
  // close and update functions refer to the service, which lives for the
  // program's whole run.
  base::Result<platform::CloseProgress> ShowProgress(const base::Context& ctx,
                                                     const platform::ProgressRequest& request) override;
  base::Result<platform::UpdatableProgress> ShowUpdatableProgress(const base::Context& ctx,
                                                                  const platform::ProgressRequest& request) override;

  // The open items in ascending identifier order, each a copy.
  std::vector<ProgressItem> Snapshot() const;
  // {"items":[…]}, an empty list as [].
  static base::json::Value SnapshotJson(const std::vector<ProgressItem>& items);

 private:
  // The item's identifier and its close function (runs once).
  std::pair<uint64_t, platform::CloseProgress> Open(const platform::ProgressRequest& request);
  void Emit();

  std::shared_ptr<base::Clock> clock_;
  // A leaf: nothing is called under it.
  mutable base::OrderedMutex mu_{30, "windows.progress"};
  Emitter* emitter_ = nullptr;
  uint64_t next_ = 0;
  std::map<uint64_t, ProgressItem> active_;
};

}  // namespace tavrel::windows
