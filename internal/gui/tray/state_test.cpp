// The tray's status line and menu decisions over a table of Snapshots.
#include "internal/gui/tray/state.hpp"

#include <gtest/gtest.h>

namespace tavrel::tray {
namespace {

// The English and Polish texts of the tray's keys, filled as the host's
// texts fill them.
class TableTexts : public Texts {
 public:
  // The transparent comparator std::less<> lets Localize look up a string_view key without first
  // building a std::string.
  explicit TableTexts(std::map<std::string, std::string, std::less<>> table) : table_(std::move(table)) {}
  std::string Localize(std::string_view key, const TextParams& params) const override {
    auto it = table_.find(key);
    // A missing key yields the key itself in brackets, so a forgotten text shows up in a failed
    // comparison instead of passing as an empty label.
    if (it == table_.end()) return "[" + std::string(key) + "]";
    std::string text = it->second;
    for (const auto& [name, value] : params) {
      const std::string mark = "{" + name + "}";
      // The search goes on behind the inserted value, so a value that holds its own mark cannot
      // loop. With count = 3, "Locks: {count}" has the mark at 7, becomes "Locks: 3", and the next
      // search starts at 8.
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

 private:
  std::map<std::string, std::string, std::less<>> table_;
};

// The status texts nest in the expected lines: a locks text may be wrapped by the mirror, stale or
// unverified text, the result fills {locks} of the summary, and the summary fills {status} of the
// unread text.
std::shared_ptr<const Texts> English() {
  return std::make_shared<TableTexts>(std::map<std::string, std::string, std::less<>>{
      {"tray.starting", "Tavrel · starting"},
      {"tray.show", "Show panel"},
      {"journal.title", "Journal"},
      {"tray.announcements", "Open announcements"},
      {"tray.refresh", "Refresh status"},
      {"tray.activate", "Activate client on a new server…"},
      {"tray.timeMachine", "Time machine…"},
      {"tray.restart", "Restart Tavrel…"},
      {"tray.quit", "Quit…"},
      {"tray.status.disconnected", "Disconnected"},
      {"tray.status.refreshing", "Refreshing"},
      {"tray.status.connected", "Connected"},
      {"tray.status.locks", "Locks: {count}"},
      {"tray.status.partial", "Locks: {count}+? ({servers} without listing)"},
      {"tray.status.mirror", "{locks} ({servers} from the mirror)"},
      {"tray.status.stale", "{locks} ({servers} earlier listing)"},
      {"tray.status.unverified", "{locks} (state unverified)"},
      {"tray.status.summary", "{state} · Repositories: {count} · {locks}"},
      {"tray.status.unread", "Announcements to review: {count} · {status}"},
  });
}

// Holds only some of the keys. The language test relies on tray.refresh having no entry here.
std::shared_ptr<const Texts> Polish() {
  return std::make_shared<TableTexts>(std::map<std::string, std::string, std::less<>>{
      {"tray.starting", "Tavrel · uruchamianie"},
      {"tray.show", "Pokaż panel"},
      {"tray.status.connected", "Połączono"},
      {"tray.status.locks", "Blokady: {count}"},
      {"tray.status.summary", "{state} · Repozytoria: {count} · {locks}"},
  });
}

SnapshotFacts Live(uint64_t revision) {
  SnapshotFacts f;
  f.Revision = revision;
  f.Connected = true;
  f.IconState = "active";
  f.Repositories = 2;
  f.Reservations = 3;
  f.ReservationState = "ready";
  f.Capabilities = {"system.restart", "system.shutdown"};
  return f;
}

TEST(ProjectTray, StatusLineIconAndLiveness) {
  struct Case {
    std::string name;
    std::function<void(SnapshotFacts&)> edit;
    // The tooltip is written here without its product prefix; the loop below adds it to each row.
    Projection want;
  };
  const std::string live = "Connected · Repositories: 2 · Locks: 3";
  // Each row's projection reads: icon, status line, tooltip, two flags and the unread count. Both
  // flags drop together, without a session as well as on a stale Snapshot.
  const Case cases[] = {
      {"live", [](SnapshotFacts&) {}, {"active", live, live, true, true, 0}},
      {"no session, no icon state",
       [](SnapshotFacts& f) { f = SnapshotFacts{}; },
       {"disconnected", "Disconnected · Repositories: 0 · Locks: 0 (state unverified)",
        "Disconnected · Repositories: 0 · Locks: 0 (state unverified)", false, false, 0}},
      {"stale keeps the capabilities from acting",
       [](SnapshotFacts& f) { f.Stale = true; },
       {"active", "Refreshing · Repositories: 2 · Locks: 3", "Refreshing · Repositories: 2 · Locks: 3", false, false,
        0}},
      {"partial listing",
       [](SnapshotFacts& f) {
         // A partial listing outranks the mirror: MirrorServers is set too, yet the line speaks
         // only of the 2 servers without a listing. "3+?" marks the 3 known locks as a lower
         // bound.
         f.ReservationState = "partial";
         f.UnavailableServers = 2;
         f.MirrorServers = 1;
       },
       {"active", "Connected · Repositories: 2 · Locks: 3+? (2 without listing)",
        "Connected · Repositories: 2 · Locks: 3+? (2 without listing)", true, true, 0}},
      {"from the mirror",
       [](SnapshotFacts& f) {
         // The mirror outranks an earlier listing: the 4 stale servers leave no trace in the
         // expected line.
         f.MirrorServers = 1;
         f.StaleServers = 4;
       },
       {"active", "Connected · Repositories: 2 · Locks: 3 (1 from the mirror)",
        "Connected · Repositories: 2 · Locks: 3 (1 from the mirror)", true, true, 0}},
      {"an earlier listing",
       [](SnapshotFacts& f) { f.StaleServers = 2; },
       {"active", "Connected · Repositories: 2 · Locks: 3 (2 earlier listing)",
        "Connected · Repositories: 2 · Locks: 3 (2 earlier listing)", true, true, 0}},
      {"daemon offline",
       [](SnapshotFacts& f) { f.ReservationState = "daemon_offline"; },
       {"active", live + " (state unverified)", live + " (state unverified)", true, true, 0}},
      {"unread announcements",
       [](SnapshotFacts& f) {
         // The unread count leads the line and the usual status follows unchanged. It is also the
         // last field of the projection.
         f.UnreadNotices = 3;
         f.IconState = "shout";
       },
       {"shout", "Announcements to review: 3 · " + live, "Announcements to review: 3 · " + live, true, true, 3}},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so no edit reaches the next row.
    SnapshotFacts f = Live(1);
    c.edit(f);
    // Without icon causes the tooltip is the product's name and the status line.
    Projection want = c.want;
    want.Tooltip = "Tavrel — " + want.Tooltip;
    EXPECT_EQ(ProjectTray(*English(), f), want) << c.name;
  }
}

TEST(TrayState, StartsWithTheStartingLineUntilAProjectionDiffers) {
  TrayState tray(English(), true);
  EXPECT_EQ(tray.Menu().Status, "Tavrel · starting");
  EXPECT_EQ(tray.Menu().Icon, "disconnected");
  // The first observation returns a menu even though its status is still the starting line.
  // Projected directly, these default facts would read "Disconnected · Repositories: 0 · Locks: 0
  // (state unverified)", as the table above shows.
  std::optional<MenuState> first = tray.Observe(SnapshotFacts{});  // revision 0, before any daemon state
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, "Tavrel · starting");
  // While starting, the title is the bare line, without the "Tavrel — " prefix that a live
  // Snapshot's title gets.
  EXPECT_EQ(first->Title, "Tavrel · starting");
  EXPECT_EQ(first->Show, "Show panel");
  // The same projection at a later revision changes nothing.
  SnapshotFacts same;
  same.Revision = 1;
  EXPECT_FALSE(tray.Observe(same).has_value());
  EXPECT_EQ(tray.Menu().Status, "Tavrel · starting");
  std::optional<MenuState> live = tray.Observe(Live(2));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->Status, "Connected · Repositories: 2 · Locks: 3");
  EXPECT_EQ(live->Title, "Tavrel — " + live->Status);
  EXPECT_EQ(live->Icon, "active");
}

TEST(TrayState, DropsAnOlderRevisionArrivingLate) {
  TrayState tray(English(), true);
  ASSERT_TRUE(tray.Observe(Live(5)).has_value());
  SnapshotFacts old;
  // Revision 4 comes after 5. Had these default facts been applied, the icon would have turned to
  // "disconnected", so the two checks on Menu() show that nothing was kept from them.
  old.Revision = 4;
  EXPECT_FALSE(tray.Observe(old).has_value());
  EXPECT_EQ(tray.Menu().Icon, "active");
  EXPECT_EQ(tray.Menu().Status, "Connected · Repositories: 2 · Locks: 3");
}

TEST(TrayState, AnnouncementsItemFollowsTheUnreadCount) {
  TrayState tray(English(), true);
  SnapshotFacts f = Live(1);
  f.UnreadNotices = 3;
  std::optional<MenuState> unread = tray.Observe(f);
  ASSERT_TRUE(unread.has_value());
  EXPECT_TRUE(unread->AnnouncementsVisible);
  // The count is appended to the label by the tray, as the text in the table has no mark for it.
  // At zero unread the suffix goes and the item is hidden.
  EXPECT_EQ(unread->Announcements, "Open announcements (3)");
  EXPECT_TRUE(unread->Status.starts_with("Announcements to review: 3 · ")) << unread->Status;
  f.Revision = 2;
  f.UnreadNotices = 0;
  std::optional<MenuState> read = tray.Observe(f);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->AnnouncementsVisible);
  EXPECT_EQ(read->Announcements, "Open announcements");
}

TEST(TrayState, GestureItemsFollowTheSnapshotOnlyWhenGesturesExist) {
  struct Case {
    std::string name;
    // Tells which gesture kinds are served. An item needs its kind served here, and restart, quit
    // and the time machine also need a capability in the Snapshot.
    std::function<bool(std::string_view)> served;
    std::function<void(SnapshotFacts&)> edit;
    bool activate, time_machine, restart, quit;
  };
  const auto every = [](std::string_view) { return true; };
  const auto none = [](std::string_view) { return false; };
  const auto history = [](std::string_view kind) { return kind == "browse_history"; };
  // In the first row the Snapshot allows restart and shutdown, but only browse_history is served,
  // so those items stay hidden. Activate follows the served kinds alone: it stays visible on the
  // stale and the disconnected Snapshot.
  const Case cases[] = {
      {"only the time machine served", history, [](SnapshotFacts& f) { f.Capabilities.push_back("repo.history"); },
       false, true, false, false},
      {"live with both capabilities", every, [](SnapshotFacts&) {}, true, false, true, true},
      {"stale", every, [](SnapshotFacts& f) { f.Stale = true; }, true, false, false, false},
      {"history while disconnected", every,
       [](SnapshotFacts& f) {
         // Browsing history needs no session, so the time machine stays visible, while restart is
         // hidden although its capability is listed.
         f.Connected = false;
         f.Capabilities = {"repo.history", "system.restart"};
       },
       true, true, false, false},
      {"no gestures yet: all four hidden", none, [](SnapshotFacts& f) { f.Capabilities.push_back("repo.history"); },
       false, false, false, false},
  };
  for (const Case& c : cases) {
    // A new tray for each case, since every case observes revision 1 and must not inherit the
    // previous menu.
    TrayState tray(English(), c.served);
    SnapshotFacts f = Live(1);
    c.edit(f);
    ASSERT_TRUE(tray.Observe(f).has_value()) << c.name;
    const MenuState m = tray.Menu();
    EXPECT_EQ(m.ActivateVisible, c.activate) << c.name;
    EXPECT_EQ(m.TimeMachineVisible, c.time_machine) << c.name;
    EXPECT_EQ(m.RestartVisible, c.restart) << c.name;
    EXPECT_EQ(m.QuitVisible, c.quit) << c.name;
    // The product submenu shows as soon as one of its two entries does, so it never opens empty.
    EXPECT_EQ(m.ProductVisible, c.restart || c.quit) << c.name;
  }
}

TEST(TrayState, UnknownIconStateKeepsTheIcon) {
  TrayState tray(English(), false);
  ASSERT_TRUE(tray.Observe(Live(1)).has_value());
  SnapshotFacts odd = Live(2);
  odd.IconState = "sparkling";
  // Only the icon matters here, so whether this observation reports a changed menu is left open.
  static_cast<void>(tray.Observe(odd));
  EXPECT_EQ(tray.Menu().Icon, "active");
  SnapshotFacts none = Live(3);
  none.IconState = "";
  ASSERT_TRUE(tray.Observe(none).has_value());
  EXPECT_EQ(tray.Menu().Icon, "disconnected");
}

TEST(TrayState, ALanguageChangeRelabelsAndRewordsTheLastSnapshot) {
  TrayState tray(English(), false);
  // New texts reword the starting line too, although no Snapshot has been observed.
  std::optional<MenuState> before = tray.SetTexts(Polish());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Status, "Tavrel · uruchamianie") << "no Snapshot yet: still starting";
  ASSERT_TRUE(tray.SetTexts(English()).has_value());
  ASSERT_TRUE(tray.Observe(Live(1)).has_value());
  // No new Snapshot is needed: the tray rewords the facts of the last one, so 2 repositories and 3
  // locks reappear in Polish.
  std::optional<MenuState> polish = tray.SetTexts(Polish());
  ASSERT_TRUE(polish.has_value());
  EXPECT_EQ(polish->Show, "Pokaż panel");
  EXPECT_EQ(polish->Status, "Połączono · Repozytoria: 2 · Blokady: 3");
  EXPECT_EQ(polish->Title, "Tavrel — " + polish->Status);
  EXPECT_EQ(polish->Refresh, "[tray.refresh]") << "a key without a text shows as the key";
  EXPECT_EQ(polish->Icon, "active");
  // Polish() builds a new object on each call, so it is the resulting menu that counts as
  // unchanged, not the pointer.
  EXPECT_FALSE(tray.SetTexts(Polish()).has_value()) << "the same texts again change nothing";
}

}  // namespace
}  // namespace tavrel::tray
