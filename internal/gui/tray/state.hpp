// state.hpp: what the tray shows for the Snapshots it is given, apart from
// any toolkit: the status line, the icon and the menu's labels and visible
// items, decided one Snapshot at a time and in revision order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform {
struct Notification;
}

namespace tavrel::tray {

struct AlertPolicies;

// Named values of a text's placeholders.
using TextParams = std::map<std::string, std::string, std::less<>>;

// The host's presentation texts in one language.
class Texts {
 public:
  virtual ~Texts() = default;
  // The text of key with its placeholders filled; "[key]" when unknown.
  virtual std::string Localize(std::string_view key, const TextParams& params = {}) const = 0;
};

// The parts of a Snapshot's records that the title and the alerts read.
struct CauseFacts {
  std::string ServerID;
  std::string RepoID;
  std::string Reason;
};
struct RepoFacts {
  std::string ID;
  std::string ServerID;
  std::string DisplayName;
  std::string Ownership;
  std::string Purpose;
  bool ServerDeleted = false;
  std::string Access;
  bool IntentResolutionRequired = false;
};
struct ServerFacts {
  std::string ID;
  std::string DisplayName;
  std::string RealmAlias;
};
struct NoticeFacts {
  std::string ID;
  std::string ServerID;
  std::string Source;
  bool Stale = false;
  std::string RepoID;
  std::string Title;
  bool Acked = false;
};
struct ActivityFacts {
  std::string RepoID;
  std::string Path;
  std::string Stage;
  int64_t Revision = 0;
};

// What the tray reads of one Snapshot.
struct SnapshotFacts {
  uint64_t Revision = 0;
  bool Connected = false;
  bool Stale = false;
  std::string IconState;  // empty: "disconnected"
  std::vector<std::string> Capabilities;
  int64_t Repositories = 0;
  int64_t Reservations = 0;
  // The reservation listing's availability: its state and how many servers
  // are unavailable, shown from the mirror, or from an earlier listing.
  std::string ReservationState;
  int64_t UnavailableServers = 0;
  int64_t MirrorServers = 0;
  int64_t StaleServers = 0;
  int64_t UnreadNotices = 0;
  std::vector<CauseFacts> IconCauses;  // in the Snapshot's order
  std::vector<RepoFacts> Repos;
  std::vector<ServerFacts> Servers;
  std::vector<NoticeFacts> Notices;
  std::vector<ActivityFacts> Activity;
};

// What the tray shows for one Snapshot; compared as a whole.
struct Projection {
  std::string Icon;  // an icon state's name
  std::string Status;
  std::string Tooltip;
  bool CanRestart = false;
  bool CanShutdown = false;
  int64_t Unread = 0;
  bool operator==(const Projection&) const = default;
};

// The tray's view of a Snapshot in the given language. "Live" below means
// connected and not stale.
Projection ProjectTray(const Texts& texts, const SnapshotFacts& facts);

// The menu, top to bottom, as it is to be shown.
struct MenuState {
  std::string Icon;   // the icon state shown
  std::string Title;  // the indicator's title: the tooltip text (hosts show it in place of a tooltip)
  std::string Status;
  std::string Show;
  std::string Journal;
  std::string Announcements;
  bool AnnouncementsVisible = false;
  std::string Refresh;
  std::string Activate;
  bool ActivateVisible = false;
  std::string TimeMachine;
  bool TimeMachineVisible = false;
  bool ProductVisible = false;  // the "Tavrel" submenu and the separator above it
  std::string Restart;
  bool RestartVisible = false;
  std::string Quit;
  bool QuitVisible = false;
  bool operator==(const MenuState&) const = default;
};

// The tray's memory across Snapshots. Observe and SetTexts may be called
// from any thread; each runs under the one tray mutex for its whole course,
// so Snapshots are taken one at a time and an older revision arriving late
// is dropped. Both answer the menu to show when it changed.
class TrayState {
 public:
  // triggers: whether the items that ask for a gesture may show at all;
  // while false they stay hidden whatever the Snapshot allows.
  TrayState(std::shared_ptr<const Texts> texts, bool triggers);
  // served: the gesture kinds whose items may show; an item of another kind
  // stays hidden whatever the Snapshot allows.
  TrayState(std::shared_ptr<const Texts> texts, std::function<bool(std::string_view kind)> served);
  ~TrayState();

  // With due, the alert policies see the Snapshot too and due receives the
  // notifications to send, in sending order; without, they are not asked.
  std::optional<MenuState> Observe(const SnapshotFacts& facts, std::vector<platform::Notification>* due = nullptr);
  // A new language: labels, and the status line of the last Snapshot.
  std::optional<MenuState> SetTexts(std::shared_ptr<const Texts> texts);
  MenuState Menu() const;

 private:
  void relabel();                      // under mu_
  std::optional<MenuState> changed();  // under mu_

  mutable std::mutex mu_;
  std::shared_ptr<const Texts> texts_;
  const std::function<bool(std::string_view kind)> served_;
  uint64_t revision_ = 0;
  std::optional<SnapshotFacts> last_;
  std::optional<Projection> shown_;
  bool time_machine_ = false;
  int64_t unread_ = 0;
  std::string tooltip_;
  std::unique_ptr<AlertPolicies> alerts_;
  MenuState menu_;
  std::optional<MenuState> applied_;
};

}  // namespace tavrel::tray
