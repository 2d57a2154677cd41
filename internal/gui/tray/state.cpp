// state.cpp: the tray's status line and menu decisions.
#include "internal/gui/tray/state.hpp"

#include <algorithm>

#include "internal/gui/tray/alerts.hpp"

namespace tavrel::tray {

namespace {

// Turns the facts of one Snapshot into the tray's texts and menu, and answers a menu only when it
// differs from the last one answered. ProjectTray computes the view without keeping anything;
// TrayState remembers the newest facts, their projection and the menu under one mutex. Observe and
// SetTexts both update that memory, call relabel for the texts and finish with changed, which sets
// the items' visibility and does the comparison. The order matters: relabel reads unread_ and
// tooltip_, and changed reads shown_ and time_machine_, so these are set first where they change.
bool Holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Count(int64_t n) { return std::to_string(n); }

// The states the tray has an image for; another leaves the icon as it is.
bool KnownIcon(std::string_view name) {
  for (std::string_view known : {"active", "busy", "offline", "error", "shout", "disconnected"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

Projection ProjectTray(const Texts& texts, const SnapshotFacts& f) {
  Projection p;
  p.Icon = f.IconState.empty() ? "disconnected" : f.IconState;
  const bool live = f.Connected && !f.Stale;
  p.CanRestart = live && Holds(f.Capabilities, "system.restart");
  p.CanShutdown = live && Holds(f.Capabilities, "system.shutdown");
  p.Unread = f.UnreadNotices;

  std::string state = !f.Connected ? texts.Localize("tray.status.disconnected")
                      : f.Stale    ? texts.Localize("tray.status.refreshing")
                                   : texts.Localize("tray.status.connected");
  std::string locks = texts.Localize("tray.status.locks", {{"count", Count(f.Reservations)}});
  // Only the first matching condition shapes the text. A partial listing replaces the plain count,
  // while the others wrap it; a disconnected Snapshot with stale servers gets the stale text, not
  // the unverified one.
  if (f.ReservationState == "partial") {
    locks = texts.Localize("tray.status.partial",
                           {{"count", Count(f.Reservations)}, {"servers", Count(f.UnavailableServers)}});
  } else if (f.MirrorServers > 0) {
    locks = texts.Localize("tray.status.mirror", {{"locks", locks}, {"servers", Count(f.MirrorServers)}});
  } else if (f.StaleServers > 0) {
    locks = texts.Localize("tray.status.stale", {{"locks", locks}, {"servers", Count(f.StaleServers)}});
  } else if (f.ReservationState == "daemon_offline" || !f.Connected) {
    locks = texts.Localize("tray.status.unverified", {{"locks", locks}});
  }
  p.Status =
      texts.Localize("tray.status.summary", {{"state", state}, {"count", Count(f.Repositories)}, {"locks", locks}});
  if (p.Unread > 0) {
    p.Status = texts.Localize("tray.status.unread", {{"count", Count(p.Unread)}, {"status", p.Status}});
  }
  p.Tooltip = TrayTooltip(p.Status, texts, f);
  return p;
}

TrayState::TrayState(std::shared_ptr<const Texts> texts, bool triggers)
    : TrayState(std::move(texts), [triggers](std::string_view) { return triggers; }) {}

TrayState::TrayState(std::shared_ptr<const Texts> texts, std::function<bool(std::string_view kind)> served)
    : texts_(std::move(texts)),
      served_(served ? std::move(served) : [](std::string_view) { return false; }),
      alerts_(std::make_unique<AlertPolicies>()) {
  menu_.Icon = "disconnected";
  relabel();
}

// Defined here because the header only declares AlertPolicies, and unique_ptr needs the complete
// type to delete it.
TrayState::~TrayState() = default;

void TrayState::relabel() {
  const Texts& t = *texts_;
  menu_.Show = t.Localize("tray.show");
  menu_.Journal = t.Localize("journal.title");
  menu_.Announcements = t.Localize("tray.announcements");
  if (unread_ > 0) menu_.Announcements += " (" + Count(unread_) + ")";
  menu_.Refresh = t.Localize("tray.refresh");
  menu_.Activate = t.Localize("tray.activate");
  menu_.TimeMachine = t.Localize("tray.timeMachine");
  menu_.Restart = t.Localize("tray.restart");
  menu_.Quit = t.Localize("tray.quit");
  // Revision 0 counts as nothing seen yet, so the starting text overrides any status set before
  // this call.
  if (revision_ == 0) menu_.Status = t.Localize("tray.starting");
  menu_.Title = revision_ == 0 || tooltip_.empty() ? menu_.Status : tooltip_;
}

std::optional<MenuState> TrayState::changed() {
  // The gesture items stay hidden while no gesture can be carried out.
  menu_.ActivateVisible = served_("activate");
  menu_.TimeMachineVisible = served_("browse_history") && time_machine_;
  menu_.RestartVisible = served_("restart_tavrel") && shown_ && shown_->CanRestart;
  menu_.QuitVisible = served_("shutdown_tavrel") && shown_ && shown_->CanShutdown;
  menu_.ProductVisible = menu_.RestartVisible || menu_.QuitVisible;
  if (applied_ && *applied_ == menu_) return std::nullopt;
  applied_ = menu_;
  return menu_;
}

std::optional<MenuState> TrayState::Observe(const SnapshotFacts& facts, std::vector<platform::Notification>* due) {
  std::lock_guard lock(mu_);
  // Only a smaller revision is dropped, before due is touched: after 9, a 7 is ignored but another
  // 9 is taken.
  if (facts.Revision < revision_) return std::nullopt;
  revision_ = facts.Revision;
  last_ = facts;
  if (due != nullptr) *due = alerts_->Observe(*texts_, facts);
  const Projection p = ProjectTray(*texts_, facts);
  const bool time_machine = Holds(facts.Capabilities, "repo.history");
  const bool first = !shown_.has_value();
  if (first || p != *shown_ || time_machine != time_machine_) {
    menu_.Status = p.Status;
    tooltip_ = p.Tooltip;
    menu_.AnnouncementsVisible = p.Unread > 0;
    unread_ = p.Unread;
    relabel();
  }
  // Must come before shown_ is overwritten, as it compares with the previous icon. A name without
  // an image keeps the icon already in the menu.
  if ((first || p.Icon != shown_->Icon) && KnownIcon(p.Icon)) menu_.Icon = p.Icon;
  shown_ = p;
  time_machine_ = time_machine;
  return changed();
}

std::optional<MenuState> TrayState::SetTexts(std::shared_ptr<const Texts> texts) {
  std::lock_guard lock(mu_);
  texts_ = std::move(texts);
  relabel();
  if (last_ && revision_ > 0) {
    const Projection p = ProjectTray(*texts_, *last_);
    menu_.Status = p.Status;
    tooltip_ = p.Tooltip;
    // relabel above built the title from the old language's tooltip, so it is set again from the
    // new projection.
    menu_.Title = p.Tooltip;
  }
  return changed();
}

MenuState TrayState::Menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

}  // namespace tavrel::tray
