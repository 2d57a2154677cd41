// repo_names_test.cpp: this computer's repository names through the bridge:
// the page calls, the names and own names in the Snapshot, the removals, the
// refusals and a new bridge over the same file. Views are handed to the
// change handling directly; no daemon is needed for presentation only.
#include "cmd/tavrel-gui/repo_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::gui {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;

// Drives the naming calls through PageCalls::Dispatch over a GUIService and a names store in a
// temporary folder. Start builds the service, attaches the store and a hook, makes the call table
// and hands in a view through OnChange; calling it again stands for a restart of the program. The
// tests then compare the call's answer with the Snapshot, the hook's record in renamed_ and the
// text of the file, which have to agree after a rename and stay untouched after a refusal.
static_assert(PageMethodId("GUIService", "RepositoryNaming") == 2370858182u);
// Fixing the numbers at compile time means that a changed method name or a changed PageMethodId
// stops the build, instead of leaving callers with identifiers the table no longer knows.
static_assert(PageMethodId("GUIService", "RenameRepository") == 1731525036u);

constexpr uint32_t kNamingCall = PageMethodId("GUIService", "RepositoryNaming");
constexpr uint32_t kRenameCall = PageMethodId("GUIService", "RenameRepository");

// Two servers, the same repository id on both, one repository known only by
// its id, and a public share of the first.
app::ViewModelRef namedView() {
  auto v = std::make_shared<app::ViewModel>();
  v->Connected = true;
  v->Servers = {{.ID = "s1", .DisplayName = "One"}, {.ID = "s2", .DisplayName = "Two"}};
  auto repo = [](std::string server, std::string id, std::string name) {
    app::RepoViewModel r;
    r.ServerID = std::move(server);
    r.ID = std::move(id);
    r.DisplayName = std::move(name);
    return r;
  };
  // The order matters: tests read s1/r1 as the first entry, and one drops s1/r2 by removing the
  // last. The blank name of r2 is what makes its id serve as its own name.
  v->Repos = {repo("s1", "r1", "Desk"), repo("s2", "r1", "Desk"), repo("s1", "r2", " ")};
  app::PublicShareViewModel share;
  share.ServerID = "s1";
  share.RepoID = "r1";
  share.RepoDisplayName = "Desk";
  share.ChannelID = "c1";
  v->PublicShares = {share};
  v->PublicSharesKnown = true;
  return v;
}

// The result points into s, or is null when no row matches both ids. A test that keeps the pointer
// must therefore keep the Snapshot in a local variable first.
const RepoProjection* rowOf(const Snapshot& s, std::string_view server, std::string_view id) {
  for (const RepoProjection& r : s.Repositories) {
    if (r.ServerID == server && r.ID == id) return &r;
  }
  return nullptr;
}

// One call of the rename hook: the trimmed ids and the name shown afterwards, which is the
// repository's own name once a stored one is removed.
struct Renamed {
  std::string server, repo, shown;
  bool operator==(const Renamed&) const = default;
};

class RepoNamesBridge : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // A bridge over the store's file, as one run of the program has it.
  void Start(reponames::Options options = {}) {
    // Nothing listens on this socket and Run is not called, so views arrive only through OnChange.
    service_ = NewGUIServiceWithProjection(ipcclient::Client{.socket_path = tmp_ / "none.sock"});
    reponames::Opened opened = reponames::Store::Open(path(), std::move(options));
    ASSERT_THAT(opened.status, IsOk());
    // Attached before the first OnChange, so that the first Snapshot already carries the names
    // read from the file. The record in renamed_ is not cleared by a second Start, which is why
    // tests compare its size before and after.
    service_->AttachRepoNames(opened.store, [this](const std::string& s, const std::string& r, const std::string& n) {
      renamed_.push_back({s, r, n});
    });
    // The table's entries refer to the service, so it has to be rebuilt whenever Start replaces
    // the service.
    calls_ = std::make_unique<PageCalls>(*service_);
    service_->OnChange(namedView());
  }
  fs::path path() const { return tmp_ / "gui" / reponames::kFileName; }

  base::Result<Value> Rename(std::string server, std::string repo, std::string name) {
    return calls_->Dispatch(kRenameCall, Value::array({server, repo, name}));
  }
  base::Result<Value> Naming(std::string server, std::string repo) {
    return calls_->Dispatch(kNamingCall, Value::array({server, repo}));
  }

  // Members are destroyed in reverse order: the call table goes before the service it refers to,
  // and the folder outlasts both.
  TempDir tmp_;
  std::unique_ptr<GUIService> service_;
  std::unique_ptr<PageCalls> calls_;
  std::vector<Renamed> renamed_;
};

TEST_F(RepoNamesBridge, ARenameShowsAtOnceWithTheOwnNameBesideIt) {
  auto naming = Naming("s1", "r1");
  ASSERT_THAT(naming, IsOk());
  EXPECT_EQ(base::json::Encode(*naming),
            R"({"server_id":"s1","repo_id":"r1","name":"Desk","own_name":"Desk","custom":false})");
  const uint64_t before = service_->CurrentSnapshot().Revision;

  // The spaces around the ids and the name must be trimmed before the lookup and the storing; the
  // answer, the hook and the Snapshot all show the trimmed values.
  auto renamed = Rename(" s1 ", " r1 ", "  Mine  ");
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(base::json::Encode(*renamed),
            R"({"server_id":"s1","repo_id":"r1","name":"Mine","own_name":"Desk","custom":true})");
  EXPECT_EQ(renamed_, (std::vector<Renamed>{{"s1", "r1", "Mine"}}));

  const Snapshot s = service_->CurrentSnapshot();
  // A rename publishes exactly one new revision.
  EXPECT_EQ(s.Revision, before + 1);
  EXPECT_EQ(rowOf(s, "s1", "r1")->DisplayName, "Mine");
  EXPECT_EQ(rowOf(s, "s1", "r1")->OwnName, "Desk");
  // The same id on another server is another repository.
  EXPECT_EQ(rowOf(s, "s2", "r1")->DisplayName, "Desk");
  // An empty OwnName means that the name shown is the repository's own.
  EXPECT_EQ(rowOf(s, "s2", "r1")->OwnName, "");
  ASSERT_TRUE(s.PublicShares.has_value());
  // The stored name also has to reach the public share of the repository, which carries its own
  // copy of the display name.
  EXPECT_EQ((*s.PublicShares)[0].Repository, "Mine");
  EXPECT_EQ(service_->ViewModel()->Repos[0].DisplayName, "Mine");
  const Value row = s.ToJson()["repositories"][0];
  EXPECT_EQ(row["display_name"], "Mine");
  EXPECT_EQ(row["own_name"], "Desk");

  // A repository shown by its id has the id as its own name.
  ASSERT_THAT(Rename("s1", "r2", "Archiwum"), IsOk());
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r2")->OwnName, "r2");

  // The next view of the daemon keeps the names.
  service_->OnChange(namedView());
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r1")->DisplayName, "Mine");
}

TEST_F(RepoNamesBridge, TheOwnNameAnEmptyOrABlankNameRemovesTheStoredName) {
  for (const char* name : {"Desk", "  Desk ", "", " \t "}) {
    // Storing "Mine" again at the start of each pass gives every variant a name to remove.
    ASSERT_THAT(Rename("s1", "r1", "Mine"), IsOk());
    auto renamed = Rename("s1", "r1", name);
    ASSERT_THAT(renamed, IsOk()) << name;
    EXPECT_EQ(base::json::Encode(*renamed),
              R"({"server_id":"s1","repo_id":"r1","name":"Desk","own_name":"Desk","custom":false})")
        << name;
    const Snapshot shown = service_->CurrentSnapshot();
    const RepoProjection* row = rowOf(shown, "s1", "r1");
    EXPECT_EQ(row->DisplayName, "Desk") << name;
    EXPECT_EQ(row->OwnName, "") << name;
    // The key is left out of the JSON altogether rather than sent as an empty string.
    EXPECT_FALSE(service_->CurrentSnapshot().ToJson()["repositories"][0].contains("own_name")) << name;
    EXPECT_EQ(renamed_.back(), (Renamed{"s1", "r1", "Desk"})) << name;
  }
  // Removing the last name leaves a valid file with an empty list; the file itself is not deleted.
  EXPECT_EQ(testing::ReadFile(path()), "{\n  \"schema\": \"tavrel.gui-repo-names/v1\",\n  \"names\": []\n}\n");
}

TEST_F(RepoNamesBridge, RefusedCallsChangeNothing) {
  ASSERT_THAT(Rename("s1", "r1", "Mine"), IsOk());
  // A name stored for a repository that is no longer shown.
  ASSERT_THAT(service_->RenameRepository("s1", "r2", "Old"), IsOk());
  // Works on a copy of the view, from which the last repository, s1/r2, is dropped. Its stored
  // name "Old" remains in the file, but the calls must still refuse it.
  auto view = std::make_shared<app::ViewModel>(*namedView());
  view->Repos.pop_back();
  service_->OnChange(view);
  // These baselines are taken after the view change, so that whatever differs at the end was
  // caused by the refused calls.
  const size_t hooks = renamed_.size();
  const uint64_t revision = service_->CurrentSnapshot().Revision;
  const std::string file = testing::ReadFile(path());
  struct Case {
    uint32_t call;
    Value args;
    std::string error;
  };
  // One message covers a line break, a name of 121 characters and a C1 control. U+0085 takes two
  // bytes in UTF-8, C2 85, so looking for single bytes below 0x20 would not find it.
  const std::string invalid = reponames::ErrInvalidName().Message();
  const Case cases[] = {
      {kRenameCall, Value::array({"s1", "r2", "New"}), "repository is not in the current view"},
      {kNamingCall, Value::array({"s1", "r2"}), "repository is not in the current view"},
      {kRenameCall, Value::array({"s3", "r1", "New"}), "repository is not in the current view"},
      {kRenameCall, Value::array({"", "r1", "New"}), "repository is not in the current view"},
      {kRenameCall, Value::array({"s1", "r1", "two\nlines"}), invalid},
      {kRenameCall, Value::array({"s1", "r1", std::string(121, 'x')}), invalid},
      {kRenameCall, Value::array({"s1", "r1", "C1 \u0085 control"}), invalid},
      {kRenameCall, Value::array({"s1", "r1"}), "RenameRepository: 3 arguments are required"},
      {kRenameCall, Value::array({"s1", "r1", 7}), "RenameRepository: argument 3 must be a string"},
      {kNamingCall, Value::object(), "RepositoryNaming: 2 arguments are required"},
      {kNamingCall, Value::array({"s1", nullptr}), "RepositoryNaming: argument 2 must be a string"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(calls_->Dispatch(c.call, c.args), FailsWith(c.error)) << base::json::Encode(c.args);
  }
  EXPECT_EQ(renamed_.size(), hooks);
  EXPECT_EQ(service_->CurrentSnapshot().Revision, revision);
  EXPECT_EQ(testing::ReadFile(path()), file);
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r1")->DisplayName, "Mine");
}

TEST_F(RepoNamesBridge, AFailedWriteIsTheRenamesAnswerAndTheOldNameStays) {
  ASSERT_THAT(Rename("s1", "r1", "Mine"), IsOk());
  // Opens the same file with a rename step that reports a read-only file system: reading "Mine"
  // still works, while saving a new name fails.
  Start({.rename = [](const fs::path&, const fs::path&) { return EROFS; }});
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r1")->DisplayName, "Mine");
  const size_t hooks = renamed_.size();
  auto renamed = Rename("s1", "r1", "Other");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().Message(), ::testing::HasSubstr("Read-only file system"));
  // The name in memory must not run ahead of the file: after the failed save the Snapshot still
  // shows "Mine" and the hook has not been called.
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r1")->DisplayName, "Mine");
  EXPECT_EQ(renamed_.size(), hooks);
}

TEST_F(RepoNamesBridge, ABridgeWithoutAStoreShowsOwnNamesAndRefusesRenames) {
  // Takes away the store that SetUp attached; the OnChange after it builds the Snapshot without
  // one. Asking for the naming still works, and only the rename is refused.
  service_->AttachRepoNames(nullptr, nullptr);
  service_->OnChange(namedView());
  auto naming = Naming("s1", "r1");
  ASSERT_THAT(naming, IsOk());
  EXPECT_EQ((*naming)["custom"], false);
  EXPECT_THAT(Rename("s1", "r1", "Mine"), FailsWith("repository names unavailable"));
  EXPECT_EQ(rowOf(service_->CurrentSnapshot(), "s1", "r1")->DisplayName, "Desk");
}

TEST_F(RepoNamesBridge, ANewBridgeOverTheSameFileShowsTheNames) {
  ASSERT_THAT(Rename("s1", "r1", "Mine"), IsOk());
  // The new service gets a view that says "Desk" and a newly opened store, so "Mine" can only have
  // come from the file.
  Start();
  const Snapshot shown = service_->CurrentSnapshot();
  const RepoProjection* row = rowOf(shown, "s1", "r1");
  EXPECT_EQ(row->DisplayName, "Mine");
  EXPECT_EQ(row->OwnName, "Desk");
  auto naming = Naming("s1", "r1");
  ASSERT_THAT(naming, IsOk());
  EXPECT_EQ((*naming)["custom"], true);
}

}  // namespace
}  // namespace tavrel::gui
