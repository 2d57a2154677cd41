/*
 * Runs the lock wiring against a real Subversion repository and working copy, with the helper
 * program as client, and reads the repository's locks back to see what really happened. A scripted
 * passport manager takes the real one's place: it notes its calls and touches no lock, so a lock
 * that survives a successful release shows that the manager was asked and not the client. Wire
 * puts the functions on the record, the tests call them through it, and changed_ counts the change
 * notifications.
 */
#include "pkg/repoinstances/lock_wiring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/passport/comment.hpp"
#include "pkg/passport/test_support.hpp"
#include "pkg/repoinstances/readwrite_fixture.hpp"

namespace tavrel::repoinstances::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using passport::testing::ForwardingClient;
using passport::testing::ListingClient;
using testing::HelperPath;

// Gives a lock the look of another instance's passport. The wiring only asks whether the comment
// parses; it does not compare the instance named inside.
const std::string kPassportComment =
    std::string(passport::kCommentPrefix) +
    R"({"passport_id":"5f0c6f5e-6a9a-4a35-9d8e-3c1e2b4a7d10","instance_uid":"other-instance",)"
    R"("issued_at":"2026-03-01T10:00:00Z","expires_at":"2026-03-01T10:15:00Z","hard_expires_at":"2026-03-02T10:00:00Z"})";

// A passport manager whose passports the test lists, and that records what
// it was asked; Acquire and Release answer what the test says.
class FakePassports : public PassportManager {
 public:
  std::vector<PassportView> passports;
  // One answer serves both Acquire and Release, so a test that makes it fail has to set it back
  // before expecting success.
  base::Status answer = base::Ok();
  std::vector<std::string> calls;

  void Run(const base::Context&) override {}
  // Calls the wiring is not meant to make fail under their own name, so that a stray one can be
  // recognised in a test's output.
  base::Status ReleaseAll(const base::Context&) override { return base::Fail("unexpected ReleaseAll"); }
  base::Result<std::string> Acquire(const base::Context&, const std::vector<std::string>& paths,
                                    const std::string& realm) override {
    // Noted before the answer is looked at, so refused calls appear in the list as well.
    Note("acquire", paths, realm);
    if (!answer) return base::Fail(answer.error());
    return std::string("acquired");
  }
  base::Result<std::string> Release(const base::Context&, const std::vector<std::string>& paths) override {
    Note("release", paths, "");
    if (!answer) return base::Fail(answer.error());
    return std::string("released");
  }
  base::Status AcquireOwned(const base::Context&, const std::vector<std::string>&, const std::string&) override {
    return base::Fail("unexpected AcquireOwned");
  }
  base::Result<std::function<void()>> BeginPublish(const base::Context&, const std::vector<std::string>&) override {
    return base::Fail("unexpected BeginPublish");
  }
  base::Status AutoUnlockOwned(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("unexpected AutoUnlockOwned");
  }
  void Touch(const std::string&) override {}
  void MarkPublished(const std::vector<std::string>&) override {}
  void ForgetRemoved(const std::vector<std::string>&) override {}
  // Hands out a copy; the wiring moves views out of what it gets, and the test's own list stays
  // intact.
  std::vector<PassportView> Snapshot() override { return passports; }

 private:
  void Note(const std::string& op, const std::vector<std::string>& paths, const std::string& realm) {
    // With an empty realm a line reads "acquire realm= a.txt b.txt", the paths in the order given.
    std::string line = op + " realm=" + realm;
    for (const std::string& p : paths) line += " " + p;
    calls.push_back(line);
  }
};

// A read-write record over a working copy with three files, and the real
// helper as its client.
class LockWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on cli_ and wc_
    // being set.
    if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_.emplace(std::move(*r));
    // One file lies in a subfolder, so that a listed path with a separator is covered too.
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"docs/c.txt", "c\n"}}, "initial"), IsOk());
    wc_ = (repo_->dir() / "wc").string();
    ASSERT_THAT(repo_->Checkout(wc_), IsOk());
    // The helper works only in a working copy with the daemon's folder.
    fs::create_directories(tavrelDir(wc_));
    client::Options o;
    o.NativeSVNPath = HelperPath();
    o.Timeout = 60s;
    cli_ = client::New(o);
    state_.SetProjectedMetadata("Repo", repo_->url(), "rw", "active", "", "", true);
  }

  // The token of the lock on rel as the repository has it, "" when none.
  std::string LockToken(const std::string& rel) {
    // Asks the real helper directly and not the client a test has wired, so looking up a token
    // does not depend on the wiring under test.
    auto* lister = client::Offering(cli_.get(), client::Operation::kListLocks);
    auto locks = lister->ListLocks(ctx_, wc_);
    EXPECT_THAT(locks, IsOk());
    // A failed listing also gives "", but the expectation above has by then marked the test as
    // failed.
    if (!locks) return "";
    for (const client::LockEntry& e : *locks) {
      if (e.Path == rel) return e.Lock.Token;
    }
    return "";
  }
  // Locks past the record and its port, so changed_ does not move.
  void LockHere(const std::string& rel) {
    client::TextOutcome out = cli_->Lock(ctx_, wc_, {rel});
    ASSERT_THAT(out.err, IsOk()) << out.text;
  }
  // The record gets a port with the lock operations for c and p, as the
  // read-write instance's port carries them.
  void Wire(std::shared_ptr<client::Client> c, std::shared_ptr<PassportManager> p) {
    // Replaces the whole port, so no operation of an earlier wiring remains on the record.
    state_.SetWorkingCopyPort(std::make_shared<repoLockPort>(repoLockFuncs(state_, c, wc_, p, changed_fn_)));
  }
  // Calls the listing directly, since the port from Wire offers no listing.
  base::Result<std::vector<contract::v1::Reservation>> Rows(client::Client& c, PassportManager* p) {
    return listLocalReservations(ctx_, state_, c, wc_, p);
  }

  base::Context ctx_ = base::Context::Background();
  std::optional<svntest::Repo> repo_;
  std::string wc_;
  std::shared_ptr<client::Client> cli_;
  // The id given here comes back as RepoID in the rows and in the record's refusal messages.
  ipcserver::RepoState state_{nullptr, "repo-1", "server-1"};
  int changed_ = 0;
  // Refers to this fixture's counter, which the functions handed to state_ go on using for the
  // length of the test.
  lockChangedFunc changed_fn_ = [this] { ++changed_; };
};

TEST_F(LockWiringTest, PlainLockHooksLockAndUnlockAndReportOnlySuccess) {
  Wire(cli_, nullptr);
  ASSERT_THAT(state_.Lock(ctx_, {"a.txt"}), IsOk());
  EXPECT_EQ(changed_, 1);
  EXPECT_NE(LockToken("a.txt"), "");

  // A file that is not versioned cannot be locked.
  EXPECT_FALSE(state_.Lock(ctx_, {"missing.txt"}).has_value());
  // The failed lock leaves the count at 1: the callback follows a change, not an attempt.
  EXPECT_EQ(changed_, 1);

  ASSERT_THAT(state_.Unlock(ctx_, {"a.txt"}), IsOk());
  EXPECT_EQ(changed_, 2);
  EXPECT_EQ(LockToken("a.txt"), "");
  EXPECT_FALSE(state_.Unlock(ctx_, {"a.txt"}).has_value());
  // The second unlock finds no lock to give back, so it fails and is not counted.
  EXPECT_EQ(changed_, 2);
}

TEST_F(LockWiringTest, WithPassportsTheLockHooksGoThroughTheManager) {
  auto passports = std::make_shared<FakePassports>();
  Wire(cli_, passports);
  auto out = state_.Lock(ctx_, {"a.txt", "b.txt"});
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "acquired");
  ASSERT_THAT(state_.Unlock(ctx_, {"a.txt"}), IsOk());
  EXPECT_EQ(changed_, 2);
  // From here the manager refuses; the next two calls must pass its own words on to the caller.
  passports->answer = base::Fail("held by bob");
  EXPECT_THAT(state_.Lock(ctx_, {"b.txt"}), FailsWith("held by bob"));
  EXPECT_THAT(state_.Unlock(ctx_, {"b.txt"}), FailsWith("held by bob"));
  EXPECT_EQ(changed_, 2);
  // Four lines for two successes and two refusals, each with the paths just as the caller gave
  // them: the hooks do not join them to the working copy.
  EXPECT_EQ(passports->calls, (std::vector<std::string>{"acquire realm= a.txt b.txt", "release realm= a.txt",
                                                        "acquire realm= b.txt", "release realm= b.txt"}));
  // Nothing reached Subversion.
  EXPECT_EQ(LockToken("a.txt"), "");
}

TEST_F(LockWiringTest, RowsDescribeEachLockOfTheWorkingCopy) {
  LockHere("a.txt");
  LockHere("b.txt");
  // Written after the lock was taken, so the row has to report a lock and a changed file together.
  WriteFile(fs::path(wc_) / "b.txt", "edited while locked\n");
  // Taken in the repository by another user and not through this working copy; the listing is
  // expected to show it all the same.
  ASSERT_THAT(repo_->Lock("docs/c.txt", "bob", kPassportComment), IsOk());

  auto rows = Rows(*cli_, nullptr);
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::string, contract::v1::Reservation> by_path;
  // Looked up by path, so the checks do not depend on the order of the listing.
  for (const auto& r : *rows) by_path[r.Path] = r;
  const contract::v1::Reservation& a = by_path.at("a.txt");
  EXPECT_EQ(a.RepoID, "repo-1");
  EXPECT_EQ(a.WorkingCopy, wc_);
  EXPECT_EQ(a.Token, LockToken("a.txt"));
  // The owner is whoever the helper runs as, so only its presence can be checked.
  EXPECT_FALSE(a.OwnerID.empty());
  // The listing code does not fill this field.
  EXPECT_EQ(a.OwnerLabel, "");
  auto created = base::ParseRFC3339(a.CreatedAt);
  ASSERT_THAT(created, IsOk()) << a.CreatedAt;
  // The time comes from the lock itself, so it is held to a wide margin around now and not to an
  // exact value.
  EXPECT_LT(std::chrono::abs(created->time - std::chrono::system_clock::now()), 10min);
  EXPECT_TRUE(a.CanRelease);
  EXPECT_FALSE(a.LocalChanges);
  EXPECT_FALSE(a.ActivePassport);
  EXPECT_TRUE(by_path.at("b.txt").LocalChanges);
  // Without passports every lock can be released, a passport's too.
  EXPECT_EQ(by_path.at("docs/c.txt").OwnerID, "bob");
  EXPECT_TRUE(by_path.at("docs/c.txt").CanRelease);

  // With a manager: another instance's passport cannot be released here,
  // this instance's active passport can, a plain lock still can.
  auto passports = std::make_shared<FakePassports>();
  // Each view tests one condition. For a.txt the path cleans to the listed one and the token fits,
  // so it is active. For b.txt the token fits but the state is "releasing", so it counts as a
  // plain lock. For docs/c.txt the state is "active" but the token is old, and its passport
  // comment then bars the release.
  passports->passports = {{wc_ + "/./a.txt", LockToken("a.txt"), "active"},
                          {wc_ + "/b.txt", LockToken("b.txt"), "releasing"},
                          {wc_ + "/docs/c.txt", "opaquelocktoken:stale", "active"}};
  auto with = Rows(*cli_, passports.get());
  ASSERT_THAT(with, IsOk());
  by_path.clear();
  for (const auto& r : *with) by_path[r.Path] = r;
  EXPECT_TRUE(by_path.at("a.txt").ActivePassport);
  EXPECT_TRUE(by_path.at("a.txt").CanRelease);
  EXPECT_FALSE(by_path.at("b.txt").ActivePassport);
  EXPECT_TRUE(by_path.at("b.txt").CanRelease);
  EXPECT_FALSE(by_path.at("docs/c.txt").ActivePassport);
  EXPECT_FALSE(by_path.at("docs/c.txt").CanRelease);
}

TEST_F(LockWiringTest, AReleaseIsCheckedAgainstAFreshListing) {
  LockHere("a.txt");
  LockHere("b.txt");
  WriteFile(fs::path(wc_) / "b.txt", "edited while locked\n");
  ASSERT_THAT(repo_->Lock("docs/c.txt", "bob", kPassportComment), IsOk());
  auto passports = std::make_shared<FakePassports>();
  Wire(cli_, passports);
  // Read before any release, so that a's token can be offered again at the end, when its lock is
  // gone.
  const std::string a = LockToken("a.txt");
  const std::string b = LockToken("b.txt");

  struct Case {
    const char* name;
    std::string path;
    std::string token;
    bool confirm;
    const char* error;
  };
  // Each case passes the checks before the one it is named for. "../a.txt" comes with a real token
  // but matches no row, so it fails at the lookup. The other instance's passport is confirmed and
  // still refused, since confirmation does not replace ownership. For b.txt path, token and
  // ownership are right and only the confirmation is missing.
  const Case refusals[] = {
      {"unknown token", "a.txt", "opaquelocktoken:gone", false,
       "reservation changed or no longer exists; refresh the list"},
      {"path not listed", "../a.txt", a, false, "reservation changed or no longer exists; refresh the list"},
      {"another instance's passport", "docs/c.txt", LockToken("docs/c.txt"), true,
       "reservation is not owned by this Tavrel instance"},
      {"local changes unconfirmed", "b.txt", b, false,
       "reservation has local editing risk; explicit confirmation is required"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(state_.ReleaseReservation(ctx_, c.path, c.token, c.confirm), FailsWith(c.error));
  }
  // Refusals must leave no trace: no notification, and b.txt still under the same token.
  EXPECT_EQ(changed_, 0);
  EXPECT_EQ(LockToken("b.txt"), b);

  // A clean plain lock goes without confirmation, even with passports on.
  ASSERT_THAT(state_.ReleaseReservation(ctx_, "a.txt", a, false), IsOk());
  EXPECT_EQ(LockToken("a.txt"), "");
  // Counts the release of a.txt alone, as the four refusals before it added nothing.
  EXPECT_EQ(changed_, 1);
  // Confirmed, the modified file's lock goes and the modification stays.
  ASSERT_THAT(state_.ReleaseReservation(ctx_, "b.txt", b, true), IsOk());
  EXPECT_EQ(LockToken("b.txt"), "");
  // Giving back a lock does not revert the file.
  EXPECT_EQ(ReadFile(fs::path(wc_) / "b.txt"), "edited while locked\n");
  EXPECT_EQ(changed_, 2);
  // A release of an old listing's token is refused once the lock is gone.
  EXPECT_THAT(state_.ReleaseReservation(ctx_, "a.txt", a, true),
              FailsWith("reservation changed or no longer exists; refresh the list"));
  // The manager lists no passports here, so both releases went through the client although a
  // manager was wired.
  EXPECT_THAT(passports->calls, ::testing::IsEmpty());
}

TEST_F(LockWiringTest, AnActivePassportIsReleasedThroughTheManagerWithConfirmation) {
  LockHere("a.txt");
  const std::string token = LockToken("a.txt");
  auto passports = std::make_shared<FakePassports>();
  // Path, token and state all fit the listed lock. The file itself is unchanged, so the active
  // passport is the only reason for the confirmation asked for below.
  passports->passports = {{wc_ + "/a.txt", token, "active"}};
  Wire(cli_, passports);
  EXPECT_THAT(state_.ReleaseReservation(ctx_, "a.txt", token, false),
              FailsWith("reservation has local editing risk; explicit confirmation is required"));
  passports->answer = base::Fail("release refused by server");
  EXPECT_THAT(state_.ReleaseReservation(ctx_, "a.txt", token, true), FailsWith("release refused by server"));
  // The manager's refusal comes back before the callback is reached.
  EXPECT_EQ(changed_, 0);
  passports->answer = base::Ok();
  ASSERT_THAT(state_.ReleaseReservation(ctx_, "a.txt", token, true), IsOk());
  EXPECT_EQ(changed_, 1);
  // Two entries for three requests, because the unconfirmed one was turned away before the manager
  // was asked. The path is the joined one, not the "a.txt" of the request.
  EXPECT_EQ(passports->calls,
            (std::vector<std::string>{"release realm= " + wc_ + "/a.txt", "release realm= " + wc_ + "/a.txt"}));
  // The manager gives the lock back, not the helper.
  EXPECT_EQ(LockToken("a.txt"), token);
}

TEST_F(LockWiringTest, AListedPathOutsideTheWorkingCopyIsNeverUnlocked) {
  auto listing = std::make_shared<ListingClient>(cli_);
  // Each way out of the copy: empty, the copy itself, its parent, and an absolute path. "a/../.."
  // cleans to ".." and "docs/../../x" to "../x", so these two are caught only after cleaning.
  const std::vector<std::string> escapes = {"", ".", "..", "../x", "a/../..", "docs/../../x", "/etc/passwd"};
  listing->list = [&]() -> base::Result<std::vector<client::LockEntry>> {
    std::vector<client::LockEntry> out;
    for (const std::string& p : escapes) {
      client::LockEntry e;
      e.Path = p;
      // The token is made from the path, so the request below finds its row and gets past the
      // lookup.
      e.Lock.Token = "opaquelocktoken:" + p;
      e.LocalItem = "normal";
      out.push_back(e);
    }
    return out;
  };
  Wire(listing, nullptr);
  // With no manager each row can be released, and the risk is confirmed, so the path check is the
  // one thing left to refuse the request.
  for (const std::string& p : escapes) {
    SCOPED_TRACE(p);
    EXPECT_THAT(state_.ReleaseReservation(ctx_, p, "opaquelocktoken:" + p, true),
                FailsWith("reservation path is outside its working copy"));
  }
  // The error alone would not prove it; the count shows that no unlock was even tried.
  EXPECT_EQ(listing->Count("Unlock"), 0);
  EXPECT_EQ(changed_, 0);
}

TEST_F(LockWiringTest, AClientWithoutTheListingGetsNoReleaseHookButStillLocks) {
  // Passes calls on to the real helper but does not offer the lock listing.
  auto plain = std::make_shared<ForwardingClient>(cli_);
  // A hook left from an earlier wiring goes as well.
  Wire(cli_, nullptr);
  Wire(plain, nullptr);
  EXPECT_THAT(state_.ReleaseReservation(ctx_, "a.txt", "t", true),
              FailsWith("reservation release not available for repo repo-1"));
  ASSERT_THAT(state_.Lock(ctx_, {"a.txt"}), IsOk());
  ASSERT_THAT(state_.Unlock(ctx_, {"a.txt"}), IsOk());
  // One lock and one unlock; the release without a hook counted nothing.
  EXPECT_EQ(changed_, 2);
  EXPECT_THAT(listLocalReservations(ctx_, state_, *plain, wc_, nullptr), FailsWith("lock listing is unavailable"));
}

TEST_F(LockWiringTest, TheListSwitchAlsoInstallsTheListing) {
  LockHere("a.txt");
  // The returned release function is dropped on purpose: the call is made for its side effect, the
  // listing it installs on the record.
  wireRepoReservationFuncsInternal(state_, cli_, wc_, nullptr, true, changed_fn_);
  auto snap = state_.ListReservations(ctx_);
  ASSERT_THAT(snap, IsOk());
  EXPECT_FALSE(snap->Unknown);
  // The lock was taken before the listing was installed and is still found, since the function
  // lists when it is called.
  ASSERT_EQ(snap->Reservations.size(), 1u);
  EXPECT_EQ(snap->Reservations[0].Path, "a.txt");
}

}  // namespace
}  // namespace tavrel::repoinstances::detail
