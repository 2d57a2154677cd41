#include "internal/syncharness/agitator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/portablepath/portablepath.hpp"

namespace tavrel::syncharness {
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

std::string Whole(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) out += s.Describe() + "|" + s.content + "|" + s.other_content + "\n";
  return out;
}

// A seed is its plan: the same seed and configuration give the same steps,
// bytes and all; another seed gives others. The kills are as many as asked
// for, every kind of step occurs in a long plan, and no path is made twice.
TEST(Agitator, TheSeedIsThePlan) {
  const AgitatorConfig config{.copies = 2, .ops = 400, .kills = 7};
  const std::vector<Step> a = PlanSteps(91, config);
  EXPECT_EQ(Whole(a), Whole(PlanSteps(91, config)));
  EXPECT_NE(Whole(a), Whole(PlanSteps(92, config)));
  ASSERT_EQ(a.size(), 407u);
  std::map<StepKind, int> kinds;
  std::set<std::string> made;
  for (const Step& s : a) {
    ++kinds[s.kind];
    const bool made_here = s.kind == StepKind::kCreate || s.kind == StepKind::kNewFolder ||
                           s.kind == StepKind::kUnportable || s.kind == StepKind::kLarge;
    const std::string target = made_here ? s.path : s.to;
    if (!target.empty()) {
      EXPECT_TRUE(made.insert(target).second) << "made twice: " << s.Describe();
    }
    if (s.kind == StepKind::kTwin) {
      EXPECT_NE(s.copy, s.other);
      EXPECT_TRUE(Inside(s.path, kSharedArea)) << s.Describe();
      EXPECT_NE(s.content, s.other_content);
    }
    if (s.kind == StepKind::kGuarded) {
      EXPECT_EQ(s.path, kGuardedFile);
      EXPECT_FALSE(s.content.empty());
    } else if (s.copy >= 0 && s.kind != StepKind::kKill && s.kind != StepKind::kTwin && s.kind != StepKind::kModify) {
      EXPECT_TRUE(Inside(s.path, AreaOf(s.copy))) << "outside its area: " << s.Describe();
    }
  }
  EXPECT_EQ(kinds[StepKind::kKill], 7);
  for (StepKind k :
       {StepKind::kCreate,        StepKind::kModify,       StepKind::kTruncate,   StepKind::kAppend,
        StepKind::kDelete,        StepKind::kRename,       StepKind::kMove,       StepKind::kNewFolder,
        StepKind::kDeleteFolder,  StepKind::kRenameFolder, StepKind::kTwin,       StepKind::kOutsidePut,
        StepKind::kOutsideDelete, StepKind::kPause,        StepKind::kCaseRename, StepKind::kCaseFolder,
        StepKind::kUnportable,    StepKind::kLarge,        StepKind::kGuarded,    StepKind::kReplaceKind}) {
    EXPECT_GT(kinds[k], 0) << StepKindName(k);
  }
  // The log line replays: it names the seed and the configuration.
  EXPECT_NE(DescribePlan(91, config, a).find("seed=91 copies=2 ops=400 kills=7"), std::string::npos);
}

// A run of several rounds goes on where the last round left off: the first
// round is the seed's plan, the step numbers run on without a gap, each
// round has its kills, and no path is made twice in the whole run.
TEST(Agitator, RoundsGoOnWhereTheLastLeftOff) {
  const AgitatorConfig config{.copies = 3, .ops = 60, .kills = 2};
  Plan plan(5, config);
  std::vector<Step> all = plan.NextRound();
  EXPECT_EQ(Whole(all), Whole(PlanSteps(5, config)));
  for (int round = 1; round < 6; ++round) {
    const std::vector<Step> next = plan.NextRound();
    ASSERT_EQ(next.size(), 62u);
    EXPECT_EQ(next.front().index, round * 62);
    EXPECT_EQ(std::count_if(next.begin(), next.end(), [](const Step& s) { return s.kind == StepKind::kKill; }), 2);
    all.insert(all.end(), next.begin(), next.end());
  }
  std::set<std::string> made;
  for (size_t i = 0; i < all.size(); ++i) {
    const Step& s = all[i];
    EXPECT_EQ(s.index, static_cast<int>(i));
    const bool made_here = s.kind == StepKind::kCreate || s.kind == StepKind::kNewFolder ||
                           s.kind == StepKind::kUnportable || s.kind == StepKind::kLarge;
    const std::string target = made_here ? s.path : s.to;
    if (!target.empty()) {
      EXPECT_TRUE(made.insert(target).second) << "made twice: " << s.Describe();
    }
  }
}

bool Placed(StepKind k) {
  return k == StepKind::kKill || k == StepKind::kServerKill || k == StepKind::kServerStop ||
         k == StepKind::kHelperKill || k == StepKind::kHelperStop || k == StepKind::kDiskFull ||
         k == StepKind::kDiskFree;
}

// The faults are placed as kills are: as many of each as asked for, one to
// a step and never on the first (a daemon has work before anything breaks),
// a helper's on a copy's daemon and the server's on none, at the same steps
// for the same seed. The kills are drawn first: they stand at the steps
// where a plan of as many steps without faults has them.
TEST(Agitator, FaultsArePlacedByCount) {
  AgitatorConfig config{.copies = 2, .ops = 30, .kills = 2};
  config.faults = Faults{.server_kill = 2, .server_stop = 1, .helper_kill = 3, .helper_stop = 1};
  const std::vector<Step> a = PlanSteps(7, config);
  EXPECT_EQ(Whole(a), Whole(PlanSteps(7, config)));
  ASSERT_EQ(a.size(), 39u);
  std::map<StepKind, int> kinds;
  for (size_t i = 0; i < a.size(); ++i) {
    const Step& s = a[i];
    EXPECT_EQ(s.index, static_cast<int>(i));
    ++kinds[s.kind];
    if (i == 0) {
      EXPECT_FALSE(Placed(s.kind)) << s.Describe();
    }
    if (s.kind == StepKind::kHelperKill || s.kind == StepKind::kHelperStop || s.kind == StepKind::kKill) {
      EXPECT_TRUE(s.copy == 0 || s.copy == 1) << s.Describe();
    }
    if (s.kind == StepKind::kServerKill || s.kind == StepKind::kServerStop) {
      EXPECT_EQ(s.copy, -1) << s.Describe();
    }
    if (Placed(s.kind)) {
      EXPECT_TRUE(s.path.empty() && s.content.empty()) << s.Describe();
    }
  }
  EXPECT_EQ(kinds[StepKind::kKill], 2);
  EXPECT_EQ(kinds[StepKind::kServerKill], 2);
  EXPECT_EQ(kinds[StepKind::kServerStop], 1);
  EXPECT_EQ(kinds[StepKind::kHelperKill], 3);
  EXPECT_EQ(kinds[StepKind::kHelperStop], 1);
  EXPECT_NE(DescribePlan(7, config, a).find("faults: server_kill=2 server_stop=1 helper_kill=3 helper_stop=1"),
            std::string::npos);

  const std::vector<Step> plain = PlanSteps(7, AgitatorConfig{.copies = 2, .ops = 37, .kills = 2});
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].kind == StepKind::kKill, plain[i].kind == StepKind::kKill) << i;

  // A full disk is a window of one to six steps, freed on the copy it
  // filled; windows never overlap, and inside one the full copy's user
  // writes nothing. One copy alone has nowhere else to write: no full disk.
  AgitatorConfig disks{.copies = 2, .ops = 200, .kills = 3, .weights = {}};
  disks.faults = Faults{.helper_kill = 2, .full_disk = 6};
  int full = -1, windows = 0, from = 0;
  for (const Step& s : PlanSteps(11, disks)) {
    if (s.kind == StepKind::kDiskFull) {
      EXPECT_EQ(full, -1) << "overlapping: " << s.Describe();
      full = s.copy;
      from = s.index;
      ++windows;
    } else if (s.kind == StepKind::kDiskFree) {
      EXPECT_EQ(s.copy, full) << s.Describe();
      EXPECT_LE(s.index - from, 6) << s.Describe();
      full = -1;
    } else if (full >= 0) {
      EXPECT_FALSE(!Placed(s.kind) && (s.copy == full || s.other == full)) << "writes the full copy: " << s.Describe();
    }
  }
  EXPECT_EQ(full, -1);
  EXPECT_EQ(windows, 6);
  disks.copies = 1;
  for (const Step& s : PlanSteps(11, disks)) EXPECT_NE(s.kind, StepKind::kDiskFull) << s.Describe();

  // A plan too short for all it is asked to place places one to a step
  // after the first, and its first step is still work.
  AgitatorConfig tight{.copies = 2, .ops = 0, .kills = 1};
  tight.faults = Faults{.server_kill = 1, .server_stop = 1, .helper_kill = 1, .helper_stop = 1};
  const std::vector<Step> t = PlanSteps(3, tight);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_FALSE(Placed(t[0].kind)) << t[0].Describe();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_TRUE(Placed(t[i].kind)) << t[i].Describe();
}

// After a rebuild the copy holds the server's tree and the user's files lie
// aside: Restore puts the user's area back as they left it, the bytes they
// wrote, the folders they made and nothing else, and leaves other areas be.
TEST(Agitator, RestorePutsTheAreaBackAsTheUserLeftIt) {
  TempDir dir;
  const fs::path tmp = dir / "copy";
  const uint64_t seed = 23;
  const AgitatorConfig config{.copies = 2, .ops = 80, .kills = 0};
  const auto first = FirstTree(seed, config.copies);
  Writes writes(config.copies, first);
  for (const auto& [path, content] : first) WriteFile(tmp / path, content);
  for (const Step& s : PlanSteps(seed, config)) {
    // The lock-required file is another repository's.
    if (s.copy == 0 && s.other < 0 && s.kind != StepKind::kGuarded) {
      ASSERT_TRUE(writes.Apply(s, 0, tmp)) << s.Describe();
    }
  }
  // What a rebuild leaves: the first tree's area again, plus a stray file
  // and folder of the server's.
  fs::remove_all(tmp / AreaOf(0));
  for (const auto& [path, content] : first) {
    if (Inside(path, AreaOf(0))) WriteFile(tmp / path, "server's " + content);
  }
  WriteFile(tmp / AreaOf(0) / "stray" / "deep.txt", "not the user's");
  WriteFile(tmp / AreaOf(1) / "start.txt", "another area");

  ASSERT_TRUE(writes.Restore(0, tmp));
  auto tree = ReadCopy(tmp);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  HeadTree area;
  for (const auto& [path, digest] : tree->files) {
    // Under a refused name the user's file is back too, with its bytes.
    if (auto refused = writes.refused(0).files().find(path); refused != writes.refused(0).files().end()) {
      EXPECT_EQ(digest, base::Sha256Hex(refused->second)) << path;
      continue;
    }
    if (Inside(path, AreaOf(0))) area.files[path] = digest;
  }
  for (const auto& [path, content] : writes.refused(0).files()) EXPECT_TRUE(tree->files.contains(path)) << path;
  for (const std::string& f : tree->folders) {
    if (f == AreaOf(0) || Inside(f, AreaOf(0))) area.folders.insert(f);
  }
  EXPECT_TRUE(CompareHead(writes.of(0).Within(AreaOf(0)), area).Matches(true))
      << CompareHead(writes.of(0).Within(AreaOf(0)), area).Describe();
  EXPECT_EQ(ReadFile(tmp / AreaOf(1) / "start.txt"), "another area");
}

// The whole copy put back after a rebuild: the user's files and folders as
// the model holds them, the server's strays gone, and the working copy's and
// the daemon's own entries (control folders, the kept files, the
// decoration) left as they are.
TEST(Agitator, PutBackOfTheWholeCopyLeavesTheCopysOwnEntries) {
  TempDir dir;
  const fs::path tmp = dir / "copy";
  Model own;
  own.Seed({{"a/kept.txt", "the user's"}, {"top.txt", "top"}});
  own.Record({.kind = OpKind::kNewFolder, .path = "empty"});
  WriteFile(tmp / "a" / "kept.txt", "the server's");
  WriteFile(tmp / "stray" / "deep.txt", "not the user's");
  WriteFile(tmp / "stray.txt", "not the user's");
  WriteFile(tmp / ".svn" / "wc.db", "metadata");
  WriteFile(tmp / ".tavrel" / "state" / "manifest.json", "{}");
  WriteFile(tmp / "desktop.ini", "decoration");
  const fs::path kept = tmp / std::string(kConflictFolder) / "conflicted-copy-x" / "a" / "kept.txt";
  WriteFile(kept, "the user's");

  ASSERT_TRUE(PutBack(own, tmp, ""));
  EXPECT_EQ(ReadFile(tmp / "a" / "kept.txt"), "the user's");
  EXPECT_EQ(ReadFile(tmp / "top.txt"), "top");
  EXPECT_TRUE(fs::is_directory(tmp / "empty"));
  EXPECT_FALSE(fs::exists(tmp / "stray"));
  EXPECT_FALSE(fs::exists(tmp / "stray.txt"));
  for (const fs::path& p :
       {tmp / ".svn" / "wc.db", tmp / ".tavrel" / "state" / "manifest.json", tmp / "desktop.ini", kept}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
}

// A weight of zero never draws its kind: with creations alone the plan is
// creations and its kills.
TEST(Agitator, WeightsChooseTheKinds) {
  AgitatorConfig config{.copies = 3, .ops = 60, .kills = 2, .weights = {}};
  config.weights = Weights{.create = 1,
                           .modify = 0,
                           .truncate = 0,
                           .append = 0,
                           .remove = 0,
                           .rename = 0,
                           .move = 0,
                           .new_folder = 0,
                           .delete_folder = 0,
                           .rename_folder = 0,
                           .twin = 0,
                           .outside = 0,
                           .pause = 0,
                           .case_rename = 0,
                           .case_folder = 0,
                           .unportable = 0,
                           .large = 0,
                           .guarded = 0,
                           .replace_kind = 0};
  std::set<int> copies;
  for (const Step& s : PlanSteps(5, config)) {
    EXPECT_TRUE(s.kind == StepKind::kCreate || s.kind == StepKind::kKill) << s.Describe();
    copies.insert(s.copy);
  }
  EXPECT_EQ(copies, (std::set<int>{0, 1, 2}));

  // Without twins and shared picks, the shared files are nobody's to write.
  const Weights alone{.twin = 0, .shared = 0};
  int outside = 0;
  for (const Step& s : PlanSteps(5, AgitatorConfig{.copies = 2, .ops = 300, .kills = 0, .weights = alone})) {
    EXPECT_FALSE(Inside(s.path, kSharedArea) || Inside(s.to, kSharedArea)) << s.Describe();
    outside += s.kind == StepKind::kOutsidePut ? 1 : 0;
  }
  EXPECT_GT(outside, 0);
}

// Every step of a plan can be made on disk when no process interferes: each
// copy, started from the first tree, ends as its writes say.
TEST(Agitator, APlanAppliesToCopiesLeftAlone) {
  TempDir tmp;
  const uint64_t seed = 17;
  const AgitatorConfig config{.copies = 2, .ops = 150, .kills = 0};
  const auto first = FirstTree(seed, config.copies);
  Writes writes(config.copies, first);
  for (int c = 0; c < config.copies; ++c) {
    for (const auto& [path, content] : first) WriteFile(tmp / AreaOf(c) / path, content);
  }
  for (const Step& s : PlanSteps(seed, config)) {
    for (int c : {s.copy, s.other}) {
      if (c < 0 || s.kind == StepKind::kKill || s.kind == StepKind::kGuarded) continue;
      ASSERT_TRUE(writes.Apply(s, c, tmp / AreaOf(c))) << s.Describe();
    }
  }
  for (int c = 0; c < config.copies; ++c) {
    auto tree = ReadCopy(tmp / AreaOf(c));
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    for (const auto& [path, content] : writes.of(c).files()) {
      EXPECT_EQ(tree->files[path], base::Sha256Hex(content)) << path;
    }
    // And nothing else in the copy's own area, the refused names aside.
    EXPECT_TRUE(SetRefusedAside(writes, c, *tree, HeadTree{}).empty());
    for (const auto& [path, digest] : tree->files) {
      if (Inside(path, AreaOf(c))) {
        EXPECT_TRUE(writes.of(c).files().contains(path)) << path;
      }
    }
    for (const std::string& f : tree->folders) {
      if (Inside(f, AreaOf(c))) {
        EXPECT_TRUE(writes.of(c).folders().contains(f)) << f;
      }
    }
  }
}

// The bytes a user wrote count as kept at the head under their path, in any
// revision's text, or in a conflict copy; anywhere else, even one byte off,
// they are lost.
TEST(Agitator, LostBytesAreFound) {
  TempDir tmp;
  Writes writes(2, {});
  WriteFile(tmp / "c1/a.txt", "what the user wrote\n");
  Step s{.index = 1, .kind = StepKind::kModify, .copy = 1, .path = "c1/a.txt", .content = "what the user wrote\n"};
  ASSERT_TRUE(writes.Apply(s, 1, tmp.path()));
  const std::string digest = base::Sha256Hex("what the user wrote\n");

  HeadTree head;
  head.files["c1/a.txt"] = digest;
  EXPECT_TRUE(FindLost(writes, head, {}, {}).empty());
  HeadTree elsewhere;
  elsewhere.files["c1/b.txt"] = digest;  // the same bytes under another path are not its file at the head
  EXPECT_EQ(FindLost(writes, elsewhere, {}, {}).size(), 1u);
  EXPECT_TRUE(FindLost(writes, elsewhere, {digest}, {}).empty());
  EXPECT_TRUE(FindLost(writes, elsewhere, {}, {digest}).empty());
  HeadTree off;
  off.files["c1/a.txt"] = base::Sha256Hex("what the user wrote\n\n");
  const std::vector<std::string> lost = FindLost(writes, off, {base::Sha256Hex("what the user wrote")}, {});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("copy 1 c1/a.txt"), std::string::npos) << lost[0];
}

// A selection names steps by the plan's numbers; what it names it names
// again in ranges.
TEST(Agitator, ASelectionNamesStepsByTheirNumbers) {
  const std::vector<Step> steps = PlanSteps(3, AgitatorConfig{.copies = 2, .ops = 20, .kills = 2});
  struct Case {
    std::string selection;
    std::vector<int> want;  // empty: refused
  };
  const Case cases[] = {
      {"0-2,5,19-", {0, 1, 2, 5, 19, 20, 21}}, {"7", {7}}, {"3-3", {3}}, {"x", {}}, {"4-2", {}}, {"1,", {}},
  };
  for (const Case& c : cases) {
    auto got = SelectSteps(steps, c.selection);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.selection;
      continue;
    }
    ASSERT_TRUE(got) << c.selection << ": " << got.error().Message();
    std::vector<int> indices;
    for (const Step& s : *got) indices.push_back(s.index);
    EXPECT_EQ(indices, c.want) << c.selection;
    auto again = SelectSteps(steps, SelectionOf(indices));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), got->size()) << SelectionOf(indices);
  }
  EXPECT_EQ(SelectSteps(steps, "")->size(), steps.size());
  EXPECT_EQ(SelectionOf({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
}

// Shrinking keeps only what the failure needs, whatever else there was,
// and asks fewer times than it would trying every subset.
TEST(Agitator, ShrinkingKeepsWhatTheFailureNeeds) {
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 0);
  int asked = 0;
  auto fails = [&](const std::vector<int>& kept) {
    ++asked;
    return std::ranges::find(kept, 7) != kept.end() && std::ranges::find(kept, 31) != kept.end();
  };
  EXPECT_EQ(Shrink(all, fails, std::chrono::steady_clock::now() + std::chrono::minutes(1)), (std::vector<int>{7, 31}));
  EXPECT_LT(asked, 200);
  // Out of time, it answers what it has.
  EXPECT_EQ(Shrink(all, fails, std::chrono::steady_clock::now()), all);
}

// A dump of a real repository carries every text each revision stored, the
// overwritten ones too; a text never committed is not among them.
TEST(Agitator, RevisionTextsOfARealRepository) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  ASSERT_THAT(RunTool({"svnadmin", "create", repo.string()}), IsOk());
  const std::string url = "file://" + repo.string();
  WriteFile(tmp / "one", "first text\n");
  ASSERT_THAT(RunTool({"svnmucc", "-m", "one", "mkdir", url + "/d", "put", (tmp / "one").string(), url + "/d/x.txt"}),
              IsOk());
  WriteFile(tmp / "two", std::string(70000, 'z') + "second\n");
  ASSERT_THAT(RunTool({"svnmucc", "-m", "two", "put", (tmp / "two").string(), url + "/d/x.txt", "propset", "k", "v",
                       url + "/d/x.txt"}),
              IsOk());
  auto texts = RevisionTexts(repo);
  ASSERT_TRUE(texts.has_value()) << texts.error().Message();
  EXPECT_TRUE(texts->contains(base::Sha256Hex("first text\n")));
  EXPECT_TRUE(texts->contains(base::Sha256Hex(std::string(70000, 'z') + "second\n")));
  EXPECT_FALSE(texts->contains(base::Sha256Hex("never committed\n")));
}

// Two copies' trees: the same tree has no difference; a byte changed, a
// file or an empty folder on one side only are each named, and the control
// folders and the conflict folder are not the user's tree.
TEST(Agitator, DivergedTreesAreNamed) {
  TempDir tmp;
  for (const char* c : {"a", "b"}) {
    WriteFile(tmp / c / "x/y.txt", "same\n");
    WriteFile(tmp / c / ".svn/wc.db", c);
    WriteFile(tmp / c / ".tavrel/state/manifest.json", c);
  }
  WriteFile(tmp / "a/!kolizje/2026.01.01@10.00/x/y.txt", "kept aside\n");
  auto a = ReadCopy(tmp / "a");
  auto b = ReadCopy(tmp / "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(TreeDiff(*a, *b, "a", "b").empty()) << TreeDiff(*a, *b, "a", "b").front();

  WriteFile(tmp / "b/x/y.txt", "samf\n");
  WriteFile(tmp / "a/only.txt", "only here\n");
  fs::create_directories(tmp / "b/empty");
  a = ReadCopy(tmp / "a");
  b = ReadCopy(tmp / "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(TreeDiff(*a, *b, "a", "b"),
            (std::vector<std::string>{"only in a: only.txt", "bytes differ: x/y.txt", "only in b: empty/"}));

  auto kept = ConflictCopies(tmp / "a");
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(*kept, (std::set<std::string>{base::Sha256Hex("kept aside\n")}));
}

// Nothing twice: an identifier on two revisions is doubled; a revision with
// none is the daemon's fault unless the outside client made it.
TEST(Agitator, DoubledCommitIdentifiersAreFound) {
  auto rev = [](int64_t n, std::string id, bool outside = false) {
    LogEntry e;
    e.revision = n;
    if (!id.empty()) e.revprops[kCommitIDProperty] = std::move(id);
    if (outside) e.revprops[kOutsideProperty] = "step 4";
    return e;
  };
  EXPECT_TRUE(CheckTwice({rev(2, "id-a"), rev(3, "", true), rev(4, "id-b")}).Clean());
  const TwiceFindings f = CheckTwice({rev(2, "id-a"), rev(3, ""), rev(5, "id-a")});
  EXPECT_EQ(f.doubled_ids, (std::map<std::string, std::vector<int64_t>>{{"id-a", {2, 5}}}));
  EXPECT_EQ(f.unidentified, (std::vector<int64_t>{3}));
  EXPECT_NE(f.Describe().find("id-a on r2 r5"), std::string::npos) << f.Describe();
}

// The work the portable-name rules bear on, made on disk: a case-only
// rename keeps its folder and changes letter case alone; the user's own
// files never differ only by case, so that on Linux a case-only rename is a
// plain rename; and every file made under a refused name is in its copy at
// the end under a name the rules refuse (the sibling a case collision needs
// still beside it), however the folders holding them were renamed or
// deleted meanwhile.
TEST(Agitator, RefusedNamesStayRefusedAndCaseRenamesChangeOnlyCase) {
  TempDir tmp;
  const uint64_t seed = 23;
  const Weights w{.create = 2,
                  .modify = 1,
                  .truncate = 0,
                  .append = 0,
                  .remove = 2,
                  .rename = 1,
                  .move = 2,
                  .new_folder = 3,
                  .delete_folder = 2,
                  .rename_folder = 2,
                  .twin = 0,
                  .outside = 0,
                  .pause = 0,
                  .shared = 0,
                  .case_rename = 3,
                  .case_folder = 3,
                  .unportable = 4,
                  .large = 0,
                  .guarded = 0};
  const AgitatorConfig config{.copies = 2, .ops = 300, .kills = 0, .weights = w};
  const auto first = FirstTree(seed, config.copies);
  Writes writes(config.copies, first);
  for (int c = 0; c < config.copies; ++c) {
    for (const auto& [path, content] : first) WriteFile(tmp / AreaOf(c) / path, content);
  }
  int collisions = 0, segments = 0, case_renames = 0;
  for (const Step& s : PlanSteps(seed, config)) {
    if (s.kind == StepKind::kCaseRename || s.kind == StepKind::kCaseFolder) {
      ++case_renames;
      EXPECT_EQ(ParentOf(s.path), ParentOf(s.to)) << s.Describe();
      EXPECT_NE(s.path, s.to);
      EXPECT_EQ(portablepath::CollisionKey(s.path), portablepath::CollisionKey(s.to)) << s.Describe();
    }
    if (s.kind == StepKind::kUnportable) {
      const std::string name = s.path.substr(ParentOf(s.path).size() + 1);
      ++(portablepath::SegmentProblem(name) ? segments : collisions);
    }
    ASSERT_TRUE(writes.Apply(s, s.copy, tmp / AreaOf(s.copy))) << s.Describe();
  }
  EXPECT_GT(case_renames, 0);
  EXPECT_GT(collisions, 0);
  EXPECT_GT(segments, 0);
  for (int c = 0; c < config.copies; ++c) {
    auto tree = ReadCopy(tmp / AreaOf(c));
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    const HeadTree whole = *tree;
    EXPECT_TRUE(SetRefusedAside(writes, c, *tree, HeadTree{}).empty());
    EXPECT_EQ(UnportableAtHead(*tree), std::vector<std::string>{}) << "copy " << c;
    EXPECT_FALSE(writes.refused(c).files().empty());
    for (const auto& [path, content] : writes.refused(c).files()) {
      EXPECT_FALSE(writes.of(c).files().contains(path)) << path;
      const std::string parent = ParentOf(path);
      const std::string name = path.substr(parent.size() + 1);
      if (portablepath::SegmentProblem(name)) continue;
      bool sibling = false;
      for (const auto& [other, digest] : whole.files) {
        sibling = sibling || (other != path && ParentOf(other) == parent &&
                              portablepath::CollisionKey(other) == portablepath::CollisionKey(path) &&
                              writes.of(c).files().contains(other));
      }
      EXPECT_TRUE(sibling) << "refused for nothing: " << path;
    }
  }
}

// The refusals aside: a refused file that the copy keeps as written and the
// head lacks is no finding and leaves the copy's tree, wherever a folder
// rename took it; missing, other bytes or at the head, it is named. Each
// name of a head that the rules refuse is named too.
TEST(Agitator, RefusalsAsideAndUnportableHeadsAreNamed) {
  TempDir tmp;
  Writes writes(1, {});
  for (const Step& s : {
           Step{.index = 1, .kind = StepKind::kNewFolder, .copy = 0, .path = "c0/d"},
           Step{.index = 2, .kind = StepKind::kUnportable, .copy = 0, .path = "c0/aux.u2.txt", .content = "one\n"},
           Step{.index = 3, .kind = StepKind::kUnportable, .copy = 0, .path = "c0/d/u3?x.txt", .content = "two\n"},
           Step{.index = 4, .kind = StepKind::kCaseFolder, .copy = 0, .path = "c0/d", .to = "c0/D"},
       }) {
    ASSERT_TRUE(writes.Apply(s, 0, tmp.path())) << s.Describe();
  }
  ASSERT_EQ(writes.refused(0).files().size(), 2u);
  EXPECT_TRUE(writes.refused(0).files().contains("c0/D/u3?x.txt"));
  EXPECT_TRUE(writes.of(0).files().empty());
  const std::string one = base::Sha256Hex("one\n"), two = base::Sha256Hex("two\n"), mine = base::Sha256Hex("mine\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> copy, head;
    std::set<std::string> want;
  } cases[] = {
      {"kept aside", {{"c0/aux.u2.txt", one}, {"c0/D/u3?x.txt", two}, {"c0/x.txt", mine}}, {{"c0/x.txt", mine}}, {}},
      {"gone from the copy", {{"c0/D/u3?x.txt", two}}, {}, {"copy 0 \"c0/aux.u2.txt\": not in the copy"}},
      {"other bytes, and at the head",
       {{"c0/aux.u2.txt", two}, {"c0/D/u3?x.txt", two}},
       {{"c0/D/u3?x.txt", two}},
       {"copy 0 \"c0/aux.u2.txt\": not the bytes written", "copy 0 \"c0/D/u3?x.txt\": at the head"}},
  };
  for (const Case& c : cases) {
    HeadTree copy{.files = c.copy, .folders = {}}, head{.files = c.head, .folders = {}};
    const std::vector<std::string> found = SetRefusedAside(writes, 0, copy, head);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.want) << c.name;
    EXPECT_FALSE(copy.files.contains("c0/aux.u2.txt") || copy.files.contains("c0/D/u3?x.txt")) << c.name;
    EXPECT_EQ(copy.files.contains("c0/x.txt"), c.copy.contains("c0/x.txt")) << c.name;
  }

  HeadTree head{.files = {{"c0/a.txt", one},
                          {"c0/CON", one},
                          {"c0/b.txt.", one},
                          {"c0/Report.txt", one},
                          {"c0/REPORT.txt", two},
                          {"c0/d/x|y", one}},
                .folders = {"c0", "c0/d", "c0/D"}};
  const std::vector<std::string> found = UnportableAtHead(head);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{
                "\"c0/CON\": reserved_device", "\"c0/b.txt.\": trailing_dot_or_space", "\"c0/d/x|y\": reserved_rune",
                "\"c0\": case_collision \"REPORT.txt\" \"Report.txt\"", "\"c0\": case_collision \"D\" \"d\""}));
  EXPECT_TRUE(
      UnportableAtHead(HeadTree{.files = {{"c0/a.txt", one}, {"c1/A.txt", one}}, .folders = {"c0", "c1"}}).empty());
}

}  // namespace
}  // namespace tavrel::syncharness
