// The tray's title text and its alert policies over tables of Snapshot facts.
#include "internal/gui/tray/alerts.hpp"

#include <gtest/gtest.h>

namespace tavrel::tray {
namespace {

// AlertTexts texts of the keys read here, filled as the host fills them;
// another key reads "[key]".
class AlertTexts : public Texts {
 public:
  std::string Localize(std::string_view key, const TextParams& params) const override {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"tray.more", "… (more in panel)"},
        {"tray.moreReasons", "and {count} more — details in panel"},
        {"tray.cause.conflicts", "conflicts to resolve"},
        {"tray.cause.paused", "paused"},
        {"tray.cause.daemon_offline", "no connection to the local client"},
        {"tray.cause.unknown", "check status in the panel"},
        {"notification.announcement.title", "New announcement"},
        {"notification.intent.title", "Tavrel — your decision is needed"},
        {"notification.intent.body", "{name}: upload paused. Open the Tavrel panel and choose “Resolve changes”."},
        {"notification.grant.title", "A repository was shared with you"},
        {"notification.grant.body", "“{name}” on {server} · {access}"},
        {"notification.grantAccess.title", "Your access changed"},
        {"notification.grantAccess.body", "“{name}” on {server} · now: {access}"},
        {"access.rw", "read and write"},
        {"access.r", "read only"},
        {"notification.received.title", "Tavrel — changes received from the server"},
        {"notification.received.body", "{name} · r{revision} — {files}"},
        {"notification.received.bodyMore", "{name} · r{revision} — {files} and {count} more"},
    };
    auto it = table.find(key);
    if (it == table.end()) return "[" + std::string(key) + "]";
    std::string text = it->second;
    for (const auto& [name, value] : params) {
      const std::string mark = "{" + name + "}";
      // The search goes on behind the inserted value, so a value that itself contains "{name}" is
      // not filled again and the loop ends.
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }
};

// Counts from the UTF-8 lead bytes instead of through the code under test. Continuation bytes add
// nothing, and a lead byte from 0xF0 on starts a four-byte sequence, which is two units. It
// expects valid UTF-8.
size_t Utf16Units(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The smallest Snapshot the policies accept as live; the helpers below add their facts to it or
// make it not live.
SnapshotFacts LiveFacts() {
  SnapshotFacts f;
  f.Revision = 1;
  f.Connected = true;
  return f;
}

TEST(TrayTooltip, ReasonsByRepositoryThenTheStatusLine) {
  const AlertTexts en;
  struct Case {
    std::string name;
    std::vector<RepoFacts> repos;
    std::vector<CauseFacts> causes;
    std::string want;
  };
  const std::string status = "Connected · Repositories: 2 · Locks: 0";
  // A cause is written as server ID, repository ID and reason. In the long-name case 10 + 10 + 30
  // = 50 code points are over 40, so 39 remain: both runs of ten and 19 of the b's, followed by
  // the ellipsis.
  const Case cases[] = {
      {"no cause", {}, {}, "Tavrel — " + status},
      {"a cause without a repository",
       {},
       {{"", "", "daemon_offline"}},
       "Tavrel — no connection to the local client\n" + status},
      {"the name, and an unknown reason",
       {{.ID = "r1", .ServerID = "s1", .DisplayName = "Docs"}},
       {{"s1", "r1", "state_unknown"}},
       "Tavrel — Docs: check status in the panel\n" + status},
      {"the repository of another server is not it",
       {{.ID = "r1", .ServerID = "s2", .DisplayName = "Docs"}},
       {{"s1", "r1", "paused"}},
       "Tavrel — paused\n" + status},
      {"a blank display name gives the ID",
       {{.ID = "r1", .ServerID = "s1", .DisplayName = "  "}},
       {{"s1", "r1", "paused"}},
       "Tavrel — r1: paused\n" + status},
      {"control characters and runs of white space become one blank",
       {{.ID = "r1", .ServerID = "s1", .DisplayName = "  My\tbig\r\n  project\u2028x "}},
       {{"s1", "r1", "paused"}},
       "Tavrel — My big project x: paused\n" + status},
      {"a long name keeps 39 characters",
       {{.ID = "r1", .ServerID = "s1", .DisplayName = std::string(10, 'a') + "ąąąąąąąąąą" + std::string(30, 'b')}},
       {{"s1", "r1", "paused"}},
       "Tavrel — " + std::string(10, 'a') + "ąąąąąąąąąą" + std::string(19, 'b') + "…: paused\n" + status},
      {"lines sorted, joined",
       {{.ID = "r1", .ServerID = "s", .DisplayName = "Zeta"}, {.ID = "r2", .ServerID = "s", .DisplayName = "Alpha"}},
       {{"s", "r1", "paused"}, {"s", "r2", "conflicts"}},
       "Tavrel — Alpha: conflicts to resolve; Zeta: paused\n" + status},
  };
  for (const Case& c : cases) {
    SnapshotFacts f = LiveFacts();
    f.Repos = c.repos;
    f.IconCauses = c.causes;
    EXPECT_EQ(TrayTooltip(status, en, f), c.want) << c.name;
  }
}

TEST(TrayTooltip, FiveReasonsShowThreeAndTheRestCountedThenCut) {
  const AlertTexts en;
  SnapshotFacts f = LiveFacts();
  // The names come unsorted, so the expected a, b, c also shows that sorting happens before the
  // cut to three.
  for (const char* n : {"e", "b", "d", "a", "c"}) {
    f.Repos.push_back({.ID = n, .ServerID = "s", .DisplayName = std::string("repo-") + n});
    f.IconCauses.push_back({"s", n, "paused"});
  }
  const std::string lines = "Tavrel — repo-a: paused; repo-b: paused; repo-c: paused; and 2 more — details in panel\n";
  EXPECT_EQ(TrayTooltip("Connected", en, f), lines + "Connected");
  // The reasons with their line break take 87 units, so 100 more make 187, over the limit of 127.
  // Of these 110 stay, 23 of them from the status, and the suffix fills the remaining 17.
  const std::string cut = TrayTooltip(std::string(100, 's'), en, f);
  EXPECT_TRUE(cut.starts_with(lines)) << cut;
  EXPECT_TRUE(cut.ends_with("… (more in panel)")) << cut;
  // Exactly the limit, because each character near the cut is one unit wide and none has to be
  // dropped whole.
  EXPECT_EQ(Utf16Units(cut), kTrayHintLimit);
}

TEST(LimitTrayHint, CutsWholeCodePointsInUtf16Units) {
  const AlertTexts en;
  const std::string suffix = "… (more in panel)";  // 17 units
  const std::string astral = "\U0001F600";         // 2 units
  struct Case {
    std::string name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // A cut at 127 leaves 127 - 17 = 110 units for the text. After 109 x's the two-unit character
  // would need unit 111 and is dropped, giving 126 in all; after 108 it ends exactly at 110 and
  // stays.
  const Case cases[] = {
      {"at the limit", std::string(127, 'x'), 127, std::string(127, 'x')},
      {"one over", std::string(128, 'x'), 127, std::string(110, 'x') + suffix},
      {"a character outside the basic plane is not split", std::string(109, 'x') + astral + std::string(20, 'y'), 127,
       std::string(109, 'x') + suffix},
      {"it counts two", std::string(108, 'x') + astral + std::string(20, 'y'), 127,
       std::string(108, 'x') + astral + suffix},
      {"a limit below the suffix's length: a bare prefix", "abcdefghijklmnopqrstuvwxyz", 5, "abcde"},
      {"limit 0", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string got = LimitTrayHint(c.text, c.limit, en);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(Utf16Units(got), c.limit) << c.name;
  }
}

// One step of a policy's life: the Snapshot's facts and the bodies (or
// IDs) told.
template <typename Policy>
void Steps(Policy& policy, const std::vector<std::pair<SnapshotFacts, std::vector<std::string>>>& steps,
           std::string_view field) {
  // The policy is taken by reference, so its memory carries over from step to step and on to the
  // checks a test makes after the call.
  const AlertTexts en;
  int n = 0;
  for (const auto& [facts, want] : steps) {
    std::vector<std::string> got;
    for (const platform::Notification& x : policy.Observe(en, facts)) got.push_back(field == "id" ? x.id : x.body);
    // Comparing whole vectors also checks the number of notifications and their order; an empty
    // list means that the step must stay silent.
    EXPECT_EQ(got, want) << "step " << n;
    ++n;
  }
}

// Not live means stale but still connected here, whereas Received below drops the connection
// instead, so both conditions of a live Snapshot get tested.
SnapshotFacts WithNotices(std::vector<NoticeFacts> notices, bool live = true) {
  SnapshotFacts f = LiveFacts();
  f.Stale = !live;
  f.Repos = {{.ID = "r1", .ServerID = "s1", .DisplayName = "Docs"}};
  f.Notices = std::move(notices);
  return f;
}

TEST(AnnouncementAlertPolicy, NewUnreadNoticesOnceAfterTheBaseline) {
  const NoticeFacts old{.ID = "n0", .Source = "local", .Title = "Old"};
  const NoticeFacts server{.ID = "n1", .ServerID = "s1", .Source = "server", .RepoID = "r1", .Title = "Maintenance"};
  NoticeFacts stale = server;
  stale.ID = "n2";
  stale.Stale = true;
  stale.RepoID = "";
  // The same notice n2, no longer stale; having the same ID, it could not be told if its stale
  // form had been remembered.
  NoticeFacts fresh = stale;
  fresh.Stale = false;
  const NoticeFacts acked{.ID = "n3", .Source = "local", .Title = "Read", .Acked = true};
  const NoticeFacts local{.ID = "n4", .Source = "local", .RepoID = "gone", .Title = "Hello"};
  AnnouncementAlertPolicy policy;
  // In the third step n2 is passed over unremembered, n3 is remembered in silence, and n4 gets no
  // prefix because its repository "gone" is not listed. The fourth step is not live and must leave
  // n2 unremembered, or the fifth would have nothing to tell.
  Steps(policy,
        {
            {WithNotices({old}, false), {}},  // not live: no baseline yet
            {WithNotices({old}), {}},         // the baseline
            {WithNotices({old, server, stale, acked, local}), {"Docs — s1 — Maintenance", "Hello"}},
            {WithNotices({old, server, fresh, acked, local}, false), {}},
            {WithNotices({old, server, fresh, acked, local}), {"s1 — Maintenance"}},
            {WithNotices({old, server, fresh, acked, local}), {}},
        },
        "body");
  EXPECT_TRUE(policy.Initialized);
  const AlertTexts en;
  // Initialized stays true, so the next Snapshot is told in full instead of being taken as a new
  // baseline.
  policy.Seen.clear();
  const platform::Notification n = policy.Observe(en, WithNotices({local})).at(0);
  EXPECT_EQ(n.id, "announcement.n4");
  EXPECT_EQ(n.group, "announcement.n4");
  EXPECT_EQ(n.title, "New announcement");
  EXPECT_EQ(n.urgency, "critical");
}

// All three repositories are listed in each Snapshot, and ids only selects those that wait. A wait
// thus ends by its flag, not by the repository disappearing. The empty display name of c makes the
// message fall back to the ID.
SnapshotFacts Waiting(std::vector<std::string> ids, bool live = true) {
  SnapshotFacts f = LiveFacts();
  f.Stale = !live;
  for (const std::string id : {"a", "b", "c"}) {
    const bool waits = std::find(ids.begin(), ids.end(), id) != ids.end();
    f.Repos.push_back(
        {.ID = id, .ServerID = "s", .DisplayName = id == "c" ? "" : "Repo " + id, .IntentResolutionRequired = waits});
  }
  return f;
}

TEST(IntentAlertPolicy, EveryWaitThatStartsStartUpIncluded) {
  IntentAlertPolicy policy;
  // The third step would forget a if it were not ignored. The fourth is live and does forget it
  // while telling only c, which is why a is due once more in the fifth.
  Steps(policy,
        {
            {Waiting({"a"}), {"intent.s:a"}},  // already waiting at start-up
            {Waiting({"a", "b"}), {"intent.s:b"}},
            {Waiting({"b"}, false), {}},  // not live: a still counts as waiting
            {Waiting({"b", "c"}), {"intent.s:c"}},
            {Waiting({"a", "b", "c"}), {"intent.s:a"}},  // a waits anew
        },
        "id");
  const AlertTexts en;
  // Without remembered waits c counts as starting to wait, so the full notification can be
  // checked.
  policy.Active.clear();
  const platform::Notification n = policy.Observe(en, Waiting({"c"})).at(0);
  EXPECT_EQ(n.title, "Tavrel — your decision is needed");
  EXPECT_EQ(n.body, "c: upload paused. Open the Tavrel panel and choose “Resolve changes”.");
  EXPECT_EQ(n.group, "intent.s:c");
  EXPECT_EQ(n.urgency, "critical");
}

// The servers cover the fallbacks of the name: s1 has an empty display name and shows its alias
// "acme", while s2 has a blank one and no alias and shows its ID.
SnapshotFacts Grants(std::vector<RepoFacts> repos) {
  SnapshotFacts f = LiveFacts();
  f.Servers = {{.ID = "s1", .DisplayName = "", .RealmAlias = "acme"}, {.ID = "s2", .DisplayName = " "}};
  f.Repos = std::move(repos);
  return f;
}

TEST(GrantAlertPolicy, NewGrantsAndAccessChangesAfterTheBaseline) {
  const RepoFacts docs{.ID = "r1", .ServerID = "s1", .DisplayName = "Docs", .Ownership = "guest", .Access = "r"};
  RepoFacts docs_rw = docs;
  docs_rw.Access = "rw";
  const RepoFacts art{.ID = "r2", .ServerID = "s2", .DisplayName = "", .Ownership = "guest", .Access = "rw"};
  const RepoFacts owned{.ID = "r3", .ServerID = "s1", .Ownership = "owner", .Access = "rw"};
  // The copies of art differ from it in the ID and in the one field that should keep them silent.
  RepoFacts purposed = art;
  purposed.ID = "r4";
  purposed.Purpose = "anchor";
  RepoFacts deleted = art;
  deleted.ID = "r5";
  deleted.ServerDeleted = true;
  GrantAlertPolicy policy;
  // Of the four repositories added in the second step only art passes the filter, and its empty
  // display name shows as r2. The fourth step tells nothing but drops the key of docs, so the
  // fifth reports a new grant and not a change from "rw" to "r".
  Steps(policy,
        {
            {Grants({docs}), {}},  // the baseline
            {Grants({docs, art, owned, purposed, deleted}), {"“r2” on s2 · read and write"}},
            {Grants({docs_rw, art}), {"“Docs” on acme · now: read and write"}},
            {Grants({art}), {}},
            {Grants({docs, art}), {"“Docs” on acme · read only"}},  // a grant that returns is new again
        },
        "body");
  const AlertTexts en;
  // Initialized remains true, so docs is told as a new grant rather than taken as the baseline.
  policy.Access.clear();
  const Notifications n = policy.Observe(en, Grants({docs}));
  ASSERT_EQ(n.size(), 1U);
  EXPECT_EQ(n[0].title, "A repository was shared with you");
  EXPECT_EQ(n[0].id, "grant.s1:r1");
  EXPECT_EQ(n[0].urgency, "normal");
  // The last Observe stored "r" for this key. Another value makes the same facts look like a
  // changed access.
  policy.Access["s1:r1"] = "rw";
  EXPECT_EQ(policy.Observe(en, Grants({docs})).at(0).title, "Your access changed");
}

// The padded name of r1 must appear trimmed, and the blank one of r2 must give way to the ID.
SnapshotFacts Received(std::vector<ActivityFacts> activity, bool live = true) {
  SnapshotFacts f = LiveFacts();
  f.Connected = live;
  f.Repos = {{.ID = "r1", .DisplayName = "  Docs "}, {.ID = "r2", .DisplayName = " "}};
  f.Activity = std::move(activity);
  return f;
}

TEST(ReceivedAlertPolicy, OneNotificationPerRepositoryAndRevision) {
  const ActivityFacts r1a{.RepoID = "r1", .Path = "dir/a.txt", .Stage = "received", .Revision = 7};
  const ActivityFacts r1b{.RepoID = "r1", .Path = "b.txt", .Stage = "received", .Revision = 7};
  const ActivityFacts sent{.RepoID = "r1", .Path = "c.txt", .Stage = "published", .Revision = 8};
  const ActivityFacts none{.RepoID = "r1", .Path = "d.txt", .Stage = "received", .Revision = 0};
  std::vector<ActivityFacts> four;
  for (const char* p : {"x/1", "x/2", "3", "4"})
    four.push_back({.RepoID = "r2", .Path = p, .Stage = "received", .Revision = 9});
  ReceivedAlertPolicy policy;
  // In the third step b.txt joins revision 7, which the baseline already holds, so it stays
  // silent; c.txt has another stage and d.txt revision 0, so neither forms a group. The four files
  // of revision 9 give one notification that names three, without their directories, and counts 1
  // more.
  Steps(policy,
        {
            {Received({r1a}, false), {}},
            {Received({r1a}), {}},  // the baseline
            {Received({r1a, r1b, sent, none}), {}},
            {Received(four), {"r2 · r9 — 1, 2, 3 and 1 more"}},
            {Received(four), {}},
        },
        "body");
  // Empties the set but keeps it present, so the next Observe tells what it finds; a reset would
  // make it a baseline.
  policy.Seen->clear();
  const AlertTexts en;
  // The published file stands between the two received ones and must not split their group.
  const Notifications n = policy.Observe(en, Received({r1a, sent, r1b}));
  ASSERT_EQ(n.size(), 1U);
  EXPECT_EQ(n[0].body, "Docs · r7 — a.txt, b.txt");
  EXPECT_EQ(n[0].title, "Tavrel — changes received from the server");
  EXPECT_EQ(n[0].id, "activity.received.r1:7");
  EXPECT_EQ(n[0].group, "activity.received");
  EXPECT_EQ(n[0].urgency, "low");
}

TEST(ReceivedAlertPolicy, AFullMemoryStartsAgainWithoutTelling) {
  const AlertTexts en;
  ReceivedAlertPolicy policy;
  policy.Initialized = true;
  policy.Seen.emplace();
  // Exactly kMaxSeen keys, the smallest number at which the memory starts again.
  for (int i = 0; i < 1000; ++i) policy.Seen->insert("old:" + std::to_string(i));
  const SnapshotFacts f = Received({{.RepoID = "r1", .Path = "a", .Stage = "received", .Revision = 3}});
  EXPECT_TRUE(policy.Observe(en, f).empty());
  // The old keys are gone and the current one is remembered although it was never told.
  EXPECT_EQ(*policy.Seen, (std::set<std::string, std::less<>>{"r1:3"}));
  policy.Seen.reset();  // a memory without its set starts again as well
  EXPECT_TRUE(policy.Observe(en, f).empty());
  ASSERT_TRUE(policy.Seen.has_value());
  EXPECT_EQ(policy.Seen->size(), 1U);
}

TEST(AlertPolicies, AnnouncementsDecisionsGrantsThenReceivedFiles) {
  const AlertTexts en;
  AlertPolicies all;
  SnapshotFacts f = LiveFacts();
  // There is nothing to remember yet, so whatever appears in the next Snapshot is new to the
  // policies that keep a baseline.
  EXPECT_TRUE(all.Observe(en, f).empty());  // every baseline taken
  // One repository that is both a grant and waiting, so two policies must report it independently.
  f.Repos = {{.ID = "r1", .ServerID = "s", .Ownership = "guest", .Access = "r", .IntentResolutionRequired = true}};
  f.Activity = {{.RepoID = "r1", .Path = "a", .Stage = "received", .Revision = 2}};
  f.Notices = {{.ID = "n1", .Source = "local", .Title = "Hi"}};
  std::vector<std::string> ids;
  for (const platform::Notification& n : all.Observe(en, f)) ids.push_back(n.id);
  // The order follows the policies, not the order in which the facts were filled in above.
  EXPECT_EQ(ids, (std::vector<std::string>{"announcement.n1", "intent.s:r1", "grant.s:r1", "activity.received.r1:2"}));
}

TEST(TrayState, TheTitleCarriesTheTooltipAndTheAlertsAreAskedOnlyWithDue) {
  TrayState tray(std::make_shared<AlertTexts>(), false);
  SnapshotFacts f = LiveFacts();
  f.Repos = {{.ID = "r1", .ServerID = "s", .DisplayName = "Docs", .IntentResolutionRequired = true}};
  f.IconCauses = {{"s", "r1", "paused"}};
  // No list for notifications is passed, so the policies must not be asked. If they were, the wait
  // of r1 would already be remembered and the next call would have nothing to tell.
  std::optional<MenuState> menu = tray.Observe(f);
  ASSERT_TRUE(menu.has_value());
  EXPECT_TRUE(menu->Title.starts_with("Tavrel — Docs: paused\n")) << menu->Title;
  EXPECT_TRUE(menu->Title.ends_with(menu->Status)) << menu->Title;
  std::vector<platform::Notification> due;
  // A higher revision, so that the Snapshot is not taken for a late one.
  f.Revision = 2;
  tray.Observe(f, &due);
  ASSERT_EQ(due.size(), 1U);
  EXPECT_EQ(due[0].id, "intent.s:r1");
  f.Revision = 1;  // an older revision arriving late is dropped, alerts and all
  due.clear();
  // A wait of r2 would be news to the intent policy, so an empty list below shows that the late
  // Snapshot never reached it.
  f.Repos[0].ID = "r2";
  EXPECT_FALSE(tray.Observe(f, &due).has_value());
  EXPECT_TRUE(due.empty());
}

}  // namespace
}  // namespace tavrel::tray
