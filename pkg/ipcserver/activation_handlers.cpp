// activation.begin, activation.finish, activation.pending and
// activation.resume: the enrolment of this installation with a user's server,
// carried out by the wired activation service. The handlers only decode,
// budget, log and answer; they check no field themselves.
#include <chrono>
#include <string>

#include "pkg/base/clock.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/services.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;

namespace {

// Each of the four handlers gives this answer when no service is set, and gives it before
// decoding, so a malformed payload is still answered with ACTIVATION-0001 and not as an invalid
// one.
Response Unavailable(const Request& req) {
  return ErrorAnswer(req, "ACTIVATION-0001", "activation.unavailable", "ERROR", "RETRY");
}

// err may be null. The details map then stays empty and the client gets the code and key alone;
// otherwise the service's message goes out under "detail".
Response Failed(const Request& req, const char* code, const char* key, const base::Error* err) {
  std::map<std::string, std::string> details;
  if (err != nullptr) details["detail"] = err->Message();
  return ErrorAnswer(req, code, key, "ERROR", "RETRY", std::move(details));
}

}  // namespace

Response handleActivationBegin(Server& s, const Request& req) {
  // The local shared_ptr keeps the service alive until the answer is built, even if the server is
  // given another one meanwhile.
  std::shared_ptr<ActivationService> svc = s.activationService();
  if (!svc) return Unavailable(req);
  auto p = DecodePayload<cv1::ActivationBeginPayload>(req);
  if (!p) return InvalidPayload(req);
  const talk::Logger log = talk::With("ipc");
  log.Infof("activation begin: server=%s address=%s", p->ServerID, p->ServerAddress);
  // An enrolment in progress outlives the connection that asked for it.
  CallBudget b(s, 20s);
  auto r = svc->Begin(b.ctx(), *p);
  if (!r) {
    log.Warnf("activation begin (server=%s address=%s): %v", p->ServerID, p->ServerAddress, r.error());
    return Failed(req, "ACTIVATION-1001", "activation.begin_failed", &r.error());
  }
  return OkAnswer(req, *r);
}

Response handleActivationFinish(Server& s, const Request& req) {
  std::shared_ptr<ActivationService> svc = s.activationService();
  if (!svc) return Unavailable(req);
  auto p = DecodePayload<cv1::ActivationFinishPayload>(req);
  if (!p) return InvalidPayload(req);
  const talk::Logger log = talk::With("ipc");
  // Server and address are enough to follow an enrolment in the log; the OTP also sits in this
  // payload and must stay out of the line.
  log.Infof("activation finish: server=%s address=%s", p->ServerID, p->ServerAddress);
  const std::shared_ptr<base::Clock> clock = base::Clock::Real();
  const base::Clock::TimePoint start = clock->Now();
  // Finish and resume get 600 s, against 20 s for begin and 5 s for pending. The service sees the
  // limit as the deadline of b.ctx().
  CallBudget b(s, 600s);
  auto r = svc->Finish(b.ctx(), *p);
  // Wiped as soon as the service returns and before the result is looked at, so the failure path
  // and the success path both run without it. Nothing below may read p->OTP; the other fields stay
  // usable.
  p->OTP.Wipe();
  if (!r) {
    log.Warnf("activation finish failed after %s (server=%s address=%s): %v", Elapsed(*clock, start), p->ServerID,
              p->ServerAddress, r.error());
    return Failed(req, "ACTIVATION-1002", "activation.finish_failed", &r.error());
  }
  log.Infof("activation finish ok after %s: server=%s state=%s", Elapsed(*clock, start), p->ServerID, r->State);
  return OkAnswer(req, *r);
}

Response handleActivationPending(Server& s, const Request& req) {
  std::shared_ptr<ActivationService> svc = s.activationService();
  if (!svc) return Unavailable(req);
  auto p = DecodePayload<cv1::ActivationPendingPayload>(req);
  if (!p) return InvalidPayload(req);
  CallBudget b(s, 5s);
  auto r = svc->Pending(b.ctx(), *p);
  if (!r) {
    talk::With("ipc").Warnf("activation pending: %v", r.error());
    // The null error keeps the service's text out of the answer; it appears only in the warning
    // logged just above.
    return Failed(req, "ACTIVATION-1003", "activation.pending_failed", nullptr);
  }
  return OkAnswer(req, *r);
}

Response handleActivationResume(Server& s, const Request& req) {
  std::shared_ptr<ActivationService> svc = s.activationService();
  if (!svc) return Unavailable(req);
  auto p = DecodePayload<cv1::ActivationResumePayload>(req);
  if (!p) return InvalidPayload(req);
  const talk::Logger log = talk::With("ipc");
  log.Infof("activation resume: server=%s address=%s", p->ServerID, p->ServerAddress);
  CallBudget b(s, 600s);
  auto r = svc->Resume(b.ctx(), *p);
  if (!r) {
    log.Warnf("activation resume (server=%s address=%s): %v", p->ServerID, p->ServerAddress, r.error());
    return Failed(req, "ACTIVATION-1004", "activation.resume_failed", &r.error());
  }
  return OkAnswer(req, *r);
}

}  // namespace tavrel::ipcserver::detail
