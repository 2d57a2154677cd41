// The two Explorer settings: whether an attached virtual folder shows a
// shortcut in Explorer's navigation pane, and whether a server allows
// virtual folders at all.
//
// The anchor manager keeps and applies both preferences; these handlers
// only check the request and map its refusals. Neither the repository
// registry nor the access rule of the server-tree commands is asked: the
// anchor manager knows the attached folders itself.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

constexpr auto kExplorerSettingBudget = 10s;

Response ExplorerSettingUnavailable(const Request& req) {
  return ErrorAnswer(req, "HEAD-2009", "head.anchor_unavailable", "ERROR", "NONE");
}

Response ExplorerSettingRefused(const Request& req, const base::Error& err) {
  return CallFailed(req, "HEAD-2011", "head.anchor_refused", "REQUIRE_ACTION", err);
}

}  // namespace

Response handleExplorerShortcut(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::RepoExplorerShortcutPayload>(req);
  // A change names the attachment the user saw, so that it never lands on a
  // folder attached anew since.
  if (!p || p->ServerID.empty() || p->RepoID.empty() || (p->Visible.has_value() && p->WCID.empty()) ||
      (!req.repo_id.empty() && req.repo_id != p->RepoID)) {
    return InvalidPayload(req);
  }
  const std::shared_ptr<ExplorerShortcutService> svc = s.explorerShortcutService();
  if (!svc) return ExplorerSettingUnavailable(req);
  CallBudget budget(s, kExplorerSettingBudget);
  auto st = svc->ExplorerShortcut(budget.ctx(), p->ServerID, p->RepoID, p->Visible, p->WCID);
  if (!st) return ExplorerSettingRefused(req, st.error());
  return OkAnswer(req, *st);
}

Response handleVirtualFolders(Server& s, const Request& req) {
  auto p = DecodePayload<cv1::VirtualFoldersPayload>(req);
  if (!p || (p->Enabled.has_value() && p->ServerID.empty())) return InvalidPayload(req);
  const std::shared_ptr<VirtualFoldersService> svc = s.virtualFoldersService();
  if (!svc) return ExplorerSettingUnavailable(req);
  CallBudget budget(s, kExplorerSettingBudget);
  auto st = svc->VirtualFolders(budget.ctx(), p->ServerID, p->Enabled);
  if (!st) return ExplorerSettingRefused(req, st.error());
  return OkAnswer(req, *st);
}

}  // namespace tavrel::ipcserver::detail
