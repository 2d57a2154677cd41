/*
 * Resends one deletion or recovery ticket until the server gives an answer that can be trusted.
 * The loop alternates exchanges and growing pauses under a single time budget, and leaves on the
 * first answer, on an error that is not an interruption, or when the budget ends. An answer is
 * validated, matched to the ticket's identifiers, and then checked against the target the ticket
 * named.
 */
#include "pkg/controlclient/deletion.hpp"

#include <algorithm>

#include "pkg/base/format.hpp"

namespace tavrel::controlclient {

using base::Fail;

base::Status waitDeletionReconnect(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }

base::Status validateDeletionTarget(const v1::Ticket& ticket, const v1::Result& result) {
  // An error result carries no receipt to compare, so it passes for the caller to read.
  if (result.Status != v1::kStatusOK) return base::Ok();
  if (ticket.Type == v1::kDeleteRepository) {
    v1::DeleteRepositoryPayload payload;
    TAVREL_TRY(v1::DecodePayload(ticket.Payload, payload));
    v1::DeleteRepositoryResult receipt;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, receipt));
    if (receipt.RepoID != payload.RepoID) return Fail("repository deletion receipt names another repository");
    return base::Ok();
  }
  if (ticket.Type == v1::kPrepareRepositoryRecovery) {
    v1::PrepareRepositoryRecoveryPayload payload;
    TAVREL_TRY(v1::DecodePayload(ticket.Payload, payload));
    v1::PrepareRepositoryRecoveryResult receipt;
    TAVREL_TRY(v1::DecodeResultPayload(result.Result, receipt));
    if (receipt.Manifest.OperationID != ticket.OperationID) {
      return Fail("repository recovery manifest names another operation");
    }
    const auto& archives = receipt.Manifest.Archives;
    // any_of is false for an empty list, so a manifest without archives passes, while one foreign
    // archive among many is enough to refuse.
    if (std::any_of(archives.begin(), archives.end(), [&](const auto& a) { return a.RepoID != payload.RepoID; })) {
      return Fail("repository recovery manifest names another repository");
    }
    return base::Ok();
  }
  // The resume loop rejects other ticket types before sending, so this is reached only by calling
  // the function directly.
  return Fail("not a resumable repository deletion ticket");
}

base::Result<v1::Result> resumeRepositoryDeletion(const base::Context& ctx, Exchanger* exchanger,
                                                  const v1::Ticket& ticket, const DeletionPause& pause) {
  // These checks come before the first exchange, so a ticket that cannot be resumed causes no
  // traffic.
  if (exchanger == nullptr) return Fail("repository control transport is unavailable");
  TAVREL_TRY(v1::Validate(ticket));
  if (ticket.Type != v1::kDeleteRepository && ticket.Type != v1::kPrepareRepositoryRecovery) {
    return Fail("not a resumable repository deletion ticket");
  }
  // Derived from ctx, so an earlier deadline or a cancellation by the caller ends it too. Every
  // way out of the loop calls cancel.
  auto [budget, cancel] = base::Context::WithTimeout(ctx, kDeletionBudget);
  base::Duration wait = kDeletionFirstPause;
  for (;;) {
    if (auto ended = budget.Err(); !ended) {
      cancel();
      return Fail(ended.error());
    }
    auto exchanged = exchanger->Exchange(budget, ticket);
    if (exchanged) {
      // Released before the checks, because each of them may return early.
      cancel();
      const v1::Result& result = *exchanged;
      TAVREL_TRY(v1::Validate(result));
      if (result.OperationID != ticket.OperationID || result.RequestID != ticket.RequestID ||
          result.Type != ticket.Type) {
        return Fail("repository deletion response mismatch");
      }
      TAVREL_TRY(validateDeletionTarget(ticket, result));
      return exchanged;
    }
    const base::Error& failure = exchanged.error();
    // An exchange cut by the end of the budget proves nothing about the
    // server's side; its own error says what the caller needs.
    if (budget.IsDone() || !interruptedControlTransport(failure)) {
      cancel();
      return Fail(failure);
    }
    // Both errors are joined: the first tells why waiting stopped, the second what the last
    // attempt met.
    if (auto paused = pause(budget, wait); !paused) {
      cancel();
      return Fail(
          base::Errorf("repository deletion result still unconfirmed: %w", base::Join({paused.error(), failure})));
    }
    // From 2 s this gives 4, 8 and 16; the next doubling, 32, is cut to 30 and stays there.
    wait = std::min(wait * 2, kDeletionMaxPause);
  }
}

base::Result<v1::Result> ResumeRepositoryDeletion(const base::Context& ctx, Exchanger* exchanger,
                                                  const v1::Ticket& ticket) {
  return resumeRepositoryDeletion(ctx, exchanger, ticket, waitDeletionReconnect);
}

}  // namespace tavrel::controlclient
