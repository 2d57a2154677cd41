#include "pkg/client/locks.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/failure.hpp"
#include "pkg/client/ops_fixture_test.hpp"

namespace tavrel::client {
namespace {

using testing::OpsTest;

class LocksTest : public OpsTest {};

// A working copy of a repository holding the given files, checked out as
// the login user.
#define TAVREL_WC(repo, wc, files)                     \
  TAVREL_NEW_REPO(repo);                               \
  ASSERT_TRUE(repo.Commit(files, "seed").has_value()); \
  const std::string wc = (repo.dir() / "wc").string(); \
  ASSERT_TRUE(repo.Checkout(wc).has_value());          \
  std::filesystem::create_directory(std::filesystem::path(wc) / ".tavrel")

TEST_F(LocksTest, RealHelperLockObserveConfirmListRelease) {
  TAVREL_NEED_HELPER_FEATURE("unlock_token_receipt_v1");
  TAVREL_WC(repo, wc, (svntest::FileTree{{"a.txt", "a"}, {"d/b.txt", "b"}}));
  auto c = Real();

  LockAcquisition acq = c->AcquireLock(ctx_, wc, "a.txt", "passport{1}");
  ASSERT_TRUE(acq.Err) << acq.Err.error().Message();
  ASSERT_TRUE(acq.Lock.has_value());
  EXPECT_EQ(acq.Lock->Comment, "passport{1}");
  EXPECT_THAT(acq.Output, ::testing::HasSubstr(R"("path":"a.txt","ok":true)"));

  auto obs = c->ReadLockObservation(ctx_, wc, wc + "/a.txt");
  ASSERT_TRUE(obs) << obs.error().Message();
  ASSERT_TRUE(obs->Local && obs->Remote);
  EXPECT_EQ(obs->Local->Token, acq.Lock->Token);
  EXPECT_EQ(obs->Remote->Token, acq.Lock->Token);
  EXPECT_NE(obs->Remote->Created, base::WallTime{});

  auto confirmed = c->ConfirmLock(ctx_, wc, "a.txt", "passport{1}");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_TRUE(confirmed->has_value());
  auto other_comment = c->ConfirmLock(ctx_, wc, "a.txt", "passport{2}");
  ASSERT_TRUE(other_comment);
  EXPECT_FALSE(other_comment->has_value());
  auto empty_comment = c->ConfirmLock(ctx_, wc, "a.txt", "");
  ASSERT_TRUE(empty_comment);
  EXPECT_FALSE(empty_comment->has_value());

  auto list = c->ListLocks(ctx_, wc);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Path, "a.txt");
  EXPECT_EQ((*list)[0].LocalItem, "normal");

  auto info = c->LockInfo(ctx_, wc, "a.txt");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->Token, acq.Lock->Token);

  LockRelease wrong = c->ReleaseLock(ctx_, wc, "a.txt", "opaquelocktoken:not-this-one");
  // A token the working copy does not hold releases nothing.
  ASSERT_FALSE(wrong.Err);
  EXPECT_THAT(wrong.Err.error().Message(), ::testing::HasSubstr("local unlock binding changed"));
  EXPECT_FALSE(wrong.Receipt);
  LockRelease rel = c->ReleaseLock(ctx_, wc, "a.txt", acq.Lock->Token);
  ASSERT_TRUE(rel.Err) << rel.Err.error().Message();
  ASSERT_TRUE(rel.Receipt);
  EXPECT_EQ(rel.Receipt->State, "released");
  EXPECT_EQ(rel.Output, R"({"path":"a.txt","state":"released"})");
  auto after = c->ListLocks(ctx_, wc);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(LocksTest, RealHelperLockHeldByAnotherUserIsAPathFailure) {
  TAVREL_NEED_HELPER_FEATURE("status_remote_locks_v1");
  TAVREL_WC(repo, wc, (svntest::FileTree{{"a.txt", "a"}, {"b.txt", "b"}}));
  ASSERT_TRUE(repo.Lock("b.txt", "mallory", "mine").has_value());
  auto c = Real();
  TextOutcome out = c->Lock(ctx_, wc, {"a.txt", "b.txt"});
  ASSERT_FALSE(out.err);
  const NativePathFailure* f = base::As<NativePathFailure>(out.err.error());
  ASSERT_NE(f, nullptr) << out.err.error().Message();
  ASSERT_EQ(f->Results.size(), 2u);
  EXPECT_THAT(out.err.error().Message(), ::testing::StartsWith("native SVN lock: b.txt: "));
  EXPECT_THAT(out.text, ::testing::HasSubstr(R"({"path":"a.txt","ok":true,"error":null})"));

  // The other user's lock shows in the list and in the observation as a
  // repository lock without a local token.
  auto obs = c->ReadLockObservation(ctx_, wc, "b.txt");
  ASSERT_TRUE(obs) << obs.error().Message();
  EXPECT_FALSE(obs->Local.has_value());
  ASSERT_TRUE(obs->Remote.has_value());
  EXPECT_EQ(obs->Remote->Owner, "mallory");
  EXPECT_EQ(obs->Remote->Comment, "mine");
  auto list = c->ListLocks(ctx_, wc);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(LocksTest, RealHelperAndCommandLineSeeALockBrokenByRmlocks) {
  TAVREL_NEED_HELPER_FEATURE("status_remote_locks_v1");
  TAVREL_WC(repo, wc, (svntest::FileTree{{"a.txt", "a"}}));
  auto c = Real();
  LockAcquisition acq = c->AcquireLock(ctx_, wc, "a.txt", "lease");
  ASSERT_TRUE(acq.Err) << acq.Err.error().Message();
  auto rm = svntest::RunCommand({"svnadmin", "rmlocks", repo.path().string(), "a.txt"});
  ASSERT_TRUE(rm && rm->ok());
  auto cli = Cli();
  for (ExecClient* client : {c.get(), cli.get()}) {
    auto obs = client->ReadLockObservation(ctx_, wc, "a.txt");
    ASSERT_TRUE(obs) << obs.error().Message();
    EXPECT_TRUE(obs->Local.has_value());
    EXPECT_FALSE(obs->Remote.has_value());
    auto confirmed = client->ConfirmLock(ctx_, wc, "a.txt", "lease");
    ASSERT_TRUE(confirmed) << confirmed.error().Message();
    EXPECT_FALSE(confirmed->has_value());
  }
}

TEST_F(LocksTest, RealHelperLocksMoreThanOneBatch) {
  TAVREL_NEED_HELPER_FEATURE("status_remote_locks_v1");
  svntest::FileTree files;
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    std::string p = base::Sprintf("f%03d.txt", i);
    files[p] = "x";
    paths.push_back(p);
  }
  TAVREL_WC(repo, wc, files);
  auto c = Real();
  TextOutcome out = c->Lock(ctx_, wc, paths);
  ASSERT_TRUE(out.err) << out.err.error().Message();
  auto doc = base::json::Decode(out.text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["results"].size(), 600u);
  auto list = c->ListLocks(ctx_, wc);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 600u);
  TextOutcome un = c->Unlock(ctx_, wc, paths);
  ASSERT_TRUE(un.err) << un.err.error().Message();
}

TEST_F(LocksTest, CommandLineLockListAndInfo) {
  TAVREL_WC(repo, wc, (svntest::FileTree{{"a.txt", "a"}, {"b.txt", "b"}}));
  ASSERT_TRUE(repo.Lock("b.txt", "mallory", "theirs").has_value());
  auto c = Cli();
  TextOutcome out = c->LockWithComment(ctx_, wc, {wc + "/a.txt"}, "ours", false);
  ASSERT_TRUE(out.err) << out.err.error().Message();
  auto list = c->ListLocks(ctx_, wc);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The command line lists locks in the order of svn's status walk, which
  // follows the working copy's database rather than the names.
  auto byPath = [&](std::string_view p) {
    return std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.Path == p; });
  };
  ASSERT_NE(byPath("a.txt"), list->end());
  ASSERT_NE(byPath("b.txt"), list->end());
  EXPECT_EQ(byPath("a.txt")->Lock.Comment, "ours");
  EXPECT_EQ(byPath("b.txt")->Lock.Owner, "mallory");
  auto info = c->LockInfo(ctx_, wc, "b.txt");
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->Owner, "mallory");
  auto confirmed = c->ConfirmLock(ctx_, wc, "a.txt", "ours");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_TRUE(confirmed->has_value());
  // The command line has no release with receipt.
  LockRelease rel = c->ReleaseLock(ctx_, wc, "a.txt", "tok");
  EXPECT_TRUE(rel.Err);
  EXPECT_FALSE(rel.Receipt);
}

// A script helper: info answers a working copy, lock answers refuse b.txt.
constexpr std::string_view kLockScript = R"(
case "$1" in
info) echo '{"schema":"tavrel.native-svn/v1","ok":true,"entries":[{"path":".","url":"file:///r","repos_root_url":"file:///r","repos_uuid":"u","kind":"dir","revision":1,"last_changed_rev":1}]}' ;;
lock) shift 4; printf '{"schema":"tavrel.native-svn/v1","ok":true,"locked":['; sep=
  for p in "$@"; do if [ "$p" = f001.txt ]; then printf '%s{"path":"%s","ok":false,"error":"held"}' "$sep" "$p"; else printf '%s{"path":"%s","ok":true,"error":null}' "$sep" "$p"; fi; sep=,; done
  echo ']}' ;;
esac
)";

TEST_F(LocksTest, RefusedRowStopsBeforeTheNextBatch) {
  auto c = Script(kLockScript);
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back(base::Sprintf("f%03d.txt", i));
  TextOutcome out = c->Lock(ctx_, dir_.path().string(), paths);
  ASSERT_FALSE(out.err);
  const NativePathFailure* f = base::As<NativePathFailure>(out.err.error());
  ASSERT_NE(f, nullptr) << out.err.error().Message();
  EXPECT_EQ(f->Results.size(), 512u);
  EXPECT_EQ(out.err.error().Message(), "native SVN lock: f001.txt: held");
  EXPECT_EQ(Runs(), 2);  // the information read and the first batch only
}

TEST_F(LocksTest, RefusalsBeforeAnyProcess) {
  auto c = Script("exit 1");
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"/wc", "/wc/."}, "native lock requires explicit paths"},
      {{"a.txt", "/wc/a.txt"}, "native lock refuses duplicate paths before mutation"},
      {{"/other/x"}, "native SVN: invalid relative path \"/other/x\""},
  };
  for (const Case& k : cases) {
    TextOutcome out = c->Lock(ctx_, "/wc", k.paths);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.err.error().Message(), k.want);
  }
  EXPECT_EQ(c->LockWithComment(ctx_, "/wc", {"a"}, "c", true).err.error().Message(), "native SVN refuses force-lock");
  EXPECT_EQ(c->ReleaseLock(ctx_, "/wc", "a", std::string(4096, 't')).Err.error().Message(), "invalid unlock token");
  EXPECT_EQ(c->ReleaseLock(ctx_, "/wc", "/wc", "t").Err.error().Message(), "unlock requires one WC path");
  EXPECT_EQ(Runs(), 0);
}

TEST_F(LocksTest, ReceiptRowsAreCheckedAgainstTheRequest) {
  struct Case {
    std::string rows;
    std::string want;
  } cases[] = {
      {R"({"path":"a","ok":true,"error":null})", "native SVN: incomplete lock receipt"},
      // One row too many is incomplete too, even when every row succeeded.
      {R"({"path":"a","ok":true,"error":null},{"path":"b","ok":true,"error":null},{"path":"c","ok":true,"error":null})",
       "native SVN: incomplete lock receipt"},
      {R"({"path":"a","ok":true,"error":null},{"path":"b","ok":true,"error":null},{"path":"a","ok":true,"error":null})",
       "native SVN: incomplete lock receipt"},
      {R"({"path":"a","ok":true,"error":null},{"path":"a","ok":true,"error":null})",
       "native SVN: unexpected or duplicate lock path"},
      {R"({"path":"a","ok":true,"error":null},{"path":"b","ok":false,"error":""})", "native SVN: missing lock refusal"},
      {R"({"path":"a","ok":true,"error":null,"acquired_lock":{"token":"","owner":"o","comment":""}},{"path":"b","ok":true})",
       "native SVN: invalid acquisition receipt"},
  };
  for (const Case& k : cases) {
    auto c = Script(base::Sprintf(
        "case \"$1\" in info) echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"entries\":[{\"url\":\"file:///r\","
        "\"repos_root_url\":\"file:///r\",\"repos_uuid\":\"u\",\"kind\":\"dir\",\"revision\":1,\"last_changed_rev\":1}]}' ;;"
        " *) echo '{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"locked\":[%s]}' ;; esac",
        k.rows));
    TextOutcome out = c->Lock(ctx_, dir_.path().string(), {"a", "b"});
    ASSERT_FALSE(out.err) << k.rows;
    EXPECT_EQ(out.err.error().Message(), k.want) << k.rows;
  }
}

}  // namespace
}  // namespace tavrel::client
