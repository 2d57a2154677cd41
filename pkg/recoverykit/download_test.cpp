// The recovery download against a small SSH server on loopback that
// serves the recovery command's answers as each test sets them: archives
// proven against the kit, the refusals of a server that answers anything
// else, and what stays in the output folder after a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/recoverykit/test_support.hpp"

namespace tavrel::recoverykit {
namespace {

using namespace testsupport;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
namespace fs = std::filesystem;

// Runs Download end to end against a loopback server whose SetUp answers match the kit bound to
// its address and host key. Tests then spoil one thing, such as an archive, the manifest, the pin
// or the clock, and compare the outcome with the names left in the output folder and the requests
// the server saw. Manifest order matters throughout: archive A is fetched before B, so spoiling B
// leaves a finished A to check.
const std::string kDumpA = "SVN-fs-dump-format-version: 2\n\nUUID: a\n";
// 204800 bytes, read at most 65536 at a time, take at least four reads, so size and digest must
// add up across chunks.
const std::string kDumpB(200 * 1024, 'b');  // more than one read's worth

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // listening server.
    ASSERT_GT(server_.port(), 0);
    // The manifest comes first because the kit embeds it and the server's list answer is made from
    // the same value.
    manifest_ = Manifest({ArchiveOf(kArchiveA, kRepoA, kDumpA), ArchiveOf(kArchiveB, kRepoB, kDumpB)});
    kit_ = FinalKit(server_.Address(), server_.Pin(), manifest_);
    server_.Accept(kit_);
    server_.SetManifest({ManifestText(manifest_)});
    server_.SetArchive(kArchiveA, {kDumpA});
    server_.SetArchive(kArchiveB, {kDumpB});
  }

  // A null kit stands for the fixture's own. The time is the fixed now_, so no result depends on
  // the day the tests run.
  base::Status Run(const fs::path& out, std::vector<std::string>& paths, const Kit* kit = nullptr) {
    return Download(base::Context::Background(), out, now_, kit ? *kit : kit_, paths);
  }
  fs::path PathOf(const fs::path& out, std::string_view repo) { return out / (std::string(repo) + ".svndump"); }

  RecoveryServer server_;
  RecoveryManifest manifest_;
  Kit kit_;
  TempDir dir_;
  // Must lie before the manifest's DownloadUntil, or Download would refuse before it connects.
  const base::WallTime now_ = At("2026-01-15T00:00:00Z");
};

TEST_F(DownloadTest, WritesEveryArchiveProvenByItsDigest) {
  // Neither level exists yet, so the run has to create both.
  const fs::path out = dir_ / "restore" / "here";
  std::vector<std::string> paths;
  ASSERT_THAT(Run(out, paths), IsOk());
  EXPECT_EQ(paths, (std::vector<std::string>{PathOf(out, kRepoA), PathOf(out, kRepoB)}));
  EXPECT_EQ(ReadFile(PathOf(out, kRepoA)), kDumpA);
  EXPECT_EQ(ReadFile(PathOf(out, kRepoB)), kDumpB);
  struct stat st {};
  ASSERT_EQ(::stat(PathOf(out, kRepoB).c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits in the comparison. The final
  // name is a hard link to the temporary file, so it shows the mode that file was created with.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Names(out), (std::vector<std::string>{std::string(kRepoA) + ".svndump", std::string(kRepoB) + ".svndump"}));
  // One list, then one get per archive in manifest order, each over its own connection.
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{"list " + std::string(kOperation) + "\n",
                                      "get " + std::string(kOperation) + " " + std::string(kArchiveA) + "\n",
                                      "get " + std::string(kOperation) + " " + std::string(kArchiveB) + "\n"}));
}

// A wrong second archive: the first stays and is returned, the second
// leaves nothing behind, not even its temporary file.
TEST_F(DownloadTest, ArchiveThatIsNotTheKitsLeavesNoFile) {
  std::string corrupted = kDumpB;
  // The length stays right, so only the digest can tell this archive from the kit's.
  corrupted[1000] = 'c';
  struct Case {
    RecoveryServer::Answer answer;
    std::string error;
  };
  // The short answer gives 204799 of 204800 bytes. The long one gives 204801, which is also the
  // most the download ever takes. With status 3 and no output, the command's failure is reported
  // instead of a size of 0, because the exit status is looked at before a short size.
  const std::vector<Case> cases = {
      {{corrupted}, "recovery archive SHA-256 mismatch"},
      {{kDumpB.substr(0, kDumpB.size() - 1)},
       base::Sprintf("recovery archive size mismatch: got %d, want %d", kDumpB.size() - 1, kDumpB.size())},
      {{kDumpB + "x"},
       base::Sprintf("recovery archive size mismatch: got %d, want %d", kDumpB.size() + 1, kDumpB.size())},
      {{"", 3, "archive is gone"},
       "recovery archive request failed: remote command exited with status 3: archive is gone"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    server_.SetArchive(kArchiveB, cases[i].answer);
    // A folder per case: in a shared one, archive A would already exist and stop the run before B
    // is asked for.
    const fs::path out = dir_ / std::to_string(i);
    std::vector<std::string> paths;
    EXPECT_THAT(Run(out, paths), FailsWith(cases[i].error)) << i;
    EXPECT_EQ(paths, std::vector<std::string>{PathOf(out, kRepoA)}) << i;
    EXPECT_EQ(Names(out), std::vector<std::string>{std::string(kRepoA) + ".svndump"}) << i;
  }
}

// Nothing replaces a file already under a final name: a second run into the
// folder of a failed one stops at its first archive, which stays as it was;
// a fresh folder takes the whole set.
TEST_F(DownloadTest, RerunNeverReplacesWhatAnEarlierRunWrote) {
  const fs::path out = dir_ / "out";
  // One byte short, so this run fails only after archive A is in place.
  server_.SetArchive(kArchiveB, {kDumpB.substr(1)});
  std::vector<std::string> paths;
  EXPECT_THAT(Run(out, paths), FailsContaining("recovery archive size mismatch"));
  ASSERT_EQ(paths.size(), 1u);

  // With the server's answers right again, the file already there is the only reason left to fail.
  server_.SetArchive(kArchiveB, {kDumpB});
  EXPECT_THAT(Run(out, paths), FailsWith("recovery output already exists: " + PathOf(out, kRepoA).string()));
  // The path returned by the first run is gone, since Download clears the list before anything
  // else.
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(ReadFile(PathOf(out, kRepoA)), kDumpA);
  // Archive A was fetched and proven again before its link was refused, so this also shows that
  // the second temporary file was removed.
  EXPECT_EQ(Names(out), std::vector<std::string>{std::string(kRepoA) + ".svndump"});

  const fs::path fresh = dir_ / "fresh";
  ASSERT_THAT(Run(fresh, paths), IsOk());
  EXPECT_EQ(paths.size(), 2u);
}

// The server's manifest must be the kit's exactly before any archive is
// asked for; answers that are not one valid manifest are refused.
TEST_F(DownloadTest, ServerManifestMustBeTheKits) {
  // A single nanosecond has to survive the JSON text and still count as a difference.
  RecoveryManifest later = manifest_;
  *later.CreatedAt += std::chrono::nanoseconds(1);
  // Archives are compared position by position, so the same set in another order is refused.
  RecoveryManifest reordered = manifest_;
  std::swap(reordered.Archives[0], reordered.Archives[1]);
  RecoveryManifest fewer = manifest_;
  fewer.Archives.pop_back();
  // Refused while the answer is read, by its operation id, and so with another message than the
  // manifests that merely differ.
  RecoveryManifest foreign = manifest_;
  foreign.OperationID = "9b2e4d6f-8a1c-4e3b-b5d7-0f9a2c4e6b81";
  std::string oversized = ManifestText(manifest_);
  // Padded with spaces to 1048577 bytes, one over the limit; the record itself stays valid, so
  // size alone decides.
  oversized += std::string((1 << 20) + 1 - oversized.size(), ' ');
  std::string at_limit = ManifestText(manifest_);
  // Exactly 1048576 bytes, the largest answer accepted.
  at_limit += std::string((1 << 20) - at_limit.size(), ' ');
  struct Case {
    RecoveryServer::Answer answer;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{ManifestText(later)}, "server recovery manifest differs from the signed-off kit"},
      {{ManifestText(reordered)}, "server recovery manifest differs from the signed-off kit"},
      {{ManifestText(fewer)}, "server recovery manifest differs from the signed-off kit"},
      {{ManifestText(foreign)}, "server returned an invalid recovery manifest"},
      {{ManifestText(manifest_) + "\n{}"}, "recovery manifest contains trailing data"},
      {{"{\"schema\": 1}"}, "json: cannot unmarshal number into field RealmRecoveryManifest.schema of type string"},
      {{oversized}, "recovery manifest response exceeds 1 MiB"},
      {{"", 2, "no such operation"},
       "recovery manifest request failed: remote command exited with status 2: no such operation"},
      {{at_limit}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    server_.SetManifest(cases[i].answer);
    // The server keeps its request log across cases, so only the growth is compared.
    const size_t before = server_.Requests().size();
    const fs::path out = dir_ / std::to_string(i);
    std::vector<std::string> paths;
    if (cases[i].error.empty()) {
      EXPECT_THAT(Run(out, paths), IsOk()) << i;
      continue;
    }
    EXPECT_THAT(Run(out, paths), FailsWith(cases[i].error)) << i;
    EXPECT_EQ(server_.Requests().size(), before + 1) << i << ": only the list request";
    EXPECT_TRUE(Names(out).empty()) << i;
  }
}

// The download window ends at its instant exactly; a kit without archives
// still has its manifest compared.
TEST_F(DownloadTest, WindowEndsAtDownloadUntil) {
  const RecoveryManifest empty = Manifest({});
  const Kit kit = FinalKit(server_.Address(), server_.Pin(), empty);
  server_.Accept(kit);
  server_.SetManifest({ManifestText(empty)});
  const base::WallTime until = *empty.DownloadUntil;
  // The old entry must be gone after the successful run below, which has no archive to add.
  std::vector<std::string> paths{"stale"};
  // At DownloadUntil itself the window is already closed; one nanosecond earlier it is open.
  EXPECT_THAT(Download(base::Context::Background(), dir_ / "a", until, kit, paths),
              FailsWith("automatic recovery download has expired; contact the server administrator"));
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_THAT(Download(base::Context::Background(), dir_ / "b", until - std::chrono::nanoseconds(1), kit, paths),
              IsOk());
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_THAT(Download(base::Context::Background(), "relative", now_, kit, paths),
              FailsWith("recovery output directory must be absolute"));
  // From AdminGraceUntil on the kit itself is invalid, and that check runs before the window's,
  // hence the other message.
  EXPECT_THAT(Download(base::Context::Background(), dir_ / "c", *empty.AdminGraceUntil, kit, paths),
              FailsWith("recovery kit manifest is invalid or expired"));
}

TEST_F(DownloadTest, RefusesAServerWithAnotherHostKey) {
  // The pin names the right address, so the kit passes its local checks and the mismatch shows
  // only in the handshake.
  const Kit other_pin =
      FinalKit(server_.Address(), PinLine(base::Sprintf("[127.0.0.1]:%d", server_.port()), NewKey()), manifest_);
  std::vector<std::string> paths;
  EXPECT_THAT(Run(dir_ / "out", paths, &other_pin), FailsContaining("recovery SSH handshake: "));
  EXPECT_TRUE(server_.Requests().empty());
  // The folder is made before the first connection, so it exists here but stays empty.
  EXPECT_TRUE(Names(dir_ / "out").empty());

  // The right pin, but a key the server does not know for the account.
  const Kit stranger = FinalKit(server_.Address(), server_.Pin(), manifest_);
  EXPECT_THAT(Run(dir_ / "out", paths, &stranger), FailsContaining("recovery SSH handshake: "));
  EXPECT_TRUE(server_.Requests().empty());

  // Nobody listening at all.
  const Kit nowhere = FinalKit("127.0.0.1:1", PinLine("[127.0.0.1]:1", server_.host_key), manifest_);
  EXPECT_THAT(Run(dir_ / "out", paths, &nowhere), FailsContaining("connect recovery server: dial tcp 127.0.0.1:1: "));
}

TEST_F(DownloadTest, CancellingStopsTheTransferAndRemovesItsTemporaryFile) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture copies cancel, as a structured binding could not be captured by name before
  // C++20.
  server_.StallArchive(kArchiveB, [cancel = cancel] { cancel(); });
  const fs::path out = dir_ / "out";
  std::vector<std::string> paths;
  // A stalled read only times out and is tried again, so it is the cancelled context closing the
  // connection that ends the transfer.
  EXPECT_FALSE(Download(ctx, out, now_, kit_, paths).has_value());
  EXPECT_EQ(paths, std::vector<std::string>{PathOf(out, kRepoA)});
  EXPECT_EQ(Names(out), std::vector<std::string>{std::string(kRepoA) + ".svndump"});
}

}  // namespace
}  // namespace tavrel::recoverykit
