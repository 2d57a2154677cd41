// session_timeout_service.cpp: a server's session time-out, stored in its
// client profile and passed on to the daemon's parts that use it.
#include "pkg/realms/session_timeout_service.hpp"

#include <chrono>

#include "pkg/base/format.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/clientprofile/folders.hpp"
#include "pkg/provisioner/provisioner.hpp"

namespace tavrel::realms {

// Loads a server's profile, changes its time-out and stores it, then hands that same profile to
// the provisioner and last to the callback; a failed step returns at once, with earlier ones kept.
// The callback built here blocks on a bounded queue, so a full queue holds up the caller.
base::Result<int64_t> SessionTimeoutService::SetSessionTimeout(const base::Context& ctx, const std::string& server_id,
                                                               int64_t minutes) {
  // Checked before the disk is touched: 1441 returns here with the file unread.
  const base::Duration timeout = TAVREL_TRY(clientprofile::NormalizeSessionTimeout(minutes));
  const std::filesystem::path dir = TAVREL_TRY(clientprofile::ServerDir(root_, server_id));
  const std::filesystem::path file = dir / clientprofile::kProfileFileName;
  clientprofile::Profile profile = TAVREL_TRY(clientprofile::Load(file));
  profile.SessionTimeout = timeout;
  TAVREL_TRY(clientprofile::Store(file, profile));
  if (provisioner_) provisioner_->AddProfile(profile);
  if (onChange_) TAVREL_TRY(onChange_(ctx, profile));
  // Converted from the normalised value, not the argument, so a request of 0 answers 30.
  return std::chrono::duration_cast<std::chrono::minutes>(timeout).count();
}

detail::sessionTimeoutChange QueueSessionTimeoutChange(
    base::Context daemon, std::shared_ptr<base::BoundedQueue<clientprofile::Profile>> queue) {
  return [daemon = std::move(daemon), queue = std::move(queue)](const base::Context& ctx,
                                                                const clientprofile::Profile& p) -> base::Status {
    // The wait ends with whichever ends first: the caller's budget or the
    // daemon.
    auto [wait, cancel] = base::Context::WithCancel(ctx);
    // The wait context descends only from ctx, so the daemon's end has to be passed on by
    // cancelling it.
    base::Subscription stopping = daemon.Done().OnFire([cancel = cancel] { cancel(); });
    const bool taken = queue->Send(wait, p);
    stopping.Reset();
    cancel();
    // A stopped daemon counts as success even though the profile was not queued.
    if (taken || daemon.IsDone()) return base::Ok();
    // An OK status carries no error to wrap, hence the substitute text.
    const base::Status why = ctx.Err();
    const base::Error cause = why ? base::Error::New("context ended") : why.error();
    return base::Fail(base::Errorf("repository supervisor did not take the session timeout change: %w", cause));
  };
}

}  // namespace tavrel::realms
