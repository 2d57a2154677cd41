// The upload channel commands of an authority repository, the shelf of one
// channel and the realm's quarantine, each one control ticket through the
// wired upload channel service, run through the shared command steps of
// realm_command.hpp. Nothing changes here and no event leaves.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

constexpr Entry kUploadUnwired{"UPLOAD-0001", "upload_channel.unavailable", "RETRY"};
constexpr Entry kUploadForbidden{"UPLOAD-2001", "upload_channel.forbidden", "NONE"};
constexpr Entry kUploadListFailed{"UPLOAD-1001", "upload_channel.list_failed", "RETRY"};
constexpr Entry kUploadRejected{"UPLOAD-1002", "upload_channel.rejected", "REQUIRE_ACTION"};
constexpr auto kUploadBudget = 60s;

// Shelves and the quarantine name no repository: any creating writer of a
// realm may ask, and the server decides what it shows.
const std::vector<Check> kRealmWriterChecks = {Check::kActivated, Check::kWriter, Check::kCreator, Check::kRealmBound};

// The values of the shelf and quarantine commands, which log nothing.
CommandValues UnloggedUploadValues(Entry failure) {
  return CommandValues{
      .unwired = kUploadUnwired, .forbidden = kUploadForbidden, .budget = kUploadBudget, .failure = failure};
}

}  // namespace

Response handleUploadChannel(Server& s, const Request& req, ChannelAction action) {
  auto svc = s.uploadChannelService();
  const bool wired = svc != nullptr;
  // A ticket or answer over the control client's limits is one more
  // rejection.
  const ChannelFamily f{.unwired = kUploadUnwired,
                        .forbidden = kUploadForbidden,
                        .list_failure = kUploadListFailed,
                        .mutation_failure = kUploadRejected,
                        .log_scope = "upload-channels:"};
  const auto own = [](const auto& p) -> const std::string& { return p.RepoID; };
  const auto authority = [](const auto& p) -> const std::string& { return p.UploadChannelDeclaration.AuthorityRepoID; };
  using Channel = base::Result<cv1::UploadChannelResult>;
  switch (action) {
    case ChannelAction::kList:
      return RunChannelCommand<cv1::UploadChannelListPayload>(
          s, req, f, action, wired, own, [&](const Ctx& ctx, const cv1::UploadChannelListPayload& p) {
            return svc->ListUploadChannels(ctx, p.ServerID, p.RepoID);
          });
    case ChannelAction::kCreate:
      return RunChannelCommand<cv1::UploadChannelCreatePayload>(
          s, req, f, action, wired, authority,
          [&](const Ctx& ctx, const cv1::UploadChannelCreatePayload& p) -> Channel {
            return svc->CreateUploadChannel(ctx, p.ServerID, p.UploadChannelDeclaration);
          });
    case ChannelAction::kUpdate:
      return RunChannelCommand<cv1::UploadChannelUpdatePayload>(
          s, req, f, action, wired, authority,
          [&](const Ctx& ctx, const cv1::UploadChannelUpdatePayload& p) -> Channel {
            return svc->UpdateUploadChannel(ctx, p.ServerID, p.ChannelID, p.UploadChannelDeclaration);
          });
    case ChannelAction::kRevoke:
    case ChannelAction::kDelete:
      return RunChannelCommand<cv1::UploadChannelChannelPayload>(
          s, req, f, action, wired, own, [&](const Ctx& ctx, const cv1::UploadChannelChannelPayload& p) -> Channel {
            if (action == ChannelAction::kRevoke) return svc->RevokeUploadChannel(ctx, p.ServerID, p.ChannelID);
            return svc->DeleteUploadChannel(ctx, p.ServerID, p.ChannelID);
          });
  }
  return InvalidPayload(req);
}

Response handleShelfList(Server& s, const Request& req) {
  auto svc = s.uploadChannelService();
  return RunRealmCommand<cv1::ShelfListPayload>(
      s, req, UnloggedUploadValues(kUploadListFailed), svc != nullptr,
      [](const cv1::ShelfListPayload& p) -> std::optional<Gate> {
        if (!Present(p.ServerID) || !Present(p.ChannelID)) return std::nullopt;
        return Gate{.server_id = p.ServerID, .checks = kRealmWriterChecks};
      },
      [&](const Ctx& ctx, const cv1::ShelfListPayload& p, const Gate&) {
        return svc->ListShelf(ctx, p.ServerID, p.ChannelID);
      });
}

Response handleQuarantine(Server& s, const Request& req, QuarantineAction action) {
  auto svc = s.uploadChannelService();
  const bool wired = svc != nullptr;
  if (action == QuarantineAction::kList) {
    return RunRealmCommand<cv1::QuarantineListPayload>(
        s, req, UnloggedUploadValues(kUploadListFailed), wired,
        [](const cv1::QuarantineListPayload& p) -> std::optional<Gate> {
          if (!Present(p.ServerID)) return std::nullopt;
          return Gate{.server_id = p.ServerID, .checks = kRealmWriterChecks};
        },
        [&](const Ctx& ctx, const cv1::QuarantineListPayload& p, const Gate&) {
          return svc->ListQuarantine(ctx, p.ServerID);
        });
  }
  // The upload is checked before the server it is on.
  const auto item = [](const cv1::QuarantineItemPayload& p) -> std::optional<Gate> {
    if (!Present(p.UploadID) || !Present(p.ServerID)) return std::nullopt;
    return Gate{.server_id = p.ServerID, .checks = kRealmWriterChecks};
  };
  const CommandValues v = UnloggedUploadValues(kUploadRejected);
  if (action == QuarantineAction::kHide) {
    return RunRealmCommand<cv1::QuarantineItemPayload>(
        s, req, v, wired, item, [&](const Ctx& ctx, const cv1::QuarantineItemPayload& p, const Gate&) {
          return svc->HideQuarantine(ctx, p.ServerID, p.UploadID);
        });
  }
  return RunRealmCommand<cv1::QuarantineItemPayload>(
      s, req, v, wired, item, [&](const Ctx& ctx, const cv1::QuarantineItemPayload& p, const Gate&) {
        return svc->FetchQuarantine(ctx, p.ServerID, p.UploadID);
      });
}

}  // namespace tavrel::ipcserver::detail
