// The history export commands over the daemon's real socket and dispatcher
// with a scripted export service, and the fetch steps after the snapshot
// context with a scripted history service.
#include "pkg/ipcserver/history_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/client/history.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
namespace hx = historyexport;
using namespace testsupport;

// Has the shape newHistoryOperationID gives: 32 lower-case hexadecimal digits.
constexpr char kOpID[] = "0123456789abcdef0123456789abcdef";
// The snapshot and the scripted history both carry this UUID, so they agree until a test changes
// one.
constexpr char kUUID[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Stage is always filled in, so a projection without a staging path shows that it was held back,
// not that it was missing. Final and CleanupError are left for the test to set.
hx::Record RecordOf(std::string repo, std::string state) {
  hx::Record r;
  r.ID = kOpID;
  r.ServerID = kHome;
  r.RepoID = std::move(repo);
  r.State = std::move(state);
  r.Revision = 4;
  r.Parent = "/home/u/Downloads";
  r.Stage = "/home/u/Downloads/.tavrel-export-" + std::string(kOpID);
  return r;
}

// Answers the record it holds, or the error it is told to give, and logs
// every call.
class ScriptedExports final : public HistoryExportService {
 public:
  base::Result<hx::Record> Begin(const hx::Request& r) override {
    std::lock_guard lock(mu);
    calls.push_back("Begin");
    // Kept before the error is looked at, so a test can inspect a request that was refused.
    begun = r;
    if (begin_error) return base::Fail(*begin_error);
    hx::Record out;
    // A record extends its request, so this copies the request part and leaves the progress fields
    // at their defaults.
    static_cast<hx::Request&>(out) = r;
    out.State = hx::kStatePlanning;
    return out;
  }
  base::Result<hx::Record> Cancel(const std::string& id) override { return Answer("Cancel " + id, cancel_error); }
  base::Result<hx::Record> Confirm(const std::string& id) override { return Answer("Confirm " + id, confirm_error); }
  base::Result<hx::Record> Get(const std::string& id) override { return Answer("Get " + id, get_error); }

  // Guards the call log and the scripted answers inside the service, since handlers reached
  // through the socket need not run on the test's thread.
  std::mutex mu;
  std::vector<std::string> calls;
  hx::Record record = RecordOf("own", "planned");
  std::optional<hx::Request> begun;
  // An empty one means that the call succeeds.
  std::optional<base::Error> begin_error, cancel_error, confirm_error, get_error;

 private:
  base::Result<hx::Record> Answer(std::string call, const std::optional<base::Error>& err) {
    std::lock_guard lock(mu);
    // Logged before the error is given, so refused calls are counted too.
    calls.push_back(std::move(call));
    if (err) return base::Fail(*err);
    return record;
  }
};

struct HistoryExportCommands : SharingDaemon {
  // The base sets up the daemon first; only then can the service be wired into it. The fixture
  // keeps its own pointer to script answers and read calls.
  void SetUp() override {
    SharingDaemon::SetUp();
    daemon.SetHistoryExportService(exports);
  }
  std::shared_ptr<ScriptedExports> exports = std::make_shared<ScriptedExports>();
};

// The payload is not JSON, so an answer of "unavailable" and not "invalid payload" proves which
// check runs first.
TEST_F(HistoryExportCommands, UnwiredServiceAnswersBeforeThePayloadIsRead) {
  daemon.SetHistoryExportService(nullptr);
  for (const char* command : {"repo.history_operation", "repo.history_confirm", "repo.history_cancel"}) {
    EXPECT_EQ(Refusal({command, "not json"}), Refused("HISTORY-0001", "history.unavailable", "RETRY")) << command;
  }
}

TEST_F(HistoryExportCommands, RefusalsAndFailuresOfTheOperationCommands) {
  const std::string op = base::Sprintf(R"({"operation_id":"%s"})", kOpID);
  // Payload checks come before the service is asked.
  for (const char* payload : {"[", R"({"operation_id":""})", R"({"operation_id":7})"}) {
    EXPECT_EQ(Refusal({"repo.history_operation", payload}), InvalidPayloadRefusal()) << payload;
  }
  // None of the bad payloads got as far as Get.
  EXPECT_TRUE(exports->calls.empty());

  // Each case changes one thing in the script. The first four are refused at or right after Get;
  // the last two pass the access check and fail in Cancel or Confirm.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    cv1::ErrorBody want;
  } cases[] = {
      {"unknown", [&] { exports->get_error = hx::ErrUnknownOperation(); }, "repo.history_operation",
       Refused("HISTORY-2007", "history.operation_unknown", "NONE")},
      {"unreadable record",
       [&] { exports->get_error = base::Errorf("history export: journal %s: %w", kOpID, base::Error::New("json")); },
       "repo.history_operation", Refused("HISTORY-1001", "history.read_failed", "RETRY")},
      {"other realm's repository", [&] { exports->record = RecordOf("foreign", "planned"); }, "repo.history_cancel",
       Refused("HISTORY-2001", "history.forbidden", "NONE")},
      {"repository no longer registered", [&] { exports->record = RecordOf("gone", "planned"); },
       "repo.history_confirm", Refused("HISTORY-2001", "history.forbidden", "NONE")},
      {"cancel while finalizing", [&] { exports->cancel_error = hx::ErrState(); }, "repo.history_cancel",
       Refused("HISTORY-2008", "history.operation_state", "NONE")},
      {"too little space", [&] { exports->confirm_error = base::Errorf("confirm: %w", hx::ErrInsufficientSpace()); },
       "repo.history_confirm", Refused("HISTORY-2006", "history.insufficient_space", "REQUIRE_ACTION")},
  };
  for (const Case& k : cases) {
    // The cases share one service, so everything an earlier one may have set is put back before
    // arrange runs.
    exports->record = RecordOf("own", "planned");
    exports->get_error.reset();
    exports->cancel_error.reset();
    exports->confirm_error.reset();
    k.arrange();
    EXPECT_EQ(Refusal({k.command, op}), k.want) << k.name;
  }
}

// Get must come first for every command, followed by the command's own call if it has one.
TEST_F(HistoryExportCommands, EachCommandCallsItsOperationAndAnswersTheProjection) {
  const std::string op = base::Sprintf(R"({"operation_id":"%s"})", kOpID);
  for (const auto& [command, call] :
       {std::pair{"repo.history_operation", ""}, std::pair{"repo.history_confirm", "Confirm"},
        std::pair{"repo.history_cancel", "Cancel"}}) {
    exports->calls.clear();
    const std::string result = OkResult(command, op);
    std::vector<std::string> want = {std::string("Get ") + kOpID};
    // The empty string marks repo.history_operation, which makes no second call.
    if (*call != '\0') want.push_back(std::string(call) + " " + kOpID);
    EXPECT_EQ(exports->calls, want) << command;
    EXPECT_THAT(result, ::testing::HasSubstr(R"("state":"planned")")) << command;
  }
}

// The folder rules case by case. A result folder known while finalizing stays hidden, and a
// cancelled export with a failed cleanup shows its staging folder alone.
TEST(HistoryOperationProjection, ShowsFoldersOnlyWhenTheyMatter) {
  struct Case {
    std::string name;
    std::string state;
    std::string final_dir;
    std::string cleanup;
    bool final_shown;
    bool stage_shown;
  } cases[] = {
      {"complete", "complete", "/d/R", "", true, false},
      {"complete, stage left", "complete", "/d/R", "rm failed", true, true},
      {"failed while finalizing", "failed", "/d/R", "", true, true},
      {"failed before a result", "failed", "", "", false, false},
      {"finalizing", "finalizing", "/d/R", "", false, false},
      {"cancelled, stage left", "cancelled", "", "refused", false, true},
  };
  for (const Case& k : cases) {
    hx::Record r = RecordOf("own", k.state);
    r.Final = k.final_dir;
    r.CleanupError = k.cleanup;
    const cv1::RepoHistoryOperation got = detail::historyOperation(r);
    EXPECT_EQ(got.FinalPath, k.final_shown ? k.final_dir : "") << k.name;
    // r.Stage is set in every case, so an empty answer here means it was left out on purpose.
    EXPECT_EQ(got.StagingPath, k.stage_shown ? r.Stage : "") << k.name;
  }
  // Compares the whole JSON text, which fixes the field names and their order. The empty renamed
  // and skipped lists appear as [], while the empty folder paths and diagnostics do not appear.
  hx::Record r = RecordOf("own", "planning");
  r.Files = {{"a/b.txt", "file", 3}};
  EXPECT_EQ(cv1::Marshal(detail::historyOperation(r)),
            std::string(R"({"operation_id":")") + kOpID +
                R"(","state":"planning","server_id":"home","repo_id":"own","revision":4,)"
                R"("selected_paths":["a/b.txt"],"destination_parent":"/home/u/Downloads","files_total":0,)"
                R"("files_done":0,"bytes_total":0,"bytes_done":0,"space_available":0,"renamed":[],"skipped":[]})");

  auto id = detail::newHistoryOperationID();
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{32}"));
}

// Lists folders from a table; a folder missing from it is absent.
class ScriptedHistory final : public HistoryService {
 public:
  bool HistoryEnabled() override { return true; }
  base::Result<std::vector<cv1::RepoHistoryEntry>> HistoryList(const Ctx&, const std::string&, const std::string&,
                                                               const std::string& path, int64_t) override {
    // Counts listings, so a test can tell that a folder is read once and not once per file.
    ++lists;
    auto it = folders.find(path);
    // Wrapped, so the code under test has to recognize the error by base::Is and not by its text.
    if (it == folders.end()) return base::Fail(base::Wrap(ErrHistoryPathAbsent(), "list"));
    return it->second;
  }
  base::Result<std::vector<HistoryLogEntry>> HistoryLog(const Ctx&, const std::string&, const std::string&, int64_t,
                                                        int64_t, int64_t) override {
    // The fetch steps don't need the log or the revision lookup; a call to either would show up as
    // a failure.
    return base::Fail("not used");
  }
  base::Result<std::string> HistoryRepositoryUUID(const Ctx&, const std::string&, const std::string&) override {
    return uuid;
  }
  base::Result<HistoryRevision> HistoryRevisionAt(const Ctx&, const std::string&, const std::string&,
                                                  base::WallTime) override {
    return base::Fail("not used");
  }

  // Keyed by folder path, with "" for the repository root.
  std::map<std::string, std::vector<cv1::RepoHistoryEntry>> folders;
  std::string uuid = kUUID;
  int lists = 0;
};

cv1::RepoHistoryEntry FileEntry(std::string name, int64_t size) {
  return cv1::RepoHistoryEntry{.Name = std::move(name), .Kind = "file", .Size = size};
}

// Calls beginHistoryExport directly, with a snapshot built by hand, so neither a stored snapshot
// nor its lookup is needed. The scripted repository holds top.txt in the root and a.txt in the
// folder d.
struct HistoryFetchSteps : SharingDaemon {
  void SetUp() override {
    SharingDaemon::SetUp();
    daemon.SetHistoryExportService(exports);
    // The entry for d has no size and is not a file, which the "a folder" case relies on.
    history.folders[""] = {FileEntry("top.txt", 3), {.Name = "d", .Kind = "dir"}};
    history.folders["d"] = {FileEntry("a.txt", 5)};
  }
  cv1::Response Begin(const cv1::RepoHistoryFetchPayload& p, bool* forgotten = nullptr) {
    // Built anew on each call, so a test can change revision between calls. The half second in the
    // moment lets a test see that fractions survive.
    detail::HistoryExportSnapshot snap{.ServerID = kHome,
                                       .RepoID = "own",
                                       .RepositoryUUID = kUUID,
                                       .Revision = revision,
                                       .RequestedMoment = "2024-05-01T12:30:00.5Z",
                                       .URL = "svn+ssh://home/own"};
    return detail::beginHistoryExport(daemon, RequestOf("repo.history_fetch", "r1"), p, history, snap, [&] {
      // Records that the snapshot would have been dropped; tests that don't care pass no flag.
      if (forgotten) *forgotten = true;
    });
  }
  static cv1::RepoHistoryFetchPayload Payload(std::string selection) {
    return cv1::RepoHistoryFetchPayload{
        .SnapshotID = "s", .Selection = std::move(selection), .DestinationParent = "/home/u/Downloads"};
  }
  std::shared_ptr<ScriptedExports> exports = std::make_shared<ScriptedExports>();
  ScriptedHistory history;
  int64_t revision = 4;
};

// Separates the two kinds of refusal: a request that is wrong in itself is invalid, while a
// well-formed path that the revision doesn't hold is absent.
TEST_F(HistoryFetchSteps, RefusalsOfTheSnapshotThePayloadAndTheSelection) {
  const cv1::ErrorBody invalid = Refused("HISTORY-2003", "history.invalid_request", "REQUIRE_ACTION");
  const cv1::ErrorBody absent = Refused("HISTORY-2004", "history.path_absent", "NONE");
  // 10001 entries, one more than the limit.
  std::vector<std::string> too_many(detail::kHistoryExportSelectionLimit + 1, "top.txt");
  struct Case {
    std::string name;
    cv1::RepoHistoryFetchPayload p;
    cv1::ErrorBody want;
  } cases[] = {
      {"offset 841",
       [] {
         auto p = Payload("all");
         // One minute past the limit; the next case does the same on the negative side.
         p.UTCOffsetMinutes = 841;
         return p;
       }(),
       invalid},
      {"offset -841",
       [] {
         auto p = Payload("all");
         p.UTCOffsetMinutes = -841;
         return p;
       }(),
       invalid},
      {"no selection", Payload(""), invalid},
      {"other selection", Payload("everything"), invalid},
      {"empty subtree", Payload("subtree"), invalid},
      {"subtree with leading slash",
       [] {
         auto p = Payload("subtree");
         p.Path = "/d";
         return p;
       }(),
       invalid},
      {"subtree with dot-dot",
       [] {
         auto p = Payload("subtree");
         p.Path = "d/..";
         return p;
       }(),
       invalid},
      {"no paths", Payload("paths"), invalid},
      {"too many paths",
       [&] {
         auto p = Payload("paths");
         p.Paths = too_many;
         return p;
       }(),
       invalid},
      {"repeated path",
       [] {
         auto p = Payload("paths");
         p.Paths = {"top.txt", "top.txt"};
         return p;
       }(),
       invalid},
      {"empty path",
       [] {
         auto p = Payload("paths");
         p.Paths = {""};
         return p;
       }(),
       invalid},
      {"a folder",
       [] {
         auto p = Payload("paths");
         // The name exists in the root listing, so this is not absent: it is refused for being a
         // folder.
         p.Paths = {"d"};
         return p;
       }(),
       invalid},
      {"missing folder",
       [] {
         auto p = Payload("paths");
         // No folder e is scripted, so the listing itself fails as absent.
         p.Paths = {"e/x.txt"};
         return p;
       }(),
       absent},
      {"missing name",
       [] {
         auto p = Payload("paths");
         // The folder d is listed, but has no b.txt.
         p.Paths = {"d/b.txt"};
         return p;
       }(),
       absent},
  };
  for (const Case& k : cases) {
    const cv1::Response r = Begin(k.p);
    // A successful answer has no error and compares as an empty body, so it fails the check too.
    EXPECT_EQ(r.error.value_or(cv1::ErrorBody{}), k.want) << k.name;
  }
  // Set only after the loop, because every case above needs a valid revision to reach its own
  // check.
  revision = 0;
  EXPECT_EQ(Begin(Payload("all")).error.value_or(cv1::ErrorBody{}), invalid);
  // No refusal above may have started an export.
  EXPECT_TRUE(exports->calls.empty());
}

TEST_F(HistoryFetchSteps, AChangedRepositoryForgetsTheSnapshot) {
  // Differs from the snapshot's UUID, as if another repository now answered at the same URL.
  history.uuid = "0b7c1f5e-2d7a-4c55-9a41-3f3c1e2d9b10";
  bool forgotten = false;
  const cv1::Response r = Begin(Payload("all"), &forgotten);
  EXPECT_EQ(r.error.value_or(cv1::ErrorBody{}), Refused("HISTORY-2002", "history.snapshot_unknown", "REQUIRE_ACTION"));
  EXPECT_TRUE(forgotten);
  // The mismatch must stop the fetch before Begin.
  EXPECT_TRUE(exports->calls.empty());
}

TEST_F(HistoryFetchSteps, TheRequestCarriesTheSnapshotTheZoneAndTheSelectedFiles) {
  auto p = Payload("paths");
  // Two files in two folders, one of them the root, named in the order the nodes are expected in.
  p.Paths = {"d/a.txt", "top.txt"};
  // The highest offset allowed; it also moves the moment into the next day.
  p.UTCOffsetMinutes = 840;
  const cv1::Response r = Begin(p);
  ASSERT_EQ(r.status, "ok") << (r.error ? r.error->code : "");
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("state":"planning")"));
  EXPECT_THAT(r.result, ::testing::HasSubstr(R"("renamed":[],"skipped":[])"));
  // The scripted export is still planning, so no result folder may be shown.
  EXPECT_THAT(r.result, ::testing::Not(::testing::HasSubstr("final_path")));
  ASSERT_TRUE(exports->begun.has_value());
  const hx::Request& got = *exports->begun;
  EXPECT_THAT(got.ID, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(got.RepoName, "own");
  EXPECT_EQ(got.RepoURL, "svn+ssh://home/own");
  EXPECT_EQ(got.RepositoryUUID, kUUID);
  EXPECT_EQ(got.Revision, 4);
  ASSERT_TRUE(got.Moment.has_value());
  // 12:30:00.5 UTC plus 14 hours is 02:30:00.5 on May 2; the fraction is kept.
  EXPECT_EQ(base::FormatRFC3339Nano(*got.Moment), "2024-05-02T02:30:00.5+14:00");
  // The sizes come from the folder listings, as the payload names only paths.
  EXPECT_EQ(got.Files, (std::vector<hx::Node>{{"d/a.txt", "file", 5}, {"top.txt", "file", 3}}));
  // One listing for d and one for the root.
  EXPECT_EQ(history.lists, 2);

  // "all" ignores path and paths; a refused destination is told apart.
  exports->begin_error = base::Errorf("%w: inside a Subversion working copy", hx::ErrDestination());
  auto all = Payload("all");
  // This path and the empty ones below would be refused under "subtree" and "paths". Getting as
  // far as the destination error shows that "all" skips those checks.
  all.Path = "/not/checked";
  all.Paths = {"", ""};
  EXPECT_EQ(Begin(all).error.value_or(cv1::ErrorBody{}),
            Refused("HISTORY-2005", "history.destination_refused", "REQUIRE_ACTION"));
  // The scripted service keeps the request even when it refuses it, so what "all" sent can still
  // be checked.
  EXPECT_TRUE(exports->begun->Subtree.empty());
  EXPECT_TRUE(exports->begun->Files.empty());
}

}  // namespace
}  // namespace tavrel::ipcserver
