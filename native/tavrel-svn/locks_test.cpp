// locks_test.cpp: lock, unlock and the conditional unlock of the built
// helper against real repositories, with locks held by other users.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/svntest/command.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

using testing::HelperOptions;
using testing::HelperResult;
namespace fs = std::filesystem;

using testing::kAt;
using testing::kPolish;

// Fixture for tests that compare two views of a lock: the token stored in the working copy and the
// token stored in the repository. Either side can change without the other knowing, so most tests
// check both after the helper has run.
class Locks : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    // A fatal assertion inside CheckoutWith returns from that function alone, so the wrapper is
    // needed to stop SetUp here as well.
    ASSERT_NO_FATAL_FAILURE(CheckoutWith({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {kPolish, "pl\n"}, {kAt, "at\n"}}));
  }

  // A field of the lock `svn info --xml` shows for target, "" when none.
  std::string LockField(const std::string& target, const std::string& name) {
    // The target decides which side answers: for a working copy path svn reports the locally
    // stored lock, for a URL it asks the repository. Callers append "@" so that an "@" inside the
    // name is not read as the start of a peg revision.
    return LockXmlField(Svn({"info", "--xml", target}), name);
  }
  // The token the working copy holds for rel, "" when none.
  std::string LocalToken(const std::string& rel) { return LockField(rel + "@", "token"); }
  // The token the repository holds for rel, "" when none.
  std::string RepoToken(const std::string& rel) { return LockField(repo_->UrlOf(rel) + "@", "token"); }
  // A UUID in text form has 36 characters, so the cut drops the line end that svn prints.
  std::string Uuid() { return Svn({"info", "--show-item", "repos-uuid"}).substr(0, 36); }
  // The payload goes to stdin exactly as given. Callers add the closing NUL themselves, which lets
  // them send malformed payloads too.
  HelperResult TokenUnlock(const std::vector<std::string>& rels, const std::string& payload) {
    std::vector<std::string> args = {"unlock", "--wc", wc(), "--token-stdin", "--"};
    args.insert(args.end(), rels.begin(), rels.end());
    return Helper(args, HelperOptions{.stdin_data = payload});
  }
  // The values are pasted in without JSON escaping, so rel and token must not contain characters
  // that JSON would escape.
  std::string Released(const std::string& rel, const std::string& token, const std::string& state) {
    return Receipt(R"(,"released_lock":{"path":")" + rel + R"(","token":")" + token + R"(","state":")" + state +
                   R"("})");
  }
};

TEST_F(Locks, LockReportsEveryPathIncludingOneHeldByAnotherUser) {
  ASSERT_TRUE(repo_->Lock("b.txt", "other", "theirs").has_value());
  HelperResult r = Helper({"lock", "--wc", wc(), "-m", "mine \"quoted\"", "--", "a.txt", "b.txt", kPolish, kAt});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The token and owner are read back after the call because they are not known in advance. The
  // comment is written with its quotes escaped, as they must appear in the receipt.
  auto acquired = [&](const std::string& rel) {
    const std::string token = LocalToken(rel);
    EXPECT_FALSE(token.empty()) << rel;
    return R"({"path":")" + rel + R"(","ok":true,"error":null,"acquired_lock":{"token":")" + token + R"(","owner":")" +
           LockField(rel + "@", "owner") + R"(","comment":"mine \"quoted\""}})";
  };
  // The server's own message for the refused path.
  const std::string refused =
      R"({"path":"b.txt","ok":false,"error":"Path '/b.txt' is already locked by user 'other' in filesystem ')" +
      Uuid() + R"('"})";
  // Results stand in the order of the library's notifications, not of the arguments: kAt was named
  // last but is reported second.
  EXPECT_EQ(r.out, Receipt(R"(,"locked":[)" + acquired("a.txt") + "," + acquired(kAt) + "," + refused + "," +
                           acquired(kPolish) + "]"));
  EXPECT_EQ(RepoToken("a.txt"), LocalToken("a.txt"));
}

TEST_F(Locks, UnlockOwnAndOthersLocks) {
  // a.txt: our lock; b.txt: our token, but the server's lock is now another
  // user's, so the server refuses that path alone.
  Svn({"lock", "-q", "a.txt", "b.txt"});
  // svnadmin removes the lock inside the repository without telling the working copy, which
  // therefore still holds its old token for b.txt.
  ASSERT_TRUE(svntest::RunCommandOk({"svnadmin", "rmlocks", repo_->path().string(), "/b.txt"}).has_value());
  ASSERT_TRUE(repo_->Lock("b.txt", "other", "theirs").has_value());
  HelperResult r = Helper({"unlock", "--disposable-wc", wc(), "--", "a.txt", "b.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string prefix =
      R"({"schema":"tavrel.native-svn/v1","ok":true,"unlocked":[{"path":"a.txt","ok":true,"error":null},)"
      R"({"path":"b.txt","ok":false,"error":")";
  // Comparing just the beginning leaves the wording of the server's refusal open.
  EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
  EXPECT_EQ(r.out.find("acquired_lock"), std::string::npos);
  EXPECT_EQ(LocalToken("a.txt"), "");
  EXPECT_EQ(RepoToken("a.txt"), "");
  EXPECT_NE(RepoToken("b.txt"), "");
  // Another user's lock that the working copy holds no token for fails the
  // whole call in the library: no receipt then.
  r = Helper({"unlock", "--wc", wc(), "--", "b.txt"});
  EXPECT_EQ(r.exit_code, 1);
  // The library's error leaves RunLockOrUnlock before SetReceipt, so the output is an error
  // document instead of per-path results.
  EXPECT_NE(r.out.find(R"("code":195013)"), std::string::npos) << r.out;
}

// The cases follow ParseLockArgs: a bare verb fails the argument count, a final -m has no value to
// take, and a second --token-stdin no longer matches its branch. A missing target list passes the
// parser and is refused afterwards by RunLockOrUnlock.
TEST_F(Locks, ArgumentRefusals) {
  const std::string lock_usage = "usage: tavrel-svn lock --wc WC [-m COMMENT] -- REL...";
  const std::string unlock_usage = "usage: tavrel-svn unlock --wc WC -- REL...";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"lock"}, "requires --wc|--disposable-wc"},
      {{"unlock"}, "requires --wc|--disposable-wc"},
      {{"lock", "--", "a.txt"}, "requires --wc|--disposable-wc"},
      {{"lock", "--wc"}, "missing working copy path"},
      {{"lock", "--wc", wc(), "a.txt"}, lock_usage},
      {{"lock", "--wc", wc(), "-m"}, lock_usage},
      {{"lock", "--wc", wc(), "--token-stdin", "--", "a.txt"}, lock_usage},
      {{"unlock", "--wc", wc(), "-m", "x", "--", "a.txt"}, unlock_usage},
      {{"unlock", "--wc", wc(), "--token-stdin", "--token-stdin", "--", "a.txt"}, unlock_usage},
      {{"lock", "--wc", wc()}, "lock requires at least one path"},
      {{"lock", "--wc", wc(), "--"}, "lock requires at least one path"},
      {{"unlock", "--wc", wc(), "--"}, "unlock requires at least one path"},
      {{"lock", "--wc", wc(), "--", "../x"}, "expected canonical relative data paths"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
}

// ReadToken wants exactly one target and a payload of 2 to 4096 bytes whose one NUL comes last.
// 4096 characters plus the NUL make 4097 bytes, one too many. The line feed and the overlong form
// \xc0\x80 pass those shape checks and are refused by IsStrictUtf8.
TEST_F(Locks, TokenPayloadRefusals) {
  const std::string bad = "invalid conditional unlock request";
  const std::string t = "opaquelocktoken:x";
  struct Case {
    std::vector<std::string> rels;
    std::string payload;
  } cases[] = {
      {{"a.txt", "b.txt"}, t + std::string(1, '\0')},
      {{}, t + std::string(1, '\0')},
      {{"a.txt"}, ""},
      {{"a.txt"}, std::string(1, '\0')},
      {{"a.txt"}, t},
      {{"a.txt"}, std::string(4096, 'x') + std::string(1, '\0')},
      {{"a.txt"}, "with\nline feed" + std::string(1, '\0')},
      {{"a.txt"}, "in" + std::string(1, '\0') + "side" + std::string(1, '\0')},
      {{"a.txt"}, "\xc0\x80" + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    HelperResult r = TokenUnlock(c.rels, c.payload);
    EXPECT_EQ(r.exit_code, 1);
    // The failure message prints the payload's size, since the payload itself may hold NULs or
    // invalid text.
    EXPECT_EQ(r.out, testing::UsageDocument(bad)) << c.payload.size();
  }
  // 4,095 bytes of token are accepted: no such lock anywhere, so not held.
  const std::string longest(4095, 'x');
  // 4095 bytes plus the NUL are 4096, exactly the upper limit. The working copy holds no token for
  // a.txt, so there is no local token to disagree with and the request reaches the server.
  HelperResult r = TokenUnlock({"a.txt"}, longest + std::string(1, '\0'));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, Released("a.txt", longest, "not-held"));
}

TEST_F(Locks, ConditionalUnlockReleasesTheNamedLock) {
  for (const std::string& rel : {kPolish, kAt}) {
    Svn({"lock", "-q", rel + "@"});
    const std::string token = LocalToken(rel);
    ASSERT_FALSE(token.empty());
    // The helper takes the path without the extra "@" that the svn command line needs.
    HelperResult r = TokenUnlock({rel}, token + std::string(1, '\0'));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, Released(rel, token, "released"));
    EXPECT_EQ(LocalToken(rel), "");
    EXPECT_EQ(RepoToken(rel), "");
  }
}

TEST_F(Locks, ConditionalUnlockOfALockBrokenOnTheServer) {
  Svn({"lock", "-q", "a.txt"});
  const std::string token = LocalToken("a.txt");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(svntest::RunCommandOk({"svnadmin", "rmlocks", repo_->path().string(), "/a.txt"}).has_value());
  HelperResult r = TokenUnlock({"a.txt"}, token + std::string(1, '\0'));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The server's unlock fails, then svn_ra_get_lock finds no lock with this token.
  // ConditionalUnlock therefore drops the error, answers "not-held" and goes on to remove the
  // local token.
  EXPECT_EQ(r.out, Released("a.txt", token, "not-held"));
  // The stale local token is gone too.
  EXPECT_EQ(LocalToken("a.txt"), "");
}

TEST_F(Locks, ConditionalUnlockWhenAnotherUserNowHoldsTheLock) {
  Svn({"lock", "-q", "a.txt"});
  const std::string token = LocalToken("a.txt");
  ASSERT_TRUE(svntest::RunCommandOk({"svnadmin", "rmlocks", repo_->path().string(), "/a.txt"}).has_value());
  ASSERT_TRUE(repo_->Lock("a.txt", "other", "theirs now").has_value());
  const std::string theirs = RepoToken("a.txt");
  HelperResult r = TokenUnlock({"a.txt"}, token + std::string(1, '\0'));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // A lock exists on the path, but its token differs from the one sent, so this counts as not held
  // as well.
  EXPECT_EQ(r.out, Released("a.txt", token, "not-held"));
  // The other user's lock is untouched.
  EXPECT_EQ(RepoToken("a.txt"), theirs);
}

TEST_F(Locks, ConditionalUnlockRefusedByTheServerKeepsTheToken) {
  Svn({"lock", "-q", "a.txt"});
  const std::string token = LocalToken("a.txt");
  // The hook fails the unlock while the lock stays in place under the same token. That is the case
  // in which ConditionalUnlock returns the server's error before it reaches svn_wc_remove_lock2.
  ASSERT_TRUE(repo_->InstallHook("pre-unlock", "#!/bin/sh\necho 'unlock refused by hook' >&2\nexit 1\n").has_value());
  HelperResult r = TokenUnlock({"a.txt"}, token + std::string(1, '\0'));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("unlock refused by hook"), std::string::npos) << r.out;
  // rfind with position 0 tests for a prefix; the error code after it is left open.
  EXPECT_EQ(r.out.rfind(R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":)", 0), 0u) << r.out;
  EXPECT_EQ(LocalToken("a.txt"), token);
  EXPECT_EQ(RepoToken("a.txt"), token);
}

TEST_F(Locks, ConditionalUnlockRefusesAnotherLocalToken) {
  Svn({"lock", "-q", "a.txt"});
  const std::string token = LocalToken("a.txt");
  // The NUL is added as a char; a "\0" string literal would append nothing.
  HelperResult r = TokenUnlock({"a.txt"}, std::string("opaquelocktoken:someone-else") + '\0');
  EXPECT_EQ(r.out, testing::UsageDocument("local unlock binding changed"));
  EXPECT_EQ(LocalToken("a.txt"), token);
  EXPECT_EQ(RepoToken("a.txt"), token);
  // An unversioned path has no binding at all.
  Write("loose.txt", "l");
  r = TokenUnlock({"loose.txt"}, token + std::string(1, '\0'));
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Locks, ConditionalUnlockRefusesAReplacedRepository) {
  Svn({"lock", "-q", "a.txt"});
  const std::string token = LocalToken("a.txt");
  fs::remove_all(repo_->path());
  // The new repository has the same URL but its own UUID. The UUID comparison has to come before
  // the unlock: otherwise the lock missing here would be reported as "not-held" and the local
  // token removed.
  ASSERT_TRUE(svntest::RunCommandOk({"svnadmin", "create", repo_->path().string()}).has_value());
  HelperResult r = TokenUnlock({"a.txt"}, token + std::string(1, '\0'));
  EXPECT_EQ(r.out, testing::UsageDocument("unlock repository incarnation changed"));
  EXPECT_EQ(LocalToken("a.txt"), token);
}

TEST_F(Locks, LockAndUnlockTakeTheWriterGuard) {
  ::tavrel::testing::WriteFile(at(".svn/tavrel-native-writer-v1"), "tavrel.native-writer/v1\ncommit-1\n");
  const std::string blocked = "unfinished native commit requires receipt recovery before mutation";
  ExpectUsage({"lock", "--wc", wc(), "--", "a.txt"}, blocked);
  ExpectUsage({"unlock", "--wc", wc(), "--", "a.txt"}, blocked);
  // The payload must be well formed, here the minimum of two bytes, because ReadToken runs before
  // GuardWriter and would otherwise refuse first with its own message.
  HelperResult r = TokenUnlock({"a.txt"}, std::string("t") + '\0');
  EXPECT_EQ(r.out, testing::UsageDocument(blocked));
  EXPECT_EQ(RepoToken("a.txt"), "");
}

}  // namespace
}  // namespace tavrel::svnhelper
