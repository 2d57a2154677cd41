// realm.remove_begin, realm.remove_confirm and recovery.download: the removal
// of this installation's realm from a server, carried out by the wired realm
// removal service, and the download of the archives its recovery kit names. The handlers check the fields, budget the call, map a
// failure by whether the server could be reached, and after a confirmation
// forget the server. They log nothing: a confirmation carries a one-time
// code (the socket server wipes the raw request after the answer; the
// decoded code is wiped here as soon as the service is done with it).
#include <chrono>
#include <string>

#include "pkg/base/lexical_path.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Begin writes a kit and asks the server; the confirmation detaches every
// working copy and waits while the server prepares the recovery archives.
constexpr auto kRemoveBeginBudget = 120s;
constexpr auto kRemoveConfirmBudget = 7200s;
// A download streams whole repository dumps.
constexpr auto kRecoveryDownloadBudget = 7200s;

Response RemovalUnavailable(const Request& req) {
  return ErrorAnswer(req, "REALM-0001", "realm.remove_unavailable", "ERROR", "NONE");
}

bool BlankRemovalField(const std::string& s) { return base::TrimSpace(s).empty(); }

// Wipes the decoded code on every way out of the confirmation.
class otpWiper {
 public:
  explicit otpWiper(cv1::Secret& s) : s_(s) {}
  ~otpWiper() { s_.Wipe(); }
  otpWiper(const otpWiper&) = delete;
  otpWiper& operator=(const otpWiper&) = delete;

 private:
  cv1::Secret& s_;
};

}  // namespace

Response handleRealmRemoveBegin(Server& s, const Request& req) {
  std::shared_ptr<RealmRemovalService> svc = s.realmRemovalService();
  if (!svc) return RemovalUnavailable(req);
  auto p = DecodePayload<cv1::RealmRemoveBeginPayload>(req);
  if (!p) return InvalidPayload(req);
  // The folder is taken as sent: blanks before it make it relative.
  if (BlankRemovalField(p->ServerID) || BlankRemovalField(p->NotificationEmail) ||
      !base::IsAbsPath(p->RecoveryDirectory)) {
    return InvalidPayload(req);
  }
  const auto activation = s.activationOf(p->ServerID);
  if (!activation || activation->RealmID.empty()) {
    return ErrorAnswer(req, "SERVER-0002", "server.not_activated", "ERROR", "NONE");
  }
  CallBudget b(s, kRemoveBeginBudget);
  auto r = svc->Begin(b.ctx(), p->ServerID, activation->RealmID, *p);
  if (!r) return remoteActionError(req, "REALM-1001", "realm.remove_begin_failed", r.error());
  return OkAnswer(req, *r);
}

Response handleRealmRemoveConfirm(Server& s, const Request& req) {
  std::shared_ptr<RealmRemovalService> svc = s.realmRemovalService();
  if (!svc) return RemovalUnavailable(req);
  auto p = DecodePayload<cv1::RealmRemoveConfirmPayload>(req);
  if (!p) return InvalidPayload(req);
  otpWiper wipe(p->OTP);
  // Only emptiness is checked: a code is passed on as typed.
  if (BlankRemovalField(p->ServerID) || BlankRemovalField(p->OperationID) || p->OTP.empty()) return InvalidPayload(req);
  // No activation is needed: the service works from the server's profile.
  base::Result<cv1::RealmRemoveConfirmResult> r = [&] {
    CallBudget b(s, kRemoveConfirmBudget);
    return svc->Confirm(b.ctx(), *p);
  }();
  p->OTP.Wipe();
  if (!r) return remoteActionError(req, "REALM-1002", "realm.remove_confirm_failed", r.error());
  s.RemoveServer(p->ServerID);
  return OkAnswer(req, *r);
}

Response handleRecoveryDownload(Server& s, const Request& req) {
  std::shared_ptr<RealmRemovalService> svc = s.realmRemovalService();
  if (!svc) return ErrorAnswer(req, "RECOVERY-0001", "recovery.unavailable", "ERROR", "NONE");
  auto p = DecodePayload<cv1::RecoveryDownloadPayload>(req);
  if (!p || BlankRemovalField(p->OperationID) || !base::IsAbsPath(p->OutputRoot)) return InvalidPayload(req);
  CallBudget b(s, kRecoveryDownloadBudget);
  auto r = svc->Download(b.ctx(), *p);
  if (!r) {
    talk::With("ipc").Warnf("RECOVERY-1001 recovery.download_failed (operation=%s): %v", p->OperationID, r.error());
    return CallFailed(req, "RECOVERY-1001", "recovery.download_failed", "REQUIRE_ACTION", r.error());
  }
  return OkAnswer(req, cv1::RecoveryDownloadResult{.OperationID = p->OperationID, .Paths = std::move(r->Paths)});
}

}  // namespace tavrel::ipcserver::detail
