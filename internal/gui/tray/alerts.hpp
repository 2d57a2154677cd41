// alerts.hpp: the tray's title text, which says why the icon looks as it
// does, and the four alert policies that turn news arriving with the
// Snapshots into desktop notifications, each told once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/tray/state.hpp"

namespace tavrel::tray {

// The title's limit, in UTF-16 code units (what the hosts are known to keep).
inline constexpr size_t kTrayHintLimit = 127;

// The title text: the reasons behind the icon, repository by repository,
// then the status line.
std::string TrayTooltip(std::string_view status, const Texts& texts, const SnapshotFacts& facts);
// A repository name made fit for one line of the title.
std::string TrayHintLabel(std::string_view name);
// text cut to limit UTF-16 code units, ended with the "more in panel" text.
std::string LimitTrayHint(std::string_view text, size_t limit, const Texts& texts);
// The text of an icon cause's reason.
std::string TrayCauseText(std::string_view reason, const Texts& texts);

using Notifications = std::vector<platform::Notification>;

// Each policy's Observe returns what is due for one Snapshot and remembers
// it; a Snapshot that is not live (connected, not stale) changes nothing.

// New announcements. The first live Snapshot is the baseline.
struct AnnouncementAlertPolicy {
  bool Initialized = false;
  std::set<std::string, std::less<>> Seen;  // notice IDs
  Notifications Observe(const Texts& texts, const SnapshotFacts& facts);
};

// Repositories whose upload waits for the user's decision: told whenever a
// wait starts, those already waiting at start-up included.
struct IntentAlertPolicy {
  std::set<std::string, std::less<>> Active;  // "<server>:<repository>"
  Notifications Observe(const Texts& texts, const SnapshotFacts& facts);
};

// Repositories shared with this client, and changes of their access.
struct GrantAlertPolicy {
  bool Initialized = false;
  std::map<std::string, std::string, std::less<>> Access;  // "<server>:<repository>" to the access
  Notifications Observe(const Texts& texts, const SnapshotFacts& facts);
};

// Files received from the server, one notification per repository and
// revision.
struct ReceivedAlertPolicy {
  // At this many remembered keys the memory starts again from the current ones.
  static constexpr size_t kMaxSeen = 1000;
  bool Initialized = false;
  std::optional<std::set<std::string, std::less<>>> Seen;  // "<repository>:<revision>"
  Notifications Observe(const Texts& texts, const SnapshotFacts& facts);
};

struct ReceivedAlertGroup {
  std::string RepoID;
  int64_t Revision = 0;
  std::vector<std::string> Paths;  // in the order met
};

struct ReceivedAlertGroups {
  std::map<std::string, ReceivedAlertGroup, std::less<>> Groups;  // by "<repository>:<revision>"
  std::vector<std::string> Order;                                 // the keys, first seen first
};
ReceivedAlertGroups GroupReceived(const SnapshotFacts& facts);

// The four policies, asked in the order their notifications are sent.
struct AlertPolicies {
  AnnouncementAlertPolicy Announcements;
  IntentAlertPolicy Intents;
  GrantAlertPolicy Grants;
  ReceivedAlertPolicy Received;
  Notifications Observe(const Texts& texts, const SnapshotFacts& facts);
};

}  // namespace tavrel::tray
