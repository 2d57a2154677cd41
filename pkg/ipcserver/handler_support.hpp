// handler_support.hpp: the small pieces the command handlers share
// (package-internal).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/envelope.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handlers.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/runtime/sync_pause.hpp"

namespace tavrel::ipcserver::detail {

// An error answer written out whole. Some of these answers carry a severity
// or hint other than their catalogue row, and clients rely on the answer.
inline Response ErrorAnswer(const Request& req, std::string code, std::string key, std::string severity,
                            std::string hint, std::map<std::string, std::string> details = {}) {
  return contract::v1::ErrorResponse(req.request_id, contract::v1::ErrorBody{.code = std::move(code),
                                                                             .severity = std::move(severity),
                                                                             .hint = std::move(hint),
                                                                             .message_key = std::move(key),
                                                                             .details = std::move(details)});
}

// The time since start in whole seconds, as a duration text ("12s").
inline std::string Elapsed(base::Clock& clock, base::Clock::TimePoint start) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(clock.Now() - start));
}

inline Response InvalidPayload(const Request& req, std::map<std::string, std::string> details = {}) {
  return contract::v1::ErrorResponse(req.request_id, contract::v1::InvalidPayloadBody(std::move(details)));
}

// The answers the repository lifecycle families share: the service is not
// wired; the payload names a repository this daemon does not hold for that
// server; a service call failed, its whole text under "detail".
inline Response LifecycleUnavailable(const Request& req) {
  return ErrorAnswer(req, "REPO-0001", "repo.lifecycle_unavailable", "ERROR", "RETRY");
}

inline Response RepoNotFound(const Request& req) {
  return ErrorAnswer(req, "PROTO-0005", "proto.repo_not_found", "ERROR", "NONE");
}

inline Response CallFailed(const Request& req, std::string code, std::string key, std::string hint,
                           const base::Error& err) {
  return ErrorAnswer(req, std::move(code), std::move(key), "ERROR", std::move(hint), {{"detail", err.Message()}});
}

// True when err shows that the user's server could not be reached at all:
// a failed socket operation or name look-up, an expired time budget, or a
// network failure told by its text; never for a refusal of this
// installation's identity. A plain cancellation is not unreachable.
bool unreachableServer(const base::Error& err);

// The answer to a failed action that needed the user's server:
// "SERVER-1004" "server.action_unreachable" when the server could not be
// reached, else the fallback code and key; always ERROR, REQUIRE_ACTION and
// the whole text under "detail" (remote_action_error.cpp).
Response remoteActionError(const Request& req, std::string fallback_code, std::string fallback_key,
                           const base::Error& err);

// The answer to a refused or failed repository deletion: a coded fault as it
// is; otherwise "repo.delete_busy" for a busy working-copy writer,
// "repo.delete_canceled" for a cancellation and "repo.delete_failed" for
// anything else, each with the whole text under "detail"
// (delete_handlers.cpp).
Response repositoryDeleteError(const Request& req, const base::Error& err);

// The one payload decoding of every handler: an empty or null payload leaves
// the record at its zero values, unknown members are ignored. A failure is
// answered with InvalidPayload, which carries no details unless the
// command's own refusal names some.
template <class P>
base::Result<P> DecodePayload(const Request& req) {
  if (req.payload.empty() || req.payload == "null") return P{};
  return contract::v1::Unmarshal<P>(req.payload);
}

template <class R>
Response OkAnswer(const Request& req, const R& result) {
  return contract::v1::OkEncodedResponse(req.request_id, contract::v1::Marshal(result));
}

// The answer to a refusal of the announcement-editor lease: the pause's
// paused error, or any other (the lease lapsed or is not this caller's).
inline Response draftError(const Request& req, const base::Error& err) {
  if (base::Is(err, runtime::ErrSyncPaused())) {
    return ErrorAnswer(req, "SYNC-1001", "sync.paused", "ERROR", "REQUIRE_ACTION");
  }
  return ErrorAnswer(req, "SHOUT-1006", "shout.draft_expired", "ERROR", "REQUIRE_ACTION");
}

// A fresh budget for one hook or service call, derived from the server's
// background context: a client that goes away does not cancel work already
// started.
class CallBudget {
 public:
  CallBudget(const Server& s, base::Clock::Duration d) : ctx_(base::Context::WithTimeout(s.background(), d)) {}
  ~CallBudget() { ctx_.second(); }
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;
  const base::Context& ctx() const { return ctx_.first; }

 private:
  std::pair<base::Context, base::CancelFunc> ctx_;
};

}  // namespace tavrel::ipcserver::detail
