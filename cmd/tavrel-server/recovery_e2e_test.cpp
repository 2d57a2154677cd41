// A repository's recovery from the installation's side, against the real
// tavrel-server program on loopback: the preparation and the deletion sent
// by the daemon's control client, a kit made and stored as the daemon makes
// it, and its archive fetched by the kit's download (in-process and as the
// `tavrel recovery download` command), then loaded into a fresh repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/controlclient/deletion.hpp"
#include "pkg/recoverykit/recoverykit.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavrel::testing::IsOk;
using test::kClient;

// What svn tells of a repository's files and history, to compare a loaded
// copy with its original.
struct RepositoryContent {
  std::string tree;
  std::string log;
  std::string file;
};

RepositoryContent ContentOf(const fs::path& repo) {
  RepositoryContent c;
  auto tree = svntest::RunCommandOk({"svnlook", "tree", "--full-paths", repo.string()});
  EXPECT_THAT(tree, IsOk());
  auto log = svntest::RunCommandOk({"svn", "log", "-v", "file://" + repo.string()});
  EXPECT_THAT(log, IsOk());
  auto file = svntest::RunCommandOk({"svnlook", "cat", repo.string(), "notes/plan.txt"});
  EXPECT_THAT(file, IsOk());
  if (tree) c.tree = tree->out;
  if (log) c.log = log->out;
  if (file) c.file = file->out;
  return c;
}

// Loads a dump file into a fresh repository; its folder.
fs::path LoadInto(const fs::path& dump, const fs::path& repo) {
  EXPECT_THAT(svntest::RunCommandOk({"svnadmin", "create", repo.string()}), IsOk());
  EXPECT_THAT(svntest::RunCommandOk({"sh", "-c", "svnadmin load -q \"$0\" < \"$1\"", repo.string(), dump.string()}),
              IsOk());
  return repo;
}

TEST(RecoveryEndToEndTest, TheKitDownloadsTheDeletedRepositoryWhoseDumpLoadsBackWhole) {
  tavrel::testing::TempDir tmp;
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const fs::path key = server.InitWithClient(kClient);
  const std::string repo_id = server.Admin("create-repo", {"docs", kClient});
  const fs::path hosted = server.state() / "repositories" / "docs";
  tavrel::testing::WriteFile(tmp / "plan.txt", "first water the plants\nthen the garden\n");
  ASSERT_THAT(svntest::RunCommandOk({"svnmucc", "--config-dir", (tmp / "svn-config").string(), "-m", "a plan", "mkdir",
                                     "file://" + hosted.string() + "/notes", "put", (tmp / "plan.txt").string(),
                                     "file://" + hosted.string() + "/notes/plan.txt"}),
              IsOk());
  test::CommitFolders(hosted, 2);
  const RepositoryContent original = ContentOf(hosted);
  ASSERT_EQ(original.file, "first water the plants\nthen the garden\n");

  ASSERT_NO_FATAL_FAILURE(server.Start());
  const fs::path known_hosts = server.WriteKnownHosts(tmp / "known_hosts");
  auto client = controlclient::Client::New({.Address = "127.0.0.1",
                                            .IdentityFile = key.string(),
                                            .KnownHosts = known_hosts.string(),
                                            .Port = server.port(),
                                            .Timeout = std::chrono::seconds(60)});
  ASSERT_THAT(client, IsOk());
  const base::Context& ctx = base::Context::Background();
  const std::string op = base::Uuid::NewRandom().String();
  // The request identifiers the daemon derives from the operation.
  const auto send = [&](std::string_view type, const auto& payload, std::string_view suffix) {
    const std::string request = base::Uuid::NewSHA1(base::Uuid::NamespaceOID(), op + std::string(suffix)).String();
    auto t = v1::NewTicket(op, request, type, kClient, payload, base::Clock::Real()->WallNow());
    EXPECT_THAT(t, IsOk());
    auto r = controlclient::ResumeRepositoryDeletion(ctx, &*client, *t);
    EXPECT_THAT(r, IsOk());
    EXPECT_EQ(r ? r->Status : "", v1::kStatusOK) << (r ? r->Result : "");
    return r ? r->Result : std::string();
  };

  // The kit's key goes to the server before the repository leaves it.
  auto draft =
      recoverykit::CreateUnboundDraft("127.0.0.1:" + std::to_string(server.port()), server.KnownHostsLine(), op);
  ASSERT_THAT(draft, IsOk());
  v1::PrepareRepositoryRecoveryResult prepared;
  ASSERT_THAT(v1::DecodeResultPayload(
                  send(v1::kPrepareRepositoryRecovery, v1::PrepareRepositoryRecoveryPayload{repo_id, draft->public_key},
                       ":prepare-repository-recovery"),
                  prepared),
              IsOk());
  ASSERT_EQ(prepared.Manifest.OperationID, op);
  ASSERT_EQ(prepared.Manifest.Archives.size(), 1u);
  const v1::RealmRecoveryArchive archive = prepared.Manifest.Archives[0];
  EXPECT_EQ(archive.RepoID, repo_id);
  auto kit = recoverykit::Finalize(draft->kit, prepared.Manifest);
  ASSERT_THAT(kit, IsOk());
  const fs::path kit_file = tmp / "kits" / (op + ".tkr");
  ASSERT_THAT(recoverykit::Store(kit_file, *kit), IsOk());

  v1::DeleteRepositoryResult deleted;
  ASSERT_THAT(v1::DecodeResultPayload(
                  send(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id}, ":delete-repository"), deleted),
              IsOk());
  ASSERT_FALSE(fs::exists(hosted));

  // The stored kit is all the download needs.
  const base::WallTime now = base::Clock::Real()->WallNow();
  auto stored = recoverykit::Load(kit_file, now);
  ASSERT_THAT(stored, IsOk());
  const fs::path out = tmp / "recovered";
  std::vector<std::string> paths;
  ASSERT_THAT(recoverykit::Download(ctx, out, now, *stored, paths), IsOk());
  const fs::path dump = out / (repo_id + ".svndump");
  ASSERT_THAT(paths, ElementsAre(dump.string()));
  const std::string bytes = tavrel::testing::ReadFile(dump);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), archive.Size);
  EXPECT_EQ(base::Sha256Hex(bytes), archive.SHA256);
  const RepositoryContent loaded = ContentOf(LoadInto(dump, tmp / "loaded"));
  EXPECT_EQ(loaded.tree, original.tree);
  EXPECT_EQ(loaded.log, original.log);
  EXPECT_EQ(loaded.file, original.file);

  // A second download into the same folder never replaces the archive.
  std::vector<std::string> again;
  auto refused = recoverykit::Download(ctx, out, now, *stored, again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("recovery output already exists: " + dump.string()));

  // A kit of the same operation whose key the server never received is
  // turned away at the login, before anything is written.
  auto other_draft = recoverykit::CreateUnboundDraft(kit->ServerAddress, kit->KnownHost, op);
  ASSERT_THAT(other_draft, IsOk());
  auto other = recoverykit::Finalize(other_draft->kit, prepared.Manifest);
  ASSERT_THAT(other, IsOk());
  auto stranger = recoverykit::Download(ctx, tmp / "stranger", now, *other, again);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_THAT(stranger.error().Message(), HasSubstr("recovery SSH handshake: "));
  EXPECT_TRUE(fs::is_empty(tmp / "stranger"));

  // The command line does the same from the kit file alone.
  const fs::path cli_out = tmp / "cli";
  auto cli = svntest::RunCommand(
      {TAVREL_BIN, "recovery", "download", "--kit", kit_file.string(), "--output", cli_out.string()},
      {.env = {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
               "XDG_CACHE_HOME=" + (tmp / "cache").string()}});
  ASSERT_THAT(cli, IsOk());
  EXPECT_EQ(cli->exit_code, 0) << cli->err;
  EXPECT_EQ(cli->out, (cli_out / (repo_id + ".svndump")).string() + "\n");
  EXPECT_EQ(tavrel::testing::ReadFile(cli_out / (repo_id + ".svndump")), bytes);
}

}  // namespace
}  // namespace tavrel::server
