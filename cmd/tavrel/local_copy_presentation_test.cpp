/*
 * Tests the listing of local folders against a real store and real directories, with a fake clock
 * and a counting status query, so that both the result and the number of probes can be checked.
 * The fixture's helpers bring records into a given lifecycle state, then take a fresh listing and
 * look rows up by repository identifier. Further cases call the presence and naming functions
 * directly and pass the listing through the contract server.
 */
#include "cmd/tavrel/local_copy_presentation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/statelane/repository_name.hpp"

namespace tavrel::cmd::detail {

using statelane::DeletedRepositoryName;
namespace {

namespace cv1 = contract::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;

// A real lifecycle store and real folders in a temporary folder, on a fake
// clock, with the real status query counted.
struct PresentationTest : ::testing::Test {
  // Members are destroyed in reverse order, so the presentation goes before the set and map its
  // callbacks use, and the temporary folder goes last, after the store kept in it.
  tavrel::testing::TempDir tmp;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<localrepo::Store> store;
  std::set<std::string> enrolled = {"srv"};
  std::map<std::string, int> probes;
  std::unique_ptr<localCopyPresentation> presentation;

  void SetUp() override {
    auto s = localrepo::Store::Open(tmp / "state" / localrepo::kLifecycleFileName, {.clock = clock});
    ASSERT_THAT(s, IsOk());
    store = *s;
    localCopyPresentation::Options opts;
    // The set is consulted during each listing, so a test can change enrolled between two listings
    // without building a new presentation.
    opts.active = [this](const std::string& id) { return enrolled.contains(id); };
    opts.clock = clock;
    opts.stat = [this](const std::string& path) -> base::Result<fs::file_status> {
      // Counted before the query, so a probe that fails is counted too. The key is the path
      // exactly as the record holds it.
      ++probes[path];
      std::error_code ec;
      auto st = fs::symlink_status(path, ec);
      if (ec) return base::Fail(ec.message());
      return st;
    };
    presentation = std::make_unique<localCopyPresentation>(store, std::move(opts));
  }

  std::string Folder(const std::string& name) {
    auto p = tmp / "w" / name;
    fs::create_directories(p);
    return p.string();
  }

  std::string Url(const std::string& id) { return "svn+ssh://host/" + id; }

  // Returns a value, so it can't use ASSERT_THAT, which needs a void function. A failed call is
  // recorded and an empty record returned, and the test goes on.
  localrepo::Record Attached(const std::string& id, const std::string& path, const std::string& server = "srv",
                             const std::string& name = "") {
    auto r = store->EnsureConfiguredAttached(server, id, Url(id), "rw", path, name);
    EXPECT_THAT(r, IsOk());
    return r ? r->Record : localrepo::Record{};
  }

  // An attachment the server approved, still checking out.
  void Attaching(const std::string& id, const std::string& path, bool sparse = false, bool anchor = false) {
    // sparse wins if both flags are set. A failed ASSERT_THAT leaves only this helper, not the
    // calling test.
    auto begun = sparse   ? store->BeginSparseAttach("srv", id, path, "/trunk", false)
                 : anchor ? store->BeginAnchorAttach("srv", id, path, false)
                          : store->BeginAttach("srv", id, path, false);
    ASSERT_THAT(begun, IsOk());
    ASSERT_THAT(store->ApproveAttach(begun->OperationID, "srv", id, Url(id), "rw"), IsOk());
  }

  std::map<std::string, cv1::RepoSummary> ByID() {
    std::map<std::string, cv1::RepoSummary> out;
    // Rows are keyed by repository identifier alone, so if two servers listed the same identifier
    // the later row would replace the earlier.
    for (auto& s : presentation->LocalRepositories()) out[s.ID] = s;
    return out;
  }

  // Takes a complete listing, so one call may probe the folders of other listed records as well.
  // The "<not listed>" answer matches no presence word, so an absent row can't pass for a real
  // state.
  std::string PresenceOf(const std::string& id) {
    auto rows = ByID();
    auto it = rows.find(id);
    if (it == rows.end() || !it->second.LocalCopy) return "<not listed>";
    return it->second.LocalCopy->Presence;
  }
};

TEST_F(PresentationTest, ListsTheBoundFoldersOfEnrolledServersWithTheirKindAndLifecycle) {
  Attached("att", Folder("att"), "srv", "  Team Files ");
  Attaching("ing", Folder("ing"));
  Attaching("sparse", Folder("sparse"), /*sparse=*/true);
  Attaching("anchor", Folder("anchor"), false, /*anchor=*/true);
  // The repository identifier arrives only with MarkRepositoryCreated. It equals the folder name
  // "created" because the loop below derives the expected path from the identifier.
  auto created = store->BeginCreate("srv", "New Project", Folder("created"));
  ASSERT_THAT(created, IsOk());
  ASSERT_THAT(store->MarkRepositoryCreated(created->OperationID, "created", Url("created")), IsOk());
  Attached("rel", Folder("rel"));
  // The target folder differs from the expected path on purpose: while the relocation is under way
  // the row must still show the old folder, "rel".
  ASSERT_THAT(store->BeginRelocation("srv", "rel", (tmp / "w" / "rel-target").string(), false), IsOk());
  Attached("rec", Folder("rec"));
  ASSERT_THAT(store->BeginReconcile("srv", "rec", false, std::nullopt), IsOk());

  // Not presented: a creation without a repository yet, an attachment not
  // approved, a detach under way, a repository the server withdrew, and a
  // server this installation is not enrolled with.
  ASSERT_THAT(store->BeginCreate("srv", "Pending", Folder("pending")), IsOk());
  ASSERT_THAT(store->BeginAttach("srv", "unattached", Folder("unattached"), false), IsOk());
  Attached("detaching", Folder("detaching"));
  ASSERT_THAT(store->BeginDetach("srv", "detaching", false), IsOk());
  Attached("withdrawn", Folder("withdrawn"));
  ASSERT_THAT(store->ObserveRemoteDeletion("srv", "withdrawn"), IsOk());
  Attached("foreign", Folder("foreign"), "other");

  auto rows = ByID();
  struct Want {
    std::string id, kind, lifecycle, name;
    bool sparse = false;
  };
  const std::vector<Want> wants = {
      {"att", "working_copy", "attached", "Team Files"},
      {"ing", "working_copy", "attaching", "ing"},
      {"sparse", "sparse", "attaching", "sparse", true},
      // An Explorer point is sparse too; its kind says what it is.
      {"anchor", "virtual", "attaching", "anchor", true},
      {"created", "working_copy", "repository_created", "New Project"},
      {"rel", "working_copy", "relocating", "rel"},
      {"rec", "working_copy", "reconciling", "rec"},
  };
  // Seven records should be listed; the five set up after them must not add a row.
  ASSERT_EQ(rows.size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(rows.contains(w.id));
    const auto& s = rows[w.id];
    const std::string path = (tmp / "w" / w.id).string();
    cv1::RepoSummary want;
    want.ID = w.id;
    want.ServerID = "srv";
    want.DisplayName = w.name;
    want.LocalPath = path;
    want.Sparse = w.sparse;
    want.LocalCopy =
        cv1::LocalCopySummary{.Path = path, .Kind = w.kind, .Presence = "present", .Lifecycle = w.lifecycle};
    // Comparing the encoded forms covers every encoded field at once, so a field that the listing
    // fills but want leaves at its default shows up as a difference.
    EXPECT_EQ(base::json::Encode(cv1::ToJSON(s)), base::json::Encode(cv1::ToJSON(want)));
  }

  // Enrolling the other server brings its folder in.
  enrolled.insert("other");
  EXPECT_TRUE(ByID().contains("foreign"));
}

// Queueing leaves the record attached, so the lifecycle word comes from the queue flag, and the
// path stays that of the current folder.
TEST_F(PresentationTest, AQueuedRelocationOfAnAttachedCopyIsShownAsQueued) {
  Attached("q", Folder("q"));
  ASSERT_THAT(store->QueueRelocation("srv", "q", (tmp / "w" / "q-target").string()), IsOk());
  auto rows = ByID();
  ASSERT_TRUE(rows["q"].LocalCopy.has_value());
  EXPECT_EQ(rows["q"].LocalCopy->Lifecycle, "relocation_queued");
  EXPECT_EQ(rows["q"].LocalPath, (tmp / "w" / "q").string());
}

TEST_F(PresentationTest, PresenceOfRealFoldersLinksAndFiles) {
  const std::string folder = Folder("real");
  const std::string link = (tmp / "w" / "link").string();
  fs::create_directory_symlink(folder, link);
  const std::string file = (tmp / "w" / "file").string();
  tavrel::testing::WriteFile(file, "x");
  Attached("real", folder);
  Attached("link", link);
  Attached("file", file);
  Attached("missing", (tmp / "w" / "missing").string());
  // The first call probes all four paths. The clock stands still, so the later calls read the
  // stored results.
  EXPECT_EQ(PresenceOf("real"), "present");
  EXPECT_EQ(PresenceOf("link"), "unavailable");
  EXPECT_EQ(PresenceOf("file"), "unavailable");
  EXPECT_EQ(PresenceOf("missing"), "unavailable");
}

TEST_F(PresentationTest, PathsThatAreNotQueriedStayChecking) {
  int calls = 0;
  // This query calls everything a directory, so "checking" can only come from the path test, and
  // the call count proves that the query was skipped.
  auto stat = [&](const std::string&) -> base::Result<fs::file_status> {
    ++calls;
    return fs::file_status(fs::file_type::directory);
  };
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"\\\\fileserver\\share\\docs", "checking"},
      {"//fileserver/share/docs", "checking"},
      {"relative/docs", "checking"},
      {"", "checking"},
      {"/srv/docs", "present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    calls = 0;
    EXPECT_EQ(localRootPresence(c.path, stat), c.want);
    EXPECT_EQ(calls, c.want == "checking" ? 0 : 1);
  }
  auto failing = [](const std::string&) -> base::Result<fs::file_status> { return base::Fail("access denied"); };
  EXPECT_EQ(localRootPresence("/srv/docs", failing), "unavailable");
}

// The first probe happens at 0 s. At 1 s and 4.999 s the stored "present" is still served although
// the folder is gone; at exactly 5 s the age reaches the limit and the second probe finds it
// missing.
TEST_F(PresentationTest, AFolderIsProbedAtMostOncePerFiveSeconds) {
  const std::string folder = Folder("gone");
  Attached("gone", folder);
  EXPECT_EQ(PresenceOf("gone"), "present");
  fs::remove_all(folder);

  clock->Advance(1s);
  EXPECT_EQ(PresenceOf("gone"), "present");
  clock->Advance(3999ms);
  EXPECT_EQ(PresenceOf("gone"), "present");
  EXPECT_EQ(probes[folder], 1);
  clock->Advance(1ms);
  EXPECT_EQ(PresenceOf("gone"), "unavailable");
  EXPECT_EQ(probes[folder], 2);
}

TEST_F(PresentationTest, AChangedLocalPathIsProbedAtOnce) {
  const std::string old_folder = Folder("old");
  const std::string new_folder = (tmp / "w" / "new").string();
  Attached("moving", old_folder);
  EXPECT_EQ(PresenceOf("moving"), "present");
  auto rel = store->BeginRelocation("srv", "moving", new_folder, false);
  ASSERT_THAT(rel, IsOk());
  ASSERT_THAT(store->CompleteRelocation(rel->OperationID), IsOk());
  // No time has passed, so the changed path alone forces this probe. The entry keeps its key, as
  // server and repository are the same, and its old path is overwritten.
  EXPECT_EQ(PresenceOf("moving"), "unavailable");  // the new folder does not exist yet
  EXPECT_EQ(probes[new_folder], 1);
  EXPECT_EQ(probes[old_folder], 1);
}

TEST_F(PresentationTest, AFolderThatLeavesTheListingIsForgottenAndProbedAgainOnReturn) {
  const std::string folder = Folder("f");
  Attached("f", folder);
  EXPECT_EQ(PresenceOf("f"), "present");
  enrolled.clear();
  // This listing is a needed step: it drops the stored probe because the record is no longer
  // listed. Without it the last check would still get the cached "present".
  EXPECT_TRUE(ByID().empty());
  fs::remove_all(folder);
  enrolled.insert("srv");
  // Well within five seconds, but the cached probe went with the listing.
  EXPECT_EQ(PresenceOf("f"), "unavailable");
  EXPECT_EQ(probes[folder], 2);
}

TEST_F(PresentationTest, WithoutAStoreNothingIsListed) {
  localCopyPresentation empty(nullptr);
  EXPECT_TRUE(empty.LocalRepositories().empty());
}

TEST_F(PresentationTest, TheContractServerShowsALocalOnlyRepository) {
  Attaching("local", Folder("local"));
  ipcserver::Server server(tmp / "d.sock");
  // The deleter does nothing because the fixture's unique_ptr owns the presentation. The server is
  // local to the test body, so it is destroyed before the fixture.
  server.SetLocalRepositorySource(
      std::shared_ptr<ipcserver::LocalRepositorySource>(presentation.get(), [](ipcserver::LocalRepositorySource*) {}));

  auto merged = server.mergeLocalRepositories({});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].ID, "local");
  EXPECT_FALSE(merged[0].Attached);
  // LocalRepositories sets neither State nor AttachmentPolicy, so these lines check what the
  // merged row carries for a copy that is still attaching.
  EXPECT_EQ(merged[0].State, "initializing");
  EXPECT_EQ(merged[0].AttachmentPolicy, "optional");
  EXPECT_EQ(merged[0].LocalCopy->Lifecycle, "attaching");

  auto status = server.localRepositoryStatus("local");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ServerID, "srv");
  EXPECT_EQ(status->State, "initializing");
  EXPECT_FALSE(server.localRepositoryStatus("absent").has_value());
}

TEST(DeletedRepositoryName, PrefersTheNameThenTheFolderThenTheIdentifier) {
  struct Case {
    std::string display, path, want;
  };
  // A name of blanks counts as empty. The path is trimmed and resolved before its last part is
  // taken: "/w/a/./c/.." becomes "/w/a" and gives "a". Paths with no named last part, such as "/"
  // or ".", fall back to the identifier.
  const std::vector<Case> cases = {
      {"  Team Files\t", "/w/folder", "Team Files"},
      {"   ", " /w/a/b/ ", "b"},
      {"", "/w/a/./c/..", "a"},
      {"", "/", "repo-id"},
      {"", "", "repo-id"},
      {"", ".", "repo-id"},
      {"", "\\", "repo-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display + "|" + c.path);
    localrepo::Record r;
    r.RepoID = "repo-id";
    r.DisplayName = c.display;
    r.LocalPath = c.path;
    EXPECT_EQ(DeletedRepositoryName(r), c.want);
  }
}

}  // namespace
}  // namespace tavrel::cmd::detail
