// remote_cleanup_store_test.cpp: the remote clean-up run over a real
// lifecycle store and real working copies: observed, inspected, begun and
// completed, with a failed removal recorded in the file and resumed.
#include "pkg/serverdetach/remote_cleanup_store.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::serverdetach {
namespace {

using detail::inspectPreservedCopies;
using detail::remoteCleanupRecord;

namespace fs = std::filesystem;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using tavrel::testing::WriteFile;

class RemoteCleanupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_THAT(repo, IsOk());
    repo_.emplace(std::move(*repo));
    ASSERT_THAT(repo_->Commit({{"a.txt", "alpha"}}), IsOk());
    auto store = localrepo::Store::Open(state_.path() / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    adapter_.emplace(store_);
    services_.lifecycle = &*adapter_;
    services_.status = [](const base::Context& ctx, const std::string& root) {
      return client::New(client::Options{.SvnPath = "svn"})->Status(ctx, root, {});
    };
    services_.strip_metadata = [this](const base::Context&, const std::string& folder, const std::string&) {
      if (auto it = strip_failures_.find(folder); it != strip_failures_.end()) {
        return base::Status(base::Fail(it->second));
      }
      std::error_code ec;
      fs::remove_all(fs::path(folder) / ".svn", ec);
      fs::remove_all(fs::path(folder) / ".tavrel", ec);
      return base::Status(base::Ok());
    };
  }

  // A checked-out copy attached in the store as repo_id.
  std::string Attach(const std::string& repo_id, const std::string& name) {
    const fs::path wc = repo_->dir() / name;
    EXPECT_THAT(repo_->SvnOk({"checkout", repo_->url(), wc.string()}), IsOk());
    auto made = store_->EnsureConfiguredAttached("srv", repo_id, "svn+ssh://host/" + repo_id, "rw", wc.string(), name);
    EXPECT_THAT(made, IsOk());
    return made ? made->Record.OperationID : "";
  }

  std::optional<svntest::Repo> repo_;
  tavrel::testing::TempDir state_;
  std::shared_ptr<localrepo::Store> store_;
  std::optional<RemoteCleanupStore> adapter_;
  RemoteCleanupServices services_;
  std::map<std::string, base::Error> strip_failures_;
};

TEST_F(RemoteCleanupStoreTest, ObservedCopyIsInspectedCleanedAndDismissed) {
  const std::string op = Attach("docs", "docs");
  const std::string other = Attach("kept", "kept");
  const fs::path wc = store_->Get(op)->LocalPath;
  WriteFile(wc / "notes.txt", "never published");
  ASSERT_THAT(store_->ObserveRemoteDeletion("srv", "docs"), IsOk());

  const RemoteCleanupKey key{"srv", "docs"};
  ASSERT_THAT(inspectPreservedCopies(base::Context::Background(), services_, key), IsOk());
  EXPECT_EQ(store_->Get(op)->PreservedCopyStatus, "changed");
  EXPECT_FALSE(store_->Get(op)->RemoteCleanupStarted);

  ASSERT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key), IsOk());
  // The file says so after a restart.
  auto reopened = localrepo::Store::Open(state_.path() / localrepo::kLifecycleFileName);
  ASSERT_THAT(reopened, IsOk());
  localrepo::Record done = *(*reopened)->Get(op);
  EXPECT_TRUE(done.RemoteCleanupStarted);
  EXPECT_TRUE(done.LocalCleanupCompleted);
  EXPECT_EQ(done.PreservedCopyStatus, "changed");
  EXPECT_FALSE(fs::exists(wc / ".svn"));
  EXPECT_TRUE(fs::exists(wc / "notes.txt"));
  EXPECT_EQ((*reopened)->Get(other)->State, localrepo::kStateAttached);
  EXPECT_TRUE(fs::exists(fs::path((*reopened)->Get(other)->LocalPath) / ".svn"));
  EXPECT_THAT(store_->DismissRemoteDeletedCopy("srv", "docs"), IsOk());

  auto listed = adapter_->List();
  ASSERT_EQ(listed.size(), 2u);
  auto got = adapter_->Get(op);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, remoteCleanupRecord(*store_->Get(op)));
  EXPECT_TRUE(got->LocalCleanupCompleted);
  auto missing = adapter_->Get("no-such-operation");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), localrepo::ErrNotExist()));
}

TEST_F(RemoteCleanupStoreTest, FailedRemovalIsRecordedInTheStoreAndResumed) {
  const std::string op = Attach("docs", "docs");
  const std::string wc = store_->Get(op)->LocalPath;
  ASSERT_THAT(store_->ObserveRemoteDeletion("srv", "docs"), IsOk());
  const RemoteCleanupKey key{"srv", "docs"};
  strip_failures_.emplace(wc, base::Error::New("permission denied"));
  EXPECT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key), FailsWith("permission denied"));
  localrepo::Record failed = *store_->Get(op);
  EXPECT_TRUE(failed.RemoteCleanupStarted);
  EXPECT_FALSE(failed.LocalCleanupCompleted);
  EXPECT_EQ(failed.LastError, "permission denied");
  EXPECT_EQ(failed.PreservedCopyStatus, "clean");
  // Frozen: a later inspection cannot rewrite what the user is told.
  EXPECT_THAT(adapter_->RecordPreservedCopyStatus(op, "changed"),
              FailsWith("inspection is frozen before metadata cleanup"));

  strip_failures_.clear();
  ASSERT_THAT(CleanupRemoteDeletedCopies(base::Context::Background(), services_, key), IsOk());
  localrepo::Record done = *store_->Get(op);
  EXPECT_TRUE(done.LocalCleanupCompleted);
  EXPECT_EQ(done.LastError, "");
  EXPECT_FALSE(fs::exists(fs::path(wc) / ".svn"));
}

}  // namespace
}  // namespace tavrel::serverdetach
