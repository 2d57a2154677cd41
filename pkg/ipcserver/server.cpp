/*
 * Joins the daemon's state to its socket transport: requests enter through a callback into the
 * dispatcher, events leave through the same transport. A cancellable background context, parent of
 * service-call budgets, ends with the context given to Start or at Stop.
 */
#include "pkg/ipcserver/server.hpp"

#include <tuple>
#include <utility>

#include "pkg/ipcserver/repo_state.hpp"

namespace tavrel::ipcserver {

namespace cv1 = contract::v1;

Server::Server(std::filesystem::path socket_path, std::shared_ptr<base::Clock> clock, Limits limits)
    : sock_path_(std::move(socket_path)),
      clock_(clock ? std::move(clock) : base::Clock::Real()),
      background_(base::Context::Background(clock_)),
      start_time_(clock_->Now()),
      lg_(talk::With("ipc")),
      sync_pause_(clock_) {
  // Replaces the plain context from the initialiser list, which has no cancel function to keep.
  std::tie(background_, end_background_) = base::Context::WithCancel(base::Context::Background(clock_));
  SocketOptions opts;
  opts.socket_path = sock_path_;
  opts.handler = [this](const cv1::Request& req) { return dispatchAdmitted(req); };
  // The lifecycle service is read when the action runs, not now: it is
  // usually wired after the server was built.
  opts.restart = [this] {
    // The local shared_ptr keeps the service alive through the call even if its slot is emptied
    // meanwhile; an empty slot makes this a no-op.
    if (auto lc = systemLifecycleService()) lc->Restart();
  };
  opts.shutdown = [this] {
    if (auto lc = systemLifecycleService()) lc->Shutdown();
  };
  opts.limits = limits;
  transport_ = std::make_unique<SocketServer>(std::move(opts));
}

// transport_ is declared before mu_ and the registries, so it is destroyed after them; its
// callbacks capture this and must end first.
Server::~Server() { Stop(); }

base::Status Server::Start(const base::Context& ctx) {
  TAVREL_TRY(transport_->Start(ctx));
  background_ends_ = ctx.Done().OnFire([end = end_background_] { end(); });
  return base::Ok();
}

void Server::Stop() {
  // Cancelled first, so calls budgeted under background() can finish early instead of holding up
  // the transport's stop.
  end_background_();
  transport_->Stop();
}

void Server::Emit(cv1::Event ev) { transport_->Emit(std::move(ev)); }

void Server::NewRepoEvent(std::string repo_id, std::string type, std::optional<base::json::Value> payload) {
  Emit(cv1::NewEvent("", 0, std::move(type), std::move(repo_id), payload, *clock_));
}

base::Result<runtime::Resume> Server::QuiesceRequests(const base::Context& ctx) {
  return transport_->QuiesceRequests(ctx);
}

}  // namespace tavrel::ipcserver
