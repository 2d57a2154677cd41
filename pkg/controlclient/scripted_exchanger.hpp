// scripted_exchanger.hpp: an Exchanger for tests that answers from a script.
//
// Each exchange records the ticket it was given and plays the next step of
// the script: an answer built from that ticket, or an error. The errors a
// real SSH exchanger returns are built with the same payloads it attaches
// (sshconv), so the code under test sees what it will see in production.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::controlclient::testing {

namespace v1 = control::v1;

inline constexpr const char* kCompletedAt = "2026-03-01T10:00:00Z";

// The repository and the client the scripted tickets name.
inline constexpr const char* kRepo = "5a8e0d62-2f1c-4b7e-9d3a-6c1f0e2b7a41";
inline constexpr const char* kClient = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

// An "ok" answer to ticket with the given result record.
inline v1::Result OkResult(const v1::Ticket& t, std::string result_json) {
  v1::Result r;
  r.Schema = std::string(v1::kSchema);
  r.OperationID = t.OperationID;
  r.RequestID = t.RequestID;
  r.Type = t.Type;
  r.Status = std::string(v1::kStatusOK);
  r.CompletedAt = kCompletedAt;
  r.Result = std::move(result_json);
  return r;
}

// An "error" answer to ticket with the given code and message.
inline v1::Result ErrorResult(const v1::Ticket& t, std::string code, std::string message) {
  v1::Result r = OkResult(t, "");
  r.Status = std::string(v1::kStatusError);
  r.Error = v1::ErrorBody{std::move(code), std::move(message), {}};
  return r;
}

// What the SSH exchanger returns when the connection cannot be made or
// breaks, when the command ends without an exit status, when the pinned
// server refuses this installation's key, when the host key does not match
// the pin, and when the command exits with a failure.
inline base::Error ConnectRefused() {
  return sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNetwork},
                          "connect repository control: dial tcp 127.0.0.1:22: connect: connection refused");
}
inline base::Error StreamCut() {
  auto wait = sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kEndOfStream}, "unexpected EOF");
  return base::Errorf("repository control result interrupted: %w", wait);
}
inline base::Error NoExitStatus() {
  return sshconv::Failure(sshconv::TransportFailure{sshconv::TransportKind::kNoExitStatus},
                          "wait: remote command exited without exit status or exit signal");
}
inline base::Error IdentityRefused() {
  return base::Errorf("%w: %s", ErrIdentityRefused(),
                      "ssh: unable to authenticate, attempted methods [none publickey], no supported methods remain");
}
inline base::Error HostKeyChanged() {
  auto pin = sshconv::Failure(sshconv::HostKeyFailure{sshconv::HostKeyProblem::kChanged, "[127.0.0.1]:22"},
                              "ssh: host key mismatch");
  return base::Errorf("repository control SSH handshake: %w", pin);
}
inline base::Error ExitedWithFailure() {
  auto exit = sshconv::Failure(sshconv::RemoteExit{1, ""}, "Process exited with status 1");
  return base::Errorf("repository control failed: %w: %s", exit, "control ticket rejected");
}

class ScriptedExchanger final : public Exchanger {
 public:
  using Step = std::function<base::Result<v1::Result>(const base::Context&, const v1::Ticket&)>;

  // Answers the next exchange with fn's result.
  ScriptedExchanger& Then(Step fn) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(fn));
    return *this;
  }
  // Answers the next exchange with an "ok" result carrying result_json.
  ScriptedExchanger& ThenOk(std::string result_json) {
    return Then([json = std::move(result_json)](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
      return OkResult(t, json);
    });
  }
  ScriptedExchanger& ThenError(std::string code, std::string message) {
    return Then([=](const base::Context&, const v1::Ticket& t) -> base::Result<v1::Result> {
      return ErrorResult(t, code, message);
    });
  }
  // Fails the next exchange with err.
  ScriptedExchanger& ThenFail(base::Error err) {
    return Then([err = std::move(err)](const base::Context&, const v1::Ticket&) -> base::Result<v1::Result> {
      return base::Fail(err);
    });
  }

  base::Result<v1::Result> Exchange(const base::Context& ctx, const v1::Ticket& ticket) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      tickets_.push_back(ticket);
      if (script_.empty()) return base::Fail("scripted exchanger has no answer left");
      step = std::move(script_.front());
      script_.pop_front();
    }
    return step(ctx, ticket);
  }

  std::vector<v1::Ticket> Tickets() {
    std::lock_guard lock(mu_);
    return tickets_;
  }
  size_t Left() {
    std::lock_guard lock(mu_);
    return script_.size();
  }

 private:
  std::mutex mu_;
  std::deque<Step> script_;
  std::vector<v1::Ticket> tickets_;
};

}  // namespace tavrel::controlclient::testing
