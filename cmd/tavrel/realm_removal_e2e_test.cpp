// realm_removal_e2e_test.cpp: a realm's removal with real processes only. A
// daemon enrolled with the user's server on loopback removes its realm: the
// begin leaves a pending kit, a wrong code leaves the profile and the kit
// as they were, the code from the server's outbox removes the realm, and
// `tavrel recovery download` fetches archives that match the kit and load
// into a fresh repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/daemon/end_to_end.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using testing::daemon::Attached;
using testing::daemon::DaemonEndToEnd;
using testing::daemon::kRunLimit;
using testing::daemon::kServerID;
using testing::daemon::Tool;
using ::tavrel::testing::ReadFile;

TEST_F(DaemonEndToEnd, RealmRemovalKeepsARecoveryKitThatDownloadsTheArchives) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const std::map<std::string, std::string> files = FolderFiles(20, "doc-");
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("Documents", files, repo));
  const int64_t youngest = Youngest(repo.server_repo);

  const fs::path kits = dir() / "kits";
  cv1::RealmRemoveBeginPayload begin{.ServerID = kServerID,
                                     .NotificationEmail = "me@example.org",
                                     .RecoveryDirectory = kits.string(),
                                     .ErasureRequested = false};
  const size_t codes_before = server_.OneTimeCodes().size();
  auto begun = PatientCallFor<cv1::RealmRemoveBeginResult>("realm.remove_begin", cv1::Marshal(begin));
  ASSERT_TRUE(begun) << last() << "\n" << Logs();
  EXPECT_EQ(begun->OwnedRepositoryCount, 1);
  EXPECT_EQ(begun->ActiveClientCount, 1);
  ASSERT_TRUE(fs::exists(begun->RecoveryKitPath)) << begun->RecoveryKitPath;
  const std::vector<std::string> codes = server_.OneTimeCodes();
  ASSERT_EQ(codes.size(), codes_before + 1);

  // A wrong code: refused by the server; the profile and the draft stay.
  cv1::RealmRemoveConfirmPayload confirm{
      .ServerID = kServerID,
      .OperationID = begun->OperationID,
      .RecoveryKitPath = begun->RecoveryKitPath,
      .OTP = cv1::Secret(codes.back() == "AAAAAAAAAAAA" ? "BBBBBBBBBBBB" : "AAAAAAAAAAAA")};
  EXPECT_FALSE(PatientCallFor<cv1::RealmRemoveConfirmResult>("realm.remove_confirm", cv1::Marshal(confirm)));
  EXPECT_NE(last().find("REALM-1002"), std::string::npos) << last();
  EXPECT_NE(last().find("REALM_REMOVE_CODE_INVALID"), std::string::npos) << last();
  EXPECT_TRUE(fs::exists(ProfileFile()));
  auto draft = recoverykit::LoadDraft(begun->RecoveryKitPath);
  ASSERT_TRUE(draft.has_value()) << draft.error().Message();
  EXPECT_TRUE(draft->Manifest.Archives.empty());
  EXPECT_FALSE(fs::exists(home().state() / "recovery" / (begun->OperationID + ".json")));

  // The right code: the realm is gone, the working copy detached with its
  // files, the kit final and registered.
  confirm.OTP = cv1::Secret(codes.back());
  auto done = PatientCallFor<cv1::RealmRemoveConfirmResult>("realm.remove_confirm", cv1::Marshal(confirm));
  ASSERT_TRUE(done) << last() << "\n" << Logs();
  EXPECT_EQ(done->ArchiveCount, 1);
  EXPECT_EQ(done->RecoveryKitPath, begun->RecoveryKitPath);
  EXPECT_FALSE(done->DownloadUntil.empty());
  EXPECT_FALSE(fs::exists(ProfileFile()));
  EXPECT_FALSE(fs::exists(repo.folder / ".svn"));
  for (const auto& [rel, text] : files) EXPECT_EQ(ReadFile(repo.folder / rel), text) << rel;
  EXPECT_TRUE(fs::exists(home().state() / "recovery" / (begun->OperationID + ".json")));
  ASSERT_TRUE(Eventually("the server is no longer activated", kRunLimit, [&] {
    auto st = CallFor<cv1::SystemStatusResult>("system.status", "{}");
    return st && (!st->Activations || st->Activations->empty());
  }));
  auto kit = recoverykit::Load(begun->RecoveryKitPath, base::Clock::Real()->WallNow());
  ASSERT_TRUE(kit.has_value()) << kit.error().Message();
  ASSERT_EQ(kit->Manifest.Archives.size(), 1u);
  EXPECT_EQ(kit->Manifest.Archives[0].RepoID, repo.repo_id);

  // The kit alone fetches the archive with the kit's own key.
  const fs::path out = dir() / "recovered";
  base::ProcessSpec spec =
      home().Spec({"recovery", "download", "--kit", begun->RecoveryKitPath, "--output", out.string()});
  auto ran = base::Run(base::Context::Background(), spec, {});
  ASSERT_TRUE(ran.Check().has_value()) << ran.stdout_data << ran.stderr_data;
  const fs::path dump = out / (repo.repo_id + ".svndump");
  const std::string bytes = ReadFile(dump);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), kit->Manifest.Archives[0].Size);
  EXPECT_EQ(base::Sha256Hex(bytes), kit->Manifest.Archives[0].SHA256);
  const fs::path fresh = dir() / "fresh";
  ASSERT_TRUE(Tool({"svnadmin", "create", fresh.string()}).exit.Success());
  const base::RunResult loaded = Tool({"svnadmin", "load", "-q", "--file", dump.string(), fresh.string()});
  ASSERT_TRUE(loaded.exit.Success()) << loaded.stderr_data;
  EXPECT_EQ(Youngest(fresh), youngest);

  // The daemon downloads the same archive through its contract, from the
  // kit its registry names for the operation.
  cv1::RecoveryDownloadPayload ask;
  ask.OperationID = begun->OperationID;
  ask.OutputRoot = (dir() / "through-the-daemon").string();
  auto fetched = CallFor<cv1::RecoveryDownloadResult>("recovery.download", cv1::Marshal(ask));
  ASSERT_TRUE(fetched) << last_ << "\n" << Logs();
  EXPECT_EQ(fetched->OperationID, begun->OperationID);
  ASSERT_TRUE(fetched->Paths.has_value());
  EXPECT_EQ(*fetched->Paths,
            std::vector<std::string>{(dir() / "through-the-daemon" / (repo.repo_id + ".svndump")).string()});
  EXPECT_EQ(ReadFile(fetched->Paths->front()), bytes);
  // A download never replaces a file: asking again into the same folder is
  // refused.
  EXPECT_FALSE(CallFor<cv1::RecoveryDownloadResult>("recovery.download", cv1::Marshal(ask)));
  EXPECT_NE(last_.find("RECOVERY-1001 recovery.download_failed"), std::string::npos) << last_;
}

}  // namespace
}  // namespace tavrel::cmd
