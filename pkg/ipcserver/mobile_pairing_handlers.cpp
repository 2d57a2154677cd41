// mobile_pairing.begin: what a phone needs to pair with one of the user's
// activated servers, obtained by the wired mobile pairing service.
//
// Every failure of the service reaches the client as one body without
// details: its text may carry the server's answer, and the token it was
// about must never travel anywhere but to the pairing window.
#include <chrono>

#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// One control ticket to the server; the pairing window waits for it.
constexpr auto kPairingBudget = std::chrono::seconds(20);

}  // namespace

Response handleMobilePairingBegin(Server& s, const Request& req) {
  std::shared_ptr<MobilePairingService> svc = s.mobilePairingService();
  if (!svc) return ErrorAnswer(req, "MOBILE-0001", "mobile_pairing.unavailable", "ERROR", "RETRY");
  auto p = DecodePayload<cv1::MobilePairingBeginPayload>(req);
  if (!p) return InvalidPayload(req);
  // Matched exactly as sent, blank or not: an activation is keyed by it.
  if (!s.activationOf(p->ServerID)) {
    return ErrorAnswer(req, "MOBILE-1001", "mobile_pairing.server_not_activated", "ERROR", "NONE");
  }
  CallBudget budget(s, kPairingBudget);
  auto r = svc->Begin(budget.ctx(), p->ServerID);
  if (!r) return ErrorAnswer(req, "MOBILE-1002", "mobile_pairing.begin_failed", "ERROR", "RETRY");
  return OkAnswer(req, *r);
}

}  // namespace tavrel::ipcserver::detail
