/*
 * Walks one connection from dial to exit status. A failed dial, handshake, channel open or exec
 * ends the call with an error naming that step, while a failed write of the request still lets the
 * reply be read. Once dialled, cancellation and the deadline work by shutting the socket, which
 * makes the blocked step fail. WithContext adds the context's reason to such a failure and
 * StepError wraps the result, so the step stays outermost. ExitError and ExitReport judge the
 * finished Reply later, without touching the network.
 */
#include "internal/sshconv/conversation.hpp"

#include <optional>

#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"

namespace tavrel::sshconv {
namespace {

base::Error StepError(Step step, std::string_view prefix, const base::Error& cause) {
  return Failure(StepFailure{step}, base::Sprintf("%s: %s", prefix, cause.Message()), {cause});
}

// When the context ended, the failure the closing produced is reported with
// the context's reason, still as a transport failure.
base::Error WithContext(const base::Context& ctx, const base::Error& err) {
  // A passed spec.deadline does not end ctx, so the failure it causes goes through unchanged.
  if (!ctx.IsDone()) return err;
  return Failure(TransportFailure{TransportKind::kNetwork},
                 base::Sprintf("%s (%s)", err.Message(), ctx.Err().error().Message()), {err, ctx.Err().error()});
}

}  // namespace

void BoundedBuffer::Write(std::string_view bytes) {
  if (kept_.size() >= cap_) return;
  // kept_ never grows past cap_, so the subtraction cannot wrap: with a cap of 1000 and 995 bytes
  // kept, a write of 20 adds 5.
  kept_.append(bytes.substr(0, cap_ - kept_.size()));
}

base::Result<Reply> Converse(const base::Context& ctx, const ConversationSpec& spec) {
  auto conn = Connection::Dial(ctx, spec.host, spec.port, spec.connect_timeout);
  if (!conn) return base::Fail(StepError(Step::kConnect, "connect", conn.error()));
  Connection& c = **conn;
  // Locals are destroyed in reverse order, so the channel goes first, then the timer and this
  // subscription, and the connection last, as Channel requires.
  base::Subscription watch = c.CloseWhen(ctx.Done());
  base::Timer deadline;
  if (spec.deadline) deadline = c.CloseAt(*ctx.GetClock(), *spec.deadline);

  HandshakeOptions hs = spec.handshake;
  if (hs.pinned_name.empty()) hs.pinned_name = KnownHostsName(spec.host, spec.port);
  if (auto st = c.Handshake(hs); !st)
    return base::Fail(StepError(Step::kHandshake, "handshake", WithContext(ctx, st.error())));

  auto ch = c.OpenSession();
  if (!ch) return base::Fail(StepError(Step::kSession, "open session", WithContext(ctx, ch.error())));
  Channel& channel = **ch;
  if (auto st = channel.Exec(spec.command); !st) {
    return base::Fail(StepError(Step::kExec, "exec", WithContext(ctx, st.error())));
  }
  auto reply_error = [&](const base::Error& e) {
    return base::Fail(StepError(Step::kReply, "reply", WithContext(ctx, e)));
  };
  // A server may answer without reading the request (a refusal decided by
  // the login alone) and close the channel while the request is still being
  // written: its words and exit status are the reply then, and the lost
  // input is the error only when no exit status came.
  std::optional<base::Error> input_lost;
  if (auto st = channel.Write(spec.input); !st) {
    input_lost = st.error();
  } else if (auto closed = channel.CloseInput(); !closed) {
    input_lost = closed.error();
  }

  Reply reply;
  BoundedBuffer err(spec.stderr_cap);
  while (true) {
    // Asks for one byte more than still fits, so an overflow shows itself: with a cap of 100000
    // and 99990 bytes held it asks for 11, and a total of 100001 fails below. The request never
    // drops to 0, so a reply exactly at the cap can still reach its end.
    auto chunk =
        channel.Read(spec.stdout_cap + 1 - std::min(reply.out.size(), spec.stdout_cap), std::chrono::milliseconds(20));
    if (!chunk) return reply_error(input_lost ? *input_lost : chunk.error());
    reply.out += chunk->out;
    err.Write(chunk->err);
    if (reply.out.size() > spec.stdout_cap) {
      return reply_error(
          Failure(ReplyTooLarge{spec.stdout_cap}, base::Sprintf("reply exceeds %d bytes", spec.stdout_cap)));
    }
    if (chunk->eof) break;
  }
  reply.err = err.bytes();
  auto status = channel.Exit();
  if (!status && input_lost) return reply_error(*input_lost);
  if (!status) {
    reply.lost_after_reply = StepError(Step::kReply, "reply", WithContext(ctx, status.error()));
    return reply;
  }
  reply.exit_status = *status;
  if (!reply.exit_status) reply.exit_signal = channel.Signal();
  return reply;
}

base::Status ExitError(const Reply& reply) {
  // Checked first because exit_status is empty in this case too, and the broken connection would
  // otherwise be reported as a session without exit status.
  if (reply.lost_after_reply) return base::Fail(*reply.lost_after_reply);
  if (!reply.exit_status) {
    return base::Fail(Failure(TransportFailure{TransportKind::kNoExitStatus}, "session ended without exit status"));
  }
  if (*reply.exit_status == 0) return base::Ok();
  return base::Fail(Failure(RemoteExit{*reply.exit_status, ""},
                            base::Sprintf("remote command exited with status %d", *reply.exit_status)));
}

base::Status ExitReport(const Reply& reply) {
  if (reply.lost_after_reply || reply.exit_status || !reply.exit_signal) return ExitError(reply);
  std::string text = base::Sprintf("remote command ended by signal %s", reply.exit_signal->name);
  if (!reply.exit_signal->message.empty()) text += ": " + reply.exit_signal->message;
  return base::Fail(Failure(RemoteExit{-1, reply.exit_signal->name}, std::move(text)));
}

}  // namespace tavrel::sshconv
