/*
 * Sends one control ticket over SSH, under a fixed account and command, and turns the answer into
 * a result that belongs to that ticket. Client::New opens the peer settings once, and Exchange
 * builds a fresh conversation from them on each call. A failure is sorted first by the
 * conversation step it happened in, then by the remote exit and its error stream, and last by
 * parsing and matching the result.
 */
#include <algorithm>
#include <string>

#include "internal/sshconv/conversation.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/peer.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::controlclient {
namespace {

constexpr std::string_view kAccount = "_tavrel-client";
constexpr std::string_view kCommand = "tavrel control-v1";
constexpr size_t kErrorStreamCap = 64 * 1024;

// The error a conversation step failed with, without the conversation's own
// step prefix: each step is worded here.
base::Error StepCause(const base::Error& err) { return err.Causes().empty() ? err : err.Causes().front(); }

}  // namespace

// Adds nothing to Peer but a name of the client's own, so the connection details stay in this
// source file.
struct Client::State : sshconv::Peer {
  explicit State(sshconv::Peer p) : Peer(std::move(p)) {}
};

base::Result<Client> Client::New(const Config& config) {
  auto peer = sshconv::OpenPeer("control",
                                {.address = config.Address,
                                 .identity_file = config.IdentityFile,
                                 .known_hosts = config.KnownHosts,
                                 .port = config.Port,
                                 .timeout = config.Timeout},
                                kDefaultExchangeTimeout);
  if (!peer) return base::Fail(peer.error());
  return Client(std::make_shared<State>(std::move(*peer)));
}

const std::string& Client::address() const { return state_->address; }
base::Duration Client::timeout() const { return state_->timeout; }

// Validation and the size check come before the conversation, so a bad ticket fails without any
// network traffic.
base::Result<v1::Result> Client::Exchange(const base::Context& ctx, const v1::Ticket& ticket) {
  TAVREL_TRY(v1::Validate(ticket));
  auto encoded = v1::MarshalTicket(ticket);
  if (!encoded) return base::Fail(encoded.error());
  std::string input = std::move(*encoded);
  // The newline counts toward the limit: with a limit of L bytes, the encoded ticket itself may
  // take at most L - 1.
  input.push_back('\n');
  if (input.size() > v1::TicketByteLimit(ticket.Type)) return base::Fail(v1::ErrTicketTooLarge());

  sshconv::ConversationSpec spec = state_->Spec(ctx, std::string(kAccount), std::string(kCommand));
  spec.input = std::move(input);
  spec.stdout_cap = v1::ResultByteLimit(ticket.Type);
  spec.stderr_cap = kErrorStreamCap;

  auto reply = sshconv::Converse(ctx, spec);
  if (!reply) {
    const base::Error& err = reply.error();
    const auto* step = err.Payload<sshconv::StepFailure>();
    const base::Error cause = StepCause(err);
    // An error that carries no StepFailure is handled as a failure to read the reply.
    switch (step ? step->step : sshconv::Step::kReply) {
      case sshconv::Step::kConnect: return base::Fail(base::Errorf("connect repository control: %w", cause));
      case sshconv::Step::kHandshake: {
        // AuthRefused is only reported once the pinned host key has been
        // accepted: the enrolled server itself turned this key away.
        const auto* refused = base::As<sshconv::AuthRefused>(cause);
        // A refusal of another method falls through to the general handshake error, because it
        // says nothing about this identity.
        if (refused != nullptr && refused->method == "publickey") {
          return base::Fail(base::Errorf("%w: %s", ErrIdentityRefused(), cause.Message()));
        }
        return base::Fail(base::Errorf("repository control SSH handshake: %w", cause));
      }
      case sshconv::Step::kSession: return base::Fail(cause);
      case sshconv::Step::kExec: return base::Fail(base::Errorf("start repository control: %w", cause));
      case sshconv::Step::kReply:
        // Searches err as a whole, since cause is only its first cause.
        if (base::As<sshconv::ReplyTooLarge>(err) != nullptr) return base::Fail(v1::ErrResultTooLarge());
        return base::Fail(base::Errorf("read repository control result: %w", cause));
    }
  }

  auto waited = sshconv::ExitError(*reply);
  // A connection lost at the end may still have delivered the full answer, so this case goes on to
  // parsing and is reported only if that fails.
  const bool interrupted = !waited && sshconv::IsTransportFailure(waited.error());
  if (!waited && !interrupted) {
    // The server's refusal is recognised by its text alone, so its wording must contain the
    // message of ErrTicketTooLarge.
    if (reply->err.find(v1::ErrTicketTooLarge().Message()) != std::string::npos) {
      return base::Fail(base::Errorf("%w: server refused the request", v1::ErrTicketTooLarge()));
    }
    // A server that detached this installation still lets its key in, so
    // that it can say so; that is the same refusal as a key it no longer
    // takes at all.
    std::string said = reply->err;
    // Lowers ASCII letters only, whatever the locale ('P', 80, becomes 'p', 112), in a copy, so
    // the error below quotes the server's own spelling.
    std::transform(said.begin(), said.end(), said.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (said.find("proof does not match one live staged or active client") != std::string::npos) {
      return base::Fail(base::Errorf("%w: %s", ErrIdentityRefused(), base::TrimSpace(reply->err)));
    }
    return base::Fail(base::Errorf("repository control failed: %w: %s", waited.error(), reply->err));
  }
  auto result = v1::ParseResult(base::TrimSpace(reply->out));
  if (!result) {
    if (interrupted) return base::Fail(base::Errorf("repository control result interrupted: %w", waited.error()));
    return base::Fail(base::Errorf("parse repository control result: %w", result.error()));
  }
  // All three must agree, or an answer to another request could be taken for this one. The
  // result's status isn't examined here, so that is left to the caller.
  if (result->OperationID != ticket.OperationID || result->RequestID != ticket.RequestID ||
      result->Type != ticket.Type) {
    return base::Fail("repository control result does not match ticket");
  }
  return result;
}

}  // namespace tavrel::controlclient
