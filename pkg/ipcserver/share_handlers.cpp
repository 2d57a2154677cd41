// The public share commands: list, create, update, revoke and delete the
// shares of one repository through the wired public share service (one
// control ticket each, run through the shared command steps of
// realm_command.hpp), and the listing of every server's shares from the
// daemon's own cache. The service, not the handler, refreshes that cache
// after a mutation.
#include <string>

#include "pkg/contract/v1/records.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// The size refusals of the control client tell the user to send or ask for
// less; any other failure is the server's answer.
ChannelFamily PublicShareFamily() {
  return ChannelFamily{
      .unwired = {"SHARE-0001", "public_share.unavailable", "RETRY"},
      .forbidden = {"SHARE-2001", "public_share.forbidden", "NONE"},
      .list_failure = {"SHARE-1001", "public_share.list_failed", "RETRY"},
      .list_sentinel = &control::v1::ErrResultTooLarge(),
      .list_sentinel_failure = {"SHARE-1004", "public_share.result_too_large", "REQUIRE_ACTION"},
      .mutation_failure = {"SHARE-1002", "public_share.rejected", "REQUIRE_ACTION"},
      .mutation_sentinel = &control::v1::ErrTicketTooLarge(),
      .mutation_sentinel_failure = {"SHARE-1003", "public_share.request_too_large", "REQUIRE_ACTION"},
      .log_scope = "public-shares:",
  };
}

}  // namespace

Response handlePublicShare(Server& s, const Request& req, ChannelAction action) {
  auto svc = s.publicShareService();
  const bool wired = svc != nullptr;
  const ChannelFamily f = PublicShareFamily();
  const auto own = [](const auto& p) -> const std::string& { return p.RepoID; };
  const auto declared = [](const auto& p) -> const std::string& { return p.PublicShareDeclaration.RepoID; };
  using Share = base::Result<cv1::PublicShareResult>;
  switch (action) {
    case ChannelAction::kList:
      return RunChannelCommand<cv1::PublicShareListPayload>(
          s, req, f, action, wired, own,
          [&](const Ctx& ctx, const cv1::PublicShareListPayload& p) -> base::Result<cv1::PublicShareListResult> {
            if (auto* lister = dynamic_cast<PublicShareInvitationLister*>(svc.get())) {
              return lister->ListPublicSharesWithInvitations(ctx, p.ServerID, p.RepoID);
            }
            auto shares = svc->ListPublicShares(ctx, p.ServerID, p.RepoID);
            if (!shares) return base::Fail(shares.error());
            return cv1::PublicShareListResult{.Shares = std::move(*shares)};
          });
    case ChannelAction::kCreate:
      return RunChannelCommand<cv1::PublicShareCreatePayload>(
          s, req, f, action, wired, declared, [&](const Ctx& ctx, const cv1::PublicShareCreatePayload& p) -> Share {
            return svc->CreatePublicShare(ctx, p.ServerID, p.PublicShareDeclaration);
          });
    case ChannelAction::kUpdate:
      return RunChannelCommand<cv1::PublicShareUpdatePayload>(
          s, req, f, action, wired, declared, [&](const Ctx& ctx, const cv1::PublicShareUpdatePayload& p) -> Share {
            return svc->UpdatePublicShare(ctx, p.ServerID, p.ChannelID, p.PublicShareDeclaration, p.KeepPassword);
          });
    case ChannelAction::kRevoke:
    case ChannelAction::kDelete:
      return RunChannelCommand<cv1::PublicShareChannelPayload>(
          s, req, f, action, wired, own, [&](const Ctx& ctx, const cv1::PublicShareChannelPayload& p) -> Share {
            // The repository serves the checks; the server knows the share
            // by its channel alone.
            if (action == ChannelAction::kRevoke) return svc->RevokePublicShare(ctx, p.ServerID, p.ChannelID);
            return svc->DeletePublicShare(ctx, p.ServerID, p.ChannelID);
          });
  }
  return InvalidPayload(req);
}

// Answered from memory, never from a server: the flags say how fresh it is.
Response handlePublicShareListAll(Server& s, const Request& req) {
  auto source = s.publicShareSource();
  if (!source) return ErrorAnswer(req, "SHARE-0002", "public_share.list_all_unavailable", "ERROR", "RETRY");
  if (auto* snapshots = dynamic_cast<PublicShareSnapshotSource*>(source.get())) {
    return OkAnswer(req, snapshots->Snapshot());
  }
  return OkAnswer(req, cv1::PublicShareListResult{.Stale = true, .Shares = source->List()});
}

}  // namespace tavrel::ipcserver::detail
