// server_detach_e2e_test.cpp: a real daemon detaches this installation from
// the user's server through its contract. The working copies are detached
// first (their files stay, their Subversion metadata goes); while the server
// is down the deactivation is refused as unreachable and the server kept;
// once the server is back it deactivates the installation there and the
// daemon forgets the server. A server whose operator takes the
// installation's key away is shown as having revoked it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using ::tavrel::testing::ReadFile;

class ServerDetachEndToEnd : public testing::daemon::DaemonEndToEnd {
 protected:
  base::Result<std::string> DetachServer() {
    cv1::ServerDetachPayload p;
    p.ServerID = kServerID;
    return Call("server.detach", cv1::Marshal(p));
  }
  bool Activated() {
    auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
    if (!st || !st->Activations) return false;
    for (const cv1::ActivationStatus& a : *st->Activations) {
      if (a.ServerID == kServerID) return true;
    }
    return false;
  }
  // The client's state in the server's registry.
  std::string ServerSideState(const std::string& client_id) const {
    auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || !v->contains("clients")) return "";
    for (const auto& c : (*v)["clients"]) {
      if (c.value("client_id", "") == client_id) return c.value("state", "");
    }
    return "";
  }
  std::vector<cv1::Detachment> Detachments() {
    auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
    if (!st) return {};
    return st->Detachments;
  }
};

TEST_F(ServerDetachEndToEnd, AStoppedServerIsKeptAndAReachableOneDeactivatesTheInstallation) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::string client = ClientID();
  Attached docs;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("notatki", {{"plan.txt", "pierwszy\n"}}, docs));
  ASSERT_EQ(ServerSideState(client), "active");

  const int port = server_.port();
  server_.Stop();
  ASSERT_FALSE(DetachServer());
  EXPECT_NE(last_.find("SERVER-1004 server.action_unreachable"), std::string::npos) << last_;
  EXPECT_TRUE(fs::exists(ProfileFile())) << "a refused detach keeps the server's profile";
  EXPECT_TRUE(Activated());
  // The working copies are settled before the server is asked: they stay
  // detached, their files kept.
  EXPECT_FALSE(fs::exists(docs.folder / ".svn"));
  EXPECT_EQ(ReadFile(docs.folder / "plan.txt"), "pierwszy\n");

  ASSERT_NO_FATAL_FAILURE(server_.Start(port));
  ASSERT_TRUE(DetachServer()) << last_ << "\n" << Logs();
  EXPECT_EQ(ServerSideState(client), "deactivated");
  EXPECT_FALSE(fs::exists(ProfileFile()));
  EXPECT_FALSE(Activated());
  EXPECT_EQ(ReadFile(docs.folder / "plan.txt"), "pierwszy\n") << "its files stay";
  EXPECT_TRUE(Eventually("the repository leaves the list", kRunLimit, [&] { return !Listed(docs.repo_id); }));

  // The user is told which server let this computer go, and which folders
  // were its.
  const std::vector<cv1::Detachment> shown = Detachments();
  ASSERT_EQ(shown.size(), 1u) << last_;
  EXPECT_EQ(shown[0].ServerID, kServerID);
  EXPECT_EQ(shown[0].Cause, "self");
  EXPECT_FALSE(shown[0].DisplayName.empty());
  EXPECT_FALSE(shown[0].At.empty());
}

// The operator of the user's server takes this installation's key away.
// The server keeps its accepted client keys in its registry and has no
// command that removes one, so the operator's edit is made on that file
// directly, with the server stopped so that no write of its own crosses
// it. The daemon's next poll finds its identity refused: it records the
// server as revoked (no detach of its own was asked), with the folders
// that were its, forgets the server's client profile, and a restart does
// not bring the server back.
TEST_F(ServerDetachEndToEnd, AServerThatRevokesTheInstallationIsShownAsRevoked) {
  ASSERT_NO_FATAL_FAILURE(EnrolFollowingEvery("2s"));
  const std::string client = ClientID();
  Attached docs;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("raporty", {{"plan.txt", "pierwszy\n"}}, docs));
  ASSERT_TRUE(Detachments().empty()) << last_;

  const int port = server_.port();
  server_.Stop();
  const fs::path registry = server_.state() / "registry.json";
  auto v = base::json::Decode(ReadFile(registry));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  bool found = false;
  for (auto& c : (*v)["clients"]) {
    if (c.value("client_id", "") != client) continue;
    c["public_key"] = "";
    found = true;
  }
  ASSERT_TRUE(found) << ReadFile(registry);
  ASSERT_TRUE(base::WriteFileAtomic(registry, base::json::Encode(*v, {.indent = 2})));
  ASSERT_NO_FATAL_FAILURE(server_.Start(port));

  std::vector<cv1::Detachment> shown;
  ASSERT_TRUE(Eventually("system.status shows the server revoked", kRunLimit,
                         [&] {
                           shown = Detachments();
                           return !shown.empty();
                         }))
      << last_ << "\n"
      << Logs();
  ASSERT_EQ(shown.size(), 1u) << last_;
  EXPECT_EQ(shown[0].ServerID, kServerID);
  EXPECT_EQ(shown[0].Cause, "revoked");
  EXPECT_FALSE(shown[0].DisplayName.empty());
  EXPECT_FALSE(shown[0].At.empty());
  EXPECT_TRUE(shown[0].ReattachedAt.empty());
  EXPECT_EQ(shown[0].WorkingCopies, std::vector<std::string>{docs.folder.string()});
  EXPECT_TRUE(Eventually("the revoked server's profile is forgotten", kRunLimit, [&] {
    return !fs::exists(ProfileFile());
  })) << Logs();
  EXPECT_EQ(ReadFile(docs.folder / "plan.txt"), "pierwszy\n") << "its files stay";

  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_FALSE(fs::exists(ProfileFile()));
  EXPECT_FALSE(Activated());
  shown = Detachments();
  ASSERT_EQ(shown.size(), 1u) << last_;
  EXPECT_EQ(shown[0].Cause, "revoked");
}

// The records a daemon finds at its start: one of a server that refused
// this installation a day ago is shown; one 49 hours old is hidden, and
// stays in the file (its server stays detached until activated again).
TEST_F(ServerDetachEndToEnd, SystemStatusShowsARevokedServerAndHidesARecordAfter48Hours) {
  const auto now = base::Clock::Real()->WallNow();
  const std::string file = R"({"schema":"tavrel.server-detachment/v1","records":[)"
                           R"({"server_id":"office","display_name":"Office","cause":"revoked","at":")" +
                           base::FormatRFC3339(now - 24h) +
                           R"(","working_copies":["/desk/reports"]},)"
                           R"({"server_id":"old-nas","cause":"forced","at":")" +
                           base::FormatRFC3339(now - 49h) + R"("}]})";
  ::tavrel::testing::WriteFile(home().state() / "server-detachments.json", file);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  const std::vector<cv1::Detachment> shown = Detachments();
  ASSERT_EQ(shown.size(), 1u) << last_;
  EXPECT_EQ(shown[0].ServerID, "office");
  EXPECT_EQ(shown[0].DisplayName, "Office");
  EXPECT_EQ(shown[0].Cause, "revoked");
  EXPECT_EQ(shown[0].WorkingCopies, std::vector<std::string>{"/desk/reports"});
  EXPECT_TRUE(shown[0].ReattachedAt.empty());

  auto stored = base::json::Decode(ReadFile(home().state() / "server-detachments.json"));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  bool hidden = false;
  for (const auto& r : (*stored)["records"]) {
    if (r.value("server_id", "") == "old-nas") hidden = r.value("hidden", false);
  }
  EXPECT_TRUE(hidden) << ReadFile(home().state() / "server-detachments.json");
}

}  // namespace
}  // namespace tavrel::cmd
