// The seven large-file commands ("vozuv."), handed to the wired Vozuv
// service after the payload's checks.
//
// The two begin commands must name a repository this daemon registers for
// that server; nothing here checks activation or access, which the user's
// server decides for each exchange. The transfers themselves run later on
// the manager's own tasks: their failures reach clients as an operation's
// last error, not as answers here.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/realm_command.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

bool Server::vozuvRepoMatches(const std::string& server_id, const std::string& repo_id) {
  return RepoState(server_id, repo_id) != nullptr;
}

namespace detail {

namespace {

// The service only writes records and starts tasks under the daemon's own
// context, so this bounds the call, never a transfer.
constexpr auto kVozuvBudget = std::chrono::seconds(30);

// Local paths are handed to the manager as sent; only their form is
// judged here.
bool AbsolutePath(std::string_view p) { return p.starts_with('/'); }

// A failed call: its text is the manager's own refusal, which the user can
// act on; the record that came with it is dropped.
Response VozuvFailed(const Request& req, const base::Error& err) {
  return CallFailed(req, "VOZUV-1001", "vozuv.operation_failed", "REQUIRE_ACTION", err);
}

Response OperationAnswer(const Request& req, const base::Result<cv1::VozuvOperation>& r) {
  if (!r) return VozuvFailed(req, r.error());
  return OkAnswer(req, *r);
}

using OperationCall = base::Result<cv1::VozuvOperation> (VozuvService::*)(const Ctx&, const std::string&);

// vozuv.get, vozuv.get_confirm and vozuv.retry: the identifier goes on
// exactly as sent, blanks and all; the manager judges its form.
Response OperationCommand(Server& s, const Request& req, VozuvService& svc, OperationCall call) {
  auto p = DecodePayload<cv1::VozuvOperationPayload>(req);
  if (!p || !Present(p->OperationID)) return InvalidPayload(req);
  CallBudget budget(s, kVozuvBudget);
  return OperationAnswer(req, (svc.*call)(budget.ctx(), p->OperationID));
}

}  // namespace

Response handleVozuv(Server& s, const Request& req) {
  std::shared_ptr<VozuvService> svc = s.vozuvService();
  if (!svc) return ErrorAnswer(req, "VOZUV-1001", "vozuv.operation_failed", "ERROR", "RETRY_BACKOFF");
  const std::string& command = req.command;

  if (command == "vozuv.list") {
    // The payload is not read: a list asks for nothing.
    CallBudget budget(s, kVozuvBudget);
    auto ops = svc->List(budget.ctx());
    if (!ops) return VozuvFailed(req, ops.error());
    // No operations is an empty list, never null.
    return OkAnswer(req, cv1::VozuvListResult{.Operations = std::move(*ops)});
  }
  if (command == "vozuv.get") return OperationCommand(s, req, *svc, &VozuvService::Get);
  if (command == "vozuv.get_confirm") return OperationCommand(s, req, *svc, &VozuvService::ConfirmGet);
  if (command == "vozuv.retry") return OperationCommand(s, req, *svc, &VozuvService::Retry);
  if (command == "vozuv.cancel") {
    auto p = DecodePayload<cv1::VozuvCancelPayload>(req);
    if (!p || !Present(p->OperationID)) return InvalidPayload(req);
    CallBudget budget(s, kVozuvBudget);
    return OperationAnswer(req, svc->Cancel(budget.ctx(), p->OperationID, p->RemovePayload));
  }
  if (command == "vozuv.put_begin") {
    auto p = DecodePayload<cv1::VozuvPutBeginPayload>(req);
    if (!p || !s.vozuvRepoMatches(p->ServerID, p->RepoID) || !AbsolutePath(p->SourcePath)) {
      return InvalidPayload(req);
    }
    CallBudget budget(s, kVozuvBudget);
    return OperationAnswer(req, svc->BeginPut(budget.ctx(), *p));
  }
  if (command == "vozuv.get_begin") {
    auto p = DecodePayload<cv1::VozuvGetBeginPayload>(req);
    if (!p || !s.vozuvRepoMatches(p->ServerID, p->RepoID) || !AbsolutePath(p->DestinationPath)) {
      return InvalidPayload(req);
    }
    CallBudget budget(s, kVozuvBudget);
    return OperationAnswer(req, svc->BeginGet(budget.ctx(), *p));
  }
  // The dispatcher hands only the seven commands above to this handler.
  return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(command));
}

}  // namespace detail
}  // namespace tavrel::ipcserver
