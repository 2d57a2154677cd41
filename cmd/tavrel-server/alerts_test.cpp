/*
 * Raises alerts through the admin command line and then checks what reached the mailbox, by
 * svnlook on disk and by Subversion clients over the tunnel. The fixture registers one client in
 * each of two realms, so the same URL can be tried by a member and by an outsider. The remaining
 * tests cover refusals, which must leave no mailbox, and the clash between the mailboxes' folder
 * and a hosted repository of the same name, in both orders.
 */
#include "cmd/tavrel-server/alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/test_support.hpp"
#include "pkg/alertchannel/alertchannel.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// In canonical lower-case form. The refusal test passes the same identifier in upper case, which
// must not count as this realm.
constexpr char kRealm[] = "3c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
constexpr char kOtherRealm[] = "7d8e9f00-1a2b-4c3d-9e4f-5a6b7c8d9e0f";

class AlertsTest : public test::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    member_ = test::MakeKey(tmp_.path(), "member");
    outsider_ = test::MakeKey(tmp_.path(), "outsider");
    ASSERT_TRUE(state_->AddClient(test::kClient, member_.public_line, kRealm).has_value());
    ASSERT_TRUE(state_->AddClient(test::kOther, outsider_.public_line, kOtherRealm).has_value());
  }

  // The admin command's output split into its words.
  std::vector<std::string> Raise(const std::string& key, const std::string& severity, const std::string& status,
                                 const std::string& text) {
    // Goes through the command line and not RaiseAlert, so the printed form is tested too: the
    // incident's identifier, its version and the generation.
    auto r = test::Server({"alert", state_->dir().string(), kRealm, key, severity, status, text});
    EXPECT_TRUE(r.has_value());
    // An empty result makes the callers' size checks fail, where going on would read words that
    // are not there.
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    std::vector<std::string> words;
    for (auto w : base::SplitAt(r->out, " \n")) words.emplace_back(w);
    EXPECT_EQ(words.size(), 3u) << r->out;
    return words;
  }

  fs::path Mailbox() const { return AlertMailbox(*state_, kRealm); }

  alertchannel::Snapshot Committed() {
    // Without a revision svnlook reads the youngest one. Decoding against the realm also checks
    // that the snapshot names the right one.
    auto text = svntest::RunCommandOk({"svnlook", "cat", Mailbox().string(), "snapshot.json"});
    EXPECT_TRUE(text.has_value());
    alertchannel::Decoded d = alertchannel::Decode(text ? text->out : "", kRealm);
    EXPECT_TRUE(d.status) << d.status.error().Message();
    return d.snapshot.value_or(alertchannel::Snapshot{});
  }

  test::KeyPair member_;
  test::KeyPair outsider_;
};

TEST_F(AlertsTest, RaiseUpdateAndClearCommitOneGenerationEach) {
  const auto first = Raise("disk.space", "warning", "active", "Dysk prawie pełny");
  ASSERT_EQ(first.size(), 3u);
  // The first raise of a new mailbox gives version 1 and generation 1, stored as revision 1.
  EXPECT_EQ(first[1], "1");
  EXPECT_EQ(first[2], "1");
  EXPECT_EQ(test::SvnYoungest(Mailbox()), 1);
  alertchannel::Snapshot s = Committed();
  EXPECT_EQ(s.RealmID, kRealm);
  EXPECT_EQ(s.Generation, 1);
  ASSERT_EQ(s.Incidents.size(), 1u);
  EXPECT_EQ(s.Incidents[0].ID, first[0]);
  EXPECT_EQ(s.Incidents[0].Key, "disk.space");
  EXPECT_EQ(s.Incidents[0].Text, "Dysk prawie pełny");
  const std::string epoch = s.Epoch;
  const auto first_seen = s.Incidents[0].FirstSeen;

  // The same incident again changes nothing and commits nothing.
  const auto same = Raise("disk.space", "warning", "active", "Dysk prawie pełny");
  // Same identifier and version, with generation 0 as the sign that nothing was committed; the
  // youngest revision therefore stays at 1.
  EXPECT_EQ(same, (std::vector<std::string>{first[0], "1", "0"}));
  EXPECT_EQ(test::SvnYoungest(Mailbox()), 1);

  const auto worse = Raise("disk.space", "error", "active", "Dysk pełny");
  // One changed incident moves both counters. The next raise has a new key, so it gets its own
  // identifier, while the generation goes on to 3 because it belongs to the whole snapshot.
  EXPECT_EQ(worse, (std::vector<std::string>{first[0], "2", "2"}));
  const auto other = Raise("backup.late", "info", "active", "Kopia spóźniona");
  ASSERT_EQ(other.size(), 3u);
  EXPECT_NE(other[0], first[0]);
  EXPECT_EQ(other[2], "3");
  const auto cleared = Raise("disk.space", "error", "resolved", "Dysk pełny");
  // Clearing is an ordinary change: this is the third version of the incident but the fourth
  // commit of the mailbox.
  EXPECT_EQ(cleared, (std::vector<std::string>{first[0], "3", "4"}));

  s = Committed();
  // Four commits from five raises, since the repeated one added none.
  EXPECT_EQ(test::SvnYoungest(Mailbox()), 4);
  EXPECT_EQ(s.Epoch, epoch);
  EXPECT_EQ(s.Generation, 4);
  ASSERT_EQ(s.Incidents.size(), 2u);
  // Incidents keep the order in which they were first raised, because a change is made in place.
  // That is why disk.space is still at index 0.
  EXPECT_EQ(s.Incidents[0].Status, "resolved");
  EXPECT_EQ(s.Incidents[0].Version, 3);
  EXPECT_EQ(s.Incidents[0].FirstSeen->time, first_seen->time);
  // Not strictly greater, as two raises may read the same clock value.
  EXPECT_GE(s.Incidents[0].ChangedAt->time, first_seen->time);
  EXPECT_EQ(s.Incidents[1].Key, "backup.late");
  auto log = svntest::RunCommandOk({"svnlook", "log", "-r", "4", Mailbox().string()});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(base::TrimSpace(log->out), "Tavrel alert snapshot, generation 4");
}

TEST_F(AlertsTest, OnlyTheRealmsClientsReadTheMailbox) {
  ASSERT_EQ(Raise("disk.space", "warning", "active", "Dysk prawie pełny").size(), 3u);
  const std::string url = std::string("svn+ssh://localhost/alerts/") + kRealm + "/snapshot.json";
  auto member = Svn(member_, {"cat", url});
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->exit_code, 0) << member->err;
  EXPECT_THAT(member->out, HasSubstr("\"schema\": \"tavrel.alert-channel/v1\""));
  auto outsider = Svn(outsider_, {"cat", url});
  ASSERT_TRUE(outsider.has_value());
  EXPECT_NE(outsider->exit_code, 0);
  // Membership gives read access only, so even the realm's own client must fail to add a
  // directory.
  auto write = Svn(member_, {"mkdir", "-m", "x", std::string("svn+ssh://localhost/alerts/") + kRealm + "/x"});
  ASSERT_TRUE(write.has_value());
  EXPECT_NE(write->exit_code, 0);
}

TEST_F(AlertsTest, RefusedRaisesCommitNothing) {
  const std::string st = state_->dir().string();
  // Exit status 2 means that the command line had the wrong shape, and 1 that the raise was
  // refused. The last two rows fail only when the finished snapshot is validated, which happens
  // after the lock is taken and the incident is built.
  test::ExpectAdminAnswers({
      {{"alert", st, kRealm, "k", "warning", "active"}, 2, "alert takes STATE REALM_ID KEY"},
      {{"alert", st, "9f9f9f9f-1111-4222-8333-444455556666", "k", "info", "active", "t"}, 1, "has no client here"},
      {{"alert", st, "3C9D0E1F-2A3B-4C4D-8E5F-6A7B8C9D0E1F", "k", "info", "active", "t"}, 1, "is invalid"},
      {{"alert", st, kRealm, "k", "critical", "active", "t"}, 1, "severity \"critical\" is invalid"},
      {{"alert", st, kRealm, "k", "info", "Active", "t"}, 1, "status \"Active\" is invalid"},
      {{"alert", st, kRealm, "k", "info", "active", "two\nlines"}, 1, "invalid alert incident"},
      {{"alert", st, kRealm, "no/slash", "info", "active", "t"}, 1, "invalid alert incident"},
  });
  // Holds because the mailbox is made after validation; making it earlier would leave an empty
  // repository here.
  EXPECT_FALSE(fs::exists(Mailbox()));
}

TEST_F(AlertsTest, AHostedRepositoryNamedLikeTheMailboxesKeepsThemOut) {
  ASSERT_TRUE(state_->CreateRepository("alerts").has_value());
  test::ExpectAdminAnswers(
      {{{"alert", state_->dir().string(), kRealm, "k", "info", "active", "t"}, 1, "a hosted repository holds"}});
}

TEST_F(AlertsTest, TheMailboxesFolderKeepsARepositoryOfItsNameOut) {
  ASSERT_EQ(Raise("disk.space", "warning", "active", "Dysk prawie pełny").size(), 3u);
  // The raise has already made the folder under the repositories root, so the name is taken
  // although no hosted repository bears it.
  auto created = state_->CreateRepository("alerts");
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("already exists"));
}

}  // namespace
}  // namespace tavrel::server
