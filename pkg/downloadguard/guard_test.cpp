// The guard of one connection on a fake clock: counting within the window,
// refusals, blocks and their decisions, pinned approvals, and the warning
// it logs (read back from a pipe).
#include "pkg/downloadguard/guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::downloadguard {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// Refusal texts name the program in lower case, as the constant below does, while a raised block
// keeps the spelling of the request, so both forms are checked against this one path.
constexpr std::string_view kIndexer = "/usr/bin/Indexer";
const std::string kIndexerRefused = "indexer may not download from this anchor (too many files at once)";

// File(7) is "tavrel.remote/v1:3:10:docs/f7.txt". Only the path varies with n, and the guard tells
// files apart by that path, so different numbers count as different files.
std::string File(int n) { return "tavrel.remote/v1:3:10:docs/f" + std::to_string(n) + ".txt"; }

// Guards made here share the fixture's fake clock and its record of change calls. Neither is reset
// when a test makes a second guard, so a test that loops over guards has to clear the record
// itself.
class GuardTest : public ::testing::Test {
 protected:
  std::unique_ptr<anchorGuard> Guard(randomSource random = nullptr) {
    auto g = std::make_unique<anchorGuard>(kAnchorGuardLimit, kAnchorGuardWindow, talk::With("anchor:srv/repo"),
                                           guardOptions{.clock = clock_, .random = std::move(random)});
    // The raw pointer stays good after the return, because moving the unique_ptr leaves the guard
    // at its address. The callback is stored in that same guard, so it cannot outlive it.
    g->changed = [this, raw = g.get()] {
      // Reads the guard again: a call made while its lock is held would
      // never return.
      changedSaw_.push_back(raw->pending().size());
    };
    return g;
  }
  // Asks for files first..last (inclusive) at the current time; the
  // answers' texts, "" for allowed.
  std::vector<std::string> Ask(anchorGuard& g, std::string_view requester, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; i++) {
      base::Status st = g.allow(requester, File(i));
      out.push_back(st ? "" : st.error().Message());
    }
    return out;
  }
  // Makes a program refused with its 21st distinct file.
  void Refuse(anchorGuard& g, std::string_view requester) {
    // Files 0 to 19 use up the limit of 20 and File(20) is the one refused. A failed ASSERT leaves
    // only this helper; the calling test runs on.
    for (int i = 0; i < kAnchorGuardLimit; i++) ASSERT_THAT(g.allow(requester, File(i)), IsOk());
    ASSERT_FALSE(g.allow(requester, File(kAnchorGuardLimit)));
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // One entry for each call of changed: how many blocks were pending at that moment. {1, 0} reads
  // as one block raised, then decided.
  std::vector<size_t> changedSaw_;
};

TEST_F(GuardTest, CountsDistinctFilesPerProgramWithinTheWindow) {
  // One step: requester and identity asked after advancing the clock by
  // `after`; want "" for allowed, else the refusal.
  struct Step {
    std::string requester;
    int file;
    base::Clock::Duration after;
    std::string want;
  };
  // Fills the limit exactly with files 0 to 19. With the default spacing all twenty asks carry the
  // same time, so they leave the window together.
  auto twenty = [](std::string requester, base::Clock::Duration spacing = 0ms) {
    std::vector<Step> steps;
    for (int i = 0; i < 20; i++) steps.push_back({requester, i, i == 0 ? 0ms : spacing, ""});
    return steps;
  };
  auto with = [](std::vector<Step> steps, std::initializer_list<Step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string cat = "/usr/bin/cat";
  const std::string catRefused = "cat may not download from this anchor (too many files at once)";
  // File 0 at 0 s, files 1 to 19 at 30 s; file 0 again at 50 s makes it 20 s
  // old, not 70 s, when file 20 comes at 70 s.
  std::vector<Step> restamped = {{cat, 0, 0ms, ""}, {cat, 1, 30s, ""}};
  // At 70 s the window holds file 0 from 50 s and files 1 to 19 from 30 s, twenty in all, so file
  // 20 is refused. Had file 0 kept its first time, it would be 70 s old and dropped, and file 20
  // would be let through.
  for (int i = 2; i < 20; i++) restamped.push_back({cat, i, 0ms, ""});
  // The first row also shows that a refusal does not lapse with the window: an hour later, when
  // all counted asks are long out of date, a new file is still refused.
  const std::vector<Case> cases = {
      {"the 21st distinct file and every later ask are refused, files fetched before too",
       with(twenty(cat), {{cat, 20, 0ms, catRefused}, {cat, 0, 0ms, catRefused}, {cat, 21, 1h, catRefused}})},
      {"asks exactly 60 s old no longer count", with(twenty(cat), {{cat, 20, 60s, ""}})},
      {"asks 59.999 s old still count", with(twenty(cat), {{cat, 20, 59999ms, catRefused}})},
      {"a repeated file moves to the end with its new time",
       with(restamped, {{cat, 0, 20s, ""}, {cat, 20, 20s, catRefused}})},
      {"each program has its own count",
       with(twenty(cat), {{"/usr/bin/grep", 20, 0ms, ""}, {cat, 20, 0ms, catRefused}, {"/usr/bin/grep", 21, 0ms, ""}})},
      {"every spelling of one program's path counts together",
       with(twenty("/usr/bin/../bin/CAT"), {{"/usr//bin/./cat", 20, 0ms, catRefused}})},
      {"an empty requester is the program \"?\"",
       with(twenty(""), {{"?", 20, 0ms, "? may not download from this anchor (too many files at once)"}})},
  };
  for (const auto& c : cases) {
    // Each case gets a new guard while the clock runs on from the case before. That is harmless,
    // since only the time between asks of one guard matters.
    auto g = Guard();
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      // The clock moves before the ask, because this form of allow takes its time from the clock.
      clock_->Advance(s.after);
      base::Status st = g->allow(s.requester, File(s.file));
      if (s.want.empty()) {
        EXPECT_THAT(st, IsOk()) << c.name << ", step " << i;
      } else {
        EXPECT_THAT(st, FailsWith(s.want)) << c.name << ", step " << i;
      }
    }
  }
}

// The hundred asks run from 0 s to 49.5 s and the clock ends at 50 s, so none has left the 60 s
// window. If repeats counted, the 21st ask would already fail; as one file they leave room for
// files 2 to 20, and file 21 is one too many.
TEST_F(GuardTest, TheSameFileAskedOftenIsOneFile) {
  auto g = Guard();
  for (int i = 0; i < 100; i++) {
    ASSERT_THAT(g->allow(kIndexer, File(1)), IsOk()) << i;
    clock_->Advance(500ms);
  }
  // Nineteen more distinct files still fit.
  for (int i = 2; i <= 20; i++) EXPECT_THAT(g->allow(kIndexer, File(i)), IsOk()) << i;
  EXPECT_THAT(g->allow(kIndexer, File(21)), FailsWith(kIndexerRefused));
}

TEST_F(GuardTest, ASixtyFifthProgramIsRefusedFromItsFirstFileWithoutABlock) {
  auto g = Guard();
  // Programs p0 to p63 fill the guard's table of 64 with one file each, so p64 finds no place.
  for (int p = 0; p < 64; p++) ASSERT_THAT(g->allow("/opt/p" + std::to_string(p), File(0)), IsOk()) << p;
  EXPECT_THAT(g->allow("/opt/p64", File(0)), FailsWith(std::string(kErrTooManyPrograms)));
  // Refused again, and never counted towards a block of its own.
  for (int i = 1; i <= 21; i++) EXPECT_THAT(g->allow("/opt/p64", File(i)), FailsWith(std::string(kErrTooManyPrograms)));
  EXPECT_TRUE(g->pending().empty());
  // The 64 go on being counted.
  EXPECT_EQ(Ask(*g, "/opt/p7", 1, 19), std::vector<std::string>(19, ""));
  // p7 has its file 0 from the filling loop and files 1 to 19 from the line before, which makes
  // file 20 its 21st. A full table stops newcomers but changes nothing for programs already in it.
  EXPECT_THAT(g->allow("/opt/p7", File(20)),
              FailsWith("p7 may not download from this anchor (too many files at once)"));
}

// A program without an absolute path is refused like any other, which Refuse asserts for every
// row; what is missing is the block, so the user is never asked about it.
TEST_F(GuardTest, OnlyAnAbsoluteProgramPathRaisesABlock) {
  struct Case {
    std::string requester;
    std::string program;  // empty: no block
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"?", ""},
      {"bin/tool", ""},
      {"./Tool", ""},
      {"/usr/bin/Indexer", "Indexer"},
      {"/opt/My Tools/../Tools/Scan.BIN", "Scan.BIN"},
  };
  for (const auto& c : cases) {
    // The record belongs to the fixture, so without this the calls seen for the previous row would
    // be taken for this one's.
    changedSaw_.clear();
    auto g = Guard();
    Refuse(*g, c.requester);
    const auto blocks = g->pending();
    if (c.program.empty()) {
      EXPECT_TRUE(blocks.empty()) << c.requester;
      EXPECT_TRUE(changedSaw_.empty()) << c.requester;
      continue;
    }
    ASSERT_EQ(blocks.size(), 1u) << c.requester;
    EXPECT_EQ(blocks[0].Program, c.program);
    // The count includes the refused ask: twenty files let through plus the one that went over.
    EXPECT_EQ(blocks[0].Files, 21);
    // An identifier is 16 random bytes written as lower-case hex, two digits a byte.
    ASSERT_EQ(blocks[0].ID.size(), 32u);
    EXPECT_EQ(blocks[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos) << blocks[0].ID;
    // Raised once: later refusals raise nothing more.
    EXPECT_EQ(changedSaw_, std::vector<size_t>{1}) << c.requester;
    // File 30 was never asked for before, so this shows that even a new file neither raises a
    // second block nor calls changed again.
    EXPECT_FALSE(g->allow(c.requester, File(30)));
    EXPECT_EQ(g->pending().size(), 1u);
    EXPECT_EQ(changedSaw_.size(), 1u);
  }
}

TEST_F(GuardTest, BlocksAreListedByIdentifierAndNamedFromTheirOwnRandomBytes) {
  // The larger bytes are drawn first, so sorting by identifier has to turn the order of raising
  // round: "second" is listed before "first". The vector is declared before the guard because the
  // random source refers to it, and it holds just enough for two blocks.
  std::vector<std::string> draws = {std::string(16, '\xf0'), std::string(16, '\x01')};
  auto g = Guard([&](size_t n) -> base::Result<std::string> {
    EXPECT_EQ(n, 16u);
    std::string next = draws.front();
    draws.erase(draws.begin());
    return next;
  });
  Refuse(*g, "/usr/bin/first");
  Refuse(*g, "/usr/bin/second");
  const auto blocks = g->pending();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].ID, "01010101010101010101010101010101");
  EXPECT_EQ(blocks[0].Program, "second");
  EXPECT_EQ(blocks[1].ID, "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");
  EXPECT_EQ(blocks[1].Program, "first");
}

// A block cannot be named without random bytes, so none is raised and changed is not called. The
// program is refused all the same, even for file 0, which it was allowed earlier.
TEST_F(GuardTest, WithoutRandomBytesTheRefusalStandsWithoutABlock) {
  auto g = Guard([](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); });
  Refuse(*g, kIndexer);
  EXPECT_TRUE(g->pending().empty());
  EXPECT_TRUE(changedSaw_.empty());
  EXPECT_THAT(g->allow(kIndexer, File(0)), FailsWith(kIndexerRefused));
}

TEST_F(GuardTest, InvalidTextsAreRefusedAndNotCounted) {
  auto g = Guard();
  const std::string invalid(kErrInvalidIdentity);
  // The explicit lengths keep the NUL bytes in the texts; built from the bare literal, the string
  // would end at the NUL and be valid. The last two rows are 32769 bytes long, one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("/usr/bin/a\0b", 12), File(0)},
      {"/usr/bin/tab\there", File(0)},
      {"/usr/bin/cat", "docs/a\rb"},
      {"/usr/bin/cat", "docs/a\nb"},
      {"/usr/bin/cat", std::string("docs/\0", 6)},
      {"/" + std::string(kMaxAnchorAskBytes, 'p'), File(0)},
      {"/usr/bin/cat", std::string(kMaxAnchorAskBytes + 1, 'i')},
  };
  // Four of the rows ask as /usr/bin/cat with different identities. Had they been counted, they
  // would take four of its twenty places and the valid asks below would not all fit.
  for (int round = 0; round < 30; round++) {
    for (const auto& [requester, identity] : cases) EXPECT_THAT(g->allow(requester, identity), FailsWith(invalid));
  }
  // Exactly 32768 bytes is still accepted. This ask takes one place, the next nineteen files fill
  // the rest, and file 20 is the 21st.
  EXPECT_THAT(g->allow("/usr/bin/cat", std::string(kMaxAnchorAskBytes, 'i')), IsOk());
  // Thirty rounds of invalid asks counted nothing: 19 more files fit.
  EXPECT_EQ(Ask(*g, "/usr/bin/cat", 1, 19), std::vector<std::string>(19, ""));
  EXPECT_FALSE(g->allow("/usr/bin/cat", File(20)));
}

TEST_F(GuardTest, DecisionsApplyOnceAndOnlyToTheirOwnBlock) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "denied");
    changedSaw_.clear();
    auto g = Guard();
    Refuse(*g, kIndexer);
    const std::string id = g->pending().at(0).ID;
    // An identifier that names no raised block fails and leaves the real block waiting for its
    // answer.
    EXPECT_THAT(g->decide(std::string(32, '0'), allow), FailsWith(std::string(kErrConsentExpired)));
    EXPECT_EQ(g->pending().size(), 1u);
    EXPECT_THAT(g->decide(id, allow), IsOk());
    EXPECT_TRUE(g->pending().empty());
    // Raised with one block listed, decided with none.
    EXPECT_EQ(changedSaw_, (std::vector<size_t>{1, 0}));
    // The second answer is the opposite of the first, so if it were taken it would overturn the
    // decision. It fails because the block went with the first answer, and changed is not called
    // for it.
    EXPECT_THAT(g->decide(id, !allow), FailsWith(std::string(kErrConsentExpired)));
    EXPECT_EQ(changedSaw_.size(), 2u);
    if (allow) {
      // Nothing is counted any more, also for other spellings of the path.
      EXPECT_EQ(Ask(*g, kIndexer, 0, 99), std::vector<std::string>(100, ""));
      EXPECT_THAT(g->allow("/usr/bin/indexer", File(200)), IsOk());
    } else {
      // Denying removes the block but not the refusal. It holds for files fetched before, outlasts
      // the window, and raises no new block for the user to answer again.
      EXPECT_EQ(Ask(*g, kIndexer, 0, 2), std::vector<std::string>(3, kIndexerRefused));
      clock_->Advance(1h);
      EXPECT_THAT(g->allow(kIndexer, File(300)), FailsWith(kIndexerRefused));
      EXPECT_TRUE(g->pending().empty());
    }
  }
}

TEST_F(GuardTest, AFreshGuardForgetsEverything) {
  auto g = Guard();
  Refuse(*g, kIndexer);
  const std::string id = g->pending().at(0).ID;
  // The assignment destroys the old guard with its tables, so the old identifier means nothing to
  // the new one and the refused program starts again from zero.
  g = Guard();  // the helper reconnected
  EXPECT_TRUE(g->pending().empty());
  EXPECT_THAT(g->decide(id, true), FailsWith(std::string(kErrConsentExpired)));
  EXPECT_EQ(Ask(*g, kIndexer, 0, 19), std::vector<std::string>(20, ""));
}

// An approval counts the downloads that hold it. It can be shared while revision and byte count
// agree, and it must stay until the last holder has released it.
TEST_F(GuardTest, PinnedApprovalsOverlapOnlyAtTheSameVersionAndReleaseOnce) {
  auto g = Guard();
  const std::string helper = "/usr/lib/tavrel/tavrel-cfapi";
  const std::string id = "tavrel.remote/v1:7:1000:docs/a.txt";
  auto first = g->authorizePinned(helper, id, 7, 1000);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(g->approval(helper, id), (anchorApproval{1, 7, 1000}));
  auto second = g->authorizePinned(helper, id, 7, 1000);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(g->approval(helper, id), (anchorApproval{2, 7, 1000}));
  // One differing value is enough: here the revision, in the next line the byte count. The failed
  // attempts add no holder, as the count of 2 checked further down shows.
  EXPECT_THAT(g->authorizePinned(helper, id, 8, 1000), FailsWith(std::string(kErrConfirmedInProgress)));
  EXPECT_THAT(g->authorizePinned(helper, id, 7, 999), FailsWith(std::string(kErrConfirmedInProgress)));
  // Every identity form of the file, and every spelling of the program.
  EXPECT_THAT(g->authorizePinned("/usr/lib/tavrel/../tavrel/TAVREL-CFAPI", "docs/a.txt", 8, 1000),
              FailsWith(std::string(kErrConfirmedInProgress)));
  // The lookup goes by the path inside the identity, so asking with 9 and 5 still finds the
  // approval pinned at 7 and 1000.
  EXPECT_EQ(g->approval(helper, "tavrel.remote/v1:9:5:docs/a.txt"), (anchorApproval{2, 7, 1000}));
  // Another program or another file is not held up.
  EXPECT_EQ(g->approval("/usr/bin/cat", id), anchorApproval{});
  EXPECT_EQ(g->approval(helper, "docs/b.txt"), anchorApproval{});

  (*first)();
  (*first)();
  // Two calls of the first release take off only one holder, 2 to 1. If the second call counted,
  // the approval would vanish under the second download and revision 8 would be admitted while
  // that one still runs.
  EXPECT_EQ(g->approval(helper, id), (anchorApproval{1, 7, 1000}));
  EXPECT_THAT(g->authorizePinned(helper, id, 8, 1000), FailsWith(std::string(kErrConfirmedInProgress)));
  (*second)();
  EXPECT_EQ(g->approval(helper, id), anchorApproval{});
  // With the last holder gone the pin is gone too, so the same file can now be pinned at another
  // revision.
  auto third = g->authorizePinned(helper, id, 8, 1000);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(g->approval(helper, id), (anchorApproval{1, 8, 1000}));
  // A release that outlives its guard does nothing harmful.
  g.reset();
  (*third)();

  EXPECT_THAT(authorizePinned(nullptr, helper, id, 7, 1000), FailsWith(std::string(kErrGuardUnavailable)));
}

TEST_F(GuardTest, AnApprovalLetsARefusedProgramFetchThatFileOnly) {
  auto g = Guard();
  Refuse(*g, kIndexer);
  auto held = g->authorizePinned(kIndexer, "tavrel.remote/v1:3:10:docs/f0.txt", 3, 10);
  ASSERT_THAT(held, IsOk());
  // All four forms name docs/f0.txt: the pinned one, one with another revision and size, the bare
  // path, and one with a leading slash and a backslash.
  for (const char* form :
       {"tavrel.remote/v1:3:10:docs/f0.txt", "tavrel.remote/v1:4:12:docs/f0.txt", "docs/f0.txt", "/docs\\f0.txt"}) {
    EXPECT_THAT(g->allow(kIndexer, form), IsOk()) << form;
  }
  EXPECT_THAT(g->allow(kIndexer, File(1)), FailsWith(kIndexerRefused));
  (*held)();
  // The approval only bypassed the refusal and did not lift it, so the release brings it back for
  // this file as well.
  EXPECT_THAT(g->allow(kIndexer, File(0)), FailsWith(kIndexerRefused));

  // An approval's asks are not counted either.
  auto g2 = Guard();
  auto pinned = g2->authorizePinned(kIndexer, File(0), 3, 10);
  ASSERT_THAT(pinned, IsOk());
  for (int i = 0; i < 50; i++) ASSERT_THAT(g2->allow(kIndexer, File(0)), IsOk());
  // If the fifty asks for file 0 had counted as even one file, file 20 would be the 21st and
  // refused.
  EXPECT_EQ(Ask(*g2, kIndexer, 1, 20), std::vector<std::string>(20, ""));
  (*pinned)();
}

TEST_F(GuardTest, ARefusalIsLoggedWithTheWindowAsADuration) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The log goes into the pipe and is read only at the end, so all of it has to fit into the
  // pipe's buffer or the writing would block.
  talk::SetOutputForTest(fds[1]);
  {
    auto g = Guard();
    Refuse(*g, kIndexer);
  }
  talk::SetOutputForTest(-1);
  ::close(fds[1]);
  // The write end is closed by now, so the read returns 0 instead of blocking if nothing was
  // logged. A failed read gives -1, which max turns into an empty text rather than a huge size.
  std::string logged(8192, '\0');
  logged.resize(std::max<ssize_t>(0, ::read(fds[0], logged.data(), logged.size())));
  ::close(fds[0]);
  EXPECT_NE(logged.find("explorer anchor: /usr/bin/indexer asked for 21 files within 1m0s; refusing further "
                        "downloads for it"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace tavrel::downloadguard
