// operations.hpp: what the typed operations of the contract client share
// beyond their table (operations.def, whose methods Client declares): the
// announcement draft's lease and the token a draft context carries.
//
// A publication of an announcement holds the repository's draft while the
// user words it: BeginShoutDraft asks for the draft until the daemon has it
// ready, keeps it renewed, and hands back a context that carries the draft's
// token, so that the publication run under it (RepoPublish) names the lease.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.hpp"

namespace tavrel::ipcclient {

// The draft's timings: a begun draft is asked for again every kDraftRetry
// until ready, for at most kDraftWindow; a held one is renewed every
// kDraftRenewal, each renewal bounded by kDraftRenewalBound; the closing
// "end" is bounded by kDraftEndBound whatever the caller's context does.
inline constexpr std::chrono::milliseconds kDraftRetry{200};
inline constexpr std::chrono::seconds kDraftWindow{30};
inline constexpr std::chrono::seconds kDraftRenewal{10};
inline constexpr std::chrono::seconds kDraftRenewalBound{5};
inline constexpr std::chrono::seconds kDraftEndBound{3};

// The draft token ctx (or an ancestor) carries; none outside a draft.
std::optional<std::string> DraftToken(const base::Context& ctx);

// One held draft. Its context ends when the lease stops, and with the
// failure of a renewal as its cause, so work running under it (the
// publication) is broken off when the daemon lets the draft go. Stop (and
// the destructor) ends the renewals and sends "end" once per lease, however
// often and from whichever threads it is called; each call returns once the
// renewal task has ended and the "end" was answered or ran out of time.
class ShoutDraftLease {
 public:
  ShoutDraftLease(ShoutDraftLease&&) noexcept;
  ShoutDraftLease& operator=(ShoutDraftLease&&) noexcept;
  ~ShoutDraftLease();

  // The draft context: a child of the caller's that carries the token.
  const base::Context& Context() const;
  const std::string& Token() const;
  void Stop() const;

  struct State;

 private:
  friend struct Client;
  explicit ShoutDraftLease(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::ipcclient
