// service_test_support.hpp: a lifecycle service over real stores in
// a temporary folder, with every provisioner hook recorded (test-only).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/localrepo/store_test_support.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::lifecycle::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kServer[] = "srv";
inline constexpr char kClient[] = "5c0ffee0-1234-4abc-8def-0123456789ab";

// Waits in real time, bounded, for a condition another thread brings about.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What the provisioner's hooks were given.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> created;
  std::vector<AttachmentRequest> attached;
  std::vector<std::pair<std::string, std::string>> repairs;  // operation, strategy
  std::vector<std::string> retriedCreates;
  std::vector<std::string> relocated;
};

// One request on a thread of its own, for requests that wait for the lock.
template <typename T>
class Background {
 public:
  explicit Background(std::function<base::Result<T>()> call) {
    thread_ = std::thread([this, call = std::move(call)] {
      result_.emplace(call());
      done_.store(true);
    });
  }
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Done() const { return done_.load(); }
  base::Result<T> Answer() {
    EXPECT_TRUE(Eventually([this] { return Done(); })) << "the request did not answer";
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<base::Result<T>> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class LifecycleServiceTest : public localrepo::testsupport::StoreTest {
 protected:
  LifecycleServiceTest() {
    root_ = fs::canonical(dir_.path());
    store_ = Open();
    auto prov = provisioning::Store::New(root_ / "state" / provisioning::kStoreFolderName, clock_);
    EXPECT_TRUE(prov.has_value()) << base::ErrorText(prov);
    prov_ = prov ? *prov : nullptr;
    svc_ = NewService();
  }

  // A service over the fixture's stores whose hooks record into rec_.
  std::shared_ptr<RepositoryLifecycleService> NewService() {
    auto svc = std::make_shared<RepositoryLifecycleService>();
    svc->store = store_;
    svc->provisioning = prov_;
    svc->clientID = [](const std::string& server) { return server == kServer ? std::string(kClient) : ""; };
    svc->onCreate = [this](const std::string& id) {
      std::lock_guard lock(rec_.mu);
      rec_.created.push_back(id);
    };
    svc->onAttach = [this](const AttachmentRequest& req) {
      std::lock_guard lock(rec_.mu);
      rec_.attached.push_back(req);
    };
    svc->onRepair = [this](const base::Context&, const std::string& id,
                           const std::string& strategy) -> base::Result<localrepo::Record> {
      {
        std::lock_guard lock(rec_.mu);
        rec_.repairs.emplace_back(id, strategy);
      }
      std::optional<localrepo::Record> r = store_->Get(id);
      if (!r) return base::Fail(localrepo::ErrNotExist());
      return *r;
    };
    svc->onRelocate = [this](const std::string& id) {
      std::lock_guard lock(rec_.mu);
      rec_.relocated.push_back(id);
    };
    svc->onRetryCreate = [this](const base::Context&, const localrepo::Record& r) -> base::Result<localrepo::Record> {
      std::lock_guard lock(rec_.mu);
      rec_.retriedCreates.push_back(r.OperationID);
      return r;
    };
    return svc;
  }

  // A folder under the temporary root (not created).
  std::string Folder(const std::string& name) const { return (root_ / "work" / name).string(); }
  // A folder made with the files given (relative path, contents).
  std::string MakeFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const fs::path p = root_ / "work" / name;
    fs::create_directories(p);
    for (const auto& [rel, bytes] : files) tavrel::testing::WriteFile(p / rel, bytes);
    return p.string();
  }

  // A repository that the server created from a folder of this server and
  // whose initial import has not finished.
  localrepo::Record CreatedRepository(const std::string& folder, const std::string& repo_id = "created") {
    auto begun = svc_->BeginCreate(kServer, "Created", folder);
    EXPECT_TRUE(begun.has_value()) << base::ErrorText(begun);
    if (!begun) return {};
    auto made = store_->MarkRepositoryCreated(begun->OperationID, repo_id, "svn+ssh://host/" + repo_id);
    EXPECT_TRUE(made.has_value()) << base::ErrorText(made);
    return made ? *made : localrepo::Record{};
  }

  // An attachment of repo_id at folder that stopped with an error.
  localrepo::Record FailedAttachment(const std::string& repo_id, const std::string& folder) {
    auto begun = store_->BeginAttach(kServer, repo_id, folder, false);
    EXPECT_TRUE(begun.has_value()) << base::ErrorText(begun);
    if (!begun) return {};
    auto approved = store_->ApproveAttach(begun->OperationID, kServer, repo_id, "svn+ssh://host/" + repo_id, "rw");
    EXPECT_TRUE(approved.has_value()) << base::ErrorText(approved);
    auto failed = store_->MarkError(begun->OperationID, base::Error::New("checkout failed"));
    EXPECT_TRUE(failed.has_value()) << base::ErrorText(failed);
    return failed ? *failed : localrepo::Record{};
  }

  // An attached repository at folder.
  localrepo::Record AttachedRepository(const std::string& repo_id, const std::string& folder) {
    auto made = store_->EnsureConfiguredAttached(kServer, repo_id, "svn+ssh://host/" + repo_id, "rw", folder, repo_id);
    EXPECT_TRUE(made.has_value()) << base::ErrorText(made);
    return made ? made->Record : localrepo::Record{};
  }

  std::vector<std::string> Created() {
    std::lock_guard lock(rec_.mu);
    return rec_.created;
  }
  std::vector<AttachmentRequest> AttachRequests() {
    std::lock_guard lock(rec_.mu);
    return rec_.attached;
  }
  std::vector<std::pair<std::string, std::string>> Repairs() {
    std::lock_guard lock(rec_.mu);
    return rec_.repairs;
  }
  std::vector<std::string> Relocated() {
    std::lock_guard lock(rec_.mu);
    return rec_.relocated;
  }
  std::vector<std::string> RetriedCreates() {
    std::lock_guard lock(rec_.mu);
    return rec_.retriedCreates;
  }

  // Waits until n timers of the fake clock are pending: a waiter sleeps until
  // its next tick.
  void WaitAsleep(size_t n) {
    ASSERT_TRUE(Eventually([&] { return clock_->PendingTimers() == n; }))
        << "pending timers: " << clock_->PendingTimers() << ", expected " << n;
  }

  fs::path root_;
  std::shared_ptr<localrepo::Store> store_;
  std::shared_ptr<provisioning::Store> prov_;
  std::shared_ptr<RepositoryLifecycleService> svc_;
  Recorded rec_;
};

}  // namespace tavrel::lifecycle::testsupport
