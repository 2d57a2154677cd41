/*
 * Brings up one server on loopback and takes either installation through starting, enrolling and
 * attaching or creating a repository. SetUp keeps the server's address and known-hosts file, which
 * later enrolments pass on. A test starts an installation's daemon, enrols it, then attaches or
 * creates; both follow the lifecycle operation until the folder is attached and then wait until
 * the repository runs. Waits go through Eventually, so the end of either daemon also cuts short a
 * wait on the other.
 */
#include "internal/testing/daemon/two_installations.hpp"

#include <sys/stat.h>

#include "pkg/base/json.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::testing::daemon {

// Reads the mode bits instead of asking access(), which lets root write whatever the bits say:
// mode 0444 gives false, 0644 true.
bool OwnerWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

// Mode 0464 is true here through the group bit, but false for OwnerWritable. A missing file gives
// false too, so false alone does not prove a read-only file.
bool AnyWritable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

void TwoInstallations::SetUp() {
  auto bootstrap = deploy::BootstrapSigner();
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
  server_.Admin("init", {});
  server_.UseBootstrapKey(bootstrap->AuthorizedKey());
  // The name the reservation command gives the server to installations
  // enrolled without an invitation, as these are.
  server_.Admin("configure", {"--server-id", kServerID});
  // A fatal assertion leaves only the function it stands in; without this wrapper SetUp would go
  // on to read the port of a server that failed to start.
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
  address_ = "127.0.0.1:" + std::to_string(server_.port());
}

void TwoInstallations::TearDown() {
  // Both daemons end before their server does, and leftovers are looked for only once the daemon
  // that owned them is gone.
  for (Installation* i : {&a_, &b_}) {
    i->Stop();
    i->KillLeftovers();
  }
  server_.Stop();
}

::testing::AssertionResult TwoInstallations::Eventually(const std::string& what, std::chrono::seconds limit,
                                                        const std::function<bool()>& cond,
                                                        std::chrono::milliseconds step) {
  return WaitUntil(
      what, limit, cond, step,
      [&] {
        // An installation without a daemon does not count as ended, so a test may run just one of
        // the two.
        for (const Installation* i : {&a_, &b_}) {
          if (i->Ended()) return i->name() + "'s daemon";
        }
        return std::string();
      },
      [&] { return Last() + "\n" + Logs(); });
}

void TwoInstallations::Start(Installation& i, const std::vector<std::string>& env) {
  ASSERT_NO_FATAL_FAILURE(i.Start(env));
  ASSERT_TRUE(Eventually(i.name() + "'s daemon answers system.hello", kAnswerLimit, [&] { return i.Answers(); }));
}

void TwoInstallations::Enrol(Installation& i) {
  ASSERT_NO_FATAL_FAILURE(i.Enrol(server_, address_, known_hosts_));
  ASSERT_NO_FATAL_FAILURE(WaitForView(i));
}

void TwoInstallations::WaitForView(Installation& i) {
  ASSERT_TRUE(Eventually(i.name() + " has the server's client view", kRunLimit, [&] { return i.HasClientView(); }));
}

// Gives "" when the registry has no clients or does not list this one, so two unregistered
// installations would compare as equal.
std::string TwoInstallations::RealmID(const Installation& i) const {
  const std::string client = i.ClientID();
  auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  if (!v || !v->contains("clients")) return "";
  for (const auto& c : (*v)["clients"]) {
    if (c.value("client_id", "") == client) return c.value("realm_id", "");
  }
  return "";
}

void TwoInstallations::Attach(Installation& i, const std::string& repo_id, const fs::path& folder) {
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
  // The approval names the operation that the intent opened, and the same identifier is followed
  // until the folder is attached.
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

// The identifier comes back through repo_id because fatal assertions need a function that returns
// void.
void TwoInstallations::Create(Installation& i, const std::string& name, const std::map<std::string, std::string>& files,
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

void TwoInstallations::FollowToAttached(Installation& i, const std::string& operation_id,
                                        cv1::RepoLifecycleResult& out) {
  // A failed operation also ends the wait: State "error" makes the condition true, the first
  // assertion passes and the one on broken fails at once, not after the 600 s of kAttachLimit.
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

void TwoInstallations::WaitRunning(Installation& i, const std::string& repo_id) {
  ASSERT_TRUE(Eventually(i.name() + " runs the repository", kRunLimit, [&] {
    auto s = i.Listed(repo_id);
    // The list is checked first, so repo.status is asked only for an attached, writable
    // repository.
    if (!s || !s->Attached || s->Access != "rw") return false;
    auto st = i.CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
    return st && st->State == "active" && st->Connectivity == "online";
  }));
}

}  // namespace tavrel::testing::daemon
