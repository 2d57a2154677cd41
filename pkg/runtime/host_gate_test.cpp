// host_gate_test.cpp: publication slots and the repository mutex across real
// processes, stale-lock breaking, and owner-text checks on release.
#include "pkg/runtime/host_gate.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <pwd.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/process_liveness.hpp"

// Drives the gate and the mutex against temporary lock roots and checks who gets a lock, how long
// it takes and what is left on disk. Contention comes from real child processes, which keep their
// owner files locked, or from lock folders written by hand, which nobody locks and which are
// judged by their text or age. The time limits follow the 300 ms retry: a stale lock is broken in
// one pass and taken in the next, and a wait of 700 or 800 ms covers the passes near 0, 300 and
// 600 ms. Tables of slow cases run in parallel, each case in its own root.
extern char** environ;

namespace tavrel::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using std::chrono::steady_clock;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// One gate_holder child: its standard input keeps the lock, its standard
// output reports "held N". Killed and reaped on destruction.
class Holder {
 public:
  Holder(const fs::path& root, const std::string& kind, const std::string& arg) {
    int in[2], out[2];
    // Close-on-exec is set as the pipe is made because some tests spawn holders from several
    // threads. A write end leaked into another child would keep this holder's input open, and
    // Release() would never produce the end of file it relies on.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 do not inherit close-on-exec, so they are the only pipe ends the
    // child keeps after the exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = GATE_HOLDER_PATH;
    std::string root_s = root.string();
    // posix_spawn wants mutable pointers but does not write through them, hence the casts. The
    // strings behind them need to live only until the call returns, and the null entry ends the
    // list.
    std::vector<char*> argv = {prog.data(), root_s.data(), const_cast<char*>(kind.c_str()),
                               const_cast<char*>(arg.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    // With the parent's copies of the child's ends closed below, the child's death closes the last
    // write end of its output, so Line() returns "" instead of blocking.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  // A copy would close the same descriptors and kill the same process a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    // Killing comes before closing the pipe: a holder that saw end of file on its input first
    // could begin an orderly release.
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_) ::fclose(stdout_);
  }

  // The next line of output, without its line feed ("" at end of file).
  std::string Line() {
    char buf[256];
    // Blocks until the child writes a line or its output closes, so a test that reads "held N"
    // knows the slot is taken before it goes on.
    if (!std::fgets(buf, sizeof buf, stdout_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Closes standard input: the holder releases and exits.
  void Release() {
    ::close(stdin_);
    // Keeps the destructor from closing this descriptor number again, by which time it may belong
    // to another file.
    stdin_ = -1;
    // Reading the report before reaping means the lock is already given up when this method
    // returns.
    EXPECT_EQ(Line(), "released");
    Reap();
  }
  // SIGKILL and reap, so the identifier no longer names a live process.
  void Kill() {
    // After Reap() the identifier is -1, and kill(-1, SIGKILL) would signal every process the user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }
  pid_t pid() const { return pid_; }

 private:
  void Reap() {
    // Makes a second call harmless, so Release() or Kill() can be followed by the destructor.
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// A process identifier that named a process a moment ago and names none now.
int DeadPid() {
  pid_t child = ::fork();
  // _exit skips exit handlers and stdio flushing, which would otherwise repeat the test program's
  // buffered output from the child. The wait below is needed too, since an unreaped child still
  // occupies its identifier.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Uses the wall clock, as owner texts do, so the results can be compared with or written as
// acquisition times.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Backdates both the access and modification times of p. Call it after the folder's contents are
// in place, because creating an entry sets the folder's modification time back to now.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Makes a lock folder as a holder that does not lock its owner file would leave it. An empty owner
// text means no owner file at all.
void MakeLock(const fs::path& dir, const std::string& owner) {
  fs::create_directories(dir);
  if (!owner.empty()) WriteFile(dir / "owner", owner);
}

// The test framework builds a new fixture for each test, so every test starts with an empty lock
// root of its own.
class HostGateTest : public ::testing::Test {
 protected:
  fs::path Slot(int n) const { return root_.path() / "global" / ("slot." + std::to_string(n)); }
  TempDir root_;
};

TEST_F(HostGateTest, SlotsLayoutAndOwnerText) {
  auto gate = NewHostGate(0, root_.path());
  auto before = NowNs();
  auto r = gate->Acquire(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  auto after = NowNs();
  struct stat st {};
  ASSERT_EQ(::stat(Slot(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((Slot(1) / "owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string owner = ReadFile(Slot(1) / "owner");
  int pid = 0;
  long long t = 0, seq = 0;
  char tail = 0;
  // The count reaches 4 only if a character follows the third number, which proves that the text
  // does not stop at the sequence.
  ASSERT_EQ(std::sscanf(owner.c_str(), "%d %lld %lld%c", &pid, &t, &seq, &tail), 4) << owner;
  EXPECT_EQ(tail, '\n');
  EXPECT_EQ(owner.find('\n'), owner.size() - 1);
  EXPECT_EQ(pid, ::getpid());
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_GE(seq, 1);
  // Rebuilding the text from the parsed numbers catches what sscanf tolerates, such as doubled
  // blanks, plus signs or leading zeros.
  EXPECT_EQ(owner, std::to_string(pid) + " " + std::to_string(t) + " " + std::to_string(seq) + "\n");

  // k of zero means three slots.
  auto r2 = gate->Acquire(Context::Background());
  auto r3 = gate->Acquire(Context::Background());
  ASSERT_TRUE(r2 && r3);
  EXPECT_TRUE(fs::exists(Slot(3)));
  // All three slots are held by this very process, which must block a further Acquire just as
  // another process would. 100 ms ends before the first retry, so one pass decides.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(gate->Acquire(ctx));
  EXPECT_FALSE(fs::exists(Slot(4)));

  (*r)();
  EXPECT_FALSE(fs::exists(Slot(1)));
  (*r2)();
  (*r3)();
}

TEST_F(HostGateTest, FourthAcquireWaitsAndTakesAKilledHoldersSlot) {
  std::vector<std::unique_ptr<Holder>> holders;
  std::set<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Holder>(root_.path(), "slot", "3"));
    // Waiting for each report before the next spawn makes the holders take slots 1, 2 and 3 in
    // turn, so holders[1] has slot 2.
    lines.insert(holders.back()->Line());
  }
  EXPECT_EQ(lines, (std::set<std::string>{"held 1", "held 2", "held 3"}));

  auto gate = NewHostGate(3, root_.path());
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 700ms);
    auto r = gate->Acquire(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  }

  // The second holder dies without releasing; its slot is broken in one pass
  // and taken in the next.
  std::string victim_owner = ReadFile(Slot(2) / "owner");
  // rfind with position 0 is a prefix test. The blank after the number keeps identifier 12 from
  // matching an owner text that starts with 123.
  ASSERT_EQ(victim_owner.rfind(std::to_string(holders[1]->pid()) + " ", 0), 0u) << victim_owner;
  holders[1]->Kill();
  auto start = steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto r = gate->Acquire(ctx);
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  // Breaking happens at about 0 ms and taking at about 300 ms; the rest of the second is margin
  // for a loaded machine.
  EXPECT_LE(took, 1s);
  EXPECT_NE(ReadFile(Slot(2) / "owner"), victim_owner);
  EXPECT_EQ(ReadFile(Slot(2) / "owner").rfind(std::to_string(::getpid()) + " ", 0), 0u);
  (*r)();
}

TEST_F(HostGateTest, WaiterGetsAReleasedSlotWithinOneTick) {
  Holder a(root_.path(), "slot", "2");
  ASSERT_EQ(a.Line(), "held 1");
  Holder b(root_.path(), "slot", "2");
  ASSERT_EQ(b.Line(), "held 2");
  auto gate = NewHostGate(2, root_.path());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  std::thread releaser([&] {
    std::this_thread::sleep_for(400ms);
    a.Release();
  });
  auto start = steady_clock::now();
  auto r = gate->Acquire(ctx);
  auto took = steady_clock::now() - start;
  // The join must precede the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(took, 400ms);
  // The release at 400 ms falls between the passes near 300 and 600 ms. The limit of 900 ms is the
  // release time, one full tick and 200 ms of slack.
  EXPECT_LE(took, 400ms + 300ms + 200ms);
  (*r)();
}

TEST_F(HostGateTest, DeadOwnersSlotIsBrokenInOnePassAndTakenInTheNext) {
  MakeLock(Slot(1), std::to_string(DeadPid()) + " 1 1\n");
  auto gate = NewHostGate(1, root_.path());
  auto start = steady_clock::now();
  auto r = gate->Acquire(Context::Background());
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  // A lower bound as well, because taking the slot in the same pass that broke it would finish in
  // almost no time.
  EXPECT_GE(took, 250ms);
  EXPECT_LE(took, 800ms);
  // The broken folder was moved aside and removed.
  for (const auto& e : fs::directory_iterator(root_.path() / "global")) {
    // Any other name here would be a leftover of the folder that was moved aside.
    EXPECT_EQ(e.path().filename(), "slot.1");
  }
  (*r)();
}

TEST_F(HostGateTest, LiveOwnerIsNeverBrokenHoweverOld) {
  MakeLock(Slot(1), std::to_string(::getpid()) + " " + std::to_string(NowNs()) + " 7\n");
  // With a valid owner text the folder's age must not count; only a missing or malformed text
  // falls under the 30 s rule. Nobody locks this owner file, so the live process identifier alone
  // protects the slot.
  SetAge(Slot(1), std::chrono::hours(24 * 365));
  auto gate = NewHostGate(1, root_.path());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 700ms);
  auto r = gate->Acquire(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
}

TEST_F(HostGateTest, LiveProcessThatStartedAfterTheLockWasTakenDoesNotHoldIt) {
  // The identifier of a live process, recorded long before that process
  // started: the identifier was reused after the real holder died.
  auto started = winlayer::ProcessStartTime(::getpid());
  ASSERT_TRUE(started);
  int64_t started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started->time_since_epoch()).count();
  // The lock counts as reused when the process started more than kPidReuseSlack (2 s) after the
  // acquisition. The gaps here are 3600 s, which is broken, 0.5 s, which is within the slack, and
  // -1 s, where the lock is the later of the two.
  const struct {
    const char* name;
    int64_t acquired_ns;
    bool want_broken;
  } cases[] = {
      {"an hour before the process started", started_ns - 3600LL * 1'000'000'000, true},
      {"within the start-time slack", started_ns - 500'000'000, false},
      {"after the process started", started_ns + 1'000'000'000, false},
  };
  std::vector<std::future<bool>> broken;
  for (const auto& c : cases) {
    broken.push_back(std::async(std::launch::async, [acquired = c.acquired_ns] {
      TempDir root;
      fs::path slot = root.path() / "global" / "slot.1";
      MakeLock(slot, std::to_string(::getpid()) + " " + std::to_string(acquired) + " 3\n");
      auto gate = NewHostGate(1, root.path());
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 800ms);
      auto r = gate->Acquire(ctx);
      if (r) (*r)();
      // The slot is occupied from the start and nobody releases it, so getting it at all means
      // that it was broken.
      return r.has_value();
    }));
  }
  for (size_t i = 0; i < broken.size(); ++i) EXPECT_EQ(broken[i].get(), cases[i].want_broken) << cases[i].name;
}

// Rewrites an owner file in place (the same file, so its holder's lock on it
// stays), as a holder's record looks after the wall clock was stepped.
void RewriteInPlace(const fs::path& owner, const std::string& text) {
  // Opening without O_CREAT and truncating keeps the inode. The holder's flock belongs to that
  // inode and its own open file, so neither this write nor the close below disturbs it, whereas a
  // file renamed into place would be unlocked.
  int fd = ::open(owner.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << owner;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST_F(HostGateTest, LiveHolderKeepsItsSlotWhenTheClockWasStepped) {
  // The holder's recorded acquisition time compared with its start time as
  // the kernel reports it: a clock stepped forward before the start-time
  // reading (or back after the acquisition) makes the lock look older than
  // the process, as if the identifier had been reused.
  constexpr int64_t kHour = 3600LL * 1'000'000'000;
  // The two negative offsets would pass for a reused identifier if the owner file were unlocked,
  // so these cases show that the flock is consulted before the times.
  const struct {
    const char* name;
    int64_t offset_from_start_ns;
  } cases[] = {
      {"a day before the holder started", -24 * kHour},
      {"an hour before the holder started", -kHour},
      {"a day after the holder started", 24 * kHour},
  };
  std::vector<std::future<std::string>> results;
  for (const auto& c : cases) {
    // The case returns its failure as text, with "" for success, because ASSERT macros work only
    // in functions that return void.
    results.push_back(std::async(std::launch::async, [offset = c.offset_from_start_ns]() -> std::string {
      TempDir root;
      Holder holder(root.path(), "slot", "1");
      if (holder.Line() != "held 1") return "holder did not take the slot";
      auto started = winlayer::ProcessStartTime(holder.pid());
      if (!started) return "no start time for the holder";
      int64_t started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(started->time_since_epoch()).count();
      fs::path owner = root.path() / "global" / "slot.1" / "owner";
      std::string text = std::to_string(holder.pid()) + " " + std::to_string(started_ns + offset) + " 1\n";
      RewriteInPlace(owner, text);
      auto gate = NewHostGate(1, root.path());
      {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 800ms);
        auto r = gate->Acquire(ctx);
        if (r) return "a live holder's slot was broken";
        if (!base::Is(r.error(), base::ErrDeadlineExceeded())) return "Acquire: " + r.error().Message();
      }
      // Also rules out a slot that was broken and retaken behind the holder's back, which the
      // failed Acquire alone would not show.
      if (ReadFile(owner) != text) return "the live holder's owner file changed";
      // Once the holder is gone its lock on the owner file is gone too.
      holder.Kill();
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
      auto r = gate->Acquire(ctx);
      if (!r) return "a dead holder's slot was not freed: " + r.error().Message();
      (*r)();
      return "";
    }));
  }
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), "") << cases[i].name;
}

TEST_F(HostGateTest, OwnerlessFolderIsBrokenOnlyWhenThirtySecondsOld) {
  // In order: no owner file, text that is no number, process identifiers of zero and below, and a
  // text without its third field. None is a valid owner text, so only the folder's age decides.
  const struct { const char* owner; } shapes[] = {{""}, {"garbage\n"}, {"0 1 1\n"}, {"-5 1 1\n"}, {"12 34\n"}};
  // Each shape in a root of its own, all at once, to keep the suite fast.
  std::vector<std::future<std::string>> results;
  for (const auto& s : shapes) {
    results.push_back(std::async(std::launch::async, [owner = std::string(s.owner)]() -> std::string {
      TempDir root;
      fs::path slot = root.path() / "global" / "slot.1";
      MakeLock(slot, owner);
      // Leaves room for the 400 ms wait: the folder is at most about 28.4 s old at the end of it,
      // still under 30 s.
      SetAge(slot, 28s);
      auto gate = NewHostGate(1, root.path());
      {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 400ms);
        if (gate->Acquire(ctx)) return "broken while younger than 30 s";
      }
      // Sets the age directly instead of sleeping past the limit. The first pass can then break
      // the folder and the next one take it.
      SetAge(slot, 31s);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
      auto r = gate->Acquire(ctx);
      if (!r) return "not broken when 31 s old: " + r.error().Message();
      (*r)();
      return "";
    }));
  }
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), "") << "owner " << shapes[i].owner;
}

TEST_F(HostGateTest, OwnerFileLockFormatIsRefusedAtOnce) {
  MakeLock(Slot(2), "v2 123 456 789\n");
  Holder first(root_.path(), "slot", "2");
  // Slot 1 is free, so the holder takes it without being stopped by slot 2. The gate below finds
  // slot 1 held by a live process and so has to judge slot 2.
  ASSERT_EQ(first.Line(), "held 1");
  auto gate = NewHostGate(2, root_.path());
  auto start = steady_clock::now();
  auto r = gate->Acquire(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "owner file locks unsupported on this platform");
  // Less than one 300 ms tick, so the error came from the first pass and not after a retry.
  EXPECT_LE(steady_clock::now() - start, 200ms);

  auto mutex = NewRepoMutex(root_.path());
  MakeLock(root_.path() / "repo" / RepoLockName("svn://x/r"), "v2 a b c");
  auto l = mutex->Lock(Context::Background(), "svn://x/r");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "owner file locks unsupported on this platform");
}

TEST_F(HostGateTest, ReleaseLeavesANewHoldersFolderInPlace) {
  auto gate = NewHostGate(1, root_.path());
  auto r = gate->Acquire(Context::Background());
  ASSERT_TRUE(r);
  // Broken as stale and re-taken by another process meanwhile.
  std::string other = "999999 " + std::to_string(NowNs()) + " 5\n";
  // Changes only the owner text; the folder is the one this holder made. Release must therefore go
  // by the text and not merely by the folder's existence.
  WriteFile(Slot(1) / "owner", other);
  (*r)();
  ASSERT_TRUE(fs::exists(Slot(1)));
  EXPECT_EQ(ReadFile(Slot(1) / "owner"), other);

  // The release above left the folder alone, so it is cleared by hand before the slot can be taken
  // again.
  fs::remove_all(Slot(1));
  auto again = gate->Acquire(Context::Background());
  ASSERT_TRUE(again);
  (*again)();
  (*again)();
  EXPECT_FALSE(fs::exists(Slot(1)));
  // A release handle after someone else took the free lock.
  Release stale = *again;
  auto third = gate->Acquire(Context::Background());
  ASSERT_TRUE(third);
  stale();
  EXPECT_TRUE(fs::exists(Slot(1)));
  (*third)();
}

TEST_F(HostGateTest, MissingParentSurfacesAtAcquire) {
  fs::path blocker = root_.path() / "file";
  WriteFile(blocker, "x");
  // The parent is a regular file, so "global" cannot be created, yet construction reports nothing.
  // Acquire has no deadline here: if it took the mkdir error for a held slot, it would wait
  // forever.
  auto gate = NewHostGate(1, blocker);
  auto r = gate->Acquire(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + (blocker / "global" / "slot.1").string() + ": Not a directory");
}

TEST(RepoLockNameTest, IsTheSha1OfTheUrlTextAsGiven) {
  // The well-known SHA-1 test vector for "abc".
  EXPECT_EQ(RepoLockName("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Host case and a trailing slash are not normalised, so different spellings of one repository
  // give different locks.
  EXPECT_NE(RepoLockName("svn://Host/Repo"), RepoLockName("svn://host/repo"));
  EXPECT_NE(RepoLockName("svn://host/repo/"), RepoLockName("svn://host/repo"));
}

TEST_F(HostGateTest, RepoMutexExcludesAcrossProcesses) {
  const std::string url = "https://svn.example/repos/Team";
  Holder holder(root_.path(), "repo", url);
  ASSERT_EQ(holder.Line(), "held 1");
  // The holder's first lock folder carries the first sequence number.
  std::string owner = ReadFile(root_.path() / "repo" / RepoLockName(url) / "owner");
  EXPECT_TRUE(owner.starts_with(std::to_string(holder.pid()) + " ")) << owner;
  EXPECT_TRUE(owner.ends_with(" 1\n")) << owner;

  auto mutex = NewRepoMutex(root_.path());
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 400ms);
    auto r = mutex->Lock(ctx, url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  }
  // Both spellings must be free while url is held. Without a deadline, a shared lock would show up
  // as a hang.
  for (const std::string& other : std::vector<std::string>{url + "/", "https://svn.example/repos/team"}) {
    auto r = mutex->Lock(Context::Background(), other);
    ASSERT_TRUE(r) << other;
    (*r)();
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    holder.Release();
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto r = mutex->Lock(ctx, url);
  // Joined before the assertion, since an early return with a running thread would end the
  // program.
  releaser.join();
  ASSERT_TRUE(r) << r.error().Message();
  (*r)();
  EXPECT_FALSE(fs::exists(root_.path() / "repo" / RepoLockName(url)));
}

TEST_F(HostGateTest, DefaultLockRootFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", root_.path().c_str(), 1);
  EXPECT_EQ(DefaultLockRoot(), root_.path() / ".tavrel" / "locks");
  // Without HOME (or with an empty one) the home folder comes from the
  // password database, never from the current folder.
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(std::string(pw->pw_dir), "");
  // Built at once, since getpwuid returns static storage that a later lookup, such as one inside
  // DefaultLockRoot, may overwrite.
  const fs::path from_passwd = fs::path(pw->pw_dir) / ".tavrel" / "locks";
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultLockRoot(), from_passwd);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultLockRoot(), from_passwd);
  // An unset HOME and an empty one are different states, so each is restored as it was.
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace tavrel::runtime
