// daemon_pair_e2e_test_support.hpp: the fixture of the end-to-end tests in
// which two installations share one user's server (test-only). A real
// tavrel-server runs on loopback; each installation has a home of its own
// (DaemonHome), its own daemon process and log, and enrols through its
// contract as its own client, in a realm of its own. The server's side is
// driven by its admin commands and read from its state folder directly.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel/daemon_e2e_test_support.hpp"
#include "cmd/tavrel/daemon_home_test_support.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::cmd::testsupport {

// Whether the owner may write the file (false when it is missing).
inline bool OwnerWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}
// Whether anybody may write it.
inline bool AnyWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

class TwoInstallations : public ::testing::Test, protected RepositoryReads {
 protected:
  void SetUp() override {
    auto bootstrap = deploy::BootstrapSigner();
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    server_.Admin("init", {});
    server_.UseBootstrapKey(bootstrap->AuthorizedKey());
    // The name the reservation command gives the server to installations
    // enrolled without an invitation, as these are.
    server_.Admin("configure", {"--server-id", kServerID});
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
    address_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  void TearDown() override {
    for (Installation* i : {&a_, &b_}) {
      i->Stop();
      i->KillLeftovers();
    }
    server_.Stop();
  }

  std::string Logs() const { return a_.Logs(8000) + b_.Logs(8000); }
  std::string Last() const { return a_.last() + "\n" + b_.last(); }

  // Polls cond every step until it holds or limit has passed; gives up early
  // when a daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    return WaitUntil(
        what, limit, cond, step,
        [&] {
          for (const Installation* i : {&a_, &b_}) {
            if (i->Ended()) return i->name() + "'s daemon";
          }
          return std::string();
        },
        [&] { return Last() + "\n" + Logs(); });
  }

  // Starts the installation's daemon (with env added to its environment)
  // and waits until its socket answers.
  void Start(Installation& i, const std::vector<std::string>& env = {}) {
    ASSERT_NO_FATAL_FAILURE(i.Start(env));
    ASSERT_TRUE(Eventually(i.name() + "'s daemon answers system.hello", kAnswerLimit, [&] { return i.Answers(); }));
  }

  // Enrols the installation with the server through its contract, then
  // waits until the daemon has the server's client view.
  void Enrol(Installation& i) {
    ASSERT_NO_FATAL_FAILURE(i.Enrol(server_, address_, known_hosts_));
    ASSERT_NO_FATAL_FAILURE(WaitForView(i));
  }

  void WaitForView(Installation& i) {
    ASSERT_TRUE(Eventually(i.name() + " has the server's client view", kRunLimit, [&] { return i.HasClientView(); }));
  }

  void FollowEvery(Installation& i, std::string_view interval) { i.FollowEvery(interval); }

  // The realm the server registered for the installation.
  std::string RealmID(const Installation& i) const {
    const std::string client = i.ClientID();
    auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || !v->contains("clients")) return "";
    for (const auto& c : (*v)["clients"]) {
      if (c.value("client_id", "") == client) return c.value("realm_id", "");
    }
    return "";
  }
  fs::path ServerRepository(const std::string& name) const { return server_.state() / "repositories" / name; }

  // Offers repo_id to the installation at folder and follows the attachment
  // until the daemon runs it read-write and online.
  void Attach(Installation& i, const std::string& repo_id, const fs::path& folder) {
    ASSERT_TRUE(Eventually(i.name() + " offers the repository", kRunLimit, [&] {
      auto s = i.Listed(repo_id);
      return s && !s->Attached && s->Access == "rw";
    }));
    cv1::RepoAttachIntentPayload intent;
    intent.ServerID = kServerID;
    intent.RepoID = repo_id;
    intent.LocalPath = folder.string();
    auto intended = i.CallFor<cv1::RepoLifecycleResult>("repo.attach_intent", cv1::Marshal(intent));
    ASSERT_TRUE(intended) << i.last() << "\n" << i.Logs();
    cv1::RepoAttachApprovePayload approve;
    approve.OperationID = intended->OperationID;
    approve.ServerID = kServerID;
    approve.RepoID = repo_id;
    // Until the projection settles the daemon answers "try again".
    ASSERT_TRUE(Eventually(i.name() + " approves the attachment", kRunLimit, [&] {
      return i.CallFor<cv1::RepoLifecycleResult>("repo.attach_approve", cv1::Marshal(approve)).has_value();
    }));
    cv1::RepoLifecycleResult done;
    ASSERT_NO_FATAL_FAILURE(FollowToAttached(i, intended->OperationID, done));
    ASSERT_NO_FATAL_FAILURE(WaitRunning(i, repo_id));
  }

  // Asks the installation to make a repository of a new folder on its desk
  // holding files, follows the creation until the folder is attached and
  // waits until the daemon runs it; the repository's identifier.
  void Create(Installation& i, const std::string& name, const std::map<std::string, std::string>& files,
              std::string& repo_id) {
    const fs::path folder = i.dir() / "desk" / name;
    Write(folder, files);
    cv1::RepoCreateRequestPayload req;
    req.ServerID = kServerID;
    req.DisplayName = name;
    req.LocalPath = folder.string();
    auto created = i.CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
    ASSERT_TRUE(created) << i.last() << "\n" << i.Logs();
    cv1::RepoLifecycleResult done;
    ASSERT_NO_FATAL_FAILURE(FollowToAttached(i, created->OperationID, done));
    ASSERT_FALSE(done.RepoID.empty()) << i.last();
    repo_id = done.RepoID;
    ASSERT_NO_FATAL_FAILURE(WaitRunning(i, repo_id));
  }

  // Follows a lifecycle operation until its folder is attached; a failed or
  // abandoned operation fails at once.
  void FollowToAttached(Installation& i, const std::string& operation_id, cv1::RepoLifecycleResult& out) {
    bool broken = false;
    ASSERT_TRUE(Eventually(i.name() + " attached the folder", kAttachLimit, [&] {
      auto r = i.Lifecycle(operation_id);
      if (!r) return false;
      out = *r;
      broken = r->State == "error" || r->State == "abandoned" || !r->LastError.empty();
      return r->State == "attached" || broken;
    }));
    ASSERT_FALSE(broken) << i.last() << "\n" << i.Logs();
  }

  // Waits until the installation runs the repository read-write and online.
  void WaitRunning(Installation& i, const std::string& repo_id) {
    ASSERT_TRUE(Eventually(i.name() + " runs the repository", kRunLimit, [&] {
      auto s = i.Listed(repo_id);
      if (!s || !s->Attached || s->Access != "rw") return false;
      auto st = i.CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
      return st && st->State == "active" && st->Connectivity == "online";
    }));
  }

  TempDir tmp_;
  server::test::LoopbackServer server_{TAVREL_SERVER_BIN, tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
  Installation a_{"ann"};
  Installation b_{"bob"};
};

}  // namespace tavrel::cmd::testsupport
