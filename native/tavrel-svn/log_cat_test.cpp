// log_cat_test.cpp: log receipts and cat output of the built helper against
// real repositories, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"
#include "native/tavrel-svn/testing/history_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using testing::RunHistory;
using testing::UsageDocument;

// Mixes spaces with two-byte UTF-8 letters: a URL has to escape them, while receipts and file
// names carry the raw bytes.
constexpr char kPolishSentenceFile[] =
    "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 ja\xc5\xba\xc5\x84.txt";

// Runs the built helper against a small repository and compares whole receipts as strings, so key
// order, escaping and the final newline are all part of what is tested.
class LogCatTest : public ::testing::Test {
 protected:
  // Builds the history the expected entries rely on: revision 1 adds a.txt, 2 edits it and adds
  // two files, 3 copies it to b.txt. Another commit here would shift HEAD and most expectations
  // below.
  void SetUp() override {
    // Subversion refuses changes to revision properties until a hook allows them, so this must
    // come before the propset on revision 2.
    ASSERT_TRUE(repo_.AllowRevpropChanges().has_value());
    ASSERT_EQ(*repo_.Commit({{"a.txt", "one\n"}}, "first", "alice"), 1);
    // The newline and quotes in the message, like the tab in x:note below, check the escaping of
    // strings in the receipt.
    ASSERT_EQ(*repo_.Commit({{"a.txt", "two\n"}, {kPolishSentenceFile, "polish\n"}, {"at@2.txt", "at sign\n"}},
                            "second\nline \"two\"", "bob"),
              2);
    auto cp = repo_.SvnOk({"copy", "-m", "copy", "--username", "carol", repo_.UrlOf("a.txt"), repo_.UrlOf("b.txt")});
    ASSERT_TRUE(cp.has_value()) << cp.error().Message();
    auto ps = repo_.SvnOk({"propset", "--revprop", "-r", "2", "x:note", "tab\there", repo_.url()});
    ASSERT_TRUE(ps.has_value()) << ps.error().Message();
  }

  // The server sets the commit time, so the expected date is read back from the repository instead
  // of being fixed in the test.
  std::string Date(long rev) { return *repo_.Revprop(rev, "svn:date"); }

  // One log entry as the receipt writes it.
  std::string Entry(long rev, const std::string& author, const std::string& message, const std::string& revprops,
                    const std::string& paths) {
    // author and message are pasted in as finished JSON, quotes included, so that a caller can
    // also pass a bare null. Only the date gets its quotes here.
    return "{\"revision\":" + std::to_string(rev) + ",\"author\":" + author + ",\"date\":\"" + Date(rev) +
           "\",\"message\":" + message + ",\"revprops\":{" + revprops + "},\"paths\":[" + paths + "]}";
  }
  std::string E1(const std::string& paths = "") { return Entry(1, "\"alice\"", "\"first\"", "", paths); }
  std::string E2(const std::string& revprops = "", const std::string& paths = "") {
    return Entry(2, "\"bob\"", "\"second\\u000aline \\\"two\\\"\"", revprops, paths);
  }
  std::string E3(const std::string& paths = "") { return Entry(3, "\"carol\"", "\"copy\"", "", paths); }

  // Puts finished entries, in the given order, into the envelope of a successful log. An empty
  // list gives "entries":[].
  static std::string Receipt(const std::vector<std::string>& entries) {
    std::string out = R"({"schema":"tavrel.native-svn/v1","ok":true,"entries":[)";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}\n";
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // repository, and commits made in one do not move HEAD in another.
  svntest::Repo repo_ = testing::MakeRepo();
};

// A long history can answer more than the helper should keep in memory: the
// receipt leaves memory entry by entry into an unnamed file in the temporary
// folder and is sent whole once the log has succeeded.
TEST_F(LogCatTest, LargeLogReceiptIsKeptOnDiskUntilItIsSent) {
  // Grows past 600 KiB (614400 bytes) using only letters, digits and spaces, so the text appears
  // unescaped in the receipt and can be compared as it is.
  std::string message;
  for (int i = 0; message.size() < (600u << 10); ++i) message += "line " + std::to_string(i) + " of a long message ";
  const fs::path file = repo_.dir() / "message.txt";
  ::tavrel::testing::WriteFile(file, message);
  // The message goes through a file because Linux limits a single argument to 128 KiB.
  auto big = repo_.SvnOk({"mkdir", "-F", file.string(), "--username", "dave", repo_.UrlOf("big")});
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  ::tavrel::testing::TempDir tmp;
  // HEAD is revision 4 after the mkdir, so HEAD:3 lists the large entry first and the small one
  // second.
  const std::string want = Receipt({Entry(4, "\"dave\"", "\"" + message + "\"", "", ""), E3()});
  testing::HelperOptions opts;
  opts.env = {"TMPDIR=" + tmp.path().string()};
  // Keeps pause settings from the surrounding environment out of this run.
  opts.unset = {"TAVREL_SVN_PULL_PAUSE", "TAVREL_SVN_PULL_TOKEN"};
  testing::HeldReceipt held = testing::RunHelperHeld({"log", "--url", repo_.url(), "--revision", "HEAD:3"}, opts);
  EXPECT_EQ(held.result.exit_code, 0);
  EXPECT_EQ(held.result.out, want);
  bool spilled = false;
  // Only the folder is compared, since the spool has no lasting name that a test could expect.
  for (const std::string& f : held.open_files) spilled = spilled || f.starts_with(tmp.path().string() + "/");
  EXPECT_TRUE(spilled) << "no open file under " << tmp.path();
  // The file was open while the folder lists nothing: it has no directory entry, so nothing is
  // left behind even if the helper dies.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A tunnel that ignores SIGTERM and outlives its conversation: the library's
// own cleanup of it would signal it, sleep, and then wait for it for good.
// The helper ends it once its receipt is written; without that, this test
// never returns.
TEST_F(LogCatTest, ATunnelThatOutlivesItsConversationDoesNotHoldTheHelper) {
  // An ignored signal stays ignored across exec, so the final sleep does not react to SIGTERM
  // either. exec also keeps the process id, which makes the number written by "echo $$" that of
  // the sleep.
  const fs::path tunnel = repo_.dir() / "lingering-tunnel";
  const fs::path pid_file = repo_.dir() / "lingering-tunnel.pid";
  ::tavrel::testing::WriteFile(tunnel, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_file.string() +
                                           "'\nsvnserve -t -r '" + repo_.served_root().string() +
                                           "'\nexec sleep infinity\n");
  // Subversion starts the program named in SVN_SSH as the tunnel of an svn+ssh URL, so the script
  // must be executable.
  ASSERT_EQ(::chmod(tunnel.c_str(), 0755), 0);
  const std::string url = "svn+ssh://localhost/" + repo_.name();
  auto r = RunHistory({"log", "--url", url, "--revision", "HEAD"}, {}, {"SVN_SSH=" + tunnel.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Receipt({E3()}));
  // The tunnel lived past its conversation, and the helper ended it.
  const std::string pid = ::tavrel::testing::ReadFile(pid_file);
  ASSERT_FALSE(pid.empty());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still exist, so this also shows that the tunnel was reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST_F(LogCatTest, LogReceiptsOverRevisionRanges) {
  // Revision 0 is made with the repository and carries a date but no author or message, so both
  // come out as null.
  const std::string r0 = Entry(0, "null", "null", "", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> entries;
  };
  // Entries follow the direction of the range, and --limit counts from its start: 1:HEAD with a
  // limit of 2 gives revisions 1 and 2, not the newest two.
  const std::vector<Case> cases = {
      {{"--revision", "0:HEAD"}, {r0, E1(), E2(), E3()}},
      {{"--revision", "HEAD:1"}, {E3(), E2(), E1()}},
      {{"--revision", "HEAD"}, {E3()}},
      {{"--revision", "2"}, {E2()}},
      {{"--revision", "1:HEAD", "--limit", "2"}, {E1(), E2()}},
      {{"--limit", "100000", "--revision", "3:3"}, {E3()}},
      // A date selects the youngest revision at that moment; the colon
      // inside the braces does not split the range.
      {{"--revision", "{" + Date(2) + "}:HEAD"}, {E2(), E3()}},
      {{"--revision", "{" + Date(2) + "}"}, {E2()}},
      // Only the asked-for revision properties come; one a revision does
      // not carry is simply absent.
      {{"--revision", "1:2", "--revprop", "x:note", "--revprop", "x:absent"},
       {E1(), E2(R"("x:note":"tab\u0009here")")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"log", "--url", repo_.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunHistory(args);
    // args[1] only labels a failure, so each case needs at least two words.
    EXPECT_EQ(r.exit_code, 0) << c.args[1] << r.out;
    EXPECT_EQ(r.out, Receipt(c.entries)) << c.args[1];
  }
}

// Covers the three shapes of a change: an edit (M), a plain add (A with null source) and a copy (A
// with source path and revision).
TEST_F(LogCatTest, LogChangedPaths) {
  auto r = RunHistory({"log", "--url", repo_.url(), "--revision", "3:1", "--changed-paths"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Changed paths come sorted by path.
  const std::string p2 =
      std::string(R"({"path":"/a.txt","action":"M","kind":"file","copyfrom_path":null,"copyfrom_rev":null},)") +
      R"({"path":"/at@2.txt","action":"A","kind":"file","copyfrom_path":null,"copyfrom_rev":null},)" + R"({"path":"/)" +
      kPolishSentenceFile + R"(","action":"A","kind":"file","copyfrom_path":null,"copyfrom_rev":null})";
  // The range runs from 3 down to 1, so the copy comes first. Its source revision is 2, the
  // youngest one when the copy was made.
  EXPECT_EQ(r.out,
            Receipt({E3(R"({"path":"/b.txt","action":"A","kind":"file","copyfrom_path":"/a.txt","copyfrom_rev":2})"),
                     E2("", p2),
                     E1(R"({"path":"/a.txt","action":"A","kind":"file","copyfrom_path":null,"copyfrom_rev":null})")}));
}

TEST_F(LogCatTest, LogOfWorkingCopyPath) {
  const fs::path wc = repo_.dir() / "wc";
  ASSERT_TRUE(repo_.Checkout(wc).has_value());
  // Without this folder the helper would not accept the checkout under --wc; the last part of the
  // test shows the other option being refused because of it.
  fs::create_directory(wc / ".tavrel");
  for (const std::string& rel : {std::string("a.txt"), std::string(kPolishSentenceFile)}) {
    auto r = RunHistory({"log", "--wc", wc.string(), "--revision", "HEAD:0", "--", rel});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Revision 3 only adds b.txt, so it is in neither history. a.txt was touched in 2 and 1, while
    // the other file first appears in 2.
    EXPECT_EQ(r.out, rel == "a.txt" ? Receipt({E2(), E1()}) : Receipt({E2()}));
  }
  // BASE as the peg: the history of what the working copy holds.
  auto r = RunHistory({"log", "--peg-base", "--wc", wc.string(), "--revision", "1", "--", "a.txt"});
  EXPECT_EQ(r.out, Receipt({E1()}));
  // The marker decides which option fits.
  auto disposable = RunHistory({"log", "--disposable-wc", wc.string(), "--revision", "1", "--", "a.txt"});
  EXPECT_EQ(disposable.exit_code, 1);
  // Looks only for the code, so the wording of this refusal can change without breaking the test.
  EXPECT_NE(disposable.out.find("\"code\":2,"), std::string::npos) << disposable.out;
}

// Each case must fail while the arguments are checked, and the message shows which check came
// first. With several mistakes in one request the order counts: a bare "log" reports the missing
// target, not the missing revision.
TEST_F(LogCatTest, LogRefusals) {
  const std::string url = repo_.url();
  // Written out again on purpose of comparison: the constant in log_cat.cpp has internal linkage
  // and cannot be used from here.
  const std::string usage =
      "usage: tavrel-svn log (--url URL | --wc WC -- REL) --revision A[:B] [--limit N] [--changed-paths] "
      "[--peg-base] [--revprop NAME]";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<std::string> nine = {"log", "--url", url, "--revision", "1"};
  // Adds p0 to p8, one more than the eight allowed, so the refusal comes from the ninth.
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"--revprop", "p" + std::to_string(i)});
  // The cases with /tmp stop before it is opened as a working copy, so they do not depend on what
  // it contains.
  const std::vector<Case> cases = {
      {{"log"}, "log needs exactly one of --url and --wc"},
      {{"log", "--revision", "1"}, "log needs exactly one of --url and --wc"},
      {{"log", "--url", url, "--wc", "/tmp", "--revision", "1"}, "log needs exactly one of --url and --wc"},
      {{"log", "--url", url}, "log requires --revision"},
      {{"log", "--url", url, "--revision", "1", "--limit", "0"}, "--limit must be 1..100000"},
      {{"log", "--url", url, "--revision", "1", "--limit", "100001"}, "--limit must be 1..100000"},
      {{"log", "--url", url, "--revision", "1", "--limit", "+5"}, "--limit must be 1..100000"},
      {{"log", "--url", url, "--revision", "{2024-01-01T00:00:00.000000Z:HEAD"},
       "date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}"},
      {{"log", "--url", url, "--revision", "{yesterday}"}, "date revision must be {YYYY-MM-DDTHH:MM:SS.ffffffZ}"},
      {{"log", "--url", url, "--revision", "1:-2"}, "revision must be HEAD or a non-negative number"},
      {{"log", "--url", url, "--revision", "head"}, "revision must be HEAD or a non-negative number"},
      {{"log", "--url", url, "--revision"}, usage},
      {{"log", "--url", url, "--revision", "1", "--verbose"}, usage},
      {{"log", "--url", url, "--revision", "1", "--", "a", "b"}, "log takes one target"},
      {{"log", "--url", url, "--revision", "1", "--", "a.txt"}, "--url takes no separate target"},
      {{"log", "--url", "not-a-url", "--revision", "1"}, "expected a repository URL"},
      {{"log", "--wc", "/tmp", "--revision", "1"}, "--wc requires one relative target after --"},
      {{"log", "--wc", "/tmp", "--revision", "1", "--", "../a"}, "target must be relative and inside the working copy"},
      {{"log", "--wc"}, "missing working copy path"},
      {nine, "too many --revprop"},
  };
  for (const Case& c : cases) {
    auto r = RunHistory(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.args.back();
  }
}

TEST_F(LogCatTest, CatWritesTheFileAndItsSize) {
  ::tavrel::testing::TempDir out_dir;
  // receipt_tail is what follows the byte count: just the closing brace for HEAD, or the revision
  // field and the brace when --revision was given.
  struct Case {
    std::string url;
    std::vector<std::string> extra;
    std::string content;
    std::string receipt_tail;
  };
  const std::vector<Case> cases = {
      {repo_.UrlOf("a.txt"), {}, "two\n", "}"},
      {repo_.UrlOf("a.txt"), {"--revision", "1"}, "one\n", ",\"revision\":1}"},
      {repo_.UrlOf(kPolishSentenceFile), {}, "polish\n", "}"},
      // The URL may come unescaped; "@" is no peg marker for the helper.
      {repo_.url() + "/" + kPolishSentenceFile, {"--revision", "2"}, "polish\n", ",\"revision\":2}"},
      {repo_.UrlOf("at@2.txt"), {}, "at sign\n", "}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case a new name, because cat refuses a path that already exists. The
    // suffix also tests a non-ASCII output path.
    const fs::path out = out_dir.path() / ("out" + std::to_string(n++) + kPolishSentenceFile);
    std::vector<std::string> args = {"cat", "--out", out.string(), "--url", c.url};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = RunHistory(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The count is in bytes and includes the newline, so "two\n" is reported as 4.
    EXPECT_EQ(r.out, "{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"bytes\":" + std::to_string(c.content.size()) +
                         c.receipt_tail + "\n");
    EXPECT_EQ(::tavrel::testing::ReadFile(out), c.content);
    // Exactly 0600: the owner can read and write, and nobody else has access.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // After success only the final name may remain.
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
  }
}

TEST_F(LogCatTest, CatRefusals) {
  ::tavrel::testing::TempDir dir;
  const std::string url = repo_.UrlOf("a.txt");
  // Four things can stand in the way of the output: a file, a folder, a symlink to nowhere, and a
  // plain file where a parent folder is needed.
  const fs::path existing = dir.path() / "existing";
  ::tavrel::testing::WriteFile(existing, "keep");
  fs::create_directory(dir.path() / "folder");
  // A check that follows links would call this path free, so the case holds the helper to looking
  // at the link itself.
  fs::create_symlink("nowhere", dir.path() / "dangling");
  ::tavrel::testing::WriteFile(dir.path() / "plain", "x");
  const std::string usage = "usage: tavrel-svn cat --url URL --out PATH [--revision N]";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases with "/x" fail on the revision while options are still being parsed, so nothing is
  // created in the root folder.
  const std::vector<Case> cases = {
      {{"cat"}, "missing repository URL"},
      {{"cat", "--url"}, usage},
      {{"cat", "--url", url, "--out"}, usage},
      {{"cat", "--url", url, "--bogus", "x"}, usage},
      {{"cat", "--url", url, "--out", "/x", "--revision", "-1"}, "--revision must be a non-negative number"},
      {{"cat", "--url", url, "--out", "/x", "--revision", "1a"}, "--revision must be a non-negative number"},
      {{"cat", "--url", url}, "--out must be an absolute path"},
      {{"cat", "--url", url, "--out", "relative/out"}, "--out must be an absolute path"},
      {{"cat", "--url", url, "--out", existing.string()}, "--out already exists; this verb never overwrites"},
      {{"cat", "--url", url, "--out", (dir.path() / "folder").string()},
       "--out already exists; this verb never overwrites"},
      {{"cat", "--url", url, "--out", (dir.path() / "dangling").string()},
       "--out already exists; this verb never overwrites"},
      {{"cat", "--url", url, "--out", (dir.path() / "plain" / "below").string()},
       "non-regular node or symlink in fixture path"},
  };
  for (const Case& c : cases) {
    auto r = RunHistory(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.message;
  }
  // The refusal must also leave the content alone, not just report the right message.
  EXPECT_EQ(::tavrel::testing::ReadFile(existing), "keep");
}

// Goes through failures before, during and after the creation of the partial file, all but the
// first with the same output path. A partial file left by one run would make the next fail with
// "File exists" instead of its expected message.
TEST_F(LogCatTest, CatLeavesNoPartialFileAfterAFailure) {
  ::tavrel::testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  // A folder that does not exist passes the chain check but not the creation.
  const fs::path missing = dir.path() / "missing" / "out";
  auto r = RunHistory({"cat", "--url", repo_.UrlOf("a.txt"), "--out", missing.string()});
  // Code 2 is the system's ENOENT, and the path in the message ends in .part because that is the
  // name being created.
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":2,"message":"cannot create )" +
                       missing.string() + ".part: No such file or directory\"}]}\n");
  // A leftover partial file is not touched.
  ::tavrel::testing::WriteFile(out.string() + ".part", "leftover");
  r = RunHistory({"cat", "--url", repo_.UrlOf("a.txt"), "--out", out.string()});
  // Code 17 is EEXIST: creation insists on a new file, so a leftover is neither reused nor
  // truncated.
  EXPECT_EQ(r.out, R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":17,"message":"cannot create )" +
                       out.string() + ".part: File exists\"}]}\n");
  // The helper removes only a partial file that it made itself; this one was there before.
  EXPECT_EQ(::tavrel::testing::ReadFile(out.string() + ".part"), "leftover");
  fs::remove(out.string() + ".part");
  // Failures after the partial file was made remove it again: the mailbox
  // setup, and a path missing in the repository.
  r = RunHistory({"cat", "--url", repo_.UrlOf("a.txt"), "--out", out.string()}, {},
                 {"TAVREL_SVN_PULL_PAUSE=" + (dir.path() / "mailbox").string()});
  EXPECT_EQ(r.out, UsageDocument("invalid pull pause mailbox"));
  // A pull stopped through the mailbox is a failure like any other.
  const std::string token = "0123456789abcdef-0123456789abcdef-01";
  ::tavrel::testing::WriteFile(dir.path() / "paused", "1" + token);
  // The file holds "1" followed by the same token that the environment passes, and the run ends as
  // paused. Code 200015 is Subversion's SVN_ERR_CANCELLED.
  r = RunHistory({"cat", "--url", repo_.UrlOf("a.txt"), "--out", out.string()}, {},
                 {"TAVREL_SVN_PULL_PAUSE=" + (dir.path() / "paused").string(), "TAVREL_SVN_PULL_TOKEN=" + token});
  EXPECT_EQ(r.out,
            R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":200015,"message":"Tavrel pull paused"}]})"
            "\n");
  // The text of this error comes from the library or the server, so only the exit code and
  // "ok":false are checked.
  r = RunHistory({"cat", "--url", repo_.UrlOf("nothing.txt"), "--out", out.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  // The same request can run again.
  r = RunHistory({"cat", "--url", repo_.UrlOf("a.txt"), "--out", out.string()});
  // The four bytes are "two\n" from HEAD; no revision field appears because none was asked for.
  EXPECT_EQ(r.out, "{\"schema\":\"tavrel.native-svn/v1\",\"ok\":true,\"bytes\":4}\n");
}

// Needs no repository, so it uses plain TEST and skips the cost of the fixture.
TEST(LogCatFeatures, DatedLogIsAnnounced) {
  auto r = testing::RunHelper({"verbs"});
  EXPECT_NE(r.out.find(R"("history_dated_log_v1")"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrel::svnhelper
