// intent_plans_test.cpp: user decisions on ambiguous renames: path checks, plans, applies, receipts, replays, holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>

#include "internal/svntest/repo.hpp"
#include "pkg/commit/commit_fixture.hpp"
#include "pkg/commit/intent_paths.hpp"
#include "pkg/errcat/errcat.hpp"

namespace tavrel::commit {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using tavrel::testing::ReadFile;
using tavrel::testing::TempDir;
using tavrel::testing::WriteFile;
using namespace tavrel::commit::testing;

// The digest intentFileHash gives for the three bytes "abc". Tests that write this content to
// new.txt therefore expect size 3 and this value in the plan and in the receipt.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds the stored form of a staged item. Without abs the absolute path is derived from root and
// rel, so the two agree; a case passes its own abs to make them disagree.
detail::cacheEntry CacheEntry(const fs::path& root, const std::string& rel, const std::string& op,
                              const std::string& abs = "") {
  detail::cacheEntry e;
  e.Rel = rel;
  e.Abs = abs.empty() ? (root / rel).string() : abs;
  e.Op = op;
  return e;
}

TEST(IntentSafePath, RefusesEverythingThatCouldLeadOutside) {
  TempDir tmp;
  // The root is a child of the temporary directory, which leaves room beside it for a target
  // outside the working copy (elsewhere) and for a link to the root itself (rootlink).
  const fs::path root = tmp.path() / "wc";
  fs::create_directories(root / "d");
  fs::create_directories(tmp.path() / "elsewhere");
  WriteFile(root / "d" / "f.txt", "x");
  WriteFile(root / "plain", "x");
  fs::create_symlink(tmp.path() / "elsewhere", root / "link");
  // This link stays inside the working copy and ends at a regular file, and it is refused all the
  // same: what counts is that a link lies on the path, not where it leads.
  fs::create_symlink(root / "d" / "f.txt", root / "flink");
  fs::create_symlink(root, tmp.path() / "rootlink");
  // An empty err means the path is accepted. The table pairs cases that differ only in the
  // operation: d/gone.txt passes as "deleted" but fails as "added", because a deletion may name
  // something that is absent, even with its parent folders, while an addition has to exist. The
  // metadata folders are refused whatever their letter case, as D/.TAVREL shows.
  struct Case {
    fs::path root;
    detail::cacheEntry entry;
    std::string err;  // "lstat": a lookup failure
  } cases[] = {
      {root, CacheEntry(root, "d/f.txt", "rename_uncertain"), ""},
      {root, CacheEntry(root, "d/f.txt", "added", (root / "d/./f.txt").string()), ""},
      {root, CacheEntry(root, "d/gone.txt", "deleted"), ""},
      {root, CacheEntry(root, "d/gone.txt", "added"), "lstat"},
      {root, CacheEntry(root, "nodir/gone.txt", "deleted"), ""},
      {root, CacheEntry(root, "nodir/deeper/gone.txt", "deleted"), ""},
      {root, CacheEntry(root, "nodir/new.txt", "rename_uncertain"), "lstat"},
      {root, CacheEntry(root, "", "added"), "unsafe intent path"},
      {root, CacheEntry(root, "../x", "added"), "unsafe intent path"},
      {root, CacheEntry(root, "d//f.txt", "added"), "unsafe intent path"},
      {root, CacheEntry(root, "d\\f.txt", "added"), "unsafe intent path"},
      {root, CacheEntry(root, ".svn/wc.db", "deleted"), "unsafe intent path"},
      {root, CacheEntry(root, "D/.TAVREL", "deleted"), "unsafe intent path"},
      {root, CacheEntry(root, "d/f.txt", "added", (root / "other.txt").string()),
       "intent path no longer belongs to working copy"},
      {root, CacheEntry(root, "d/f.txt", "added", (tmp.path() / "d/f.txt").string()),
       "intent path no longer belongs to working copy"},
      {root, CacheEntry(root, "link/x.txt", "deleted"), "indirect intent path is not supported"},
      {root, CacheEntry(root, "flink", "added"), "indirect intent path is not supported"},
      {root, CacheEntry(root, "flink", "deleted"), "indirect intent path is not supported"},
      {root, CacheEntry(root, "plain/x", "deleted"), "indirect intent path is not supported"},
      {tmp.path() / "rootlink", CacheEntry(tmp.path() / "rootlink", "d/f.txt", "added"),
       "indirect intent path is not supported"},
  };
  for (const auto& c : cases) {
    auto got = intentSafePath(c.root.string(), c.entry);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.entry.Rel << ": " << got.error().Message();
      // The result is the root joined with Rel, not the stored Abs. The second case shows the
      // difference: its Abs is spelled d/./f.txt, is accepted as the same place, and comes back as
      // d/f.txt.
      EXPECT_EQ(*got, (c.root / c.entry.Rel).string());
    } else if (c.err == "lstat") {
      ASSERT_FALSE(got) << c.entry.Rel;
      // A failed lookup carries more text than the word searched for here, so the message is
      // matched by a part of it; the refusals below have fixed texts and are compared whole.
      EXPECT_NE(got.error().Message().find("lstat"), std::string::npos) << got.error().Message();
    } else {
      EXPECT_EQ(base::ErrorText(got), c.err) << c.entry.Rel << " " << c.entry.Abs;
    }
  }
}

TEST(IntentFileHash, DigestsRegularFilesOnly) {
  TempDir tmp;
  const auto ctx = base::Context::Background();
  WriteFile(tmp.path() / "abc", "abc");
  auto h = intentFileHash(ctx, (tmp.path() / "abc").string());
  ASSERT_TRUE(h) << h.error().Message();
  // The result is a pair: first the number of bytes, then the SHA-256 in lower-case hex.
  EXPECT_EQ(h->first, 3);
  EXPECT_EQ(h->second, kAbcSha);

  // Several chunks: the digest of the whole file.
  std::string big(3 * 131072 + 17, 'q');
  // Breaks up the run of 'q' so that the blocks of the file differ from one another. For example i
  // = 0 writes 'a', and i = 4099 writes 'a' + 4099 % 26 = 'a' + 17 = 'r'.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(tmp.path() / "big", big);
  WriteFile(tmp.path() / "big-copy", big);
  h = intentFileHash(ctx, (tmp.path() / "big").string());
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->first, static_cast<int64_t>(big.size()));
  auto copy = intentFileHash(ctx, (tmp.path() / "big-copy").string());
  ASSERT_TRUE(copy);
  // Equal content under another name gives the same digest, so neither the path nor the time of
  // writing may enter it. A plan relies on this when its apply hashes the file again.
  EXPECT_EQ(copy->second, h->second);
  EXPECT_NE(h->second, kAbcSha);
  EXPECT_EQ(h->second.size(), 64u);

  // A file without content is still a regular file: it is hashed like the others, not refused.
  WriteFile(tmp.path() / "empty", "");
  h = intentFileHash(ctx, (tmp.path() / "empty").string());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  fs::create_directories(tmp.path() / "dir");
  EXPECT_EQ(base::ErrorText(intentFileHash(ctx, (tmp.path() / "dir").string())), "intent is not a regular file");
  // A pipe with no writer must not block the inspection.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(base::ErrorText(intentFileHash(ctx, (tmp.path() / "fifo").string())), "intent is not a regular file");
  // The target of this link hashed well above, so the failure comes from the link itself. For the
  // link and the absent path just the failure is checked, not its text.
  fs::create_symlink(tmp.path() / "abc", tmp.path() / "link");
  EXPECT_FALSE(intentFileHash(ctx, (tmp.path() / "link").string()));
  EXPECT_FALSE(intentFileHash(ctx, (tmp.path() / "absent").string()));

  // The context is cancelled before the call, so even a three-byte file that could be read at once
  // has to yield the cancellation error and no digest.
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto cancelled = intentFileHash(cctx, (tmp.path() / "abc").string());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled()));
}

// A service over a temporary working copy whose status the test decides:
// uncertain additions are unversioned, deletions missing, unless told.
struct Wc {
  // The order of the members matters, as they are initialised in the order of declaration: wc
  // needs tmp, cache needs wc, and ctx needs clock. Moving one above what it uses would read a
  // member that does not exist yet.
  TempDir tmp;
  fs::path wc = MakeWorkingCopy(tmp.path());
  fs::path cache = wc / ".tavrel" / "commit_cache" / "cache.json";
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // The context and the service (see the constructor) share one fake clock, so a single
  // clock->Advance moves the time for both.
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<FakeClient> cli = std::make_shared<FakeClient>();
  // Keyed by the path that is asked for. The entry given back may name a different path, which is
  // how a test plays a status read that has no answer for the requested one.
  std::map<std::string, client::StatusEntry> overrides;
  // Entries added behind the regular answers of each status read, asked for or not; tests use them
  // to make one path appear twice.
  std::vector<client::StatusEntry> extra;
  Service svc;

  // The client is left out of the service here. A test that needs it sets svc.Cli = cli itself, so
  // a test can also see what happens without one.
  Wc() {
    svc.Clock = clock;
    svc.RequireSVNMetadata = true;
    svc.BindWorkingCopy("repo1", wc.string());
    svc.setCachePath(cache.string());
    // The callback captures this and reads overrides, extra and the queue when it is called, so
    // changes made after construction count. It also ties the client to this object's address: a
    // Wc must not be copied or moved.
    cli->status = [this](const std::vector<std::string>& paths) {
      std::vector<client::StatusEntry> out;
      auto items = ServiceTestPeer(svc).stagingSnapshot();
      for (const auto& p : paths) {
        if (auto it = overrides.find(p); it != overrides.end()) {
          out.push_back(it->second);
          continue;
        }
        auto item = items.find(p);
        // A path that is not staged gets the answer of an addition, "unversioned". A test that
        // asks about such a path and needs "missing" must set an override.
        const bool del = item != items.end() && item->second->Op == OpType::Deleted;
        // The second field is the state of the file itself and the third that of its properties;
        // "none" there means that no property change stands in the way of a plan.
        out.push_back({p, del ? "missing" : "unversioned", "none", false});
      }
      out.insert(out.end(), extra.begin(), extra.end());
      return base::Result<std::vector<client::StatusEntry>>(out);
    };
  }
  // Stages events as the scanner would, before the client is installed so
  // that intake keeps every event as it is.
  void Stage(std::vector<watcher::Event> events) {
    // Whatever client was set is put back afterwards, null included, so Stage works before and
    // after a test installs one.
    auto keep = svc.Cli;
    svc.Cli = nullptr;
    ServiceTestPeer(svc).acceptEvents(ctx, events);
    svc.Cli = keep;
  }
  watcher::Event Ev(const std::string& rel, OpType op, const std::string& old = "", bool dir = false) {
    return MakeEvent(wc.string(), rel, op, old, dir);
  }
  void Uncertain(const std::string& rel, const std::string& content) {
    // The file is written before its event is staged, so it is on disk while intake handles the
    // event. Calling this again for the same path replaces the content and stages a new sighting.
    WriteFile(wc / rel, content);
    Stage({Ev(rel, OpType::RenameUncertain)});
  }
  // Gives null for a path that is not staged. The tests dereference the result directly, so they
  // call it just for paths they have staged before.
  std::shared_ptr<detail::stageItem> Item(const std::string& rel) {
    auto items = ServiceTestPeer(svc).stagingSnapshot();
    auto it = items.find(rel);
    return it == items.end() ? nullptr : it->second;
  }
  // A cache that cannot be decoded is reported as a test failure and read as a null value, so
  // callers check the shape of the document before they index into it.
  Value Cache() {
    auto v = base::json::Decode(ReadFile(cache));
    EXPECT_TRUE(v) << ReadFile(cache);
    return v ? *v : Value();
  }
};

// GoogleTest builds a new fixture for each TEST_F, so each starts with its own working copy, clock
// and empty queue. Tests that need a fresh state per table row create a Wc inside their loop
// instead.
struct PlanFixture : ::testing::Test, Wc {};

TEST_F(PlanFixture, PlansTheUncertainAdditionsAndDeletionsInPathOrder) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  // The modification is staged to show that it stays out: the plan selects the uncertain addition
  // and the deletion, and mod.txt appears neither in its paths nor in the status read.
  Stage({Ev("old.txt", OpType::Deleted), Ev("mod.txt", OpType::Modified)});
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan) << plan.error().Message();
  // A random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(plan->plan_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << plan->plan_id;
  // The fake clock starts at 2023-11-14T22:13:20Z.
  EXPECT_EQ(base::json::Encode(ToJSON(*plan)),
            R"({"plan_id":")" + plan->plan_id +
                R"(","repo_id":"repo1","choice":"delete_add","expires_at":"2023-11-14T22:23:20Z","paths":[)"
                R"({"path":"new.txt","operation":"add","size":3,"sha256":")" +
                kAbcSha + R"("},{"path":"old.txt","operation":"delete"}]})");
  // One status read for the selected paths only.
  EXPECT_EQ(cli->status_calls, 1);

  // A second plan replaces the first.
  auto again = svc.PlanIntents(ctx);
  ASSERT_TRUE(again);
  EXPECT_NE(again->plan_id, plan->plan_id);
  EXPECT_EQ(base::ErrorText(svc.ApplyIntents(ctx, plan->plan_id, "delete_add")),
            "intent plan expired or unavailable; request a new plan");
  // An apply refused for its outdated id leaves the item undecided; the newer plan can still
  // settle it.
  EXPECT_EQ(Item("new.txt")->Op, OpType::RenameUncertain);
}

TEST_F(PlanFixture, NothingUncertainGivesAnEmptyPlanAndClearsTheStoredOne) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  // Staging the same path with a definite operation replaces the uncertain one, which leaves no
  // question to plan.
  Stage({Ev("new.txt", OpType::Added)});
  auto empty = svc.PlanIntents(ctx);
  ASSERT_TRUE(empty) << empty.error().Message();
  // The empty plan is a success, not an error. Its id and expiry are empty strings and its paths
  // are null, not an empty array; other tests recognise it by the empty plan_id.
  EXPECT_EQ(base::json::Encode(ToJSON(*empty)),
            R"({"plan_id":"","repo_id":"repo1","choice":"delete_add","expires_at":"","paths":null})");
  // The clock has not moved, so the first plan is not expired by time: asking again with nothing
  // uncertain removed it from the service.
  EXPECT_EQ(base::ErrorText(svc.ApplyIntents(ctx, plan->plan_id, "delete_add")),
            "intent plan expired or unavailable; request a new plan");
}

TEST_F(PlanFixture, UnavailableServicesAreRefused) {
  // Staged first, so that each refusal below comes from the missing precondition and not from an
  // empty queue. The conditions are then taken away and restored one at a time.
  Uncertain("new.txt", "abc");
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "intent resolution unavailable");  // no client
  svc.Cli = cli;
  svc.setCachePath("");
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "intent resolution unavailable");
  svc.setCachePath(cache.string());
  // The service was set to require Subversion metadata, so a folder without .svn does not count as
  // a working copy, although the path and the queue are unchanged.
  fs::remove_all(wc / ".svn");
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "intent resolution unavailable");
  fs::create_directories(wc / ".svn");
  // A commit transaction in the phase "committing" blocks planning. A record that cannot be read
  // blocks it as well, since it does not show that the commit ended; the phase "done" lets the
  // plan through.
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "committing"})");
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "unresolved commit transaction; resolve recovery first");
  WriteFile(TransactionPath(wc), "not json");
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "unresolved commit transaction; resolve recovery first");
  WriteFile(TransactionPath(wc), R"({"schema": "tavrel.commit-intent/v1", "phase": "done"})");
  EXPECT_TRUE(svc.PlanIntents(ctx));
  // Has a client and a cache path but was not bound to a working copy, so that the missing binding
  // alone causes the refusal.
  Service unbound;
  unbound.Cli = cli;
  unbound.setCachePath(cache.string());
  EXPECT_EQ(base::ErrorText(unbound.PlanIntents(ctx)), "intent resolution unavailable");
}

TEST(IntentPlanShapes, QueueShapesThatCannotBePlanned) {
  // Each stage function adds one shape to a queue that already holds a new.txt that could be
  // planned by itself. A single unsuitable item refuses the whole plan; it is not skipped with the
  // rest planned.
  struct Case {
    std::string name;
    std::function<void(Wc&)> stage;
    std::string err;
  } cases[] = {
      {"uncertain directory",
       [](Wc& w) {
         fs::create_directories(w.wc / "nd");
         w.Stage({w.Ev("nd", OpType::RenameUncertain, "", true)});
       },
       "directory intent requires separate resolution"},
      {"through a link",
       [](Wc& w) {
         fs::create_directories(w.tmp.path() / "outside");
         // The deleted path need not exist, but its parent does, as a link to a folder outside the
         // working copy. The link is found although the file below it is gone.
         fs::create_symlink(w.tmp.path() / "outside", w.wc / "ln");
         w.Stage({w.Ev("ln/gone.txt", OpType::Deleted)});
       },
       "indirect intent path is not supported"},
      {"moved abs",
       [](Wc& w) {
         auto e = w.Ev("moved.txt", OpType::Deleted);
         // Changes just the absolute path of the event. Its relative path still names moved.txt
         // inside the copy, so the two no longer belong together.
         e.Path = (w.tmp.path() / "moved.txt").string();
         w.Stage({e});
       },
       "intent path no longer belongs to working copy"},
  };
  for (const auto& c : cases) {
    Wc w;
    w.svc.Cli = w.cli;
    w.Uncertain("new.txt", "abc");
    c.stage(w);
    EXPECT_EQ(base::ErrorText(w.svc.PlanIntents(w.ctx)), c.err) << c.name;
    // The checks of kind and path come first. Without that order, a path leading outside could be
    // handed to the status call.
    EXPECT_EQ(w.cli->status_calls, 0) << c.name << ": refused before the status read";
  }
}

// A move elsewhere in the queue publishes as the move it is: it is neither
// planned nor a reason to refuse the plan of the uncertain addition.
TEST(IntentPlanShapes, MovesElsewhereStayOutOfThePlan) {
  // Runs with and without a verified identity, since a staged rename is treated the same here
  // either way.
  for (const bool verified : {true, false}) {
    Wc w;
    w.svc.Cli = w.cli;
    w.Uncertain("new.txt", "abc");
    auto e = w.Ev("x/b.txt", OpType::Renamed, "x/a.txt");
    e.IdentityVerified = verified;
    w.Stage({e});
    auto plan = w.svc.PlanIntents(w.ctx);
    ASSERT_TRUE(plan) << verified << ": " << plan.error().Message();
    // Both names of the rename are absent from the plan: x/b.txt is not an addition to decide, and
    // its origin x/a.txt is not offered as a deletion.
    EXPECT_EQ(plan->paths, (std::vector<IntentPath>{{"new.txt", "add", 3, kAbcSha}})) << verified;
    auto applied = w.svc.ApplyIntents(w.ctx, plan->plan_id, "delete_add");
    ASSERT_TRUE(applied) << verified << ": " << applied.error().Message();
    auto items = ServiceTestPeer(w.svc).stagingSnapshot();
    ASSERT_TRUE(items.contains("x/b.txt"));
    // The apply rewrites the items it planned and leaves the rest of the queue as it was: the
    // rename keeps its operation and its origin.
    EXPECT_EQ(items["x/b.txt"]->Op, OpType::Renamed);
    EXPECT_EQ(items["x/b.txt"]->OldRel, "x/a.txt");
  }
}

// A rename whose destination was replaced since still names its origin:
// deciding delete/add publishes the origin's removal with the addition, so
// the origin is neither left on the server nor the reason for a refusal.
TEST(IntentPlanShapes, AnUncertainAdditionThatNamesItsOriginTakesTheOriginsRemoval) {
  // The digest of the single byte "b", the content written to x/b.txt below.
  const std::string kBSha = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
  // The function also runs after x/b.txt is staged with its origin and before the plan, and
  // changes the state of that origin. The removal of x/a.txt is planned just when the file is gone
  // and no other staged rename needs it as a source.
  struct Case {
    std::string name;
    std::function<void(Wc&)> also;
    std::vector<IntentPath> want;
    bool origin_removed;
  } cases[] = {
      {"origin gone",
       [](Wc&) {},
       {{"new.txt", "add", 3, kAbcSha}, {"x/a.txt", "delete", 0, ""}, {"x/b.txt", "add", 1, kBSha}},
       true},
      {"origin back on disk",
       [](Wc& w) { WriteFile(w.wc / "x" / "a.txt", "a"); },
       {{"new.txt", "add", 3, kAbcSha}, {"x/b.txt", "add", 1, kBSha}},
       false},
      {"origin still the source of another rename",
       [](Wc& w) {
         WriteFile(w.wc / "y.txt", "a");
         w.Stage({w.Ev("y.txt", OpType::Renamed, "x/a.txt")});
       },
       {{"new.txt", "add", 3, kAbcSha}, {"x/b.txt", "add", 1, kBSha}},
       false},
  };
  for (const auto& c : cases) {
    Wc w;
    w.svc.Cli = w.cli;
    // The origin is not staged by itself, so the default answer of the fixture would be
    // "unversioned". The override gives what Subversion reports for a versioned file that is gone
    // from disk.
    w.overrides["x/a.txt"] = {"x/a.txt", "missing", "none", false};
    w.Uncertain("new.txt", "abc");
    WriteFile(w.wc / "x" / "b.txt", "b");
    w.Stage({w.Ev("x/b.txt", OpType::RenameUncertain, "x/a.txt")});
    c.also(w);
    auto plan = w.svc.PlanIntents(w.ctx);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    // An origin's removal takes its place in the path order like the staged paths: x/a.txt lies
    // between new.txt and x/b.txt, although no event named it as a deletion.
    EXPECT_EQ(plan->paths, c.want) << c.name;
    auto applied = w.svc.ApplyIntents(w.ctx, plan->plan_id, "delete_add");
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().Message();
    // Queued as plain changes, in memory and in the stored queue alike.
    Service reloaded;
    // A second service with the same binding and cache path, which knows the queue just from the
    // file. Comparing both catches an apply that changes memory without storing it, or the
    // reverse.
    reloaded.BindWorkingCopy("repo1", w.wc.string());
    reloaded.setCachePath(w.cache.string());
    ServiceTestPeer(reloaded).loadCache();
    for (auto items : {ServiceTestPeer(w.svc).stagingSnapshot(), ServiceTestPeer(reloaded).stagingSnapshot()}) {
      ASSERT_TRUE(items.contains("x/b.txt")) << c.name;
      EXPECT_EQ(items["x/b.txt"]->Op, OpType::Added) << c.name;
      // The old path has to go with the decision: an addition that still named x/a.txt would not
      // be the plain change that was chosen.
      EXPECT_EQ(items["x/b.txt"]->OldRel, "") << c.name;
      // An origin that is not staged and one staged with another operation both count as not
      // removed, so the comparison covers the three cases.
      EXPECT_EQ(items.contains("x/a.txt") && items["x/a.txt"]->Op == OpType::Deleted, c.origin_removed) << c.name;
    }
  }
}

TEST_F(PlanFixture, AtMost128SelectedPaths) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  std::vector<watcher::Event> dels;
  // The limit counts additions and deletions together: one uncertain addition and 127 deletions,
  // gone/1000 to gone/1126, make exactly 128. One more, gone/extra, exceeds it.
  for (int i = 0; i < 127; ++i) dels.push_back(Ev("gone/" + std::to_string(1000 + i), OpType::Deleted));
  fs::create_directories(wc / "gone");
  Stage(dels);
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->paths.size(), 128u);
  Stage({Ev("gone/extra", OpType::Deleted)});
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "plan exceeds 128 paths");
  // The refused plan request left the earlier plan in place.
  Stage({Ev("gone/extra", OpType::Added)});
  // The text of the refusal shows that the old plan is still stored: a dropped plan would answer
  // "expired or unavailable". It does not apply because gone/extra has joined the queue since the
  // plan was made.
  auto applied = svc.ApplyIntents(ctx, plan->plan_id, "delete_add");
  EXPECT_EQ(base::ErrorText(applied), "files or pending operations changed; request a new plan");
}

TEST_F(PlanFixture, StatusAnswersThatRefuseAPlan) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Stage({Ev("old.txt", OpType::Deleted)});
  // Each row bends one part of the answer or the disk. The duplicate rows add new.txt as an
  // absolute path and old.txt as "./old.txt", so paths are compared after they are brought to one
  // form. One row puts old.txt back on disk while the status still says "missing": the disk is
  // checked too. The last row changes nothing and must give a plan, which shows that earlier
  // refusals leave no trace.
  struct Case {
    std::map<std::string, client::StatusEntry> overrides;
    std::vector<client::StatusEntry> extra;
    std::function<void()> prepare;
    std::string err;
  } cases[] = {
      {{{"new.txt", {"new.txt", "unversioned", "modified", false}}},
       {},
       nullptr,
       "property changes prevent intent resolution"},
      {{{"old.txt", {"old.txt", "missing", "conflicted", false}}},
       {},
       nullptr,
       "property changes prevent intent resolution"},
      {{}, {{(wc / "new.txt").string(), "unversioned", "none", false}}, nullptr, "duplicate SVN status path"},
      {{}, {{"./old.txt", "missing", "", false}}, nullptr, "duplicate SVN status path"},
      {{{"old.txt", {"old.txt", "normal", "none", false}}}, {}, nullptr, "deletion no longer missing: old.txt"},
      {{}, {}, [&] { WriteFile(wc / "old.txt", "back"); }, "deletion no longer missing: old.txt"},
      {{{"new.txt", {"new.txt", "added", "none", false}}},
       {},
       nullptr,
       "addition already scheduled or changed: new.txt"},
      {{{"new.txt", {"x/other.txt", "unversioned", "none", false}}},
       {},
       nullptr,
       "addition already scheduled or changed: new.txt"},
      {{},
       {},
       [&] {
         // The status callback goes on reporting new.txt as unversioned, so it is the inspection
         // of the path on disk that finds a folder in place of the file.
         fs::remove(wc / "new.txt");
         fs::create_directories(wc / "new.txt");
       },
       "intent is not a regular file"},
      {{}, {}, nullptr, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Restores the starting state before each row. remove_all is needed for new.txt because a row
    // may have left a folder there, over which the file could not be written.
    fs::remove_all(wc / "old.txt");
    fs::remove_all(wc / "new.txt");
    WriteFile(wc / "new.txt", "abc");
    overrides = c.overrides;
    extra = c.extra;
    if (c.prepare) c.prepare();
    EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), c.err) << i;
  }
  // Replaces the callback altogether. An error of the status read is passed on with its own text,
  // not turned into one of the plan's refusals.
  cli->status = [](const std::vector<std::string>&) -> base::Result<std::vector<client::StatusEntry>> {
    return base::Fail("svn status exploded");
  };
  EXPECT_EQ(base::ErrorText(svc.PlanIntents(ctx)), "svn status exploded");
}

// After a crash a staged deletion may already be scheduled (before its
// commit) or gone from the working copy's record (after it): the first is
// still a deletion to plan, the second leaves nothing to decide. Refusing
// either held the publication with no way out.
TEST_F(PlanFixture, DeletionsScheduledOrAlreadyCommittedDoNotRefuseThePlan) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Stage({Ev("old.txt", OpType::Deleted)});
  // The second row answers the question about old.txt with an entry for another path, so old.txt
  // itself has no status. For a deletion this means there is nothing left to remove, and the path
  // drops out of the plan. The same kind of answer for an addition is a refusal, as the table of
  // the test before shows.
  struct Case {
    std::string name;
    std::map<std::string, client::StatusEntry> overrides;
    std::vector<IntentPath> planned;
  } cases[] = {
      {"scheduled",
       {{"old.txt", {"old.txt", "deleted", "none", false}}},
       {{"new.txt", "add", 3, kAbcSha}, {"old.txt", "delete", 0, ""}}},
      {"gone from the record",
       {{"old.txt", {"elsewhere.txt", "normal", "none", false}}},
       {{"new.txt", "add", 3, kAbcSha}}},
  };
  for (const Case& c : cases) {
    overrides = c.overrides;
    auto plan = svc.PlanIntents(ctx);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Message();
    EXPECT_EQ(plan->paths, c.planned) << c.name;
  }
}

TEST_F(PlanFixture, ApplyTurnsUncertainAdditionsIntoMarkedAdditionsAndWritesTheReceipt) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Uncertain("sub/two.txt", "abc");
  Stage({Ev("old.txt", OpType::Deleted)});
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Kept to show that the apply raises the item's version by exactly one, which marks the item as
  // changed since it was last read.
  const uint64_t ver = Item("new.txt")->ver;
  // A part of a second is included on purpose: 22:13:20 plus 1500 ms is stored in accepted_at as
  // 22:13:21.5Z, with the fraction kept and no trailing zeros.
  clock->Advance(std::chrono::milliseconds(1500));
  auto applied = svc.ApplyIntents(ctx, plan->plan_id, "delete_add");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->plan_id, plan->plan_id);
  EXPECT_EQ(applied->state, "queued");
  for (const char* rel : {"new.txt", "sub/two.txt"}) {
    EXPECT_EQ(Item(rel)->Op, OpType::Added) << rel;
    EXPECT_EQ(Item(rel)->ResolutionID, plan->plan_id) << rel;
  }
  EXPECT_EQ(Item("new.txt")->ver, ver + 1);
  EXPECT_EQ(Item("old.txt")->Op, OpType::Deleted);
  // The deletion was already definite, so it gets no mark. The id of the plan goes to the items
  // whose operation the decision changed.
  EXPECT_EQ(Item("old.txt")->ResolutionID, "");

  const Value doc = Cache();
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The keys are collected in the order they are read and compared as a list, so their order is
  // part of the stored format. Once a receipt exists, the cache is this object and not the plain
  // array of entries.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "entries", "intent_receipts"}));
  EXPECT_EQ(doc["schema"], "tavrel.commit-cache/v2");
  ASSERT_EQ(doc["entries"].size(), 3u);
  // The entries are stored in path order, not in the order of staging, which was new.txt,
  // sub/two.txt, old.txt.
  EXPECT_EQ(doc["entries"][0]["rel"], "new.txt");
  EXPECT_EQ(doc["entries"][0]["op"], "added");
  EXPECT_EQ(doc["entries"][0]["resolution_id"], plan->plan_id);
  EXPECT_EQ(doc["entries"][1]["rel"], "old.txt");
  EXPECT_EQ(doc["entries"][1]["op"], "deleted");
  EXPECT_EQ(doc["entries"][2]["rel"], "sub/two.txt");
  ASSERT_EQ(doc["intent_receipts"].size(), 1u);
  const Value& r = doc["intent_receipts"][0];
  keys.clear();
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plan_id", "repo_id", "accepted_at", "fingerprint", "paths"}));
  EXPECT_EQ(r["plan_id"], plan->plan_id);
  EXPECT_EQ(r["repo_id"], "repo1");
  EXPECT_EQ(r["accepted_at"], "2023-11-14T22:13:21.5Z");
  // Just the form of the fingerprint is fixed here, 64 hex digits; its value is left open.
  EXPECT_TRUE(std::regex_match(r["fingerprint"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // The receipt repeats the planned paths with sizes and digests. A later sighting of the same
  // files is compared with them to tell whether the accepted decision still holds.
  EXPECT_EQ(
      r["paths"].dump(),
      std::string(R"([{"path":"new.txt","operation":"add","size":3,"sha256":")") + kAbcSha +
          R"("},{"path":"old.txt","operation":"delete"},{"path":"sub/two.txt","operation":"add","size":3,"sha256":")" +
          kAbcSha + R"("}])");

  // A repeated apply answers from the receipt, even long after the expiry.
  clock->Advance(std::chrono::hours(2));
  auto repeat = svc.ApplyIntents(ctx, plan->plan_id, "delete_add");
  ASSERT_TRUE(repeat) << repeat.error().Message();
  EXPECT_EQ(repeat->state, "queued");
  // Nothing uncertain left to plan.
  auto empty = svc.PlanIntents(ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->plan_id.empty());

  // The receipt survives a restart through the cache.
  Service restarted;
  // Same binding and cache path as the first service, but no plan in memory. What it can answer
  // about the earlier plan comes from the receipt that loadCache reads.
  restarted.RequireSVNMetadata = true;
  restarted.BindWorkingCopy("repo1", wc.string());
  restarted.setCachePath(cache.string());
  ServiceTestPeer(restarted).loadCache();
  restarted.Cli = cli;
  auto again = restarted.ApplyIntents(ctx, plan->plan_id, "delete_add");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->state, "queued");
  // A well-formed id without a receipt or a stored plan is refused, so the success above depends
  // on the id and not merely on some receipt being present.
  EXPECT_EQ(base::ErrorText(restarted.ApplyIntents(ctx, "3b241101-e2bb-4255-8caf-4136c566a962", "delete_add")),
            "intent plan expired or unavailable; request a new plan");
}

TEST_F(PlanFixture, ApplyRefusalsChangeNothing) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Stage({Ev("old.txt", OpType::Deleted)});
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Planning need not have written a cache yet. The placeholder stands for "no file", so a refusal
  // that creates the file is noticed just like one that alters it.
  const auto cache_before = fs::exists(cache) ? ReadFile(cache) : std::string("<none>");
  // The function before sets up one obstacle and after removes it, so each row starts from the
  // same state. The first row also passes a choice that is not supported: the release journal is
  // reported, hence it is checked before the choice. The edited file reads "abd", as long as
  // "abc", so its size alone cannot reveal the change.
  struct Case {
    std::string name;
    std::string plan_id;
    std::string choice;
    std::function<void()> before;
    std::function<void()> after;
    std::string err;
  } cases[] = {
      {"release journal first", plan->plan_id, "nonsense", [&] { WriteFile(StateDir(wc) / kFileReleaseJournal, "{}"); },
       [&] { fs::remove(StateDir(wc) / kFileReleaseJournal); }, "local file release recovery is pending"},
      {"recovery marker", plan->plan_id, "delete_add",
       [&] { WriteFile(StateDir(wc) / kWorkingCopyRecoveryMarker, "{}"); },
       [&] { fs::remove(StateDir(wc) / kWorkingCopyRecoveryMarker); },
       "unfinished local SVN operation is awaiting recovery"},
      {"other choice", plan->plan_id, "add_only", nullptr, nullptr, "unsupported intent decision"},
      {"choice case", plan->plan_id, "DELETE_ADD", nullptr, nullptr, "unsupported intent decision"},
      {"empty id", "", "delete_add", nullptr, nullptr, "unsupported intent decision"},
      {"other id", "3b241101-e2bb-4255-8caf-4136c566a962", "delete_add", nullptr, nullptr,
       "intent plan expired or unavailable; request a new plan"},
      {"file edited", plan->plan_id, "delete_add", [&] { WriteFile(wc / "new.txt", "abd"); },
       [&] { WriteFile(wc / "new.txt", "abc"); }, "files or pending operations changed; request a new plan"},
      {"deletion back", plan->plan_id, "delete_add", [&] { WriteFile(wc / "old.txt", "back"); },
       [&] { fs::remove(wc / "old.txt"); }, "deletion no longer missing: old.txt"},
      {"file gone", plan->plan_id, "delete_add", [&] { fs::remove(wc / "new.txt"); },
       [&] { WriteFile(wc / "new.txt", "abc"); }, "lstat"},
      {"no working copy", plan->plan_id, "delete_add", [&] { fs::rename(wc / ".svn", wc / ".svn-away"); },
       [&] { fs::rename(wc / ".svn-away", wc / ".svn"); }, "intent resolution unavailable"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    auto got = svc.ApplyIntents(ctx, c.plan_id, c.choice);
    // The obstacle is removed before the results are checked, so a failed check does not leave it
    // behind for the next row.
    if (c.after) c.after();
    if (c.err == "lstat") {
      ASSERT_FALSE(got) << c.name;
    } else {
      EXPECT_EQ(base::ErrorText(got), c.err) << c.name;
    }
    // Neither the queue in memory nor the stored one may move on a refusal; a half-applied
    // decision would leave the two telling different stories.
    EXPECT_EQ(Item("new.txt")->Op, OpType::RenameUncertain) << c.name;
    EXPECT_EQ(fs::exists(cache) ? ReadFile(cache) : std::string("<none>"), cache_before) << c.name;
  }
  // Every refusal left the plan in place: it still applies.
  auto applied = svc.ApplyIntents(ctx, plan->plan_id, "delete_add");
  ASSERT_TRUE(applied) << applied.error().Message();
}

TEST_F(PlanFixture, AnyTouchOfAStagedItemInvalidatesThePlan) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Stage({Ev("mod.txt", OpType::Modified)});
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  // Without this step the second event would carry the same time as the first, and nothing in the
  // item would differ.
  clock->Advance(std::chrono::seconds(1));
  Stage({Ev("mod.txt", OpType::Modified)});  // only its last sighting moves
  // The file mod.txt is not among the planned paths, yet its new sighting is enough: a plan is
  // bound to the state of the whole queue, not just to the items it selected.
  EXPECT_EQ(base::ErrorText(svc.ApplyIntents(ctx, plan->plan_id, "delete_add")),
            "files or pending operations changed; request a new plan");
  // The plan stays; a fresh plan applies.
  plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(svc.ApplyIntents(ctx, plan->plan_id, "delete_add"));
}

TEST_F(PlanFixture, PlansExpireAfterTenMinutes) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  // One second past the ten minutes. The service then takes a new plan request as usual, and the
  // second half tests the limit itself.
  clock->Advance(std::chrono::seconds(601));
  EXPECT_EQ(base::ErrorText(svc.ApplyIntents(ctx, plan->plan_id, "delete_add")),
            "intent plan expired or unavailable; request a new plan");
  plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  clock->Advance(std::chrono::seconds(600));
  EXPECT_TRUE(svc.ApplyIntents(ctx, plan->plan_id, "delete_add"));  // exactly at the expiry: still valid
}

TEST_F(PlanFixture, TheSixtyFifthReceiptDropsTheOldest) {
  svc.Cli = cli;
  std::vector<std::string> ids;
  // One accepted decision per round. Earlier files are plain additions by then, so each plan holds
  // just the newest file, and the numbers 100 to 164 keep the names in order.
  for (int i = 0; i < 65; ++i) {
    Uncertain("n" + std::to_string(100 + i) + ".txt", "content " + std::to_string(i));
    auto plan = svc.PlanIntents(ctx);
    ASSERT_TRUE(plan) << i << ": " << plan.error().Message();
    ASSERT_TRUE(svc.ApplyIntents(ctx, plan->plan_id, "delete_add")) << i;
    ids.push_back(plan->plan_id);
  }
  const Value doc = Cache();
  ASSERT_EQ(doc["intent_receipts"].size(), 64u);
  // Receipts are kept oldest first. After 65 rounds ids[0] is gone, so index 0 holds ids[1] and
  // index 63 holds ids[64].
  EXPECT_EQ(doc["intent_receipts"][0]["plan_id"], ids[1]);
  EXPECT_EQ(doc["intent_receipts"][63]["plan_id"], ids[64]);
  // The dropped plan is no longer answered from a receipt.
  EXPECT_EQ(base::ErrorText(svc.ApplyIntents(ctx, ids[0], "delete_add")),
            "intent plan expired or unavailable; request a new plan");
  // The oldest receipt that was kept still answers a repeated apply, so exactly one was dropped.
  EXPECT_TRUE(svc.ApplyIntents(ctx, ids[1], "delete_add"));
}

TEST_F(PlanFixture, ReplaysOfAnAcceptedDecisionStayPlainAdditions) {
  svc.Cli = cli;
  Uncertain("new.txt", "abc");
  Stage({Ev("old.txt", OpType::Deleted)});
  auto plan = svc.PlanIntents(ctx);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(svc.ApplyIntents(ctx, plan->plan_id, "delete_add"));

  // The same unchanged file reported again as uncertain.
  Stage({Ev("new.txt", OpType::RenameUncertain)});
  EXPECT_EQ(Item("new.txt")->Op, OpType::Added);
  EXPECT_EQ(Item("new.txt")->ResolutionID, plan->plan_id);

  // Events that do not repeat the decision: a verified identity, an old path.
  auto verified = Ev("new.txt", OpType::RenameUncertain);
  verified.IdentityVerified = true;
  // A copy of the item as accepted. The checks below ask acceptedIntentReplay directly and vary
  // one thing at a time against this fixed state.
  auto item = *Item("new.txt");
  EXPECT_FALSE(ServiceTestPeer(svc).acceptedIntentReplay(item, verified));
  EXPECT_FALSE(
      ServiceTestPeer(svc).acceptedIntentReplay(item, Ev("new.txt", OpType::RenameUncertain, "elsewhere.txt")));
  EXPECT_FALSE(ServiceTestPeer(svc).acceptedIntentReplay(item, Ev("new.txt", OpType::RenameUncertain, "", true)));
  // The plain repetition is accepted, which shows that the three refusals above come from the
  // identity, the old path and the folder flag.
  EXPECT_TRUE(ServiceTestPeer(svc).acceptedIntentReplay(item, Ev("new.txt", OpType::RenameUncertain)));
  // The deleted file reappearing breaks the receipt.
  WriteFile(wc / "old.txt", "back");
  EXPECT_FALSE(ServiceTestPeer(svc).acceptedIntentReplay(item, Ev("new.txt", OpType::RenameUncertain)));
  fs::remove(wc / "old.txt");
  // Another repository's receipt does not count.
  svc.BindWorkingCopy("repo2", wc.string());
  EXPECT_FALSE(ServiceTestPeer(svc).acceptedIntentReplay(item, Ev("new.txt", OpType::RenameUncertain)));
  // The first binding is restored because the rest of the test depends on the receipt of repo1.
  svc.BindWorkingCopy("repo1", wc.string());

  // Changed content: back to uncertain, the decision forgotten.
  WriteFile(wc / "new.txt", "abcd");
  Stage({Ev("new.txt", OpType::RenameUncertain)});
  EXPECT_EQ(Item("new.txt")->Op, OpType::RenameUncertain);
  EXPECT_EQ(Item("new.txt")->ResolutionID, "");
  // Even with the old content back, the item no longer carries the decision.
  WriteFile(wc / "new.txt", "abc");
  Stage({Ev("new.txt", OpType::RenameUncertain)});
  EXPECT_EQ(Item("new.txt")->Op, OpType::RenameUncertain);
}

TEST_F(PlanFixture, HoldIsJournaledOnChangeAndEveryFifteenMinutes) {
  LogCapture log;
  std::vector<std::string> errors;
  // Collects each journaled line, so the size of errors counts how often the hold was reported.
  svc.ErrSink = std::make_shared<errmap::Sink>(
      [&](std::string_view line) {
        errors.emplace_back(line);
        return base::Ok();
      },
      "commit:repo1");
  Uncertain("b.txt", "b");
  Uncertain("a.txt", "a");
  const std::string two =
      "ambiguous file intents: 2 paths; publication held; explicit resolution required; no delete/add fallback";
  // The times are passed to reportIntentHold directly, so the test moves through the quarter of an
  // hour without advancing the clock.
  auto t = clock->WallNow();
  base::Error held = ServiceTestPeer(svc).reportIntentHold(t);
  EXPECT_EQ(held.Message(), two);
  // The returned error carries two typed layers, an errcat::Fault with key and code and a
  // detail::recoveryFailure with the text. Callers look for one or the other with base::As, so
  // neither may be lost in wrapping.
  const errcat::Fault* f = base::As<errcat::Fault>(held);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Spec.Key.str(), "intent.ambiguous");
  EXPECT_EQ(f->Spec.Code.str(), "INTENT-1002");
  ASSERT_TRUE(f->Details);
  EXPECT_NE(base::As<detail::recoveryFailure>(held), nullptr);
  EXPECT_EQ(base::As<detail::recoveryFailure>(held)->detail, two);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(Occurrences(log.Text(), two), 1u) << log.Text();

  // One minute short of the interval: the hold is still returned as an error but not journaled
  // again. At exactly 15 minutes it is.
  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(14));
  EXPECT_EQ(errors.size(), 1u);
  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(15));
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(Occurrences(log.Text(), two), 2u) << log.Text();
  // The interval runs from the last journaled report, at 15 minutes, not from the start, so one
  // minute later stays silent.
  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(16));
  EXPECT_EQ(errors.size(), 2u);
  // A third path changes the hold, so it is journaled two minutes after the last report without
  // waiting for the interval.
  Uncertain("c.txt", "c");
  held = ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(17));
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_NE(held.Message().find("3 paths"), std::string::npos);
  // Cleared: the next hold is journaled at once.
  ServiceTestPeer(svc).clearIntentHold();
  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(18));
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_NE(errors.back().find("intent.ambiguous"), std::string::npos) << errors.back();
}

// The repository's status shows the hold as held publication from its first
// report on, not only after two failed attempts as other failures; its end
// leaves the publication held while repeated failures hold it too.
TEST_F(PlanFixture, HoldShowsHeldFromItsFirstReportUntilItEnds) {
  std::vector<bool> held;
  // Records the calls to the observer. It is told about changes only: the second report below,
  // with the hold already shown, adds nothing to the list.
  ObserverOf(svc).OnPublicationHeld = [&](bool h) { held.push_back(h); };
  Uncertain("a.txt", "a");
  const auto t = clock->WallNow();
  ServiceTestPeer(svc).reportIntentHold(t);
  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(1));
  EXPECT_EQ(held, (std::vector<bool>{true}));
  ServiceTestPeer(svc).setIntentHeld(false);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));

  ServiceTestPeer(svc).reportIntentHold(t + std::chrono::minutes(2));
  // Two failed attempts are enough to hold the publication by themselves. Ending the intent hold
  // now must not announce a release, so the list still ends in true.
  for (int i = 0; i < 2; ++i) ServiceTestPeer(svc).recordCommitFailure("commit attempt failed", base::Error::New("x"));
  ServiceTestPeer(svc).setIntentHeld(false);
  EXPECT_EQ(held, (std::vector<bool>{true, false, true}));
  // A successful publication ends the hold by failures, the last reason left, and just then the
  // observer hears false.
  ServiceTestPeer(svc).publicationSucceeded();
  EXPECT_EQ(held, (std::vector<bool>{true, false, true, false}));
}

TEST(IntentCache, EncodingsAndSchemaCheck) {
  std::vector<detail::cacheEntry> entries;
  std::vector<Value> receipts;
  // An empty err means the text decodes, and the counts are checked in that case alone. The plain
  // array is read as entries without receipts. In the object form an unknown key such as "x" is
  // ignored, while the schema must be present and match exactly, letter case included.
  struct Case {
    std::string text;
    std::string err;
    size_t entries;
    size_t receipts;
  } cases[] = {
      {"[]", "", 0, 0},
      {"  \n[]\n", "", 0, 0},
      {R"({"schema": "tavrel.commit-cache/v2", "entries": [], "intent_receipts": [{"plan_id": "p"}], "x": 1})", "", 0,
       1},
      {"\n {\"schema\": \"tavrel.commit-cache/v2\", \"entries\": [], \"intent_receipts\": []}", "", 0, 0},
      {R"({"schema": "tavrel.commit-cache/v1", "entries": [], "intent_receipts": []})",
       "unsupported commit cache schema", 0, 0},
      {R"({"entries": [], "intent_receipts": []})", "unsupported commit cache schema", 0, 0},
      {R"({"schema": "TAVREL.COMMIT-CACHE/V2", "entries": []})", "unsupported commit cache schema", 0, 0},
  };
  for (const auto& c : cases) {
    // The two lists are shared by all rows, so they are emptied first; what one row decoded must
    // not count for the next.
    entries.clear();
    receipts.clear();
    base::Status st = detail::DecodeCache(c.text, entries, receipts);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.err) << c.text;
    if (st) {
      EXPECT_EQ(entries.size(), c.entries) << c.text;
      EXPECT_EQ(receipts.size(), c.receipts) << c.text;
    }
  }
  // Without receipts the plain array; with them the object.
  detail::cacheEntry e;
  e.Rel = "b";
  e.Op = "added";
  detail::cacheEntry a = e;
  a.Rel = "a";
  // The entries are passed as b, a and come out as a, b: the encoder sorts by path, so the file
  // does not depend on the order of staging.
  const std::string plain = detail::EncodeCache({e, a}, {});
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), '[');
  auto v = base::json::Decode(plain);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0]["rel"], "a");
  const std::string with = detail::EncodeCache({e, a}, {Value::object({{"plan_id", "p"}})});
  // Searching backwards from position 0 tests for a prefix: the object has to begin with its
  // schema, indented by two spaces.
  EXPECT_EQ(with.rfind("{\n  \"schema\": \"tavrel.commit-cache/v2\",", 0), 0u) << with;
}

// A real repository and working copy holding docs/old.txt ("abc") and
// keep.txt, and a service bound to the copy with the real helper.
struct RealIntentWc {
  // Optional because the repository is created in Make, where a failure can be reported; a
  // constructor could not return one.
  std::optional<svntest::Repo> repo;
  fs::path wc;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  Service svc;

  // Whether the helper is built and the copy was made (failures reported).
  bool Make() {
    // A missing helper returns false without recording a failure, so the caller skips the test.
    // The other ways to return false record one, and GoogleTest then counts the test as failed
    // even if the caller skips.
    if (HelperPath().empty()) return false;
    auto made = svntest::Repo::Create();
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return false;
    repo.emplace(std::move(*made));
    EXPECT_TRUE(repo->Commit({{"docs/old.txt", "abc"}, {"keep.txt", "k"}}));
    wc = repo->dir() / "wc";
    EXPECT_TRUE(repo->Checkout(wc));
    // A fresh checkout has no .tavrel folders, so the ones for state and cache are made by hand.
    fs::create_directories(wc / ".tavrel" / "state");
    fs::create_directories(wc / ".tavrel" / "commit_cache");
    Bind(svc, wc / ".tavrel" / "commit_cache" / "cache.json");
    client::Options o;
    o.NativeSVNPath = HelperPath();
    svc.Cli = client::New(o);
    // Asks about the whole running test, not just this call. In a loop over cases, a check that
    // failed in an earlier round makes Make return false in the next.
    return !::testing::Test::HasFailure();
  }
  // Lets a second service share the clock, repository id and working copy while it keeps its queue
  // in another cache file. The client is left for the caller to set.
  void Bind(Service& s, const fs::path& cache) {
    s.Clock = clock;
    s.RequireSVNMetadata = true;
    s.BindWorkingCopy("repo1", wc.string());
    s.setCachePath(cache.string());
  }
};

// The road against a real working copy: Subversion itself reports the
// deletion missing and the addition unversioned.
TEST(IntentPlansReal, PlanAndApplyAgainstRealStatus) {
  RealIntentWc r;
  if (!r.Make()) GTEST_SKIP() << "tavrel-svn not built";
  const fs::path& wc = r.wc;
  // A plain rename on disk that Subversion is not told of, so it sees docs/old.txt as missing and
  // docs/new.txt as unversioned.
  fs::rename(wc / "docs" / "old.txt", wc / "docs" / "new.txt");
  ServiceTestPeer(r.svc).acceptEvents(r.ctx, {MakeEvent(wc.string(), "docs/new.txt", OpType::RenameUncertain),
                                              MakeEvent(wc.string(), "docs/old.txt", OpType::Deleted)});

  auto plan = r.svc.PlanIntents(r.ctx);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->paths.size(), 2u);
  EXPECT_EQ(plan->paths[0], (IntentPath{"docs/new.txt", "add", 3, kAbcSha}));
  EXPECT_EQ(plan->paths[1], (IntentPath{"docs/old.txt", "delete", 0, ""}));
  auto applied = r.svc.ApplyIntents(r.ctx, plan->plan_id, "delete_add");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->state, "queued");

  // Once scheduled, the addition is no longer the unversioned file planned.
  Service other;
  r.Bind(other, r.repo->dir() / "other-cache.json");
  ServiceTestPeer(other).acceptEvents(r.ctx, {MakeEvent(wc.string(), "docs/new.txt", OpType::RenameUncertain),
                                              MakeEvent(wc.string(), "docs/old.txt", OpType::Deleted)});
  other.Cli = r.svc.Cli;
  ASSERT_TRUE(r.repo->SvnOk({"add", (wc / "docs" / "new.txt").string()}));
  EXPECT_EQ(base::ErrorText(other.PlanIntents(r.ctx)), "addition already scheduled or changed: docs/new.txt");
  // Reverting an addition keeps the file on disk as unversioned, so new.txt can be planned again
  // and the next refusal comes from old.txt alone.
  ASSERT_TRUE(r.repo->SvnOk({"revert", (wc / "docs" / "new.txt").string()}));
  // A restored deletion is no longer missing.
  ASSERT_TRUE(r.repo->SvnOk({"revert", (wc / "docs" / "old.txt").string()}));
  EXPECT_EQ(base::ErrorText(other.PlanIntents(r.ctx)), "deletion no longer missing: docs/old.txt");
}

// A folder renamed while the daemon was down: its files are uncertain
// additions at the new place, the folder and its files deletions at the old.
// The folder's deletion is planned (with what was staged below it) beside
// the additions, not left to a decision no command offers; so is the
// deletion of a file whose folder went with it, however the queue learnt of
// the folder.
TEST(IntentPlansReal, ARenamedFolderIsPlannedAsItsDeletionAndItsFilesAdditions) {
  struct Case {
    std::string name;
    // The flag is passed on as the folder mark of the event. The middle case leaves it unset for
    // docs and expects the same plan, so the outcome must not depend on it.
    std::vector<std::pair<std::string, bool>> deletions;  // path, known as a folder
    std::vector<IntentPath> planned;
  };
  // Moving the folder does not change the content, so the file has the size and digest of the
  // docs/old.txt that was committed.
  const IntentPath added{"papers/old.txt", "add", 3, kAbcSha};
  // Where docs itself is staged, its deletion covers docs/old.txt, which is not listed again. In
  // the last case just the file is staged: its own deletion is planned although its folder is gone
  // too.
  const Case cases[] = {
      {"the folder and its file", {{"docs", true}, {"docs/old.txt", false}}, {{"docs", "delete", 0, ""}, added}},
      {"the folder not known as one", {{"docs", false}, {"docs/old.txt", false}}, {{"docs", "delete", 0, ""}, added}},
      {"the file alone", {{"docs/old.txt", false}}, {{"docs/old.txt", "delete", 0, ""}, added}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, because the rename and the accepted plan of one case would
    // change the starting point of the next.
    RealIntentWc r;
    if (!r.Make()) GTEST_SKIP() << "tavrel-svn not built";
    const fs::path& wc = r.wc;
    fs::rename(wc / "docs", wc / "papers");
    std::vector<watcher::Event> events = {MakeEvent(wc.string(), "papers/old.txt", OpType::RenameUncertain)};
    for (const auto& [rel, dir] : c.deletions) events.push_back(MakeEvent(wc.string(), rel, OpType::Deleted, "", dir));
    ServiceTestPeer(r.svc).acceptEvents(r.ctx, events);

    auto plan = r.svc.PlanIntents(r.ctx);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->paths, c.planned);
    auto applied = r.svc.ApplyIntents(r.ctx, plan->plan_id, "delete_add");
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_EQ(applied->state, "queued");
  }
}

// An uncertain addition whose file went since (deleted by itself or with its
// folder) cannot be hashed, and nothing of it was ever scheduled: the plan
// holds its path's deletion instead of refusing, and the apply queues that
// deletion, which the attempt drops, having nothing to publish of it.
TEST(IntentPlansReal, AnUncertainAdditionGoneSinceIsPlannedAsItsDeletion) {
  struct Case {
    std::string name;
    std::string uncertain;
    fs::path gone;  // relative to the working copy
    std::vector<IntentPath> planned;
  };
  const IntentPath old{"docs/old.txt", "delete", 0, ""};
  // The expected lists follow the path order, so the place of the old deletion varies:
  // docs/new.txt sorts before docs/old.txt, fresh/new.txt after it.
  const Case cases[] = {
      {"the file deleted", "docs/new.txt", "docs/new.txt", {{"docs/new.txt", "delete", 0, ""}, old}},
      {"its folder deleted", "fresh/new.txt", "fresh", {old, {"fresh/new.txt", "delete", 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealIntentWc r;
    if (!r.Make()) GTEST_SKIP() << "tavrel-svn not built";
    const fs::path& wc = r.wc;
    // Creates the folder "fresh" for the second case; for the first, docs is there already and
    // nothing happens.
    fs::create_directories((wc / c.uncertain).parent_path());
    fs::rename(wc / "docs" / "old.txt", wc / c.uncertain);
    ServiceTestPeer(r.svc).acceptEvents(r.ctx, {MakeEvent(wc.string(), c.uncertain, OpType::RenameUncertain),
                                                MakeEvent(wc.string(), "docs/old.txt", OpType::Deleted)});
    // Removed after staging, so the queue still holds an uncertain addition whose file is gone,
    // which is the state under test.
    fs::remove_all(wc / c.gone);

    auto plan = r.svc.PlanIntents(r.ctx);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->paths, c.planned);
    auto applied = r.svc.ApplyIntents(r.ctx, plan->plan_id, "delete_add");
    ASSERT_TRUE(applied) << applied.error().Message();
    auto items = ServiceTestPeer(r.svc).stagingSnapshot();
    ASSERT_TRUE(items.contains(c.uncertain));
    // The decision changed this item from uncertain to deleted, so it carries the id of the plan,
    // unlike a deletion that was staged as one from the start.
    EXPECT_EQ(items.at(c.uncertain)->Op, OpType::Deleted);
    EXPECT_EQ(items.at(c.uncertain)->ResolutionID, plan->plan_id);
    // Nothing is left to decide: the hold is gone.
    auto after = r.svc.PlanIntents(r.ctx);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->plan_id.empty());
  }
}

}  // namespace
}  // namespace tavrel::commit
