// The shared steps of the realm and sharing commands (see realm_command.hpp).
#include "pkg/ipcserver/realm_command.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/unicode.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// A channel exchange may carry a whole share declaration or listing.
constexpr auto kChannelBudget = std::chrono::seconds(60);

std::string_view ActionWord(ChannelAction action) {
  switch (action) {
    case ChannelAction::kList: return "list";
    case ChannelAction::kCreate: return "create";
    case ChannelAction::kUpdate: return "update";
    case ChannelAction::kRevoke: return "revoke";
    case ChannelAction::kDelete: return "delete";
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets compilers
  // warn when a new action has no word.
  return "";
}

}  // namespace

Response EntryAnswer(const Request& req, const Entry& e) {
  return ErrorAnswer(req, std::string(e.code), std::string(e.key), "ERROR", std::string(e.hint));
}

bool Present(std::string_view s) { return !base::TrimSpace(s).empty(); }

// Checks run in the gate's order and the first failure decides the answer. With kOwnerChecks, an
// unknown repository on a server without activation gives "not found", because kRepoMatch comes
// first; a known one gives v.forbidden.
std::optional<Response> CommandRefusal(Server& s, const Request& req, const CommandValues& v, const Gate& g) {
  // One copy judged by every condition; no lock is held past this read.
  const std::optional<cv1::ActivationStatus> a = s.activationOf(g.server_id);
  std::shared_ptr<RepoState> repo;
  const auto holds = [&](Check c) {
    switch (c) {
      case Check::kRepoMatch: return true;  // answered apart below
      case Check::kActivated: return a.has_value();
      case Check::kWriter: return a && a->ClientRole != "ro";
      case Check::kCreator: return a && a->CanCreateRepositories;
      case Check::kRealmBound: return a && !a->RealmID.empty();
      case Check::kOwner:
        // Reuses the record found by kRepoMatch; a gate that lists kOwner alone looks it up here.
        if (!repo) repo = s.RepoState(g.server_id, g.repo_id);
        // The empty realm is ruled out first, so that an empty owner cannot equal an empty realm
        // and pass.
        return a && repo && !a->RealmID.empty() && s.OwnerRealmOf(repo->Summary(), a->RealmID) == a->RealmID;
    }
    return false;
  };
  for (Check c : g.checks) {
    if (c == Check::kRepoMatch) {
      repo = s.RepoState(g.server_id, g.repo_id);
      if (!repo) return RepoNotFound(req);
      continue;
    }
    if (!holds(c)) return EntryAnswer(req, v.forbidden);
  }
  // Also refuses when there is no activation, even if no listed check asked for one, because the
  // condition takes the record by reference.
  if (g.also && (!a || !g.also(*a))) return EntryAnswer(req, v.forbidden);
  return std::nullopt;
}

Response CommandFailure(const Request& req, const CommandValues& v, const std::string& server_id,
                        const base::Error& err) {
  if (!v.log_scope.empty()) {
    talk::With(std::string(v.log_scope) + server_id).Warnf("%s: %v", v.log_message, err);
  }
  // The null test guards the dereference: most families of answers can do without a sentinel, and
  // then v.failure applies.
  const bool sentinel = v.sentinel != nullptr && base::Is(err, *v.sentinel);
  return EntryAnswer(req, sentinel ? v.sentinel_failure : v.failure);
}

// None makes the command answer with an invalid payload, before any authority check runs.
std::optional<Gate> ChannelGate(const Request& req, const std::string& server_id, const std::string& repo_id,
                                const std::string* channel_id) {
  if (!Present(server_id) || !Present(repo_id)) return std::nullopt;
  // Compared exactly, without trimming: an envelope naming "r1" does not match a payload naming "
  // r1".
  if (!req.repo_id.empty() && req.repo_id != repo_id) return std::nullopt;
  // A null pointer means the payload type has no channel field; a blank identifier is refused.
  if (channel_id != nullptr && !Present(*channel_id)) return std::nullopt;
  return Gate{.server_id = server_id, .repo_id = repo_id, .checks = kOwnerChecks};
}

// Sentinels are copied as pointers, so the errors they name must outlive the returned values.
CommandValues ChannelValues(const ChannelFamily& f, ChannelAction action) {
  CommandValues v{.unwired = f.unwired, .forbidden = f.forbidden, .budget = kChannelBudget, .log_scope = f.log_scope};
  if (action == ChannelAction::kList) {
    v.failure = f.list_failure;
    v.sentinel = f.list_sentinel;
    v.sentinel_failure = f.list_sentinel_failure;
    v.log_message = "channel listing failed";
  } else {
    v.failure = f.mutation_failure;
    v.sentinel = f.mutation_sentinel;
    v.sentinel_failure = f.mutation_sentinel_failure;
    v.log_message = "channel " + std::string(ActionWord(action)) + " failed";
  }
  return v;
}

}  // namespace tavrel::ipcserver::detail
