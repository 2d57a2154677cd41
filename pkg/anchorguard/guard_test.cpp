/*
 * Runs folder guards and file pins against real files, with /bin tools playing the other program.
 * A guard call returns the held folders from "/" down to the target, which
 * verifyAnchorReleaseGuards checks again and CloseAnchorReleaseGuards lets go; a pin holds one
 * file until Close and tells through Recheck whether it changed. The PlainGuardTest cases have no
 * service behind their platform, so a move goes through and is found only by the next check. The
 * GuardInRootTest cases work in a mounted sync root, where the filter refuses moves and writes
 * while they are tried. The JSON case needs neither folder nor service.
 */
#include "pkg/anchorguard/guard.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/testing/descriptors.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorguard/testing/mounted_anchor.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::anchorguard::detail {
namespace {

namespace cf = winlayer::cloudfiles;
namespace fs = std::filesystem;
using testing::Succeeds;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;

// Another program holding path open for writing until it is killed; the
// marker file appears once the open is made.
base::Child HoldOpenForWriting(const fs::path& path, const fs::path& marker) {
  // After -c and the script, sh takes path as $0 and marker as $1. The append open keeps the
  // file's bytes, and && lets the marker appear only if that open worked. The last exec turns the
  // shell itself into sleep, so the process that Kill ends is the one holding descriptor 3.
  auto child = base::Child::Start(
      {.program = "/bin/sh", .args = {"-c", "exec 3>>\"$0\" && : > \"$1\" && exec sleep 600", path, marker}},
      {.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
  EXPECT_TRUE(child.has_value()) << child.error().Message();
  // Polls every 5 ms against a monotonic deadline, so a child that never opens the file fails the
  // test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(marker)) << "the writer did not open " << path;
  return std::move(*child);
}

void Stop(base::Child& child) {
  child.Kill();
  // Waiting reaps the child, so its descriptors are closed by the time Stop returns.
  base::IgnoreError(child.Wait(), "a killed holder's status tells nothing");
}

// Without a service every placeholder question answers "none": the chains
// of these cases cross no sync root.
class PlainGuardTest : public ::testing::Test {
 protected:
  // Must stay declared before platform_, whose initializer builds the socket path from it.
  TempDir dir_;
  cf::Platform platform_{dir_ / "no-service.sock"};
};

// Two kinds of refusal are told apart: a path whose spelling is not canonical, and a well-spelled
// path with a level that is a file or a link. A level that does not exist keeps its system error,
// so callers can still test for ENOENT.
TEST_F(PlainGuardTest, RefusesPathsThatAreNotCanonicalFoldersAndLeavesNothingOpen) {
  fs::create_directories(dir_ / "a" / "b");
  WriteFile(dir_ / "a" / "f.txt", "f");
  ASSERT_TRUE(Succeeds({"/bin/ln", "-s", (dir_ / "a").string(), (dir_ / "link").string()}));
  const std::string d = dir_.path().string();
  struct Case {
    std::string path;
    std::string want;  // the message, or "errno:N"
  } cases[] = {
      {"a/b", std::string(kErrCanonicalDirectory)},
      {d + "/a/b/", std::string(kErrCanonicalDirectory)},
      {"/" + d + "/a", std::string(kErrCanonicalDirectory)},
      {d + "/a/./b", std::string(kErrCanonicalDirectory)},
      {d + "/a/../a/b", std::string(kErrCanonicalDirectory)},
      {d + "//a/b", std::string(kErrCanonicalDirectory)},
      {"", std::string(kErrCanonicalDirectory)},
      {d + "/a/f.txt", std::string(kErrNotOrdinaryDirectory)},
      {d + "/link/b", std::string(kErrNotOrdinaryDirectory)},  // a level that is a link
      {d + "/link", std::string(kErrNotOrdinaryDirectory)},
      {d + "/missing/b", "errno:" + std::to_string(ENOENT)},
  };
  // Counted once before the loop and compared after each refusal, so a case that fails deep in the
  // chain, such as /missing/b, must give back whatever it had opened above that level.
  const size_t before = tavrel::testing::DescriptorsOnTheWayTo(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = GuardAnchorReleaseDirectories(platform_, c.path, "");
    ASSERT_FALSE(g.has_value());
    // The prefix picks the comparison: by error number for a system error, by exact message for
    // the guard's own refusals.
    if (c.want.starts_with("errno:")) {
      EXPECT_EQ("errno:" + std::to_string(base::ErrnoOf(g.error())), c.want) << g.error().Message();
    } else {
      EXPECT_EQ(g.error().Message(), c.want);
    }
    EXPECT_EQ(tavrel::testing::DescriptorsOnTheWayTo(dir_.path()), before);
  }
}

TEST_F(PlainGuardTest, GuardsEveryLevelFromTheVolumeRootDown) {
  auto top = GuardAnchorReleaseDirectories(platform_, "/", "");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  // "/" has no parts below it, so the chain is the root alone.
  EXPECT_EQ(top->size(), 1u);

  fs::create_directories(dir_ / "a" / "b");
  const fs::path target = dir_ / "a" / "b";
  auto g = GuardAnchorReleaseDirectories(platform_, target.string(), "");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  // Starts at 1 for "/", which relative_path leaves out: a target /tmp/t/a/b has four parts and so
  // five guards.
  size_t levels = 1;
  for ([[maybe_unused]] const auto& part : target.relative_path()) ++levels;
  ASSERT_EQ(g->size(), levels);
  EXPECT_EQ((*g)[0].path, "/");
  EXPECT_EQ(g->back().path, target);
  // The stat kept in the guard must describe the target itself, so it is compared with a fresh
  // look that follows no link.
  EXPECT_EQ(g->back().info.stat.inode, winlayer::StatNoFollow(target)->inode);
  // Taken while the guards are still held; closing must both empty the vector and lower this
  // count.
  const size_t held = tavrel::testing::DescriptorsOnTheWayTo(dir_.path());
  ASSERT_TRUE(CloseAnchorReleaseGuards(*g).has_value());
  EXPECT_EQ(g->size(), 0u);
  EXPECT_LT(tavrel::testing::DescriptorsOnTheWayTo(dir_.path()), held);
}

// Outside every sync root Linux cannot refuse a rename: the held folders
// find out afterwards, before the owner's next effect.
TEST_F(PlainGuardTest, AboveASyncRootAMoveOrALinkSwapIsFoundByTheCheck) {
  // Two separate trees, since the first one is left broken by the swap.
  for (const char* sub : {"x/y/z", "p/q"}) fs::create_directories(dir_ / sub);
  auto g = GuardAnchorReleaseDirectories(platform_, (dir_ / "x" / "y" / "z").string(), "");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_TRUE(verifyAnchorReleaseGuards(*g).has_value());
  // Another program swaps a level for a link to where it went.
  ASSERT_TRUE(Succeeds({"/bin/mv", (dir_ / "x").string(), (dir_ / "x2").string()}));
  // Through this link the old path still reaches the very same y and z, so comparing only the last
  // folder would see no change. The check has to look at x without following it, and its message
  // names x, the level replaced, not the target.
  ASSERT_TRUE(Succeeds({"/bin/ln", "-s", (dir_ / "x2").string(), (dir_ / "x").string()}));
  auto swapped = verifyAnchorReleaseGuards(*g);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().Message(), "held folder " + (dir_ / "x").string() + " was moved or replaced");
  // And a new guard of the same path refuses the link.
  auto again = GuardAnchorReleaseDirectories(platform_, (dir_ / "x" / "y" / "z").string(), "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), kErrNotOrdinaryDirectory);

  // Here the last level goes away and nothing takes its place, so the check meets a missing name
  // instead of a link.
  auto inner = GuardAnchorReleaseDirectories(platform_, (dir_ / "p" / "q").string(), "");
  ASSERT_TRUE(inner.has_value()) << inner.error().Message();
  ASSERT_TRUE(Succeeds({"/bin/mv", (dir_ / "p" / "q").string(), (dir_ / "q2").string()}));
  EXPECT_FALSE(verifyAnchorReleaseGuards(*inner).has_value());
}

TEST_F(PlainGuardTest, PinsASingleLinkOrdinaryFileAndRefusesTheRest) {
  fs::create_directories(dir_ / "d");
  WriteFile(dir_ / "one.txt", "one");
  WriteFile(dir_ / "two.txt", "two");
  // A second hard link raises the link count of two.txt to 2. Both names are ordinary files, but
  // its bytes could be changed through the other one.
  ASSERT_TRUE(Succeeds({"/bin/ln", (dir_ / "two.txt").string(), (dir_ / "two-again.txt").string()}));
  ASSERT_TRUE(Succeeds({"/bin/ln", "-s", (dir_ / "one.txt").string(), (dir_ / "link.txt").string()}));
  struct Case {
    const char* name;
    std::string want;  // "" for a pin, else the message or "errno:N"
  } cases[] = {
      {"one.txt", ""},
      {"two.txt", std::string(kErrNotSingleLinkLocal)},
      {"link.txt", std::string(kErrNotSingleLinkLocal)},
      {"d", std::string(kErrNotSingleLinkLocal)},
      {"missing.txt", "errno:" + std::to_string(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is false throughout: no local marker is asked for, so an ordinary file can
    // qualify.
    auto pin = OpenAnchorReleaseFile(platform_, dir_ / c.name, false);
    if (c.want.empty()) {
      ASSERT_TRUE(pin.has_value()) << pin.error().Message();
      EXPECT_FALSE(pin->held_by_filter());
      char buf[8];
      // The buffer is larger than the file, so a result of 3 shows that the descriptor reads "one"
      // from its start to its end and no more.
      EXPECT_EQ(::pread(pin->fd(), buf, sizeof buf, 0), 3);
      EXPECT_EQ(pin->info().stat.nlink, 1u);
      EXPECT_TRUE(pin->Recheck().has_value());
      EXPECT_TRUE(pin->Close().has_value());
      continue;
    }
    ASSERT_FALSE(pin.has_value());
    if (c.want.starts_with("errno:")) {
      EXPECT_TRUE(base::IsNotExist(pin.error())) << pin.error().Message();
    } else {
      EXPECT_EQ(pin.error().Message(), c.want);
    }
  }
}

// Covers both ends of a pin's life: it is not granted while someone can still write, and once
// granted it notices that its path has stopped naming the file.
TEST_F(PlainGuardTest, APinIsRefusedWhileAWriterHoldsTheFileAndRecheckedAfterAMove) {
  const fs::path file = dir_ / "f.txt";
  WriteFile(file, "bytes");
  base::Child writer = HoldOpenForWriting(file, dir_ / "ready");
  auto refused = OpenAnchorReleaseFile(platform_, file, false);
  // Stopped before the first ASSERT, which would leave the test at once and let the writer sleep
  // on for up to 600 seconds.
  Stop(writer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::ErrnoOf(refused.error()), ETXTBSY) << refused.error().Message();

  auto pin = OpenAnchorReleaseFile(platform_, file, false);
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  // Outside a root the rename succeeds. The pin's descriptor still refers to the same file, so
  // only a new look at the old path can show the change.
  ASSERT_TRUE(Succeeds({"/bin/mv", file.string(), (dir_ / "moved.txt").string()}));
  auto moved = pin->Recheck();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), kErrChangedDuringAdmission);
  // A pin whose recheck failed must still close without an error.
  EXPECT_TRUE(pin->Close().has_value());
}

// Outside a root the lease cannot refuse a writer that comes later, only
// make it wait for the lease's break: a writer that will not wait is
// turned away, and the pin's recheck reports the broken lease.
TEST_F(PlainGuardTest, AWriterAfterThePinBreaksTheLeaseAndTheRecheckSeesIt) {
  const fs::path file = dir_ / "f.txt";
  WriteFile(file, "bytes");
  auto pin = OpenAnchorReleaseFile(platform_, file, false);
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  EXPECT_TRUE(pin->Recheck().has_value());
  // O_NONBLOCK makes the open fail at once with EWOULDBLOCK. Without it this thread would wait for
  // a lease that it holds itself, until the kernel's lease-break time ran out.
  base::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(errno, EWOULDBLOCK);
  auto broken = pin->Recheck();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), kErrChangedDuringAdmission);
  ASSERT_TRUE(pin->Close().has_value());
  // The same open as before now works, which shows that Close gave up the lease and that nothing
  // else was in the writer's way.
  base::UniqueFd after(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(after.valid()) << std::strerror(errno);
}

TEST(FileBinding, JsonKeepsAllSixtyFourBitsAndRefusesOtherShapes) {
  // Both fields at their largest values. A double is exact only up to 2^53, so an Index that
  // passed through one would not come back equal.
  const AnchorReleaseFileID id{4294967295u, 18446744073709551615ull};
  const base::json::Value v = AnchorReleaseFileIDJSON(id);
  EXPECT_EQ(base::json::Encode(v), R"({"Volume":4294967295,"Index":18446744073709551615})");
  auto back = AnchorReleaseFileIDFromJSON(*base::json::Decode(base::json::Encode(v)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, id);
  // In turn: a missing member, an extra one, a negative number, a Volume one past 32 bits (cut to
  // 32 bits it would read as 0), a fraction, and an array in place of the object.
  for (const char* bad : {R"({"Volume":1})", R"({"Volume":1,"Index":2,"Extra":3})", R"({"Volume":-1,"Index":2})",
                          R"({"Volume":4294967296,"Index":2})", R"({"Volume":1,"Index":2.5})", R"([1,2])"}) {
    EXPECT_FALSE(AnchorReleaseFileIDFromJSON(*base::json::Decode(bad)).has_value()) << bad;
  }
}

// Each case gets its own freshly mounted root; the inherited SetUp skips it where FUSE is
// unavailable or the tests do not run as root.
class GuardInRootTest : public testing::MountedAnchorTest {};

// Crossing a sync root is allowed only when the caller names that very root. Naming none, or
// naming another folder, refuses the chain, even when the target is the root itself.
TEST_F(GuardInRootTest, TheChainMayEnterOnlyTheGivenSyncRoot) {
  fs::create_directories(fs::path(root()) / "a" / "b");
  MakePlaceholder(root(), "remote", "tavrel.remote/v1:3:0:remote", 0, true);
  fs::create_directories(fs::path(root()) / "remote" / "local");
  // Making a folder inside "remote" must not have cost it its placeholder state, or the cases
  // below would be testing an ordinary folder.
  ASSERT_NE(platform().GetPlaceholderState(root() + "/remote") & cf::kCfPlaceholderStatePlaceholder, 0u);
  const std::string inner = root() + "/a/b";
  struct Case {
    std::string path, sync_root, want;  // want "" for a guard
  } cases[] = {
      {inner, "", std::string(kErrCrossesSyncRoot)},
      {inner, outside().string(), std::string(kErrCrossesSyncRoot)},
      {root(), "", std::string(kErrCrossesSyncRoot)},
      {inner, root(), ""},
      {root(), root(), ""},
      {root() + "/remote", root(), ""},        // a placeholder folder of that root
      {root() + "/remote/local", root(), ""},  // and one on the way
      {root() + "/remote/local", "", std::string(kErrCrossesSyncRoot)},
      {outside().string(), root(), ""},  // a chain that never enters it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.sync_root);
    auto g = GuardAnchorReleaseDirectories(platform(), c.path, c.sync_root);
    if (c.want.empty()) {
      EXPECT_TRUE(g.has_value()) << g.error().Message();
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().Message(), c.want);
    }
  }
}

TEST_F(GuardInRootTest, AnotherProgramCannotMoveAGuardedFolderOrItsGrandparent) {
  // c is the guarded target, a and b lie on its way, and /side stands beside the chain to show
  // that the rest of the root stays free to move.
  for (const char* d : {"/a/b/c", "/side"}) fs::create_directories(root() + d);
  auto g = GuardAnchorReleaseDirectories(platform(), root() + "/a/b/c", root());
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_FALSE(Succeeds({"/bin/mv", root() + "/a/b/c", root() + "/c2"}));  // the guarded folder
  EXPECT_FALSE(Succeeds({"/bin/mv", root() + "/a", root() + "/a2"}));      // its grandparent
  // The chain holds nothing but empty folders, so without the guards this removal would succeed.
  EXPECT_FALSE(Succeeds({"/bin/rm", "-r", root() + "/a"}));
  EXPECT_TRUE(Succeeds({"/bin/mv", root() + "/side", root() + "/side2"}));  // beside the chain
  EXPECT_TRUE(Succeeds({"/bin/ls", root() + "/a/b/c"}));                    // reading is shared
  // The refused attempts must have left every held level where it was.
  EXPECT_TRUE(verifyAnchorReleaseGuards(*g).has_value());
  ASSERT_TRUE(CloseAnchorReleaseGuards(*g).has_value());
  // The move refused above now succeeds, so it was the guards that stood in its way and not the
  // folder's permissions.
  EXPECT_TRUE(Succeeds({"/bin/mv", root() + "/a", root() + "/a2"}));
  EXPECT_TRUE(fs::is_directory(root() + "/a2/b/c"));
}

TEST_F(GuardInRootTest, APinnedFileInsideTheRootKeepsWritersAndMovesOut) {
  const std::string file = root() + "/f.txt";
  WriteFile(file, "pinned");
  {
    // The marker lies outside the mounted root, so creating it does not involve the filter.
    base::Child writer = HoldOpenForWriting(file, dir() / "ready");
    auto refused = OpenAnchorReleaseFile(platform(), file, false);
    Stop(writer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(base::ErrnoOf(refused.error()), ETXTBSY) << refused.error().Message();
  }
  // The writer's close reaches the filter after the program ends.
  auto pin = OpenAnchorReleaseFile(platform(), file, false);
  // Retries only while the answer is ETXTBSY, at most 500 times 10 ms, so about 5 seconds. Any
  // other error ends the loop at once and is reported by the assertion after it.
  for (int i = 0; i < 500 && !pin && base::ErrnoOf(pin.error()) == ETXTBSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pin = OpenAnchorReleaseFile(platform(), file, false);
  }
  ASSERT_TRUE(pin.has_value()) << pin.error().Message();
  EXPECT_TRUE(pin->held_by_filter());
  EXPECT_FALSE(Succeeds({"/bin/mv", file, root() + "/g.txt"}));
  // The shell opens the file for appending before echo runs, so a refused open gives a failing
  // exit status and writes nothing.
  EXPECT_FALSE(Succeeds({"/bin/sh", "-c", "echo more >> \"$0\"", file}));
  // Reading stays open to other programs during the pin, and the text shows that the refused
  // append left no trace.
  EXPECT_EQ(tavrel::testing::RunTool({"/bin/cat", file}).out, "pinned");
  EXPECT_TRUE(pin->Recheck().has_value());
  ASSERT_TRUE(pin->Close().has_value());
  EXPECT_TRUE(Succeeds({"/bin/mv", file, root() + "/g.txt"}));
}

TEST_F(GuardInRootTest, APlaceholderIsPinnedOnlyWhenItIsWhollyLocalAndAskedFor) {
  // Five bytes are declared but none are local, so this file is refused whichever value the last
  // argument has.
  MakePlaceholder(root(), "remote.bin", "tavrel.remote/v1:3:5:remote.bin", 5, false);
  WriteFile(root() + "/plain.txt", "plain");
  auto remote = OpenAnchorReleaseFile(platform(), root() + "/remote.bin", false);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().Message(), kErrNotSingleLinkLocal);
  auto remote_local = OpenAnchorReleaseFile(platform(), root() + "/remote.bin", true);
  ASSERT_FALSE(remote_local.has_value());
  EXPECT_EQ(remote_local.error().Message(), kErrNotSingleLinkLocal);
  // plain.txt is an ordinary file, refused here only because the last argument asks for the local
  // marker; f.txt in the case above is pinned with false.
  auto unmarked = OpenAnchorReleaseFile(platform(), root() + "/plain.txt", true);
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_EQ(unmarked.error().Message(), kErrLacksLocalMarker);
}

}  // namespace
}  // namespace tavrel::anchorguard::detail
