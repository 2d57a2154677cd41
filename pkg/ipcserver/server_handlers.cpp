// server.detach, server.force_drop and server.set_session_timeout: commands
// on a whole activated server, carried out by the wired server detach and
// session time-out services. The handlers decode, check the activation,
// budget the call, and on success update the contract server's own records.
#include <chrono>
#include <string>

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

// A detach waits for every repository of the server to be detached and for
// the server's confirmation; a forced drop does the same local work.
constexpr auto kDetachBudget = 2700s;
constexpr auto kSessionTimeoutBudget = 15s;

Response NotActivated(const Request& req) {
  return ErrorAnswer(req, "SERVER-0002", "server.not_activated", "ERROR", "NONE");
}

// The payload of a whole-server command; nullopt when it does not decode or
// names no server.
template <class P>
std::optional<P> ServerPayload(const Request& req) {
  auto p = DecodePayload<P>(req);
  if (!p || base::TrimSpace(p->ServerID).empty()) return std::nullopt;
  return std::move(*p);
}

// The identifier is matched exactly as sent: an activation is keyed by it.
bool Activated(const Server& s, const std::string& server_id) { return s.activationOf(server_id).has_value(); }

}  // namespace

Response handleServerDetach(Server& s, const Request& req) {
  std::shared_ptr<ServerDetachService> svc = s.serverDetachService();
  if (!svc) return ErrorAnswer(req, "SERVER-0001", "server.detach_unavailable", "ERROR", "NONE");
  auto p = ServerPayload<cv1::ServerDetachPayload>(req);
  if (!p) return InvalidPayload(req);
  if (!Activated(s, p->ServerID)) return NotActivated(req);
  // A client that goes away does not stop a detach half-way.
  CallBudget b(s, kDetachBudget);
  if (base::Status st = svc->Detach(b.ctx(), p->ServerID); !st) {
    return remoteActionError(req, "SERVER-1001", "server.detach_failed", st.error());
  }
  s.RemoveServer(p->ServerID);
  return OkAnswer(req, cv1::ServerDetachResult{.ServerID = p->ServerID});
}

Response handleServerForceDrop(Server& s, const Request& req) {
  std::shared_ptr<ServerDetachService> detach = s.serverDetachService();
  auto* svc = dynamic_cast<ServerForceDropService*>(detach.get());
  if (svc == nullptr) return ErrorAnswer(req, "SERVER-0001", "server.force_drop_unavailable", "ERROR", "NONE");
  auto p = ServerPayload<cv1::ServerForceDropPayload>(req);
  if (!p) return InvalidPayload(req);
  if (!Activated(s, p->ServerID)) return NotActivated(req);
  CallBudget b(s, kDetachBudget);
  if (base::Status st = svc->ForceDrop(b.ctx(), p->ServerID); !st) {
    // No server is asked, so there is no unreachable answer.
    return CallFailed(req, "SERVER-1005", "server.force_drop_failed", "REQUIRE_ACTION", st.error());
  }
  s.RemoveServer(p->ServerID);
  return OkAnswer(req, cv1::ServerForceDropResult{.ServerID = p->ServerID});
}

Response handleServerSetSessionTimeout(Server& s, const Request& req) {
  std::shared_ptr<SessionTimeoutService> svc = s.sessionTimeoutService();
  if (!svc) return ErrorAnswer(req, "SERVER-0003", "server.session_timeout_unavailable", "ERROR", "RETRY");
  auto p = ServerPayload<cv1::ServerSetSessionTimeoutPayload>(req);
  if (!p) return InvalidPayload(req);
  if (!Activated(s, p->ServerID)) return NotActivated(req);
  CallBudget b(s, kSessionTimeoutBudget);
  auto minutes = svc->SetSessionTimeout(b.ctx(), p->ServerID, p->Minutes);
  if (!minutes) {
    if (minutes.error().Message().find("session timeout must be") != std::string::npos) {
      return ErrorAnswer(req, "SERVER-1002", "server.session_timeout_invalid", "ERROR", "REQUIRE_ACTION");
    }
    talk::With("session-timeout:" + p->ServerID).Warnf("save failed: %v", minutes.error());
    return CallFailed(req, "SERVER-1003", "server.session_timeout_failed", "REQUIRE_ACTION", minutes.error());
  }
  // The stored record as it is now takes the new time-out, so a freshness
  // update that landed during the call is kept; a server removed meanwhile
  // is not brought back.
  s.SetActivationSessionTimeout(p->ServerID, *minutes);
  return OkAnswer(req, cv1::ServerSetSessionTimeoutResult{.ServerID = p->ServerID, .Minutes = *minutes});
}

}  // namespace tavrel::ipcserver::detail
