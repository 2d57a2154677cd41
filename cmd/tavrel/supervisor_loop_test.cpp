// supervisor_loop_test.cpp: the daemon's main loop over configured and
// attached repositories of real working copies: the first application, its
// failure, servers removed on this computer, the provisioner's attach,
// quiesce and detach messages, and the stop.
#include "cmd/tavrel/supervisor_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/clientview/clientview.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/nativesvn/selection.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::cmd::detail {

using statelane::AttachmentQueue;
using statelane::NewAttachmentReply;
using statelane::ProvisionedAttachment;
using statelane::kAttachmentQueueCapacity;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using serverdetach::RemovalMailbox;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

constexpr char kClientID[] = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
constexpr char kRealm[] = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

// A view of the generation that lists one repository not attached here;
// attached repositories it does not list run under their configured
// address.
std::string ViewText(int64_t generation) {
  return std::string(R"({"schema": "tavrel.client-view/v2", "server_display_name": "Biuro", "client_id": ")") +
         kClientID + R"(", "realm_id": ")" + kRealm + R"(", "realm_alias": "biuro", "generation": )" +
         std::to_string(generation) +
         R"(, "generated_at": "2026-03-01T12:00:00Z", "client_role": "normal", "repositories": [
    {"repo_id": "4e1d0b63-7a2f-4c8b-8d3e-6f9a2b1c5d7e", "display_name": "Archiwum",
     "url": "svn+ssh://_tavrel-client@srv.example/repos/r2", "access": "r", "state": "active",
     "owner_realm_id": ")" +
         kRealm + R"(", "attachment_policy": "optional"}], "active_operations": null})";
}

class SupervisorLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nativesvn::NativeSettings settings;
    settings.explicit_helper = repoinstances::testing::HelperPath();
    nativesvn::ConfigureNativeSVN(std::move(settings));
  }
  void TearDown() override {
    Stop();
    lifetime_.Wait();
    if (HasFailure()) std::cerr << "daemon log:\n" << log_.Text();
  }

  // A repository with one file and a working copy of it, configured for
  // server with access.
  config::Repo Repository(const std::string& server, const std::string& id, const std::string& access) {
    auto made = svntest::Repo::Create();
    EXPECT_TRUE(made) << made.error().Message();
    repos_.push_back(std::make_unique<svntest::Repo>(std::move(*made)));
    svntest::Repo& r = *repos_.back();
    EXPECT_TRUE(r.Commit({{"a.txt", "one\n"}}));
    EXPECT_TRUE(r.Checkout(r.dir() / "wc"));
    config::Repo c;
    c.ID = id;
    c.ServerID = server;
    c.RepoURL = r.url();
    c.LocalPath = fs::canonical(r.dir() / "wc").string();
    c.Access = access;
    c.WatchInterval = 100ms;
    c.CommitInterval = 1s;
    c.PollInterval = 500ms;
    c.ShutdownCommitTimeout = 10s;
    return c;
  }

  void Run() {
    in_.ipc = &ipc_;
    in_.gate = runtime::NewHostGate(3, tmp_ / "locks");
    in_.mutex = runtime::NewRepoMutex(tmp_ / "locks");
    thread_ = std::thread([this] {
      result_ = runDynamicSupervisedRepositories(work_, in_);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::string State(const std::string& server, const std::string& id) {
    auto s = ipc_.RepoState(server, id);
    return s ? s->Snapshot().State : "<none>";
  }

  // The profile of a monitored server. With a cached view the loop holds
  // that view from its start; with a service repository the monitor polls
  // its view there.
  clientprofile::Profile Monitored(const std::string& server, std::optional<int64_t> cached,
                                   const svntest::Repo* service = nullptr) {
    clientprofile::Profile p;
    p.ServerID = server;
    p.DisplayName = server;
    p.ClientID = kClientID;
    p.ServiceWC = (tmp_ / server / "service-wc").string();
    p.RelativeViewPath = "view.json";
    p.CachePath = (tmp_ / server / "cache" / "view.json").string();
    p.PollInterval = 1h;
    if (service != nullptr) {
      p.ServiceURL = service->UrlOf(std::string("clients/") + kClientID);
      p.PollInterval = 300ms;
    }
    if (cached) {
      auto view = clientview::Decode(ViewText(*cached));
      EXPECT_THAT(view, IsOk());
      if (view) {
        EXPECT_THAT(clientview::StoreIfNewer(p.CachePath, *view), IsOk());
      }
    }
    return p;
  }
  // Sends m with a reply channel and answers the loop's reply.
  base::Status Exchange(ProvisionedAttachment m) {
    m.Result = NewAttachmentReply();
    EXPECT_TRUE(in_.attachmentEvents->Send(work_, m));
    auto [wait, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto got = m.Result->Receive(wait);
    cancel();
    EXPECT_TRUE(got.has_value()) << "no answer";
    return got ? **got : base::Fail("no answer");
  }
  static ProvisionedAttachment Attach(const config::Repo& r) { return ProvisionedAttachment{.Repo = r}; }
  static ProvisionedAttachment Quiesce(const config::Repo& r, bool detach) {
    ProvisionedAttachment m;
    m.Repo.ServerID = r.ServerID;
    m.Repo.ID = r.ID;
    m.Quiesce = true;
    m.Detach = detach;
    return m;
  }
  static std::string Message(const base::Status& st) { return st ? "<ok>" : st.error().Message(); }
  bool Active(const std::string& server, const std::string& id) {
    return repoinstances::testing::Eventually([&] { return State(server, id) == "active"; }, 60s);
  }

  tavrel::testing::TempDir tmp_;
  tavrel::testing::LogToFile log_{tmp_ / "log"};
  runtime::Lifetime lifetime_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::Context::WithCancel(base::Context::Background());
  base::Context work_ = runtime::WithLifetime(ctx_.first, &lifetime_);
  base::CancelFunc cancel_ = ctx_.second;
  ipcserver::Server ipc_{tmp_ / "d.sock"};
  std::vector<std::unique_ptr<svntest::Repo>> repos_;
  supervisorLoopInputs in_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  base::Status result_ = base::Ok();
};

// Every configured repository of every server runs until the daemon context
// ends; an upload shelf is never registered. The stop ends every instance.
TEST_F(SupervisorLoop, ConfiguredRepositoriesRunUntilTheStop) {
  in_.repos = {Repository("a", "docs", "rw"), Repository("b", "notes", "r")};
  config::Repo shelf = Repository("a", "shelf", "rw");
  shelf.Purpose = "upload_shelf";
  in_.repos.push_back(shelf);
  Run();
  EXPECT_TRUE(repoinstances::testing::Eventually(
      [&] { return State("a", "docs") == "active" && State("b", "notes") == "active"; }, 60s))
      << State("a", "docs") << " " << State("b", "notes");
  EXPECT_EQ(ipc_.RepoState("a", "shelf"), nullptr);
  Stop();
  EXPECT_TRUE(returned_);
  EXPECT_THAT(result_, IsOk());
  EXPECT_EQ(State("a", "docs"), "stopping");
  EXPECT_EQ(State("b", "notes"), "stopping");
}

// The first failed application stops everything: servers are applied in
// byte order, so "b" never starts after "a" failed.
TEST_F(SupervisorLoop, AFailedFirstApplicationStopsEverything) {
  in_.repos = {Repository("b", "notes", "r"), Repository("a", "docs", "write")};
  Run();
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return returned_.load(); }, 60s));
  ASSERT_FALSE(result_);
  EXPECT_NE(result_.error().Message().find("access is invalid"), std::string::npos) << result_.error().Message();
  EXPECT_NE(State("b", "notes"), "active");
}

// A server removed on this computer has its instances suspended; its later
// session time-out changes are ignored until it is activated again.
TEST_F(SupervisorLoop, ARemovedServerIsSuspended) {
  in_.repos = {Repository("a", "docs", "rw"), Repository("b", "notes", "r")};
  in_.removedEvents = std::make_shared<RemovalMailbox>();
  in_.timeoutEvents = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  Run();
  ASSERT_TRUE(repoinstances::testing::Eventually(
      [&] { return State("a", "docs") == "active" && State("b", "notes") == "active"; }, 60s));
  in_.removedEvents->Post("a");
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return State("a", "docs") == "stopping"; }, 60s))
      << State("a", "docs");
  EXPECT_TRUE(repoinstances::testing::Eventually(
      [&] {
        return log_.Text().find("server removed on this computer; polling stopped until it is activated again") !=
               std::string::npos;
      },
      60s));
  clientprofile::Profile p;
  p.ServerID = "a";
  p.SessionTimeout = 10min;
  ASSERT_TRUE(in_.timeoutEvents->Send(work_, p));
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return in_.timeoutEvents->Size() == 0; }, 60s));
  // The other server runs on.
  EXPECT_NE(State("b", "notes"), "stopping");
  EXPECT_EQ(State("a", "docs"), "stopping");
}

// A server removed on this computer and then activated again is a new
// enrolment, whose client view counts its generations from the start: it is
// shown attached again, and its first view is applied (its attached
// repository runs again), not refused as older than the old enrolment's.
TEST_F(SupervisorLoop, AServerActivatedAgainAfterItsRemovalTakesItsNewEnrolmentsViews) {
  auto service = svntest::Repo::Create();
  ASSERT_THAT(service, IsOk());
  const std::string folder = std::string("clients/") + kClientID;
  ASSERT_THAT(service->Commit({{folder + "/view.json", ViewText(5)}}), IsOk());
  in_.profiles = {Monitored("srv", std::nullopt, &*service)};
  in_.repos = {Repository("srv", "docs", "r")};
  in_.removedEvents = std::make_shared<RemovalMailbox>();
  in_.profileEvents = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  Run();
  const auto generation = [&] {
    auto a = ipc_.activationOf("srv");
    return a ? a->ViewGeneration : -1;
  };
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return generation() == 5; }, 60s)) << generation();
  ASSERT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  in_.removedEvents->Post("srv");
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return State("srv", "docs") != "active"; }, 60s));

  auto again = svntest::Repo::Create();
  ASSERT_THAT(again, IsOk());
  ASSERT_THAT(again->Commit({{folder + "/view.json", ViewText(1)}}), IsOk());
  clientprofile::Profile p = Monitored("srv", std::nullopt, &*again);
  p.ServiceWC = (tmp_ / "srv-again" / "service-wc").string();
  p.CachePath = (tmp_ / "srv-again" / "cache" / "view.json").string();
  ASSERT_TRUE(in_.profileEvents->Send(work_, p));
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs") << "\n" << log_.Text();
  EXPECT_EQ(generation(), 1);
  auto shown = ipc_.activationOf("srv");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->Detached);
  EXPECT_EQ(log_.Text().find("is not newer than"), std::string::npos) << log_.Text();
}

// A changed session time-out goes into every runtime of its server, and
// the instance runs on under it: the activation the next view registers
// shows it.
TEST_F(SupervisorLoop, ASessionTimeoutChangeReachesTheServersRuntimes) {
  auto service = svntest::Repo::Create();
  ASSERT_THAT(service, IsOk());
  const std::string folder = std::string("clients/") + kClientID;
  ASSERT_THAT(service->Commit({{folder + "/view.json", ViewText(1)}}), IsOk());
  in_.profiles = {Monitored("srv", std::nullopt, &*service)};
  in_.repos = {Repository("srv", "docs", "r")};
  in_.timeoutEvents = std::make_shared<base::BoundedQueue<clientprofile::Profile>>(kProfileEventCapacity);
  Run();
  ASSERT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  auto shown = [&] {
    auto a = ipc_.activationOf("srv");
    return a ? a->SessionTimeoutMin : -1;
  };
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return shown() == 30; }, 60s)) << shown();

  clientprofile::Profile p = in_.profiles[0];
  p.SessionTimeout = 45min;
  ASSERT_TRUE(in_.timeoutEvents->Send(work_, p));
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return in_.timeoutEvents->Size() == 0; }, 60s));
  // The loop handles the change before the view that follows it.
  ASSERT_THAT(service->Commit({{folder + "/view.json", ViewText(2)}}), IsOk());
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return shown() == 45; }, 60s)) << shown();
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  EXPECT_EQ(log_.Text().find("apply session timeout"), std::string::npos) << log_.Text();
}

// Removals are never dropped and never make their sender wait: many more
// than a queue would hold, posted while nobody takes them, all reach the
// loop once; a server posted twice before the loop took it stops once.
TEST_F(SupervisorLoop, EveryRemovalReachesTheLoopAndNoneWaits) {
  in_.repos = {Repository("s07", "docs", "r")};
  in_.removedEvents = std::make_shared<RemovalMailbox>();
  // The loop does not run yet: a post that waited for it would never return.
  for (int i = 0; i < 20; ++i) {
    if (i != 7) in_.removedEvents->Post((i < 10 ? "s0" : "s") + std::to_string(i));
  }
  in_.removedEvents->Post("s03");
  in_.removedEvents->Post("s12");
  EXPECT_EQ(in_.removedEvents->Size(), 19u);
  Run();
  const std::string removed = "server removed on this computer; polling stopped until it is activated again";
  const auto count = [&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find(removed); at != std::string::npos; at = text.find(removed, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return count() == 19; }, 60s)) << count();
  EXPECT_EQ(in_.removedEvents->Size(), 0u);
  // A removal while the loop runs gets there too, and stops the server's
  // instance.
  ASSERT_TRUE(Active("s07", "docs")) << State("s07", "docs");
  in_.removedEvents->Post("s07");
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return State("s07", "docs") == "stopping"; }, 60s))
      << State("s07", "docs");
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return count() == 20; }, 60s)) << count();
  Stop();
  EXPECT_THAT(result_, IsOk());
}

TEST(RemovalMailbox, KeepsEachPendingServerOnceInArrivalOrder) {
  RemovalMailbox box;
  EXPECT_FALSE(box.Ready().Fired());
  EXPECT_EQ(box.TryReceive(), std::nullopt);
  box.Post("b");
  box.Post("a");
  box.Post("b");
  EXPECT_TRUE(box.Ready().Fired());
  EXPECT_EQ(box.Size(), 2u);
  EXPECT_EQ(box.TryReceive(), "b");
  // Taken servers may come again.
  box.Post("b");
  EXPECT_EQ(box.TryReceive(), "a");
  EXPECT_TRUE(box.Ready().Fired());
  EXPECT_EQ(box.TryReceive(), "b");
  EXPECT_FALSE(box.Ready().Fired());
  EXPECT_EQ(box.TryReceive(), std::nullopt);
}

// With the server's view, an attachment registers the repository and
// starts its instance at once; a second attachment of the same repository
// changes nothing.
TEST_F(SupervisorLoop, AnAttachmentStartsTheInstanceWhenTheServerHasAView) {
  in_.profiles = {Monitored("srv", 1)};
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  const config::Repo docs = Repository("srv", "docs", "rw");
  Run();
  EXPECT_THAT(Exchange(Attach(docs)), IsOk());
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  EXPECT_TRUE(ipc_.RepoState("srv", "docs")->Snapshot().Attached);

  EXPECT_EQ(Message(Exchange(Attach(docs))), "repository runtime already exists");
  // Without a reply channel nothing is answered and nothing changes.
  ASSERT_TRUE(in_.attachmentEvents->Send(work_, Attach(docs)));
  EXPECT_TRUE(repoinstances::testing::Eventually([&] { return in_.attachmentEvents->Size() == 0; }, 60s));
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  EXPECT_EQ(log_.Text().find("attach repository"), std::string::npos);

  // An application that fails is answered and logged; the runtime stays
  // and nothing else changes.
  config::Repo bad = Repository("srv", "bad", "rw");
  bad.Access = "write";
  const base::Status refused = Exchange(Attach(bad));
  EXPECT_THAT(refused, FailsWith("repository srv/bad access is invalid"));
  EXPECT_TRUE(repoinstances::testing::Eventually(
      [&] { return log_.Text().find("attach repository bad: " + Message(refused)) != std::string::npos; }, 60s));
  EXPECT_EQ(Message(Exchange(Attach(bad))), "repository runtime already exists");
  EXPECT_NE(State("srv", "docs"), "stopping");
  Stop();
  EXPECT_THAT(result_, IsOk());
  EXPECT_EQ(State("srv", "docs"), "stopping");
}

// Without a view of the server the repository is registered and waits; the
// server's next view starts it.
TEST_F(SupervisorLoop, AnAttachmentWithoutAViewStartsWithTheNextView) {
  auto service = svntest::Repo::Create();
  ASSERT_THAT(service, IsOk());
  // The service folder exists from the start; the view comes later.
  const std::string folder = std::string("clients/") + kClientID;
  ASSERT_THAT(service->Commit({{folder + "/README", "service\n"}}), IsOk());
  in_.profiles = {Monitored("srv", std::nullopt, &*service)};
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  const config::Repo docs = Repository("srv", "docs", "r");
  Run();
  EXPECT_EQ(Message(Exchange(Attach(docs))), "authoritative projection unavailable");
  ASSERT_NE(ipc_.RepoState("srv", "docs"), nullptr);
  EXPECT_NE(State("srv", "docs"), "active");

  ASSERT_THAT(service->Commit({{folder + "/view.json", ViewText(1)}}), IsOk());
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  // Now that it runs, it is the same runtime.
  EXPECT_EQ(Message(Exchange(Attach(docs))), "repository runtime already exists");
}

// An attachment whose instance cannot start (a folder stands where it writes
// its process file here, which refuses the write as a full disk does) is
// tried again with each sync of the server's view, changed or not:
// once the folder can be written the repository runs, without a new view or
// another attachment.
TEST_F(SupervisorLoop, AnAttachmentThatCouldNotStartStartsWithALaterSync) {
  auto service = svntest::Repo::Create();
  ASSERT_THAT(service, IsOk());
  ASSERT_THAT(service->Commit({{std::string("clients/") + kClientID + "/view.json", ViewText(1)}}), IsOk());
  in_.profiles = {Monitored("srv", 1, &*service)};
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  const config::Repo docs = Repository("srv", "docs", "rw");
  const fs::path obstacle = fs::path(docs.LocalPath) / ".tavrel" / "state" / "daemon.pid";
  tavrel::testing::WriteFile(obstacle / "in-the-way", "not a process file\n");
  Run();
  const base::Status refused = Exchange(Attach(docs));
  EXPECT_NE(Message(refused).find("start repository srv/docs"), std::string::npos) << Message(refused);
  EXPECT_NE(State("srv", "docs"), "active");

  fs::remove_all(obstacle);
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs") << "\n" << log_.Text();
  EXPECT_EQ(Message(Exchange(Attach(docs))), "repository runtime already exists");
}

// A quiesce stops the instance and takes the runtime out; a quiesce without
// a runtime is refused; the next attachment brings the repository back. The
// server's other instance keeps running throughout.
TEST_F(SupervisorLoop, AQuiesceStopsTheInstanceUntilItIsAttachedAgain) {
  in_.profiles = {Monitored("srv", 1)};
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  const config::Repo docs = Repository("srv", "docs", "rw");
  const config::Repo notes = Repository("srv", "notes", "r");
  Run();
  ASSERT_THAT(Exchange(Attach(docs)), IsOk());
  ASSERT_THAT(Exchange(Attach(notes)), IsOk());
  ASSERT_TRUE(Active("srv", "docs") && Active("srv", "notes"));

  EXPECT_THAT(Exchange(Quiesce(docs, false)), IsOk());
  EXPECT_EQ(State("srv", "docs"), "stopping");
  EXPECT_EQ(Message(Exchange(Quiesce(docs, false))), "attached runtime or authoritative projection is unavailable");
  // Another instance may show a held publication for a moment, but it is
  // never stopped.
  EXPECT_NE(State("srv", "notes"), "stopping");

  EXPECT_THAT(Exchange(Attach(docs)), IsOk());
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
  EXPECT_NE(State("srv", "notes"), "stopping");
}

// A quiesce with detach stops the instance and forgets the runtime, with or
// without a view of the server; without one the contract server shows the
// repository detached. A quiesce without detach needs the view.
TEST_F(SupervisorLoop, AQuiesceWithDetachDetachesTheRepository) {
  in_.profiles = {Monitored("srv", 1)};
  const config::Repo docs = Repository("srv", "docs", "rw");
  const config::Repo notes = Repository("plain", "notes", "r");
  in_.repos = {notes};  // a server without a monitor, so without a view
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  Run();
  ASSERT_THAT(Exchange(Attach(docs)), IsOk());
  ASSERT_TRUE(Active("srv", "docs") && Active("plain", "notes"));

  EXPECT_EQ(Message(Exchange(Quiesce(notes, false))), "attached runtime or authoritative projection is unavailable");
  EXPECT_NE(State("plain", "notes"), "stopping");

  // With the view, the contract server shows what the view and the
  // runtimes say: the repository is gone from the server's projection.
  const std::shared_ptr<ipcserver::RepoState> detached = ipc_.RepoState("srv", "docs");
  EXPECT_THAT(Exchange(Quiesce(docs, true)), IsOk());
  EXPECT_EQ(detached->Snapshot().State, "stopping");
  EXPECT_EQ(ipc_.RepoState("srv", "docs"), nullptr);
  EXPECT_THAT(Exchange(Quiesce(notes, true)), IsOk());
  EXPECT_EQ(State("plain", "notes"), "unattached");
  EXPECT_FALSE(ipc_.RepoState("plain", "notes")->Snapshot().Attached);
  // The runtime is gone: the repository can be attached again.
  EXPECT_THAT(Exchange(Attach(docs)), IsOk());
  EXPECT_TRUE(Active("srv", "docs")) << State("srv", "docs");
}

// Upload shelves never get a runtime, and a repository the server withdrew
// is not attached again.
TEST_F(SupervisorLoop, UploadShelvesAndWithdrawnRepositoriesAreNotAttached) {
  auto lifecycle = localrepo::Store::Open(tmp_ / localrepo::kLifecycleFileName);
  ASSERT_THAT(lifecycle, IsOk());
  in_.lifecycle = *lifecycle;
  in_.profiles = {Monitored("srv", 1)};
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  config::Repo shelf = Repository("srv", "shelf", "rw");
  shelf.Purpose = "upload_shelf";
  const config::Repo gone = Repository("srv", "gone", "rw");
  ASSERT_THAT((*lifecycle)
                  ->EnsureConfiguredAttached("srv", "gone", "svn+ssh://_tavrel-client@srv.example/repos/gone", "rw",
                                             gone.LocalPath, "gone"),
              IsOk());
  ASSERT_THAT((*lifecycle)->ObserveRemoteDeletion("srv", "gone"), IsOk());
  Run();
  EXPECT_EQ(Message(Exchange(Attach(shelf))), "canonical recovery is unavailable for upload shelves");
  EXPECT_EQ(ipc_.RepoState("srv", "shelf"), nullptr);
  EXPECT_EQ(Message(Exchange(Attach(gone))), "repository withdrawn during recovery");
  // The contract server may show the withdrawal, never an attached copy.
  const std::shared_ptr<ipcserver::RepoState> withdrawn = ipc_.RepoState("srv", "gone");
  EXPECT_TRUE(withdrawn == nullptr || !withdrawn->Snapshot().Attached);
}

// A server removed on this computer takes no attachment, but its quiesce
// messages are still carried out.
TEST_F(SupervisorLoop, ARemovedServerTakesNoAttachmentButItsQuiesces) {
  const config::Repo docs = Repository("a", "docs", "r");
  in_.repos = {docs};
  in_.removedEvents = std::make_shared<RemovalMailbox>();
  in_.attachmentEvents = std::make_shared<AttachmentQueue>(kAttachmentQueueCapacity);
  Run();
  ASSERT_TRUE(Active("a", "docs"));
  in_.removedEvents->Post("a");
  ASSERT_TRUE(repoinstances::testing::Eventually([&] { return State("a", "docs") == "stopping"; }, 60s))
      << State("a", "docs");
  const config::Repo other = Repository("a", "other", "r");
  EXPECT_EQ(Message(Exchange(Attach(other))), "server access suspended during recovery");
  EXPECT_EQ(ipc_.RepoState("a", "other"), nullptr);
  EXPECT_THAT(Exchange(Quiesce(docs, true)), IsOk());
  EXPECT_EQ(State("a", "docs"), "unattached");
}

}  // namespace
}  // namespace tavrel::cmd::detail
