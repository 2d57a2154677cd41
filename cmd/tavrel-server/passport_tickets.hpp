// passport_tickets.hpp: the fence of edit-passport locks.
//
// A passport lock is a Subversion lock whose comment is an edit-passport
// comment (pkg/passport/comment.hpp). This server lets such a lock be taken
// only after the client armed that very acquisition with a control ticket:
// the pre-lock hook of every hosted repository runs this program's hidden
// command kPreLockCommand, which allows a lock with a passport comment only
// while an armed acquisition of exactly that repository, path, comment and
// user (svnserve's tunnel user, the client identifier) exists and was not
// settled. A passport comment never steals a lock. Locks with any other
// comment pass as they always did.
//
// Tickets (control.hpp journals each answer before its change):
//   ARM_PASSPORT_ACQUISITION {repo_id, path, comment}: a client that may
//     write the repository and a passport comment; answers "armed" echoing
//     the payload. When the comment's metadata names a replacement this
//     client prepared (same path, previous_token the observed lock, same
//     passport and instance) and that preparation is still open, the
//     observed lock is removed as the change, if it still is on the path,
//     so that the client's plain lock command can take the path.
//   SETTLE_PASSPORT_ACQUISITION (the arming's identifiers and payload):
//     closes that acquisition for good, and removes a lock of this client
//     with exactly that comment should one have got through; "closed".
//   EXPIRE_PASSPORT_PATH {repo_id, path}: removes the path's lock when it
//     carries a passport comment whose expires_at has passed by this
//     server's clock; "checked".
//   PREPARE_PASSPORT_REPLACEMENT: "stale" unless the path's lock token is
//     observed_lock_id; mode "renew" needs this client's own passport lock of
//     the same passport and instance, mode "migrate" a passport lock whose
//     expires_at has passed, else "denied"; accepted: "prepared". A
//     preparation not armed within kPreparationWindow is aborted: its
//     journalled answer becomes "passport.preparation_aborted", which every
//     resend of it gets from then on.
//   CANCEL_PASSPORT_PREPARATION {preparation}: drops the preparation;
//     "canceled" with the preparation's identifiers.
// Refusals carry the catalogue code and its message key:
// passport.replacement_denied (a client that may not write the repository),
// passport.replacement_stale, passport.preparation_aborted (an acquisition
// that was settled, a preparation that was aborted or cancelled),
// proto.invalid_payload (a comment that is not a passport comment).
//
// passports.json in the state folder keeps the acquisitions and the
// preparations, replaced whole under the state's lock; the hook reads it
// under the same lock. Closed and ended records are kept a day past their
// lock's hard expiry (kPassportRecordRetention) so that a late duplicate
// cannot arm a settled acquisition again, then forgotten.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/control/v1/control.hpp"

namespace tavrel::server {

inline constexpr std::chrono::minutes kPreparationWindow{10};
inline constexpr std::chrono::hours kPassportRecordRetention{24};
// The hidden command the pre-lock hook runs:
//   tavrel-server passport-pre-lock STATE REPOS PATH USER COMMENT STEAL
// with Subversion's hook arguments after the state folder.
inline constexpr std::string_view kPreLockCommand = "passport-pre-lock";

// The time by which passports are judged: now, moved by the test-only
// setting Settings::PassportClockOffsetSeconds.
[[nodiscard]] base::Result<base::WallTime> PassportClock(const State& state, base::WallTime now);

bool IsPassportTicket(std::string_view type);
bool IsPassportEffect(std::string_view kind);

// What a passport ticket is answered with: a refusal (its catalogue key and
// detail) or the result record's JSON, and the change it stands for.
struct PassportDecision {
  std::string refusal_key;
  std::string refusal_detail;
  std::string result;
  JournalEffect effect;
};

// Caller holds the lock and validated the ticket of client_id.
[[nodiscard]] base::Result<PassportDecision> DecidePassportTicket(const State& state, const std::string& client_id,
                                                                  const control::v1::Ticket& t, base::WallTime now);

// Makes the change of a passport effect; doing it again changes nothing
// more. Caller holds the lock.
[[nodiscard]] base::Status ApplyPassportEffect(const State& state, const JournalEffect& effect);

// Aborts the preparations that were not armed within kPreparationWindow
// (rewriting their journalled answers) and forgets the records past their
// retention. Caller holds the lock.
[[nodiscard]] base::Status SweepPassportRecords(const State& state, base::WallTime now);

// The program the hooks run: this server's own binary, set by its main.
// Until it is set no hook is written, so that a process that only uses the
// library (a test) never installs itself as a hook. An empty path unsets it.
void SetServerProgram(std::filesystem::path program);
std::optional<std::filesystem::path> ServerProgram();

// Writes the pre-lock hook of the repository folder repo (hooks/pre-lock,
// 0700), replacing any other. Nothing without a server program.
[[nodiscard]] base::Status InstallPassportHook(const State& state, const std::filesystem::path& repo);
// The same for every registered repository. Caller holds the lock.
[[nodiscard]] base::Status InstallPassportHooks(const State& state);

// The hidden command: args are the command line after the program name
// (kPreLockCommand first). Nothing is written on the standard output, which
// Subversion would take as the lock token; a refusal is one line on err.
// Returns the exit status: 0 allows the lock.
int RunPreLockHook(const std::vector<std::string>& args, const std::function<void(std::string_view)>& err);

}  // namespace tavrel::server
