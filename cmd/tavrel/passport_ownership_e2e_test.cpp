// passport_ownership_e2e_test.cpp: two installations with real daemons on
// one user's server, whose administrator assigns a lock-required file to one
// realm and then to the other. Each daemon's state lane brings the
// assignment in: only the owning installation's copy of the file is
// writable, and its edit is published under an edit passport it took by
// ownership, not before its lane has seen the head that a commit from
// elsewhere moved. When the administrator deletes the repository, each
// installation keeps its files and drops its metadata, once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/testing/daemon/two_installations.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace lr = localrepo;
using namespace std::chrono_literals;
using testing::daemon::AnyWritable;
using testing::daemon::Installation;
using testing::daemon::kAttachLimit;
using testing::daemon::kPublishLimit;
using testing::daemon::kServerID;
using testing::daemon::OwnerWritable;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// The installations follow the server this often: the client view and the
// state lane alike. The publication service's cycle (the commit interval)
// is not a multiple of it: were it one, every attempt of the gate would
// meet a refresh at the same moment, and an ownership answer that a refresh
// overtakes would be refused each time.
constexpr std::string_view kFollowInterval = "7s";
// A change of ownership reaches a copy's file permissions through a lane
// refresh and the publication service's next poll (the commit interval).
constexpr auto kAccessLimit = 240s;
// The daemons run with the test latency, so that an edit is due for
// publication seconds after the scanner saw it. The gate is asked within
// the scan period (half the commit interval), that latency and the commit
// window of an edit, and with a few seconds more for the attempt itself.
constexpr auto kWindowAndMore =
    testing::daemon::kTestCommitPeriod + testing::daemon::kTestLatency + testing::daemon::kTestCommitPeriod + 5s;
constexpr char kWithdrawn[] = "withdrawn by server; local files preserved, metadata removed";

class PassportOwnership : public testing::daemon::TwoInstallations {
 protected:
  // A commit straight into the server's repository, as its administrator
  // makes one: svnmucc over file:// with the given actions.
  void AdminCommit(const std::string& message, std::vector<std::string> actions) {
    std::vector<std::string> argv = {
        "svnmucc", "--non-interactive", "--config-dir", (tmp_ / "svn-config").string(), "-m", message};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto r = Tool(argv);
    ASSERT_TRUE(r.exit.Success()) << r.stderr_data;
  }

  // The passport acquisitions the server's fence recorded for path.
  std::vector<base::json::Value> Acquisitions(const std::string& repo_id, const std::string& path) const {
    std::vector<base::json::Value> out;
    std::error_code ec;
    const fs::path file = server_.state() / "passports.json";
    if (!fs::exists(file, ec)) return out;
    auto v = base::json::Decode(ReadFile(file));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v || !v->contains("acquisitions")) return out;
    for (const auto& a : (*v)["acquisitions"]) {
      if (a.value("repo_id", "") == repo_id && a.value("path", "") == path) out.push_back(a);
    }
    return out;
  }

  // A file's text, "" while it is missing (an update replaces it).
  static std::string Text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  }

  static size_t Count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }
};

TEST_F(PassportOwnership, AssignedFilesFollowTheirRealmAndTheServersDeletionCleansEachCopyOnce) {
  for (Installation* i : {&a_, &b_}) {
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testing::daemon::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(Enrol(*i));
  }
  // Enrolled, each installation follows the server every few seconds from
  // its next start.
  for (Installation* i : {&a_, &b_}) {
    i->Stop();
    ASSERT_NO_FATAL_FAILURE(FollowEvery(*i, kFollowInterval));
    ASSERT_NO_FATAL_FAILURE(Start(*i, {testing::daemon::kTestLatencyEnv}));
    ASSERT_NO_FATAL_FAILURE(WaitForView(*i));
  }
  const std::string ann = a_.ClientID();
  const std::string ann_realm = RealmID(a_);
  const std::string bob_realm = RealmID(b_);
  ASSERT_FALSE(ann_realm.empty());
  ASSERT_FALSE(bob_realm.empty());
  ASSERT_NE(ann_realm, bob_realm);

  // The administrator makes Ann's repository, fills it with two files that
  // are edited under locks, lets Bob write it and requires edit passports.
  const std::string repo_id = server_.Admin("create-repo", {"shared", ann});
  ASSERT_FALSE(repo_id.empty());
  const fs::path repo = ServerRepository("shared");
  WriteFile(tmp_ / "seed" / "doc.txt", "the first text\n");
  WriteFile(tmp_ / "seed" / "other.txt", "another file\n");
  ASSERT_NO_FATAL_FAILURE(AdminCommit(
      "seed", {"put", (tmp_ / "seed" / "doc.txt").string(), URL(repo) + "/doc.txt", "put",
               (tmp_ / "seed" / "other.txt").string(), URL(repo) + "/other.txt", "propset", "svn:needs-lock", "*",
               URL(repo) + "/doc.txt", "propset", "svn:needs-lock", "*", URL(repo) + "/other.txt"}));
  server_.Admin("grant", {b_.ClientID(), "shared", "rw"});
  server_.Admin("editing-policy", {"shared", "lock_required"});
  server_.Admin("assign-path", {"shared", "doc.txt", ann_realm});

  const fs::path ann_doc = a_.dir() / "desk" / "shared" / "doc.txt";
  const fs::path bob_doc = b_.dir() / "desk" / "shared" / "doc.txt";
  ASSERT_NO_FATAL_FAILURE(Attach(a_, repo_id, ann_doc.parent_path()));
  ASSERT_NO_FATAL_FAILURE(Attach(b_, repo_id, bob_doc.parent_path()));
  EXPECT_EQ(ReadFile(bob_doc), "the first text\n");

  // Ann's realm owns the file: her copy becomes writable, Bob's stays
  // read-only.
  ASSERT_TRUE(Eventually("only Ann may write doc.txt", kAccessLimit,
                         [&] { return OwnerWritable(ann_doc) && !AnyWritable(bob_doc); }));
  // Moved to Bob's realm, and back: the write permission follows.
  server_.Admin("assign-path", {"shared", "doc.txt", bob_realm});
  ASSERT_TRUE(Eventually("only Bob may write doc.txt", kAccessLimit,
                         [&] { return !AnyWritable(ann_doc) && OwnerWritable(bob_doc); }));
  server_.Admin("assign-path", {"shared", "doc.txt", ann_realm});
  ASSERT_TRUE(Eventually("only Ann may write doc.txt again", kAccessLimit,
                         [&] { return OwnerWritable(ann_doc) && !AnyWritable(bob_doc); }));
  EXPECT_TRUE(Acquisitions(repo_id, "doc.txt").empty()) << "a passport was taken before any edit";

  // A commit from elsewhere moves the head while the server holds every
  // state answer back, and Ann edits the file right after it: her lane's
  // snapshot, fresh enough otherwise, still names the older head.
  const fs::path pause = tmp_ / "reservation-pause";
  const fs::path held = pause.string() + ".held";
  server_.Admin("configure", {"--reservation-pause", pause.string()});
  WriteFile(pause, "");
  ASSERT_TRUE(Eventually(
      "a state refresh is held", 60s, [&] { return fs::exists(held); }, 100ms));
  const int64_t before = HeadRevision(repo);
  WriteFile(tmp_ / "seed" / "other.txt", "changed on the server\n");
  ASSERT_NO_FATAL_FAILURE(
      AdminCommit("from elsewhere", {"put", (tmp_ / "seed" / "other.txt").string(), URL(repo) + "/other.txt"}));
  const int64_t elsewhere = HeadRevision(repo);
  ASSERT_EQ(elsewhere, before + 1);
  WriteFile(ann_doc, "Ann's edit\n");
  const auto edited = std::chrono::steady_clock::now();
  // Her lane's answer refuses the snapshot of the older head and asks for a
  // fresh one; until one comes nothing is published, also once the
  // publication's window has passed.
  const std::string mismatch = base::Sprintf("revision_mismatch observed=%d head=%d", before, elsewhere);
  ASSERT_TRUE(Eventually(
      "Ann's lane refuses the older snapshot", 80s, [&] { return a_.LogText().find(mismatch) != std::string::npos; },
      1s));
  while (std::chrono::steady_clock::now() < edited + kWindowAndMore) {
    ASSERT_EQ(HeadRevision(repo), elsewhere) << "published before the lane saw the new head\n" << a_.Logs();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(Acquisitions(repo_id, "doc.txt").empty()) << "a passport was taken on the older snapshot";
  std::error_code ec;
  fs::remove(pause, ec);
  fs::remove(held, ec);

  ASSERT_TRUE(Eventually(
      "Ann's edit is on the server", kPublishLimit,
      [&] { return HeadRevision(repo) > elsewhere && Cat(repo, "doc.txt") == "Ann's edit\n"; }, 1s));
  EXPECT_EQ(Cat(repo, "other.txt"), "changed on the server\n");
  // Published under a passport her daemon armed on the server's fence for
  // this path: a passport lock of Ann's client.
  const std::vector<base::json::Value> taken = Acquisitions(repo_id, "doc.txt");
  ASSERT_FALSE(taken.empty()) << ReadFile(server_.state() / "passports.json");
  for (const auto& a : taken) {
    EXPECT_EQ(a.value("client_id", ""), ann);
    EXPECT_TRUE(a.value("comment", "").starts_with("tavrel.edit-passport/v1 ")) << a.value("comment", "");
  }

  // Bob's copy brings the edit in, read-only: the file is Ann's. The
  // update writes the text before the permission pass that follows it.
  ASSERT_TRUE(Eventually(
      "Bob's copy has Ann's edit, read-only", kAccessLimit,
      [&] { return Text(bob_doc) == "Ann's edit\n" && !AnyWritable(bob_doc); }, 1s));

  // The administrator deletes the repository: each installation cleans its
  // copy up after its next refresh, keeping the files.
  server_.Admin("delete-repo", {"shared"});
  for (Installation* i : {&a_, &b_}) {
    const fs::path folder = i->dir() / "desk" / "shared";
    ASSERT_TRUE(Eventually(i->name() + "'s copy loses its metadata", kAttachLimit, [&] {
      std::error_code ec;
      return !fs::exists(folder / ".svn", ec) && !fs::exists(folder / ".tavrel", ec) &&
             i->LogText().find(kWithdrawn) != std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(folder / "doc.txt")) << i->name();
    EXPECT_TRUE(fs::exists(folder / "other.txt")) << i->name();
  }
  EXPECT_EQ(ReadFile(ann_doc), "Ann's edit\n");
  EXPECT_EQ(ReadFile(bob_doc), "Ann's edit\n");
  EXPECT_EQ(ReadFile(b_.dir() / "desk" / "shared" / "other.txt"), "changed on the server\n");

  // Later refreshes find nothing more to do: once per installation. Two
  // more follow intervals let at least one more refresh run.
  std::this_thread::sleep_for(16s);
  for (Installation* i : {&a_, &b_}) {
    EXPECT_EQ(Count(i->LogText(), "repository " + repo_id + " " + kWithdrawn), 1u) << i->Logs();
    auto store = lr::Store::Open(i->home().state() / lr::kLifecycleFileName);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    const auto records = (*store)->List();
    const auto rec = std::find_if(records.begin(), records.end(),
                                  [&](const lr::Record& r) { return r.ServerID == kServerID && r.RepoID == repo_id; });
    ASSERT_NE(rec, records.end()) << i->name();
    EXPECT_TRUE(rec->RemoteDeletionObserved) << i->name();
    auto listed = i->Listed(repo_id);
    EXPECT_TRUE(!listed || !listed->Attached) << i->name() << ": " << i->last();
  }
}

}  // namespace
}  // namespace tavrel::cmd
