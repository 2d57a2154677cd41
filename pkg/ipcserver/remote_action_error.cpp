// The answer to a failed action that needed the user's server: whether the
// server could not be reached at all, or refused or failed the action.
#include "internal/sshconv/errors.hpp"
#include "pkg/base/context.hpp"
#include "pkg/client/failure.hpp"
#include "pkg/controlclient/controlclient.hpp"
#include "pkg/ipcserver/handler_support.hpp"

namespace tavrel::ipcserver::detail {

namespace {

// A socket operation or a name look-up that failed: the SSH layer marks both
// as network transport failures (the look-up is the first step of its dial).
bool socketFailure(const base::Error& err) {
  const sshconv::TransportFailure* f = base::As<sshconv::TransportFailure>(err);
  return f != nullptr && f->kind == sshconv::TransportKind::kNetwork;
}

}  // namespace

bool unreachableServer(const base::Error& err) {
  // A server that answered by refusing this installation was reached, even
  // when the refusal sits beside a transport failure in the chain.
  if (base::Is(err, controlclient::ErrIdentityRefused())) return false;
  if (socketFailure(err)) return true;
  if (base::Is(err, base::ErrDeadlineExceeded())) return true;
  return client::IsNetworkError(err);
}

Response remoteActionError(const Request& req, std::string fallback_code, std::string fallback_key,
                           const base::Error& err) {
  if (unreachableServer(err)) {
    return CallFailed(req, "SERVER-1004", "server.action_unreachable", "REQUIRE_ACTION", err);
  }
  return CallFailed(req, std::move(fallback_code), std::move(fallback_key), "REQUIRE_ACTION", err);
}

}  // namespace tavrel::ipcserver::detail
