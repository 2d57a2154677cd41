// shelf_test.cpp: the upload-shelf requests (inspect, download,
// import) over a real lifecycle store and real folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/lifecycle/service.hpp"
#include "pkg/lifecycle/service_test_support.hpp"
#include "pkg/provisioner/shelf_fetch.hpp"

// A namespace of its own: the shelf test files may be compiled as one unit.
namespace tavrel::lifecycle::detail::shelf_requests_test {

using provisioner::kShelfCacheDir;
namespace {

namespace fs = std::filesystem;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using testsupport::kServer;
using testsupport::LifecycleServiceTest;

using Answer = contract::v1::RepoLifecycleResult;

constexpr char kShelf[] = "shelf-repo";
constexpr char kShelfURL[] = "svn+ssh://host/shelf-repo";
// One text covers a missing executor, an empty upload ID, a bad shelf path and a negative size, so
// a match does not tell which check refused. The tables below therefore break one input per row.
constexpr char kInvalidSelection[] = "invalid shelf selection or unavailable executor";
constexpr char kOutside[] = "destination must be inside parent working copy";

// A well-formed digest of 64 lower-case characters. The fetch states are set by hand in these
// tests, so it need not match the bytes of a file.
const std::string kHash = base::Sha256Hex("shelf item");

// The defaults describe an acceptable item without an original name, so a case states only what it
// breaks. The arguments are positional: to change the digest, a case must also spell out the name
// and the size, as in Item("up-1", "a.txt", "", 5, digest).
contract::v1::ShelfItem Item(const std::string& upload_id, const std::string& repo_path,
                             const std::string& original_name = "", int64_t size = 5,
                             const std::string& sha256 = kHash) {
  contract::v1::ShelfItem item;
  item.UploadID = upload_id;
  item.RepoPath = repo_path;
  item.OriginalName = original_name;
  item.Size = size;
  item.SHA256 = sha256;
  item.Revision = 7;
  item.AcceptedAt = "2026-12-01T10:00:00Z";
  return item;
}

// lstat reads the entry itself, so a symbolic link would show its own mode and not its target's.
// The mask drops the file type and keeps the permission and special bits: a folder with mode
// 040700 yields 0700.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  // A failed expectation does not leave the function. Because st starts zeroed, the result is then
  // 0, which cannot equal the 0700 the callers compare with.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
  return st.st_mode & 07777;
}

// A missing folder and an empty one both give an empty list, so tests that must show the cache was
// not made ask fs::exists instead. The iteration order is unspecified, which is harmless while
// callers compare with a single entry.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Adds a cache path and an attached parent repository to the base fixture. The parent exists
// twice, as a record in the store and as the summary in parent_ that a request carries, and both
// name the same folder.
class LifecycleShelfTest : public LifecycleServiceTest {
 protected:
  LifecycleShelfTest() {
    // The path is only named here and not created. That lets a test prove with fs::exists(cache_)
    // that a refused import stopped before it made a folder.
    cache_ = root_ / "state" / kShelfCacheDir;
    svc_->shelfCacheRoot = cache_.string();
    // The docs folder serves as the usual destination and keep.txt as the file to collide with.
    // The .svn folder is also used as a forbidden destination.
    parentRoot_ = MakeFolder("parent", {{"docs/keep.txt", "keep"}, {".svn/wc.db", ""}});
    AttachedRepository("parent", parentRoot_);
    parent_.ID = "parent";
    parent_.ServerID = kServer;
    parent_.URL = "svn+ssh://host/parent";
    parent_.LocalPath = parentRoot_;
  }

  base::Result<Answer> Import(const contract::v1::ShelfItem& item, const std::string& destination,
                              const std::string& local_path = "") {
    // An empty local_path leaves the choice of folder to the service: the recorded one if the
    // shelf already has a copy, otherwise a new one under the cache.
    return svc_->BeginShelfImport(kServer, kShelf, kShelfURL, local_path, item, parent_, destination);
  }

  // Ends the shelf's pending fetch as the provisioner would.
  void Finish(const Answer& queued, const std::string& state = "complete",
              const std::optional<base::Error>& cause = std::nullopt) {
    // The fetch passes through "running" before its final state. A failing ASSERT here leaves only
    // this helper, so the calling test would carry on with the fetch still pending.
    ASSERT_THAT(store_->SetShelfFetchState(queued.OperationID, queued.FetchID, "running"), IsOk());
    ASSERT_THAT(store_->SetShelfFetchState(queued.OperationID, queued.FetchID, state, cause), IsOk());
  }

  // The records besides the parent's.
  size_t ShelfRecords() const { return store_->List().size() - 1; }

  fs::path cache_;
  std::string parentRoot_;
  // Its ID, folder and URL come back in the placement that the shelf's record keeps. A test that
  // needs another parent changes a copy.
  contract::v1::RepoSummary parent_;
};

// Follows one shelf through three requests: the first makes the folder and the record, the second
// is refused while the first is pending, and the third, after Finish, reuses both under a new
// fetch ID.
TEST_F(LifecycleShelfTest, ImportsIntoAShelfWithoutCopyShareTheCopyMadeInTheCache) {
  // An upper-case digest decodes as well; the record keeps it in lower case.
  std::string upper = kHash;
  // std::toupper is undefined for negative values, and plain char may be signed, hence the cast to
  // unsigned char first. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto first = Import(Item("up-1", "inbox/scan.pdf", "report.pdf", 5, upper), parentRoot_ + "/docs");
  ASSERT_THAT(first, IsOk());

  const fs::path copy(first->LocalPath);
  EXPECT_EQ(copy.parent_path(), cache_);
  // The zero byte separates server and repository before hashing. Without it the pairs "a", "bc"
  // and "ab", "c" would give the same text and so the same digest. It is added as a character
  // because a string literal would end at it.
  std::string key = std::string(kServer) + '\0' + kShelf;
  // The folder name is that digest plus a random version 4 UUID: the third group must start with 4
  // and the fourth with 8, 9, a or b. The digest part is predictable, the rest is not, so the name
  // can only be matched by pattern.
  const std::regex form(base::Sha256Hex(key) + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(copy.filename().string(), form)) << copy;
  EXPECT_EQ(Mode(cache_), 0700u);
  EXPECT_EQ(Mode(copy), 0700u);
  EXPECT_TRUE(fs::is_empty(copy));
  // The copy must be the only entry, which also rules out a temporary folder left beside it.
  EXPECT_EQ(Entries(cache_), std::vector<fs::path>{copy});

  EXPECT_EQ(first->ServerID, kServer);
  EXPECT_EQ(first->RepoID, kShelf);
  EXPECT_EQ(first->State, "attaching");
  // The fetch ID is random or at least unknown to the test, so it is only checked for presence
  // here and for change further down.
  EXPECT_FALSE(first->FetchID.empty());
  EXPECT_EQ(first->FetchUploadID, "up-1");
  EXPECT_EQ(first->FetchState, "queued");
  EXPECT_EQ(first->FetchError, "");
  EXPECT_EQ(first->FetchDestination, parentRoot_ + "/docs/report.pdf");
  EXPECT_EQ(Created(), std::vector<std::string>{first->OperationID});

  std::optional<localrepo::Record> r = store_->Get(first->OperationID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Purpose, localrepo::kPurposeUploadShelf);
  EXPECT_EQ(r->Access, "r");
  EXPECT_EQ(r->RepoURL, kShelfURL);
  EXPECT_EQ(r->DisplayName, copy.filename().string());
  EXPECT_EQ(r->ShelfFetch.RepoPath, "inbox/scan.pdf");
  EXPECT_EQ(r->ShelfFetch.SHA256, kHash);
  EXPECT_EQ(r->ShelfFetch.Size, 5);
  // The placement is kept relative to the parent: the destination folder "docs" joined with the
  // original name gives "docs/report.pdf". The shelf's own name, scan.pdf, plays no part because
  // an original name was given.
  EXPECT_EQ(r->ShelfFetch.Placement,
            (localrepo::ShelfPlacement{"parent", parentRoot_, "svn+ssh://host/parent", "docs/report.pdf"}));
  // Nothing is placed by the request itself.
  EXPECT_FALSE(fs::exists(parentRoot_ + "/docs/report.pdf"));

  // The second import finds the shelf's record and its folder.
  EXPECT_THAT(Import(Item("up-2", "inbox/other.txt", "other.txt"), parentRoot_ + "/docs"),
              FailsWith("shelf download is already pending"));
  // The refused request must leave no second folder, no second record and no further entry in
  // Created().
  EXPECT_EQ(Entries(cache_), std::vector<fs::path>{copy});
  EXPECT_EQ(ShelfRecords(), 1u);
  EXPECT_EQ(Created().size(), 1u);

  // Once the first is over, the next one replaces it on the same record.
  Finish(*first);
  auto next = Import(Item("up-2", "inbox/other.txt", "other.txt"), parentRoot_ + "/docs");
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->OperationID, first->OperationID);
  EXPECT_EQ(next->LocalPath, first->LocalPath);
  // The operation stays and the fetch changes. SetShelfFetchState takes both IDs, so the two
  // downloads on this one record can still be told apart.
  EXPECT_NE(next->FetchID, first->FetchID);
  EXPECT_EQ(next->FetchUploadID, "up-2");
  EXPECT_EQ(next->FetchDestination, parentRoot_ + "/docs/other.txt");
  EXPECT_EQ(Entries(cache_), std::vector<fs::path>{copy});
  // The ID appears twice, once for each accepted request; the refused one in between added
  // nothing.
  EXPECT_EQ(Created(), (std::vector<std::string>{first->OperationID, first->OperationID}));
}

TEST_F(LifecycleShelfTest, ImportWithoutOriginalNameUsesTheLastSegmentOfTheShelfPath) {
  // The empty original name makes "inbox/2026/scan.pdf" fall back to "scan.pdf". The destination
  // is the parent's root, so the relative path has no folder part either.
  auto got = Import(Item("up-1", "inbox/2026/scan.pdf", ""), parentRoot_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->FetchDestination, parentRoot_ + "/scan.pdf");
  EXPECT_EQ(store_->Get(got->OperationID)->ShelfFetch.Placement.RelativePath, "scan.pdf");
}

TEST_F(LifecycleShelfTest, ImportIntoAnExistingShelfCopyUsesItsFolder) {
  // Folder only names a path, while MakeFolder creates it. A first fetch refuses a folder that
  // already exists, so the path has to be free at this point.
  const std::string folder = Folder("shelf");
  auto fetched = svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, folder, Item("up-1", "a.txt"));
  ASSERT_THAT(fetched, IsOk());
  // Without this the import below would be refused, because the shelf would still have a pending
  // download.
  Finish(*fetched);
  // A destination spelled with "." elements and a trailing slash is the same
  // folder.
  auto got = Import(Item("up-2", "b.txt", "b.txt"), parentRoot_ + "/./docs/");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->OperationID, fetched->OperationID);
  EXPECT_EQ(got->LocalPath, folder);
  EXPECT_EQ(got->FetchDestination, parentRoot_ + "/docs/b.txt");
  // The recorded folder is used although Import passed no local path, so the cache is not even
  // created.
  EXPECT_FALSE(fs::exists(cache_));
}

// Two kinds of refusal meet here. A name with separators, a dot-dot name or a relative path is an
// invalid placement, while a well-formed absolute destination outside the parent or in a forbidden
// spot gets the outside text.
TEST_F(LifecycleShelfTest, ImportRefusesANameOrDestinationOutsideTheParent) {
  const std::string elsewhere = MakeFolder("elsewhere");
  // The folder is really there, so its row is refused for lying under .tavrel and not because it
  // is missing.
  fs::create_directories(parentRoot_ + "/.tavrel/shelf-imports");
  struct Case {
    std::string name;
    std::string original_name;
    std::string destination;
    std::string parent_local;  // "" keeps the parent's folder
    std::string want;
  };
  const std::string p = parentRoot_;
  // The path with "-old" appended begins with the parent's full text, so a bare prefix comparison
  // would accept it. Dot-dot is refused even where it resolves back inside, as in "/docs/../docs",
  // although single "." elements are accepted elsewhere. "/Docs" differs from the existing "docs"
  // only in letter case and is refused as a conflict, not as outside.
  const std::vector<Case> cases = {
      {"name with a slash", "sub/report.pdf", p + "/docs", "", "invalid placement path"},
      {"dot-dot name", "..", p + "/docs", "", "invalid placement path"},
      {"name with a backslash", "a\\b.txt", p + "/docs", "", "invalid placement path"},
      {"relative destination", "report.pdf", "docs", "", "invalid placement path"},
      {"relative parent", "report.pdf", p + "/docs", "work/parent", "invalid placement path"},
      {"outside the parent", "report.pdf", elsewhere, "", kOutside},
      {"sibling sharing the prefix", "report.pdf", p + "-old", "", kOutside},
      {"climbing out through dot-dot", "report.pdf", p + "/docs/../../elsewhere", "", kOutside},
      {"dot-dot that stays inside", "report.pdf", p + "/docs/../docs", "", kOutside},
      {"parent's .svn", "report.pdf", p + "/.svn", "", kOutside},
      {".svn in another letter case", "report.pdf", p + "/docs/.SVN", "", kOutside},
      {"parent's .tavrel", "report.pdf", p + "/.tavrel/shelf-imports", "", kOutside},
      {"backslash in the destination", "report.pdf", p + "/docs\\sub", "", kOutside},
      {"another letter case than an entry", "report.pdf", p + "/Docs", "",
       "destination name conflicts with an existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row keeps the relative folder of one case from leaking into the next.
    contract::v1::RepoSummary parent = parent_;
    if (!c.parent_local.empty()) parent.LocalPath = c.parent_local;
    EXPECT_THAT(svc_->BeginShelfImport(kServer, kShelf, kShelfURL, "", Item("up-1", "inbox/x.pdf", c.original_name),
                                       parent, c.destination),
                FailsWith(c.want));
  }
  // The rows share one service and one store, so a record, a queued request or a folder left by
  // any of them would show up in these checks.
  EXPECT_EQ(ShelfRecords(), 0u);
  EXPECT_TRUE(Created().empty());
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LifecycleShelfTest, ImportOntoAnExistingFileRefusesWithTheAlreadyExistsError) {
  const fs::path target = fs::path(parentRoot_) / "docs" / "keep.txt";
  auto got = Import(Item("up-1", "inbox/keep.txt", "keep.txt"), parentRoot_ + "/docs");
  ASSERT_FALSE(got.has_value());
  // The expected text takes its ending from strerror, because the system's wording can differ
  // between platforms. IsExist below checks the kind of error apart from its wording.
  EXPECT_EQ(got.error().Message(), std::string("destination already exists: ") + std::strerror(EEXIST));
  EXPECT_TRUE(base::IsExist(got.error()));
  // The file already at the destination must keep its bytes.
  EXPECT_EQ(tavrel::testing::ReadFile(target), "keep");
  EXPECT_EQ(ShelfRecords(), 0u);
  EXPECT_TRUE(Created().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(LifecycleShelfTest, ImportWithoutShelfCopyChecksTheItemBeforeMakingAFolder) {
  struct Case {
    std::string name;
    contract::v1::ShelfItem item;
    bool executor;
    std::string want;
  };
  // The two digest rows fail differently: 64 letters g have the right length but no hexadecimal
  // value, and kHash.substr(2) leaves 62 valid characters. Both get the checksum text here,
  // whereas a direct fetch answers a short digest with the general selection text.
  const std::vector<Case> cases = {
      {"no executor", Item("up-1", "a.txt", "a.txt"), false, kInvalidSelection},
      {"no upload id", Item("", "a.txt", "a.txt"), true, kInvalidSelection},
      {"invalid shelf path", Item("up-1", "a/../b.txt", "b.txt"), true, kInvalidSelection},
      {"negative size", Item("up-1", "a.txt", "a.txt", -1), true, kInvalidSelection},
      {"digest not hexadecimal", Item("up-1", "a.txt", "a.txt", 5, std::string(64, 'g')), true,
       "invalid shelf checksum"},
      {"digest too short", Item("up-1", "a.txt", "a.txt", 5, kHash.substr(2)), true, "invalid shelf checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own service, so clearing onCreate in the first row does not reach the
    // others. The cache path must then be set again, since the fixture set it on svc_ only.
    auto svc = NewService();
    svc->shelfCacheRoot = cache_.string();
    if (!c.executor) svc->onCreate = nullptr;
    EXPECT_THAT(svc->BeginShelfImport(kServer, kShelf, kShelfURL, "", c.item, parent_, parentRoot_ + "/docs"),
                FailsWith(c.want));
  }
  // A refusal has to come before any lasting effect: no record, no queued request, no cache.
  EXPECT_EQ(ShelfRecords(), 0u);
  EXPECT_TRUE(Created().empty());
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(LifecycleShelfTest, ImportRefusesACacheReachedThroughALink) {
  // The link leads to a real, empty folder, so only the link itself can be the cause of the
  // refusal. That folder staying empty shows that nothing was made through the link.
  const std::string real = MakeFolder("real-cache");
  fs::create_symlink(real, root_ / "linked-cache");
  svc_->shelfCacheRoot = (root_ / "linked-cache").string();
  EXPECT_THAT(Import(Item("up-1", "a.txt", "a.txt"), parentRoot_ + "/docs"),
              FailsContaining("working-copy identity requires a plain path"));
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_EQ(ShelfRecords(), 0u);
}

TEST_F(LifecycleShelfTest, FetchIntoANewFolderRecordsTheShelfAndQueues) {
  const std::string folder = Folder("shelf");
  // The trailing slash is part of the test: the answer and the record must hold the folder without
  // it.
  auto got = svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, folder + "/", Item("up-1", "inbox/a.txt"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->LocalPath, folder);
  EXPECT_EQ(got->State, "attaching");
  EXPECT_EQ(got->FetchUploadID, "up-1");
  EXPECT_EQ(got->FetchState, "queued");
  // No placement: the item stays in the shelf's own copy.
  EXPECT_EQ(got->FetchDestination, "");
  EXPECT_EQ(Mode(folder), 0700u);
  // The display name is the last segment of the folder, not the repository's ID "shelf-repo".
  EXPECT_EQ(store_->Get(got->OperationID)->DisplayName, "shelf");
  EXPECT_EQ(Created(), std::vector<std::string>{got->OperationID});
  EXPECT_FALSE(fs::exists(cache_));

  // A failed download is what the inspection reports.
  Finish(*got, "failed", base::Error::New("download does not match shelf receipt; local bytes preserved"));
  // The outcome is read back through the service: the operation and fetch IDs are unchanged, and
  // the message of the cause appears as FetchError.
  auto seen = svc_->InspectShelf(kServer, kShelf);
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(seen->OperationID, got->OperationID);
  EXPECT_EQ(seen->LocalPath, folder);
  EXPECT_EQ(seen->FetchID, got->FetchID);
  EXPECT_EQ(seen->FetchState, "failed");
  EXPECT_EQ(seen->FetchError, "download does not match shelf receipt; local bytes preserved");
}

TEST_F(LifecycleShelfTest, FetchOfAShelfWithARecordMustNameItsFolderAndURL) {
  const std::string folder = Folder("shelf");
  auto first = svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, folder, Item("up-1", "a.txt"));
  ASSERT_THAT(first, IsOk());
  // The first download has to be over, or the accepted rows below would be refused as pending
  // instead of being judged by folder and URL.
  Finish(*first);
  const std::string other = MakeFolder("other");
  struct Case {
    std::string name;
    std::string local_path;
    std::string url;
    bool ok;
  };
  // A shelf with a record is bound to one folder and one URL. The folder is compared after
  // cleaning, so "work/./shelf/" still matches, and an empty folder stands for the recorded one.
  const std::vector<Case> cases = {
      {"another folder", other, kShelfURL, false},
      {"another folder not yet made", Folder("shelf2"), kShelfURL, false},
      {"another URL", folder, "svn+ssh://host/other-shelf", false},
      {"the folder in another spelling", (root_ / "work" / "." / "shelf").string() + "/", kShelfURL, true},
      {"no folder", "", kShelfURL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc_->BeginShelfFetch(kServer, kShelf, c.url, c.local_path, Item("up-2", "b.txt"));
    if (!c.ok) {
      EXPECT_THAT(got, FailsWith("shelf attachment identity changed"));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->OperationID, first->OperationID);
    EXPECT_EQ(got->FetchUploadID, "up-2");
    // Ends the download of this row so that the next accepted row does not meet a pending one.
    Finish(*got);
  }
  EXPECT_EQ(ShelfRecords(), 1u);
  EXPECT_FALSE(fs::exists(Folder("shelf2")));
  EXPECT_TRUE(fs::is_empty(other));
  // The first fetch plus the two accepted rows; the three refused rows added nothing.
  EXPECT_EQ(Created().size(), 3u);
}

TEST_F(LifecycleShelfTest, FetchIntoANewFolderRefusesWhatCannotBecomeTheShelfsFolder) {
  const std::string existing = MakeFolder("existing", {{"mine.txt", "mine"}});
  const std::string attached = MakeFolder("attached");
  AttachedRepository("attached", attached);
  struct Case {
    std::string name;
    std::string local_path;
    std::string want;  // "" for the already-exists error
  };
  // An existing folder is refused even when it is empty, because a first fetch makes the folder
  // itself. CON is a reserved device name on Windows, and Windows drops a trailing dot, so neither
  // name works as a folder there.
  const std::vector<Case> cases = {
      {"existing folder", existing, ""},
      {"existing empty folder", MakeFolder("empty"), ""},
      {"relative path", "work/shelf", "invalid new shelf folder name"},
      {"no path", "", "invalid new shelf folder name"},
      {"file-system root", "/", "invalid new shelf folder name"},
      {"reserved device name", Folder("CON"), "invalid new shelf folder name"},
      {"trailing dot", Folder("shelf."), "invalid new shelf folder name"},
      {"inside another repository", attached + "/shelf", "repo.locate_overlaps"},
      {"missing parent", Folder("missing/shelf"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, c.local_path, Item("up-1", "a.txt"));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      // Rows with an empty want are checked by kind of error, which does not depend on the
      // wording.
      EXPECT_TRUE(base::IsExist(got.error())) << got.error().Message();
    } else {
      EXPECT_THAT(got, FailsContaining(c.want));
    }
  }
  EXPECT_EQ(ShelfRecords(), 1u);  // the attached repository's
  EXPECT_TRUE(Created().empty());
  EXPECT_EQ(tavrel::testing::ReadFile(fs::path(existing) / "mine.txt"), "mine");
  EXPECT_TRUE(fs::is_empty(attached));
  // Only the last folder of the path is ever made: a missing parent is an error and is not created
  // on the way.
  EXPECT_FALSE(fs::exists(Folder("missing")));
}

TEST_F(LifecycleShelfTest, FetchRefusesAnUnusableSelectionBeforeMakingTheFolder) {
  struct Case {
    std::string name;
    contract::v1::ShelfItem item;
    bool executor;
  };
  // ".Svn" shows that the administrative name is refused in any letter case. kHash.substr(1)
  // leaves 63 characters, and that length alone is enough for a refusal before the folder is made.
  const std::vector<Case> cases = {
      {"no executor", Item("up-1", "a.txt"), false},
      {"no upload id", Item("", "a.txt"), true},
      {"parent segment", Item("up-1", "../a.txt"), true},
      {".svn segment", Item("up-1", "inbox/.Svn/a.txt"), true},
      {"empty path", Item("up-1", ""), true},
      {"negative size", Item("up-1", "a.txt", "", -1), true},
      {"digest of 63 characters", Item("up-1", "a.txt", "", 5, kHash.substr(1)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = NewService();
    if (!c.executor) svc->onCreate = nullptr;
    EXPECT_THAT(svc->BeginShelfFetch(kServer, kShelf, kShelfURL, Folder("shelf"), c.item),
                FailsWith(kInvalidSelection));
  }
  EXPECT_FALSE(fs::exists(Folder("shelf")));
  EXPECT_EQ(ShelfRecords(), 0u);
  EXPECT_TRUE(Created().empty());
}

// The digest is judged twice. A wrong length stops the request early, but 64 letters z have the
// right length and get as far as the store, whose text is "invalid shelf selection" without the
// part about the executor.
TEST_F(LifecycleShelfTest, ANonHexadecimalDigestOfTheRightLengthIsTheStoresRefusal) {
  const std::string folder = Folder("shelf");
  auto got =
      svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, folder, Item("up-1", "a.txt", "", 5, std::string(64, 'z')));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "invalid shelf selection");
  // The folder and the shelf's record were made before the store refused;
  // nothing was queued.
  EXPECT_TRUE(fs::is_directory(folder));
  auto seen = svc_->InspectShelf(kServer, kShelf);
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(seen->State, "attaching");
  EXPECT_EQ(seen->LocalPath, folder);
  // The empty fetch ID is what tells this record from one with a queued download; its state,
  // "attaching", is the same in both cases.
  EXPECT_EQ(seen->FetchID, "");
  EXPECT_TRUE(Created().empty());
}

TEST_F(LifecycleShelfTest, InspectWithoutShelfRecordAnswersOnlyTheRepositoryAsUnattached) {
  // A plain record of the same repository is not the shelf's.
  AttachedRepository(kShelf, MakeFolder("plain"));
  auto got = svc_->InspectShelf(kServer, kShelf);
  ASSERT_THAT(got, IsOk());
  // Comparing the whole answer also proves that the fields not set here, such as the operation ID
  // and the folder, keep their defaults.
  Answer want;
  want.ServerID = kServer;
  want.RepoID = kShelf;
  want.State = "unattached";
  EXPECT_EQ(*got, want);
}

// A shelf record as an earlier run left it.
localrepo::Record ShelfRecordAs(localrepo::Record r, const std::string& operation_id, const std::string& state,
                                bool remote_deleted = false) {
  r.OperationID = operation_id;
  r.Access = "r";
  r.Purpose = localrepo::kPurposeUploadShelf;
  r.State = state;
  r.RemoteDeletionObserved = remote_deleted;
  // A detached record made here thus always carries a detach operation ID. One that the given
  // record already has is kept.
  if (state == localrepo::kStateDetached && r.DetachOperationID.empty()) {
    r.DetachOperationID = base::Uuid::NewRandom().String();
  }
  return r;
}

TEST_F(LifecycleShelfTest, InspectSkipsShelfRecordsDeletedOnTheServerOrNoLongerActive) {
  std::vector<localrepo::Record> records = store_->List();
  // The server's deletion is only ever recorded on a detached copy.
  records.push_back(
      ShelfRecordAs(Withdrawn(kShelf, Folder("gone")), "00000000-0000-4000-8000-000000000001", "detached", true));
  records.push_back(
      ShelfRecordAs(Attached(kShelf, Folder("detached")), "00000000-0000-4000-8000-000000000002", "detached"));
  // The live record comes last on purpose: an inspection that took the first shelf record for this
  // repository would answer with one of the two dead ones.
  const localrepo::Record live =
      ShelfRecordAs(Attached(kShelf, Folder("live")), "00000000-0000-4000-8000-000000000003", "attached");
  records.push_back(live);
  WriteRecords(records);
  // The records were written behind the service's back, so it needs a store opened after the
  // write. The checks below ask svc_->store for the same reason.
  svc_->store = Open();

  auto got = svc_->InspectShelf(kServer, kShelf);
  ASSERT_THAT(got, IsOk());
  // The inspection must be the plain conversion of the stored record, without fields filled in
  // from the skipped ones.
  EXPECT_EQ(*got, lifecycleResult(*svc_->store->Get(live.OperationID)));
  EXPECT_EQ(got->LocalPath, Folder("live"));
  EXPECT_EQ(got->State, "attached");
}

TEST_F(LifecycleShelfTest, AShelfWhoseCopyWasDetachedCanBeFetchedIntoANewFolder) {
  std::vector<localrepo::Record> records = store_->List();
  const localrepo::Record old =
      ShelfRecordAs(Attached(kShelf, Folder("old")), "00000000-0000-4000-8000-000000000001", "detached");
  records.push_back(old);
  WriteRecords(records);
  svc_->store = Open();

  auto seen = svc_->InspectShelf(kServer, kShelf);
  ASSERT_THAT(seen, IsOk());
  // A detached shelf copy counts as no copy at all: not even its old folder is reported.
  EXPECT_EQ(seen->State, "unattached");
  EXPECT_EQ(seen->LocalPath, "");

  auto got = svc_->BeginShelfFetch(kServer, kShelf, kShelfURL, Folder("new"), Item("up-1", "a.txt"));
  ASSERT_THAT(got, IsOk());
  // The detached record is not revived. The fetch starts a new operation, and the old record stays
  // as it was.
  EXPECT_NE(got->OperationID, old.OperationID);
  EXPECT_EQ(got->LocalPath, Folder("new"));
  EXPECT_EQ(got->FetchState, "queued");
  EXPECT_EQ(svc_->store->Get(old.OperationID)->State, "detached");
}

}  // namespace
}  // namespace tavrel::lifecycle::detail::shelf_requests_test
