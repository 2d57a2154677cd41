// explorer_shortcut_test.cpp: the saved choice, its refusals, the fallback to
// the shell registration queue and the helper's capability gate, over a real
// lifecycle store in a temporary folder and the real built tavrel-cfapi.
#include "pkg/explorershortcut/explorer_shortcut.hpp"

#include "internal/winlayer/cloudfiles/testing/service_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/store_test_support.hpp"

namespace tavrel::explorershortcut {
namespace {

namespace fs = std::filesystem;
using anchorbridge::cfapiAnswer;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using ::testing::ElementsAre;

constexpr char kBusy[] = "another local folder operation is running";
constexpr char kAttachedRequired[] = "an attached virtual folder is required";
constexpr char kFolderChanged[] = "the local folder changed; reopen its settings";
// Expected only while a queue function is set; without one the service answers with a different
// text.
constexpr char kQueued[] = "saved Explorer visibility is queued for retry";

using Args = std::vector<std::string>;

// Gives each test a store holding one attached anchor, and collaborators that record what the
// service does to them. The callbacks point into the fixture, so its members can be changed or
// inspected between calls.
class ExplorerShortcutTest : public localrepo::testsupport::StoreTest {
 protected:
  void SetUp() override {
    anchor_ = Anchor("pt", (dir_ / "pt").string());
    // Starts visible, so a saved false can only come from a change and a saved true shows that a
    // refused change left no trace.
    anchor_.ExplorerShortcut = true;
    fs::create_directories(anchor_.LocalPath);
    // The records must be on disk before the store is opened on them.
    WriteRecords({anchor_});
    store_ = Open();
    enabled_ = {"srv"};
  }

  // The real helper starts a filter service for the test's runtime folder
  // on its own; it must not outlive the test.
  void TearDown() override {
    // The path follows from the XDG_RUNTIME_DIR that RealHelper sets; the two must be kept in
    // step. This also runs after tests that never started the helper.
    winlayer::cloudfiles::testing::StopServiceAt(dir_ / "shell" / "run" / "tavrel" / "cloudfs.sock");
  }

  // Turns an ordinary attached record into an anchor, which carries both flags.
  localrepo::Record Anchor(const std::string& repo_id, const std::string& path) const {
    localrepo::Record r = Attached(repo_id, path);
    r.Anchor = r.Sparse = true;
    return r;
  }

  // The real helper, in an environment of the test's own folders, so that
  // neither the user's bookmarks nor a running filter are reached.
  anchorbridge::verbRunner RealHelper() {
    const fs::path shell = dir_ / "shell";
    fs::create_directories(shell / "run");
    // Replaces the mode with 0700, the access the XDG base directory rules ask of a runtime
    // folder.
    fs::permissions(shell / "run", fs::perms::owner_all);
    anchorbridge::verbOptions options{.environment = {
                                          {"XDG_RUNTIME_DIR", (shell / "run").string()},
                                          {"XDG_CONFIG_HOME", (shell / "config").string()},
                                          {"XDG_DATA_HOME", (shell / "data").string()},
                                          {"XDG_CACHE_HOME", (shell / "cache").string()},
                                          {"TAVREL_REGISTRY_MACHINE", (shell / "HKLM.json").string()},
                                          {"TAVREL_SHELL_NOTIFY_LOG", (shell / "notify.log").string()},
                                      }};
    // The options are copied into the runner, so it stays usable after this function returns.
    return [options](const base::Context& ctx, const std::string& in, const Args& args) {
      return anchorbridge::runCfapiVerb(ctx, TAVREL_CFAPI_BIN, in, args, options);
    };
  }

  // A helper that answers every verb with answer and records its arguments;
  // used where the real helper cannot give that answer on demand.
  anchorbridge::verbRunner Scripted(base::Result<cfapiAnswer> answer) {
    // The answer is held by value and repeated for each call. Only the arguments are recorded; the
    // context and the input are ignored.
    return [this, answer](const base::Context&, const std::string&, const Args& args) {
      calls_.push_back(args);
      return answer;
    };
  }

  // The anchor manager's side: a pending queue that keeps one entry per
  // registration, as the shell queue does, and counters of its signals.
  Deps MakeDeps(anchorbridge::verbRunner call) {
    // Takes store_ as it is now, so a test that reopens the store has to call this afterwards or
    // the service keeps the old one.
    Deps d;
    d.localIntentMu = lock_;
    d.lifecycle = store_;
    d.call = std::move(call);
    // Looks at enabled_ on each call rather than copying it.
    d.virtualFoldersEnabled = [this](const std::string& server_id) { return enabled_.contains(server_id); };
    d.enqueueShellRegistration = [this](const localrepo::Record& r) {
      for (const localrepo::Record& q : queued_) {
        // The choice is not part of the comparison: a record that differs only in ExplorerShortcut
        // counts as already queued, and the first one stays. The false answer tells the service
        // that nothing new is pending.
        if (q.OperationID == r.OperationID && q.ServerID == r.ServerID && q.RepoID == r.RepoID &&
            q.LocalPath == r.LocalPath) {
          return false;
        }
      }
      queued_.push_back(r);
      return true;
    };
    d.wake = [this] { ++wakes_; };
    d.guardChanged = [this](const std::string& repo_id) { changed_.push_back(repo_id); };
    return d;
  }

  // A missing visible makes the call a read; true or false makes it a change, for which wc_id must
  // name the current attachment.
  base::Result<cv1::RepoExplorerShortcutStatus> Call(Service& s, std::optional<bool> visible, const std::string& wc_id,
                                                     const std::string& repo = "pt") {
    return s.ExplorerShortcut(base::Context::Background(), "srv", repo, visible, wc_id);
  }

  // The saved choice as a fresh store reads it from the file.
  bool SavedChoice() { return Open()->Get(anchor_.OperationID)->ExplorerShortcut; }

  // Comparing raw bytes also catches a rewrite that would leave the parsed records equal.
  std::string StoreBytes() const { return tavrel::testing::ReadFile(path()); }

  // The helper takes the choice as a digit: hiding /r gives shell-visibility --root /r --visible
  // 0.
  static Args VisibilityArgs(const std::string& root, bool visible) {
    return {"shell-visibility", "--root", root, "--visible", visible ? "1" : "0"};
  }

  localrepo::Record anchor_;
  std::shared_ptr<localrepo::Store> store_;
  // Shared with every service built here, so a test can hold it to make the service busy, or try
  // it to see that it was released.
  std::shared_ptr<provisioner::LocalIntentLock> lock_ = std::make_shared<provisioner::LocalIntentLock>();
  std::set<std::string> enabled_;
  std::vector<Args> calls_;
  std::vector<localrepo::Record> queued_;
  int wakes_ = 0;
  std::vector<std::string> changed_;
};

cfapiAnswer Ok() {
  cfapiAnswer a;
  a.ok = true;
  a.detail = "shell_visibility";
  return a;
}

TEST_F(ExplorerShortcutTest, ReadAnswersTheSavedChoiceAndChangesNothing) {
  Service s(MakeDeps(Scripted(Ok())));
  // Taken before the call, so any write during the read shows up as a difference.
  const std::string before = StoreBytes();
  auto st = Call(s, std::nullopt, "");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->ServerID, "srv");
  EXPECT_EQ(st->RepoID, "pt");
  EXPECT_TRUE(st->Visible);
  EXPECT_EQ(st->WCID, anchor_.OperationID);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(changed_.empty());
  EXPECT_EQ(StoreBytes(), before);
  // TryEnter gives no value while someone holds the lock, so a value here means the read released
  // it.
  EXPECT_TRUE(lock_->TryEnter().has_value()) << "the lock is given back";
}

TEST_F(ExplorerShortcutTest, ChangeIsSavedAppliedAndReported) {
  // The helper's success needs a sync root registered with the shell on a
  // mounted root; the scripted answer stands in for it.
  Service s(MakeDeps(Scripted(Ok())));
  auto st = Call(s, false, anchor_.OperationID);
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->Visible);
  EXPECT_EQ(st->WCID, anchor_.OperationID);
  EXPECT_FALSE(SavedChoice());
  // Exactly one verb ran, with the new choice and the anchor's own folder.
  EXPECT_THAT(calls_, ElementsAre(VisibilityArgs(anchor_.LocalPath, false)));
  // The guard signal follows a change that the helper applied; the failure tests expect none.
  EXPECT_THAT(changed_, ElementsAre("pt"));
  EXPECT_TRUE(queued_.empty());

  auto shown = Call(s, true, anchor_.OperationID);
  ASSERT_THAT(shown, IsOk());
  EXPECT_TRUE(shown->Visible);
  EXPECT_TRUE(SavedChoice());
  // The earlier hide call is still in the list, so only the last entry is compared.
  EXPECT_EQ(calls_.back(), VisibilityArgs(anchor_.LocalPath, true));

  auto read = Call(s, std::nullopt, "");
  ASSERT_THAT(read, IsOk());
  EXPECT_TRUE(read->Visible);
  EXPECT_EQ(calls_.size(), 2u) << "a read runs no verb";
}

TEST_F(ExplorerShortcutTest, ChangeForAnotherAttachmentIsRefusedAndSavesNothing) {
  // An earlier attachment of the same repository, detached since.
  localrepo::Record earlier = Anchor("pt", (dir_ / "old").string());
  // Same repository but a different operation id, which makes it a stale attachment that a
  // settings window could still be showing.
  earlier.State = std::string(localrepo::kStateDetached);
  earlier.DetachOperationID = base::Uuid::NewRandom().String();
  // The detached record comes first, so a lookup that stopped at the first record for the
  // repository would pick the wrong one.
  WriteRecords({earlier, anchor_});
  store_ = Open();
  Service s(MakeDeps(Scripted(Ok())));
  const std::string before = StoreBytes();
  // An empty id, which a read accepts, is refused for a change just like a stale or malformed one.
  for (const std::string& wc_id : {std::string(), earlier.OperationID, std::string("not-an-operation")}) {
    SCOPED_TRACE(wc_id);
    EXPECT_THAT(Call(s, false, wc_id), FailsWith(kFolderChanged));
  }
  EXPECT_EQ(StoreBytes(), before);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(changed_.empty());
}

TEST_F(ExplorerShortcutTest, RecordsThatAreNotAttachedAnchorsAreRefused) {
  // Each row spoils one condition of an otherwise acceptable anchor. A false preference switches
  // virtual folders off for every server.
  struct Row {
    const char* name;
    std::function<void(localrepo::Record&)> change;
    bool preference = true;
  };
  const std::vector<Row> rows = {
      {"ordinary working copy", [](localrepo::Record& r) { r.Anchor = r.Sparse = false; }},
      {"anchor still attaching", [](localrepo::Record& r) { r.State = std::string(localrepo::kStateAttaching); }},
      {"anchor detached",
       [](localrepo::Record& r) {
         r.State = std::string(localrepo::kStateDetached);
         r.DetachOperationID = base::Uuid::NewRandom().String();
       }},
      {"relocation queued",
       [this](localrepo::Record& r) {
         // The state stays attached here, so it is the queued move that has to cause the refusal.
         r.PendingLocalPath = (dir_ / "moved").string();
         r.RelocationQueued = r.RelocationMoveExisting = true;
       }},
      {"another repository", [](localrepo::Record& r) { r.RepoID = "other"; }},
      {"another server", [](localrepo::Record& r) { r.ServerID = "srv2"; }},
      {"virtual folders off for the server", [](localrepo::Record&) {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    localrepo::Record r = anchor_;
    r.RepoURL = "svn+ssh://host/" + r.RepoID;
    row.change(r);
    WriteRecords({r});
    store_ = Open();
    // A service without a store refuses with the busy text, so a record that failed to load would
    // otherwise look like a wrong refusal.
    ASSERT_NE(store_, nullptr);
    // srv2 is enabled as well, so the "another server" row is refused for its server id and not
    // for the preference.
    enabled_ = row.preference ? std::set<std::string>{"srv", "srv2"} : std::set<std::string>{};
    Service s(MakeDeps(Scripted(Ok())));
    const std::string before = StoreBytes();
    EXPECT_THAT(Call(s, std::nullopt, ""), FailsWith(kAttachedRequired));
    // Sends the record's own id, so the refusal cannot come from a mismatched attachment.
    EXPECT_THAT(Call(s, false, r.OperationID), FailsWith(kAttachedRequired));
    EXPECT_EQ(s.ListedExplorerShortcut("srv", "pt"), std::nullopt) << "the list shows no choice either";
    EXPECT_EQ(StoreBytes(), before);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(ExplorerShortcutTest, PreferenceNotLoadedIsRefused) {
  Deps d = MakeDeps(Scripted(Ok()));
  // A missing preference function counts as virtual folders being off, not on.
  d.virtualFoldersEnabled = nullptr;
  Service s(std::move(d));
  EXPECT_THAT(Call(s, std::nullopt, ""), FailsWith(kAttachedRequired));
  EXPECT_EQ(s.ListedExplorerShortcut("srv", "pt"), std::nullopt);
}

TEST_F(ExplorerShortcutTest, BusyLockOrMissingLockOrStoreRefusesAtOnce) {
  {
    // Held until the end of this block, so both calls below find the lock taken. They are refused
    // at once instead of waiting for it.
    std::optional<provisioner::LocalIntentRelease> held = lock_->TryEnter();
    ASSERT_TRUE(held.has_value());
    Service s(MakeDeps(Scripted(Ok())));
    EXPECT_THAT(Call(s, std::nullopt, ""), FailsWith(kBusy));
    EXPECT_THAT(Call(s, false, anchor_.OperationID), FailsWith(kBusy));
    // A list taken meanwhile (during the user's own change, say) still
    // shows the saved choice, so the folder keeps its shortcut action.
    EXPECT_EQ(s.ListedExplorerShortcut("srv", "pt"), std::optional<bool>(true));
  }
  // Read from the file again: the change refused as busy was not saved for later.
  EXPECT_TRUE(SavedChoice());
  // The first pass removes the lock and the second the store. Both give the same busy text, and
  // only this copy of the dependencies is altered.
  for (bool without_lock : {true, false}) {
    Deps d = MakeDeps(Scripted(Ok()));
    if (without_lock) {
      d.localIntentMu.reset();
    } else {
      d.lifecycle.reset();
    }
    Service s(std::move(d));
    EXPECT_THAT(Call(s, std::nullopt, ""), FailsWith(kBusy)) << without_lock;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ExplorerShortcutTest, EndedContextFailsWithItsError) {
  Service s(MakeDeps(Scripted(Ok())));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Ended before the call, with the lock free and the id correct, so the context is the only
  // reason left to fail.
  cancel();
  auto st = s.ExplorerShortcut(ctx, "srv", "pt", false, anchor_.OperationID);
  ASSERT_FALSE(st.has_value());
  // Matched by identity in the error chain, not by text, so callers can tell a cancelled request
  // from a refusal.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Message();
  EXPECT_TRUE(SavedChoice());
  EXPECT_TRUE(lock_->TryEnter().has_value());
}

TEST_F(ExplorerShortcutTest, FailedApplyIsSavedAndQueuedOnce) {
  // The rows differ only in how the helper fails; what is saved, queued and signalled must be the
  // same for each.
  struct Row {
    const char* name;
    anchorbridge::verbRunner call;
  };
  cfapiAnswer refused;
  refused.error = "shell_visibility";
  refused.hresult = "0x80070005";
  const std::vector<Row> rows = {
      // The real helper refuses a folder that is not one of its sync roots.
      {"helper refuses the folder", RealHelper()},
      {"helper answers not ok (scripted)", Scripted(refused)},
      {"helper process failed (scripted)", Scripted(base::Fail("tavrel-cfapi shell-visibility: exit status 3"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row left false in the file. Writing the anchor again brings back true, so
    // SavedChoice below proves that this row saved its own change.
    WriteRecords({anchor_});
    store_ = Open();
    queued_.clear();
    wakes_ = 0;
    Service s(MakeDeps(row.call));
    EXPECT_THAT(Call(s, false, anchor_.OperationID), FailsWith(kQueued));
    EXPECT_FALSE(SavedChoice()) << "the choice stays saved";
    ASSERT_EQ(queued_.size(), 1u);
    EXPECT_EQ(queued_[0].OperationID, anchor_.OperationID);
    // Shows that the choice is saved before the record is queued; a copy taken earlier would make
    // the retry show the folder again.
    EXPECT_FALSE(queued_[0].ExplorerShortcut) << "the queued record carries the new choice";
    EXPECT_EQ(wakes_, 1);

    // A second failure while the registration is still pending adds nothing.
    EXPECT_THAT(Call(s, false, anchor_.OperationID), FailsWith(kQueued));
    EXPECT_EQ(queued_.size(), 1u);
    // The wake goes with a new queue entry: the second call got false from the queue and sent
    // none, though its message is the same.
    EXPECT_EQ(wakes_, 1);
    // The guard signal is held back because the shell never took the choice.
    EXPECT_TRUE(changed_.empty());
    EXPECT_TRUE(lock_->TryEnter().has_value());
  }
}

TEST_F(ExplorerShortcutTest, QueuedRefusalKeepsTheHelperFailureReachable) {
  const base::Error cause = base::Error::New("tavrel-cfapi shell-visibility: killed");
  Service s(MakeDeps(Scripted(base::Fail(cause))));
  // The saved choice is already true, yet the helper still runs and its failure is reported.
  // Repeating a choice is therefore a way to apply it again.
  auto st = Call(s, true, anchor_.OperationID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kQueued);
  // The user sees only the queued text, while the original error stays in the chain for callers
  // that look for it.
  EXPECT_TRUE(base::Is(st.error(), cause));
}

TEST_F(ExplorerShortcutTest, WithoutAQueueTheRefusalDoesNotClaimARetry) {
  Deps d = MakeDeps(RealHelper());
  // The choice is still saved, but nothing will retry it, so the message has to differ from the
  // queued one.
  d.enqueueShellRegistration = nullptr;
  Service s(std::move(d));
  auto st = Call(s, false, anchor_.OperationID);
  ASSERT_FALSE(st.has_value());
  // Only the start is fixed, since what follows depends on the helper's failure.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("saved Explorer visibility is not applied: "));
  EXPECT_FALSE(SavedChoice());
  // The wake callback is set, but with nothing queued there is nothing to wake for.
  EXPECT_EQ(wakes_, 0);
}

TEST_F(ExplorerShortcutTest, OfferedOnlyToAHelperWithShellVisibility) {
  cfapiAnswer with;
  with.ok = true;
  with.features = {"sync_root_v1", std::string(kShellVisibilityFeature)};
  cfapiAnswer without = with;
  without.features = {"sync_root_v1"};
  // Still lists the feature, so this row shows that a feature list counts only in an answer that
  // is ok.
  cfapiAnswer refused = with;
  refused.ok = false;
  struct Row {
    const char* name;
    anchorbridge::verbRunner call;
    bool installed;
  };
  const std::vector<Row> rows = {
      {"the built helper", RealHelper(), true},
      // The answers below are ones the built helper never gives.
      {"features without shell visibility", Scripted(without), false},
      {"answer not ok", Scripted(refused), false},
      {"version query failed", Scripted(base::Fail("tavrel-cfapi version: exit status 1")), false},
      {"no helper", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The scripted rows share one list, so the calls of the row before must go first.
    calls_.clear();
    // Declared before the server, so it is destroyed after it and the socket's folder outlives the
    // server.
    tavrel::testing::TempDir sock;
    ipcserver::Server server(sock / "d.sock");
    // The service has its own runner, apart from the row's. If wiring ran a verb through it, the
    // extra call would show up in calls_.
    auto service = std::make_shared<Service>(MakeDeps(Scripted(Ok())));
    // The return value, the installed service and the advertised capability must agree, or clients
    // would be offered an action that nothing serves.
    EXPECT_EQ(wireExplorerShortcut(server, row.call, service), row.installed);
    EXPECT_EQ(server.explorerShortcutService() == service, row.installed);
    const auto caps = server.capabilities();
    EXPECT_EQ(std::ranges::find(caps, "repo.explorer_shortcut") != caps.end(), row.installed);
    // The built helper does not write to calls_ and the last row has no runner. For the others,
    // wiring asks for the version exactly once and runs no other verb.
    if (row.call && std::string(row.name) != "the built helper") {
      EXPECT_THAT(calls_, ElementsAre(Args{"version"}));
    }
  }
}

}  // namespace
}  // namespace tavrel::explorershortcut
