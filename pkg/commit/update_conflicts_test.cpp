// update_conflicts_test.cpp: conflict copies over real Subversion conflicts: durable before the
// working file is replaced, and the standing pass keeping the user's hand merge.
#include "pkg/commit/update_conflicts.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::ReadFile;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// The stamp of the pass that ran between before and the call: the minute may
// have turned meanwhile, so the folder the pass made decides between them.
std::string PassStamp(const fs::path& wc, const std::string& before) {
  const std::string after = StampNow();
  if (after != before && fs::exists(wc / "!kolizje" / (after + "_lokalne"))) return after;
  return before;
}

// A repository with the files at "base\n", the working copy wc with "mine\n"
// in each and a second checkout that committed "theirs\n" over them.
struct ConflictRig {
  svntest::Repo repo;
  fs::path wc;
  Service svc;
  std::vector<int> left;

  static std::unique_ptr<ConflictRig> Make(const std::vector<std::string>& files) {
    auto made = svntest::Repo::Create();
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return nullptr;
    }
    auto rig = std::unique_ptr<ConflictRig>(new ConflictRig{std::move(*made)});
    svntest::Repo& repo = rig->repo;
    svntest::FileTree base;
    for (const auto& f : files) base[f] = "base\n";
    EXPECT_TRUE(repo.Commit(base));
    rig->wc = repo.dir() / "wc";
    const fs::path other = repo.dir() / "other";
    EXPECT_TRUE(repo.Checkout(rig->wc));
    EXPECT_TRUE(repo.Checkout(other, "bob"));
    fs::create_directories(rig->wc / ".tavrel" / "state");
    fs::create_directories(rig->wc / ".tavrel" / "commit_cache");
    for (const auto& f : files) {
      WriteFile(rig->wc / f, "mine\n");
      WriteFile(other / f, "theirs\n");
    }
    EXPECT_TRUE(repo.SvnOk({"commit", "-m", "bob", other.string()}, {.user = "bob"}));
    client::Options o;
    o.NativeSVNPath = HelperPath();
    rig->svc.Cli = client::New(o);
    rig->svc.RepoURL = repo.url();
    rig->svc.RequireSVNMetadata = true;
    ObserverOf(rig->svc).OnConflicts = [r = rig.get()](int n) { r->left.push_back(n); };
    rig->svc.BindWorkingCopy("repo1", rig->wc.string());
    return rig;
  }
};

// Records every fsync of the conflict writer for the life of the object.
struct SyncLog {
  struct Sync {
    std::string working;  // the working file's bytes at that moment
    bool copy_present = false;
  };
  std::map<std::string, Sync> synced;
  // copy_present: a pass folder under conflicts already holds rel's copy.
  SyncLog(const fs::path& working, const fs::path& conflicts, const std::string& rel) {
    testing::SetConflictSyncObserverForTesting([this, working, conflicts, rel](const std::string& path) {
      bool present = false;
      std::error_code ec;
      for (fs::directory_iterator it(conflicts, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        present = present || fs::exists(it->path() / rel);
      }
      synced.emplace(fs::path(path).lexically_normal().string(), Sync{ReadFile(working), present});
    });
  }
  ~SyncLog() { testing::SetConflictSyncObserverForTesting(nullptr); }
};

TEST(ConflictCopyDurability, CopyAndEveryNewFolderAreSyncedBeforeTheServerVersionReplacesTheFile) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto rig = ConflictRig::Make({"docs/deep/b.txt"});
  ASSERT_TRUE(rig);
  const fs::path wc = rig->wc;
  const fs::path working = wc / "docs" / "deep" / "b.txt";
  const std::string before = StampNow();
  LogCapture log;
  std::map<std::string, SyncLog::Sync> synced;
  {
    SyncLog sync(working, wc / "!kolizje", "docs/deep/b.txt");
    auto out = rig->svc.Cli->Update(base::Context::Background(), wc.string());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_NE(ReadFile(working).find("<<<<<<<"), std::string::npos) << "no text conflict: " << *out;
    rig->svc.ReconcileUpdateConflicts(base::Context::Background(), wc.string(), *out);
    synced = sync.synced;
  }
  const fs::path pass = wc / "!kolizje" / (PassStamp(wc, before) + "_lokalne");
  const fs::path copy = pass / "docs" / "deep" / "b.txt";
  ASSERT_EQ(ReadFile(working), "theirs\n") << log.Text();
  ASSERT_EQ(ReadFile(copy), "mine\n") << log.Text();
  EXPECT_EQ(rig->left, std::vector<int>{0});

  // Every folder level made for the copy (from "!kolizje" down) is synced
  // together with the folder that holds it, and so are the copy and its
  // record: each while the working file still held the conflict, and each
  // folder only after the copy existed, so that its entries are the final ones.
  const std::vector<fs::path> want = {copy,          copy.string() + ".meta", wc, wc / "!kolizje", pass,
                                      pass / "docs", pass / "docs" / "deep"};
  for (const fs::path& p : want) {
    auto it = synced.find(p.lexically_normal().string());
    ASSERT_NE(it, synced.end()) << "never synced: " << p;
    EXPECT_NE(it->second.working.find("<<<<<<<"), std::string::npos) << p << " synced after the resolve";
    EXPECT_TRUE(it->second.copy_present) << p << " synced before the copy existed";
  }
  // The working copy's own folders were not made by the writer.
  EXPECT_EQ(synced.count((wc / "docs").string()), 0u);
}

// A standing conflict's working file is what the user has made of it since
// the update; the pass keeps it beside the pre-update copy unless it only
// repeats the server's or the pre-update version.
TEST(StandingConflicts, TheWorkingFileIsKeptBesideThePreUpdateCopy) {
  struct Case {
    std::string rel;
    std::string typed;  // what the user left in the working file
    bool kept;
  } cases[] = {
      {"merged.txt", "mine\ntheirs\nmerged by hand\n", true},
      {"docs/untouched.txt", "", true},  // the conflict markers as svn left them
      {"took_theirs.txt", "theirs\n", false},
      {"took_mine.txt", "mine\n", false},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.rel);
  auto rig = ConflictRig::Make(files);
  ASSERT_TRUE(rig);
  const fs::path wc = rig->wc;
  ASSERT_TRUE(rig->repo.SvnOk({"update", wc.string()}));
  std::map<std::string, std::string> before;
  for (const Case& c : cases) {
    ASSERT_NE(ReadFile(wc / c.rel).find("<<<<<<<"), std::string::npos) << c.rel;
    if (!c.typed.empty()) WriteFile(wc / c.rel, c.typed);
    before[c.rel] = ReadFile(wc / c.rel);
  }
  const std::string started = StampNow();
  LogCapture log;
  rig->svc.ReconcileStandingConflicts(base::Context::Background(), wc.string());
  const std::string stamp = PassStamp(wc, started);
  const fs::path pass = wc / "!kolizje" / (stamp + "_lokalne");

  EXPECT_EQ(rig->left, std::vector<int>{0}) << log.Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ReadFile(wc / c.rel), "theirs\n");
    // The pre-update copy keeps its name and record.
    EXPECT_EQ(ReadFile(pass / c.rel), "mine\n") << log.Text();
    const fs::path kept = pass / (c.rel + kWorkingCopySuffix);
    if (!c.kept) {
      EXPECT_FALSE(fs::exists(kept));
      EXPECT_FALSE(fs::exists(kept.string() + ".meta"));
      continue;
    }
    ASSERT_TRUE(fs::exists(kept)) << log.Text();
    EXPECT_EQ(ReadFile(kept), before[c.rel]);
    EXPECT_EQ(ReadFile(kept.string() + ".meta"), "{\n  \"orig_rel\": \"" + c.rel + "\",\n  \"saved_as\": \"" + c.rel +
                                                     kWorkingCopySuffix + "\",\n  \"timestamp\": \"" + stamp +
                                                     "\",\n  \"size\": " + std::to_string(before[c.rel].size()) +
                                                     ",\n  \"type\": \"robocze\"\n}");
  }
  auto status = rig->svc.Cli->Status(base::Context::Background(), wc.string(), {});
  ASSERT_TRUE(status) << status.error().Message();
  for (const auto& e : *status) EXPECT_FALSE(e.Conflicted) << e.Path;
}

// After an update, the working file holds only what svn merged: the update
// pass keeps the local version alone, as before.
TEST(UpdateConflicts, TheUpdatePassKeepsOnlyTheLocalVersion) {
  if (HelperPath().empty()) GTEST_SKIP() << "tavrel-svn not built";
  auto rig = ConflictRig::Make({"a.txt"});
  ASSERT_TRUE(rig);
  const std::string before = StampNow();
  auto out = rig->svc.Cli->Update(base::Context::Background(), rig->wc.string());
  ASSERT_TRUE(out) << out.error().Message();
  rig->svc.ReconcileUpdateConflicts(base::Context::Background(), rig->wc.string(), *out);
  const fs::path pass = rig->wc / "!kolizje" / (PassStamp(rig->wc, before) + "_lokalne");
  EXPECT_EQ(ReadFile(pass / "a.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(pass / (std::string("a.txt") + kWorkingCopySuffix)));
}

// Each path an update left out because the working copy cannot hold it is
// named in the error log with its path, which error.list serves; an update
// that left nothing out writes nothing.
TEST(UpdateLeftOut, EachPathIsNamedInTheErrorLog) {
  Service svc;
  std::vector<std::string> lines;
  svc.ErrSink = errmap::NewSink(
      [&](std::string_view line) {
        lines.emplace_back(line);
        return base::Ok();
      },
      "commit:r");
  const std::string head = R"({"schema":"tavrel.native-svn/v1","ok":true,"revision":3,"conflicts":[],"changes":[])";
  svc.RecordUpdate(base::Context::Background(), "r", "/nowhere", head + "}");
  EXPECT_TRUE(lines.empty());
  svc.RecordUpdate(base::Context::Background(), "r", "/nowhere", head + R"(,"left_out":["deep/.svn","a/b/.svn"]})");
  ASSERT_EQ(lines.size(), 2u);
  const char* paths[] = {"deep/.svn", "a/b/.svn"};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto v = base::json::Decode(lines[i]);
    ASSERT_TRUE(v) << lines[i];
    EXPECT_EQ((*v)["code"], "HEAD-2006") << lines[i];
    EXPECT_EQ((*v)["key"], "head.materialize_failed") << lines[i];
    EXPECT_EQ((*v)["scope"], "commit:r") << lines[i];
    EXPECT_TRUE((*v)["details"].get<std::string>().starts_with(std::string("update left out ") + paths[i] + ":"))
        << lines[i];
  }
}

}  // namespace
}  // namespace tavrel::commit
