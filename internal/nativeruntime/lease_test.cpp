// lease_test.cpp: leases, pins and the sweep across real processes.
#include "internal/nativeruntime/lease.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/testdata/zip_builder.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::nativeruntime {
namespace {

namespace fs = std::filesystem;
using testdata::BuildZip;
using testdata::LinuxRuntimeEntries;
using testing::TempDir;
using testing::WriteFile;

// Runs Acquire, PinCommand and Sweep against a cache folder made for each test and checks which
// runtime folders survive. Where a lock must belong to another process, StartHolder launches the
// holder program and returns once it has printed a line; Finish closes its input and waits for it
// to end, which drops its lock. Each sweep therefore meets a known lock state. The usual course is
// to acquire, close or keep the lease, sweep, and compare the removed count with what is left on
// disk.
base::Context Bg() { return base::Context::Background(); }

// A process of its own that holds a lease until its standard input closes.
struct Holder {
  base::Child child;
  // The first line the holder printed: the helper's path, "guarded", or a text starting with
  // "error: ".
  std::string line;
  // Lets the holder end and waits for it.
  void Finish() {
    // End of input ends the holder's read loop. Waiting for the exit matters, because a sweep run
    // before it could still find the lock taken.
    child.stdin_pipe().Reset();
    ASSERT_TRUE(child.Wait());
  }
};

std::string ReadLine(int fd) {
  std::string out;
  // End of file stops the loop as well as a newline, so a holder that dies early gives an empty or
  // partial line instead of a hang.
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// The holder prints only after it has its lease or guard, so the lock is held when this returns. A
// holder that failed shows up as an unexpected line in the caller's comparison.
Holder StartHolder(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.program = LEASE_HOLDER_PATH;
  spec.args = std::move(args);
  base::StdioSpec io;
  io.in = base::Stdio::Pipe();
  io.err = base::Stdio::Inherit();
  auto child = base::Child::Start(spec, io);
  EXPECT_TRUE(child) << child.error().Message();
  Holder h{std::move(*child), ""};
  h.line = ReadLine(h.child.stdout_pipe().get());
  return h;
}

class Cache : public ::testing::Test {
 protected:
  fs::path Managed() const { return cache_.path() / "managed-v1"; }
  fs::path Runtime(const std::string& zip) const { return Managed() / ID(zip); }
  std::string WriteArchive(const std::string& zip) {
    // Part of the ID in the name gives different archives their own files. They lie in files_,
    // outside the cache, where Sweep does not look.
    const fs::path p = files_ / ("archive-" + ID(zip).substr(0, 8) + ".zip");
    WriteFile(p, zip);
    return p.string();
  }
  TempDir cache_, files_;
  const std::string zip_ = BuildZip(LinuxRuntimeEntries());
  // A different helper script changes the archive's bytes and so its ID, which gives this runtime
  // a folder and pin of its own beside those of zip_.
  const std::string other_zip_ = BuildZip(LinuxRuntimeEntries("#!/bin/sh\nread x\nexit 3\n"));
};

TEST_F(Cache, AcquireNeedsAbsoluteCache) {
  auto r = Acquire(Bg(), "relative/cache", zip_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "runtime cache must be absolute");
  auto s = Sweep(Bg(), "relative/cache");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.err.error().Message(), "runtime cache must be absolute");
}

TEST_F(Cache, OwnLeaseKeepsRuntimeUntilClosed) {
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(lease->Path(), Runtime(zip_) / "tavrel-svn");
  // owner_all is 0700, the mode Acquire passes to MakeDirs; the mask leaves just the nine
  // permission bits to compare.
  EXPECT_EQ(fs::status(Managed()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A flock belongs to the open file, not to the process, so Sweep's own open of the pin conflicts
  // with the lease held right here.
  auto pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err) << pass.err.error().Message();
  EXPECT_EQ(pass.removed, 0);
  EXPECT_TRUE(fs::exists(lease->Path()));

  lease->Close();
  pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err) << pass.err.error().Message();
  EXPECT_EQ(pass.removed, 1);
  EXPECT_FALSE(fs::exists(Runtime(zip_)));
  EXPECT_TRUE(fs::exists(Managed() / (".pin-" + ID(zip_)))) << "pin files are never deleted";
}

TEST_F(Cache, ConcurrentAcquirersShareOneRuntime) {
  const std::string archive = WriteArchive(zip_);
  Holder a = StartHolder({"acquire", cache_.path().string(), archive});
  // The second holder takes the same pin shared beside the first, and finds the runtime already
  // unpacked.
  Holder b = StartHolder({"acquire", cache_.path().string(), archive});
  EXPECT_EQ(a.line, (Runtime(zip_) / "tavrel-svn").string());
  EXPECT_EQ(b.line, a.line);

  // The runtime of a process that still holds its lease stays; a runtime no
  // process holds any more goes.
  auto mine = Acquire(Bg(), cache_.path(), other_zip_);
  ASSERT_TRUE(mine);
  mine->Close();
  auto pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err) << pass.err.error().Message();
  // Two runtimes exist at this point: the one of zip_ has two shared holders, the one of
  // other_zip_ has none, so exactly one goes.
  EXPECT_EQ(pass.removed, 1);
  EXPECT_TRUE(fs::exists(Runtime(zip_)));
  EXPECT_FALSE(fs::exists(Runtime(other_zip_)));

  a.Finish();
  EXPECT_EQ(Sweep(Bg(), cache_.path()).removed, 0) << "the second holder still runs";
  b.Finish();
  EXPECT_EQ(Sweep(Bg(), cache_.path()).removed, 1);
  EXPECT_FALSE(fs::exists(Runtime(zip_)));
}

TEST_F(Cache, PinnedHelperKeepsRuntimeAfterReleaseUntilItEnds) {
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease) << lease.error().Message();
  base::ProcessSpec cmd;
  cmd.program = lease->Path();
  auto release = PinCommand(cmd);
  ASSERT_TRUE(release) << release.error().Message();
  ASSERT_EQ(cmd.extra_fds.size(), 1u);
  base::StdioSpec io;
  io.in = base::Stdio::Pipe();
  auto helper = base::Child::Start(cmd, io);
  ASSERT_TRUE(helper) << helper.error().Message();
  (*release)();
  // The lease and PinCommand each opened the pin separately. With both closed in this process, the
  // child's inherited descriptor is the only thing keeping the lock.
  lease->Close();

  auto pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err) << pass.err.error().Message();
  EXPECT_EQ(pass.removed, 0) << "the running helper holds its inherited pin";
  EXPECT_TRUE(fs::exists(Runtime(zip_)));

  // Closing the input lets the helper end, and its descriptor closes with it; the next sweep can
  // then take the pin exclusively.
  helper->stdin_pipe().Reset();
  auto st = helper->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->ToString();
  pass = Sweep(Bg(), cache_.path());
  EXPECT_EQ(pass.removed, 1);
}

TEST_F(Cache, PinCommandOutsideManagedFolderDoesNothing) {
  base::ProcessSpec cmd;
  cmd.program = "/usr/bin/svn";
  auto release = PinCommand(cmd);
  ASSERT_TRUE(release);
  EXPECT_TRUE(cmd.extra_fds.empty());
  (*release)();
}

TEST_F(Cache, PinCommandRefusesBadRuntimeNames) {
  fs::create_directories(Managed() / "not-an-id");
  WriteFile(Managed() / "not-an-id" / "tavrel-svn", "x");
  base::ProcessSpec cmd;
  cmd.program = Managed() / "not-an-id" / "tavrel-svn";
  auto release = PinCommand(cmd);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "invalid managed runtime identity");

  // 64 times "a" passes the identity check, and a folder stands where the helper should be. The
  // other error message shows that the call got as far as the S_ISREG test.
  const std::string id(64, 'a');
  fs::create_directories(Managed() / id / "tavrel-svn");
  cmd.program = Managed() / id / "tavrel-svn";
  release = PinCommand(cmd);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "managed helper is not regular");
}

TEST_F(Cache, SweepSkipsPassWhileGuardIsHeld) {
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease);
  lease->Close();
  Holder g = StartHolder({"guard", Managed().string()});
  ASSERT_EQ(g.line, "guarded");
  auto pass = Sweep(Bg(), cache_.path());
  // The runtime is free to go, since its lease is closed, yet a busy guard ends the pass with Ok
  // and a count of 0 rather than an error.
  EXPECT_TRUE(pass.err);
  EXPECT_EQ(pass.removed, 0);
  EXPECT_TRUE(fs::exists(Runtime(zip_)));

  // Acquire waits for the guard as long as its context lets it.
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::milliseconds(100));
  // Guard tries again every 20 milliseconds, so about five tries fit into the 100 before Sleep
  // gives back the deadline error.
  auto waited = Acquire(ctx, cache_.path(), zip_);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded()));
  g.Finish();
  EXPECT_EQ(Sweep(Bg(), cache_.path()).removed, 1);
}

TEST_F(Cache, SweepOfMissingCacheIsQuiet) {
  auto pass = Sweep(Bg(), cache_.path() / "never-made");
  EXPECT_TRUE(pass.err);
  EXPECT_EQ(pass.removed, 0);
}

TEST_F(Cache, RuntimeWithoutPinFileStays) {
  // The name is a valid ID, so Sweep gets as far as looking for the pin file; its ENOENT keeps the
  // folder and is not reported.
  const fs::path orphan = Managed() / std::string(64, 'b');
  WriteFile(orphan / "tavrel-svn", "x");
  auto pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err);
  EXPECT_EQ(pass.removed, 0);
  EXPECT_TRUE(fs::exists(orphan / "tavrel-svn"));
}

TEST_F(Cache, StagingLeftoversGoOtherEntriesStay) {
  // The half-written folder goes although it has no pin, because its one entry is a name a runtime
  // may hold. The two unrelated entries match neither kind of name and are passed over without a
  // report.
  WriteFile(Managed() / ".staging-0123" / "notices" / "Tavrel-LICENSE.txt", "partial");
  WriteFile(Managed() / "unrelated.txt", "x");
  fs::create_directories(Managed() / "unrelated-dir");
  auto pass = Sweep(Bg(), cache_.path());
  EXPECT_TRUE(pass.err) << pass.err.error().Message();
  EXPECT_EQ(pass.removed, 1);
  EXPECT_FALSE(fs::exists(Managed() / ".staging-0123"));
  EXPECT_TRUE(fs::exists(Managed() / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(Managed() / "unrelated-dir"));
}

TEST_F(Cache, UnrecognizedContentsAreKeptAndReported) {
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease);
  lease->Close();
  WriteFile(Runtime(zip_) / "notes.txt", "not a runtime file");
  // The second pass shows that the first deleted nothing and that the folder is reported again
  // each time, not just once.
  for (int pass_no = 0; pass_no < 2; ++pass_no) {
    auto pass = Sweep(Bg(), cache_.path());
    ASSERT_FALSE(pass.err);
    EXPECT_EQ(pass.err.error().Message(), "unrecognized runtime contents; kept");
    EXPECT_EQ(pass.removed, 0);
  }
  EXPECT_TRUE(fs::exists(Runtime(zip_) / "notes.txt"));
}

TEST_F(Cache, LinksAreNeverFollowedOutOfTheManagedFolder) {
  TempDir outside;
  WriteFile(outside / "libkeep.so", "precious");
  WriteFile(outside / "notices" / "Tavrel-LICENSE.txt", "precious");
  fs::create_directories(Managed());
  // A link with a runtime's name (and its pin file) in the managed folder.
  const std::string linked_id(64, 'c');
  // Sweep's stat does not follow the link, sees something that is not a folder and moves on
  // silently, so this entry adds no error below.
  fs::create_directory_symlink(outside.path(), Managed() / linked_id);
  WriteFile(Managed() / (".pin-" + linked_id), "");
  // Links inside a runtime folder and inside a staging folder.
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease);
  lease->Close();
  fs::create_symlink(outside / "libkeep.so", Runtime(zip_) / "libkeep.so");
  fs::create_directories(Managed() / ".staging-link");
  // Named like the one folder a runtime may contain, but as a link it fails both the folder and
  // the regular-file test.
  fs::create_directory_symlink(outside / "notices", Managed() / ".staging-link" / "notices");

  auto pass = Sweep(Bg(), cache_.path());
  ASSERT_FALSE(pass.err);
  EXPECT_EQ(pass.removed, 0);
  // One message is for the runtime holding the libkeep.so link, the other for the staging folder;
  // joined errors are separated by a newline.
  EXPECT_EQ(pass.err.error().Message(), "unrecognized runtime contents; kept\nunrecognized runtime contents; kept");
  EXPECT_EQ(testing::ReadFile(outside / "libkeep.so"), "precious");
  EXPECT_EQ(testing::ReadFile(outside / "notices" / "Tavrel-LICENSE.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(Managed() / linked_id));
}

TEST_F(Cache, SweepStopsWhenContextEnds) {
  auto lease = Acquire(Bg(), cache_.path(), zip_);
  ASSERT_TRUE(lease);
  lease->Close();
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  // Cancelled before the pass begins: the listing and the guard still succeed, and the check ahead
  // of the first entry stops the loop.
  cancel();
  auto pass = Sweep(ctx, cache_.path());
  ASSERT_FALSE(pass.err);
  EXPECT_TRUE(base::Is(pass.err.error(), base::ErrCanceled()));
  EXPECT_TRUE(fs::exists(Runtime(zip_)));
}

}  // namespace
}  // namespace tavrel::nativeruntime
