#include "pkg/serverdetach/remote_cleanup.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/client/client.hpp"
#include "pkg/folderdecor/folderdecor.hpp"

namespace tavrel::serverdetach {
namespace {

using detail::inspectPreservedCopies;
using detail::preservedCopyStatus;

namespace fs = std::filesystem;
using client::StatusEntry;
using tavrel::testing::FailsContaining;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;

// The lifecycle store's remote clean-up steps with the store's own rules.
class FakeLifecycle final : public RemoteCleanupLifecycle {
 public:
  std::map<std::string, RemoteCleanupRecord> records;  // ordered by operation identifier
  std::set<std::string> overlapping;                   // CheckRemoteCleanupPaths refuses these
  std::optional<base::Error> record_status_failure;

  void Add(RemoteCleanupRecord r) { records[r.OperationID] = std::move(r); }

  std::vector<RemoteCleanupRecord> List() override {
    std::vector<RemoteCleanupRecord> out;
    for (const auto& [id, r] : records) out.push_back(r);
    return out;
  }
  base::Result<RemoteCleanupRecord> Get(const std::string& id) override {
    auto it = records.find(id);
    if (it == records.end()) return base::Fail(base::Errorf("lifecycle operation %s does not exist", id));
    return it->second;
  }
  base::Status CheckRemoteCleanupPaths(const std::string& id) override {
    if (overlapping.contains(id)) return base::Fail("metadata cleanup path is owned by another live attachment");
    return base::Ok();
  }
  base::Status RecordPreservedCopyStatus(const std::string& id, const std::string& status) override {
    if (record_status_failure) return base::Fail(*record_status_failure);
    auto& r = records.at(id);
    if (r.RemoteCleanupStarted) return base::Fail("inspection is frozen before metadata cleanup");
    r.PreservedCopyStatus = status;
    return base::Ok();
  }
  base::Status BeginRemoteCleanup(const std::string& id, const std::string& status) override {
    auto& r = records.at(id);
    if (r.RemoteCleanupStarted) return base::Ok();
    r.PreservedCopyStatus = status;
    r.RemoteCleanupStarted = true;
    return base::Ok();
  }
  base::Status RecordRemoteCleanupError(const std::string& id, const base::Error& failure) override {
    auto& r = records.at(id);
    if (!r.RemoteDeletionObserved || r.LocalCleanupCompleted)
      return base::Fail("remote metadata cleanup is not pending");
    r.LastError = failure.Message();
    return base::Ok();
  }
  base::Status CompleteRemoteCleanup(const std::string& id) override {
    auto& r = records.at(id);
    if (!r.RemoteCleanupStarted) return base::Fail("remote metadata cleanup has not started");
    r.LocalCleanupCompleted = true;
    r.LastError.clear();
    return base::Ok();
  }
};

class RemoteCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_.emplace(std::move(*repo));
    ASSERT_THAT(repo_->Commit({{"a.txt", "alpha"}, {"dir/b.txt", "beta"}}), IsOk());
    services_.lifecycle = &store_;
    services_.status = [](const base::Context& ctx, const std::string& root) {
      return client::New(client::Options{.SvnPath = "svn"})->Status(ctx, root, {});
    };
    // Stands in for the metadata removal: drops ".svn" and ".tavrel", keeps
    // the rest, and remembers each call.
    services_.strip_metadata = [this](const base::Context&, const std::string& folder, const std::string& op) {
      stripped_.push_back(folder + " " + op);
      if (auto it = strip_failures_.find(folder); it != strip_failures_.end())
        return base::Status(base::Fail(it->second));
      std::error_code ec;
      fs::remove_all(fs::path(folder) / ".svn", ec);
      fs::remove_all(fs::path(folder) / ".tavrel", ec);
      return base::Status(base::Ok());
    };
  }

  fs::path Checkout(const std::string& name) {
    const fs::path wc = repo_->dir() / name;
    EXPECT_THAT(repo_->SvnOk({"checkout", repo_->url(), wc.string()}), IsOk());
    WriteFile(wc / ".tavrel" / "state" / "working-copy.json", "{}");
    return wc;
  }

  RemoteCleanupRecord Rec(std::string op, const fs::path& wc, std::string repo = "repo-1") {
    RemoteCleanupRecord r;
    r.OperationID = std::move(op);
    r.ServerID = "srv";
    r.RepoID = std::move(repo);
    r.LocalPath = wc.string();
    r.DetachOperationID = "detach-" + r.OperationID;
    r.RemoteDeletionObserved = true;
    return r;
  }

  std::optional<svntest::Repo> repo_;
  FakeLifecycle store_;
  RemoteCleanupServices services_;
  std::vector<std::string> stripped_;
  std::map<std::string, base::Error> strip_failures_;
  RemoteCleanupKey key_{"srv", "repo-1"};
};

TEST(PreservedCopyStatusTest, ReadsTheEntries) {
  const std::string root = "/home/u/wc";
  struct Case {
    std::vector<StatusEntry> entries;
    std::string want;
  } cases[] = {
      {{}, "clean"},
      {{{"a.txt", "normal", "none", false}, {"b", "none", "", false}, {"c", "", "normal", false}}, "clean"},
      {{{".tavrel", "unversioned", "", false}, {".tavrel/state/x.json", "modified", "modified", false}}, "clean"},
      {{{"/home/u/wc/.tavrel/cache", "unversioned", "", false}}, "clean"},
      {{{".tavrelx", "unversioned", "", false}}, "changed"},
      {{{"/home/u/wc/new.txt", "unversioned", "", false}}, "changed"},
      {{{"a.txt", "normal", "modified", false}}, "changed"},
      {{{"a.txt", "normal", "", true}}, "changed"},
      {{{"gone.txt", "missing", "", false}}, "changed"},
      {{{"./.tavrel/../a.txt", "added", "", false}}, "changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preservedCopyStatus(root, c.entries), c.want) << (c.entries.empty() ? "" : c.entries[0].Path);
  }
  EXPECT_EQ(preservedCopyStatus(root, base::Fail("svn status failed: E155007")), "unknown");
}

TEST_F(RemoteCleanupTest, InspectsRealWorkingCopies) {
  const fs::path clean = Checkout("clean");
  const fs::path unversioned = Checkout("unversioned");
  WriteFile(unversioned / "dir" / "new.txt", "local work");
  const fs::path modified = Checkout("modified");
  WriteFile(modified / "a.txt", "edited");
  const fs::path prop = Checkout("prop");
  ASSERT_THAT(repo_->SvnOk({"propset", "colour", "blue", (prop / "a.txt").string()}), IsOk());
  const fs::path alternate = Checkout("alternate");
  const fs::path not_wc = repo_->dir() / "plain";
  fs::create_directories(not_wc);

  store_.Add(Rec("op-1", clean));
  store_.Add(Rec("op-2", unversioned));
  store_.Add(Rec("op-3", modified));
  store_.Add(Rec("op-4", prop));
  auto with_alternate = Rec("op-5", alternate);
  with_alternate.PreservedAlternatePath = (repo_->dir() / "alternate-moved").string();
  store_.Add(with_alternate);
  store_.Add(Rec("op-6", not_wc));
  auto other_repo = Rec("op-7", modified, "repo-2");
  store_.Add(other_repo);
  auto not_observed = Rec("op-8", modified);
  not_observed.RemoteDeletionObserved = false;
  store_.Add(not_observed);

  ASSERT_THAT(inspectPreservedCopies(base::Context::Background(), services_, key_), IsOk());
  std::map<std::string, std::string> got;
  for (const auto& [id, r] : store_.records) got[id] = r.PreservedCopyStatus;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"op-1", "clean"},
                                                     {"op-2", "changed"},
                                                     {"op-3", "changed"},
                                                     {"op-4", "changed"},
                                                     {"op-5", "unknown"},
                                                     {"op-6", "unknown"},
                                                     {"op-7", ""},
                                                     {"op-8", ""}}));

  store_.record_status_failure = base::Error::New("persist lifecycle: disk full");
  EXPECT_THAT(inspectPreservedCopies(base::Context::Background(), services_, key_), FailsContaining("disk full"));
}

TEST_F(RemoteCleanupTest, CleansEveryCopyAfterFreezingItsStatus) {
  const fs::path first = Checkout("first");
  WriteFile(first / "notes.txt", "never published");
  const fs::path second = Checkout("second");
  const fs::path moved = Checkout("second-moved");
  const fs::path broken = repo_->dir() / "not-a-wc";
  fs::create_directories(broken / ".svn");

  store_.Add(Rec("op-1", first));
  auto started = Rec("op-2", second);
  started.PreservedAlternatePath = moved.string();
  started.RemoteCleanupStarted = true;
  started.PreservedCopyStatus = "clean";  // frozen earlier, though the copy has changed since
  WriteFile(second / "later.txt", "x");
  store_.Add(started);
  auto same = Rec("op-3", broken);
  same.PreservedAlternatePath = broken.string();
  store_.Add(same);
  auto done = Rec("op-4", first);
  done.RemoteCleanupStarted = done.LocalCleanupCompleted = true;
  store_.Add(done);
  store_.Add(Rec("op-5", first, "repo-2"));

  ASSERT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_), IsOk());
  EXPECT_EQ(stripped_, (std::vector<std::string>{first.string() + " detach-op-1", second.string() + " detach-op-2",
                                                 moved.string() + " detach-op-2", broken.string() + " detach-op-3"}));
  const auto& r = store_.records;
  EXPECT_EQ(r.at("op-1").PreservedCopyStatus, "changed");
  EXPECT_EQ(r.at("op-2").PreservedCopyStatus, "clean");
  EXPECT_EQ(r.at("op-3").PreservedCopyStatus, "unknown");
  for (const char* id : {"op-1", "op-2", "op-3"}) {
    EXPECT_TRUE(r.at(id).RemoteCleanupStarted) << id;
    EXPECT_TRUE(r.at(id).LocalCleanupCompleted) << id;
  }
  EXPECT_FALSE(r.at("op-5").RemoteCleanupStarted);
  EXPECT_FALSE(fs::exists(first / ".svn"));
  EXPECT_FALSE(fs::exists(first / ".tavrel"));
  EXPECT_TRUE(fs::exists(first / "notes.txt"));
  EXPECT_TRUE(fs::exists(first / "dir" / "b.txt"));
}

// A copy the product decorated is no copy the user changed: the
// decoration goes before the status is taken and with the metadata; a
// desktop.ini of the user's own stays, and counts as the user's change.
TEST_F(RemoteCleanupTest, TheProductsDecorationGoesWithTheCopysMetadata) {
  const fs::path decorated = Checkout("decorated");
  const fs::path foreign = Checkout("foreign");
  const fs::path icon = repo_->dir() / "icon.ico";
  WriteFile(icon, "icon");
  ASSERT_THAT(folderdecor::MarkManagedFolder(decorated.string(), icon.string()), IsOk());
  ASSERT_TRUE(fs::exists(decorated / "desktop.ini"));
  WriteFile(foreign / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  store_.Add(Rec("op-1", decorated));
  store_.Add(Rec("op-2", foreign));

  ASSERT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_), IsOk());
  EXPECT_EQ(store_.records.at("op-1").PreservedCopyStatus, "clean");
  EXPECT_EQ(store_.records.at("op-2").PreservedCopyStatus, "changed");
  EXPECT_FALSE(fs::exists(decorated / "desktop.ini"));
  EXPECT_EQ(ReadFile(foreign / "desktop.ini"), "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  for (const char* id : {"op-1", "op-2"}) EXPECT_TRUE(store_.records.at(id).LocalCleanupCompleted) << id;
}

TEST_F(RemoteCleanupTest, FailuresAreRecordedJoinedAndResumed) {
  const fs::path owned = Checkout("owned");
  const fs::path busy = Checkout("busy");
  const fs::path fine = Checkout("fine");
  store_.Add(Rec("op-1", owned));
  store_.Add(Rec("op-2", busy));
  store_.Add(Rec("op-3", fine));
  store_.overlapping.insert("op-1");
  strip_failures_.emplace(busy.string(), base::Error::New("local working-copy metadata cleanup is pending: EBUSY"));

  auto st = CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "metadata cleanup path is owned by another live attachment\n"
            "local working-copy metadata cleanup is pending: EBUSY");
  const auto& r = store_.records;
  EXPECT_EQ(r.at("op-1").LastError, "metadata cleanup path is owned by another live attachment");
  EXPECT_FALSE(r.at("op-1").RemoteCleanupStarted);
  EXPECT_TRUE(fs::exists(owned / ".svn"));
  EXPECT_EQ(r.at("op-2").LastError, "local working-copy metadata cleanup is pending: EBUSY");
  EXPECT_TRUE(r.at("op-2").RemoteCleanupStarted);
  EXPECT_FALSE(r.at("op-2").LocalCleanupCompleted);
  EXPECT_TRUE(r.at("op-3").LocalCleanupCompleted);

  // Once the folder is free the next call finishes it, without inspecting
  // again; the frozen status stays.
  WriteFile(busy / "after.txt", "x");
  strip_failures_.clear();
  store_.overlapping.clear();
  ASSERT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_), IsOk());
  EXPECT_TRUE(r.at("op-2").LocalCleanupCompleted);
  EXPECT_EQ(r.at("op-2").LastError, "");
  EXPECT_EQ(r.at("op-2").PreservedCopyStatus, "clean");
  EXPECT_TRUE(r.at("op-1").LocalCleanupCompleted);
}

TEST_F(RemoteCleanupTest, RecordingTheStatusFailingEndsTheCallAtOnce) {
  store_.Add(Rec("op-1", Checkout("one")));
  store_.Add(Rec("op-2", Checkout("two")));
  store_.record_status_failure = base::Error::New("persist lifecycle: read-only file system");
  EXPECT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_),
              FailsContaining("read-only file system"));
  EXPECT_TRUE(stripped_.empty());
  EXPECT_FALSE(store_.records.at("op-2").RemoteCleanupStarted);
}

TEST_F(RemoteCleanupTest, WithoutMetadataRemovalNothingIsFakedAsDone) {
  store_.Add(Rec("op-1", Checkout("one")));
  services_.strip_metadata = nullptr;
  EXPECT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key_),
              FailsWith("working-copy metadata cleanup is unavailable"));
  EXPECT_FALSE(store_.records.at("op-1").LocalCleanupCompleted);
  EXPECT_EQ(store_.records.at("op-1").LastError, "working-copy metadata cleanup is unavailable");
}

}  // namespace
}  // namespace tavrel::serverdetach
