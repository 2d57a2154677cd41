// restore_test.cpp: start-up restore, depth changes and adoption.
#include <sys/xattr.h>

#include <map>

#include <gtest/gtest.h>

#include "pkg/base/system_error.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/integrity.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// Exercises start-up restore, depth changes and adoption on a temporary working copy with a fake
// client that records the calls made to it. Helpers put a file in place, describe its delivery
// receipt and fix what the client reports as its status. Tests then compare error messages,
// recorded calls, receipts and the staging queue, so a refusal is checked both for its reason and
// for having left the client alone. Metadata is required by default here, and a test that wants
// the cache folder created must turn that off first.
struct RestoreFixture : ServiceFixture<FakeSparseClient> {
  RestoreFixture() {
    svc.RequireSVNMetadata = true;
    Bind();
  }
  // An unversioned a.txt holding text in a virtual folder's copy.
  void AnchorFile(const std::string& text) {
    WriteFile(wc / "a.txt", text);
    StatusIs("unversioned");
    svc.Anchor = true;
    svc.RepoURL = "svn+ssh://host/docs";
    fs::create_directories(wc / ".tavrel" / "state");
  }
  // The receipt of a delivery of a.txt at revision 3 from the service's
  // repository.
  AnchorIntegrityRecord Receipt(int64_t size) const {
    // Only the fields are filled in; nothing is written until a test begins the receipt. The size
    // must be that of the text in a.txt.
    AnchorIntegrityRecord rec;
    rec.path = "a.txt";
    rec.url = svc.RepoURL;
    rec.identity = "a.txt";
    rec.file_id = "1:2";
    rec.revision = 3;
    rec.size = size;
    return rec;
  }
  void StatusIs(const std::string& item, const std::string& path = "a.txt") {
    // The row for other.txt comes first and is never the path under test, so each use also shows
    // that rows for other paths are passed over.
    cli->status = [item, path](const std::vector<std::string>&) {
      return base::Result<std::vector<client::StatusEntry>>(
          std::vector<client::StatusEntry>{{"other.txt", "added", "none", false}, {path, item, "none", false}});
    };
  }
};

TEST_F(RestoreFixture, MissingCacheFolderDisablesTheCache) {
  fs::remove_all(wc / ".tavrel" / "commit_cache");
  LogCapture log;
  EXPECT_TRUE(ServiceTestPeer(svc).restoreStartup(ctx, wc.string()));
  EXPECT_TRUE(log.Contains("commit cache dir: stat " + (wc / ".tavrel" / "commit_cache").string()));
  EXPECT_TRUE(log.Contains("— cache disabled"));
  EXPECT_EQ(svc.cachePath(), "");
  // The queue must keep working without a cache file, so an event is still accepted after the
  // cache has been turned off.
  ServiceTestPeer(svc).acceptEvents(ctx, {MakeEvent(wc, "a", OpType::Deleted)});
  EXPECT_EQ(ServiceTestPeer(svc).stagingLen(), 1);  // in memory only
  EXPECT_EQ(ServiceTestPeer(svc).saveCacheChecked().error().Message(), "commit cache is unavailable");
  // Neither the restore nor the failed save may create the folder behind the caller's back.
  EXPECT_FALSE(fs::exists(wc / ".tavrel" / "commit_cache"));
}

// The opposite of the previous case: the same missing folder is created and the cache path is
// kept.
TEST_F(RestoreFixture, WithoutRequiredMetadataTheFolderIsCreated) {
  svc.RequireSVNMetadata = false;
  fs::remove_all(wc / ".tavrel" / "commit_cache");
  EXPECT_TRUE(ServiceTestPeer(svc).restoreStartup(ctx, wc.string()));
  EXPECT_TRUE(fs::is_directory(wc / ".tavrel" / "commit_cache"));
  EXPECT_EQ(svc.cachePath(), (wc / ".tavrel" / "commit_cache" / "cache.json").string());
}

TEST_F(RestoreFixture, RefusedAdmissionRestoresNothing) {
  runtime::Admission admission;
  // Admission stays closed until resume is called. The context is cancelled as well, so the
  // restore is refused instead of waiting for it to open.
  auto resume = admission.Quiesce(base::Context::Background());
  ASSERT_TRUE(resume);
  svc.Admission = &admission;
  auto [c, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(ServiceTestPeer(svc).restoreStartup(c, wc.string()));
  // Still empty, which shows that the refusal came before the cache path was set.
  EXPECT_EQ(svc.cachePath(), "");
  (*resume)();
}

// An attempt left unsettled is an error when the client cannot recover it. With the record gone,
// the same call succeeds and answers false, as there was nothing to recover.
TEST_F(RestoreFixture, UnresolvedTransactionWithoutRecoveryIsReported) {
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "attempting"})");
  auto r = ServiceTestPeer(svc).recoverCommit(ctx, wc.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "commit recovery requires transaction-aware SVN client");
  fs::remove(TransactionPath(wc));
  auto none = ServiceTestPeer(svc).recoverCommit(ctx, wc.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(RestoreFixture, SetDepthRunsUnderTheWriteGuard) {
  ASSERT_TRUE(svc.SetDepth(ctx, wc.string(), "docs", "infinity"));
  EXPECT_EQ(cli->calls, std::vector<std::string>{"depth docs infinity"});
  // Marks a local operation as unfinished, which must make the write guard refuse the next depth
  // change.
  ServiceTestPeer(svc).workingRecoveryRequired() = true;
  EXPECT_EQ(svc.SetDepth(ctx, wc.string(), "docs", "empty").error().Message(),
            "unfinished local SVN operation is awaiting recovery");
  // This client has no depth support, so the call ends at the capability check.
  Service plain;
  plain.Cli = std::make_shared<FakeClient>();
  plain.BindWorkingCopy("r", wc.string());
  EXPECT_EQ(plain.SetDepth(ctx, wc.string(), "docs", "empty").error().Message(),
            "SVN client cannot change working copy depth");
}

TEST_F(RestoreFixture, AdoptionRefusals) {
  WriteFile(wc / "a.txt", "data");
  // The path and the revision are checked before the disk, so neither of these two calls depends
  // on a.txt being there.
  EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "../a.txt", 3).error().Message(),
            "invalid anchor adoption path or revision");
  EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "a.txt", 0).error().Message(), "invalid anchor adoption path or revision");
  fs::create_directories(wc / "dir");
  EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "dir", 3).error().Message(),
            "anchor adoption requires a fully resident regular file");
  // A placeholder whose data is not on disk (needs user xattrs on this file system).
  WriteFile(wc / "ph.txt", "");
  // The placeholder case runs only where the attribute could be set; elsewhere it is passed over
  // without failing the test.
  if (::setxattr((wc / "ph.txt").c_str(), "user.tavrel.placeholder", "empty", 5, 0) == 0) {
    EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "ph.txt", 3).error().Message(),
              "anchor adoption requires a fully resident regular file");
  }
  StatusIs("added");
  EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "a.txt", 3).error().Message(),
            "anchor adoption cannot replace scheduled or obstructed local work");
  // This is not the same as unversioned: "none" confirms nothing about the file, so it falls
  // through to the last refusal.
  StatusIs("none");
  EXPECT_EQ(svc.AdoptPath(ctx, wc.string(), "a.txt", 3).error().Message(),
            "anchor adoption requires an unversioned file or a confirmed tracked path");
  // Covers all the refusals above at once: none of them reached the client's adopt call.
  EXPECT_TRUE(cli->calls.empty());
}

TEST_F(RestoreFixture, AdoptionOfTrackedAndUnversionedFiles) {
  WriteFile(wc / "a.txt", "data");
  // A file that is already tracked counts as success without a client call, which the empty call
  // list confirms.
  StatusIs("normal");
  ASSERT_TRUE(svc.AdoptPath(ctx, wc.string(), "a.txt", 3));
  EXPECT_TRUE(cli->calls.empty());
  StatusIs("unversioned", (wc / "a.txt").string());  // an absolute path is made relative
  ASSERT_TRUE(svc.AdoptPath(ctx, wc.string(), "a.txt", 3));
  EXPECT_EQ(cli->calls, std::vector<std::string>{"adopt a.txt 3"});
}

// Starts with no receipt and then breaks one condition at a time: phase, revision and repository.
// Only when all three hold does the adoption go through.
TEST_F(RestoreFixture, AnchorAdoptionNeedsAVerifiedReceiptOfTheRepositoryAtTheRevision) {
  AnchorFile("data");
  const auto refused = [&](int64_t revision) {
    auto st = svc.AdoptPath(ctx, wc.string(), "a.txt", revision);
    return !st && st.error().Message().find("initial delivery has no verified receipt") != std::string::npos;
  };
  EXPECT_TRUE(refused(3)) << "no receipt";

  // Four is the length of "data", the text just written to a.txt.
  AnchorIntegrityRecord rec = Receipt(4);
  rec.sha256 = std::string(64, 'a');
  // Beginning a receipt leaves it pending, which is not enough; finishing it below makes it
  // verified.
  ASSERT_TRUE(BeginAnchorIntegrity(wc.string(), &rec, false));
  EXPECT_TRUE(refused(3)) << "a pending receipt";
  ASSERT_TRUE(FinishAnchorIntegrity(wc.string(), true, "", rec));
  EXPECT_TRUE(refused(4)) << "a receipt of another revision";
  svc.RepoURL = "svn+ssh://host/other";
  EXPECT_TRUE(refused(3)) << "a receipt of another repository";
  // Put back so that the last call differs from the refused ones only in having everything match.
  svc.RepoURL = rec.url;
  EXPECT_TRUE(cli->calls.empty());
  ASSERT_TRUE(svc.AdoptPath(ctx, wc.string(), "a.txt", 3));
  EXPECT_EQ(cli->calls, std::vector<std::string>{"adopt a.txt 3"});
}

// A file a program wrote over its placeholder holds the user's bytes, no
// delivery: it joins without a receipt, and the receipt the pass's proof
// left pending goes, else it would hold the change back from publication.
TEST_F(RestoreFixture, AWrittenFileIsAdoptedWithoutAReceiptAndItsPendingOneGoes) {
  AnchorFile("the user's bytes");
  // Sixteen is the length of the text written above.
  AnchorIntegrityRecord rec = Receipt(16);
  ASSERT_TRUE(BeginAnchorIntegrity(wc.string(), &rec, false));
  // Shows that the pending receipt does block an ordinary adoption, so the success on the next
  // line is due to the written variant.
  EXPECT_FALSE(svc.AdoptPath(ctx, wc.string(), "a.txt", 3));
  ASSERT_TRUE(svc.AdoptWrittenPath(ctx, wc.string(), "a.txt", 3));
  EXPECT_EQ(cli->calls, std::vector<std::string>{"adopt a.txt 3"});
  // The receipt must be gone altogether, not merely marked differently, and the integrity check
  // must then let the path through.
  EXPECT_TRUE(base::IsNotExist(ReadAnchorIntegrity(wc.string(), "a.txt").error()));
  EXPECT_TRUE(CheckAnchorIntegrity(wc.string(), {"a.txt"}));
  // The scanner's report of the write came while the file was the server's
  // and was dropped: the file is staged as the user's change.
  const auto staged = ServiceTestPeer(svc).stagingSnapshot();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged.begin()->first, "a.txt");
  EXPECT_EQ(staged.begin()->second->Op, OpType::Modified);
  // Once versioned, a repeat adopts nothing and still succeeds.
  StatusIs("modified");
  // A modified file needs no adoption, so the call count stays at one while the rest of the steps
  // run again.
  ASSERT_TRUE(svc.AdoptWrittenPath(ctx, wc.string(), "a.txt", 3));
  EXPECT_EQ(cli->calls.size(), 1u);
  fs::create_directories(wc / "dir");
  EXPECT_EQ(svc.AdoptWrittenPath(ctx, wc.string(), "dir", 3).error().Message(),
            "anchor adoption requires a fully resident regular file");
}

// Many files under one hold of the guard: one status run for all, each
// refusal its own file's, the unversioned ones adopted 16 to a helper run
// where the client has the batch, one by one where it has not.
TEST_F(RestoreFixture, AdoptionOfManyFilesAnswersEachFilesOwnOutcome) {
  const std::map<std::string, std::string> items = {
      {"normal.txt", "normal"}, {"added.txt", "added"}, {"none.txt", "none"}};
  // The last name is never written to disk, so it fails the disk check and never reaches the
  // status query.
  std::vector<std::string> rels = {"normal.txt", "added.txt", "none.txt", "gone.txt"};
  for (const auto& [rel, item] : items) WriteFile(wc / rel, "data");
  std::vector<std::string> fresh;
  // Eighteen is two more than a batch holds, so the batch case needs a full group and a partial
  // one.
  for (int i = 0; i < 18; i++) {
    fresh.push_back("u" + std::to_string(i) + ".txt");
    WriteFile(wc / fresh.back(), "data");
    rels.push_back(fresh.back());
  }
  int statusRuns = 0;
  cli->status = [&](const std::vector<std::string>& paths) {
    statusRuns++;
    std::vector<client::StatusEntry> rows;
    for (const std::string& p : paths) {
      auto it = items.find(p);
      // Rows carry absolute paths, so the results come out right only if they are made relative
      // before matching.
      rows.push_back({(wc / p).string(), it == items.end() ? "unversioned" : it->second, "none", false});
    }
    return base::Result<std::vector<client::StatusEntry>>(rows);
  };
  const std::map<std::string, std::string> refusals = {
      {"added.txt", "anchor adoption cannot replace scheduled or obstructed local work"},
      {"none.txt", "anchor adoption requires an unversioned file or a confirmed tracked path"},
  };
  // Builds the expected first call, with the files in the order they were requested.
  std::string batchOf16 = "adopt-batch";
  for (size_t i = 0; i < 16; i++) batchOf16 += " " + fresh[i];
  const struct {
    bool batch;
    std::vector<std::string> calls;
  } cases[] = {
      {true, {batchOf16 + " 3 infinity", "adopt-batch u16.txt u17.txt 3 infinity"}},
      {false,
       [&] {
         std::vector<std::string> one;
         for (const std::string& f : fresh) one.push_back("adopt " + f + " 3");
         return one;
       }()},
  };
  // Both rounds can use the same files because the fake goes on reporting them as unversioned
  // after they are adopted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch ? "batch" : "one by one");
    cli->batch = c.batch;
    cli->calls.clear();
    statusRuns = 0;
    auto got = svc.AdoptPaths(ctx, wc.string(), rels, 3);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), rels.size());
    for (size_t i = 0; i < rels.size(); i++) {
      const base::Status& st = (*got)[i];
      // Each outcome is looked up by the path at the same index, which also checks that outcomes
      // keep the order of the request.
      if (auto r = refusals.find(rels[i]); r != refusals.end()) {
        EXPECT_FALSE(st) << rels[i];
        if (!st) {
          EXPECT_EQ(st.error().Message(), r->second);
        }
      } else if (rels[i] == "gone.txt") {
        EXPECT_FALSE(st) << "a file not on disk is refused alone";
      } else {
        EXPECT_TRUE(st) << rels[i];
      }
    }
    // One query must serve all the paths, whichever way the files are then adopted.
    EXPECT_EQ(statusRuns, 1);
    EXPECT_EQ(cli->calls, c.calls);
  }
  EXPECT_FALSE(svc.AdoptPaths(ctx, wc.string(), {"a.txt", "../b.txt"}, 3)) << "one unsafe path refuses all";
}

}  // namespace
}  // namespace tavrel::commit
