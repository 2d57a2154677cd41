// The upload channel, shelf and quarantine commands over the daemon's real
// socket and dispatcher, with a scripted upload channel service: the
// authority repository of a declaration, the commands that name no
// repository, a read-only client refused everywhere, and the failure
// entries of listings and mutations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/ipcserver/sharing_test_support.hpp"

namespace tavrel::ipcserver {
namespace {

namespace cv1 = contract::v1;
using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

class ScriptedUploads final : public UploadChannelService {
 public:
  using S = const std::string&;
  base::Result<cv1::UploadChannelResult> CreateUploadChannel(const Ctx& ctx, S server,
                                                             const cv1::UploadChannelDeclaration& d) override {
    return Channel(ctx, base::Sprintf("Create [%s] %s", server, cv1::Marshal(d)));
  }
  base::Result<cv1::UploadChannelResult> UpdateUploadChannel(const Ctx& ctx, S server, S channel,
                                                             const cv1::UploadChannelDeclaration& d) override {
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
    return cv1::UploadChannelListResult{.QuarantineSlug = "q"};
  }
  base::Result<cv1::ShelfListResult> ListShelf(const Ctx& ctx, S server, S channel) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListShelf [%s] [%s]", server, channel))) return base::Fail(*e);
    return cv1::ShelfListResult{.ChannelID = channel};
  }
  base::Result<cv1::QuarantineListResult> ListQuarantine(const Ctx& ctx, S server) override {
    if (auto e = log.Saw(ctx, base::Sprintf("ListQuarantine [%s]", server))) return base::Fail(*e);
    return cv1::QuarantineListResult{.Message = "m"};
  }
  base::Result<cv1::QuarantineHideResult> HideQuarantine(const Ctx& ctx, S server, S upload) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Hide [%s] [%s]", server, upload))) return base::Fail(*e);
    return cv1::QuarantineHideResult{.UploadID = "hidden-" + upload};
  }
  base::Result<cv1::QuarantineFetchResult> FetchQuarantine(const Ctx& ctx, S server, S upload) override {
    if (auto e = log.Saw(ctx, base::Sprintf("Fetch [%s] [%s]", server, upload))) return base::Fail(*e);
    return cv1::QuarantineFetchResult{
        .UploadID = upload, .OriginalName = "n", .Payload = cv1::Bytes{.bytes = "hi"}, .RemainingHours = 3};
  }
  CallLog log;

 private:
  base::Result<cv1::UploadChannelResult> Channel(const Ctx& ctx, std::string call) {
    if (auto e = log.Saw(ctx, std::move(call))) return base::Fail(*e);
    return cv1::UploadChannelResult{.ChannelID = "u1", .Alias = "a", .Slug = "s", .State = "active"};
  }
};

struct UploadCommands : SharingDaemon {
  std::shared_ptr<ScriptedUploads> uploads = std::make_shared<ScriptedUploads>();
};

TEST_F(UploadCommands, RefusalsComeBeforeTheService) {
  std::vector<RefusalCase> unwired;
  for (const char* command : {"repo.upload_channel_list", "repo.upload_channel_create", "repo.upload_channel_update",
                              "repo.upload_channel_revoke", "repo.upload_channel_delete", "repo.shelf_list",
                              "repo.quarantine_list", "repo.quarantine_hide", "repo.quarantine_fetch"}) {
    unwired.push_back({command, "[1]", Refused("UPLOAD-0001", "upload_channel.unavailable", "RETRY")});
  }
  ExpectRefusals(unwired, uploads->log);

  daemon.SetUploadChannelService(uploads);
  Activate("reader", "ro");
  Activate("plain", "rw", kOwnRealm, /*creator=*/false);
  Activate("realmless", "rw", "");
  Project("reader", "r-repo", kOwnRealm);
  const auto invalid = InvalidPayloadRefusal();
  const auto forbidden = Refused("UPLOAD-2001", "upload_channel.forbidden", "NONE");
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

TEST_F(UploadCommands, EachCommandCallsItsOperationWithTheIdentifiersAsReceived) {
  daemon.SetUploadChannelService(uploads);
  const std::string decl = R"("manage_invitations":true,"invitation_message":"m","authority_repo_id":"own",)"
                           R"("slug":"drop","kind":"k","recipients":["x@y"],"require_otp":true)";
  const std::string channel = R"({"channel_id":"u1","alias":"a","slug":"s","state":"active"})";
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

TEST_F(UploadCommands, ListingsAndMutationsFailWithTheirOwnEntries) {
  daemon.SetUploadChannelService(uploads);
  const auto list_failed = Refused("UPLOAD-1001", "upload_channel.list_failed", "RETRY");
  const auto rejected = Refused("UPLOAD-1002", "upload_channel.rejected", "REQUIRE_ACTION");
  // The control client's size refusals are no different here.
  uploads->log.FailWith(base::Errorf("read repository control result: %w", control::v1::ErrResultTooLarge()));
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

}  // namespace
}  // namespace tavrel::ipcserver
