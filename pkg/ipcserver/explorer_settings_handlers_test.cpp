// The Explorer shortcut and virtual-folder preference commands over the
// daemon's dispatcher.
//
// The two services are stand-ins that record their calls and answer what
// the test says: the real ones are the anchor manager's (pkg/explorershortcut
// and the virtual-folder preference package), which need the cloud-files
// helper and a local-intent lock to refuse on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using namespace testsupport;
using ::testing::ElementsAre;

// Sends requests through the server's dispatcher to two recording services, so that a test can
// check both the answer a client gets and the exact call the service saw. The fixture puts the
// recorders into the server's slots; a test then replaces a recorder's answer, or empties a slot
// with nullptr, and asks again. Server and recorders share one fake clock that no test moves, so
// deadline minus now is the whole budget the handler gave. OptionalText keeps an absent flag apart
// from false, which is the difference between reading a setting and changing it.
std::string OptionalText(std::optional<bool> v) { return v ? base::Sprintf("%t", *v) : "absent"; }

// Keeps one text line per call, so a test compares the arguments and the order of calls in one
// ElementsAre. The clock must be the one the server uses, or the recorded budgets mean nothing.
struct RecordingShortcuts : ExplorerShortcutService {
  std::shared_ptr<base::FakeClock> clock;
  std::vector<std::string> calls;
  std::vector<base::Clock::Duration> budgets;
  // Returned for each call until a test assigns another status or a base::Fail.
  base::Result<cv1::RepoExplorerShortcutStatus> answer =
      cv1::RepoExplorerShortcutStatus{.ServerID = "s1", .RepoID = "r1", .Visible = true, .WCID = "op-7"};

  explicit RecordingShortcuts(std::shared_ptr<base::FakeClock> c) : clock(std::move(c)) {}
  base::Result<cv1::RepoExplorerShortcutStatus> ExplorerShortcut(const Ctx& ctx, const std::string& server_id,
                                                                 const std::string& repo_id,
                                                                 std::optional<bool> visible,
                                                                 const std::string& wc_id) override {
    // A call without a deadline adds nothing here, so budgets would come out shorter than calls
    // and the budget check would fail.
    if (auto d = ctx.Deadline()) budgets.push_back(*d - clock->Now());
    // The brackets make an empty working-copy id visible: a plain read is recorded as "s1 r1
    // visible=absent wc=[]".
    calls.push_back(base::Sprintf("%s %s visible=%s wc=[%s]", server_id, repo_id, OptionalText(visible), wc_id));
    return answer;
  }
  // Left out of calls, which therefore hold the command's own calls alone.
  std::optional<bool> ListedExplorerShortcut(const std::string&, const std::string&) override { return std::nullopt; }
};

struct RecordingFolders : VirtualFoldersService {
  std::shared_ptr<base::FakeClock> clock;
  std::vector<std::string> calls;
  std::vector<base::Clock::Duration> budgets;
  // The answer to a question about no particular server: ServerID stays empty and Servers carries
  // the map.
  base::Result<cv1::VirtualFoldersStatus> answer =
      cv1::VirtualFoldersStatus{.Enabled = false, .Servers = {{"s1", true}, {"s2", true}}};

  explicit RecordingFolders(std::shared_ptr<base::FakeClock> c) : clock(std::move(c)) {}
  base::Result<cv1::VirtualFoldersStatus> VirtualFolders(const Ctx& ctx, const std::string& server_id,
                                                         std::optional<bool> enabled) override {
    if (auto d = ctx.Deadline()) budgets.push_back(*d - clock->Now());
    calls.push_back(base::Sprintf("[%s] enabled=%s", server_id, OptionalText(enabled)));
    return answer;
  }
};

struct ExplorerSettings : ::testing::Test {
  tavrel::testing::TempDir tmp;
  // Declared before the server and both recorders, which are initialized from it in declaration
  // order.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Server server{tmp / "d.sock", clock};
  std::shared_ptr<RecordingShortcuts> shortcuts = std::make_shared<RecordingShortcuts>(clock);
  std::shared_ptr<RecordingFolders> folders = std::make_shared<RecordingFolders>(clock);
  // Both commands share these two bodies, since their handlers refuse through the same helpers.
  const cv1::ErrorBody invalid = ErrBody("PROTO-0001", "proto.invalid_payload", "ERROR", "NONE");
  const cv1::ErrorBody unavailable = ErrBody("HEAD-2009", "head.anchor_unavailable", "ERROR", "NONE");

  void SetUp() override {
    server.SetExplorerShortcutService(shortcuts);
    server.SetVirtualFoldersService(folders);
  }
  // The envelope's repository is set apart from the payload's, so a test can make them disagree;
  // left empty, the handler skips that comparison. The server is not started, as the dispatcher is
  // called directly.
  cv1::Response Ask(const std::string& command, const std::string& payload, const std::string& envelope_repo = "") {
    cv1::Request req = RequestOf(command, "q1", payload);
    req.repo_id = envelope_repo;
    return server.dispatchAdmitted(req);
  }
};

// With the slot empty a bad request still gets the invalid-payload answer and not "unavailable",
// which proves that the payload is checked first.
TEST_F(ExplorerSettings, ShortcutRefusesBadRequestsBeforeTheServiceIsLookedFor) {
  struct Case {
    std::string name;
    std::string payload;
    std::string envelope_repo;
  };
  // Each case breaks one condition. Both changes lack a usable working-copy id: the hide leaves it
  // out and the show sends "", and the handler treats them alike.
  const Case cases[] = {
      {"not an object", "[1]", ""},
      {"no server", R"({"repo_id":"r1"})", ""},
      {"no repository", R"({"server_id":"s1"})", ""},
      {"hide without working-copy id", R"({"server_id":"s1","repo_id":"r1","visible":false})", ""},
      {"show with an empty working-copy id", R"({"server_id":"s1","repo_id":"r1","visible":true,"wc_id":""})", ""},
      {"envelope names another repository", R"({"server_id":"s1","repo_id":"r1"})", "r2"},
      {"trailing data", R"({"server_id":"s1","repo_id":"r1"} x)", ""},
  };
  // The order matters: the pass with false comes last and leaves the slot empty for the final
  // expectation below.
  for (const bool wired : {true, false}) {
    server.SetExplorerShortcutService(wired ? shortcuts : nullptr);
    for (const auto& c : cases) {
      auto r = Ask("repo.explorer_shortcut", c.payload, c.envelope_repo);
      ASSERT_TRUE(r.error.has_value()) << c.name;
      EXPECT_EQ(*r.error, invalid) << c.name;
    }
  }
  EXPECT_TRUE(shortcuts->calls.empty());
  EXPECT_EQ(*Ask("repo.explorer_shortcut", R"({"server_id":"s1","repo_id":"r1"})").error, unavailable);
}

TEST_F(ExplorerSettings, ShortcutReadsAndChangesThroughTheServiceWithoutTheRegistry) {
  // The daemon's registry holds no repository at all: the anchor manager
  // alone knows which folders are attached.
  auto read = Ask("repo.explorer_shortcut", R"({"server_id":"s1","repo_id":"r1"})");
  ASSERT_EQ(read.status, "ok");
  EXPECT_EQ(read.result, R"({"server_id":"s1","repo_id":"r1","visible":true,"wc_id":"op-7"})");
  // An envelope that names the same repository as the payload is accepted.
  auto same_repo = Ask("repo.explorer_shortcut", R"({"server_id":"s1","repo_id":"r1"})", "r1");
  EXPECT_EQ(same_repo.status, "ok");

  // Visible is not set here, and the answer below still spells out "visible":false.
  shortcuts->answer = cv1::RepoExplorerShortcutStatus{.ServerID = "s1", .RepoID = "r1", .WCID = "op-7"};
  auto hidden = Ask("repo.explorer_shortcut", R"({"server_id":"s1","repo_id":"r1","visible":false,"wc_id":"op-7"})");
  ASSERT_EQ(hidden.status, "ok");
  EXPECT_EQ(hidden.result, R"({"server_id":"s1","repo_id":"r1","visible":false,"wc_id":"op-7"})");
  EXPECT_THAT(shortcuts->calls,
              ElementsAre("s1 r1 visible=absent wc=[]", "s1 r1 visible=absent wc=[]", "s1 r1 visible=false wc=[op-7]"));
  // Typed as the clock's duration, so the matcher compares it with the recorded budgets directly.
  const base::Clock::Duration ten = 10s;
  EXPECT_THAT(shortcuts->budgets, ElementsAre(ten, ten, ten));
}

// Nothing in the handler checks that the repository exists; the refusal is the recorder's prepared
// answer, and its text must arrive unchanged as the detail.
TEST_F(ExplorerSettings, ARefusalOfTheAnchorManagerCarriesItsOwnSentence) {
  shortcuts->answer = base::Fail("an attached virtual folder is required");
  auto r = Ask("repo.explorer_shortcut", R"({"server_id":"s1","repo_id":"unknown"})");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, ErrBody("HEAD-2011", "head.anchor_refused", "ERROR", "REQUIRE_ACTION",
                              {{"detail", "an attached virtual folder is required"}}));

  folders->answer = base::Fail(
      "detach this server's virtual folders first; keeping the folder preserves only "
      "downloaded files");
  auto off = Ask("server.virtual_folders", R"({"server_id":"s1","enabled":false})");
  ASSERT_TRUE(off.error.has_value());
  EXPECT_EQ(*off.error, ErrBody("HEAD-2011", "head.anchor_refused", "ERROR", "REQUIRE_ACTION",
                                {{"detail",
                                  "detach this server's virtual folders first; keeping the folder "
                                  "preserves only downloaded files"}}));
}

// An empty server id counts as a missing one for a change, while a read may leave the server out.
TEST_F(ExplorerSettings, VirtualFoldersNeedAServerForAChangeAndAnswerTheMapWithoutOne) {
  for (const bool wired : {true, false}) {
    server.SetVirtualFoldersService(wired ? folders : nullptr);
    for (const std::string payload : {"[1]", R"({"enabled":true})", R"({"server_id":"","enabled":false})"}) {
      auto r = Ask("server.virtual_folders", payload);
      ASSERT_TRUE(r.error.has_value()) << payload;
      EXPECT_EQ(*r.error, invalid) << payload;
    }
  }
  EXPECT_TRUE(folders->calls.empty());
  // An empty payload is a valid read, so it gets past the check and meets the slot that the loop
  // left empty.
  EXPECT_EQ(*Ask("server.virtual_folders", "").error, unavailable);

  server.SetVirtualFoldersService(folders);
  // All three forms decode to no server and no flag, and so reach the service as "[]
  // enabled=absent".
  for (const std::string payload : {"", "null", "{}"}) {
    auto all = Ask("server.virtual_folders", payload);
    ASSERT_EQ(all.status, "ok") << payload;
    EXPECT_EQ(all.result, R"({"enabled":false,"servers":{"s1":true,"s2":true}})");
  }
  // With ServerID set and no Servers, the encoded answer has "server_id" and drops "servers".
  folders->answer = cv1::VirtualFoldersStatus{.ServerID = "s1", .Enabled = true};
  auto on = Ask("server.virtual_folders", R"({"server_id":"s1","enabled":true})");
  ASSERT_EQ(on.status, "ok");
  EXPECT_EQ(on.result, R"({"server_id":"s1","enabled":true})");
  EXPECT_THAT(folders->calls,
              ElementsAre("[] enabled=absent", "[] enabled=absent", "[] enabled=absent", "[s1] enabled=true"));
  const base::Clock::Duration ten = 10s;
  EXPECT_THAT(folders->budgets, ElementsAre(ten, ten, ten, ten));
}

TEST_F(ExplorerSettings, TheCapabilitiesFollowTheWiredServices) {
  EXPECT_THAT(server.capabilities(), ::testing::IsSupersetOf({"server.virtual_folders", "repo.explorer_shortcut"}));
  server.SetExplorerShortcutService(nullptr);
  server.SetVirtualFoldersService(nullptr);
  // Checked one by one, because a negated IsSupersetOf would already pass with just one of the two
  // gone.
  for (const char* cap : {"server.virtual_folders", "repo.explorer_shortcut"}) {
    EXPECT_THAT(server.capabilities(), ::testing::Not(::testing::Contains(cap)));
  }
}

}  // namespace
}  // namespace tavrel::ipcserver
