// The upload channel commands of an authority repository, the shelf of one
// channel and the realm's quarantine, each one control ticket through the
// wired upload channel service, run through the shared command steps of
// realm_command.hpp; and the shelf fetch, which finds a channel's shelf and
// one of its items on the server and hands the download or import to the
// wired lifecycle service. Nothing changes here and no event leaves.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/system_error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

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

constexpr std::string_view kUploadShelf = "upload_shelf";

// Whether a repository can take an imported shelf item into its working
// copy: an attached read-write working copy of an ordinary repository that
// the server projects as active. Judged on one snapshot.
bool AcceptsImports(RepoState& rec) {
  const cv1::RepoStatus st = rec.Snapshot();
  return st.Attached && st.Access == "rw" && st.Purpose.empty() && rec.ProjectedState() == "active";
}

// The first channel of the listing that both carries the identifier and
// belongs to the authority repository: a channel identifier alone could
// name another repository's channel.
const cv1::UploadChannelSummary* MatchingChannel(const cv1::UploadChannelListResult& list, const std::string& channel,
                                                 const std::string& authority) {
  if (!list.Channels) return nullptr;
  for (const cv1::UploadChannelSummary& c : *list.Channels) {
    if (c.ChannelID == channel && c.AuthorityRepoID == authority) return &c;
  }
  return nullptr;
}

const cv1::ShelfItem* MatchingItem(const cv1::ShelfListResult& shelf, const std::string& upload) {
  if (!shelf.Items) return nullptr;
  for (const cv1::ShelfItem& item : *shelf.Items) {
    if (item.UploadID == upload) return &item;
  }
  return nullptr;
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

Response handleShelfFetch(Server& s, const Request& req) {
  auto lifecycle = s.lifecycleService();
  auto* shelves = dynamic_cast<ShelfFetchService*>(lifecycle.get());
  auto uploads = s.uploadChannelService();
  if (shelves == nullptr || !uploads) return EntryAnswer(req, kUploadUnwired);

  // The identifiers travel exactly as received: the server compares them
  // byte for byte, and so do the matches below.
  auto p = DecodePayload<cv1::ShelfFetchPayload>(req);
  if (!p || p->ChannelID.empty() || (!p->InspectOnly && p->UploadID.empty())) return InvalidPayload(req);

  // From here every refusal is the same answer, so that a client cannot
  // tell a channel it may not see from one that does not exist.
  const auto forbidden = [&] { return EntryAnswer(req, kUploadForbidden); };
  const Gate gate{.server_id = p->ServerID, .checks = kRealmWriterChecks};
  if (auto refused = CommandRefusal(s, req, UnloggedUploadValues(kUploadForbidden), gate)) return std::move(*refused);
  if (!s.RepoState(p->ServerID, p->RepoID)) return forbidden();

  // One budget for both listings, on the server's own context: a client
  // that goes away cancels neither.
  CallBudget budget(s, kUploadBudget);
  auto channels = uploads->ListUploadChannels(budget.ctx(), p->ServerID, p->RepoID);
  if (!channels) return forbidden();
  const cv1::UploadChannelSummary* channel = MatchingChannel(*channels, p->ChannelID, p->RepoID);
  if (channel == nullptr || channel->UploadRepoID.empty()) return forbidden();
  const std::string shelf_id = channel->UploadRepoID;
  auto shelf = s.RepoState(p->ServerID, shelf_id);
  if (!shelf) return forbidden();
  {
    const cv1::RepoStatus st = shelf->Snapshot();
    if (st.Purpose != kUploadShelf || st.Access != "r" || shelf->ProjectedState() != "active") return forbidden();
  }

  auto* importer = dynamic_cast<ShelfImporter*>(lifecycle.get());
  if (p->InspectOnly) {
    auto inspected = shelves->InspectShelf(p->ServerID, shelf_id);
    // Reading the shelf's record does not fail in practice; should it, the
    // client learns no more than from any other refusal.
    if (!inspected) return forbidden();
    cv1::RepoLifecycleResult r = std::move(*inspected);
    // The authority is read afresh: the registry may have replaced its
    // record since the check above.
    if (auto authority = s.RepoState(p->ServerID, p->RepoID);
        importer != nullptr && authority && AcceptsImports(*authority)) {
      r.ShelfCanImport = true;
      r.ShelfParentPath = authority->Summary().LocalPath;
    }
    return OkAnswer(req, r);
  }

  auto listing = uploads->ListShelf(budget.ctx(), p->ServerID, p->ChannelID);
  if (!listing || listing->ChannelID != p->ChannelID) return forbidden();
  const cv1::ShelfItem* item = MatchingItem(*listing, p->UploadID);
  if (item == nullptr) return forbidden();

  const std::string shelf_url = shelf->Summary().URL;
  base::Result<cv1::RepoLifecycleResult> started;
  if (p->DestinationFolder.empty()) {
    started = shelves->BeginShelfFetch(p->ServerID, shelf_id, shelf_url, p->LocalPath, *item);
  } else {
    // The authority may have changed while the listings ran: it is judged
    // again on a fresh look-up, and the summary handed on is the
    // registry's, never the client's.
    auto authority = s.RepoState(p->ServerID, p->RepoID);
    if (importer == nullptr || !authority || !AcceptsImports(*authority)) return forbidden();
    started = importer->BeginShelfImport(p->ServerID, shelf_id, shelf_url, p->LocalPath, *item, authority->Summary(),
                                         p->DestinationFolder);
  }
  if (!started) {
    // The text names local folders; it goes to the log, not to the client.
    talk::With("ipc").Warnf("shelf download rejected: %v", started.error());
    if (base::IsExist(started.error())) {
      return ErrorAnswer(req, "REPO-2020", "repo.rename_target_exists", "ERROR", "REQUIRE_ACTION");
    }
    return ErrorAnswer(req, "REPO-2002", "repo.invalid_local_intent", "ERROR", "REQUIRE_ACTION");
  }
  return OkAnswer(req, *started);
}

}  // namespace tavrel::ipcserver::detail
