/*
 * Drives one daemon and one loopback server through whole scenarios: set up, enrol, create a
 * repository, wait until it runs, and compare it with what the server has on disk. Nearly every
 * wait goes through Eventually, which polls the daemon's answers and gives up once the daemon has
 * ended. Begin comes first, then StartDaemon and Enrol, and only then the repository calls. Steps
 * report through fatal assertions, so a caller has to wrap them in ASSERT_NO_FATAL_FAILURE to stop
 * at the first failure.
 */
#include "internal/testing/daemon/end_to_end.hpp"

#include <algorithm>
#include <set>

#include "pkg/base/json.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::testing::daemon {

void DaemonRig::Begin() {
  auto bootstrap = deploy::BootstrapSigner();
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
  server_.Admin("init", {});
  server_.UseBootstrapKey(bootstrap->AuthorizedKey());
  // The known hosts file and the address, which holds the server's port, are made only after the
  // start has succeeded.
  ASSERT_NO_FATAL_FAILURE(server_.Start());
  known_hosts_ = server_.WriteKnownHosts(tmp_ / "known_hosts");
  address_ = "127.0.0.1:" + std::to_string(server_.port());
}

// The daemon goes first, while its server still runs, so that it can end in an orderly way.
// KillLeftovers then catches processes that outlived it.
void DaemonRig::End() {
  Stop();
  KillLeftovers();
  server_.Stop();
}

void DaemonRig::StartDaemon(const std::vector<std::string>& env) {
  ASSERT_NO_FATAL_FAILURE(Start(env));
  ASSERT_TRUE(Eventually("the daemon answers system.hello", kAnswerLimit, [&] { return Answers(); }));
}

::testing::AssertionResult DaemonRig::Eventually(const std::string& what, std::chrono::seconds limit,
                                                 const std::function<bool()>& cond, std::chrono::milliseconds step) {
  // Both callbacks run late: the first on each poll whose condition does not hold, the second only
  // on failure, so the message shows the last answer and logs of that moment.
  return WaitUntil(
      what, limit, cond, step, [&] { return Ended() ? Who() : std::string(); }, [&] { return last_ + "\n" + Logs(); });
}

void DaemonRig::Enrol() {
  ASSERT_NO_FATAL_FAILURE(Installation::Enrol(server_, address_, known_hosts_));
  // Installation::Enrol has checked that one code was added, so a total of one means there was
  // none before. A second enrolment with the same server therefore fails here.
  ASSERT_EQ(server_.OneTimeCodes().size(), 1u);
  ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
}

// The order matters: the profile that FollowEvery edits exists only after enrolment, and the
// daemon is down while the file is rewritten. Both starts get the same env.
void DaemonRig::EnrolFollowingEvery(std::string_view interval, const std::vector<std::string>& env) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(FollowEvery(interval));
  ASSERT_NO_FATAL_FAILURE(StartDaemon(env));
  // The server takes new repositories only from a daemon that read its view.
  ASSERT_TRUE(Eventually("the daemon has the server's client view", kRunLimit, [&] { return HasClientView(); }));
}

void DaemonRig::WaitOwnerKnown(const std::string& repo_id) {
  ASSERT_TRUE(Eventually("the client view names the owner realm", kRunLimit, [&] {
    auto st = Status(repo_id);
    return st && !st->OwnerRealmID.empty();
  }));
}

std::map<std::string, std::string> DaemonRig::ServerRepositories() const {
  std::map<std::string, std::string> out;
  auto v = base::json::Decode(ReadFile(server_.state() / "registry.json"));
  // A registry that cannot be decoded fails the test and gives an empty map; one without
  // "repositories" gives an empty map without a failure.
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  if (!v || !v->contains("repositories")) return out;
  for (const auto& r : (*v)["repositories"]) out[r.value("repo_id", "")] = r.value("name", "");
  return out;
}

void DaemonRig::RequestCreate(const std::string& name, const std::map<std::string, std::string>& files, Attached& out,
                              std::string& operation_id) {
  out.folder = tmp_ / "desk" / name;
  Write(out.folder, files);
  cv1::RepoCreateRequestPayload req;
  req.ServerID = kServerID;
  req.DisplayName = name;
  req.LocalPath = out.folder.string();
  auto created = CallFor<cv1::RepoLifecycleResult>("repo.create_request", cv1::Marshal(req));
  ASSERT_TRUE(created) << last_ << "\n" << Logs();
  ASSERT_FALSE(created->OperationID.empty()) << last_;
  operation_id = created->OperationID;
}

void DaemonRig::FollowToAttached(const std::string& operation_id, Attached& out) {
  cv1::RepoLifecycleResult now;
  bool broken = false;
  ASSERT_TRUE(Eventually("the operation is attached", kAttachLimit, [&] {
    auto r = Lifecycle(operation_id);
    if (!r) return false;
    now = *r;
    // A broken operation also ends the wait, so it is reported at once and not after kAttachLimit.
    // Any LastError counts, whatever the state says; the check after the wait tells the two
    // endings apart.
    broken = now.State == "error" || now.State == "abandoned" || !now.LastError.empty();
    return now.State == "attached" || broken;
  }));
  ASSERT_FALSE(broken) << last_ << "\n" << Logs();
  ASSERT_FALSE(now.RepoID.empty()) << last_;
  out.repo_id = now.RepoID;
  // Both paths are resolved first, so a symbolic link in the temporary folder's path does not make
  // equal folders look different.
  EXPECT_EQ(fs::weakly_canonical(now.LocalPath), fs::weakly_canonical(out.folder));
}

void DaemonRig::WaitRunning(const std::string& repo_id) {
  ASSERT_TRUE(Eventually("the repository runs", kRunLimit, [&] {
    // The list and the repository's own status must agree within one poll; the status is asked for
    // only once the list shows it attached and writable.
    auto s = Listed(repo_id);
    if (!s || !s->Attached || s->Access != "rw") return false;
    auto st = Status(repo_id);
    return st && st->State == "active" && st->Connectivity == "online";
  }));
}

void DaemonRig::CreateAndAttach(const std::string& name, const std::map<std::string, std::string>& files,
                                Attached& out) {
  std::string operation_id;
  ASSERT_NO_FATAL_FAILURE(RequestCreate(name, files, out, operation_id));
  ASSERT_NO_FATAL_FAILURE(FollowToAttached(operation_id, out));
  ASSERT_NO_FATAL_FAILURE(WaitRunning(out.repo_id));
  out.server_repo = ServerRepository(out.repo_id);
  ASSERT_FALSE(out.server_repo.empty()) << "the server's registry names no repository " << out.repo_id;
  std::vector<std::string> listed = ListFiles(out.server_repo);
  std::vector<std::string> want;
  for (const auto& [rel, text] : files) want.push_back(rel);
  // The keys of a map come out in order, so only the listing needs sorting. Equality also rules
  // out extra files on the server.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
}

::testing::AssertionResult DaemonRig::Published(const Attached& repo, const std::map<std::string, std::string>& files,
                                                std::chrono::seconds limit) {
  HeadWatch head(repo.server_repo);
  return Eventually("the files are on the server", limit, [&] {
    // Listing starts an svn process, while the head check only reads a file. A revision's content
    // is fixed, so a listing that lacked a file is worth repeating only after the head has
    // changed.
    if (!head.Moved()) return false;
    const std::vector<std::string> listed = ListFiles(repo.server_repo);
    const std::set<std::string> have(listed.begin(), listed.end());
    for (const auto& [rel, text] : files) {
      if (!have.contains(rel)) return false;
    }
    return true;
  });
}

}  // namespace tavrel::testing::daemon
