// The upload channel, shelf and quarantine commands over the daemon's real
// socket and dispatcher, with a scripted upload channel service: the
// authority repository of a declaration, the commands that name no
// repository, a read-only client refused everywhere, and the failure
// entries of listings and mutations. The shelf fetch with scripted listings
// and lifecycle: every check before any call it guards, the shared budget
// of the two listings, inspection, download and import, and the start's
// failures.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each override renders its arguments into one string, identifiers in square brackets so that
// blanks and empty values stay visible, and hands it to log.Saw. An error that comes back from
// there is returned as the operation's failure; otherwise a small fixed answer goes out.
// ExpectCalls compares those strings literally, so a change of wording here has to be repeated in
// the tests' tables.
class ScriptedUploads final : public UploadChannelService {
 public:
  using S = const std::string&;
  base::Result<cv1::UploadChannelResult> CreateUploadChannel(const Ctx& ctx, S server,
                                                             const cv1::UploadChannelDeclaration& d) override {
    return Channel(ctx, base::Sprintf("Create [%s] %s", server, cv1::Marshal(d)));
  }
  base::Result<cv1::UploadChannelResult> UpdateUploadChannel(const Ctx& ctx, S server, S channel,
                                                             const cv1::UploadChannelDeclaration& d) override {
    // The declaration is written back as JSON after the handler has decoded it, so the logged text
    // shows which fields survived the trip and in which order Marshal writes them.
    return Channel(ctx, base::Sprintf("Update [%s] [%s] %s", server, channel, cv1::Marshal(d)));
  }
  base::Result<cv1::UploadChannelResult> RevokeUploadChannel(const Ctx& ctx, S server, S channel) override {
    return Channel(ctx, base::Sprintf("Revoke [%s] [%s]", server, channel));
  }
  base::Result<cv1::UploadChannelResult> DeleteUploadChannel(const Ctx& ctx, S server, S channel) override {
    return Channel(ctx, base::Sprintf("Delete [%s] [%s]", server, channel));
  }
  base::Result<cv1::UploadChannelListResult> ListUploadChannels(const Ctx& ctx, S server, S repo) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListChannels [%s] [%s]", server, repo))) return base::Fail(*e);
    // Channels is left unset and reaches the client as "channels":null, which the listing test
    // expects word for word.
    return cv1::UploadChannelListResult{.QuarantineSlug = "q"};
  }
  base::Result<cv1::ShelfListResult> ListShelf(const Ctx& ctx, S server, S channel) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListShelf [%s] [%s]", server, channel))) return base::Fail(*e);
    // The channel is echoed as received: asked for " any ", the answer carries " any ", so
    // trimming on the way in would show both in the log and in the result.
    return cv1::ShelfListResult{.ChannelID = channel};
  }
  base::Result<cv1::QuarantineListResult> ListQuarantine(const Ctx& ctx, S server) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListQuarantine [%s]", server))) return base::Fail(*e);
    return cv1::QuarantineListResult{.Message = "m"};
  }
  base::Result<cv1::QuarantineHideResult> HideQuarantine(const Ctx& ctx, S server, S upload) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Hide [%s] [%s]", server, upload))) return base::Fail(*e);
    // The prefix makes the answer differ from the request: "up" comes back as "hidden-up", so a
    // handler that echoed the request's identifier instead of the service's result would fail the
    // test.
    return cv1::QuarantineHideResult{.UploadID = "hidden-" + upload};
  }
  base::Result<cv1::QuarantineFetchResult> FetchQuarantine(const Ctx& ctx, S server, S upload) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Fetch [%s] [%s]", server, upload))) return base::Fail(*e);
    // The payload is raw bytes here and base64 on the wire: "hi" is expected as "aGk=".
    return cv1::QuarantineFetchResult{
        .UploadID = upload, .OriginalName = "n", .Payload = cv1::Bytes{.bytes = "hi"}, .RemainingHours = 3};
  }
  // Public because the tests script it with FailWith and pass it to the Expect helpers.
  CallLog log;

 private:
  // Shared by create, update, revoke and delete. Their answers are identical, so the logged call
  // is what tells the four operations apart.
  base::Result<cv1::UploadChannelResult> Channel(const Ctx& ctx, std::string call) {
    if (auto e = log.Saw(ctx, std::move(call))) return base::Fail(*e);
    return cv1::UploadChannelResult{.ChannelID = "u1", .Alias = "a", .Slug = "s", .State = "active"};
  }
};

// The service is created but not given to the daemon; a test does that itself with
// SetUploadChannelService. The refusal test depends on this, since its first half runs against a
// daemon that has no upload channel service.
struct UploadCommands : SharingDaemon {
  std::shared_ptr<ScriptedUploads> uploads = std::make_shared<ScriptedUploads>();
};

// Runs in two halves on one daemon: first without the service, then with it wired and with clients
// and repositories that each lack one thing the commands need.
TEST_F(UploadCommands, RefusalsComeBeforeTheService) {
  std::vector<RefusalCase> unwired;
  // The payload "[1]" is not an object and would be refused as invalid by a wired daemon.
  // Expecting "unavailable" instead pins the order: the missing service is noticed before the
  // payload is judged.
  for (const char* command : {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                              "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.shelf_list",
                              "repo.quarantine_list", "repo.quarantine_hide", "repo.quarantine_fetch"}) {
    unwired.push_back({command, "[1]", Refused("UPLOAD-0001", "upload_channel.unavailable", "RETRY")});
  }
  ExpectRefusals(unwired, uploads->log);

  // From here on the service is reachable, so the refusals below come from the handlers' own
  // checks and not from its absence.
  daemon.SetUploadChannelService(uploads);
  // Three servers that each fail one condition: "reader" has read-only access, "plain" may write
  // but is not a creator, and "realmless" has an empty realm.
  Activate("reader", "ro");
  Activate("plain", "rw", kOwnRealm, /*creator=*/false);
  Activate("realmless", "rw", "");
  // Gives the read-only client a repository that exists, so that its channel listing is refused
  // for the access and not because the repository is unknown.
  Project("reader", "r-repo", kOwnRealm);
  const auto invalid = InvalidPayloadRefusal();
  const auto forbidden = Refused("UPLOAD-2001", "upload_channel.forbidden", "NONE");
  // Some rows are near misses. A create that names its repository as "repo_id" is invalid, because
  // a declaration's repository is read from "authority_repo_id". Create with "home" and "own"
  // reaches the service in the failure test below, so in the third row it is the extra value
  // "foreign" that makes it invalid. Identifiers of blanks alone, such as a tab or " ", count as
  // missing, whereas " home" is taken literally and matches no activated server.
  ExpectRefusals(
      {
          {"repo.upload_channel_list", R"({"server_id":"home"})", invalid},
          {"repo.upload_channel_create", R"({"server_id":"home","repo_id":"own","slug":"s"})", invalid},
          {"repo.upload_channel_create", R"({"server_id":"home","authority_repo_id":"own"})", invalid, "foreign"},
          {"repo.upload_channel_update", R"({"server_id":"home","authority_repo_id":"own","channel_id":"\t"})",
           invalid},
          {"repo.upload_channel_revoke", R"({"server_id":"home","repo_id":"own"})", invalid},
          {"repo.shelf_list", R"({"server_id":"home"})", invalid},
          {"repo.shelf_list", R"({"channel_id":"c"})", invalid},
          {"repo.quarantine_list", "null", invalid},
          {"repo.quarantine_hide", R"({"server_id":"home","upload_id":" "})", invalid},
          {"repo.quarantine_fetch", R"({"server_id":"home"})", invalid},
          {"repo.upload_channel_delete", R"({"server_id":"office","repo_id":"own","channel_id":"u1"})",
           RepoNotFoundRefusal()},
          {"repo.upload_channel_create", R"({"server_id":"home","authority_repo_id":"foreign"})", forbidden},
          // A read-only client is refused everything, listings too.
          {"repo.upload_channel_list", R"({"server_id":"reader","repo_id":"r-repo"})", forbidden},
          {"repo.shelf_list", R"({"server_id":"reader","channel_id":"c"})", forbidden},
          {"repo.quarantine_list", R"({"server_id":"reader"})", forbidden},
          {"repo.quarantine_fetch", R"({"server_id":"reader","upload_id":"x"})", forbidden},
          // The commands without a repository still need a creating writer
          // of a realm on an activated server, as received.
          {"repo.shelf_list", R"({"server_id":"plain","channel_id":"c"})", forbidden},
          {"repo.quarantine_hide", R"({"server_id":"realmless","upload_id":"x"})", forbidden},
          {"repo.quarantine_list", R"({"server_id":" home"})", forbidden},
      },
      uploads->log);
}

// Success path of the nine commands: the payload in, the call the service must see, and the JSON
// that must come back.
TEST_F(UploadCommands, EachCommandCallsItsOperationWithTheIdentifiersAsReceived) {
  daemon.SetUploadChannelService(uploads);
  // The same text goes into the request and into the expected call. It therefore has to list the
  // fields in the order Marshal writes them; moving "slug" before "authority_repo_id" would break
  // the comparison although the request means the same.
  const std::string decl = R"("manage_invitations":true,"invitation_message":"m","authority_repo_id":"own",)"
                           R"("slug":"drop","kind":"k","recipients":["x@y"],"require_otp":true)";
  // What ScriptedUploads::Channel answers, as JSON; the four channel mutations share it.
  const std::string channel = R"({"channel_id":"u1","alias":"a","slug":"s","state":"active"})";
  // Revoke and delete name a repository in the payload, yet the expected call holds just server
  // and channel: "own" serves the handler's check and is not passed on to the service. The shelf
  // and quarantine rows use "office" as well as "home", since those commands are tied to no
  // repository.
  ExpectCalls(
      {
          {"repo.upload_channel_list", R"({"server_id":"home","repo_id":"own"})", "ListChannels [home] [own]",
           R"({"channels":null,"quarantine_slug":"q"})"},
          {"repo.upload_channel_create", R"({"server_id":"home",)" + decl + "}", "Create [home] {" + decl + "}",
           channel},
          {"repo.upload_channel_update", R"({"server_id":"home","channel_id":"u1",)" + decl + "}",
           "Update [home] [u1] {" + decl + "}", channel},
          {"repo.upload_channel_revoke", R"({"server_id":"home","repo_id":"own","channel_id":"u1"})",
           "Revoke [home] [u1]", channel},
          {"repo.upload_channel_delete", R"({"server_id":"home","repo_id":"own","channel_id":"u1"})",
           "Delete [home] [u1]", channel},
          // No repository named: any channel or upload, the server decides.
          {"repo.shelf_list", R"({"server_id":"office","channel_id":" any "})", "ListShelf [office] [ any ]",
           R"({"channel_id":" any ","items":null})"},
          {"repo.quarantine_list", R"({"server_id":"office"})", "ListQuarantine [office]",
           R"({"items":null,"message":"m"})"},
          {"repo.quarantine_hide", R"({"server_id":"home","upload_id":"up"})", "Hide [home] [up]",
           R"({"upload_id":"hidden-up"})"},
          {"repo.quarantine_fetch", R"({"server_id":"home","upload_id":"up"})", "Fetch [home] [up]",
           R"({"upload_id":"up","original_name":"n","payload":"aGk=","remaining_hours":3})"},
      },
      uploads->log, 60s);
}

// One scripted error is given to seven commands and must come out as two different refusals, so
// the entry is chosen by the kind of command and not by the error.
TEST_F(UploadCommands, ListingsAndMutationsFailWithTheirOwnEntries) {
  daemon.SetUploadChannelService(uploads);
  const auto list_failed = Refused("UPLOAD-1001", "upload_channel.list_failed", "RETRY");
  const auto rejected = Refused("UPLOAD-1002", "upload_channel.rejected", "REQUIRE_ACTION");
  // The control client's size refusals are no different here.
  uploads->log.FailWith(base::Errorf("read repository control result: %w", control::v1::ErrResultTooLarge()));
  // The three listings answer "list_failed" with RETRY; the others answer "rejected" with
  // REQUIRE_ACTION. Fetching from quarantine belongs to the second group although it returns data.
  ExpectFailures(
      {
          {"repo.upload_channel_list", R"({"server_id":"home","repo_id":"own"})", list_failed},
          {"repo.shelf_list", R"({"server_id":"home","channel_id":"c"})", list_failed},
          {"repo.quarantine_list", R"({"server_id":"home"})", list_failed},
          {"repo.upload_channel_create", R"({"server_id":"home","authority_repo_id":"own"})", rejected},
          {"repo.upload_channel_revoke", R"({"server_id":"home","repo_id":"own","channel_id":"u1"})", rejected},
          {"repo.quarantine_hide", R"({"server_id":"home","upload_id":"up"})", rejected},
          {"repo.quarantine_fetch", R"({"server_id":"home","upload_id":"up"})", rejected},
      },
      uploads->log);
}

// ---- repo.shelf_fetch ----

constexpr char kShelf[] = "drop";
constexpr char kShelfURL[] = "svn+ssh://home/drop";
// Registered for "own" and expected again as the parent's URL in the import call.
constexpr char kAuthorityURL[] = "svn+ssh://home/own";
using ChannelList = std::vector<cv1::UploadChannelSummary>;
using ItemList = std::vector<cv1::ShelfItem>;
// Shared by the items that Item() builds, which therefore differ just in upload identifier and in
// the paths made from the name.
constexpr char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Channel and shelf listings set by the test; each call is logged in the
// shared log with its budget, runs the test's hook inside the call (which
// may move the clock) and then answers as a service whose wait ended with
// its context would.
class ShelfListings final : public fakes::UploadChannels {
 public:
  // Keeps a reference, so the log must outlive this object. Listings and lifecycle services write
  // to the same log, which is what lets a test check the order of calls across both.
  explicit ShelfListings(CallLog& log) : log_(log) {}
  base::Result<cv1::UploadChannelListResult> ListUploadChannels(const Ctx& ctx, S server, S repo) override {
    // Hook, error and answer are passed by reference to the members and read after the hook has
    // run, so a hook that changes the listing or the error affects the very call it runs in.
    return Answer(ctx, base::Sprintf("ListChannels [%s] [%s]", server, repo), on_channels, channels_error, channels);
  }
  base::Result<cv1::ShelfListResult> ListShelf(const Ctx& ctx, S server, S channel) override {
    return Answer(ctx, base::Sprintf("ListShelf [%s] [%s]", server, channel), on_shelf, shelf_error, shelf);
  }

  // The answers given when the context is still live and no error is set.
  cv1::UploadChannelListResult channels;
  cv1::ShelfListResult shelf;
  // A set error wins over the answer, but an ended context wins over both.
  std::optional<base::Error> channels_error;
  std::optional<base::Error> shelf_error;
  // Run inside the matching listing, after it was logged. Tests use them to let time pass or to
  // change the registry while a request is under way; empty means nothing happens.
  std::function<void()> on_channels;
  std::function<void()> on_shelf;

 private:
  // The order matters. The call is logged first, so the recorded budget is the one the listing was
  // entered with. The hook comes next and may use up the time, and only then is the context asked.
  // With a hook that advances the clock by 60s, the budget is gone, the context reports an error,
  // and the listing fails even though a good answer is set.
  template <class R>
  base::Result<R> Answer(const Ctx& ctx, std::string call, const std::function<void()>& hook,
                         const std::optional<base::Error>& error, const R& answer) {
    (void)log_.Saw(ctx, std::move(call));
    // An empty std::function throws when called, hence the test before the call.
    if (hook) hook();
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    if (error) return base::Fail(*error);
    return answer;
  }
  CallLog& log_;
};

// A lifecycle service that fetches shelves; its calls go to the shared log.
class ShelfLifecycle : public fakes::RepoLifecycle, public ShelfFetchService {
 public:
  // The log is shared with the listings and is held by reference; it must outlive the service.
  explicit ShelfLifecycle(CallLog& log) : log_(log) {}
  // Takes no destination folder, so the answer's FetchDestination is empty; an import fills it.
  R BeginShelfFetch(S server, S repo, S url, S local, const cv1::ShelfItem& item) override {
    return Started(base::Sprintf("Fetch [%s] [%s] [%s] [%s] %s", server, repo, url, local, cv1::Marshal(item)), server,
                   repo, item, "");
  }
  // Logs before it looks at the scripted error, so a failed inspection still shows up among the
  // expected calls. There is no context parameter, hence the background context.
  R InspectShelf(S server, S repo) override {
    (void)log_.Saw(base::Context::Background(), base::Sprintf("Inspect [%s] [%s]", server, repo));
    if (inspect_error) return base::Fail(*inspect_error);
    // Says nothing about importing. The import fields that the inspection test expects in the
    // reply are therefore added by the handler, not by the lifecycle service.
    return cv1::RepoLifecycleResult{
        .OperationID = "op-shelf", .ServerID = server, .RepoID = repo, .LocalPath = "/cache/drop", .State = "attached"};
  }
  // Returned by a start, whether fetch or import, after the call was logged.
  std::optional<base::Error> start_error;
  std::optional<base::Error> inspect_error;

 protected:
  // Common end of fetch and import. The call is logged with a background context because the start
  // methods receive none. The download test still expects a budget of 60s after such a call, so
  // logging it must leave the budget of the last listing in place.
  R Started(std::string call, S server, S repo, const cv1::ShelfItem& item, S destination) {
    (void)log_.Saw(base::Context::Background(), std::move(call));
    // Checked after the logging, so a start that fails appears in the list of calls just like one
    // that succeeds.
    if (start_error) return base::Fail(*start_error);
    // The upload identifier is copied from the item the handler passed, so an answer for the wrong
    // item would show in the result as well as in the log.
    return cv1::RepoLifecycleResult{.FetchID = "fetch-1",
                                    .FetchUploadID = item.UploadID,
                                    .FetchState = "queued",
                                    .FetchDestination = destination,
                                    .OperationID = "op-shelf",
                                    .ServerID = server,
                                    .RepoID = repo,
                                    .LocalPath = "/cache/drop",
                                    .State = "attaching"};
  }
  CallLog& log_;
};

// The same service that also imports shelf items into a working copy.
class ShelfImportingLifecycle final : public ShelfLifecycle, public ShelfImporter {
 public:
  using ShelfLifecycle::ShelfLifecycle;
  // The parent is the summary of the repository imported into; its identifier, URL and local path
  // are logged one by one, so the test can see where the handler took them from.
  R BeginShelfImport(S server, S repo, S url, S local, const cv1::ShelfItem& item, const cv1::RepoSummary& parent,
                     S destination) override {
    // The answered destination is folder plus original name: "<wc>/in" and "report.pdf" give
    // "<wc>/in/report.pdf".
    return Started(base::Sprintf("Import [%s] [%s] [%s] [%s] %s parent [%s] [%s] [%s] [%s]", server, repo, url, local,
                                 cv1::Marshal(item), parent.ID, parent.URL, parent.LocalPath, destination),
                   server, repo, item, destination + "/" + item.OriginalName);
  }
};

// One shelf fetch request against the registry and listings of Reset,
// changed by arrange, and what it must lead to.
struct ShelfCase {
  // Shown with a failure through SCOPED_TRACE, which is how a failing row is found in a long
  // table.
  std::string name;
  // The raw JSON sent as the request's payload; it may be empty or malformed on purpose.
  std::string payload;
  // Runs after Reset and before the log is cleared, so it changes the starting state for this one
  // case. Null leaves that state as it is.
  std::function<void()> arrange;
  // The refusal; none: the answer is ok.
  std::optional<cv1::ErrorBody> refusal;
  // Every service call, listings and lifecycle, in order.
  std::vector<std::string> calls;
  // The ok answer's result; empty: not compared.
  std::string result = "";
  // What was left of the budget at the latest listing; none: not compared.
  std::optional<base::Clock::Duration> budget = std::nullopt;
};

// Reset is called by Run and not by SetUp, so a test that does not use Run starts with no service
// wired.
struct ShelfFetchCommand : SharingDaemon {
  // Declared before the services because their initializers below bind a reference to it; members
  // are built in order of declaration and destroyed in reverse.
  CallLog log;
  std::shared_ptr<ShelfListings> listings = std::make_shared<ShelfListings>(log);
  // Reset installs this one, so a case can import unless it says otherwise.
  std::shared_ptr<ShelfImportingLifecycle> importing = std::make_shared<ShelfImportingLifecycle>(log);
  // Can fetch and inspect but is no ShelfImporter; cases install it to take the import ability
  // away.
  std::shared_ptr<ShelfLifecycle> fetching = std::make_shared<ShelfLifecycle>(log);
  std::filesystem::path wc;

  void SetUp() override {
    SharingDaemon::SetUp();
    wc = tmp / "own";
    std::filesystem::create_directories(wc);
    Activate("reader", "ro");
    Activate("plain", "rw", kOwnRealm, /*creator=*/false);
    Activate("realmless", "rw", "");
    // Gives each restricted server a repository of its own, for example "reader-own", so that a
    // refusal there is due to the client's rights and not to a missing repository.
    for (const char* server : {"reader", "plain", "realmless"})
      Project(server, std::string(server) + "-own", kOwnRealm);
  }

  // The registry and services every case starts from: "own" an attached
  // read-write working copy of home, its channel "c1" (after a channel of
  // the same identifier that belongs to another repository) with the shelf
  // "drop" holding the uploads "u0" and "u1".
  void Reset() {
    // Both services are set anew for each case, since an earlier row may have replaced the
    // importing lifecycle by the one that cannot import.
    daemon.SetUploadChannelService(listings);
    daemon.SetRepositoryLifecycleService(importing);
    daemon.RegisterRepoAccess("own", kAuthorityURL, wc.string(), kHome, "rw");
    Authority("rw", "active");
    Shelf("r", "active", "upload_shelf");
    Shelf("r", "active", "upload_shelf", "other-drop");
    // The first "c1" is a decoy pointing at "other-drop". A lookup by channel identifier alone
    // would take it, and the calls would then name the wrong shelf.
    listings->channels = cv1::UploadChannelListResult{
        .Channels = ChannelList{Channel("c1", "foreign", "other-drop"), Channel("c1", "own", kShelf)}};
    // "u1", the upload most cases ask for, stands second, so a handler that took the first item
    // would be caught.
    listings->shelf =
        cv1::ShelfListResult{.ChannelID = "c1", .Items = ItemList{Item("u0", "a.txt"), Item("u1", "report.pdf")}};
    listings->channels_error.reset();
    listings->shelf_error.reset();
    listings->on_channels = nullptr;
    listings->on_shelf = nullptr;
    importing->start_error.reset();
    importing->inspect_error.reset();
    fetching->start_error.reset();
  }

  // Registers "own" again with other values. Cases call it to take away write access, the active
  // state or the attachment; the access is "rw" or "r" here, unlike the "ro" used with Activate.
  void Authority(const std::string& access, const std::string& state, bool attached = true) {
    daemon.RegisterProjectedRepoPolicy("own", "own", kAuthorityURL, kHome, access, state, kOwnRealm, "optional",
                                       attached);
  }
  // Registers a shelf repository as unattached and then sets its purpose on the returned record.
  // ASSERT_NE leaves just this function, so after a null record the case is marked as failed but
  // still goes on.
  void Shelf(const std::string& access, const std::string& state, const std::string& purpose,
             const std::string& id = kShelf) {
    auto rec = daemon.RegisterProjectedRepoPolicy(id, id, "svn+ssh://home/" + id, kHome, access, state, kOwnRealm,
                                                  "optional", false);
    ASSERT_NE(rec, nullptr);
    rec->SetPurpose(purpose);
  }
  static cv1::UploadChannelSummary Channel(std::string id, std::string authority, std::string upload) {
    return cv1::UploadChannelSummary{
        .ChannelID = std::move(id), .AuthorityRepoID = std::move(authority), .UploadRepoID = std::move(upload)};
  }
  // The name is used twice and therefore copied: "report.pdf" gives the repository path
  // "in/report.pdf" and the original name "report.pdf".
  static cv1::ShelfItem Item(std::string upload, std::string name) {
    return cv1::ShelfItem{.UploadID = std::move(upload),
                          .RepoPath = "in/" + name,
                          .OriginalName = name,
                          .Size = 5,
                          .SHA256 = kDigest,
                          .Revision = 3,
                          .AcceptedAt = "2026-12-01T10:00:00Z"};
  }

  // Drives a table of cases through one daemon: restore the state, apply the case's change, send
  // the request, then compare answer, calls and, where given, budget.
  void Run(const std::vector<ShelfCase>& cases) {
    for (const ShelfCase& c : cases) {
      SCOPED_TRACE(c.name);
      Reset();
      if (c.arrange) c.arrange();
      // Must come after arrange and directly before the request, so that the comparison below sees
      // the calls of this request and none left over from the previous case.
      log.Clear();
      const cv1::Response r = Ask("repo.shelf_fetch", "", c.payload);
      if (c.refusal) {
        EXPECT_EQ(r.status, "error") << r.result;
        // An answer without an error compares as an empty ErrorBody and fails the expectation,
        // where dereferencing the empty optional would be undefined.
        EXPECT_EQ(r.error.value_or(cv1::ErrorBody{}), *c.refusal);
      } else {
        EXPECT_EQ(r.status, "ok") << (r.error ? r.error->code + " " + r.error->message_key : "");
        if (!c.result.empty()) {
          EXPECT_EQ(r.result, c.result);
        }
      }
      // Compares the whole list in order. For a refusal this also proves that nothing beyond the
      // expected calls was made, such as a start after a failed check.
      EXPECT_EQ(log.Seen(), c.calls);
      if (c.budget) {
        EXPECT_EQ(log.Budget(), c.budget);
      }
    }
  }
};

// The extra fields must bring their own leading comma: `,"upload_id":"u1"` is placed right after
// the channel. An empty string yields a payload with just server, repository and channel.
std::string ShelfPayload(const std::string& fields) {
  return R"({"server_id":"home","repo_id":"own","channel_id":"c1")" + fields + "}";
}

TEST_F(ShelfFetchCommand, UnwiredServicesAnswerUnavailable) {
  const auto unavailable = Refused("UPLOAD-0001", "upload_channel.unavailable", "RETRY");
  const std::string payload = ShelfPayload(R"(,"upload_id":"u1")");
  // The steps act on the same daemon one after another and are not undone in between, so their
  // order counts.
  const std::vector<std::function<void()>> wirings = {
      [] {},
      // Listings without a lifecycle service that fetches shelves.
      [&] { daemon.SetUploadChannelService(listings); },
      [&] {
        daemon.SetUploadChannelService(listings);
        daemon.SetRepositoryLifecycleService(std::make_shared<fakes::RepoLifecycle>());
      },
      // A fetching lifecycle service without listings.
      [&] {
        // The listings wired by the earlier steps are still in place here and have to be removed
        // explicitly.
        daemon.SetUploadChannelService(nullptr);
        daemon.SetRepositoryLifecycleService(importing);
      },
  };
  for (size_t i = 0; i < wirings.size(); ++i) {
    wirings[i]();
    const cv1::Response r = Ask("repo.shelf_fetch", "", payload);
    EXPECT_EQ(r.error.value_or(cv1::ErrorBody{}), unavailable) << "wiring " << i;
  }
  // Checked once after the four wirings: a half-wired daemon must not call the part it does have.
  EXPECT_TRUE(log.Seen().empty());
}

// Most rows answer the same "forbidden", so the refusal does not say which check fired. The
// expected calls do: none for payload and authority, the channel listing for channel and shelf
// repository, both listings for item and import.
TEST_F(ShelfFetchCommand, RefusalsComeBeforeTheCallsTheyGuard) {
  const auto invalid = InvalidPayloadRefusal();
  const auto forbidden = Refused("UPLOAD-2001", "upload_channel.forbidden", "NONE");
  const std::string channels = "ListChannels [home] [own]";
  const std::string shelf = "ListShelf [home] [c1]";
  const std::string fetch = ShelfPayload(R"(,"upload_id":"u1")");
  // The folder lies outside the working copy, but the rows using it are refused before an import
  // starts, so no call with this path is expected.
  const std::string import = ShelfPayload(R"(,"upload_id":"u1","destination_folder":"/anywhere")");
  const std::string inspect = ShelfPayload(R"(,"inspect_only":true)");
  // Builds a payload that is complete apart from the server and repository under test, so the
  // authority check is the one that can refuse it.
  const auto server = [](const std::string& id, const std::string& repo) {
    return R"({"server_id":")" + id + R"(","repo_id":")" + repo + R"(","channel_id":"c1","upload_id":"u1"})";
  };
  Run({
      // The payload.
      {"empty payload", "", nullptr, invalid, {}},
      {"null payload", "null", nullptr, invalid, {}},
      {"not an object", "[1]", nullptr, invalid, {}},
      {"no upload to fetch", ShelfPayload(""), nullptr, invalid, {}},
      {"empty upload", ShelfPayload(R"(,"inspect_only":false,"upload_id":"")"), nullptr, invalid, {}},
      {"no channel", R"({"inspect_only":true,"server_id":"home","repo_id":"own"})", nullptr, invalid, {}},
      {"empty channel",
       R"({"server_id":"home","repo_id":"own","channel_id":"","upload_id":"u1"})",
       nullptr,
       invalid,
       {}},
      // The authority, before any listing.
      {"realm-less activation", server("realmless", "realmless-own"), nullptr, forbidden, {}},
      {"read-only client", server("reader", "reader-own"), nullptr, forbidden, {}},
      {"client that may not create", server("plain", "plain-own"), nullptr, forbidden, {}},
      {"server not activated", server("nowhere", "own"), nullptr, forbidden, {}},
      {"repository of another server", server("home", "remote"), nullptr, forbidden, {}},
      {"unknown repository", server("home", "missing"), nullptr, forbidden, {}},
      // The channel.
      {"channel listing failed",
       fetch,
       [&] { listings->channels_error = base::Fail("unreachable").error(); },
       forbidden,
       {channels}},
      {"empty channel listing", fetch, [&] { listings->channels = {}; }, forbidden, {channels}},
      {"channel of another authority",
       fetch,
       [&] { listings->channels.Channels = ChannelList{Channel("c1", "foreign", kShelf)}; },
       forbidden,
       {channels}},
      {"channel without shelf",
       fetch,
       [&] { listings->channels.Channels = ChannelList{Channel("c1", "own", "")}; },
       forbidden,
       {channels}},
      {"shelf of another server",
       fetch,
       [&] { listings->channels.Channels = ChannelList{Channel("c1", "own", "remote")}; },
       forbidden,
       {channels}},
      {"unknown shelf",
       fetch,
       [&] { listings->channels.Channels = ChannelList{Channel("c1", "own", "ghost")}; },
       forbidden,
       {channels}},
      // The shelf repository.
      {"shelf initializing", inspect, [&] { Shelf("r", "initializing", "upload_shelf"); }, forbidden, {channels}},
      {"shelf writable", fetch, [&] { Shelf("rw", "active", "upload_shelf"); }, forbidden, {channels}},
      {"shelf without purpose", fetch, [&] { Shelf("r", "active", ""); }, forbidden, {channels}},
      {"inspection failed",
       inspect,
       [&] { importing->inspect_error = base::Fail("store unreadable").error(); },
       forbidden,
       {channels, "Inspect [home] [drop]"}},
      // The item.
      {"shelf listing failed",
       fetch,
       [&] { listings->shelf_error = base::Fail("unreachable").error(); },
       forbidden,
       {channels, shelf}},
      {"shelf of another channel answered",
       fetch,
       [&] { listings->shelf.ChannelID = "c2"; },
       forbidden,
       {channels, shelf}},
      {"no such upload", ShelfPayload(R"(,"upload_id":"u9")"), nullptr, forbidden, {channels, shelf}},
      {"upload identifier not trimmed", ShelfPayload(R"(,"upload_id":" u1")"), nullptr, forbidden, {channels, shelf}},
      // The import's authority, judged after the listings.
      {"import without importer",
       import,
       [&] { daemon.SetRepositoryLifecycleService(fetching); },
       forbidden,
       {channels, shelf}},
      {"import into a read-only copy", import, [&] { Authority("r", "active"); }, forbidden, {channels, shelf}},
      {"import into a repository not active",
       import,
       [&] { Authority("rw", "initializing"); },
       forbidden,
       {channels, shelf}},
      {"import into an unattached repository",
       import,
       [&] { Authority("rw", "active", /*attached=*/false); },
       forbidden,
       {channels, shelf}},
      {"import into an upload shelf",
       import,
       [&] { daemon.RepoState(kHome, "own")->SetPurpose("upload_shelf"); },
       forbidden,
       {channels, shelf}},
      {"authority changed during the listings",
       import,
       [&] { listings->on_shelf = [&] { Authority("rw", "initializing"); }; },
       forbidden,
       {channels, shelf}},
      // The budget of both listings together.
      {"channel listing outran its budget",
       fetch,
       [&] { listings->on_channels = [&] { clock->Advance(60s); }; },
       forbidden,
       {channels}},
      {"shelf listing outran the rest of the budget",
       fetch,
       [&] {
         // The two listings draw on one budget of 60s. The first uses 45s, so the second is
         // entered with 15s, the value expected below. Its own hook then uses those 15s and the
         // context has ended. With a fresh budget for each listing, both would succeed.
         listings->on_channels = [&] { clock->Advance(45s); };
         // Set from within arrange but run later, during the request. It captures just the fixture
         // through this, so it stays valid after arrange has returned.
         listings->on_shelf = [&] { clock->Advance(15s); };
       },
       forbidden,
       {channels, shelf},
       "",
       15s},
  });
}

// Missing import rights are no refusal here, unlike for an import: the answer is ok and simply
// lacks the import fields.
TEST_F(ShelfFetchCommand, InspectionSaysWhetherTheAuthorityCanImport) {
  const std::string channels = "ListChannels [home] [own]";
  // Follows the channel listing directly. The shelf's items are not listed, as an inspection names
  // no upload.
  const std::string inspect_call = "Inspect [home] [drop]";
  // Keys the record lacks are ignored; no upload is needed to inspect.
  const std::string inspect = ShelfPayload(R"(,"inspect_only":true,"unknown":{"x":[1]})");
  // Builds the expected reply from what InspectShelf answers, plus the two import fields when the
  // authority qualifies.
  const auto result = [&](bool can_import) {
    cv1::RepoLifecycleResult r{.OperationID = "op-shelf",
                               .ServerID = "home",
                               .RepoID = "drop",
                               .LocalPath = "/cache/drop",
                               .State = "attached"};
    if (can_import) {
      r.ShelfCanImport = true;
      // The path offered for importing is the authority's working copy, not the shelf's own
      // "/cache/drop".
      r.ShelfParentPath = wc.string();
    }
    return cv1::Marshal(r);
  };
  Run({
      {"writable working copy", inspect, nullptr, std::nullopt, {channels, inspect_call}, result(true)},
      {"read-only authority",
       inspect,
       [&] { Authority("r", "active"); },
       std::nullopt,
       {channels, inspect_call},
       result(false)},
      {"authority not active",
       inspect,
       [&] { Authority("rw", "initializing"); },
       std::nullopt,
       {channels, inspect_call},
       result(false)},
      {"authority not attached",
       inspect,
       [&] { Authority("rw", "active", /*attached=*/false); },
       std::nullopt,
       {channels, inspect_call},
       result(false)},
      {"lifecycle without importer",
       inspect,
       [&] { daemon.SetRepositoryLifecycleService(fetching); },
       std::nullopt,
       {channels, inspect_call},
       result(false)},
      // The shelf's first channel by both identifiers, wherever it stands.
      {"channel after others",
       inspect,
       [&] {
         // The first entry has the right authority but another channel, the second the right
         // channel but another authority. The last two match on both, and "drop" must win because
         // it stands first; taking the last match would inspect "other-drop".
         listings->channels.Channels =
             ChannelList{Channel("c0", "own", "other-drop"), Channel("c1", "foreign", "other-drop"),
                         Channel("c1", "own", kShelf), Channel("c1", "own", "other-drop")};
       },
       std::nullopt,
       {channels, inspect_call},
       result(true)},
  });
}

// The request names an upload just by its identifier, so name, size, digest and revision in the
// expected call can only come from the shelf listing.
TEST_F(ShelfFetchCommand, DownloadAndImportStartWithTheListedItem) {
  const std::string channels = "ListChannels [home] [own]";
  const std::string shelf = "ListShelf [home] [c1]";
  const std::string item = cv1::Marshal(Item("u1", "report.pdf"));
  // A folder inside the working copy. Nothing here creates it, and the scripted importer touches
  // no files.
  const std::string destination = (wc / "in").string();
  // The requested "local_path" reaches the service unchanged as the fourth bracketed value.
  const std::string fetch_call = base::Sprintf("Fetch [home] [drop] [%s] [/chosen] %s", kShelfURL, item);
  // The parent is the registry's summary of the authority; an empty local
  // path stays empty.
  const std::string import_call = base::Sprintf("Import [home] [drop] [%s] [] %s parent [own] [%s] [%s] [%s]",
                                                kShelfURL, item, kAuthorityURL, wc.string(), destination);
  // The reply of Started as JSON. The destination is empty for a download and a full file path for
  // an import.
  const auto started = [&](std::string fetch_destination) {
    return cv1::Marshal(cv1::RepoLifecycleResult{.FetchID = "fetch-1",
                                                 .FetchUploadID = "u1",
                                                 .FetchState = "queued",
                                                 .FetchDestination = std::move(fetch_destination),
                                                 .OperationID = "op-shelf",
                                                 .ServerID = "home",
                                                 .RepoID = "drop",
                                                 .LocalPath = "/cache/drop",
                                                 .State = "attaching"});
  };
  const std::string fetch = ShelfPayload(R"(,"upload_id":"u1","local_path":"/chosen")");
  // Where 60s is expected, no hook moves the clock, so the second listing still has the full
  // budget.
  Run({
      {"download", fetch, nullptr, std::nullopt, {channels, shelf, fetch_call}, started(""), 60s},
      {"download without an importer",
       fetch,
       [&] { daemon.SetRepositoryLifecycleService(fetching); },
       std::nullopt,
       {channels, shelf, fetch_call},
       started("")},
      {"import",
       ShelfPayload(R"(,"upload_id":"u1","destination_folder":")" + destination + R"(")"),
       nullptr,
       std::nullopt,
       {channels, shelf, import_call},
       started(destination + "/report.pdf"),
       60s},
      // Identifiers as received: blanks are part of them.
      {"identifiers with blanks",
       R"({"server_id":"home","repo_id":"own","channel_id":" c1","upload_id":"u1 "})",
       [&] {
         // Trimming " c1" to "c1" would select the first entry and lead to "other-drop"; the exact
         // match leads to "drop".
         listings->channels.Channels = ChannelList{Channel("c1", "own", "other-drop"), Channel(" c1", "own", kShelf)};
         // Likewise "u1" and "u1 " are two uploads here: the request for "u1 " must fetch the item
         // named "y", not "x".
         listings->shelf =
             cv1::ShelfListResult{.ChannelID = " c1", .Items = ItemList{Item("u1", "x"), Item("u1 ", "y")}};
       },
       std::nullopt,
       {channels, "ListShelf [home] [ c1]",
        base::Sprintf("Fetch [home] [drop] [%s] [] %s", kShelfURL, cv1::Marshal(Item("u1 ", "y")))}},
  });
}

// The client gets a fixed code and message key; the error's own text must be found in the log.
TEST_F(ShelfFetchCommand, AStartThatFailsIsLoggedAndAnsweredWithoutItsText) {
  // Created before the requests, because the log lines they produce are examined at the end.
  tavrel::testing::LogCapture capture;
  const std::string channels = "ListChannels [home] [own]";
  const std::string shelf = "ListShelf [home] [c1]";
  const std::string item = cv1::Marshal(Item("u1", "report.pdf"));
  const std::string destination = (wc / "in").string();
  const std::string fetch_call = base::Sprintf("Fetch [home] [drop] [%s] [/chosen] %s", kShelfURL, item);
  const std::string import_call = base::Sprintf("Import [home] [drop] [%s] [] %s parent [own] [%s] [%s] [%s]",
                                                kShelfURL, item, kAuthorityURL, wc.string(), destination);
  // Expected when the error carries EEXIST; the other failures below map to the invalid intent
  // entry.
  const auto exists = Refused("REPO-2020", "repo.rename_target_exists", "REQUIRE_ACTION");
  const auto invalid_intent = Refused("REPO-2002", "repo.invalid_local_intent", "REQUIRE_ACTION");
  const std::string fetch = ShelfPayload(R"(,"upload_id":"u1","local_path":"/chosen")");
  const std::string import = ShelfPayload(R"(,"upload_id":"u1","destination_folder":")" + destination + R"(")");
  const base::Error folder_exists = base::ErrnoError("mkdir", "/chosen", EEXIST);
  // EEXIST sits one level down, wrapped with %w, so the handler has to look through the chain of
  // causes and not just at the outermost error.
  const base::Error target_exists = base::Errorf(
      "destination already exists: %w", base::ErrnoError("lstat", (wc / "in" / "report.pdf").string(), EEXIST));
  // Carries no errno at all, so it falls into the general entry.
  const base::Error pending = base::Fail("shelf download is already pending").error();
  Run({
      {"shelf folder exists",
       fetch,
       [&] { importing->start_error = folder_exists; },
       exists,
       {channels, shelf, fetch_call}},
      {"import target exists",
       import,
       [&] { importing->start_error = target_exists; },
       exists,
       {channels, shelf, import_call}},
      {"another refusal",
       import,
       [&] { importing->start_error = pending; },
       invalid_intent,
       {channels, shelf, import_call}},
      // Another errno is no existing target.
      {"permission denied",
       fetch,
       [&] { importing->start_error = base::ErrnoError("mkdir", "/chosen", EACCES); },
       invalid_intent,
       {channels, shelf, fetch_call}},
  });
  for (const base::Error& err : {folder_exists, target_exists, pending}) {
    // Searches for the fixed prefix followed by the full message; exactly one hit means the
    // failure was logged once, with its text.
    const auto lines = capture.LinesWith("shelf download rejected: " + err.Message());
    ASSERT_EQ(lines.size(), 1u) << err.Message();
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" ipc: "));
  }
  // One line for each of the four cases: the three messages checked above plus the one for denied
  // permission.
  EXPECT_EQ(capture.LinesWith("shelf download rejected: ").size(), 4u);
}

}  // namespace
}  // namespace tavrel::ipcserver
