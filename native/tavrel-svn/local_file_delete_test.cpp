// local_file_delete_test.cpp: local-file-delete of the built helper against
// real working copies, end to end with remote-file-delete: receipts byte for
// byte, repeat-safe phases, refusals, and a working copy that agrees with
// the repository afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/working_copy_db.hpp"
#include "native/tavrel-svn/testing/history_fixture.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;

using testing::kOperation;
constexpr char kLocalFileDeleteUsage[] =
    "usage: local-file-delete --wc|--disposable-wc WC --phase inspect|stage|ack|verify --url ROOT --uuid UUID "
    "--base BASE --revision REV SOURCE";
constexpr char kForeign[] = "file delete metadata: foreign binding, conflict, move, copy or lock";
constexpr char kExpect[] = "file delete metadata: expected exact file BASE and schedule";
// The SHA-1 of "a\n".
constexpr char kSha1OfA[] = "3f786850e387550fdab836ed7e6dc881de23001b";

class LocalFileDelete : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(CheckoutWith({{"a.txt", "a\n"}, {"d/f.txt", "f\n"}, {"d/e/g.txt", "g\n"}}));
    uuid_ = testing::RepoUuid(*repo_);
  }

  std::vector<std::string> Args(const std::string& phase, const std::string& source, long base, long rev,
                                const std::string& option = "--wc") {
    return {"local-file-delete",
            option,
            wc(),
            "--phase",
            phase,
            "--url",
            repo_->url(),
            "--uuid",
            uuid_,
            "--base",
            std::to_string(base),
            "--revision",
            std::to_string(rev),
            source};
  }
  std::string Answer(const std::string& state, const std::string& source, long base, long rev,
                     const std::string& preflight = "") {
    return Receipt(R"(,"mutation":"delete-file","state":")" + state + R"(","base_revision":)" + std::to_string(base) +
                   R"(,"revision":)" + std::to_string(rev) + R"(,"root_url":")" + repo_->url() + R"(","uuid":")" +
                   uuid_ + R"(","source":")" + source + "\"" + preflight);
  }
  static std::string Preflight(long local_base, const std::string& checksum, const std::string& token) {
    return R"(,"local_base_revision":)" + std::to_string(local_base) + R"(,"checksum_sha1":)" + checksum +
           R"(,"local_lock_token":)" + token;
  }
  // The real remote-file-delete of source at base; returns its new revision.
  long RemoteDelete(const std::string& source, long base) {
    auto r = testing::RunHistory({"remote-file-delete", "--url", repo_->url(), "--uuid", uuid_, "--revision",
                                  std::to_string(base), "--operation-id", kOperation, "--message", "rm", "--", source});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return *repo_->Youngest();
  }

  std::string uuid_;
};

TEST_F(LocalFileDelete, EndToEndWithTheRemoteDelete) {
  ExpectOk(Args("preflight", "d/f.txt", 1, 0),
           Answer("present", "d/f.txt", 1, 0, Preflight(1, "\"a9fcd54b25e7e863d72cd47c08af46e61b74b561\"", "null")));
  // The Explorer delete removed the file on disk before the metadata follows.
  fs::remove(at("d/f.txt"));
  ExpectOk(Args("inspect", "d/f.txt", 1, 0), Answer("present", "d/f.txt", 1, 0));
  const long rev = RemoteDelete("d/f.txt", 1);
  ASSERT_EQ(rev, 2);

  ExpectUsage(Args("verify", "d/f.txt", 1, rev), "file delete metadata: local acknowledgement incomplete");
  ExpectOk(Args("stage", "d/f.txt", 1, rev), Answer("scheduled", "d/f.txt", 1, rev));
  EXPECT_EQ(Svn({"status", "d/f.txt"}), "D       d/f.txt\n");
  ExpectOk(Args("stage", "d/f.txt", 1, rev), Answer("scheduled", "d/f.txt", 1, rev));
  ExpectOk(Args("ack", "d/f.txt", 1, rev), Answer("complete", "d/f.txt", 1, rev));
  ExpectOk(Args("ack", "d/f.txt", 1, rev), Answer("complete", "d/f.txt", 1, rev));
  ExpectOk(Args("verify", "d/f.txt", 1, rev), Answer("complete", "d/f.txt", 1, rev));
  ExpectOk(Args("stage", "d/f.txt", 1, rev), Answer("complete", "d/f.txt", 1, rev));
  // Once gone, the observing phases find a virtual file.
  ExpectOk(Args("preflight", "d/f.txt", 1, 0), Answer("virtual", "d/f.txt", 1, 0, Preflight(1, "null", "null")));
  ExpectOk(Args("inspect", "d/f.txt", 1, 0), Answer("virtual", "d/f.txt", 1, 0));

  // The working copy is clean and agrees with the repository: nothing to
  // commit, and an update to the new revision changes nothing.
  EXPECT_EQ(Svn({"status", "-q"}), "");
  EXPECT_EQ(Svn({"update", "-q", "-r", std::to_string(rev)}), "");
  EXPECT_EQ(Svn({"status"}), "?       .tavrel\n?       .tavrel-native-probe\n");
  EXPECT_EQ(Svn({"list", "-R", "-r", std::to_string(rev), repo_->url()}), "a.txt\nd/\nd/e/\nd/e/g.txt\n");
  EXPECT_FALSE(fs::exists(at("d/f.txt")));
}

// A helper ended at a decision's deadline leaves its lock of the whole
// tree; the next delete's observing phases take it, and the changing
// phases, which open the copy as any writer does, find it gone.
TEST_F(LocalFileDelete, TheLockOfAHelperEndedInsideADecisionIsTakenByTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(::tavrel::testing::LeaveDeadHelpersLock(wc_));
  const HelperResult refused = Helper(Args("stage", "d/f.txt", 1, 2));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("{\"code\":155004,"), std::string::npos) << refused.out;
  ExpectOk(Args("preflight", "d/f.txt", 1, 0),
           Answer("present", "d/f.txt", 1, 0, Preflight(1, "\"a9fcd54b25e7e863d72cd47c08af46e61b74b561\"", "null")));
  ASSERT_NO_FATAL_FAILURE(::tavrel::testing::LeaveDeadHelpersLock(wc_));
  fs::remove(at("d/f.txt"));
  ExpectOk(Args("inspect", "d/f.txt", 1, 0), Answer("present", "d/f.txt", 1, 0));
  const long rev = RemoteDelete("d/f.txt", 1);
  ExpectOk(Args("stage", "d/f.txt", 1, rev), Answer("scheduled", "d/f.txt", 1, rev));
  ExpectOk(Args("ack", "d/f.txt", 1, rev), Answer("complete", "d/f.txt", 1, rev));
  EXPECT_EQ(Svn({"status", "-q"}), "");
}

TEST_F(LocalFileDelete, BytesOnDiskAreNeverTouched) {
  const long rev = RemoteDelete("a.txt", 1);
  ExpectOk(Args("stage", "a.txt", 1, rev, "--disposable-wc"), Answer("scheduled", "a.txt", 1, rev));
  ExpectOk(Args("ack", "a.txt", 1, rev, "--disposable-wc"), Answer("complete", "a.txt", 1, rev));
  EXPECT_EQ(::tavrel::testing::ReadFile(at("a.txt")), "a\n");
  EXPECT_EQ(Svn({"status", "a.txt"}), "?       a.txt\n");
}

TEST_F(LocalFileDelete, PreflightOfALockedFileAndOfAnOlderBase) {
  Svn({"lock", "-q", "a.txt"});
  std::string info = Svn({"info", "a.txt"});
  const size_t at_token = info.find("Lock Token: ");
  ASSERT_NE(at_token, std::string::npos) << info;
  const std::string token = info.substr(at_token + 12, info.find('\n', at_token) - at_token - 12);
  ExpectOk(Args("preflight", "a.txt", 1, 0),
           Answer("present", "a.txt", 1, 0, Preflight(1, std::string("\"") + kSha1OfA + "\"", "\"" + token + "\"")));
  ExpectUsage(Args("inspect", "a.txt", 1, 0), kForeign);
  ExpectUsage(Args("stage", "a.txt", 1, 2), kForeign);

  // The repository moved on; the working copy still holds the file at 1.
  ASSERT_TRUE(repo_->Commit({{"d/f.txt", "f2\n"}}, "more").has_value());
  ExpectOk(Args("preflight", "d/f.txt", 2, 0),
           Answer("present", "d/f.txt", 2, 0, Preflight(1, "\"a9fcd54b25e7e863d72cd47c08af46e61b74b561\"", "null")));
  ExpectUsage(Args("inspect", "d/f.txt", 2, 0), kExpect);
}

TEST_F(LocalFileDelete, StateThatStopsEveryPhase) {
  // Unpublished properties of the file.
  Svn({"propset", "-q", "colour", "blue", "a.txt"});
  ExpectUsage(Args("preflight", "a.txt", 1, 0), "file delete metadata: unpublished properties");
  ExpectUsage(Args("inspect", "a.txt", 1, 0), "file delete metadata: unpublished properties");
  Svn({"revert", "-q", "a.txt"});
  ExpectOk(Args("inspect", "a.txt", 1, 0), Answer("present", "a.txt", 1, 0));

  // A parent folder scheduled for deletion.
  Svn({"delete", "-q", "--keep-local", "d/e"});
  for (const char* phase : {"preflight", "inspect"})
    ExpectUsage(Args(phase, "d/e/g.txt", 1, 0), "file delete metadata: changed or excluded parent");
  for (const char* phase : {"stage", "ack", "verify"})
    ExpectUsage(Args(phase, "d/e/g.txt", 1, 2), "file delete metadata: changed or excluded parent");
  Svn({"revert", "-q", "-R", "d/e"});

  // A parent folder missing on disk fails the path chain check first.
  fs::remove_all(at("d/e"));
  auto r = Helper(Args("inspect", "d/e/g.txt", 1, 0));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(R"("message":"cannot inspect fixture path: )"), std::string::npos) << r.out;

  // Another repository's UUID, and a working copy of a subfolder's URL.
  std::vector<std::string> args = Args("inspect", "a.txt", 1, 0);
  args[8] = std::string(uuid_[0] == 'a' ? "b" : "a") + uuid_.substr(1);
  ExpectUsage(args, kForeign);
  args = Args("inspect", "a.txt", 1, 0);
  args[6] = repo_->UrlOf("d");
  ExpectUsage(args, kForeign);
  // Schedule add is not a committed file; an unknown file is virtual.
  Write("new.txt", "n\n");
  Svn({"add", "-q", "new.txt"});
  ExpectUsage(Args("inspect", "new.txt", 1, 0), kExpect);
  ExpectOk(Args("inspect", "none.txt", 1, 0), Answer("virtual", "none.txt", 1, 0));
}

// While a delete waits for its answer the kernel holds the file's folder,
// and a look inside it would wait for that hold: the file's own folder is
// known only from its parent's listing, and one the working copy does not
// know is never looked into (here another working copy stands there and
// goes unseen), while every folder above it still is (another working copy
// there is refused).
TEST_F(LocalFileDelete, TheFilesFolderIsNeverLookedIntoWhenTheWorkingCopyDoesNotKnowIt) {
  struct nested {
    std::string checkout;  // where another working copy stands
    std::string source;
    std::string want;  // the answer's state, or empty for the foreign refusal
  };
  const std::vector<nested> cases = {
      {"v", "v/w.txt", "virtual"},
      {"u", "u/v/w.txt", ""},
      {"d/x", "d/x/w.txt", "virtual"},
  };
  for (const nested& c : cases) {
    SCOPED_TRACE(c.source);
    Svn({"checkout", "-q", repo_->UrlOf("d"), at(c.checkout).string()});
    fs::create_directories(at(c.source).parent_path());
    for (const char* phase : {"preflight", "inspect"}) {
      SCOPED_TRACE(phase);
      if (c.want.empty()) {
        ExpectUsage(Args(phase, c.source, 1, 0), kForeign);
      } else if (std::string(phase) == "preflight") {
        ExpectOk(Args(phase, c.source, 1, 0), Answer(c.want, c.source, 1, 0, Preflight(1, "null", "null")));
      } else {
        ExpectOk(Args(phase, c.source, 1, 0), Answer(c.want, c.source, 1, 0));
      }
    }
    fs::remove_all(at(c.checkout));
  }
}

TEST_F(LocalFileDelete, BindingRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto with = testing::WithArg;
  const std::vector<std::string> inspect = Args("inspect", "a.txt", 1, 0);
  std::vector<std::string> short_args = inspect;
  short_args.pop_back();
  std::vector<std::string> long_args = inspect;
  long_args.push_back("b.txt");
  const std::vector<Case> cases = {
      {short_args, kLocalFileDeleteUsage},
      {long_args, kLocalFileDeleteUsage},
      {with(inspect, 1, "--inspect-wc"), kLocalFileDeleteUsage},
      {with(inspect, 3, "--stage"), kLocalFileDeleteUsage},
      {with(inspect, 5, "--root"), kLocalFileDeleteUsage},
      {with(inspect, 7, "--repo-uuid"), kLocalFileDeleteUsage},
      {with(inspect, 9, "--base-revision"), kLocalFileDeleteUsage},
      {with(inspect, 11, "--rev"), kLocalFileDeleteUsage},
      {with(inspect, 10, "01"), "file delete metadata: invalid BASE"},
      {with(inspect, 10, "1x"), "file delete metadata: invalid BASE"},
      {with(inspect, 10, "-1"), "file delete metadata: invalid BASE"},
      {with(inspect, 10, ""), "file delete metadata: invalid BASE"},
      {with(inspect, 12, "00"), "file delete metadata: invalid revision"},
      {with(inspect, 4, "commit"), "file delete metadata: invalid phase"},
      {with(inspect, 4, "INSPECT"), "file delete metadata: invalid phase"},
      {with(inspect, 10, "0"), "file delete metadata: invalid binding"},
      {with(inspect, 12, "5"), "file delete metadata: invalid binding"},
      {Args("preflight", "a.txt", 1, 2), "file delete metadata: invalid binding"},
      {Args("stage", "a.txt", 2, 2), "file delete metadata: invalid binding"},
      {Args("ack", "a.txt", 2, 1), "file delete metadata: invalid binding"},
      {Args("verify", "a.txt", 1, 0), "file delete metadata: invalid binding"},
      {Args("inspect", "d//f.txt", 1, 0), "file delete metadata: invalid binding"},
      {Args("inspect", "/a.txt", 1, 0), "file delete metadata: invalid binding"},
      {Args("inspect", ".svn/wc.db", 1, 0), "file delete metadata: invalid binding"},
      {Args("inspect", std::string(4097, 'x'), 1, 0), "file delete metadata: invalid binding"},
      {Args("inspect", "a\tb.txt", 1, 0), "file delete metadata: control in selection"},
      {Args("inspect", "a\x7f.txt", 1, 0), "file delete metadata: control in selection"},
      {with(inspect, 6, repo_->url() + "/"), "file delete metadata: noncanonical root URL"},
      {with(inspect, 6, "relative/path"), "file delete metadata: noncanonical root URL"},
      {with(inspect, 2, wc() + "/d"), "working copy argument must name the exact WC root"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  // Nothing was scheduled by any of them.
  EXPECT_EQ(Svn({"status", "-q"}), "");
}

TEST(LocalFileDeleteFeatures, Announced) {
  auto r = testing::RunHelper({"verbs"});
  for (const char* word : {"\"local_file_delete_metadata_bound_v1\"", "\"local_file_delete_preflight_v1\""})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tavrel::svnhelper
