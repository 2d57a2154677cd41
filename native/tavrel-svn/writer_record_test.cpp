// writer_record_test.cpp: the native writer record, writer-inspect,
// writer-release and recover-commit of the built tavrel-svn against real
// repositories, including a commit killed between the server's commit and
// its receipt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "native/tavrel-svn/testing/helper_run.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using testing::HelperOptions;
using testing::ReceiptDocument;
using testing::RunHelper;
using testing::UsageDocument;

constexpr char kBusy[] =
    R"({"schema":"tavrel.native-svn/v1","ok":false,"errors":[{"code":155004,"message":"another Tavrel native writer is active"}]})"
    "\n";
constexpr char kWriterCommitId[] = "0b7c3c55-3f3e-4a57-9d1c-5b1f0c8f4a21";

std::string Payload(const std::vector<std::string>& targets) {
  std::string p;
  for (const std::string& t : targets) p += t + '\0';
  return p;
}

// A repository at revision 1 and a managed working copy of it.
class WriterRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = svntest::Repo::Create();
    ASSERT_OK(repo);
    repo_ = std::make_unique<svntest::Repo>(std::move(*repo));
    ASSERT_OK(repo_->Commit({{"old.txt", "old\n"}}, "first"));
    wc_ = repo_->dir() / "wc";
    ASSERT_OK(repo_->Checkout(wc_));
    fs::create_directory(wc_ / ".tavrel");
    record_ = wc_ / ".svn" / "tavrel-native-writer-v1";
  }

  std::string Wc() const { return wc_.string(); }
  void Name(const std::string& id) { WriteFile(record_, "tavrel.native-writer/v1\n" + id + "\n"); }
  std::string SvnOut(const std::vector<std::string>& args) {
    auto r = repo_->SvnOk(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->out : "";
  }

  // Commits targets of wc_ with the helper under the commit identifier id
  // and kills its process group once the server has committed, before the
  // helper could finish the working copy; answers the youngest revision.
  long KillCommitAfterServer(const std::vector<std::string>& targets, const std::string& id) {
    const fs::path signal = repo_->dir() / "committed";
    fs::remove(signal);
    EXPECT_TRUE(
        repo_->InstallHook("post-commit", "#!/bin/sh\n/usr/bin/touch " + signal.string() + "\nexec /bin/sleep 60\n")
            .has_value());
    base::ProcessSpec spec;
    spec.program = TAVREL_SVN_BIN;
    spec.args = {"commit", "--wc", Wc(), "-m", "killed", "--revprop", "tavrel:commit-id=" + id, "--"};
    spec.args.insert(spec.args.end(), targets.begin(), targets.end());
    auto child =
        base::Child::Start(spec, base::StdioSpec{base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(signal) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(signal));
    child->Kill();
    EXPECT_TRUE(child->Wait().has_value());
    EXPECT_TRUE(repo_->InstallHook("post-commit", "#!/bin/sh\nexit 0\n").has_value());
    EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + id + "\n");
    auto youngest = repo_->Youngest();
    return youngest ? *youngest : -1;
  }

  std::unique_ptr<svntest::Repo> repo_;
  fs::path wc_;
  fs::path record_;
};

TEST_F(WriterRecordTest, FreshWorkingCopyGetsAnEmptyOwnerOnlyRecord) {
  ASSERT_FALSE(fs::exists(record_));
  auto r = RunHelper({"writer-inspect", "--wc", Wc()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"commit_id":"")"));
  struct stat st;
  ASSERT_EQ(lstat(record_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterRecordTest, NamedRecordBlocksChangesUntilReleasedByItsOwner) {
  Name(kWriterCommitId);
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out,
            ReceiptDocument(std::string(R"(,"commit_id":")") + kWriterCommitId + "\""));
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out,
            UsageDocument("unfinished native commit requires receipt recovery before mutation"));
  WriteFile(wc_ / "new.txt", "new\n");
  EXPECT_EQ(RunHelper({"commit", "--wc", Wc(), "-m", "m", "--", "old.txt"}).out,
            UsageDocument("unfinished native commit requires receipt recovery before commit"));

  auto other = RunHelper({"writer-release", "--wc", Wc(), "--commit-id", "another"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, UsageDocument("writer record belongs to another commit"));
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");

  auto released = RunHelper({"writer-release", "--commit-id", kWriterCommitId, "--wc", Wc()});
  EXPECT_EQ(released.exit_code, 0);
  EXPECT_EQ(released.out, ReceiptDocument(R"(,"released":true)"));
  EXPECT_EQ(ReadFile(record_), "");
  EXPECT_EQ(RunHelper({"writer-release", "--wc", Wc(), "--commit-id", kWriterCommitId}).out,
            ReceiptDocument(R"(,"released":false)"));
  auto update = RunHelper({"update", "--wc", Wc()});
  EXPECT_EQ(update.exit_code, 0) << update.out;
}

TEST_F(WriterRecordTest, InvalidRecordsFailEveryOpeningAndStayUntouched) {
  const std::string header = "tavrel.native-writer/v1\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"25 bytes", header + "\n", "invalid native writer record; retained for inspection"},
      {"NUL", header + "ab" + std::string(1, '\0') + "c\n", "invalid native writer record; retained for inspection"},
      {"wrong header", "tavrel.native-writer/v2\nabc\n", "invalid native writer record; retained for inspection"},
      {"no final line feed", header + "abc", "invalid native writer record; retained for inspection"},
      {"512 bytes", header + std::string(487, 'x') + "\n", "invalid native writer record; retained for inspection"},
      {"line feed inside", header + "ab\ncd\n", "invalid native writer identity"},
      {"carriage return inside", header + "ab\rcd\n", "invalid native writer identity"},
  };
  for (const Case& c : cases) {
    WriteFile(record_, c.bytes);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"writer-inspect", "--wc", Wc()},
                                               {"writer-release", "--wc", Wc(), "--commit-id", "abc"},
                                               {"update", "--wc", Wc()},
                                               {"commit", "--wc", Wc(), "-m", "m", "--", "old.txt"}}) {
      auto r = RunHelper(args);
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << args[0];
      EXPECT_EQ(r.out, UsageDocument(c.message)) << c.name << " " << args[0];
    }
    EXPECT_EQ(ReadFile(record_), c.bytes) << c.name;
  }
  // The largest valid record: 511 bytes.
  const std::string longest(511 - header.size() - 1, 'y');
  Name(longest);
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out, ReceiptDocument(R"(,"commit_id":")" + longest + "\""));
}

TEST_F(WriterRecordTest, LinkedRecordsAreRefused) {
  WriteFile(record_, "");
  const fs::path other = repo_->dir() / "elsewhere";
  fs::create_hard_link(record_, other);
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out,
            UsageDocument("native writer record must not be hardlinked"));
  fs::remove(record_);
  fs::create_symlink(other, record_);
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out,
            UsageDocument("non-regular node or symlink in fixture path"));
}

TEST_F(WriterRecordTest, ArgumentRules) {
  const std::string wc = Wc();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"writer-inspect"}, "writer-inspect requires only WC"},
      {{"writer-inspect", "--wc", wc, "--commit-id", "a"}, "writer-inspect requires only WC"},
      {{"writer-inspect", "--wc", wc, "--bogus"}, "invalid writer-release arguments"},
      {{"writer-inspect", "--wc", wc, "--commit-id"}, "invalid writer-release arguments"},
      {{"writer-release", "--wc", wc}, "writer-release requires WC and commit-id"},
      {{"writer-release", "--commit-id", "a"}, "writer-release requires WC and commit-id"},
      {{"writer-release", "--wc", wc, "--commit-id", ""}, "writer-release requires --commit-id"},
      {{"writer-release", "--wc", wc, "extra"}, "invalid writer-release arguments"},
      {{"writer-release", "--wc"}, "missing working copy path"},
      {{"recover-commit", "--wc", wc, "--url", repo_->url(), "--commit-id", "c", "--revision", "1"},
       "recover-commit requires WC, URL, commit-id, revision and targets-stdin"},
      {{"recover-commit", "--wc", wc, "--url", repo_->url(), "--commit-id", "c", "--revision", "0", "--targets-stdin"},
       "recover-commit requires WC, URL, commit-id, revision and targets-stdin"},
      {{"recover-commit", "--wc", wc, "--url", repo_->url(), "--commit-id", "", "--revision", "1", "--targets-stdin"},
       "recover-commit requires WC, URL, commit-id, revision and targets-stdin"},
      {{"recover-commit", "--wc", wc, "--targets-stdin", "--targets-stdin"}, "invalid recover-commit arguments"},
      {{"recover-commit", "--wc", wc, "--url"}, "invalid recover-commit arguments"},
      {{"recover-commit", "--wc", wc, "--commit-id"}, "invalid recover-commit arguments"},
      {{"recover-commit", "--wc", wc, "old.txt"}, "invalid recover-commit arguments"},
      {{"recover-commit", "--wc", wc, "--revision", "x"}, "--revision must be a non-negative number"},
  };
  for (const Case& c : cases) {
    auto r = RunHelper(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.message;
    EXPECT_EQ(r.out, UsageDocument(c.message)) << c.args[0] << " " << c.message;
  }
  // Nothing of these refusals touched the working copy's record.
  EXPECT_FALSE(fs::exists(record_));
}

// A file is added in the managed working copy and the same bytes are
// committed with the identifier from a second working copy: the state a
// commit leaves when its receipt is lost, without the record naming it.
class RecoverTest : public WriterRecordTest {
 protected:
  // Commits files from a disposable working copy with the commit identifier
  // id, adds the same files to wc_ and answers the new revision.
  long LoseReceipt(const std::vector<std::pair<std::string, std::string>>& files, const std::string& id) {
    const fs::path other = repo_->dir() / "other";
    if (!fs::exists(other)) {
      EXPECT_TRUE(repo_->Checkout(other).has_value());
      WriteFile(other / ".tavrel-native-probe", "");
    }
    EXPECT_TRUE(repo_->SvnOk({"update", other.string()}).has_value());
    std::vector<std::string> commit = {"commit", "--disposable-wc", other.string(),           "-m",
                                       "lost",   "--revprop",       "tavrel:commit-id=" + id, "--"};
    for (const auto& [rel, text] : files) {
      WriteFile(other / rel, text);
      EXPECT_TRUE(repo_->SvnOk({"add", (other / rel).string() + "@"}).has_value());
      WriteFile(wc_ / rel, text);
      EXPECT_TRUE(repo_->SvnOk({"add", (wc_ / rel).string() + "@"}).has_value());
      commit.push_back(rel);
    }
    auto r = RunHelper(commit);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    auto youngest = repo_->Youngest();
    return youngest ? *youngest : -1;
  }
  testing::HelperResult Recover(long rev, const std::string& id, const std::vector<std::string>& targets) {
    return RunHelper({"recover-commit", "--wc", Wc(), "--url", repo_->url(), "--commit-id", id, "--revision",
                      std::to_string(rev), "--targets-stdin"},
                     HelperOptions{.stdin_data = Payload(targets)});
  }
};

TEST_F(RecoverTest, ReconcilesPlainAdditionsAndSkipsTheRest) {
  const long rev = LoseReceipt({{"new.txt", "new\n"}}, kWriterCommitId);
  ASSERT_EQ(rev, 2);
  auto r = Recover(rev, kWriterCommitId, {"old.txt", "new.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":2,"reconciled":1)"));
  EXPECT_EQ(SvnOut({"status", (wc_ / "new.txt").string()}), "");
  EXPECT_EQ(SvnOut({"info", "--show-item", "revision", (wc_ / "new.txt").string()}), "2\n");
  // Once reconciled, the same recovery has nothing left to do.
  EXPECT_EQ(Recover(rev, kWriterCommitId, {"new.txt"}).out, ReceiptDocument(R"(,"revision":2,"reconciled":0)"));
}

// The committed texts and properties of a batch are read over one
// connection, not over one (or two) per file kept open until the end.
TEST_F(RecoverTest, ReadsABatchOverAFewConnectionsWhateverItsSize) {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> targets;
  for (int i = 0; i < 8; ++i) {
    files.emplace_back("batch-" + std::to_string(i) + ".txt", "text " + std::to_string(i) + "\n");
    targets.push_back(files.back().first);
  }
  const long rev = LoseReceipt(files, kWriterCommitId);
  ASSERT_EQ(rev, 2);

  // Every connection runs this tunnel, which counts it.
  const fs::path tunnel = repo_->dir() / "tunnel";
  const fs::path opened = repo_->dir() / "tunnels-opened";
  WriteFile(tunnel, "#!/bin/sh\necho >> '" + opened.string() + "'\nexec /usr/bin/svnserve -t -r '" +
                        repo_->served_root().string() + "'\n");
  ASSERT_EQ(::chmod(tunnel.c_str(), 0755), 0);
  const std::vector<std::string> env = {"SVN_SSH=" + tunnel.string()};
  const std::string url = "svn+ssh://127.0.0.1/" + repo_->name();
  auto relocated = testing::RunProgram("/usr/bin/svn", {"relocate", repo_->url(), url, Wc()}, {.env = env});
  ASSERT_EQ(relocated.exit_code, 0) << relocated.out;
  WriteFile(opened, "");

  auto r = RunHelper({"recover-commit", "--wc", Wc(), "--url", url, "--commit-id", kWriterCommitId, "--revision",
                      std::to_string(rev), "--targets-stdin"},
                     HelperOptions{.stdin_data = Payload(targets), .env = env});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":2,"reconciled":8)"));
  const std::string lines = ReadFile(opened);
  EXPECT_LT(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(files.size()));
}

TEST_F(RecoverTest, RefusesWhatItCannotProve) {
  const long rev = LoseReceipt({{"new.txt", "new\n"}}, kWriterCommitId);
  ASSERT_EQ(rev, 2);
  EXPECT_EQ(Recover(rev, "another-id", {"new.txt"}).out, UsageDocument("recovery receipt mismatch"));
  EXPECT_EQ(Recover(1, kWriterCommitId, {"new.txt"}).out, UsageDocument("recovery receipt mismatch"));
  auto missing = Recover(9, kWriterCommitId, {"new.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find(R"("ok":false)"), std::string::npos);
  EXPECT_EQ(RunHelper({"recover-commit", "--wc", Wc(), "--url", repo_->UrlOf("sub"), "--commit-id", kWriterCommitId,
                       "--revision", "2", "--targets-stdin"},
                      HelperOptions{.stdin_data = Payload({"new.txt"})})
                .out,
            UsageDocument("recovery URL differs from WC identity"));
  Name("someone-else");
  EXPECT_EQ(Recover(rev, kWriterCommitId, {"new.txt"}).out,
            UsageDocument("recovery does not own the native writer record"));
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\nsomeone-else\n");
  Name(kWriterCommitId);
  // A local property on the addition is intent the recovery cannot prove.
  ASSERT_OK(repo_->SvnOk({"propset", "p", "v", (wc_ / "new.txt").string()}));
  EXPECT_EQ(Recover(rev, kWriterCommitId, {"new.txt"}).out,
            UsageDocument("recovery refuses property-bearing additions"));
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");
}

TEST_F(RecoverTest, LocalEditAfterTheCommitIsKept) {
  WriteFile(wc_ / "new.txt", "committed\n");
  ASSERT_OK(repo_->SvnOk({"add", (wc_ / "new.txt").string()}));
  const long rev = KillCommitAfterServer({"new.txt"}, kWriterCommitId);
  ASSERT_EQ(rev, 2);
  WriteFile(wc_ / "new.txt", "edited after the commit\n");
  auto r = Recover(rev, kWriterCommitId, {"new.txt"});
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":2,"reconciled":1)"));
  EXPECT_EQ(ReadFile(wc_ / "new.txt"), "edited after the commit\n");
  EXPECT_EQ(SvnOut({"status", (wc_ / "new.txt").string()}), "M       " + (wc_ / "new.txt").string() + "\n");
  EXPECT_EQ(SvnOut({"info", "--show-item", "revision", (wc_ / "new.txt").string()}), "2\n");
}

TEST_F(RecoverTest, TextSavedDuringTheUpdateFailsTheRecovery) {
  const long rev = LoseReceipt({{"new.txt", "new\n"}}, kWriterCommitId);
  ASSERT_EQ(rev, 2);
  Name(kWriterCommitId);
  // The interposed committed queue lets the real one finish, then appends a
  // line to the file, as a save at that moment would.
  const HelperOptions opts{.stdin_data = Payload({"new.txt"}),
                           .env = {std::string("LD_PRELOAD=") + TAVREL_SVN_CLIENT_SHIMS,
                                   "TAVREL_SHIM_EDIT_AFTER_COMMIT_QUEUE=" + (wc_ / "new.txt").string()}};
  auto r = RunHelper({"recover-commit", "--wc", Wc(), "--url", repo_->url(), "--commit-id", kWriterCommitId,
                      "--revision", "2", "--targets-stdin"},
                     opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, UsageDocument("working text changed during recovery; intent must be retained"));
  EXPECT_EQ(ReadFile(wc_ / "new.txt"), "new\nsaved during recovery\n");
  // The save is a local change the working copy sees, never masked by the
  // committed file's recorded size and time.
  EXPECT_EQ(SvnOut({"status", "-q", (wc_ / "new.txt").string()}), "M       " + (wc_ / "new.txt").string() + "\n");
  // A failed recovery leaves the record named, so the daemon keeps deciding.
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");
}

// The real window: the server has committed, the post-commit hook holds the
// helper, and the helper's whole process group is killed.
TEST_F(WriterRecordTest, CommitKilledAfterTheServerCommittedIsRecovered) {
  const fs::path signal = repo_->dir() / "committed";
  ASSERT_OK(
      repo_->InstallHook("post-commit", "#!/bin/sh\n/usr/bin/touch " + signal.string() + "\nexec /bin/sleep 60\n"));
  const std::vector<std::string> files = {"plain.txt", "zażółć gęślą.txt", "at@sign.txt"};
  for (const std::string& f : files) {
    WriteFile(wc_ / f, "text of " + f + "\n");
    ASSERT_OK(repo_->SvnOk({"add", (wc_ / f).string() + "@"}));
  }
  base::ProcessSpec spec;
  spec.program = TAVREL_SVN_BIN;
  spec.args = {"commit", "--wc", Wc(), "-m", "crash", "--revprop", std::string("tavrel:commit-id=") + kWriterCommitId,
               "--"};
  spec.args.insert(spec.args.end(), files.begin(), files.end());
  auto child = base::Child::Start(spec, base::StdioSpec{base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
  ASSERT_OK(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(signal) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(signal));

  // While the first helper holds the record, a second one cannot start.
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out, kBusy);
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out, kBusy);
  child->Kill();
  auto status = child->Wait();
  ASSERT_OK(status);
  EXPECT_FALSE(status->exited);

  EXPECT_EQ(repo_->Youngest().value_or(0), 2);
  EXPECT_EQ(repo_->Revprop(2, "tavrel:commit-id").value_or(""), kWriterCommitId);
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out,
            UsageDocument("unfinished native commit requires receipt recovery before mutation"));
  EXPECT_EQ(RunHelper({"commit", "--wc", Wc(), "-m", "again", "--", "plain.txt"}).out,
            UsageDocument("unfinished native commit requires receipt recovery before commit"));
  EXPECT_EQ(RunHelper({"writer-inspect", "--wc", Wc()}).out,
            ReceiptDocument(std::string(R"(,"commit_id":")") + kWriterCommitId + "\""));

  // The killed commit left Subversion's own write lock behind: only the
  // owner of the record may break it.
  const std::string payload = Payload({"plain.txt"});
  const std::vector<std::string> recover = {
      "recover-commit", "--wc",          Wc(),         "--url", repo_->url(),
      "--commit-id",    kWriterCommitId, "--revision", "2",     "--targets-stdin"};
  EXPECT_EQ(RunHelper({"writer-release", "--wc", Wc(), "--commit-id", kWriterCommitId}).out,
            ReceiptDocument(R"(,"released":true)"));
  EXPECT_EQ(RunHelper(recover, HelperOptions{.stdin_data = payload}).out,
            UsageDocument("unowned SVN write lock requires explicit inspection"));
  Name(kWriterCommitId);

  // One file changes after the lost receipt; its local text must survive.
  WriteFile(wc_ / "plain.txt", "changed after the crash\n");
  std::vector<std::string> targets = {"old.txt"};
  targets.insert(targets.end(), files.begin(), files.end());
  auto r = RunHelper(recover, HelperOptions{.stdin_data = Payload(targets)});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":2,"reconciled":3)"));
  EXPECT_EQ(ReadFile(record_), "");
  for (const std::string& f : files) {
    const std::string p = (wc_ / f).string() + "@";
    EXPECT_EQ(SvnOut({"info", "--show-item", "revision", p}), "2\n") << f;
    EXPECT_EQ(SvnOut({"status", p}), f == "plain.txt" ? "M       " + (wc_ / f).string() + "\n" : "") << f;
  }
  EXPECT_EQ(ReadFile(wc_ / "plain.txt"), "changed after the crash\n");
  auto update = RunHelper({"update", "--wc", Wc()});
  EXPECT_EQ(update.out, ReceiptDocument(R"(,"revision":2,"conflicts":[],"changes":[])"));
}

// A new folder whose commit lands while the user deletes it: the server's
// post-commit hook removes it from the working copy, after the revision
// exists and before the working copy finishes the committed file.
class VanishedAfterCommitTest : public WriterRecordTest {
 protected:
  void SetUp() override {
    WriterRecordTest::SetUp();
    fs::create_directory(wc_ / "d8");
    WriteFile(wc_ / "d8" / "f9.txt", "nine\n");
    ASSERT_OK(repo_->SvnOk({"add", (wc_ / "d8").string()}));
    ASSERT_OK(repo_->InstallHook("post-commit", "#!/bin/sh\n/bin/rm -rf '" + (wc_ / "d8").string() + "'\n"));
  }

  // What the commit left is the user's deletion, and it is published.
  void ExpectDeletionPublishable() {
    ASSERT_OK(repo_->InstallHook("post-commit", "#!/bin/sh\nexit 0\n"));
    const std::string dir = (wc_ / "d8").string();
    const std::string file = (wc_ / "d8" / "f9.txt").string();
    EXPECT_EQ(SvnOut({"status", "-q", Wc()}), "!       " + dir + "\n!       " + file + "\n");
    EXPECT_EQ(SvnOut({"info", "--show-item", "revision", file}), "2\n");
    ASSERT_OK(repo_->SvnOk({"rm", dir}));
    auto r = RunHelper({"commit", "--wc", Wc(), "-m", "deleted", "--", "d8"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(repo_->Youngest().value_or(0), 3);
    EXPECT_EQ(SvnOut({"ls", repo_->url()}), "old.txt\n");
    EXPECT_EQ(SvnOut({"ls", repo_->UrlOf("d8") + "@2"}), "f9.txt\n");
    EXPECT_EQ(SvnOut({"status", "-q", Wc()}), "");
  }
};

TEST_F(VanishedAfterCommitTest, TheHelpersCommitSettlesAndLeavesTheDeletion) {
  auto r = RunHelper({"commit", "--wc", Wc(), "-m", "new", "--revprop",
                      std::string("tavrel:commit-id=") + kWriterCommitId, "--", "d8", "d8/f9.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(R"("revision":2,)"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(record_), "");
  ExpectDeletionPublishable();
}

// A working copy whose committed file's work was left queued (another
// client's commit met the deletion): recovery settles the revision.
TEST_F(VanishedAfterCommitTest, RecoverySettlesAQueueLeftForTheMissingFile) {
  auto svn = repo_->Svn({"commit", "-m", "new", "--with-revprop", std::string("tavrel:commit-id=") + kWriterCommitId,
                         (wc_ / "d8").string()});
  ASSERT_OK(svn);
  ASSERT_NE(svn->err.find("E155009"), std::string::npos) << svn->Describe();
  ASSERT_EQ(repo_->Youngest().value_or(0), 2);
  Name(kWriterCommitId);
  auto r = RunHelper({"recover-commit", "--wc", Wc(), "--url", repo_->url(), "--commit-id", kWriterCommitId,
                      "--revision", "2", "--targets-stdin"},
                     HelperOptions{.stdin_data = Payload({"d8", "d8/f9.txt"})});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":2,"reconciled":0)"));
  EXPECT_EQ(ReadFile(record_), "");
  ExpectDeletionPublishable();
}

// A working copy at revision 2 holding a file, a folder tree and a second
// file, for batches the daemon publishes: their commit is killed after the
// server committed, so the working copy keeps the whole local schedule.
class BatchRecoverTest : public WriterRecordTest {
 public:
  void SetUp() override {
    WriterRecordTest::SetUp();
    ASSERT_OK(repo_->Commit({{"a.txt", "alpha\n"}, {"keep.txt", "keep\n"}, {"t/x.txt", "x\n"}, {"t/y/z.txt", "z\n"}},
                            "second"));
    ASSERT_OK(repo_->SvnOk({"update", Wc()}));
  }

  fs::path At(const std::string& rel) const { return wc_ / rel; }
  void Svn(const std::vector<std::string>& args) {
    auto r = repo_->SvnOk(args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Every file and folder below root but the metadata folders: the bytes of
  // a file, "/" for a folder.
  static std::map<std::string, std::string> Disk(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == ".svn" || name == ".tavrel") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), root).string();
      out[rel] = it->is_directory() ? "/" : ReadFile(it->path());
    }
    return out;
  }
  // `svn status` of the whole working copy with paths relative to it.
  std::string Status() {
    std::string out = SvnOut({"status", Wc()});
    const std::string prefix = Wc() + "/";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) out.erase(at, prefix.size());
    // The daemon's own metadata folder is not versioned.
    const std::string metadata = "?       .tavrel\n";
    if (size_t at = out.find(metadata); at != std::string::npos) out.erase(at, metadata.size());
    return out;
  }
  // A commit of targets that the helper finished, in the repository and in
  // the working copy, as one that outlived its daemon does.
  void FinishedCommit(const std::vector<std::string>& targets) {
    std::vector<std::string> commit = {
        "commit", "--wc", Wc(), "-m", "finished", "--revprop", std::string("tavrel:commit-id=") + kWriterCommitId,
        "--"};
    commit.insert(commit.end(), targets.begin(), targets.end());
    auto committed = RunHelper(commit);
    ASSERT_EQ(committed.exit_code, 0) << committed.out;
  }
  testing::HelperResult Recover(long rev, const std::vector<std::string>& targets) {
    return RunHelper({"recover-commit", "--wc", Wc(), "--url", repo_->url(), "--commit-id", kWriterCommitId,
                      "--revision", std::to_string(rev), "--targets-stdin"},
                     HelperOptions{.stdin_data = Payload(targets)});
  }
};

struct BatchCase {
  std::string name;
  std::function<void(BatchRecoverTest&)> schedule;  // the batch, scheduled in the working copy
  std::vector<std::string> targets;
  std::function<void(BatchRecoverTest&)> after;  // what the user does after the lost receipt
  int reconciled;
  std::string status;                    // of the working copy once recovered
  std::vector<std::string> unversioned;  // paths left on disk outside version control
  std::vector<std::string> unchanged;    // targets the revision did not change
};

class BatchRecoverCases : public BatchRecoverTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchRecoverCases, CommittedBatchIsFinishedKeepingEveryLocalText) {
  const BatchCase& c = GetParam();
  c.schedule(*this);
  if (HasFatalFailure()) return;
  const long rev = KillCommitAfterServer(c.targets, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  if (c.after) c.after(*this);
  const auto before = Disk(wc_);

  auto r = Recover(rev, c.targets);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":3,"reconciled":)" + std::to_string(c.reconciled)));
  EXPECT_EQ(ReadFile(record_), "");
  EXPECT_EQ(Disk(wc_), before);
  EXPECT_EQ(Status(), c.status);
  for (const std::string& t : c.targets) {
    if (!fs::exists(At(t)) || std::count(c.unversioned.begin(), c.unversioned.end(), t)) continue;
    const bool unchanged = std::count(c.unchanged.begin(), c.unchanged.end(), t) > 0;
    EXPECT_EQ(SvnOut({"info", "--show-item", "revision", At(t).string()}), unchanged ? "2\n" : "3\n") << t;
  }
  // The metadata now is the revision's: an update to it has nothing to do,
  // and the edits made after the commit publish as one more revision.
  EXPECT_EQ(RunHelper({"update", "--wc", Wc(), "--revision", "3"}).out,
            ReceiptDocument(R"(,"revision":3,"conflicts":[],"changes":[])"));
  Svn({"commit", "-m", "after", Wc()});
  const fs::path exported = repo_->dir() / "exported";
  Svn({"export", repo_->url(), exported.string()});
  auto versioned = before;
  for (const std::string& u : c.unversioned) versioned.erase(u);
  EXPECT_EQ(Disk(exported), versioned);
}

void Edit(BatchRecoverTest& t, const std::string& rel, const std::string& text) { WriteFile(t.At(rel), text); }

const BatchCase kBatchCases[] = {
    {"ModifiedFile", [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\nbeta\n"); }, {"a.txt"}, nullptr, 1, "", {}},
    {"AddedFolderWithFiles",
     [](BatchRecoverTest& t) {
       fs::create_directories(t.At("n/s"));
       Edit(t, "n/f1", "one\n");
       Edit(t, "n/s/f2", "two\n");
       t.Svn({"add", t.At("n").string()});
     },
     {"n", "n/f1", "n/s", "n/s/f2"},
     nullptr,
     4,
     "",
     {}},
    {"EmptyAddedFile",
     [](BatchRecoverTest& t) {
       Edit(t, "e.txt", "");
       t.Svn({"add", t.At("e.txt").string()});
     },
     {"e.txt"},
     nullptr,
     1,
     "",
     {}},
    {"DeletedFile",
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("t/x.txt").string()});
     },
     {"t/x.txt"},
     nullptr,
     1,
     "",
     {}},
    {"DeletedFolder",
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("t").string()});
     },
     {"t"},
     nullptr,
     1,
     "",
     {}},
    {"RenamedFile",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("a.txt").string(), t.At("b.txt").string()});
     },
     {"a.txt", "b.txt"},
     nullptr,
     2,
     "",
     {}},
    {"RenamedFolder",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("t").string(), t.At("u").string()});
     },
     {"t", "u"},
     nullptr,
     2,
     "",
     {}},
    {"RenamedAndEditedFile",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("a.txt").string(), t.At("b.txt").string()});
       Edit(t, "b.txt", "alpha renamed\n");
     },
     {"a.txt", "b.txt"},
     nullptr,
     2,
     "",
     {}},
    {"MixedBatch",
     [](BatchRecoverTest& t) {
       Edit(t, "keep.txt", "kept and changed\n");
       fs::create_directories(t.At("n"));
       Edit(t, "n/f", "new\n");
       t.Svn({"add", t.At("n").string()});
       t.Svn({"rm", t.At("t/x.txt").string()});
       t.Svn({"mv", t.At("a.txt").string(), t.At("t/a.txt").string()});
     },
     // The folder t is a target the revision did not change: it is skipped.
     {"a.txt", "keep.txt", "n", "n/f", "t", "t/a.txt", "t/x.txt"},
     nullptr,
     6,
     "",
     {},
     {"t"}},
    {"ModifiedFileEditedAgain",
     [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\nbeta\n"); },
     {"a.txt"},
     [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\nbeta\ngamma\n"); },
     1,
     "M       a.txt\n",
     {}},
    // The user's text after the commit equals the old one: it is still
    // the user's change and must not give way to the committed text.
    {"ModifiedFileTurnedBack",
     [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\nbeta\n"); },
     {"a.txt"},
     [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\n"); },
     1,
     "M       a.txt\n",
     {}},
    {"RenamedFileEditedAfterwards",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("a.txt").string(), t.At("b.txt").string()});
     },
     {"a.txt", "b.txt"},
     [](BatchRecoverTest& t) { Edit(t, "b.txt", "edited after\n"); },
     2,
     "M       b.txt\n",
     {}},
    {"AddedFileInFolderEditedAfterwards",
     [](BatchRecoverTest& t) {
       fs::create_directories(t.At("n"));
       Edit(t, "n/f1", "one\n");
       t.Svn({"add", t.At("n").string()});
     },
     {"n", "n/f1"},
     [](BatchRecoverTest& t) { Edit(t, "n/f1", "one and more\n"); },
     2,
     "M       n/f1\n",
     {}},
    {"DeletedFileCreatedAgain",
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("t/x.txt").string()});
     },
     {"t/x.txt"},
     [](BatchRecoverTest& t) { Edit(t, "t/x.txt", "mine\n"); },
     1,
     "?       t/x.txt\n",
     {"t/x.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Batches, BatchRecoverCases, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// The daemon alone was killed: its helper finished the commit, in the
// repository and in the working copy, and only the answer was lost. What
// the revision deleted is no node any more, also below a deleted folder
// (where not even its folder is one, so that the status of the deepest
// targets reports a path not found); a file the user created again at a
// deleted path stays theirs, and so does a target the user moved away since.
struct FinishedCase {
  std::string name;
  std::function<void(BatchRecoverTest&)> schedule;
  std::vector<std::string> targets;
  std::function<void(BatchRecoverTest&)> after;  // what the user does before the recovery
  std::string status;                            // of the working copy once recovered
};

class FinishedCommitCases : public BatchRecoverTest, public ::testing::WithParamInterface<FinishedCase> {};

TEST_P(FinishedCommitCases, ACommitItsHelperFinishedHasNothingLeftToReconcile) {
  const FinishedCase& c = GetParam();
  c.schedule(*this);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(FinishedCommit(c.targets));
  if (c.after) c.after(*this);
  const auto before = Disk(wc_);

  auto r = Recover(3, c.targets);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":3,"reconciled":0)"));
  EXPECT_EQ(Disk(wc_), before);
  EXPECT_EQ(Status(), c.status);
}

const FinishedCase kFinishedCases[] = {
    {"DeletionsARenameAndAnEdit",
     [](BatchRecoverTest& t) {
       Edit(t, "keep.txt", "kept and changed\n");
       t.Svn({"rm", t.At("t/y").string()});
       t.Svn({"mv", t.At("a.txt").string(), t.At("b.txt").string()});
       t.Svn({"rm", t.At("t/x.txt").string()});
     },
     {"a.txt", "b.txt", "keep.txt", "t/x.txt", "t/y", "t/y/z.txt"},
     [](BatchRecoverTest& t) { Edit(t, "t/x.txt", "mine\n"); },
     "?       t/x.txt\n"},
    {"AFolderDeletedWithItsFiles",
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("t").string()});
     },
     {"t", "t/x.txt", "t/y", "t/y/z.txt"},
     nullptr,
     ""},
    {"ARenamedFileTheUserRenamedAgain",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("a.txt").string(), t.At("b.txt").string()});
     },
     {"a.txt", "b.txt"},
     [](BatchRecoverTest& t) { fs::rename(t.At("b.txt"), t.At("c.txt")); },
     "!       b.txt\n?       c.txt\n"},
};

INSTANTIATE_TEST_SUITE_P(Finished, FinishedCommitCases, ::testing::ValuesIn(kFinishedCases),
                         [](const ::testing::TestParamInfo<FinishedCase>& info) { return info.param.name; });

// The daemon and its helper were killed after the server committed, and
// while the daemon was down the user deleted or moved away what the commit
// had touched: the recovery records the revision for those nodes all the
// same and leaves them missing, so that their absence is the user's next
// change, published like any other.
struct MissingCase {
  std::string name;
  std::function<void(BatchRecoverTest&)> schedule;
  std::vector<std::string> targets;
  std::function<void(BatchRecoverTest&)> after;  // what the user does before the recovery
  int reconciled;
  std::string status;                              // of the working copy once recovered
  std::vector<std::string> committed;              // nodes at the revision, missing or not
  std::vector<std::string> committed_texts;        // missing files whose BASE is the committed text
  std::function<void(BatchRecoverTest&)> publish;  // schedules the user's change for the next commit
  std::string tree;                                // of the repository once that is committed
};

class MissingAfterCommitCases : public BatchRecoverTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingAfterCommitCases, CommittedStateIsRecordedAndTheAbsenceIsPublishedNext) {
  const MissingCase& c = GetParam();
  c.schedule(*this);
  if (HasFatalFailure()) return;
  const long rev = KillCommitAfterServer(c.targets, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  c.after(*this);
  const auto before = Disk(wc_);

  auto r = Recover(rev, c.targets);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, ReceiptDocument(R"(,"revision":3,"reconciled":)" + std::to_string(c.reconciled)));
  EXPECT_EQ(ReadFile(record_), "");
  EXPECT_EQ(Disk(wc_), before);
  EXPECT_EQ(Status(), c.status);
  for (const std::string& p : c.committed)
    EXPECT_EQ(SvnOut({"info", "--show-item", "revision", At(p).string()}), "3\n") << p;
  for (const std::string& p : c.committed_texts)
    EXPECT_EQ(SvnOut({"cat", "-r", "BASE", At(p).string()}), SvnOut({"cat", repo_->UrlOf(p) + "@3"})) << p;

  c.publish(*this);
  if (HasFatalFailure()) return;
  Svn({"commit", "-m", "after", Wc()});
  EXPECT_EQ(repo_->Youngest().value_or(0), 4);
  EXPECT_EQ(SvnOut({"ls", "-R", repo_->url()}), c.tree);
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(Disk(wc_), before);
}

void Remove(BatchRecoverTest& t, const std::string& rel) { fs::remove_all(t.At(rel)); }

const MissingCase kMissingCases[] = {
    {"AddedFileDeleted",
     [](BatchRecoverTest& t) {
       Edit(t, "n.txt", "new\n");
       t.Svn({"add", t.At("n.txt").string()});
     },
     {"n.txt"},
     [](BatchRecoverTest& t) { Remove(t, "n.txt"); },
     1,
     "!       n.txt\n",
     {"n.txt"},
     {"n.txt"},
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("n.txt").string()});
     },
     "a.txt\nkeep.txt\nold.txt\nt/\nt/x.txt\nt/y/\nt/y/z.txt\n"},
    // The folder was there before the commit: the revision did not change
    // it, so its absence is no reason to refuse.
    {"FolderHoldingAnAdditionRenamed",
     [](BatchRecoverTest& t) {
       Edit(t, "t/y/f.txt", "added\n");
       t.Svn({"add", t.At("t/y/f.txt").string()});
     },
     {"t/y", "t/y/f.txt"},
     [](BatchRecoverTest& t) { fs::rename(t.At("t/y"), t.At("t/r")); },
     1,
     "?       t/r\n!       t/y\n!       t/y/f.txt\n!       t/y/z.txt\n",
     {"t/y/f.txt"},
     {"t/y/f.txt"},
     // The folder kept its older revision while the file in it was
     // committed, so its deletion is out of date until the folder alone is
     // brought to the head, as the daemon does on that refusal.
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("t/y").string()});
       t.Svn({"update", "--depth", "empty", t.At("t/y").string()});
       t.Svn({"add", t.At("t/r").string()});
     },
     "a.txt\nkeep.txt\nold.txt\nt/\nt/r/\nt/r/f.txt\nt/r/z.txt\nt/x.txt\n"},
    {"AddedFolderRenamed",
     [](BatchRecoverTest& t) {
       fs::create_directories(t.At("n/s"));
       Edit(t, "n/f1", "one\n");
       Edit(t, "n/s/f2", "two\n");
       t.Svn({"add", t.At("n").string()});
     },
     {"n", "n/f1", "n/s", "n/s/f2"},
     [](BatchRecoverTest& t) { fs::rename(t.At("n"), t.At("m")); },
     4,
     "?       m\n!       n\n!       n/f1\n!       n/s\n!       n/s/f2\n",
     {"n", "n/f1", "n/s", "n/s/f2"},
     {"n/f1", "n/s/f2"},
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("n").string()});
       t.Svn({"add", t.At("m").string()});
     },
     "a.txt\nkeep.txt\nm/\nm/f1\nm/s/\nm/s/f2\nold.txt\nt/\nt/x.txt\nt/y/\nt/y/z.txt\n"},
    {"ModifiedFileDeleted",
     [](BatchRecoverTest& t) { Edit(t, "a.txt", "alpha\nbeta\n"); },
     {"a.txt"},
     [](BatchRecoverTest& t) { Remove(t, "a.txt"); },
     1,
     "!       a.txt\n",
     {"a.txt"},
     {"a.txt"},
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("a.txt").string()});
     },
     "keep.txt\nold.txt\nt/\nt/x.txt\nt/y/\nt/y/z.txt\n"},
    // The committed copy's whole tree is recorded with it.
    {"RenamedFolderRemoved",
     [](BatchRecoverTest& t) {
       t.Svn({"mv", t.At("t").string(), t.At("u").string()});
     },
     {"t", "u"},
     [](BatchRecoverTest& t) { Remove(t, "u"); },
     2,
     "!       u\n!       u/x.txt\n!       u/y\n!       u/y/z.txt\n",
     {"u", "u/x.txt", "u/y/z.txt"},
     {"u/x.txt", "u/y/z.txt"},
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("u").string()});
     },
     "a.txt\nkeep.txt\nold.txt\n"},
    // The present targets of the same batch are finished as ever.
    {"OneOfTwoAddedFilesDeleted",
     [](BatchRecoverTest& t) {
       fs::create_directories(t.At("n"));
       Edit(t, "n/f1", "one\n");
       Edit(t, "n/f2", "two\n");
       t.Svn({"add", t.At("n").string()});
     },
     {"n", "n/f1", "n/f2"},
     [](BatchRecoverTest& t) { Remove(t, "n/f1"); },
     3,
     "!       n/f1\n",
     {"n", "n/f1", "n/f2"},
     {"n/f1"},
     [](BatchRecoverTest& t) {
       t.Svn({"rm", t.At("n/f1").string()});
     },
     "a.txt\nkeep.txt\nn/\nn/f2\nold.txt\nt/\nt/x.txt\nt/y/\nt/y/z.txt\n"},
};

INSTANTIATE_TEST_SUITE_P(Missing, MissingAfterCommitCases, ::testing::ValuesIn(kMissingCases),
                         [](const ::testing::TestParamInfo<MissingCase>& info) { return info.param.name; });

// A missing file is recorded at the revision only with the committed text at
// hand in the pristine store; without it the recovery refuses as for an edit.
TEST_F(BatchRecoverTest, AMissingFileWithoutTheStoredCommittedTextIsRefused) {
  WriteFile(At("a.txt"), "alpha\nbeta\n");
  const long rev = KillCommitAfterServer({"a.txt"}, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  Svn({"cleanup", Wc()});
  Svn({"cleanup", "--vacuum-pristines", Wc()});
  fs::remove(At("a.txt"));
  EXPECT_EQ(Recover(rev, {"a.txt"}).out, UsageDocument("recovery lacks the committed text in the working copy"));
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");
  EXPECT_EQ(Status(), "!       a.txt\n");
  EXPECT_EQ(SvnOut({"info", "--show-item", "revision", At("a.txt").string()}), "2\n");
}

// A missing target is no excuse for a state the recovery cannot vouch for:
// a switched or conflicted target is refused as ever, missing or not.
TEST_F(BatchRecoverTest, SwitchedOrConflictedTargetsAreRefusedMissingOrNot) {
  Svn({"rm", At("t/x.txt").string()});
  ASSERT_NO_FATAL_FAILURE(FinishedCommit({"t/x.txt"}));
  // The folder shows another folder of the repository, and is gone from disk.
  Svn({"switch", "--ignore-ancestry", repo_->UrlOf("t") + "@2", At("t/y").string()});
  fs::remove_all(At("t/y"));
  // A text conflict: an edit here, another one committed elsewhere, updated.
  ASSERT_OK(repo_->Commit({{"keep.txt", "theirs\n"}}, "theirs"));
  WriteFile(At("keep.txt"), "mine\n");
  Svn({"update", "--accept", "postpone", At("keep.txt").string()});
  ASSERT_NE(Status().find("C       keep.txt"), std::string::npos) << Status();
  const std::pair<std::string, std::string> cases[] = {
      // The status shows no switch for a missing node; the refusal does.
      {"t/y", "recovery target t/y: versioned=1 conflicted=0 switched=1 external=0 status=5 locked=0\n"},
      {"keep.txt", "recovery target keep.txt: versioned=1 conflicted=1 "},
  };
  for (const auto& [target, why] : cases) {
    auto r = Recover(3, {target});
    EXPECT_EQ(r.out, UsageDocument("recovery target conflicted, switched or busy")) << target;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(record_), "");
}

// A path the revision did not delete is still refused when it is no node.
TEST_F(BatchRecoverTest, APathTheRevisionDidNotDeleteIsRefusedWhenItIsNoNode) {
  Svn({"rm", At("t/x.txt").string()});
  ASSERT_NO_FATAL_FAILURE(FinishedCommit({"t/x.txt"}));
  EXPECT_EQ(Recover(3, {"t/never.txt"}).out, UsageDocument("recovery target conflicted, switched or busy"));
}

TEST_F(BatchRecoverTest, RefusesAScheduleTheRevisionDoesNotMatch) {
  Svn({"rm", At("t/x.txt").string()});
  const long rev = KillCommitAfterServer({"t/x.txt"}, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  // The deletion is undone locally after the commit.
  Svn({"cleanup", Wc()});
  Svn({"revert", At("t/x.txt").string()});
  auto r = Recover(rev, {"t/x.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, UsageDocument("recovery target differs from the committed change"));
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(ReadFile(At("t/x.txt")), "x\n");
}

TEST_F(BatchRecoverTest, AnAdditionNeedsItsAddedFolderAmongTheTargets) {
  fs::create_directories(At("n"));
  WriteFile(At("n/f"), "new\n");
  Svn({"add", At("n").string()});
  const long rev = KillCommitAfterServer({"n", "n/f"}, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  EXPECT_EQ(Recover(rev, {"n/f"}).out, UsageDocument("recovery requires the committed folder among the targets"));
  EXPECT_EQ(SvnOut({"info", "--show-item", "schedule", At("n/f").string()}), "add\n");
  EXPECT_EQ(Recover(rev, {"n", "n/f"}).out, ReceiptDocument(R"(,"revision":3,"reconciled":2)"));
  EXPECT_EQ(Status(), "");
}

// The commit stores the texts it sends in the pristine store; with those
// gone, an edit made since the commit leaves no committed text to keep it
// over, while the committed text itself is still at hand in the file.
TEST_F(BatchRecoverTest, EditedTextWithoutTheStoredCommittedTextIsRefused) {
  WriteFile(At("a.txt"), "alpha\nbeta\n");
  const long rev = KillCommitAfterServer({"a.txt"}, kWriterCommitId);
  ASSERT_EQ(rev, 3);
  Svn({"cleanup", Wc()});
  Svn({"cleanup", "--vacuum-pristines", Wc()});
  WriteFile(At("a.txt"), "alpha\nbeta\nlater\n");
  EXPECT_EQ(Recover(rev, {"a.txt"}).out, UsageDocument("recovery lacks the committed text in the working copy"));
  EXPECT_EQ(ReadFile(At("a.txt")), "alpha\nbeta\nlater\n");
  EXPECT_EQ(ReadFile(record_), "tavrel.native-writer/v1\n" + std::string(kWriterCommitId) + "\n");

  WriteFile(At("a.txt"), "alpha\nbeta\n");
  EXPECT_EQ(Recover(rev, {"a.txt"}).out, ReceiptDocument(R"(,"revision":3,"reconciled":1)"));
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(RunHelper({"update", "--wc", Wc()}).out, ReceiptDocument(R"(,"revision":3,"conflicts":[],"changes":[])"));
}

}  // namespace
}  // namespace tavrel::svnhelper
