// intent.hpp: one gesture the desktop program's action controller is to carry
// out, as the dashboard bridge queues it; a plain record copied by value.
#pragma once

#include <string>
#include <vector>

namespace tavrel::tray {

// What to do: "activate", "restart_tavrel", "browse_history", "lock", ...
using IntentKind = std::string;

// Fields that a kind does not use stay empty.
struct Intent {
  std::string ActionID;  // the pending action registered for it ("kind:sequence"), or empty
  IntentKind Kind;
  std::string NoticeID;
  std::string RepoID;
  std::string ServerID;
  std::string ReservationID;
  std::string LockReleaseRequestID;
  std::string RecoveryOperationID;
  std::string ChannelID;
  std::vector<std::string> ChannelIDs;
  std::string Path;  // an unportable name to rename, or an Explorer request's folder
  bool operator==(const Intent&) const = default;
};

}  // namespace tavrel::tray
