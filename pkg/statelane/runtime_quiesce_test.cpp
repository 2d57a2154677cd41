// runtime_quiesce_test.cpp: the quiesce of one repository over the real
// lifecycle store and the real repository supervisor: a quiesce with a
// runtime, the repeat of an interrupted conversion or recovery relocation
// without one, and what is refused.
#include "pkg/statelane/runtime_quiesce.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::statelane::detail {

using repoinstances::RepoRuntime;
using repoinstances::RepoRuntimes;
namespace {

using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
using ::testing::ElementsAre;

constexpr char kQuiesceServer[] = "srv";
constexpr char kQuiesceURL[] = "svn+ssh://_tavrel-client@srv.example/repos/docs";
constexpr char kUnavailable[] = "attached runtime or authoritative projection is unavailable";

// Runs nothing: remembers which instances run.
class CountingStarter : public reposupervisor::Starter {
 public:
  struct Instance : reposupervisor::Instance {
    CountingStarter* owner;
    std::string key;
    base::Status Stop(const base::Context&) override {
      std::lock_guard lock(owner->mu);
      std::erase(owner->running, key);
      return base::Ok();
    }
  };
  base::Result<std::shared_ptr<reposupervisor::Instance>> Start(const base::Context&,
                                                                const reposupervisor::Desired& d) override {
    std::lock_guard lock(mu);
    running.push_back(d.Key.String());
    auto i = std::make_shared<Instance>();
    i->owner = this;
    i->key = d.Key.String();
    return std::shared_ptr<reposupervisor::Instance>(i);
  }
  std::vector<std::string> Running() {
    std::lock_guard lock(mu);
    return running;
  }
  std::mutex mu;
  std::vector<std::string> running;
};

class Quiesce : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = localrepo::Store::Open(tmp_ / localrepo::kLifecycleFileName);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
    auto ensured =
        store_->EnsureConfiguredAttached(kQuiesceServer, "docs", kQuiesceURL, "rw", (tmp_ / "Docs").string(), "Docs");
    ASSERT_THAT(ensured, IsOk());
    record_ = ensured->Record;
    view_.Generation = 1;
    view_.Repositories = {Entry("docs"), Entry("notes")};
    for (const char* id : {"docs", "notes"}) {
      runtimes_[reposupervisor::Key{kQuiesceServer, id}] = RepoRuntime{
          .config = {.ID = id, .RepoURL = kQuiesceURL, .ServerID = kQuiesceServer, .Access = "rw"}, .state = nullptr};
    }
    ASSERT_THAT(supervisor_.ApplyWithTransition(ctx_, kQuiesceServer, 1, AttachedProjection()), IsOk());
    ASSERT_THAT(starter_->Running(), ElementsAre("srv/docs", "srv/notes"));
  }
  static clientview::Repository Entry(const std::string& id) {
    return clientview::Repository{.RepoID = id, .URL = kQuiesceURL, .Access = "rw", .State = "active"};
  }
  std::vector<reposupervisor::Desired> AttachedProjection() {
    std::vector<reposupervisor::Desired> out;
    for (const auto& [key, rt] : runtimes_) {
      out.push_back({.Key = key, .Access = "rw", .State = "active", .URL = kQuiesceURL, .DisplayName = key.RepoID});
    }
    return out;
  }
  ProvisionedAttachment Request() {
    ProvisionedAttachment m;
    m.Repo.ServerID = kQuiesceServer;
    m.Repo.ID = "docs";
    m.Quiesce = true;
    return m;
  }
  // The record in the middle of a conversion that stopped after the
  // instance had been quiesced; the request that repeats it.
  ProvisionedAttachment Converting() {
    localrepo::ConversionRecord c;
    c.Schema = localrepo::kConversionSchema;
    c.ID = base::Uuid::NewRandom().String();
    c.AttachmentID = record_.OperationID;
    c.ServerID = kQuiesceServer;
    c.RepoID = "docs";
    c.RepoURL = kQuiesceURL;
    c.SourcePath = record_.LocalPath;
    c.BackupPath = localrepo::conversionRecoveryPath(record_.LocalPath);
    c.Phase = std::string(localrepo::kConversionWaiting);
    c.CreatedAt = c.UpdatedAt = base::Clock::Real()->WallNow();
    auto queued = store_->QueueConversion(record_, c);
    EXPECT_THAT(queued, IsOk());
    if (queued) {
      EXPECT_THAT(store_->StartConversion(*queued), IsOk());
    }
    ProvisionedAttachment m = Request();
    m.Conversion = ConversionQuiesceIntent{
        .AttachmentID = c.AttachmentID, .ConversionID = c.ID, .SourcePath = c.SourcePath, .URL = c.RepoURL};
    return m;
  }
  // The same for a relocation that keeps recovery data, or a plain move.
  ProvisionedAttachment RecoveryMoving(bool preserve = true) {
    auto queued = preserve ? store_->QueueRecoveryRelocation(kQuiesceServer, "docs", (tmp_ / "Moved").string())
                           : store_->QueueRelocation(kQuiesceServer, "docs", (tmp_ / "Moved").string());
    EXPECT_THAT(queued, IsOk());
    ProvisionedAttachment m = Request();
    if (!queued) return m;
    auto started = store_->StartQueuedRelocation(*queued);
    EXPECT_THAT(started, IsOk());
    if (started) m.RecoveryMove = *started;
    return m;
  }
  void Forget(const std::string& id) { runtimes_.erase(reposupervisor::Key{kQuiesceServer, id}); }

  tavrel::testing::TempDir tmp_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<localrepo::Store> store_;
  localrepo::Record record_;
  clientview::View view_;
  RepoRuntimes runtimes_;
  std::shared_ptr<CountingStarter> starter_ = std::make_shared<CountingStarter>();
  reposupervisor::Supervisor supervisor_{starter_};
};

// With a runtime the repository stops whatever its record says; the
// server's other instance runs on.
TEST_F(Quiesce, ARegisteredRuntimeIsQuiesced) {
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), Request(), view_), IsOk());
  EXPECT_FALSE(runtimes_.contains(reposupervisor::Key{kQuiesceServer, "docs"}));
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
  // A plain repeat finds nothing to quiesce.
  EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), Request(), view_),
              FailsWith(kUnavailable));
}

// An application that fails leaves the runtimes and the instances as they
// were.
TEST_F(Quiesce, AFailedApplicationPutsTheRuntimeBack) {
  view_.Generation = 2;
  EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), Request(), view_),
              FailsWith("local attachment generation 2 does not match authoritative generation 1"));
  EXPECT_TRUE(runtimes_.contains(reposupervisor::Key{kQuiesceServer, "docs"}));
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/docs", "srv/notes"));
}

// The repeat of an interrupted conversion or recovery relocation goes ahead
// without a runtime while the store and the view describe exactly it.
TEST_F(Quiesce, AnInterruptedConversionMayRepeat) {
  const ProvisionedAttachment m = Converting();
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
  EXPECT_TRUE(conversionQuiesceResumeAllowed(m, view_, store_.get()));
  EXPECT_FALSE(RecoveryRelocationResumeAllowed(store_.get(), m, view_));
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
}

TEST_F(Quiesce, AnInterruptedRecoveryMoveMayRepeat) {
  const ProvisionedAttachment m = RecoveryMoving();
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
  EXPECT_TRUE(RecoveryRelocationResumeAllowed(store_.get(), m, view_));
  EXPECT_FALSE(conversionQuiesceResumeAllowed(m, view_, store_.get()));
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
}

// A plain queued move started before a restart is not handed to the loop
// again, so its repeated quiesce finds no runtime either.
TEST_F(Quiesce, AnInterruptedPlainMoveMayRepeat) {
  const ProvisionedAttachment m = RecoveryMoving(false);
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_TRUE(RecoveryRelocationResumeAllowed(store_.get(), m, view_));
  ASSERT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, view_), IsOk());
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/notes"));
}

// Anything else about the repeat that does not match is refused, and the
// map stays as it was.
TEST_F(Quiesce, ARepeatThatDoesNotMatchIsRefused) {
  ProvisionedAttachment converting = Converting();
  ProvisionedAttachment recovery = Request();
  Forget("docs");
  struct Case {
    const char* name;
    std::function<void(ProvisionedAttachment&, clientview::View&)> change;
  };
  const std::vector<Case> cases = {
      {"no intent", [](ProvisionedAttachment& m, clientview::View&) { m.Conversion.reset(); }},
      {"another conversion", [](ProvisionedAttachment& m, clientview::View&) { m.Conversion->ConversionID = "x"; }},
      {"another source", [](ProvisionedAttachment& m, clientview::View&) { m.Conversion->SourcePath = "/elsewhere"; }},
      {"with detach", [](ProvisionedAttachment& m, clientview::View&) { m.Detach = true; }},
      {"listed twice", [](ProvisionedAttachment&, clientview::View& v) { v.Repositories.push_back(Entry("docs")); }},
      {"not listed", [](ProvisionedAttachment&, clientview::View& v) { v.Repositories.erase(v.Repositories.begin()); }},
      {"disabled", [](ProvisionedAttachment&, clientview::View& v) { v.Repositories[0].State = "disabled"; }},
      {"read-only now", [](ProvisionedAttachment&, clientview::View& v) { v.Repositories[0].Access = "r"; }},
      {"an upload shelf",
       [](ProvisionedAttachment&, clientview::View& v) { v.Repositories[0].Purpose = "upload_shelf"; }},
      {"moved elsewhere", [](ProvisionedAttachment&, clientview::View& v) { v.Repositories[0].URL += "2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionedAttachment m = converting;
    clientview::View v = view_;
    c.change(m, v);
    EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), m, v), FailsWith(kUnavailable));
    EXPECT_THAT(starter_->Running(), ElementsAre("srv/docs", "srv/notes"));
  }
  // A conversion with an error recorded on its record, and a recovery move
  // that is not in the store, are refused too; so is any repeat without a
  // store.
  ASSERT_THAT(store_->RecordConversionError(record_.OperationID, converting.Conversion->ConversionID,
                                            base::Error::New("disk full")),
              IsOk());
  EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), converting, view_),
              FailsWith(kUnavailable));
  recovery.RecoveryMove = record_;
  EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, store_.get(), recovery, view_),
              FailsWith(kUnavailable));
  EXPECT_THAT(QuiesceProjectedRuntime(ctx_, supervisor_, runtimes_, nullptr, converting, view_),
              FailsWith(kUnavailable));
  EXPECT_THAT(starter_->Running(), ElementsAre("srv/docs", "srv/notes"));
  EXPECT_EQ(runtimes_.size(), 1u);
}

}  // namespace
}  // namespace tavrel::statelane::detail
