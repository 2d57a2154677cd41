// The local states' walk over real folders (which files a slice takes and
// in what order, where the next slice resumes, when a pass ends), the turn
// on a fake clock, and a slice whose file-states answer from a script
// standing in for the helper (a real helper answers neither undecodably
// nor short) fails with the cursor put back.
#include "pkg/anchors/local_states.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/anchors/manager.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::anchors {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;
namespace fs = std::filesystem;
namespace ab = anchorbridge;

void Make(const fs::path& root, const std::string& rel) {
  fs::create_directories((root / rel).parent_path());
  tavrel::testing::WriteFile(root / rel, "x");
}

// A query that answers every path with a state that makes it a candidate,
// and records what it was asked.
struct recordingQuery {
  std::vector<std::vector<std::string>> asked;
  anchorLocalStateQuery query() {
    return [this](const base::Context&, const std::vector<std::string>& paths) {
      asked.push_back(paths);
      std::vector<ab::cfapiAnswer> out(paths.size());
      for (ab::cfapiAnswer& s : out) {
        s.ok = true;
        s.usn = "7";
      }
      return base::Result<std::vector<ab::cfapiAnswer>>(out);
    };
  }
};

TEST(LocalStateWalk, TakesWhollyLocalFilesInWalkOrderAndPassesOverMetadataLinksAndRemoteBytes) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path();
  for (const char* rel : {"b.txt", "a/z.txt", "a/b/c.txt", "a b", "a.txt", "deep/.svn/entries", "deep/x/.svn/wc.db",
                          "deep/.SVN/upper.txt", "deep/x/.Tavrel/tree.json", ".tavrel/anchor-seed.json",
                          "deep/x/kept.txt", "remote.txt", "tab\tname.txt"}) {
    Make(root, rel);
  }
  fs::create_symlink("b.txt", root / "link.txt");
  fs::create_directory_symlink("a", root / "linked-folder");
  // A placeholder whose bytes are not all here: reading it would fetch.
  const std::string partial(winlayer::kPlaceholderPartial);
  ASSERT_EQ(::setxattr((root / "remote.txt").c_str(), std::string(winlayer::kPlaceholderAttr).c_str(), partial.data(),
                       partial.size(), 0),
            0);

  recordingQuery q;
  std::string cursor;
  auto batch = anchorLocalStateBatch(base::Context::Background(), root.string(), cursor, q.query());
  ASSERT_THAT(batch, IsOk());
  const std::vector<std::string> want = {"a/b/c.txt", "a/z.txt", "a b", "a.txt", "b.txt", "deep/x/kept.txt"};
  EXPECT_EQ(batch->eligible, want);
  ASSERT_EQ(q.asked.size(), 1u);
  EXPECT_EQ(q.asked[0], want);
  EXPECT_EQ(batch->candidates.size(), want.size());
  // The walk reached the end: the next slice starts a new pass.
  EXPECT_EQ(cursor, "");
}

TEST(LocalStateWalk, AFolderIsCoveredInSlicesOf64ThatResumeAfterTheCursor) {
  tavrel::testing::TempDir dir;
  std::vector<std::string> all;
  for (int i = 0; i < 130; i++) {
    const std::string rel = base::Sprintf("d%d/f%03d.txt", i % 3, i);
    Make(dir.path(), rel);
    all.push_back(rel);
  }
  std::sort(all.begin(), all.end());
  recordingQuery q;
  std::string cursor;
  std::vector<std::string> seen;
  for (size_t want : {64u, 64u, 2u}) {
    auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query());
    ASSERT_THAT(batch, IsOk());
    ASSERT_EQ(batch->eligible.size(), want);
    seen.insert(seen.end(), batch->eligible.begin(), batch->eligible.end());
    EXPECT_EQ(cursor, want == 2u ? "" : seen.back());
  }
  EXPECT_EQ(seen, all);

  // A cursor whose file is gone resumes at the next one in walk order.
  cursor = "d1/f049.txt";
  fs::remove(dir.path() / cursor);
  auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, q.query());
  ASSERT_THAT(batch, IsOk());
  ASSERT_FALSE(batch->eligible.empty());
  EXPECT_EQ(batch->eligible.front(), "d1/f052.txt");
}

TEST(LocalStateWalk, OnlyStatesThatCanBeSetMakeCandidatesAndAShortAnswerPutsTheCursorBack) {
  tavrel::testing::TempDir dir;
  for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) Make(dir.path(), rel);
  auto states = [](int count) {
    return [count](const base::Context&, const std::vector<std::string>&) {
      std::vector<ab::cfapiAnswer> out(4);
      out[0].ok = true, out[0].usn = "3";                       // a plain local file
      out[1].ok = true, out[1].usn = "4", out[1].partial = true;  // bytes not all here
      out[2].ok = true;                                         // no change number
      out[3].ok = false, out[3].hresult = "0x80070002";         // gone meanwhile
      out.resize(static_cast<size_t>(count));
      return base::Result<std::vector<ab::cfapiAnswer>>(out);
    };
  };
  std::string cursor;
  auto batch = anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, states(4));
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(batch->eligible, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(batch->candidates.at("a.txt").usn, "3");

  cursor = "a.txt";
  EXPECT_THAT(anchorLocalStateBatch(base::Context::Background(), dir.path().string(), cursor, states(2)),
              FailsWith("local metadata batch length mismatch"));
  EXPECT_EQ(cursor, "a.txt");
}

TEST(LocalStateTurn, RunsUpTo8BatchesForAbout500msAndEndsAtThePassEndOrAFailure) {
  auto clock = std::make_shared<base::FakeClock>();
  const base::Context ctx = base::Context::Background(clock);
  struct turnCase {
    std::string name;
    int endsAt;                       // the batch that empties the cursor (0: none)
    int failsAt;                      // the batch that fails (0: none)
    base::Clock::Duration eachTakes;  // fake time per batch
    bool more;
    int batches;
    std::string cursor;
  };
  const std::vector<turnCase> cases = {
      {"eight quick batches", 0, 0, 1ms, true, 8, "f8"},
      {"the budget runs out", 0, 0, 200ms, true, 3, "f3"},
      {"the pass ends", 2, 0, 1ms, false, 2, ""},
      {"a batch fails", 0, 3, 1ms, false, 3, "f2"},
  };
  for (const turnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cursor = "f0";
    int batches = 0;
    const bool more = anchorLocalStateTurn(ctx, cursor, [&](const base::Context& batch) -> base::Status {
      batches++;
      EXPECT_FALSE(batch.IsDone());
      clock->Advance(c.eachTakes);
      cursor = batches == c.endsAt ? "" : "f" + std::to_string(batches);
      if (batches == c.failsAt) return base::Fail("working copy writer is busy");
      return base::Ok();
    });
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(cursor, c.cursor);
  }
  // An ended context runs no batch.
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  std::string cursor = "f0";
  EXPECT_FALSE(anchorLocalStateTurn(ended, cursor, [](const base::Context&) -> base::Status {
    ADD_FAILURE() << "a batch ran";
    return base::Ok();
  }));
}

TEST(LocalStateSlice, AFileStatesAnswerThatDoesNotDecodeOrIsShortFailsTheSliceAndPutsTheCursorBack) {
  tavrel::testing::TempDir dir;
  const fs::path root = dir.path() / "anchor";
  for (const char* rel : {"a.txt", "b.txt", "c.txt"}) Make(root, rel);
  const fs::path helper = dir.path() / "helper";
  struct answerCase {
    std::string name;
    std::string answer;
    std::string error;
  };
  const std::vector<answerCase> cases = {
      {"undecodable", "not json at all", "local metadata batch unavailable"},
      {"refused", R"({"schema":"tavrel.cfapi/v1","ok":false,"error":"file_states_input","hresult":"0x80070057"})",
       "local metadata batch unavailable"},
      {"short",
       R"({"schema":"tavrel.cfapi/v1","ok":true,"states":[{"ok":true,"directory":false,"placeholder":false,)"
       R"("partial":false,"in_sync":false,"local":false,"usn":"5","size":1}]})",
       "local metadata batch length mismatch"},
  };
  for (const answerCase& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::WriteFile(helper, "#!/bin/sh\ncat > /dev/null\necho '" + c.answer + "'\n");
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    managerOptions o;
    o.helper = helper;
    anchorManager m(std::move(o), anchorPorts{});
    localrepo::Record record;
    record.LocalPath = root.string();
    ab::anchorBridge bridge;
    for (const std::string& from : {std::string(), std::string("a.txt")}) {
      std::string cursor = from;
      EXPECT_THAT(m.refreshLocalStatesDuring(base::Context::Background(), base::Context::Background(), bridge, cursor,
                                             record),
                  FailsWith(c.error));
      EXPECT_EQ(cursor, from);
    }
  }
}

}  // namespace
}  // namespace tavrel::anchors
