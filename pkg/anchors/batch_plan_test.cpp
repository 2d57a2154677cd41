// The planning of a folder action on listing files as the Subversion
// helper writes them, with the helper's state answers given by the test
// (the real helper's answers are proven end to end in
// cmd/tavrel/anchor_batch_e2e_test.cpp): what is counted, what is refused,
// and what changes the fingerprints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchors/batch.hpp"
#include "pkg/base/json.hpp"
#include "pkg/ipcserver/anchor_batch.hpp"

namespace tavrel::anchors {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using anchorbridge::cfapiAnswer;

// One entry of the listing. The sign of the size alone decides its kind, so an empty file is
// written with 0 and not with -1.
struct node {
  std::string path;
  int64_t size;  // -1: a folder
};

// Writes one JSON object per line and returns the path of the file, not its text. A node
// {"docs/a.txt", 10} becomes a line with its path, kind "file" and size 10; a folder's line has no
// size at all. Plans made in one world share the name tree.jsonl, so each call puts its own
// listing there.
std::string Listing(const TempDir& dir, const std::vector<node>& nodes, const std::string& name = "tree.jsonl") {
  std::string text;
  for (const node& n : nodes) {
    base::json::Value v{{"path", n.path}, {"kind", n.size < 0 ? "dir" : "file"}};
    if (n.size >= 0) v["size"] = n.size;
    text += base::json::Encode(v) + "\n";
  }
  WriteFile(dir / name, text);
  return (dir / name).string();
}

// The identity carries the size and the path: for "docs/sub/b.bin" and 300 it ends in
// ":300:docs/sub/b.bin". on_disk is not set, which is why such a file adds nothing to the bytes a
// release frees.
cfapiAnswer Remote(const std::string& path, int64_t size) {
  return {.ok = true,
          .placeholder = true,
          .partial = true,
          .usn = "7",
          .identity = "tavrel.remote/v1:1:" + std::to_string(size) + ":" + path,
          .size = size};
}
// A file whose content is all on disk, so on_disk equals the size. With in_sync false it is the
// local work that a release must refuse.
cfapiAnswer Local(int64_t size, bool in_sync = true) {
  return {.ok = true,
          .placeholder = true,
          .on_disk = size,
          .in_sync = in_sync,
          .local = true,
          .usn = "9",
          .identity = "x",
          .size = size};
}

// The folder, the helper's answers and the count of questions for one test. The function from
// query() holds a pointer to this object, so it must not be used after the world has gone.
struct world {
  TempDir dir;
  std::map<std::string, cfapiAnswer> states;
  std::atomic<int> queries{0};
  anchorStateQuery query() {
    return [this](const base::Context&, const std::vector<std::string>& paths) {
      // Counts calls, not paths: a question about two files adds one.
      queries++;
      std::vector<cfapiAnswer> out;
      // Answers follow the order of the paths asked. at() throws for a path the test gave no
      // state, so a planner that asks about a file outside the selection fails the test instead of
      // getting an empty answer.
      for (const std::string& p : paths) out.push_back(states.at(p));
      return base::Result<std::vector<cfapiAnswer>>(out);
    };
  }
  // Runs the planner on a newly written listing with the scripted answers. A null snapshot plans
  // the whole selection; a given one limits it to the files named.
  base::Result<anchorBatchSelection> plan(const std::vector<node>& nodes, const std::string& selection,
                                          const std::string& action, const std::string& binding = "B",
                                          const std::vector<std::string>* snapshot = nullptr) {
    return anchorBatchPlanSnapshot(base::Context::Background(), Listing(dir, nodes), selection, action, binding,
                                   snapshot, query());
  }
};

// Two files inside "docs" and one outside it, with sizes that differ, so a wrong selection shows
// in both the count and the bytes.
const std::vector<node> kDocs = {
    {"docs", -1}, {"docs/a.txt", 10}, {"docs/sub", -1}, {"docs/sub/b.bin", 300}, {"other.txt", 5}};

TEST(AnchorBatchPlan, AReleaseCountsEveryFileButFreesOnlyTheLocalBytes) {
  world w;
  w.states = {{"docs/a.txt", Local(10)}, {"docs/sub/b.bin", Remote("docs/sub/b.bin", 300)}, {"other.txt", Local(5)}};
  auto sel = w.plan(kDocs, "docs", "release");
  ASSERT_THAT(sel, IsOk());
  EXPECT_TRUE(sel->preview.Directory);
  EXPECT_EQ(sel->preview.Files, 2);
  // Only docs/a.txt has bytes on disk: 10 from it and 0 from the remote b.bin, although both files
  // are counted.
  EXPECT_EQ(sel->preview.Bytes, 10);
  EXPECT_EQ(sel->preview.Fingerprint.size(), 64u);
  // A release plan leaves this fingerprint empty; the tests below compare it for downloads.
  EXPECT_TRUE(sel->preview.SelectionFingerprint.empty());
  // The selection "." takes in the whole listing, so other.txt joins the two files under docs and
  // makes three.
  auto whole = w.plan(kDocs, ".", "release");
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->preview.Files, 3);
  EXPECT_TRUE(whole->preview.Directory);
}

TEST(AnchorBatchPlan, ADownloadPassesOverLocalFilesWhoseStatesStillCount) {
  world w;
  w.states = {{"docs/a.txt", Local(10)}, {"docs/sub/b.bin", Remote("docs/sub/b.bin", 300)}};
  auto first = w.plan(kDocs, "docs", "download");
  ASSERT_THAT(first, IsOk());
  // docs/a.txt is already local and is left out of the files and the bytes, which leaves b.bin
  // with its 300.
  EXPECT_EQ(first->preview.Files, 1);
  EXPECT_EQ(first->preview.Bytes, 300);
  ASSERT_EQ(first->files.size(), 1u);
  EXPECT_EQ(first->files[0].rel, "docs/sub/b.bin");

  w.states["docs/a.txt"].usn = "10";  // the local file was written again
  auto second = w.plan(kDocs, "docs", "download");
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->preview.Files, 1);
  // The usn of a file that is not downloaded still enters the state fingerprint, so a plan shown
  // before that write no longer matches.
  EXPECT_NE(second->preview.Fingerprint, first->preview.Fingerprint);
  EXPECT_EQ(second->preview.SelectionFingerprint, first->preview.SelectionFingerprint)
      << "the remote selection is the same";
}

// What each fingerprint covers: the selection fingerprint the listing of
// the selection, the other the files' states (a new commit reaches it
// through the revision the adapter adds); a change outside the selection
// changes neither, another anchor binding both.
TEST(AnchorBatchPlan, TheFingerprintsCoverTheBindingTheSelectionsListingAndItsStates) {
  world w;
  w.states = {{"docs/a.txt", Remote("docs/a.txt", 10)}, {"docs/sub/b.bin", Remote("docs/sub/b.bin", 300)}};
  auto base_plan = w.plan(kDocs, "docs", "download");
  ASSERT_THAT(base_plan, IsOk());
  struct row {
    std::string name;
    std::vector<node> nodes;
    std::string binding;
    bool fingerprint_changes;
    bool selection_changes;
  };
  std::vector<node> outside = kDocs;
  // zzz.txt has no entry in the states, so this row also shows that the helper is not asked about
  // it.
  outside.push_back({"zzz.txt", 1});
  std::vector<node> inside = kDocs;
  // A new folder brings no file and so no state: the listing's fingerprint moves while the state
  // fingerprint stays.
  inside.push_back({"docs/new", -1});
  const std::vector<row> rows = {
      {"nothing changed", kDocs, "B", false, false},
      {"a file outside the selection", outside, "B", false, false},
      {"a folder inside the selection", inside, "B", false, true},
      {"another anchor", kDocs, "C", true, true},
  };
  for (const row& r : rows) {
    auto got = w.plan(r.nodes, "docs", "download", r.binding);
    ASSERT_THAT(got, IsOk()) << r.name;
    EXPECT_EQ(got->preview.Fingerprint != base_plan->preview.Fingerprint, r.fingerprint_changes) << r.name;
    EXPECT_EQ(got->preview.SelectionFingerprint != base_plan->preview.SelectionFingerprint, r.selection_changes)
        << r.name;
  }
}

TEST(AnchorBatchPlan, RefusalsOfTheListingAndTheStates) {
  struct row {
    std::string name;
    std::vector<node> nodes;
    std::string selection;
    std::string action;
    std::map<std::string, cfapiAnswer> states;
    std::string error;
  };
  // The error number must come through to the message, as the "missing on disk" row checks.
  cfapiAnswer gone{.ok = false, .hresult = "0x80070002"};
  cfapiAnswer no_usn = Local(10);
  no_usn.usn = "0";
  // A well-formed remote answer of the right size for docs/a.txt; only the path in its identity is
  // wrong, so the refusal can come from nothing else.
  cfapiAnswer foreign = Remote("docs/elsewhere.txt", 10);
  // Rows with no states must be refused before the helper is asked, since the scripted query would
  // throw on the first path.
  const std::vector<row> rows = {
      {"unknown action", kDocs, "docs", "pin", {}, "invalid folder action"},
      {"unsafe selection", kDocs, "docs/../x", "download", {}, "invalid folder action"},
      {"two paths equal but for case",
       {{"docs", -1}, {"docs/A", 1}, {"docs/a", 1}},
       "docs",
       "download",
       {},
       "ambiguous folder manifest"},
      {"selection not listed", kDocs, "nothere", "download", {}, "selected path is absent from the repository tree"},
      {"missing on disk",
       kDocs,
       "docs",
       "download",
       {{"docs/a.txt", gone}, {"docs/sub/b.bin", gone}},
       "repository path is absent from the local folder: \"docs/a.txt\" (hresult=0x80070002)"},
      {"no change journal number",
       kDocs,
       "docs",
       "release",
       {{"docs/a.txt", no_usn}, {"docs/sub/b.bin", Local(300)}},
       "unavailable folder metadata"},
      {"a placeholder of another path",
       kDocs,
       "docs",
       "download",
       {{"docs/a.txt", foreign}, {"docs/sub/b.bin", Remote("docs/sub/b.bin", 300)}},
       "unrecognised remote placeholder"},
      {"local work in a release",
       kDocs,
       "docs",
       "release",
       {{"docs/a.txt", Local(10, false)}, {"docs/sub/b.bin", Local(300)}},
       "folder contains local work awaiting publication"},
  };
  for (const row& r : rows) {
    world w;
    w.states = r.states;
    EXPECT_THAT(w.plan(r.nodes, r.selection, r.action), FailsContaining(r.error)) << r.name;
  }
  // The table compares only the text. This checks that the error is also recognised by its kind.
  world w;
  w.states = {{"docs/a.txt", gone}, {"docs/sub/b.bin", gone}};
  EXPECT_TRUE(base::Is(w.plan(kDocs, "docs", "download").error(), ipcserver::ErrAnchorPathMissing()));
}

TEST(AnchorBatchPlan, TheNodeLimitCountsFoldersAndTheSelectedNode) {
  std::vector<node> nodes = {{"big", -1}};
  // The folder "big" and its children d1 to d19999 make 20000 nodes, exactly the limit. Starting
  // at 0 would already be one too many.
  for (int i = 1; i < 20000; i++) nodes.push_back({"big/d" + std::to_string(i), -1});
  world w;
  auto at_limit = w.plan(nodes, "big", "download");
  ASSERT_THAT(at_limit, IsOk());
  EXPECT_EQ(at_limit->preview.Files, 0);
  EXPECT_EQ(w.queries.load(), 0) << "no file, no question to the helper";
  // Node 20001 is a folder as well, so the refusal cannot come from a count of files.
  nodes.push_back({"big/one-more", -1});
  EXPECT_THAT(w.plan(nodes, "big", "download"), FailsWith("folder plan too large; choose a smaller subtree"));
}

TEST(AnchorBatchPlan, ASnapshotPlansOnlyItsFilesAndAllOfThem) {
  world w;
  w.states = {{"docs/a.txt", Local(10)}, {"docs/sub/b.bin", Local(300)}};
  // docs/a.txt has a valid state too, so its absence from the result is due to the snapshot alone.
  const std::vector<std::string> one = {"docs/sub/b.bin"};
  auto got = w.plan(kDocs, "docs", "release", "B", &one);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].rel, "docs/sub/b.bin");
  // One of the two paths is no longer in the listing. The plan must fail as a whole and not go on
  // with the file that is left.
  const std::vector<std::string> gone = {"docs/sub/b.bin", "docs/removed.txt"};
  auto changed = w.plan(kDocs, "docs", "release", "B", &gone);
  EXPECT_TRUE(!changed && base::Is(changed.error(), ipcserver::ErrAnchorSelectionChanged()));
}

// The queue's file lists come from the newest matching release plan; the
// 33rd plan pushes the oldest out.
TEST(AnchorReleasePlans, TheNewestMatchingPlanAnswersAndTheOldestGoes) {
  anchorReleasePlans plans;
  auto selection = [](const std::string& fingerprint, std::vector<std::string> paths) {
    anchorBatchSelection s;
    s.rootID = "1:2";
    s.preview.Fingerprint = fingerprint;
    // The count is taken from the paths, because a lookup must match it as well as the
    // fingerprint.
    s.preview.Files = static_cast<int64_t>(paths.size());
    for (auto& p : paths) s.files.push_back({.rel = p});
    return s;
  };
  const cv1::RepoAnchorPlanPayload plan{.ServerID = "s", .RepoID = "r", .Path = "docs", .Action = "release"};
  // Builds a confirmation for the same plan payload, so that the lookups below differ only in
  // fingerprint, file count, or the arguments given to get().
  auto queued = [&](const std::string& fingerprint, int64_t files) {
    cv1::RepoAnchorQueuePayload q;
    q.RepoAnchorBatchPayload.RepoAnchorPlanPayload = plan;
    q.RepoAnchorBatchPayload.Fingerprint = fingerprint;
    q.Files = files;
    return q;
  };
  plans.put(plan, selection("f0", {"docs/a"}), "op", "url", "/root");
  // With f0 this makes 32 plans. They share one payload and are told apart by fingerprint, so f0
  // still answers afterwards.
  for (int i = 1; i < 32; i++) plans.put(plan, selection("f" + std::to_string(i), {"docs/b"}), "op", "url", "/root");
  auto first = plans.get(queued("f0", 1), "op", "url", "/root");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Paths, std::vector<std::string>{"docs/a"});
  EXPECT_FALSE(plans.get(queued("f0", 2), "op", "url", "/root")) << "another file count";
  EXPECT_FALSE(plans.get(queued("f0", 1), "op", "url", "/moved")) << "another folder";
  // f0 was looked up successfully just before, yet it is the one that goes: age counts from put(),
  // and a lookup does not renew it.
  plans.put(plan, selection("f32", {"docs/c"}), "op", "url", "/root");
  EXPECT_FALSE(plans.get(queued("f0", 1), "op", "url", "/root")) << "the 33rd plan evicts the oldest";
  // Only one plan was pushed out; f1, the next oldest, still answers.
  EXPECT_TRUE(plans.get(queued("f1", 1), "op", "url", "/root"));
}

}  // namespace
}  // namespace tavrel::anchors
