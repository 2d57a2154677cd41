// alerts_e2e_test.cpp: a server alert on the whole road with real processes:
// the user's server (tavrel-server on loopback) raises an incident for the
// realm of an enrolled daemon with its admin command, the daemon reads the
// realm's mailbox and lists the incident among its notices, the user's read
// mark survives a restart of the daemon, and a new version of the incident
// is unread again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kServerID;
using ::tavrel::testing::ReadFile;

// A daemon reads the mailbox as soon as it starts, and these daemons read it
// again two seconds after a read that succeeded (the test setting), not a
// minute. A read has 20 seconds, which a loaded machine running sanitized
// programs can overrun; each failure doubles the wait up to five minutes,
// so every limit leaves room for a few failed reads.
const std::string kReadIntervalEnv = "TAVREL_TEST_ALERT_READ_INTERVAL=2s";
constexpr auto kFirstNoticeLimit = 660s;
constexpr auto kNextReadLimit = 660s;
constexpr auto kRestartReadLimit = 660s;

namespace fs = std::filesystem;
namespace cv1 = contract::v1;

class AlertsEndToEnd : public DaemonEndToEnd {
 protected:
  // The realm the server gave this installation's client.
  std::string Realm() {
    auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    const std::string client = ClientID();
    for (const auto& c : (*v)["clients"]) {
      if (c.value("client_id", "") == client) return c.value("realm_id", "");
    }
    return "";
  }

  // The incident's identifier and version from the admin command.
  std::pair<std::string, std::string> Raise(const std::string& realm, const std::string& status,
                                            const std::string& text) {
    const std::string out = server_.Admin("alert", {realm, "maintenance", "warning", status, text});
    const auto words = base::SplitAt(out, " ");
    EXPECT_EQ(words.size(), 3u) << out;
    if (words.size() != 3) return {};
    return {std::string(words[0]), std::string(words[1])};
  }

  std::vector<cv1::Notice> Notices() {
    auto listed = CallFor<cv1::NoticeListResult>("notice.list", "{}");
    if (!listed || !listed->Notices) return {};
    return *listed->Notices;
  }
  std::optional<cv1::Notice> Notice(const std::string& id) {
    for (auto& n : Notices()) {
      if (n.ID == id) return n;
    }
    return std::nullopt;
  }
};

TEST_F(AlertsEndToEnd, ServerAlertIsListedAndItsReadMarkSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kReadIntervalEnv}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::string realm = Realm();
  ASSERT_FALSE(realm.empty());

  const auto raised = Raise(realm, "active", "Przerwa serwisowa o 22:00");
  const std::string incident = raised.first;
  ASSERT_EQ(raised.second, "1");
  // The first read after enrolment found no mailbox and waits; a new start
  // reads at once.
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kReadIntervalEnv}));
  std::string id;
  std::optional<cv1::Notice> seen;
  ASSERT_TRUE(Eventually(
      "the incident is listed", kFirstNoticeLimit,
      [&] {
        for (auto& n : Notices()) {
          if (n.Source == "server" && n.ID.ends_with(":" + incident + ":1")) seen = n;
        }
        return seen.has_value() && !seen->Stale;
      },
      1s));
  id = seen->ID;
  EXPECT_TRUE(id.starts_with(std::string("server-alert:") + kServerID + ":")) << id;
  EXPECT_EQ(seen->ServerID, kServerID);
  EXPECT_EQ(seen->Title, "Przerwa serwisowa o 22:00");
  EXPECT_EQ(seen->Severity, "warning");
  EXPECT_EQ(seen->Status, "active");
  EXPECT_FALSE(seen->Acked);

  auto acked = Call("notice.ack", std::string(R"({"notice_id":")") + id + "\"}");
  ASSERT_TRUE(acked.has_value()) << last_;
  auto after = Notice(id);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Acked);

  // The inbox beside the cached client view is owner-only.
  std::optional<fs::path> inbox;
  for (const auto& e : fs::recursive_directory_iterator(ProfileRoot())) {
    if (e.path().filename() == "alerts-" + realm + ".json") inbox = e.path();
  }
  ASSERT_TRUE(inbox.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(inbox->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartDaemon({kReadIntervalEnv}));
  ASSERT_TRUE(Eventually(
      "the restarted daemon lists the incident read and fresh", kRestartReadLimit,
      [&] {
        auto n = Notice(id);
        return n && n->Acked && !n->Stale;
      },
      1s));

  // A new version is a new notice, unread; the old one is gone.
  const auto second = Raise(realm, "active", "Przerwa serwisowa o 23:00");
  EXPECT_EQ(second.first, incident);
  ASSERT_EQ(second.second, "2");
  const std::string id2 = id.substr(0, id.size() - 1) + "2";
  ASSERT_TRUE(Eventually(
      "the new version is listed", kNextReadLimit, [&] { return Notice(id2).has_value(); }, 1s));
  auto bumped = Notice(id2);
  EXPECT_FALSE(bumped->Acked);
  EXPECT_EQ(bumped->Title, "Przerwa serwisowa o 23:00");
  EXPECT_FALSE(Notice(id).has_value());

  // Cleared: resolved, and so read without an acknowledgement.
  const auto third = Raise(realm, "resolved", "Przerwa serwisowa o 23:00");
  ASSERT_EQ(third.second, "3");
  const std::string id3 = id.substr(0, id.size() - 1) + "3";
  ASSERT_TRUE(Eventually(
      "the cleared incident is listed read", kNextReadLimit,
      [&] {
        auto n = Notice(id3);
        return n && n->Status == "resolved" && n->Acked;
      },
      1s));
}

}  // namespace
}  // namespace tavrel::cmd
