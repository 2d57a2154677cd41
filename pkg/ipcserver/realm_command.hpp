// realm_command.hpp: the steps every realm, grant, branding, editing-policy,
// public-share, upload-channel, shelf and quarantine command runs, in their
// fixed order (package-internal).
//
// A handler gives its command's values (its answers, budget and log line),
// its field checks and its one service call; RunRealmCommand does the rest:
// the wired service, the payload, the repository match and the authority
// conditions on a copy of the server's activation, the budget on the
// server's background context, the logged failure and the follow-up. Every
// refusal and failure is an ERROR answer without details: the error text of
// a failed call reaches only the log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcserver::detail {

// One answer of a command: code, message key and hint.
struct Entry {
  std::string_view code;
  std::string_view key;
  std::string_view hint;
};

Response EntryAnswer(const Request& req, const Entry& e);

// The repository match and the authority conditions on the activation
// record; a command lists the ones it requires, in its order.
enum class Check {
  kRepoMatch,   // the repository is registered for the server
  kActivated,   // the server has an activation record
  kWriter,      // its client role is not "ro"
  kCreator,     // it may create repositories
  kRealmBound,  // it names a realm
  kOwner,       // the repository's owner realm (Server::OwnerRealmOf) is its realm
};

// The checks every channel command of a repository requires.
inline const std::vector<Check> kOwnerChecks = {Check::kRepoMatch, Check::kActivated,  Check::kWriter,
                                                Check::kCreator,   Check::kRealmBound, Check::kOwner};

// What the field checks hand on: the identifiers in the form the later
// steps use (as received, or trimmed where the command says so) and the
// checks in order.
struct Gate {
  std::string server_id;
  // The repository of kRepoMatch and kOwner.
  std::string repo_id;
  std::vector<Check> checks;
  // One last condition after the listed ones; refused as forbidden too.
  std::function<bool(const contract::v1::ActivationStatus&)> also;
};

struct CommandValues {
  Entry unwired;
  // The answer to the first failed authority condition.
  Entry forbidden;
  base::Clock::Duration budget;
  // The answer to a failed call, and a different one for a failure that is
  // (or wraps) the sentinel, when there is one.
  Entry failure;
  const base::Error* sentinel = nullptr;
  Entry sentinel_failure{};
  // A failed call is logged as a warning in the scope log_scope followed by
  // the server identifier, as log_message followed by ": " and the error;
  // an empty scope logs nothing.
  std::string_view log_scope;
  std::string log_message;
};

// True when s is not empty once white space is trimmed at both ends.
bool Present(std::string_view s);

// The first failed check's answer, or none when every check holds.
std::optional<Response> CommandRefusal(Server& s, const Request& req, const CommandValues& v, const Gate& g);

// The logged answer to a failed call.
Response CommandFailure(const Request& req, const CommandValues& v, const std::string& server_id,
                        const base::Error& err);

// The field checks of a channel command: server and repository present; an
// envelope that names a repository names this one; a channel present where
// the command takes one. The identifiers pass on as received.
std::optional<Gate> ChannelGate(const Request& req, const std::string& server_id, const std::string& repo_id,
                                const std::string* channel_id);

// The values of one family of channel commands (public shares, upload
// channels): a listing and four mutations with answers of their own.
struct ChannelFamily {
  Entry unwired;
  Entry forbidden;
  Entry list_failure;
  const base::Error* list_sentinel = nullptr;
  Entry list_sentinel_failure{};
  Entry mutation_failure;
  const base::Error* mutation_sentinel = nullptr;
  Entry mutation_sentinel_failure{};
  std::string_view log_scope;
};

// The command values of one action of a channel family, with its log line
// ("channel listing failed", "channel revoke failed", ...).
CommandValues ChannelValues(const ChannelFamily& f, ChannelAction action);

struct NoFollowUp {
  template <class... A>
  void operator()(const A&...) const {}
};

// Runs one command: wired is whether its service is wired; fields(payload)
// gives the gate, or none for an invalid payload; call(ctx, payload, gate)
// gives the result record or an error; follow_up(payload, gate, result)
// runs after a successful call, before the answer.
template <class P, class Fields, class Call, class FollowUp = NoFollowUp>
Response RunRealmCommand(Server& s, const Request& req, const CommandValues& v, bool wired, Fields fields, Call call,
                         FollowUp follow_up = {}) {
  if (!wired) return EntryAnswer(req, v.unwired);
  auto p = DecodePayload<P>(req);
  if (!p) return InvalidPayload(req);
  std::optional<Gate> g = fields(std::as_const(*p));
  if (!g) return InvalidPayload(req);
  if (auto refused = CommandRefusal(s, req, v, *g)) return std::move(*refused);
  auto r = [&] {
    CallBudget budget(s, v.budget);
    return call(budget.ctx(), std::as_const(*p), std::as_const(*g));
  }();
  if (!r) return CommandFailure(req, v, g->server_id, r.error());
  follow_up(std::as_const(*p), std::as_const(*g), std::as_const(*r));
  return OkAnswer(req, *r);
}

// Runs one action of a channel family: repo_of(payload) is the repository
// the action names; a payload with a channel identifier must name one;
// call(ctx, payload) is the service call.
template <class P, class RepoOf, class Call>
Response RunChannelCommand(Server& s, const Request& req, const ChannelFamily& f, ChannelAction action, bool wired,
                           RepoOf repo_of, Call call) {
  return RunRealmCommand<P>(
      s, req, ChannelValues(f, action), wired,
      [&](const P& p) {
        const std::string* channel = nullptr;
        if constexpr (requires { p.ChannelID; }) channel = &p.ChannelID;
        return ChannelGate(req, p.ServerID, repo_of(p), channel);
      },
      [&](const base::Context& ctx, const P& p, const Gate&) { return call(ctx, p); });
}

}  // namespace tavrel::ipcserver::detail
