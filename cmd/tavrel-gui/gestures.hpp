// gestures.hpp: a user's gesture (a page button, a tray item) as the bridge
// receives it, the intent it becomes, and the reason it is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/app/pending_action.hpp"
#include "internal/gui/app/view_model.hpp"
#include "internal/gui/tray/intent.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::gui {

// The intents the action controller carries out, first in first out; the
// bridge only offers, never waits.
inline constexpr size_t kIntentQueueCapacity = 32;
using IntentQueue = base::BoundedQueue<tray::Intent>;

// Answers of Trigger.
inline constexpr std::string_view kActionsUnavailable = "actions_unavailable";
inline constexpr std::string_view kActionUnavailable = "action_unavailable";
inline constexpr std::string_view kActionQueueBusy = "action_queue_busy";

// What the page (or the tray, with Kind alone) asks for.
struct ActionRequest {
  std::string Kind;
  std::string RepoID;
  std::string ServerID;
  std::string ReservationID;
  std::string LockReleaseRequestID;
  std::string NoticeID;
  std::string ChannelID;
  std::vector<std::string> ChannelIDs;
  std::string Path;
  bool operator==(const ActionRequest&) const = default;

  // {"kind", "repo_id", ...}: strings (null reads as empty), "channel_ids" a
  // list of strings; any other member is refused.
  static base::Result<ActionRequest> FromJson(const base::json::Value& v);
  base::json::Value ToJson() const;  // empty members left out
};

// Accepted means queued, never done.
struct ActionAcceptance {
  std::string Reason;
  bool Accepted = false;
  std::string Code;
  bool operator==(const ActionAcceptance&) const = default;
  base::json::Value ToJson() const;  // {"reason" omit, "accepted", "code" omit}
};

// The request with its texts trimmed and its channel list cleaned.
ActionRequest NormalizeActionRequest(ActionRequest request);

// The intent of an allowed gesture; none when the view refuses it.
std::optional<tray::Intent> TranslateAction(const app::ViewModel& view, const ActionRequest& request);
// Why the view refuses the gesture: "action_disconnected", "action_stale",
// "action_repository_missing", "action_not_attached", "action_read_only",
// "action_repository_initializing", "action_capability_unavailable" or
// "action_unavailable".
std::string RejectedActionReason(const app::ViewModel& view, const ActionRequest& request);

// A catalogue key and its fallback -> the text; null: the fallback.
using TextLookup = std::function<std::string(std::string_view key, std::string_view fallback)>;
// The pending action a gesture registers (lock, unlock, release_reservation);
// any other kind: an empty record, which registers nothing.
app::PendingAction PendingActionFor(uint64_t sequence, const TextLookup& texts, const app::ViewModel& view,
                                    const ActionRequest& request, base::WallTime now);

// Where the bridge registers and withdraws pending actions: the
// presentation runner. Both never wait.
class ActionLifecycle {
 public:
  virtual ~ActionLifecycle() = default;
  // False when the runner's queue is full (nothing registered).
  virtual bool StartAction(app::PendingAction action) = 0;
  virtual void FinishAction(std::string id) = 0;
};

}  // namespace tavrel::gui
