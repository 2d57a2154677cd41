// Dump loads, kept deletions and recovery archives over real repositories
// with real commits.
#include "cmd/tavrel-server/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "cmd/tavrel-server/test_support.hpp"
#include "cmd/tavrel-server/whale.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::testing::HasSubstr;
using testing::IsOk;

using test::Answer;
using test::kClient;
using test::kOther;
using test::SvnUUID;
using test::SvnYoungest;

// Every test starts with one repository, "docs", owned by kClient and holding four revisions that
// add dir1 to dir4. Control tickets go through the base fixture's Send, while recovery sessions
// call ServeRecovery directly. Deadlines are reached by advancing the fixture's clock, so no test
// waits for them.
class LifecycleTest : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    auto repo = state_->CreateRepository("docs", kClient);
    ASSERT_THAT(repo, IsOk());
    // Tickets name a repository by this ID, while its folder under repositories_root carries its
    // name, so the tests need both.
    repo_id_ = repo->RepoID;
    test::CommitFolders(Docs(), 4);
  }

  // The path follows the name and not the ID: after a deletion nothing is here, until another
  // repository called "docs" is created.
  fs::path Docs() const { return state_->repositories_root() / "docs"; }

  // The successful answer's record.
  template <class R>
  R Ok(const v1::Ticket& t, const Answer& a) {
    const v1::Result r = Parse(t, a);
    // A fatal assertion needs a function returning void, so this one only records the failure. The
    // caller then goes on with a record that may be empty, and its own checks are likely to fail
    // as well.
    EXPECT_EQ(r.Status, "ok") << a.out;
    R rec;
    EXPECT_THAT(v1::DecodeResultPayload(r.Result, rec), IsOk());
    return rec;
  }

  // The refusal's code.
  std::string Refused(const v1::Ticket& t, const Answer& a) {
    const v1::Result r = Parse(t, a);
    EXPECT_EQ(r.Status, "error") << a.out;
    // An answer that carries no error yields an empty code, which matches none of the codes the
    // tests expect.
    return r.Error ? r.Error->Code : "";
  }

  // Makes a key pair and returns its public line in the normalized form that the recovery payload
  // and ServeRecovery are both given. Each call replaces kit_, so after a second call only the
  // returned string still stands for the first key.
  std::string RecoveryKey(const std::string& name = "kit") {
    kit_ = test::MakeKey(tmp_.path(), name);
    return *NormalizeEd25519Key(kit_.public_line);
  }

  // One "tavrel recovery-v1" session of key.
  Answer Recovery(const std::string& key, const std::string& line) {
    // The line is the session's whole input. No SSH login comes first, so a key that a login would
    // turn away can still be tried against ServeRecovery itself.
    test::MemoryStreams io(line);
    Answer a;
    a.code = ServeRecovery(*state_, key, io, clock_);
    a.out = io.out();
    a.err = io.err();
    return a;
  }

  // Replaces the whole list of faults, so a type set by an earlier call does not linger. The state
  // lock is held from the read to the write so that no other change of the settings falls between
  // them. A failed ASSERT leaves only this function; the calling test carries on.
  void SetFaults(std::vector<std::string> types) {
    auto lock = state_->Lock();
    ASSERT_THAT(lock, IsOk());
    auto settings = state_->ReadSettings();
    ASSERT_THAT(settings, IsOk());
    settings->ControlFaults = std::move(types);
    ASSERT_THAT(state_->WriteSettings(*settings), IsOk());
  }

  std::string repo_id_;
  test::KeyPair kit_;
};

TEST_F(LifecycleTest, LoadDumpRebuildsTheRepositoryUnderANewUUIDKeepingTheLastRevisions) {
  const std::string old_uuid = SvnUUID(Docs());
  // The last field keeps the newest 2 of the 4 revisions: 4 - 2 + 1 = 3, hence the source range
  // "3:4" below.
  const auto t = Ticket(v1::kLoadRepositoryDump, v1::LoadRepositoryDumpPayload{repo_id_, false, 2});
  const Answer first = Send(Line(t));
  const auto res = Ok<v1::LoadRepositoryDumpResult>(t, first);
  EXPECT_EQ(res.RepoID, repo_id_);
  EXPECT_EQ(res.OldUUID, old_uuid);
  EXPECT_NE(res.NewUUID, old_uuid);
  EXPECT_EQ(res.SourceRevisionRange, "3:4");
  // Only the major version is looked for, so the test runs with whichever 1.x Subversion is
  // installed.
  EXPECT_THAT(res.ToolVersions.at("svnadmin"), HasSubstr("1."));
  // Revisions 3 and 4 became 1 and 2; the first of them carries the whole
  // tree of its time.
  EXPECT_EQ(SvnUUID(Docs()), res.NewUUID);
  EXPECT_EQ(SvnYoungest(Docs()), 2);
  auto tree = svntest::RunCommandOk({"svnlook", "tree", "--full-paths", Docs().string()});
  ASSERT_THAT(tree, IsOk());
  for (const char* dir : {"dir1/", "dir2/", "dir3/", "dir4/"}) EXPECT_THAT(tree->out, HasSubstr(dir));
  // A finished load must leave none of its working files behind.
  EXPECT_TRUE(fs::is_empty(state_->loads_dir()));

  // The same ticket again: the first answer, and no second load.
  const Answer again = Send(Line(t));
  EXPECT_EQ(again.out, first.out);
  // Keeping the last 2 of 2 revisions once more would leave the youngest at 2 all the same, so it
  // is the unchanged UUID that rules out a second load.
  EXPECT_EQ(SvnUUID(Docs()), res.NewUUID);
  EXPECT_EQ(SvnYoungest(Docs()), 2);
}

TEST_F(LifecycleTest, LoadDumpOfAnArchiveCarrierLoadsTheDumpItHolds) {
  // A creation from an archive: the carrier's one file is the dump of
  // another repository's three revisions.
  const fs::path origin = tmp_ / "origin";
  ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "create", origin.string()}), IsOk());
  // The "old" prefix gives this history folder names that "docs" does not have, so the tree
  // checked at the end can only have come from this dump.
  test::CommitFolders(origin, 3, "old");
  const fs::path carrier = tmp_ / "carrier";
  fs::create_directories(carrier);
  ASSERT_THAT(RunToolToFile({"svnadmin", "dump", "-q", origin.string()}, carrier / kArchiveFileName), IsOk());
  auto made = state_->CreateRepository("restored", kClient);
  ASSERT_THAT(made, IsOk());
  const fs::path restored = state_->repositories_root() / "restored";
  ASSERT_THAT(
      svntest::RunCommandOk({"svn", "import", "-q", "-m", "archive", carrier.string(), "file://" + restored.string()}),
      IsOk());

  // Without a number of revisions to keep, all of them are loaded, which gives "1:3" for the three
  // revisions in the dump. Dumping the carrier itself would have given its single import revision
  // instead.
  const auto t = Ticket(v1::kLoadRepositoryDump, v1::LoadRepositoryDumpPayload{made->RepoID, false, std::nullopt});
  const auto res = Ok<v1::LoadRepositoryDumpResult>(t, Send(Line(t)));
  EXPECT_EQ(res.SourceRevisionRange, "1:3");
  EXPECT_EQ(SvnUUID(restored), res.NewUUID);
  EXPECT_EQ(SvnYoungest(restored), 3);
  auto tree = svntest::RunCommandOk({"svnlook", "tree", "--full-paths", restored.string()});
  ASSERT_THAT(tree, IsOk());
  // Revision 3 added old3, so finding it shows that the load reached the end of the dump. The
  // archive file must be gone because the loaded history replaces the carrier's and is not added
  // to it.
  EXPECT_THAT(tree->out, HasSubstr("old3/"));
  EXPECT_THAT(tree->out, ::testing::Not(HasSubstr(kArchiveFileName)));
}

TEST_F(LifecycleTest, LoadDumpRefusalsLeaveTheRepositoryAsItWas) {
  // Taken before the refusals, since a load that went through would show as a new UUID.
  const std::string uuid = SvnUUID(Docs());
  // A carrier whose file is no dump.
  auto broken = state_->CreateRepository("broken", kClient);
  ASSERT_THAT(broken, IsOk());
  const fs::path carrier = tmp_ / "carrier";
  testing::WriteFile(carrier / std::string(kArchiveFileName), "not a dump\n");
  const fs::path broken_path = state_->repositories_root() / "broken";
  ASSERT_THAT(svntest::RunCommandOk(
                  {"svn", "import", "-q", "-m", "archive", carrier.string(), "file://" + broken_path.string()}),
              IsOk());
  const auto bob = test::MakeKey(tmp_.path(), "bob");
  ASSERT_THAT(state_->AddClient(kOther, bob.public_line), IsOk());
  // With write access granted, the only thing kOther lacks is ownership, so the third case tests
  // exactly that.
  ASSERT_THAT(state_->GrantRepository(kOther, repo_id_, "rw", clock_->WallNow()), IsOk());

  struct Case {
    std::string what, client, repo_id, code;
  };
  // A failed load and an unknown repository share one code; a client that has access but does not
  // own the repository gets another.
  const std::vector<Case> cases = {
      {"a dump that does not load", kClient, broken->RepoID, "REPO-2014"},
      {"a repository not hosted", kClient, base::Uuid::NewRandom().String(), "REPO-2014"},
      {"a writer that does not own it", kOther, repo_id_, "REPO-2013"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an operation ID of its own, so no case can be answered with the outcome of an
    // earlier one. The ticket names the same client that SendAs speaks for.
    const auto t = Ticket(v1::kLoadRepositoryDump, v1::LoadRepositoryDumpPayload{c.repo_id, false, std::nullopt},
                          base::Uuid::NewRandom().String(), c.client);
    EXPECT_EQ(Refused(t, SendAs(c.client, Line(t))), c.code);
  }
  EXPECT_EQ(SvnUUID(Docs()), uuid);
  EXPECT_EQ(SvnYoungest(Docs()), 4);
  // One revision is what the import made: the failed load neither emptied the carrier nor added to
  // it.
  EXPECT_EQ(SvnYoungest(broken_path), 1);
  // The load that failed halfway has to clear its working files too.
  EXPECT_TRUE(fs::is_empty(state_->loads_dir()));
}

TEST_F(LifecycleTest, DeletionKeepsTheRepositoryUntilRetainUntil) {
  const std::string uuid = SvnUUID(Docs());
  // Large-file bytes of the repository, and of another one that stays.
  const fs::path whales = WhaleRepositoryFolder(*state_, repo_id_);
  // No repository has this random ID. Its folder is here to show that the cleanup removes the
  // large files of the expired repository alone.
  const fs::path other_whales = WhaleRepositoryFolder(*state_, base::Uuid::NewRandom().String());
  for (const fs::path& f : {whales / "p" / "g.data", other_whales / "p" / "g.data"}) {
    fs::create_directories(f.parent_path());
    testing::WriteFile(f, "bytes");
  }
  const auto t = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  const auto res = Ok<v1::DeleteRepositoryResult>(t, Send(Line(t)));
  // An exact comparison works because the fixture's clock moves only when a test advances it.
  EXPECT_EQ(res.RetainUntil, base::FormatRFC3339Nano(clock_->WallNow() + kDeletedRetention));
  EXPECT_FALSE(fs::exists(Docs()));
  const fs::path kept = DeletedRepositoryFolder(*state_, repo_id_);
  // What is kept is a whole repository that Subversion's tools can still open, with its UUID and
  // all four revisions.
  EXPECT_EQ(SvnUUID(kept), uuid);
  EXPECT_EQ(SvnYoungest(kept), 4);
  // The name is free again while the old one is kept.
  ASSERT_THAT(state_->CreateRepository("docs", kClient), IsOk());

  // Any session after the deadline removes it.
  const auto preflight = [&] {
    // The preflight has nothing to do with deletions. It stands for an unrelated session, to show
    // that expiry needs no ticket of its own.
    const auto p = Ticket(v1::kStoragePreflight, v1::StoragePreflightPayload{0, 0});
    return Parse(p, Send(Line(p))).Status;
  };
  // One second short of the deadline everything must still be there. The second step lands exactly
  // on RetainUntil, so the deadline itself already counts as expired.
  clock_->Advance(kDeletedRetention - std::chrono::seconds(1));
  EXPECT_EQ(preflight(), "ok");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(whales)) << "a recovery may still need them";
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(preflight(), "ok");
  // The repository sits inside a folder of its own deletion, and that outer folder has to go as
  // well.
  EXPECT_FALSE(fs::exists(kept.parent_path()));
  EXPECT_FALSE(fs::exists(whales));
  EXPECT_TRUE(fs::exists(other_whales / "p" / "g.data"));
}

TEST_F(LifecycleTest, RecoveryOfADeletedRepositoryServesItsArchiveToTheInstalledKeyOnly) {
  // The deletion and the recovery share this operation ID. It is also the name the recovery key
  // must give in "list" and "get", and the name of the folder under recovery_dir.
  const std::string op = base::Uuid::NewRandom().String();
  const auto del = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_}, op);
  const auto deleted = Ok<v1::DeleteRepositoryResult>(del, Send(Line(del)));
  // The hour separates the time of the deletion from that of the preparation. CreatedAt must then
  // show the later one, while DownloadUntil still equals the deletion's RetainUntil: preparing a
  // recovery late does not lengthen the window.
  clock_->Advance(std::chrono::hours(1));

  const std::string key = RecoveryKey();
  const auto t = Ticket(v1::kPrepareRepositoryRecovery, v1::PrepareRepositoryRecoveryPayload{repo_id_, key}, op);
  const Answer first = Send(Line(t));
  const auto res = Ok<v1::PrepareRepositoryRecoveryResult>(t, first);
  const v1::RealmRecoveryManifest& m = res.Manifest;
  EXPECT_EQ(m.OperationID, op);
  auto reg = state_->ReadRegistry();
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(m.RealmID, reg->FindClient(kClient)->RealmID);
  EXPECT_EQ(m.CreatedAt, clock_->WallNow());
  EXPECT_EQ(base::FormatRFC3339Nano(*m.DownloadUntil), deleted.RetainUntil);
  EXPECT_EQ(*m.AdminGraceUntil, *m.DownloadUntil + kRecoveryAdminGrace);
  ASSERT_EQ(m.Archives.size(), 1u);
  EXPECT_EQ(m.Archives[0].RepoID, repo_id_);
  // Sent again, the ticket gets the same bytes, so the archive ID, size and digest a client
  // already holds stay valid.
  EXPECT_EQ(Send(Line(t)).out, first.out);

  // "list" answers the very manifest; "get" the archive it describes,
  // which loads into a repository with the deleted one's revisions.
  const Answer list = Recovery(key, "list " + op + "\n");
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, *v1::Marshal(m) + "\n");
  const Answer get = Recovery(key, "get " + op + " " + m.Archives[0].ArchiveID + "\n");
  ASSERT_EQ(get.code, 0) << get.err;
  // Unlike "list", "get" adds no newline: Size and SHA256 cover the output exactly, and one extra
  // byte would break both checks.
  EXPECT_EQ(static_cast<int64_t>(get.out.size()), m.Archives[0].Size);
  EXPECT_EQ(base::Sha256Hex(get.out), m.Archives[0].SHA256);
  const fs::path back = tmp_ / "back";
  testing::WriteFile(tmp_ / "archive.svndump", get.out);
  ASSERT_THAT(svntest::RunCommandOk({"svnadmin", "create", back.string()}), IsOk());
  ASSERT_THAT(
      svntest::RunCommandOk({"svnadmin", "load", "-q", "--file", (tmp_ / "archive.svndump").string(), back.string()}),
      IsOk());
  EXPECT_EQ(SvnYoungest(back), 4);

  // Nothing for another key, another operation, another archive or
  // another request, and every such refusal reads the same.
  const std::string stranger = RecoveryKey("stranger");
  // The last two requests put path steps where an ID belongs. They must be refused like unknown
  // IDs, since the operation ID names a folder on disk.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {stranger, "list " + op + "\n"},
      {stranger, "get " + op + " " + m.Archives[0].ArchiveID + "\n"},
      {key, "list " + base::Uuid::NewRandom().String() + "\n"},
      {key, "get " + op + " " + base::Uuid::NewRandom().String() + "\n"},
      {key, "get " + op + " ../../registry.json\n"},
      {key, "list ../" + op + "\n"},
  };
  for (const auto& [who, line] : refused) {
    SCOPED_TRACE(line);
    const Answer a = Recovery(who, line);
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.out, "");
    EXPECT_THAT(a.err, HasSubstr("recovery operation is unknown"));
  }
  // An unknown verb is told apart from an unknown operation: the message names the two requests
  // there are.
  EXPECT_THAT(Recovery(key, "put " + op + "\n").err, HasSubstr("recovery request must be list or get"));

  // The key logs in during the download window only; the archives go when
  // the administrator's grace ends.
  EXPECT_FALSE(RecoveryKeyAccepted(*state_, stranger, clock_->WallNow()));
  EXPECT_TRUE(RecoveryKeyAccepted(*state_, key, clock_->WallNow()));
  // This moves the clock exactly to DownloadUntil, which is already outside the window: the key
  // may log in only before that moment. Calling ServeRecovery without a login shows that the
  // session checks the deadline itself.
  clock_->Advance(*m.DownloadUntil - clock_->WallNow());
  EXPECT_FALSE(RecoveryKeyAccepted(*state_, key, clock_->WallNow()));
  EXPECT_THAT(Recovery(key, "list " + op + "\n").err, HasSubstr("automatic recovery download has expired"));
  EXPECT_TRUE(fs::exists(state_->recovery_dir() / op));
  // The clock now stands at AdminGraceUntil. The folder goes with the next session, so a preflight
  // is sent before looking.
  clock_->Advance(kRecoveryAdminGrace);
  const auto p = Ticket(v1::kStoragePreflight, v1::StoragePreflightPayload{0, 0});
  EXPECT_EQ(Parse(p, Send(Line(p))).Status, "ok");
  EXPECT_FALSE(fs::exists(state_->recovery_dir() / op));
}

TEST_F(LifecycleTest, RecoveryIsPreparedOnlyForWhoMayDeleteTheRepository) {
  const auto bob = test::MakeKey(tmp_.path(), "bob");
  ASSERT_THAT(state_->AddClient(kOther, bob.public_line), IsOk());
  ASSERT_THAT(state_->GrantRepository(kOther, repo_id_, "rw", clock_->WallNow()), IsOk());
  const std::string key = RecoveryKey();
  // Each call makes a new operation, so a refusal given earlier is not simply repeated once the
  // repository's state has changed.
  const auto ask = [&](const std::string& client, const std::string& repo) {
    const auto t = Ticket(v1::kPrepareRepositoryRecovery, v1::PrepareRepositoryRecoveryPayload{repo, key},
                          base::Uuid::NewRandom().String(), client);
    return SendAs(client, Line(t));
  };
  // Both an answer that does not parse and one without an error give "", so neither can pass for
  // an expected refusal.
  const auto code = [&](const Answer& a) {
    auto r = v1::ParseResult(base::TrimSpace(a.out));
    return r && r->Error ? r->Error->Code : "";
  };
  // While the repository exists, the writer is refused with a REPO code. Once it is deleted, the
  // same request gets RECOVERY-0001, the code the owner gets too when the retention is over.
  EXPECT_EQ(code(ask(kOther, repo_id_)), "REPO-2011");
  // The owner deletes it; the writer still may not recover it.
  const auto del = Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_});
  ASSERT_EQ(Parse(del, Send(Line(del))).Status, "ok");
  EXPECT_EQ(code(ask(kOther, repo_id_)), "RECOVERY-0001");
  // A refused preparation must not install the key it named.
  EXPECT_FALSE(RecoveryKeyAccepted(*state_, key, clock_->WallNow()));
  // Past its retention nothing is kept to recover.
  clock_->Advance(kDeletedRetention);
  EXPECT_EQ(code(ask(kClient, repo_id_)), "RECOVERY-0001");
}

// Each change stops after its journalled answer once; the ticket sent again
// gets that answer and finishes the change.
TEST_F(LifecycleTest, AnAnswerLostToAFaultIsRepeatedAndItsChangeFinished) {
  // The ticket and the checks are functions because they must run when their case is reached, not
  // when the table is built: each case sees the repository as the one before left it.
  struct Case {
    std::string_view type;
    std::function<v1::Ticket()> ticket;
    std::function<void(const v1::Result&)> finished;
  };
  const std::string key = RecoveryKey();
  // The order matters: the deletion removes "docs", which the other two need, so it comes last.
  const std::vector<Case> cases = {
      {v1::kLoadRepositoryDump,
       [&] {
         return Ticket(v1::kLoadRepositoryDump, v1::LoadRepositoryDumpPayload{repo_id_, true, std::nullopt});
       },
       [&](const v1::Result& r) {
         v1::LoadRepositoryDumpResult res;
         ASSERT_THAT(v1::DecodeResultPayload(r.Result, res), IsOk());
         EXPECT_EQ(SvnUUID(Docs()), res.NewUUID);
         // This load keeps all revisions, so the count stays at 4 and only the UUID tells that it
         // took place.
         EXPECT_EQ(SvnYoungest(Docs()), 4);
       }},
      {v1::kPrepareRepositoryRecovery,
       [&] {
         return Ticket(v1::kPrepareRepositoryRecovery, v1::PrepareRepositoryRecoveryPayload{repo_id_, key});
       },
       [&](const v1::Result& r) {
         EXPECT_TRUE(fs::exists(state_->recovery_dir() / r.OperationID / "manifest.json"));
         EXPECT_TRUE(RecoveryKeyAccepted(*state_, key, clock_->WallNow()));
       }},
      {v1::kDeleteRepository, [&] { return Ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id_}); },
       [&](const v1::Result&) {
         EXPECT_FALSE(fs::exists(Docs()));
         EXPECT_TRUE(fs::exists(DeletedRepositoryFolder(*state_, repo_id_)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The fault stays configured for all three sends of the case. The second send succeeds because
    // a fault stops a ticket only once.
    SetFaults({std::string(c.type)});
    // Read anew for each case, since the first one gives the repository another UUID.
    const std::string uuid = SvnUUID(Docs());
    const v1::Ticket t = c.ticket();
    const Answer lost = Send(Line(t));
    EXPECT_EQ(lost.code, 1);
    EXPECT_EQ(lost.out, "");
    EXPECT_THAT(lost.err, HasSubstr("control fault"));
    // Nothing has changed yet.
    EXPECT_EQ(SvnUUID(Docs()), uuid);
    // The UUID check above cannot notice a recovery prepared too early, because preparing one
    // leaves the repository alone. The key not being accepted yet is what shows it.
    if (c.type == v1::kPrepareRepositoryRecovery) {
      EXPECT_FALSE(RecoveryKeyAccepted(*state_, key, clock_->WallNow()));
    }
    const Answer again = Send(Line(t));
    const v1::Result r = Parse(t, again);
    ASSERT_EQ(r.Status, "ok") << again.out;
    c.finished(r);
    // After the deletion "docs" is gone, so an equal answer must come from the journal and not
    // from carrying out the ticket again.
    EXPECT_EQ(Send(Line(t)).out, again.out);
  }
}

// The real program over loopback SSH, with OpenSSH's client: a deletion
// whose first answer a fault swallows, its recovery, and the download with
// the kit's key, which opens the recovery account and nothing else.
TEST(RecoveryOverSSH, TheKitKeyDownloadsTheArchiveOfADeletedRepositoryAndNothingElse) {
  testing::TempDir tmp;
  // Declared after tmp and so destroyed before it: the serving process is stopped before its state
  // folder is removed.
  test::LoopbackServer server(TAVREL_SERVER_BIN, tmp.path());
  const fs::path client_key = server.InitWithClient(kClient);
  const std::string repo_id = server.Admin("create-repo", {"docs", kClient});
  test::CommitFolders(server.state() / "repositories" / "docs", 2);
  server.Admin("configure", {"--control-fault", "DELETE_REPOSITORY"});
  server.Start();
  const fs::path known = server.WriteKnownHosts(tmp / "known_hosts");
  // The options keep the user's own setup out: no configuration file, no prompts, and only the
  // given key offered. Without IdentitiesOnly an agent's key could log in where a refusal is
  // expected.
  const auto ssh = [&](const fs::path& key, const std::string& account, const std::string& command,
                       const std::string& input) {
    auto r = svntest::RunCommand({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                                  "UserKnownHostsFile=" + known.string(), "-o", "StrictHostKeyChecking=yes", "-i",
                                  key.string(), "-p", std::to_string(server.port()), account + "@127.0.0.1", command},
                                 {.stdin_data = input});
    // A command that exits with an error still counts as run here, since several calls expect a
    // refusal. Only a failure to run ssh at all is reported.
    EXPECT_THAT(r, IsOk());
    return r ? *r : svntest::CommandResult{};
  };
  const auto ticket = [&](std::string_view type, const auto& payload, const std::string& op) {
    // The server is a separate process that the fixture's clock cannot reach, so tickets carry the
    // real time.
    auto t =
        v1::NewTicket(op, base::Uuid::NewRandom().String(), type, kClient, payload, base::Clock::Real()->WallNow());
    EXPECT_THAT(t, IsOk());
    return *t;
  };
  const auto control = [&](const v1::Ticket& t) {
    return ssh(client_key, "_tavrel-client", "tavrel control-v1", *v1::MarshalTicket(t) + "\n");
  };
  // Checks that the answer belongs to this very request, then returns its undecoded payload for
  // the caller.
  const auto ok = [&](const v1::Ticket& t, const svntest::CommandResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto res = v1::ParseResult(base::TrimSpace(r.out));
    EXPECT_THAT(res, IsOk()) << r.out;
    EXPECT_EQ(res ? res->Status : "", "ok") << r.out;
    EXPECT_EQ(res ? res->RequestID : "", t.RequestID);
    return res ? res->Result : "";
  };

  const std::string op = base::Uuid::NewRandom().String();
  const auto del = ticket(v1::kDeleteRepository, v1::DeleteRepositoryPayload{repo_id}, op);
  const auto lost = control(del);
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_THAT(lost.err, HasSubstr("control fault"));
  EXPECT_TRUE(fs::exists(server.state() / "repositories" / "docs"));
  // The same ticket, with the same request ID, is sent again; this time the answer arrives and the
  // repository is gone.
  ok(del, control(del));
  EXPECT_FALSE(fs::exists(server.state() / "repositories" / "docs"));
  server.Admin("configure", {"--control-fault", ""});

  const auto kit = test::MakeKey(tmp.path(), "kit");
  const auto prepare = ticket(v1::kPrepareRepositoryRecovery,
                              v1::PrepareRepositoryRecoveryPayload{repo_id, *NormalizeEd25519Key(kit.public_line)}, op);
  v1::PrepareRepositoryRecoveryResult res;
  ASSERT_THAT(v1::DecodeResultPayload(ok(prepare, control(prepare)), res), IsOk());
  // Fatal, because the next line takes a reference to the first archive.
  ASSERT_EQ(res.Manifest.Archives.size(), 1u);
  const v1::RealmRecoveryArchive& archive = res.Manifest.Archives[0];

  const auto list = ssh(kit.private_file, "_tavrel-recovery", "tavrel recovery-v1", "list " + op + "\n");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, *v1::Marshal(res.Manifest) + "\n");
  const auto get =
      ssh(kit.private_file, "_tavrel-recovery", "tavrel recovery-v1", "get " + op + " " + archive.ArchiveID + "\n");
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(static_cast<int64_t>(get.out.size()), archive.Size);
  EXPECT_EQ(base::Sha256Hex(get.out), archive.SHA256);

  // The kit's key is no client key, and no client key opens the recovery
  // account; the recovery account runs its one command.
  EXPECT_EQ(ssh(kit.private_file, "_tavrel-client", "tavrel control-v1", "").exit_code, 255);
  // 255 is the status ssh itself returns when it cannot log in, so these checks show that the
  // account refused the key. The last one gives 1, the remote side's own status: there the login
  // worked and the command was refused.
  EXPECT_EQ(ssh(kit.private_file, "_tavrel-data", "svnserve -t", "").exit_code, 255);
  EXPECT_EQ(ssh(client_key, "_tavrel-recovery", "tavrel recovery-v1", "list " + op + "\n").exit_code, 255);
  const auto other = ssh(kit.private_file, "_tavrel-recovery", "svnserve -t", "");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.err, HasSubstr("is not served for _tavrel-recovery"));
}

}  // namespace
}  // namespace tavrel::server
