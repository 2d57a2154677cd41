// store_test_support.hpp: a lifecycle store in a temporary folder on a fake
// clock, with a rename that tests can make fail, for the store's tests.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::localrepo::testsupport {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(std::make_shared<base::FakeClock>(base::Clock::WallTime(1'700'000'000'500'000'000ns))) {}

  std::filesystem::path path() const { return dir_.path() / "state" / kLifecycleFileName; }

  // Opens (or reopens) the store of path().
  std::shared_ptr<Store> Open() {
    Store::Options opts;
    opts.clock = clock_;
    opts.replace = [this](const std::filesystem::path& temp, const std::filesystem::path& target) -> base::Status {
      ++renames_;
      if (fail_rename_) return base::Fail(base::ErrnoError("rename", temp.native(), EIO));
      if (std::rename(temp.c_str(), target.c_str()) != 0)
        return base::Fail(base::ErrnoError("rename", temp.native(), errno));
      return base::Ok();
    };
    auto store = Store::Open(path(), opts);
    EXPECT_TRUE(store.has_value()) << base::ErrorText(store);
    return store ? *store : nullptr;
  }

  // Writes records into the file directly, bypassing the store's checks.
  void WriteRecords(const std::vector<Record>& records) { tavrel::testing::WriteFile(path(), EncodeDocument(records)); }

  // The temporary files left in the store's folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(path().parent_path())) return out;
    for (const auto& e : std::filesystem::directory_iterator(path().parent_path())) {
      if (e.path().filename() != kLifecycleFileName) out.push_back(e.path().filename());
    }
    return out;
  }

  // An attached record of a repository at a folder, ready to be written.
  Record Attached(const std::string& repo_id, const std::string& local_path) const {
    Record r;
    r.OperationID = base::Uuid::NewRandom().String();
    r.ServerID = "srv";
    r.RepoID = repo_id;
    r.RepoURL = "svn+ssh://host/" + repo_id;
    r.Access = "rw";
    r.LocalPath = local_path;
    r.DisplayName = detail::folderName(local_path);
    r.State = std::string(kStateAttached);
    r.CreatedAt = clock_->WallNow();
    r.UpdatedAt = r.CreatedAt;
    return r;
  }

  // A detached record whose folder the server withdrew and that waits for
  // its metadata clean-up.
  Record Withdrawn(const std::string& repo_id, const std::string& local_path) const {
    Record r = Attached(repo_id, local_path);
    r.State = std::string(kStateDetached);
    r.DetachOperationID = base::Uuid::NewRandom().String();
    r.RemoteDeletionObserved = true;
    return r;
  }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::atomic<int> renames_{0};
  std::atomic<bool> fail_rename_{false};
};

}  // namespace tavrel::localrepo::testsupport
