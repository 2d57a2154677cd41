// deletion.hpp: a repository deletion (or the recovery preparation before
// one) that survives broken connections.
//
// The server-side work of these tickets can outlast a connection. The caller
// stores the ticket before the first attempt; it is then sent again and
// again, unchanged, until an answer arrives that can be trusted. Its
// identifiers never change, so the server recognises the repeat and answers
// with the outcome of the first request. Attempts start at once and then
// after pauses of 2, 4, 8, 16 and from then on 30 seconds, for at most 45
// minutes (or the caller's earlier deadline). Only an interrupted transport
// is retried: a refused identity, a host-key failure, a non-zero exit or an
// invalid reply is an answer and is returned at once.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/controlclient.hpp"

namespace tavrel::controlclient {

inline constexpr base::Duration kDeletionBudget = std::chrono::minutes(45);
inline constexpr base::Duration kDeletionFirstPause = std::chrono::seconds(2);
inline constexpr base::Duration kDeletionMaxPause = std::chrono::seconds(30);

// Waits between two attempts: Ok after the duration, or the context's error
// as soon as it ends.
using DeletionPause = std::function<base::Status(const base::Context& ctx, base::Duration d)>;

// Sends a DELETE_REPOSITORY or PREPARE_REPOSITORY_RECOVERY ticket until it
// is answered. The result is validated, echoes the ticket, and when "ok"
// names the ticket's repository (and operation); an "error" result is
// returned as a result, for the caller to read. Failures:
//   "repository control transport is unavailable" (no exchanger);
//   the ticket's validation error; "not a resumable repository deletion
//   ticket";
//   the context's error when the budget ended before an attempt, the
//   exchange error when it ended during one;
//   an answer-type exchange error, unchanged;
//   "repository deletion result still unconfirmed: <context error>\n<last
//   exchange error>" when the budget ended during a pause (both errors stay
//   reachable);
//   the result's validation error; "repository deletion response mismatch";
//   the refusals of validateDeletionTarget.
[[nodiscard]] base::Result<v1::Result> ResumeRepositoryDeletion(const base::Context& ctx, Exchanger* exchanger,
                                                                const v1::Ticket& ticket);

// ResumeRepositoryDeletion with the pause given (tests drive the schedule).
[[nodiscard]] base::Result<v1::Result> resumeRepositoryDeletion(const base::Context& ctx, Exchanger* exchanger,
                                                                const v1::Ticket& ticket, const DeletionPause& pause);

// The real pause: the context's sleep on its clock.
[[nodiscard]] base::Status waitDeletionReconnect(const base::Context& ctx, base::Duration d);

// A successful answer must concern what the ticket named. A result that is
// not "ok" passes. DELETE_REPOSITORY: "repository deletion receipt names
// another repository". PREPARE_REPOSITORY_RECOVERY: "repository recovery
// manifest names another operation", "repository recovery manifest names
// another repository" (any archive of another repository; no archives
// pass). Decoding failures of payload or result are returned unchanged.
[[nodiscard]] base::Status validateDeletionTarget(const v1::Ticket& ticket, const v1::Result& result);

}  // namespace tavrel::controlclient
