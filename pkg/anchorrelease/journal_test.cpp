// The release journal on real folders outside any served root: the strict
// reading of its records, the order of its phases and its process guard.
#include "pkg/anchorrelease/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchorrelease {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::WriteFile;

// The array is 20 bytes with its terminating zero and the text is 19, which is why the record's
// Size is taken as sizeof kBytes - 1.
constexpr char kBytes[] = "the retained bytes\n";

// Builds a fresh WC and a journal folder holding only the retained copy; record 0 is left for each
// test to write from first_, so a test can spoil first_ beforehand. The members are public because
// the case tables' lambdas reach them through a JournalTest&, which protected access would refuse
// even inside a derived test.
class JournalTest : public ::testing::Test {
 public:
  // Also called directly by the table tests between cases. It resets every member a case may have
  // changed and draws a new transaction ID, so the next case starts from a new journal folder and
  // an unspoiled first_.
  void SetUp() override {
    fs::create_directories(wc_ / "dir");
    fs::create_directories(store_);
    WriteFile(wc_ / "dir" / "f.txt", kBytes);
    identity_ = {.ServerID = "home",
                 .RepoID = "repo",
                 .RepoURL = "svn+ssh://host/repos/docs/",
                 .RepoUUID = "0b6c7f5e-9d1a-4c3e-8f2b-1a2b3c4d5e6f",
                 .WC = wc_.string(),
                 .Rel = "dir/f.txt",
                 .Revision = 7};
    id_ = base::Uuid::NewRandom().String();
    journal_ = AnchorReleaseJournal(store_.string(), identity_, id_);
    fs::create_directories(journal_.dir());
    WriteFile(journal_.copy(), kBytes);
    // Root has to be the real volume and inode of the WC folder, since reading the journal
    // compares it with the folder found at that path. The source's index can be the made-up 42, as
    // no test here compares it with f.txt.
    auto root = winlayer::StatNoFollow(wc_);
    auto serial = winlayer::VolumeSerial(wc_);
    ASSERT_TRUE(root && serial);
    first_ = {.Version = 2,
              .ID = id_,
              .Identity = identity_,
              .Root = {*serial, root->inode},
              .Source = {*serial, 42},
              .USN = "5",
              .Size = static_cast<int64_t>(sizeof kBytes - 1),
              .SHA256 = base::Sha256Hex(kBytes),
              .Phase = "retained"};
  }

  // A fatal assertion returns only from this helper, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. An index can be written once per journal folder,
  // because the writer never replaces a file.
  void Write(int index, const AnchorReleaseRecord& r) {
    ASSERT_THAT(WriteAnchorReleaseJSON(journal_.dir(), index, AnchorReleaseRecordJSON(r)), IsOk());
  }
  // Starts from first_ as it stands at the time of the call and changes nothing but Phase, the one
  // field in which a transaction's records may differ.
  AnchorReleaseRecord At(std::string_view phase) const {
    AnchorReleaseRecord r = first_;
    r.Phase = std::string(phase);
    return r;
  }
  // One leading zero gives the writer's two-digit name for a single-digit index, which covers the
  // phases' 0 to 3: Record(2) is "02.json".
  fs::path Record(int index) const { return journal_.dir() / ("0" + std::to_string(index) + ".json"); }

  ::tavrel::testing::TempDir dir_;
  // The members below use dir_ in their initializers, so dir_ must stay declared before them;
  // members are initialized in declaration order.
  fs::path wc_ = dir_.path() / "wc";
  fs::path store_ = dir_.path() / "store";
  // Nothing here creates this socket: the journal is exercised on plain folders with no service
  // behind the platform.
  winlayer::cloudfiles::Platform platform_{dir_.path() / "no-service.sock"};
  AnchorReleaseIdentity identity_;
  std::string id_;
  AnchorReleaseJournal journal_;
  AnchorReleaseRecord first_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(JournalTest, TheRecordIsWrittenCompactInFieldOrderAndReadBackExactly) {
  // Doubles between 2^63 and 2^64 lie 2,048 apart, so a number passed through one would come back
  // as 2^63 with the 3 lost. It is also above the largest int64_t, so the reading has to keep the
  // full unsigned range.
  first_.Source.Index = (uint64_t{1} << 63) + 3;  // beyond a double's exact range
  ASSERT_NO_FATAL_FAILURE(Write(0, first_));
  const std::string text = ReadFile(Record(0));
  EXPECT_TRUE(text.starts_with(R"({"Version":2,"ID":")" + id_ + R"(","Identity":{"ServerID":"home","RepoID":"repo",)"))
      << text;
  EXPECT_NE(text.find(R"("Source":{"Volume":)"), std::string::npos);
  // The text must end at the closing brace: the writer adds no line break or padding.
  EXPECT_TRUE(text.ends_with(R"(,"Phase":"retained"})")) << text;
  auto read = ReadAnchorReleaseRecord(platform_, ctx_, Record(0));
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, first_);
}

// Every record file is read strictly, and a refused one leaves nothing
// written.
TEST_F(JournalTest, RecordFilesAreReadStrictly) {
  const std::string good = json::Encode(AnchorReleaseRecordJSON(first_));
  struct testCase {
    std::string name;
    std::string bytes;
    std::string fails;  // empty: read
  };
  // Fills the record up to exactly 16,384 bytes. Spaces after the value are allowed, so this
  // length is still read, while one more space is refused for size alone.
  const std::string pad(kRecordLimit - good.size(), ' ');
  // Dropping the last character of good removes the closing brace, which lets a case append one
  // more member and close the object again. The identity case adds its member one level down,
  // showing that nested objects are read as strictly as the outer one.
  const std::vector<testCase> cases = {
      {"exactly 16 KiB", good + pad, ""},
      {"one byte over 16 KiB", good + pad + " ", "release record exceeds size limit"},
      {"a second value", good + " {}", "release record has trailing data"},
      {"an unknown member", good.substr(0, good.size() - 1) + R"(,"Extra":1})", "Extra"},
      {"a member twice", good.substr(0, good.size() - 1) + R"(,"Phase":"retained"})", "duplicate member"},
      {"an unknown identity member", json::Encode([&] {
         json::Value v = AnchorReleaseRecordJSON(first_);
         v["Identity"]["Branch"] = "x";
         return v;
       }()),
       "Branch"},
      {"not an object", "[]", "not an object"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "case.json";
    // A new file for each case keeps bytes of a longer earlier one, such as the 16,385 of the
    // oversized case, from trailing a shorter one.
    fs::remove(file);
    WriteFile(file, c.bytes);
    auto read = ReadAnchorReleaseRecord(platform_, ctx_, file);
    if (c.fails.empty()) {
      EXPECT_THAT(read, IsOk());
    } else {
      EXPECT_THAT(read, FailsContaining(c.fails));
    }
  }
}

TEST_F(JournalTest, TheIdentityAndTheStoreAreChecked) {
  struct testCase {
    std::string name;
    std::function<void(AnchorReleaseIdentity&, std::string&)> change;
    std::string fails;
  };
  // The store cases are judged by path: wc/store is refused although no such folder is created,
  // and the WC itself counts as inside. The ".SVN" case shows that the administrative folder's
  // name is matched without regard to letter case.
  const std::vector<testCase> cases = {
      {"upper-case UUID", [](auto& i, auto&) { i.RepoUUID = "0B6C7F5E-9D1A-4C3E-8F2B-1A2B3C4D5E6F"; },
       "release requires the actual SVN repository UUID"},
      {"a backslash", [](auto& i, auto&) { i.Rel = "dir\\f.txt"; }, "invalid Explorer release identity"},
      {"a .svn element", [](auto& i, auto&) { i.Rel = "dir/.SVN/f"; }, "invalid Explorer release identity"},
      {"no revision", [](auto& i, auto&) { i.Revision = 0; }, "invalid Explorer release identity"},
      {"a relative WC", [](auto& i, auto&) { i.WC = "wc"; }, "invalid Explorer release identity"},
      {"the store inside the WC", [&](auto&, auto& s) { s = (wc_ / "store").string(); },
       "release copy must be outside the WC"},
      {"the store is the WC", [&](auto&, auto& s) { s = wc_.string(); }, "release copy must be outside the WC"},
      {"a store with a trailing slash", [&](auto&, auto& s) { s = store_.string() + "/"; },
       "release storage needs an explicit canonical local directory"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    AnchorReleaseIdentity identity = identity_;
    std::string store = store_.string();
    // The change is applied to copies of a valid identity and store, so each case departs from a
    // valid journal in one respect only.
    c.change(identity, store);
    EXPECT_THAT(AnchorReleaseJournal(store, identity, id_).Validate(), FailsWith(c.fails));
  }
  EXPECT_THAT(AnchorReleaseJournal(store_.string(), identity_, "not-a-uuid").Validate(),
              FailsWith("invalid release transaction ID"));
  // The unchanged journal passes, so the refusals above come from the changes and not from the
  // fixture's own values.
  EXPECT_THAT(journal_.Validate(), IsOk());
}

TEST_F(JournalTest, PhasesAreRequestedOnlyInOrderAndNeverTwice) {
  ASSERT_NO_FATAL_FAILURE(Write(0, first_));
  // With record 0 as the latest, only index 1 may follow. "exclude_requested" is index 2 and skips
  // a phase, "retained" is index 0 and repeats one, and "unknown" is not in the table.
  for (std::string_view wrong : {"exclude_requested", "retained", "unknown"}) {
    EXPECT_THAT(journal_.Request(platform_, ctx_, wrong),
                FailsWith("release request is duplicate, out of order or unsupported"))
        << wrong;
  }
  EXPECT_FALSE(fs::exists(Record(1)));
  ASSERT_THAT(journal_.Request(platform_, ctx_, kPhasePrepareRequested), IsOk());
  // The latest index is now 1, so asking for index 1 again is a duplicate; a caller can't repeat a
  // request to confirm it.
  EXPECT_THAT(journal_.Request(platform_, ctx_, kPhasePrepareRequested),
              FailsWith("release request is duplicate, out of order or unsupported"));
  auto last = journal_.Inspect(platform_, ctx_);
  ASSERT_THAT(last, IsOk());
  // Comparing whole records shows that the request carried every other field over from record 0
  // unchanged.
  EXPECT_EQ(*last, At(kPhasePrepareRequested));
}

TEST_F(JournalTest, TheRecordsAndTheCopyAreProven) {
  struct testCase {
    std::string name;
    std::function<void(JournalTest&)> arrange;
    std::string fails;
  };
  // Cases that edit first_ change only memory and take effect when record 0 is written after
  // arrange. Those that call Write put a later record in place first: the gap case ends with
  // 00.json and 02.json but no 01.json, and the one after it differs in USN, "6" against "5".
  const std::vector<testCase> cases = {
      {"a gap in the phases", [](JournalTest& t) { t.Write(2, t.At(kPhaseExcludeRequested)); },
       "release phase history has a gap"},
      {"a phase record that differs",
       [](JournalTest& t) {
         AnchorReleaseRecord r = t.At(kPhasePrepareRequested);
         r.USN = "6";
         t.Write(1, r);
       },
       "release phase identity changed"},
      {"a phase record of another phase", [](JournalTest& t) { t.Write(1, t.At(kPhaseRestoreRequested)); },
       "release phase identity changed"},
      {"version 1", [](JournalTest& t) { t.first_.Version = 1; }, std::string(kErrOtherTransaction)},
      {"another transaction", [](JournalTest& t) { t.first_.ID = base::Uuid::NewRandom().String(); },
       std::string(kErrOtherTransaction)},
      {"no root binding", [](JournalTest& t) { t.first_.Root.Index = 0; }, std::string(kErrOtherTransaction)},
      {"a USN of 0", [](JournalTest& t) { t.first_.USN = "0"; }, "invalid retained USN"},
      {"a short digest", [](JournalTest& t) { t.first_.SHA256 = "abcd"; }, "invalid retained digest"},
      {"a longer copy", [](JournalTest& t) { WriteFile(t.journal_.copy(), std::string(kBytes) + "x"); },
       "release byte count changed"},
      {"a changed copy",
       [](JournalTest& t) {
         // Only the case of the first letter changes, so the copy keeps its 19 bytes and passes
         // the size check; the digest has to catch it. The longer copy above, at 20 bytes, already
         // fails on its count.
         std::string b = kBytes;
         b[0] = 'T';
         WriteFile(t.journal_.copy(), b);
       },
       "retained bytes do not match the release evidence"},
      {"a replaced WC root",
       [](JournalTest& t) {
         // Renaming the old root instead of deleting it keeps its inode in use, so the new folder
         // at the same path can't receive the same number and pass for the original.
         fs::rename(t.wc_, t.dir_.path() / "old-wc");
         fs::create_directories(t.wc_);
       },
       "release WC root was replaced"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for the test, so each case clears the folders and
    // builds them again. The clearing comes first, since SetUp would otherwise keep whatever the
    // previous case left in the WC.
    TearDown();
    fs::remove_all(wc_);
    fs::remove_all(store_);
    fs::remove_all(dir_.path() / "old-wc");
    SetUp();
    c.arrange(*this);
    // Written after arrange so that a case's edits to first_ reach the file.
    if (!fs::exists(Record(0))) {
      ASSERT_NO_FATAL_FAILURE(Write(0, first_));
    }
    EXPECT_THAT(journal_.Inspect(platform_, ctx_), FailsWith(c.fails));
    // A request proves the records and the copy before it appends, so it must fail for the same
    // reason as a plain reading.
    EXPECT_THAT(journal_.Request(platform_, ctx_, kPhasePrepareRequested), FailsWith(c.fails));
  }
}

// Within one hold of the process guard the copy is read in full once and
// then stays pinned: a writer opening it, a replacement with the same bytes
// or a second link makes the next request fail and write nothing. The next
// hold reads the copy in full again.
TEST_F(JournalTest, WithinOneHoldThePinnedCopyStandsForItsBytesUntilItChanges) {
  struct testCase {
    std::string name;
    std::function<void(JournalTest&)> change;  // empty: nothing changes
  };
  const std::vector<testCase> cases = {
      {"nothing touches the copy", nullptr},
      {"a writer opens the copy",
       [](JournalTest& t) {
         // A writer that will not wait for the lease's break starts it.
         base::UniqueFd writer(::open(t.journal_.copy().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
         // The open fails and no byte is written, yet starting the lease's break is enough: the
         // pin no longer vouches for the bytes.
         EXPECT_FALSE(writer.valid());
         EXPECT_EQ(errno, EWOULDBLOCK);
       }},
      {"the copy replaced by one with the same bytes",
       [](JournalTest& t) {
         // The new file would pass both size and digest, so only its identity tells it from the
         // pinned one.
         const fs::path other = t.journal_.dir() / "other.bin";
         WriteFile(other, kBytes);
         fs::rename(other, t.journal_.copy());
       }},
      {"a second link to the copy", [](JournalTest& t) { fs::create_hard_link(t.journal_.copy(), t.store_ / "link"); }},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(wc_);
    fs::remove_all(store_);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Write(0, first_));
    {
      // The inner block bounds the hold. The guard has to be released before it is taken again
      // below, as a second holder fails even in the same process.
      auto held = journal_.LockRelease(platform_);
      ASSERT_THAT(held, IsOk());
      // This first reading in the hold goes through all the bytes and leaves the pin on which the
      // request below relies.
      ASSERT_THAT(journal_.Inspect(platform_, ctx_), IsOk());
      ASSERT_TRUE(held->pins()->copy.has_value()) << "the first reading left no pin";
      if (c.change) c.change(*this);
      auto requested = journal_.Request(platform_, ctx_, kPhasePrepareRequested);
      if (!c.change) {
        EXPECT_THAT(requested, IsOk());
        EXPECT_TRUE(fs::exists(Record(1)));
        // The phase is already recorded here, so the second request below would be refused as a
        // duplicate. Leaving the block this way still releases the guard.
        continue;
      }
      // The pin's own failure is joined with this text and varies by case, so only the common part
      // is matched.
      EXPECT_THAT(requested, FailsContaining(std::string(kErrRetainedBytes)));
      EXPECT_FALSE(fs::exists(Record(1))) << "a request on a changed copy wrote its record";
    }
    // The copy can be pinned only as a single-link file, so the extra link has to go before the
    // next hold reads it.
    if (fs::exists(store_ / "link")) fs::remove(store_ / "link");
    auto again = journal_.LockRelease(platform_);
    ASSERT_THAT(again, IsOk());
    // The bytes are the recorded ones in every case, even in the replacement file, so a new full
    // reading proves them and the refused phase can now be appended.
    EXPECT_THAT(journal_.Request(platform_, ctx_, kPhasePrepareRequested), IsOk());
  }
}

// Only the thread that took the guard reads through its pins: another
// thread's reading of the same journal reads the copy in full.
TEST_F(JournalTest, AnotherThreadReadsTheCopyInFullWhileAHoldLasts) {
  ASSERT_NO_FATAL_FAILURE(Write(0, first_));
  auto held = journal_.LockRelease(platform_);
  ASSERT_THAT(held, IsOk());
  ASSERT_THAT(journal_.Inspect(platform_, ctx_), IsOk());
  EXPECT_EQ(HeldAnchorReleasePins(journal_.dir()), held->pins());
  // Starts as a non-null pointer, so the null found afterwards must have been stored by the other
  // thread.
  AnchorReleasePins* seen = held->pins();
  runtime::TaskGroup other;
  other.Start("other reader", [&] { seen = HeldAnchorReleasePins(journal_.dir()); });
  // Waiting ends the other thread before seen is read, so the two never touch it at the same time.
  other.Wait();
  EXPECT_EQ(seen, nullptr);
  // Assigning a failure destroys the Lock inside the result, which releases the pins and then the
  // guard. Pointers taken from held->pins() are dangling from here on.
  held = base::Fail("released");
  EXPECT_EQ(HeldAnchorReleasePins(journal_.dir()), nullptr);
}

// SetUp leaves the folder and the copy but no 00.json. The error must remain a plain not-found
// one, so that a caller can tell a transaction that never began from a damaged one.
TEST_F(JournalTest, AFolderWithoutItsFirstRecordIsNoTransaction) {
  auto read = journal_.InspectRecords(platform_, ctx_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::IsNotExist(read.error())) << read.error().Message();
}

// The process guard is taken without waiting: a second holder, in this
// process or another, fails at once.
TEST_F(JournalTest, ASecondHolderOfTheProcessGuardFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Write(0, first_));
  auto held = journal_.LockRelease(platform_);
  ASSERT_THAT(held, IsOk());
  // flock belongs to an open file description, not to a process, so a second open of the lock file
  // conflicts even on the same thread. The text is the system's message for EWOULDBLOCK.
  EXPECT_THAT(journal_.LockRelease(platform_), FailsContaining("Resource temporarily unavailable"));
  const std::string lock = (journal_.dir() / kResumeLock).string();
  // With -n the tool exits with a failure instead of waiting; it would run "true" and succeed only
  // if it got the lock.
  auto other = base::Run(base::Context::Background(),
                         base::ProcessSpec{.program = "/usr/bin/flock", .args = {"-n", "-x", lock, "true"}}, {});
  EXPECT_FALSE(other.exit.Success()) << "another process took the guard";
  held = base::Fail("released");
  auto again = journal_.LockRelease(platform_);
  EXPECT_THAT(again, IsOk());
}

TEST_F(JournalTest, TheReleaseURLEscapesThePathAfresh) {
  struct testCase {
    std::string repo_url;
    std::string rel;
    std::string want;  // empty: refused
  };
  // The first two cases give the same URL, as one trailing "/" is dropped before Rel is joined. An
  // escaped "%20" in the repository's path is not escaped twice into "%2520", while a "#" in Rel
  // becomes "%23" and so stays part of the path. A query, a fragment or a missing scheme in the
  // repository URL is refused.
  const std::vector<testCase> cases = {
      {"svn+ssh://host/repos/docs/", "dir/f.txt", "svn+ssh://host/repos/docs/dir/f.txt"},
      {"svn+ssh://host/repos/docs", "dir/f.txt", "svn+ssh://host/repos/docs/dir/f.txt"},
      {"svn+ssh://host/re%20pos", "a b/c#d.txt", "svn+ssh://host/re%20pos/a%20b/c%23d.txt"},
      {"svn+ssh://host/repos?x=1", "f.txt", ""},
      {"svn+ssh://host/repos#top", "f.txt", ""},
      {"no-scheme/repos", "f.txt", ""},
  };
  for (const testCase& c : cases) {
    AnchorReleaseIdentity identity = identity_;
    identity.RepoURL = c.repo_url;
    identity.Rel = c.rel;
    auto url = AnchorReleaseIdentityURL(identity);
    if (c.want.empty()) {
      EXPECT_THAT(url, FailsWith("invalid retained repository URL")) << c.repo_url;
    } else {
      ASSERT_THAT(url, IsOk()) << c.repo_url;
      EXPECT_EQ(*url, c.want);
    }
  }
}

}  // namespace
}  // namespace tavrel::anchorrelease
