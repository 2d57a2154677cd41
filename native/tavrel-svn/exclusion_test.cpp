// exclusion_test.cpp: exclude-retained, exclude-bound, resume-bound and
// inspect-excluded of the built helper against real working copies,
// including a helper killed in the middle of a bound exclusion.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/winlayer/file_identity.hpp"
#include "native/tavrel-svn/document.hpp"
#include "native/tavrel-svn/testing/wc_fixture.hpp"

namespace tavrel::svnhelper {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;
using testing::HelperOptions;
using testing::HelperResult;

constexpr char kBoundUsage[] =
    "usage: exclude-bound/resume-bound --wc WC --retained FILE --source-id V:I --revision REV --uuid UUID --url URL "
    "-- REL";

// What a file looks like to a test that must prove it untouched.
struct Snapshot {
  std::string bytes;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Snapshot Take(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Snapshot{ReadFile(p), st.st_ino, st.st_mtim, st.st_ctim};
}

class Exclusion : public testing::WcFixture {
 protected:
  void SetUp() override {
    WcFixture::SetUp();
    CheckoutWith({{"a.txt", "alpha\n"}, {"d/b.txt", "beta\n"}, {"eol.txt", "eol\n"}});
    Svn({"propset", "svn:eol-style", "native", "eol.txt"});
    Svn({"commit", "-m", "eol"});
    Svn({"update"});
    keep_ = repo_->dir() / "keep";
    fs::create_directory(keep_);
    auto uuid = repo_->Svn({"info", "--show-item", "repos-uuid", repo_->url()});
    ASSERT_TRUE(uuid.has_value());
    uuid_ = uuid->out.substr(0, uuid->out.find('\n'));
  }

  // A retained copy of rel's working bytes outside the working copy.
  std::string Retain(const std::string& rel, const std::string& name) {
    fs::copy_file(at(rel), keep_ / name);
    return (keep_ / name).string();
  }

  // The source binding of rel: volume serial and inode.
  std::string Binding(const std::string& rel) {
    auto st = winlayer::StatNoFollow(at(rel));
    auto serial = winlayer::VolumeSerial(at(rel));
    EXPECT_TRUE(st.has_value() && serial.has_value());
    return std::to_string(*serial) + ":" + std::to_string(st->inode);
  }

  std::vector<std::string> Bound(const std::string& verb, const std::string& retained, const std::string& id,
                                 const std::string& rel, const std::string& revision = "2") {
    return {verb,     "--wc",   wc(),  "--retained", retained,          "--source-id", id, "--revision",
            revision, "--uuid", uuid_, "--url",      repo_->UrlOf(rel), "--",          rel};
  }

  std::string Inspection(const std::string& state, const std::string& rel, const std::string& revision = "2") {
    return Receipt(R"(,"state":")" + state + R"(","path":")" + rel + R"(","wc":")" + wc() + R"(","url":")" +
                   repo_->UrlOf(rel) + R"(","repos_root_url":")" + repo_->url() + R"(","repos_uuid":")" + uuid_ +
                   R"(","revision":)" + revision + R"(,"wc_idle":true)");
  }

  // Helper options that kill the helper when the working-copy library is
  // about to remove rel (the test variant of the extension library): the
  // node is already excluded in the metadata, the removal is queued and the
  // lock is held.
  HelperOptions KilledBeforeRemoving(const std::string& rel) {
    HelperOptions crash;
    crash.env = {std::string("LD_PRELOAD=") + TAVREL_WCEXT_TESTHOOKS,
                 "TAVREL_WCEXT_TEST_KILL=remove:" + at(rel).string()};
    return crash;
  }

  // A bound exclusion of d/b.txt stopped that way; keep and id are its
  // retained copy and binding.
  void StopExclusionOfB(std::string* keep, std::string* id) {
    *keep = Retain("d/b.txt", "b.keep");
    *id = Binding("d/b.txt");
    HelperResult killed = Helper(Bound("exclude-bound", *keep, *id, "d/b.txt"), KilledBeforeRemoving("d/b.txt"));
    ASSERT_EQ(killed.exit_code, -1) << killed.out << killed.err;
    EXPECT_EQ(killed.out, "");
  }

  // A refusal of the working-copy extension: exit 1, the message in the
  // error document, and nothing excluded.
  void ExpectRefused(const std::vector<std::string>& args, const std::string& message) {
    HelperResult r = Helper(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    const std::string& rel = args.back();
    ExpectOk({"inspect-excluded", "--wc", wc(), "--", rel}, Inspection("not_excluded", rel, InspectedRevision(rel)));
  }
  std::string InspectedRevision(const std::string& rel) {
    auto info = repo_->Svn({"info", "--show-item", "revision", at(rel).string()});
    return info ? info->out.substr(0, info->out.find('\n')) : "";
  }

  fs::path keep_;
  std::string uuid_;
};

TEST_F(Exclusion, ArgumentsAreRefusedBeforeTheWorkingCopyIsTouched) {
  const std::string keep = (keep_ / "k").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"exclude-retained", "--wc", wc(), "--retained", keep, "a.txt"},
       "usage: tavrel-svn exclude-retained --wc WC --retained FILE -- REL"},
      {{"exclude-retained", "--disposable-wc", wc(), "--retained", keep, "--", "a.txt"},
       "usage: tavrel-svn exclude-retained --wc WC --retained FILE -- REL"},
      {{"inspect-excluded", "--wc", wc(), "a.txt"}, "usage: tavrel-svn inspect-excluded --wc WC -- REL"},
      {{"inspect-excluded", "--wc", wc(), "--", "../a.txt"}, "inspection requires one canonical data path"},
      {{"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a/./b"},
       "exclude requires one canonical data path"},
      {{"exclude-retained", "--wc", wc(), "--retained", "keep/k", "--", "a.txt"},
       "exclude requires an absolute retained-copy path"},
      {Bound("exclude-bound", keep, "1:2", "a.txt", "02"), "bound exclusion requires a canonical positive revision"},
      {Bound("exclude-bound", keep, "1:2", "a.txt", "0"), "bound exclusion requires a canonical positive revision"},
      {Bound("exclude-bound", keep, "1:2", "a.txt", "-1"), "--revision must be a non-negative number"},
      {Bound("exclude-bound", keep, "1:2", "a.txt", "7x"), "--revision must be a non-negative number"},
      {Bound("exclude-bound", keep, std::string(33, '1'), "a.txt"), "bound exclusion needs exact retained evidence"},
      {Bound("exclude-bound", keep, "", "a.txt"), "bound exclusion needs exact retained evidence"},
      {Bound("resume-bound", keep, "1:2", "../a.txt"), "bound recovery needs exact retained evidence"},
      {Bound("resume-bound", keep, "1:2", "a.txt", "01"), "bound exclusion requires a canonical positive revision"},
  };
  for (const Case& c : cases) ExpectUsage(c.args, c.message);
  auto wrong = Bound("exclude-bound", keep, "1:2", "a.txt");
  wrong[7] = "--rev";
  ExpectUsage(wrong, kBoundUsage);
  auto url = Bound("exclude-bound", keep, "1:2", "a.txt");
  url[12] = "not-a-url";
  ExpectUsage(url, "bound exclusion needs exact retained evidence");
  EXPECT_EQ(ReadFile(at("a.txt")), "alpha\n");
}

TEST_F(Exclusion, RetainedExclusionTakesTheFileOffTheDisk) {
  const std::string keep = Retain("a.txt", "a.keep");
  const Snapshot before = Take(keep);
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "a.txt"}, Inspection("not_excluded", "a.txt"));
  ExpectOk({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
           Receipt(R"(,"state":"excluded","revision":2,"path":"a.txt")"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("a.txt"))));
  EXPECT_TRUE(Take(keep) == before);
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "a.txt"}, Inspection("excluded", "a.txt"));
  // The node stays excluded for svn itself: an update does not bring it back.
  Svn({"update"});
  EXPECT_FALSE(fs::exists(at("a.txt")));
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "a.txt"}, Inspection("excluded", "a.txt"));
}

TEST_F(Exclusion, BoundExclusionChecksTheSourceBinding) {
  const std::string keep = Retain("d/b.txt", "b.keep");
  ExpectUsage(Bound("exclude-bound", keep, "1:1", "d/b.txt"), "release source differs from the retained transaction");
  EXPECT_EQ(ReadFile(at("d/b.txt")), "beta\n");
  ExpectOk(Bound("exclude-bound", keep, Binding("d/b.txt"), "d/b.txt"),
           Receipt(R"(,"state":"excluded","revision":2,"path":"d/b.txt")"));
  EXPECT_FALSE(fs::exists(at("d/b.txt")));
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "d/b.txt"}, Inspection("excluded", "d/b.txt"));
}

// The working bytes are compared with the committed base and the retained
// copy in one reading, on the admitted descriptor right before the node is
// excluded: a difference in the last byte of a file of several chunks is
// still caught on either side, also when the working copy's recorded size
// and time let the status take the file as unchanged.
TEST_F(Exclusion, ADifferenceAtTheEndOfALargeFileIsRefused) {
  std::string big(3 * 256 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(at("big.bin"), big);
  Svn({"add", "big.bin"});
  Svn({"commit", "-m", "big"});
  Svn({"update"});
  std::string last = big;
  last.back() = 'y';
  struct Case {
    const char* name;
    std::string retained;  // the retained copy's bytes
    std::string working;   // the working file's bytes, its size and time kept
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"retained copy differs in its last byte", last, big, "tavrel wc: retained copy does not match the working file"},
      {"retained copy one byte short", big.substr(0, big.size() - 1), big,
       "tavrel wc: retained copy does not match the working file"},
      {"working file differs from the base in its last byte", last, last,
       "tavrel wc: working bytes differ from the committed base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(at("big.bin").c_str(), &before), 0);
    WriteFile(at("big.bin"), c.working);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("big.bin").c_str(), times, 0), 0);
    WriteFile(keep_ / "big.keep", c.retained);
    ExpectRefused({"exclude-retained", "--wc", wc(), "--retained", (keep_ / "big.keep").string(), "--", "big.bin"},
                  c.refusal);
    EXPECT_EQ(ReadFile(at("big.bin")), c.working);
    WriteFile(at("big.bin"), big);
    ASSERT_EQ(::utimensat(AT_FDCWD, at("big.bin").c_str(), times, 0), 0);
  }
  WriteFile(keep_ / "big.keep", big);
  ExpectOk({"exclude-retained", "--wc", wc(), "--retained", (keep_ / "big.keep").string(), "--", "big.bin"},
           Receipt(R"(,"state":"excluded","revision":3,"path":"big.bin")"));
  EXPECT_FALSE(fs::exists(at("big.bin")));
}

TEST_F(Exclusion, UnsafeFilesAndCopiesAreRefusedAndStay) {
  const std::string keep = Retain("a.txt", "a.keep");
  // Retained copy differing in one byte.
  WriteFile(keep_ / "a.bad", "alphA\n");
  ExpectRefused({"exclude-retained", "--wc", wc(), "--retained", (keep_ / "a.bad").string(), "--", "a.txt"},
                "tavrel wc: retained copy does not match the working file");
  // Inside the working copy, also in another letter case of the root.
  fs::copy_file(at("a.txt"), at("inside.keep"));
  std::string upper = wc();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& inside : {at("inside.keep").string(), upper + "/inside.keep", wc()})
    ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", inside, "--", "a.txt"},
                "retained copy must be outside the WC");
  // A hard link of the working file is no retained copy.
  fs::create_hard_link(at("a.txt"), keep_ / "a.link");
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", (keep_ / "a.link").string(), "--", "a.txt"},
              "retained copy must be an independent file");
  fs::remove(keep_ / "a.link");
  // EOL translation.
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", Retain("eol.txt", "eol.keep"), "--", "eol.txt"},
              "exclude does not yet support EOL translation");
  // Working bytes changed since BASE.
  WriteFile(at("a.txt"), "changed\n");
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
              "exclude requires an exact clean committed file without pending changes");
  WriteFile(at("a.txt"), "alpha\n");
  // A placeholder, even one whose bytes are all on disk.
  ASSERT_EQ(::setxattr(at("a.txt").c_str(), "user.tavrel.placeholder", "full", 4, 0), 0);
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
              "release requires an ordinary locally materialized file");
  ASSERT_EQ(::removexattr(at("a.txt").c_str(), "user.tavrel.placeholder"), 0);
  // A symbolic link in place of the file.
  fs::rename(at("a.txt"), at("a.real"));
  fs::create_symlink(at("a.real"), at("a.txt"));
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
              "non-regular node or symlink in fixture path");
  fs::remove(at("a.txt"));
  fs::rename(at("a.real"), at("a.txt"));
  EXPECT_EQ(ReadFile(at("a.txt")), "alpha\n");
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "a.txt"}, Inspection("not_excluded", "a.txt"));
}

TEST_F(Exclusion, FileOpenForWritingInAnotherProcessIsNotAdmitted) {
  const std::string keep = Retain("a.txt", "a.keep");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ExpectUsage({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
              "release file is open for writing or unavailable");
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(ReadFile(at("a.txt")), "alpha\n");
  // Once the writer is gone the same request succeeds.
  ExpectOk({"exclude-retained", "--wc", wc(), "--retained", keep, "--", "a.txt"},
           Receipt(R"(,"state":"excluded","revision":2,"path":"a.txt")"));
}

TEST_F(Exclusion, ResumeCompletesABoundExclusionKilledInsideTheLibrary) {
  std::string keep, id;
  ASSERT_NO_FATAL_FAILURE(StopExclusionOfB(&keep, &id));
  const Snapshot retained = Take(keep);
  EXPECT_EQ(ReadFile(at("d/b.txt")), "beta\n");
  EXPECT_TRUE(Take(keep) == retained);
  ExpectUsage({"inspect-excluded", "--wc", wc(), "--", "d/b.txt"},
              "exclusion inspection refuses an active or unfinished SVN operation");

  ExpectOk(Bound("resume-bound", keep, id, "d/b.txt"), Inspection("excluded", "d/b.txt"));
  EXPECT_FALSE(fs::exists(at("d/b.txt")));
  EXPECT_TRUE(Take(keep) == retained);
  // Resuming again finds the work done.
  ExpectOk(Bound("resume-bound", keep, id, "d/b.txt"), Inspection("excluded", "d/b.txt"));
  ExpectOk({"inspect-excluded", "--wc", wc(), "--", "d/b.txt"}, Inspection("excluded", "d/b.txt"));
}

// A file changed after the stop is refused by the resumption, and the
// removal the stopped exclusion left queued must never take it later: not
// the resumption's own cleanup, not the helper's cleanup, not a plain
// "svn cleanup" run afterwards.
TEST_F(Exclusion, ResumeKeepsAWorkingFileChangedAfterTheStop) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* refusal;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"edited in place", [](const fs::path& p) { WriteFile(p, "edited\n"); },
       "tavrel wc: retained copy does not match the working file", "edited\n"},
      {"replaced by another file with the same bytes",
       [](const fs::path& p) {
         WriteFile(p.string() + ".new", "beta\n");
         fs::rename(p.string() + ".new", p);
       },
       "tavrel wc: the working file is not the released source", "beta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keep_ / "b.keep");
    std::string keep, id;
    ASSERT_NO_FATAL_FAILURE(StopExclusionOfB(&keep, &id));
    // The user changes the file before the resumption runs.
    c.change(at("d/b.txt"));
    HelperResult r = Helper(Bound("resume-bound", keep, id, "d/b.txt"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(at("d/b.txt")), c.bytes);
    EXPECT_EQ(ReadFile(keep), "beta\n");
    // Nothing is left queued that could still remove it.
    ExpectOk({"cleanup", "--wc", wc()}, PlainReceipt());
    Svn({"cleanup"});
    EXPECT_EQ(ReadFile(at("d/b.txt")), c.bytes);
    EXPECT_FALSE(fs::exists(at(".svn/tavrel-release-v1")));
    // A second resumption refuses the same way and changes nothing.
    EXPECT_NE(Helper(Bound("resume-bound", keep, id, "d/b.txt")).out.find(c.refusal), std::string::npos);
    EXPECT_EQ(ReadFile(at("d/b.txt")), c.bytes);
    // Bring the file back for the next case.
    fs::remove(at("d/b.txt"));
    Svn({"update", "-q", "--set-depth", "infinity", "d/b.txt"});
    ASSERT_EQ(ReadFile(at("d/b.txt")), "beta\n");
  }
}

// When the helper's cleanup runs the stopped exclusion's queue before any
// resumption, the changed file stays too; the resumption then refuses it.
TEST_F(Exclusion, CleanupBeforeTheResumptionKeepsAChangedFile) {
  std::string keep, id;
  ASSERT_NO_FATAL_FAILURE(StopExclusionOfB(&keep, &id));
  EXPECT_TRUE(fs::exists(at(".svn/tavrel-release-v1")));
  WriteFile(at("d/b.txt"), "edited\n");
  ExpectOk({"cleanup", "--wc", wc()}, PlainReceipt());
  Svn({"cleanup"});
  EXPECT_EQ(ReadFile(at("d/b.txt")), "edited\n");
  HelperResult r = Helper(Bound("resume-bound", keep, id, "d/b.txt"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("tavrel wc: retained copy does not match the working file"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(at("d/b.txt")), "edited\n");
  EXPECT_EQ(ReadFile(keep), "beta\n");
}

// A file held open for writing when the queue runs is kept as well: its
// writer may still be putting bytes into it.
TEST_F(Exclusion, ResumeKeepsAFileOpenForWriting) {
  std::string keep, id;
  ASSERT_NO_FATAL_FAILURE(StopExclusionOfB(&keep, &id));
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(at("d/b.txt").c_str(), O_WRONLY);
    ::pause();
    ::_exit(fd >= 0 ? 0 : 1);
  }
  // Wait until the writer holds the file open.
  for (int i = 0; i < 200; ++i) {
    bool open = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(writer) + "/fd", ec))
      if (fs::read_symlink(e.path(), ec) == at("d/b.txt")) open = true;
    if (open) break;
    ::usleep(10000);
  }
  HelperResult r = Helper(Bound("resume-bound", keep, id, "d/b.txt"));
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("tavrel wc: the working file found on disk is open for writing"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(at("d/b.txt")), "beta\n");
  Svn({"cleanup"});
  EXPECT_EQ(ReadFile(at("d/b.txt")), "beta\n");
}

TEST_F(Exclusion, ResumeOfAnExclusionThatNeverStartedExcludesNow) {
  const std::string keep = Retain("a.txt", "a.keep");
  ExpectOk(Bound("resume-bound", keep, Binding("a.txt"), "a.txt"), Inspection("excluded", "a.txt"));
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(ReadFile(keep), "alpha\n");
}

}  // namespace
}  // namespace tavrel::svnhelper
