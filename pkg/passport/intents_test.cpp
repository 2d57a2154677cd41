// The durable lock intents of the manager, driven over a real repository, a
// real working copy and real Subversion locks. The backend below is the
// client side of a fenced backend; the server model answers its control
// tickets as the user's server does and records every ticket's bytes. A
// crash is the backend stopping at a chosen step with the store as it was on
// disk at that instant; a restart is a new Manager on the same store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/svntest/command.hpp"
#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/locks.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/passport.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/passport/manager.hpp"
#include "pkg/passport/test_support.hpp"

namespace tavrel::passport::intents_test {
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The ids are fixed because they must agree across restarts: Open passes kInstance to each new
// manager, and ValidateLockIntent refuses an intent whose RepoID is not kRepoID.
constexpr const char* kRepoID = "5a8e0d62-2f1c-4b7e-9d3a-6c1f0e2b7a41";
constexpr const char* kInstance = "9c4f3b1e-7a2d-4e6f-8b5c-1d0e9f8a7b6c";
constexpr const char* kRealm = "3e7d2c1b-0a9f-4e8d-b7c6-5a4f3e2d1c0b";
constexpr const char* kFile = "a.txt";

// A success gives false, and so does an error that carries no catalogue fault. An expectation on
// HasKey therefore also fails when the operation unexpectedly succeeds.
bool HasKey(const base::Status& st, const char* key) {
  if (st) return false;
  const errcat::Fault* f = errcat::Find(st.error());
  return f != nullptr && f->Spec.Key == errcat::Key(key);
}

// Tickets are compared as marshalled bytes, so a resend with a fresh id or time differs from the
// stored one even if its meaning is the same. A marshalling failure is recorded as a test failure
// and yields "", which lets the caller go on.
std::string TicketBytes(const v1::Ticket& t) {
  auto b = v1::MarshalTicket(t);
  EXPECT_THAT(b, IsOk());
  return b ? *b : "";
}

// The repository's lock of one path, as `svnlook lock` shows it.
struct RepoLock {
  std::string Token;
  std::string Owner;
  std::string Comment;
};

// An unlocked path makes svnlook print nothing, which becomes nullopt; a command that fails reads
// the same way. Callers that need a lock must check for a value before they use it.
std::optional<RepoLock> LookLock(const fs::path& repo, const std::string& rel) {
  auto r = svntest::RunCommand({"svnlook", "lock", repo.string(), rel});
  if (!r || !r->ok() || r->out.empty()) return std::nullopt;
  RepoLock l;
  std::istringstream in(r->out);
  std::string line;
  // Once the comment header has been met, the remaining lines belong to the comment. The flag is
  // tested first so that a comment line starting with "Owner: " cannot overwrite the owner.
  bool comment = false;
  while (std::getline(in, line)) {
    if (comment) {
      // The newline goes in only between lines: the output lines "a" and "b" give "a" and then
      // "a\nb", with no newline at the end, so the text can be compared with FormatComment's
      // result.
      l.Comment += (l.Comment.empty() ? "" : "\n") + line;
    } else if (line.starts_with("UUID Token: ")) {
      // The prefix "UUID Token: " is 12 characters long and "Owner: " is 7, so the cuts leave just
      // the values.
      l.Token = line.substr(12);
    } else if (line.starts_with("Owner: ")) {
      l.Owner = line.substr(7);
    } else if (line.starts_with("Comment (")) {
      comment = true;
    }
  }
  return l;
}

// This removes the lock in the repository without going through a working copy, so a working copy
// that held the lock still has its token afterwards. The assertion ends only this helper; the
// calling test carries on with a recorded failure.
void BreakLock(const fs::path& repo, const std::string& rel) {
  auto r = svntest::RunCommand({"svnadmin", "rmlocks", repo.string(), rel});
  ASSERT_TRUE(r && r->ok()) << (r ? r->Describe() : r.error().Message());
}

// The user's server as far as edit passports go: it arms, settles, prepares
// and cancels, and (like the real server) breaks the lock of a settled
// acquisition and the observed lock of a prepared replacement. Every ticket
// is recorded as the bytes it was sent with.
class ServerModel final : public controlclient::Exchanger {
 public:
  explicit ServerModel(fs::path repo) : repo_(std::move(repo)) {}

  // The marshalled bytes serve the byte comparison in ExpectTicketsOf; the ticket itself is kept
  // beside them so that a test can decode its payload.
  struct Sent {
    std::string Type;
    std::string Bytes;
    v1::Ticket Ticket;
  };
  std::vector<Sent> sent;
  // Types answered with an error body {code, message key}.
  std::map<std::string, std::pair<std::string, std::string>> refuse;
  // Types whose exchange breaks in transport.
  std::set<std::string> unreachable;
  // Runs for each ticket before it is answered.
  std::function<void(const v1::Ticket&)> on_ticket;

  // A test notes sent.size() before a step and passes it as from to see only the tickets of that
  // step. A from at or past the end gives an empty list.
  std::vector<std::string> Types(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].Type);
    return out;
  }

  // The order matters to the tests: a ticket is recorded first, then on_ticket runs, then the
  // transport failure and the refusal are considered. A ticket that is unreachable or refused thus
  // still shows up in sent, but changes no lock.
  base::Result<v1::Result> Exchange(const base::Context&, const v1::Ticket& t) override {
    sent.push_back({t.Type, TicketBytes(t), t});
    if (on_ticket) on_ticket(t);
    if (unreachable.contains(t.Type)) return base::Fail("connect repository control: connection refused");
    v1::Result r;
    r.Schema = std::string(v1::kSchema);
    r.OperationID = t.OperationID;
    r.RequestID = t.RequestID;
    r.Type = t.Type;
    r.CompletedAt = "2026-03-01T10:00:00Z";
    // A refusal is a delivered reply with an error body, unlike the transport failure above, which
    // gives no reply at all. It returns ahead of the branches below, so a refused preparation
    // leaves the observed lock in the repository.
    if (auto it = refuse.find(t.Type); it != refuse.end()) {
      r.Status = std::string(v1::kStatusError);
      r.Error = v1::ErrorBody{it->second.first, it->second.second, {}};
      return r;
    }
    r.Status = std::string(v1::kStatusOK);
    // Arming and settling carry the same payload and differ only in the ticket type, which is why
    // one branch serves both. Arming only answers "armed"; settling may also break a lock and
    // answers "closed".
    if (t.Type == v1::kArmPassportAcquisition || t.Type == v1::kSettlePassportAcquisition) {
      v1::PassportExecutionPayload p;
      TAVREL_TRY(v1::DecodePayload(t.Payload, p));
      const bool settle = t.Type == v1::kSettlePassportAcquisition;
      if (settle) {
        // The lock is matched by its whole comment, which holds the acquisition id made for one
        // intent, so another client's lock stays. A repeated settlement finds nothing to break and
        // still answers "closed", as a resend after a restart requires.
        auto held = LookLock(repo_, p.Path);
        if (held && held->Comment == p.Comment) BreakLock(repo_, p.Path);
      }
      r.Result = TAVREL_TRY(
          v1::Marshal(v1::PassportExecutionResult{p.RepoID, p.Path, p.Comment, settle ? "closed" : "armed"}));
    } else if (t.Type == v1::kPreparePassportReplacement) {
      v1::PreparePassportReplacementPayload p;
      TAVREL_TRY(v1::DecodePayload(t.Payload, p));
      // Here the match is by token, since the lock to be replaced was taken earlier under another
      // comment. If the path has since been locked again, the token differs and the newer lock
      // stays; a repeated preparation still gets "prepared".
      auto held = LookLock(repo_, p.Path);
      if (held && held->Token == p.ObservedLockID) BreakLock(repo_, p.Path);
      r.Result =
          TAVREL_TRY(v1::Marshal(v1::PreparePassportReplacementResult{p.RepoID, p.Path, p.ObservedLockID, "prepared"}));
    } else if (t.Type == v1::kCancelPassportPreparation) {
      // Cancelling touches no lock. The reply names the operation and request of the preparation
      // nested in the payload, not those of the cancelling ticket.
      v1::CancelPassportPreparationPayload p;
      TAVREL_TRY(v1::DecodePayload(t.Payload, p));
      r.Result = TAVREL_TRY(v1::Marshal(
          v1::CancelPassportPreparationResult{p.Preparation.OperationID, p.Preparation.RequestID, "canceled"}));
    } else {
      return base::Fail("server model does not serve " + t.Type);
    }
    return r;
  }

 private:
  fs::path repo_;
};

// The store file, and what a crash leaves of it.
struct Disk {
  std::string store;
  // The outer optional tells whether a crash happened, the inner one whether the store file
  // existed then. Both are needed: with no crash Restore must leave the file alone, while a crash
  // before the first write must end with no file.
  std::optional<std::optional<std::string>> crashed;  // the bytes (none: no file) at the crash

  // A read that fails for whatever reason counts as no file. The limit of 16 << 20 bytes is 16
  // MiB.
  std::optional<std::string> Bytes() const {
    auto b = base::ReadFileLimited(store, 16 << 20);
    if (!b) return std::nullopt;
    return *b;
  }
  // A missing store gives an empty list, but one that does not decode is a test failure, so a
  // damaged file cannot pass for an empty one.
  std::vector<Passport> Records() const {
    auto b = Bytes();
    if (!b) return {};
    auto r = DecodeStore(*b);
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::vector<Passport>{};
  }
  // The intent's stage of path's record, its state without one, "-" without
  // a record.
  std::string StageOf(const std::string& path) const {
    // The file is read anew on each call instead of asking the manager, so the answer is what a
    // restart at this moment would find. Records hold absolute paths, so path must be absolute
    // too.
    for (const Passport& p : Records()) {
      if (p.Path == path) return p.Pending ? p.Pending->Stage : p.State;
    }
    return "-";
  }
  // The bytes are copied at the instant of the crash because the manager object lives on in the
  // test and may still write the store while it handles the failure. Restore then discards such
  // later writes.
  void Crash() { crashed = Bytes(); }
  // Puts the store back as the crash left it.
  void Restore() {
    // Without a crash this does nothing, so Open also serves as an ordinary restart on the store
    // as it stands.
    if (!crashed) return;
    if (*crashed) {
      WriteFile(store, **crashed);
    } else {
      fs::remove(store);
    }
    // The snapshot is used once. If it were kept, the next Open would roll the store back to the
    // old crash and undo what the resumed manager wrote.
    crashed.reset();
  }
};

base::Error Uncertain() { return errcat::New("passport.replacement_uncertain").Err(); }

// The client side of a fenced backend over a real working copy. Every intent
// operation notes the stage its path had on disk when it was called. A crash
// stops the process before or after one operation's effect: the store is
// kept as it stood, and every later call fails without effect.
class TestBackend : public Backend, public IntentBackend, public LockIntentSettler {
 public:
  // The server and disk pointers are borrowed, so both objects must outlive the backend. With
  // fence false, new intents get neither an acquisition id nor an arming ticket, and there is then
  // nothing to settle.
  TestBackend(std::shared_ptr<client::Client> cli, std::string wc, std::string owner, ServerModel* server, Disk* disk,
              bool fence)
      : cli_(std::move(cli)),
        wc_(std::move(wc)),
        owner_(std::move(owner)),
        server_(server),
        disk_(disk),
        fence_(fence) {}

  // DiskStage is the result of Disk::StageOf at the moment of the call: an intent's stage, the
  // record's state if it has no intent, or "-" if there is no record.
  struct Call {
    std::string Op;
    std::string DiskStage;
  };
  std::vector<Call> calls;
  // The operation to crash in, before its effect or after it.
  std::string crash_before;
  // The name must equal the one the operation passes to Enter and Leave, such as "Settle". The
  // default empty string matches none of them. A crash after an operation leaves its effect in
  // place while the caller sees only a cancellation.
  std::string crash_after;
  // The operation to fail once without effect (the process lives on).
  std::string fail_once;
  // Once set this stays set for the object; a restart is a new backend, which begins alive, with
  // no crash point and an empty call list.
  bool dead = false;

  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.Op);
    return out;
  }

  // Backend.
  base::Result<std::optional<passport::Lock>> Inspect(const base::Context& ctx, const std::string& path) override {
    // Inspect and Unlock bypass Enter, so they appear in neither calls nor Ops and cannot be crash
    // points. They still fail once the process counts as dead.
    if (dead) return base::Fail(base::ErrCanceled());
    auto info = TAVREL_TRY(cli_->LockInfo(ctx, wc_, Rel(path)));
    if (!info) return std::optional<passport::Lock>();
    return std::optional<passport::Lock>(passport::Lock{info->Token, info->Owner, info->Comment});
  }
  // Locking without an intent is refused outright, so a manager that took this route would fail
  // the tests instead of quietly taking a lock that no store record announces.
  LockOutcome Lock(const base::Context&, const std::string&, const std::string&, bool) override {
    return {std::nullopt, "", base::Fail("control passport backend requires a durable lock intent")};
  }
  OutputOutcome Unlock(const base::Context& ctx, const std::string& path) override {
    if (dead) return {"", base::Fail(base::ErrCanceled())};
    client::TextOutcome o = cli_->Unlock(ctx, wc_, {Rel(path)});
    return {o.text, o.err};
  }

  // Intents.
  NewIntent NewLockIntent(const std::string& path, const Metadata& metadata, std::string_view mode,
                          base::WallTime now) override {
    // The random ids and the ticket times are chosen here once and kept in the intent. Later
    // operations only read them, and that is how a restarted manager can resend the same bytes.
    LockIntent in;
    in.Stage = std::string(kStagePrepare);
    in.RepoID = kRepoID;
    in.ClientID = owner_;
    in.Path = Rel(path);
    in.Mode = std::string(mode);
    in.Metadata = metadata;
    if (fence_) {
      // The acquisition id must be set before the ticket is built, because the payload holds the
      // formatted comment and the comment includes the id. In the other order ValidateLockIntent
      // would find the two comments unequal.
      in.Metadata.AcquisitionID = base::Uuid::NewRandom().String();
      auto arm =
          v1::NewTicket(base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kArmPassportAcquisition,
                        owner_, v1::PassportExecutionPayload{kRepoID, in.Path, FormatComment(in.Metadata)}, now);
      if (!arm) return {{}, base::Fail(arm.error())};
      in.Acquisition = *arm;
    }
    // A renewal or a migration replaces an existing lock, so it also needs a preparation ticket
    // that names the previous token. A plain acquisition leaves Ticket empty, and later steps test
    // for that.
    if (mode != kModeAcquire) {
      auto prep = v1::NewTicket(
          base::Uuid::NewRandom().String(), base::Uuid::NewRandom().String(), v1::kPreparePassportReplacement, owner_,
          v1::PreparePassportReplacementPayload{kRepoID, in.Path, metadata.PreviousToken, metadata.PassportID,
                                                metadata.InstanceUID, std::string(mode)},
          now);
      if (!prep) return {{}, base::Fail(prep.error())};
      in.Ticket = *prep;
    }
    // Validation runs as its own statement before the intent is moved into the result; it must see
    // the filled intent, not the moved-from one.
    base::Status st = ValidateLockIntent(path, in);
    return {std::move(in), st};
  }

  // An intent must belong to this repository, client and path, be in a known stage, and carry the
  // tickets its mode and stage call for. NewLockIntent applies the same check to what it has just
  // built.
  base::Status ValidateLockIntent(const std::string& path, const LockIntent& in) override {
    static const std::set<std::string> stages = {std::string(kStagePrepare), std::string(kStageLocking),
                                                 std::string(kStageChecking), std::string(kStageSettling),
                                                 std::string(kStageCanceling)};
    if (in.RepoID != kRepoID || in.ClientID != owner_ || in.Path != Rel(path) || !stages.contains(in.Stage)) {
      return base::Fail("passport intent binding mismatch");
    }
    // The comment in the arming ticket must equal the one formatted from the metadata. The lock is
    // taken with the latter and the server settles by the former, so a difference would leave a
    // lock that settling does not find.
    if (in.Acquisition) {
      v1::PassportExecutionPayload p;
      TAVREL_TRY(v1::DecodePayload(in.Acquisition->Payload, p));
      if (p.Path != in.Path || p.Comment != FormatComment(in.Metadata))
        return base::Fail("acquisition binding mismatch");
    } else if (!in.Metadata.AcquisitionID.empty() || in.Stage == kStageSettling) {
      // Without an arming ticket the intent must not claim an acquisition id, nor be settling,
      // because the settlement is derived from that ticket.
      return base::Fail("acquisition ticket missing");
    }
    if (in.Mode != kModeAcquire && !in.Ticket) return base::Fail("passport replacement ticket missing");
    return base::Ok();
  }

  // The intent operations share one shape: Enter notes the call and may crash, the stage is
  // checked, the effect happens, and Leave may crash again. A crash point thus falls either before
  // the tickets go out or after they have been answered.
  base::Status PrepareLockIntent(const base::Context& ctx, const std::string& path, const LockIntent& in) override {
    TAVREL_TRY(Enter("Prepare", path));
    if (in.Stage != kStagePrepare) return base::Fail("passport intent is not preparing");
    // The replacement is prepared before the acquisition is armed, so the old lock is already gone
    // when arming fails. A fresh acquisition has no Ticket and goes straight to arming.
    if (in.Ticket) TAVREL_TRY(controlclient::PreparePassportReplacement(ctx, server_, *in.Ticket));
    if (in.Acquisition) TAVREL_TRY(controlclient::PassportExecution(ctx, server_, *in.Acquisition));
    TAVREL_TRY(Leave("Prepare"));
    // A context that ended meanwhile turns the result into a failure even though the server has
    // answered the tickets. The caller must then treat the intent as unfinished.
    return ctx.Err();
  }

  OutputOutcome AcquireLockIntent(const base::Context& ctx, const std::string& path, const LockIntent& in) override {
    if (auto st = Enter("Acquire", path); !st) return {"", st};
    // The lock may be taken only from the locking stage, which the manager has to write first.
    // Otherwise a crash right after the command would leave a lock whose intent still claims that
    // none was attempted.
    if (in.Stage != kStageLocking) return {"", base::Fail("passport lock intent is not durable")};
    client::TextOutcome o = cli_->LockWithComment(ctx, wc_, {Rel(path)}, FormatComment(in.Metadata), false);
    // The crash takes precedence over the command's own error, since a stopped process learns
    // nothing of how the command ended.
    if (auto st = Leave("Acquire"); !st) return {o.text, st};
    return {o.text, o.err};
  }

  base::Result<passport::Lock> ConfirmLockIntent(const base::Context& ctx, const std::string& path,
                                                 const LockIntent& in) override {
    TAVREL_TRY(Enter("Confirm", path));
    // Offering gives null when the client does not support the operation; that is reported as an
    // error and not as an absent lock.
    auto* reader = client::Offering(cli_.get(), client::Operation::kConfirmLock);
    if (reader == nullptr) return base::Fail("SVN client cannot confirm local lock possession");
    auto found = TAVREL_TRY(reader->ConfirmLock(ctx, wc_, Rel(path), FormatComment(in.Metadata)));
    TAVREL_TRY(Leave("Confirm"));
    // A missing lock, an empty token and a foreign owner all come back as uncertain. The method
    // does not tell these apart, so the failure is no proof that the path is unlocked.
    if (!found || found->Token.empty() || found->Owner != owner_) return base::Fail(Uncertain());
    return passport::Lock{found->Token, found->Owner, found->Comment};
  }

  // There are three answers: the repository has no lock of this intent, the repository and the
  // working copy agree on it, or the repository has it but the working copy does not. Only the
  // last is an error.
  base::Result<ReconcileOutcome> ReconcileCompletedLockIntent(const base::Context& ctx, const std::string& path,
                                                              const LockIntent& in) override {
    TAVREL_TRY(Enter("Reconcile", path));
    if (in.Stage != kStageChecking) return base::Fail("lock command completion is not durable");
    auto* reader = client::Offering(cli_.get(), client::Operation::kReadLockObservation);
    if (reader == nullptr) return base::Fail("SVN client cannot read lock observations");
    client::LockObservation obs = TAVREL_TRY(reader->ReadLockObservation(ctx, wc_, Rel(path)));
    TAVREL_TRY(Leave("Reconcile"));
    const std::string comment = FormatComment(in.Metadata);
    // Owner and comment must both match for the lock to count as this intent's. After
    // OtherClientLocks the owner is "mallory", so the outcome has no lock and its flag is true,
    // which the restart case expects to end as stale.
    if (!obs.Remote || obs.Remote->Owner != owner_ || obs.Remote->Comment != comment) {
      return ReconcileOutcome{std::nullopt, true};
    }
    // The token must be present and the same on both sides, because the working copy can use the
    // lock only with the token it holds itself.
    if (obs.Local && !obs.Remote->Token.empty() && obs.Local->Token == obs.Remote->Token &&
        obs.Local->Owner == obs.Remote->Owner && obs.Local->Comment == comment) {
      return ReconcileOutcome{passport::Lock{obs.Remote->Token, obs.Remote->Owner, obs.Remote->Comment}, false};
    }
    // This is the situation RelockElsewhere creates: owner and comment fit, but the token lies in
    // another working copy. Reporting the lock as held would give a passport this copy cannot use,
    // and reporting it as gone would be untrue.
    return base::Fail(Uncertain());
  }

  base::Status SettleLockIntent(const base::Context& ctx, const std::string& path, const LockIntent& in) override {
    TAVREL_TRY(Enter("Settle", path));
    // Settling is allowed from two stages: settling itself, and canceling, where the acquisition
    // has to be closed as well.
    if (!in.Acquisition || (in.Stage != kStageSettling && in.Stage != kStageCanceling)) {
      return base::Fail("acquisition settlement is not durable");
    }
    // The settlement is a copy of the arming ticket with only its type changed, so it keeps the
    // ids, time and payload. No fresh value enters it, and a resend after a restart is the same
    // ticket byte for byte.
    v1::Ticket settle = *in.Acquisition;
    settle.Type = std::string(v1::kSettlePassportAcquisition);
    TAVREL_TRY(controlclient::PassportExecution(ctx, server_, settle));
    return Leave("Settle");
  }

  base::Status CancelLockIntent(const base::Context& ctx, const std::string& path, const LockIntent& in) override {
    TAVREL_TRY(Enter("Cancel", path));
    if (in.Stage != kStageCanceling) return base::Fail("passport cancellation is not durable");
    // The context is checked before the ticket goes out, so a call that was already cancelled
    // sends nothing and the intent stays canceling for a later pass.
    TAVREL_TRY(ctx.Err());
    // The cancellation is derived from the stored preparation. An intent without one, such as a
    // fresh acquisition, has nothing to cancel and succeeds without contacting the server.
    if (in.Ticket) TAVREL_TRY(controlclient::CancelPassportPreparation(ctx, server_, *in.Ticket));
    return Leave("Cancel");
  }

 protected:
  // If the path cannot be made relative it is returned unchanged. Intents are built and validated
  // through this same function, so the two sides still compare equal.
  std::string Rel(const std::string& path) const {
    auto r = detail::relPath(wc_, path);
    return r ? *r : path;
  }
  // Before an operation's effect.
  base::Status Enter(const std::string& op, const std::string& path) {
    // The call is noted before the other checks, so the operation that crashes is listed along
    // with the stage it found, and so are calls made after the crash.
    calls.push_back({op, disk_->StageOf(path)});
    if (dead) return base::Fail(base::ErrCanceled());
    // The crash is tested before the injected failure. A case may set both for different
    // operations: the one named in fail_once fails and the process lives on until it reaches the
    // one named in crash_before.
    if (crash_before == op) return Die();
    if (fail_once == op) {
      // Clearing the name first makes the failure happen once; the next attempt at the same
      // operation goes through.
      fail_once.clear();
      return base::Fail("injected failure of " + op);
    }
    return base::Ok();
  }
  // After it.
  base::Status Leave(const std::string& op) {
    if (crash_after == op) return Die();
    return base::Ok();
  }
  base::Status Die() {
    // The store is captured before the error returns to the manager, whose handling of that error
    // could otherwise change the file first.
    disk_->Crash();
    dead = true;
    return base::Fail(base::ErrCanceled());
  }

  std::shared_ptr<client::Client> cli_;
  std::string wc_;
  std::string owner_;
  ServerModel* server_;
  Disk* disk_;
  bool fence_;
};

// A backend whose lock command reports the lock it took.
class ReceiptBackend final : public TestBackend, public AcquisitionReceiptBackend {
 public:
  using TestBackend::TestBackend;
  // Runs after the lock command (a test moves the clock there).
  std::function<void()> after_lock;

  LockOutcome AcquireLockIntentReceipt(const base::Context& ctx, const std::string& path,
                                       const LockIntent& in) override {
    // The operation has its own name in the call list, so a test can tell the receipt path from
    // the plain "Acquire" one and place a crash in either.
    if (auto st = Enter("AcquireReceipt", path); !st) return {std::nullopt, "", st};
    if (in.Stage != kStageLocking) return {std::nullopt, "", base::Fail("passport lock intent is not durable")};
    auto* acquirer = client::Offering(cli_.get(), client::Operation::kAcquireLock);
    // A client without the operation falls back to the plain command and gives no receipt.
    // AcquireLockIntent then notes its own "Acquire" call as well.
    if (acquirer == nullptr) {
      OutputOutcome o = AcquireLockIntent(ctx, path, in);
      return {std::nullopt, o.Output, o.Err};
    }
    const std::string comment = FormatComment(in.Metadata);
    client::LockAcquisition acq = acquirer->AcquireLock(ctx, wc_, Rel(path), comment);
    // The hook runs after the lock is taken but before the receipt is returned, so time moved here
    // counts towards the receipt's age.
    if (after_lock) after_lock();
    if (auto st = Leave("AcquireReceipt"); !st) return {std::nullopt, acq.Output, st};
    if (!acq.Err) return {std::nullopt, acq.Output, acq.Err};
    // Success without a receipt is a valid answer: the command went through but reported no lock,
    // so possession has to be established in another way.
    if (!acq.Lock) return {std::nullopt, acq.Output, base::Ok()};
    // A receipt counts only if it names a token, this client as owner and the intent's exact
    // comment. Otherwise the call fails instead of handing the manager a lock that may belong to
    // something else.
    if (acq.Lock->Token.empty() || acq.Lock->Owner != owner_ || acq.Lock->Comment != comment) {
      return {std::nullopt, acq.Output, base::Fail("passport acquisition receipt binding mismatch")};
    }
    return {passport::Lock{acq.Lock->Token, acq.Lock->Owner, acq.Lock->Comment}, acq.Output, base::Ok()};
  }
};

// The flag fence decides whether intents carry arming tickets, and receipt decides which backend
// class Open builds. The defaults give the fullest combination.
struct BackendKind {
  bool fence = true;
  bool receipt = true;
};

// One repository for the suite; each test has its own working copy and
// store, and starts with no lock in the repository.
class IntentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the helper program no repository is made. repo_ stays null, and SetUp skips each
    // test before it would use it.
    if (testing::HelperPath().empty()) return;
    auto r = svntest::Repo::Create();
    ASSERT_THAT(r, IsOk());
    repo_ = new svntest::Repo(std::move(*r));
    ASSERT_THAT(repo_->Commit({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"owner.txt", "o\n"}}, "initial"), IsOk());
    // One checkout, copied for each test. It also tells the name Subversion
    // gives this client's locks over file://.
    const std::string wc = (repo_->dir() / "pristine").string();
    ASSERT_THAT(repo_->Checkout(wc), IsOk());
    // The store's folder is made in the pristine copy so that the copies used by the tests already
    // have it.
    fs::create_directories(fs::path(wc) / ".tavrel" / "passports");
    auto cli = testing::RealClient();
    // The owner name is learnt by taking a real lock instead of being assumed. The probe uses
    // owner.txt, which the tests do not lock.
    auto* acquirer = client::Offering(cli.get(), client::Operation::kAcquireLock);
    ASSERT_NE(acquirer, nullptr);
    client::LockAcquisition acq = acquirer->AcquireLock(base::Context::Background(), wc, "owner.txt", "probe");
    ASSERT_THAT(acq.Err, IsOk());
    ASSERT_TRUE(acq.Lock.has_value());
    owner_ = new std::string(acq.Lock->Owner);
    // The probe lock is released before any copy is made; otherwise the copies would inherit its
    // token.
    ASSERT_THAT(cli->Unlock(base::Context::Background(), wc, {"owner.txt"}).err, IsOk());
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
    delete owner_;
    owner_ = nullptr;
  }

  void SetUp() override {
    if (testing::HelperPath().empty()) GTEST_SKIP() << "tavrel-svn is not part of this build";
    // This stops the test if the suite's set-up failed before it created the repository.
    ASSERT_NE(repo_, nullptr);
    // The repository is shared, so locks left by an earlier test are broken here. Only these two
    // files are covered: a test that locks another path has to release it itself.
    for (const char* f : {"a.txt", "b.txt"}) {
      if (LookLock(repo_->path(), f)) BreakLock(repo_->path(), f);
    }
    dir_ = std::make_unique<tavrel::testing::TempDir>(repo_->dir());
    wc_ = (dir_->path() / "wc").string();
    // Copying the checkout brings its administrative data along, so the copy is a working copy in
    // its own right, with its own lock tokens.
    fs::copy(repo_->dir() / "pristine", wc_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    disk_.store = (fs::path(wc_) / ".tavrel" / "passports" / "passports.json").string();
    server_ = std::make_unique<ServerModel>(repo_->path());
    cli_ = testing::RealClient();
    *clock_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  std::string Abs(const std::string& rel) const { return (fs::path(wc_) / rel).string(); }

  // Opens a manager on the store, as the daemon does at each start: a crash
  // before leaves the store as it was at the crash.
  void Open(BackendKind kind = {}, std::function<void(Config&)> tune = {}) {
    // The old manager is destroyed before the store is restored, so it is no longer there to write
    // over the restored file.
    mgr_.reset();
    disk_.Restore();
    if (kind.receipt) {
      auto b = std::make_shared<ReceiptBackend>(cli_, wc_, *owner_, server_.get(), &disk_, kind.fence);
      // This raw pointer refers to the object owned by backend_ and is valid only until the next
      // Open. It is null for a backend without receipts.
      receipt_backend_ = b.get();
      backend_ = b;
    } else {
      backend_ = std::make_shared<TestBackend>(cli_, wc_, *owner_, server_.get(), &disk_, kind.fence);
      receipt_backend_ = nullptr;
    }
    Config cfg;
    cfg.WorkingCopy = wc_;
    // The callback shares the clock object and reads it at each call, so a test that changes
    // *clock_ moves the time of a manager already open.
    cfg.Now = [c = clock_] { return *c; };
    cfg.OnPending = [this](const std::vector<PendingStatus>& r) { reports_.push_back(r); };
    // The manager receives a function to call at the end of a mutation. Counting both ends lets
    // ExpectBracketsClosed notice a mutation left open on an error path.
    cfg.BeginMutation = [this]() -> std::function<void()> {
      ++begins_;
      return [this] { ++ends_; };
    };
    // The test's changes are applied last, so they can replace the settings above.
    if (tune) tune(cfg);
    auto m = Manager::Open(disk_.store, kInstance, backend_, std::move(cfg));
    ASSERT_THAT(m, IsOk());
    mgr_ = std::move(*m);
  }

  AcquireOutcome Acquire(const std::string& rel, const std::string& realm = kRealm) {
    return mgr_->Acquire(ctx_, {Abs(rel)}, realm);
  }

  // This reads the manager's memory, whereas Disk::Records reads the file. Tests use both to show
  // that the two agree.
  std::optional<Passport> Record(const std::string& rel) {
    for (const Passport& p : mgr_->Snapshot()) {
      if (p.Path == Abs(rel)) return p;
    }
    return std::nullopt;
  }

  // Every lock of this client in the repository must belong to a record of
  // the store: an active passport with its token, or an unfinished intent.
  void ExpectNoUnknownLock() {
    std::vector<Passport> stored = disk_.Records();
    for (const char* rel : {"a.txt", "b.txt"}) {
      auto held = LookLock(repo_->path(), rel);
      // Locks of other owners are ignored, since the store is not expected to know them.
      if (!held || held->Owner != *owner_) continue;
      bool known = false;
      for (const Passport& p : stored) {
        if (p.Path != Abs(rel)) continue;
        // A pending record counts whatever the token, because a crash can fall between taking the
        // lock and storing its token. An active record must hold the very token the repository
        // shows.
        known = p.State == kStatePending || (p.State == kStateActive && p.FencingToken == held->Token);
      }
      EXPECT_TRUE(known) << "lock on " << rel << " is in no store record";
    }
  }

  // The store was written before each step: each operation found its path
  // on disk in the stage that announces it.
  void ExpectStagesOnDisk() {
    // Settling may be announced by either of two stages, the other operations by one. Only the
    // calls of the current backend are checked, so a test with a restart has to call this before
    // Open and again afterwards.
    static const std::map<std::string, std::set<std::string>> want = {
        {"Prepare", {"prepare"}},  {"Acquire", {"locking"}},    {"AcquireReceipt", {"locking"}},
        {"Confirm", {"locking"}},  {"Reconcile", {"checking"}}, {"Settle", {"settling", "canceling"}},
        {"Cancel", {"canceling"}},
    };
    for (const TestBackend::Call& c : backend_->calls) {
      EXPECT_TRUE(want.at(c.Op).contains(c.DiskStage)) << c.Op << " ran with the store at " << c.DiskStage;
    }
  }

  // Each ticket that reached the server is, byte for byte, the one the
  // intent in the store carries (or derives from it).
  void ExpectTicketsOf(const LockIntent& in, size_t from = 0) {
    // The expected bytes are rebuilt from the stored intent in the same way the backend derives
    // them. With from left at 0 the check spans restarts, as the server model outlives the
    // manager.
    for (size_t i = from; i < server_->sent.size(); ++i) {
      const ServerModel::Sent& s = server_->sent[i];
      std::string want;
      if (s.Type == v1::kArmPassportAcquisition) {
        ASSERT_TRUE(in.Acquisition.has_value());
        want = TicketBytes(*in.Acquisition);
      } else if (s.Type == v1::kSettlePassportAcquisition) {
        ASSERT_TRUE(in.Acquisition.has_value());
        v1::Ticket settle = *in.Acquisition;
        settle.Type = std::string(v1::kSettlePassportAcquisition);
        want = TicketBytes(settle);
      } else if (s.Type == v1::kPreparePassportReplacement) {
        ASSERT_TRUE(in.Ticket.has_value());
        want = TicketBytes(*in.Ticket);
      } else if (s.Type == v1::kCancelPassportPreparation) {
        ASSERT_TRUE(in.Ticket.has_value());
        auto cancel = v1::NewPassportCancellation(*in.Ticket);
        ASSERT_THAT(cancel, IsOk());
        want = TicketBytes(*cancel);
      }
      // A ticket of another type leaves want empty, so it fails here instead of being passed over.
      EXPECT_EQ(s.Bytes, want) << "ticket " << i << " (" << s.Type << ")";
    }
  }

  // Locks rel as another client whose passport's soft expiry has passed.
  std::string LockAsExpiredPassport(const std::string& rel) {
    // The times place the passport between its two expiries: issued 60 minutes ago, soft expiry 30
    // minutes ago, hard expiry 20 hours ahead. The owner and instance are foreign, so acquiring
    // the path has to be a take-over.
    Metadata m;
    m.PassportID = base::Uuid::NewRandom().String();
    m.InstanceUID = base::Uuid::NewRandom().String();
    m.RealmID = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    m.IssuedAt = *clock_ - std::chrono::hours(1);
    m.ExpiresAt = *clock_ - std::chrono::minutes(30);
    m.HardExpiresAt = *clock_ + std::chrono::hours(20);
    EXPECT_THAT(repo_->Lock(rel, "mallory", FormatComment(m)), IsOk());
    auto held = LookLock(repo_->path(), rel);
    return held ? held->Token : "";
  }

  // At least one mutation must have begun, so the check cannot pass merely because the callback
  // was not used.
  void ExpectBracketsClosed() {
    EXPECT_GT(begins_, 0);
    EXPECT_EQ(begins_, ends_);
  }

  static svntest::Repo* repo_;
  static std::string* owner_;
  std::unique_ptr<tavrel::testing::TempDir> dir_;
  std::string wc_;
  // Members are destroyed in reverse order, so the manager goes first, then the backend, and only
  // then the server model and this object, to which the backend holds plain pointers. Keep that
  // order when adding members.
  Disk disk_;
  std::unique_ptr<ServerModel> server_;
  std::shared_ptr<client::Client> cli_;
  std::shared_ptr<TestBackend> backend_;
  ReceiptBackend* receipt_backend_ = nullptr;
  std::unique_ptr<Manager> mgr_;
  // This is the manager's wall time. The age of a receipt is measured on the clock of ctx_
  // instead, so the two can be moved independently.
  std::shared_ptr<base::WallTime> clock_ = std::make_shared<base::WallTime>();
  base::Context ctx_ = base::Context::Background();
  // One element is kept per call of OnPending, empty reports included, so both the order and the
  // final state can be checked.
  std::vector<std::vector<PendingStatus>> reports_;
  int begins_ = 0;
  int ends_ = 0;
};

svntest::Repo* IntentsTest::repo_ = nullptr;
std::string* IntentsTest::owner_ = nullptr;

TEST_F(IntentsTest, FencedAcquisitionTakesTheLockAfterArmingAndTrustsAFreshReceipt) {
  Open();
  AcquireOutcome r = Acquire(kFile);
  ASSERT_THAT(r.Err, IsOk());
  ASSERT_EQ(r.Passports.size(), 1u);
  const Passport& p = r.Passports[0];
  EXPECT_EQ(p.State, kStateActive);
  EXPECT_FALSE(p.Pending.has_value());
  // The wall clock stands still unless a test moves it, so the time can be compared exactly.
  EXPECT_EQ(p.LastHeartbeatAt, *clock_);

  auto held = LookLock(repo_->path(), kFile);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Token, p.FencingToken);
  EXPECT_EQ(held->Owner, *owner_);
  auto meta = ParseComment(held->Comment);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->PassportID, p.PassportID);
  EXPECT_FALSE(meta->AcquisitionID.empty());

  // The receipt was fresh: the lock was not read back.
  EXPECT_THAT(backend_->Ops(), ElementsAre("Prepare", "AcquireReceipt"));
  EXPECT_THAT(server_->Types(), ElementsAre(std::string(v1::kArmPassportAcquisition)));
  ExpectStagesOnDisk();
  ExpectBracketsClosed();
  EXPECT_EQ(begins_, 1);

  // The report follows the stages and is emptied at the end.
  std::vector<std::string> phases;
  for (const auto& report : reports_) phases.push_back(report.empty() ? "" : report[0].Phase);
  // The first empty report comes from opening on an empty store, the last from the passport
  // becoming active. The checking stage is reported even though no Reconcile ran: completion of
  // the lock command is recorded before the receipt is used.
  EXPECT_THAT(phases, ElementsAre("", "prepare", "locking", "checking", ""));
  std::vector<Passport> stored = disk_.Records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].State, kStateActive);
  EXPECT_EQ(stored[0].FencingToken, p.FencingToken);
}

// The boundary is tested from both sides: a receipt 59 seconds old is accepted as it is, while at
// exactly 60 seconds the lock is read back.
TEST_F(IntentsTest, AReceiptIsTrustedForLessThanAMinute) {
  struct Case {
    std::chrono::seconds taken;
    bool reconciled;
  };
  for (const Case& c : {Case{std::chrono::seconds(59), false}, Case{std::chrono::seconds(60), true}}) {
    SCOPED_TRACE(c.taken.count());
    for (const char* f : {"a.txt"}) {
      if (LookLock(repo_->path(), f)) BreakLock(repo_->path(), f);
    }
    // The second round must start without a store; otherwise the manager would find the active
    // passport of the first.
    fs::remove(disk_.store);
    auto fake = std::make_shared<base::FakeClock>();
    ctx_ = base::Context::Background(fake);
    Open();
    // Only the context's clock advances, and it does so between the lock command and the return of
    // its receipt. The manager's wall clock stays put, so no expiry interferes.
    receipt_backend_->after_lock = [fake, c] { fake->Advance(c.taken); };
    AcquireOutcome r = Acquire(kFile);
    ASSERT_THAT(r.Err, IsOk());
    // The last operation tells which path was taken: "Reconcile" after a read-back,
    // "AcquireReceipt" when the receipt was enough.
    const bool read_back = backend_->Ops().back() == "Reconcile";
    EXPECT_EQ(read_back, c.reconciled);
    auto held = LookLock(repo_->path(), kFile);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->Token, r.Passports.at(0).FencingToken);
    ExpectStagesOnDisk();
  }
}

// What a restart finds on disk after a crash at one step, and how the next
// resumption ends.
struct RestartCase {
  const char* name;
  BackendKind kind;
  // Both crash points and fail_once hold operation names as passed to Enter, and an empty string
  // turns them off. A case may combine fail_once with a crash in a later operation.
  const char* crash_before = "";
  const char* crash_after = "";
  const char* fail_once = "";
  bool dies_while_arming = false;  // the manager's clock passes the hard expiry as the server arms
  const char* on_disk;             // the intent's stage the crash left in the store
  // Changes while the daemon is down.
  std::function<void(IntentsTest&)> while_down;
  std::chrono::nanoseconds later{0};  // the manager's clock moves on by this
  bool by_acquire = false;            // resumed by Acquire (else by the heartbeat)
  // These are the ticket types the server must see after the restart, in order. An empty list
  // means that the resumption must send nothing.
  std::vector<std::string> sent_after;
  // The outcome: "" for an active passport, else the catalogue key.
  const char* fails_with = "";
  const char* stays = "";  // stage of an entry that stays, "" when it goes or is active
};

// GoogleTest uses this to print a failing parameter by its name instead of dumping the bytes of
// the struct.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public IntentsTest, public ::testing::WithParamInterface<RestartCase> {
 public:
  // Breaks this client's lock and takes it again from a second working copy,
  // with the same comment: the repository lock is this client's, but the
  // first working copy does not hold its token.
  void RelockElsewhere() {
    // The comment has to be read before the lock is broken, because the second lock must repeat it
    // exactly to pass as this intent's.
    auto held = LookLock(repo_->path(), kFile);
    ASSERT_TRUE(held.has_value());
    BreakLock(repo_->path(), kFile);
    const std::string other = (dir_->path() / "other").string();
    fs::copy(repo_->dir() / "pristine", other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto* acquirer = client::Offering(cli_.get(), client::Operation::kAcquireLock);
    client::LockAcquisition acq = acquirer->AcquireLock(ctx_, other, kFile, held->Comment);
    ASSERT_THAT(acq.Err, IsOk());
  }
  // Another client takes the file over while this one is down.
  void OtherClientLocks() {
    // The old lock has to go first, as the path can carry only one. The new one has a foreign
    // owner and a comment that is not this intent's.
    BreakLock(repo_->path(), kFile);
    ASSERT_THAT(repo_->Lock(kFile, "mallory", "mine"), IsOk());
  }
};

const std::string kArm(v1::kArmPassportAcquisition);
const std::string kSettle(v1::kSettlePassportAcquisition);

std::vector<RestartCase> RestartCases() {
  // Moving the clock on by 25 hours puts it past the hard expiry of an intent made before the
  // crash.
  const auto hardExpiry = std::chrono::hours(25);
  const BackendKind fenced{true, true};
  const BackendKind noReceipt{true, false};
  const BackendKind unarmed{false, false};
  // An armed intent can be closed by a settlement, so its uncertain cases end as aborted and leave
  // no record. An unarmed one has nothing to settle and stays as uncertain. In LockingWithTheLock
  // the store still says locking though the repository already holds the lock; resuming must adopt
  // that lock and send no ticket.
  return {
      {.name = "PrepareLiveBeforeSending",
       .kind = fenced,
       .crash_before = "Prepare",
       .on_disk = "prepare",
       .sent_after = {kArm}},
      {.name = "PrepareLiveAfterSending",
       .kind = fenced,
       .crash_after = "Prepare",
       .on_disk = "prepare",
       .sent_after = {kArm}},
      {.name = "PreparePastHardExpiry",
       .kind = fenced,
       .crash_after = "Prepare",
       .on_disk = "prepare",
       .later = hardExpiry,
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
      {.name = "LockingWithoutTheLock",
       .kind = fenced,
       .crash_before = "AcquireReceipt",
       .on_disk = "locking",
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
      {.name = "LockingWithTheLock",
       .kind = fenced,
       .crash_after = "AcquireReceipt",
       .on_disk = "locking",
       .by_acquire = true},
      {.name = "LockingWithTheLockPastExpiry",
       .kind = fenced,
       .crash_after = "AcquireReceipt",
       .on_disk = "locking",
       .later = hardExpiry,
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
      {.name = "LockingUnarmedWithoutTheLock",
       .kind = unarmed,
       .crash_before = "Acquire",
       .on_disk = "locking",
       .fails_with = "passport.replacement_uncertain",
       .stays = "locking"},
      {.name = "CheckingConfirmed", .kind = noReceipt, .crash_before = "Reconcile", .on_disk = "checking"},
      {.name = "CheckingAnotherClientsLock",
       .kind = noReceipt,
       .crash_before = "Reconcile",
       .on_disk = "checking",
       .while_down = [](IntentsTest& t) { static_cast<RestartTest&>(t).OtherClientLocks(); },
       .fails_with = "passport.replacement_stale"},
      {.name = "CheckingUncertainArmed",
       .kind = noReceipt,
       .crash_before = "Reconcile",
       .on_disk = "checking",
       .while_down = [](IntentsTest& t) { static_cast<RestartTest&>(t).RelockElsewhere(); },
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
      {.name = "CheckingUncertainUnarmed",
       .kind = unarmed,
       .crash_before = "Reconcile",
       .on_disk = "checking",
       .while_down = [](IntentsTest& t) { static_cast<RestartTest&>(t).RelockElsewhere(); },
       .fails_with = "passport.replacement_uncertain",
       .stays = "checking"},
      {.name = "Settling",
       .kind = fenced,
       .crash_before = "Settle",
       .fail_once = "AcquireReceipt",
       .on_disk = "settling",
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
      {.name = "Canceling",
       .kind = fenced,
       .crash_before = "Settle",
       .dies_while_arming = true,
       .on_disk = "canceling",
       .sent_after = {kSettle},
       .fails_with = "passport.preparation_aborted"},
  };
}

TEST_P(RestartTest, ResumesWhatTheCrashLeft) {
  const RestartCase& c = GetParam();
  Open(c.kind);
  backend_->crash_before = c.crash_before;
  backend_->crash_after = c.crash_after;
  backend_->fail_once = c.fail_once;
  if (c.dies_while_arming) {
    // The clock jumps while the arming ticket is being answered, so the manager learns that arming
    // succeeded only after the intent has expired. It must then cancel instead of taking the lock.
    server_->on_ticket = [this](const v1::Ticket& t) {
      if (t.Type == v1::kArmPassportAcquisition) *clock_ += std::chrono::hours(25);
    };
  }
  AcquireOutcome first = Acquire(kFile);
  EXPECT_FALSE(first.Err);
  // Some cases do not crash in the first call. In Settling the lock command fails once and the
  // process lives on, so it is the next heartbeat that reaches the settlement and stops there.
  if (!backend_->dead) {
    ASSERT_FALSE(mgr_->Heartbeat(ctx_));
  }
  // Without this a misspelt operation name would let the case go on without any crash.
  ASSERT_TRUE(backend_->dead) << "the crash point was never reached";
  // The hook must not run after the restart, where a resent arming ticket would move the clock
  // another 25 hours.
  server_->on_ticket = nullptr;
  ExpectStagesOnDisk();
  ExpectBracketsClosed();

  // The store as the crash left it.
  ASSERT_TRUE(disk_.crashed.has_value() && disk_.crashed->has_value());
  // The snapshot is decoded here, not the live file, which the dying manager may have written
  // since.
  auto crashed = DecodeStore(**disk_.crashed);
  ASSERT_THAT(crashed, IsOk());
  ASSERT_EQ(crashed->size(), 1u);
  const Passport stored = (*crashed)[0];
  ASSERT_TRUE(stored.Pending.has_value());
  EXPECT_EQ(stored.State, kStatePending);
  EXPECT_EQ(stored.Pending->Stage, c.on_disk);
  // The tickets sent before the crash must already match the stored intent, which shows that it
  // was written before they left.
  ExpectTicketsOf(*stored.Pending);

  if (c.while_down) c.while_down(*this);
  *clock_ += c.later;
  // Clearing the reports makes sure that those checked below come from the reopened manager.
  reports_.clear();
  Open(c.kind);
  // The report of the reopened manager shows the intent found on disk.
  ASSERT_FALSE(reports_.empty());
  ASSERT_EQ(reports_.back().size(), 1u);
  EXPECT_EQ(reports_.back()[0].Phase, c.on_disk);
  EXPECT_EQ(reports_.back()[0].ID, stored.PassportID);

  // The server model keeps its list across the restart, so the count separates the tickets of the
  // resumption from the earlier ones.
  const size_t sent_before = server_->sent.size();
  base::Status resumed;
  if (c.by_acquire) {
    AcquireOutcome again = Acquire(kFile);
    resumed = again.Err;
    // Acquiring the path again must finish the stored intent and return its passport, not create a
    // second one.
    if (resumed) {
      ASSERT_EQ(again.Passports.size(), 1u);
      EXPECT_EQ(again.Passports[0].PassportID, stored.PassportID);
    }
  } else {
    resumed = mgr_->Heartbeat(ctx_);
  }
  EXPECT_EQ(server_->Types(sent_before), c.sent_after);
  // All tickets are compared again, from before and after the crash, with the intent as the crash
  // left it. A resumption that built new tickets would fail here.
  ExpectTicketsOf(*stored.Pending);
  ExpectStagesOnDisk();
  ExpectBracketsClosed();
  ExpectNoUnknownLock();

  std::optional<Passport> now = Record(kFile);
  std::vector<Passport> on_disk = disk_.Records();
  // An empty key means the lock was kept: memory, store and repository must all show the same
  // token, and the pending report must be empty.
  if (std::string_view(c.fails_with).empty()) {
    ASSERT_THAT(resumed, IsOk());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->State, kStateActive);
    EXPECT_EQ(now->PassportID, stored.PassportID);
    auto held = LookLock(repo_->path(), kFile);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(now->FencingToken, held->Token);
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].FencingToken, held->Token);
    EXPECT_THAT(reports_.back(), IsEmpty());
    return;
  }
  EXPECT_TRUE(HasKey(resumed, c.fails_with)) << base::ErrorText(resumed);
  // An empty stage means the entry was retired, so it must be gone from memory, from the file and
  // from the report.
  if (std::string_view(c.stays).empty()) {
    EXPECT_FALSE(now.has_value());
    EXPECT_THAT(on_disk, IsEmpty());
    EXPECT_THAT(reports_.back(), IsEmpty());
  } else {
    ASSERT_TRUE(now.has_value() && now->Pending.has_value());
    EXPECT_EQ(now->Pending->Stage, c.stays);
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].Pending->Stage, c.stays);
  }
}

// The case names become parts of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stages, RestartTest, ::testing::ValuesIn(RestartCases()),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

TEST_F(IntentsTest, ATakeOverResendsItsPreparationAndCancelsItWhenTheIntentDies) {
  const std::string observed = LockAsExpiredPassport(kFile);
  ASSERT_FALSE(observed.empty());
  Open();
  // The server is unreachable for the arming: the intent stays prepared.
  server_->unreachable.insert(kArm);
  AcquireOutcome r = Acquire(kFile);
  // The preparation was answered before the arming failed, so the other client's lock is already
  // broken here. The intent stays in the prepare stage because that step did not complete as a
  // whole.
  EXPECT_THAT(r.Err, FailsContaining("connection refused"));
  std::optional<Passport> p = Record(kFile);
  ASSERT_TRUE(p && p->Pending && p->Pending->Ticket);
  EXPECT_EQ(p->Pending->Mode, kModeMigrate);
  EXPECT_EQ(p->Pending->Metadata.PreviousToken, observed);
  EXPECT_EQ(p->Pending->Stage, kStagePrepare);

  // Restarted past the hard expiry: the same preparation is cancelled, the
  // acquisition settled, and nothing is prepared again.
  *clock_ += std::chrono::hours(25);
  Open();
  const size_t before = server_->sent.size();
  base::Status st = mgr_->Heartbeat(ctx_);
  EXPECT_TRUE(HasKey(st, "passport.preparation_aborted")) << base::ErrorText(st);
  // The settlement goes first and the cancellation second. No arming ticket appears, so the dead
  // intent was not tried once more.
  EXPECT_THAT(server_->Types(before), ElementsAre(kSettle, std::string(v1::kCancelPassportPreparation)));
  ExpectTicketsOf(*p->Pending);
  EXPECT_FALSE(Record(kFile).has_value());
  ExpectStagesOnDisk();
}

TEST_F(IntentsTest, TheHeartbeatRenewsThroughAPreparedReplacementOfItsOwnLock) {
  Open();
  AcquireOutcome r = Acquire(kFile);
  ASSERT_THAT(r.Err, IsOk());
  const Passport before = r.Passports.at(0);
  // Due for renewal ten minutes before the soft expiry.
  *clock_ += std::chrono::minutes(6);
  // With a soft lifetime of 15 minutes, 6 minutes on leaves 9, which is inside the ten-minute
  // renewal window.
  const size_t sent = server_->sent.size();
  ASSERT_THAT(mgr_->Heartbeat(ctx_), IsOk());

  std::optional<Passport> after = Record(kFile);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->State, kStateActive);
  EXPECT_FALSE(after->Pending.has_value());
  // A renewal keeps the passport's identity, issue time and hard expiry. Only the soft expiry and
  // the lock token change: the expiry moves from 15 to 21 minutes after the start, so renewing
  // cannot extend the hard limit.
  EXPECT_EQ(after->PassportID, before.PassportID);
  EXPECT_EQ(after->IssuedAt, before.IssuedAt);
  EXPECT_EQ(after->HardExpiresAt, before.HardExpiresAt);
  EXPECT_EQ(after->ExpiresAt, *clock_ + std::chrono::minutes(15));
  EXPECT_NE(after->FencingToken, before.FencingToken);
  auto held = LookLock(repo_->path(), kFile);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Token, after->FencingToken);
  auto meta = ParseComment(held->Comment);
  ASSERT_TRUE(meta.has_value());
  // The new lock's comment names the token it replaced, which ties the two locks together in the
  // repository itself.
  EXPECT_EQ(meta->PreviousToken, before.FencingToken);

  // The replacement named the old lock before the new one was armed.
  ASSERT_EQ(server_->Types(sent), (std::vector<std::string>{std::string(v1::kPreparePassportReplacement), kArm}));
  v1::PreparePassportReplacementPayload prep;
  ASSERT_THAT(v1::DecodePayload(server_->sent[sent].Ticket.Payload, prep), IsOk());
  // The payload is decoded to make sure the preparation names the passport's own old token, as the
  // server breaks only the lock with that token.
  EXPECT_EQ(prep.ObservedLockID, before.FencingToken);
  EXPECT_EQ(prep.Mode, kModeRenew);
  ExpectStagesOnDisk();
  ExpectBracketsClosed();
  ExpectNoUnknownLock();
}

// A renewal that ends without its new lock gives the passport up; the old
// lock goes with it instead of staying behind as one no store knows.
TEST_F(IntentsTest, ARenewalGivenUpReleasesThePassportsOwnLock) {
  struct Case {
    const char* name;
    bool aborted;  // the server reports the preparation aborted; else it is found dead
  };
  for (const Case& c : {Case{"aborted", true}, Case{"dead", false}}) {
    SCOPED_TRACE(c.name);
    if (LookLock(repo_->path(), kFile)) BreakLock(repo_->path(), kFile);
    fs::remove(disk_.store);
    // A new server model drops the refusals, unreachable types and tickets of the previous round.
    // It is replaced before Open, which hands its address to the new backend.
    server_ = std::make_unique<ServerModel>(repo_->path());
    Open();
    AcquireOutcome r = Acquire(kFile);
    ASSERT_THAT(r.Err, IsOk());
    const std::string old_token = r.Passports.at(0).FencingToken;
    *clock_ += std::chrono::minutes(6);
    if (c.aborted) {
      server_->refuse[std::string(v1::kPreparePassportReplacement)] = {"LOCK-2107", "passport.preparation_aborted"};
    } else {
      // Unsent, then found past its expiry: cancelled.
      server_->unreachable.insert(std::string(v1::kPreparePassportReplacement));
      // The preparation does not get through, so the intent is on disk while the old lock is still
      // in the repository. That is the state the next heartbeat has to clean up.
      EXPECT_FALSE(mgr_->Heartbeat(ctx_));
      ASSERT_EQ(disk_.StageOf(Abs(kFile)), kStagePrepare);
      ASSERT_EQ(LookLock(repo_->path(), kFile)->Token, old_token);
      *clock_ += std::chrono::minutes(20);
    }
    // In the dead case the clock now stands at 26 minutes. The renewal was made at minute 6 with a
    // soft expiry at minute 21, so it has run out, although the hard expiry is still far off.
    base::Status st = mgr_->Heartbeat(ctx_);
    EXPECT_TRUE(HasKey(st, "passport.preparation_aborted")) << base::ErrorText(st);
    EXPECT_FALSE(Record(kFile).has_value());
    EXPECT_THAT(disk_.Records(), IsEmpty());
    // The server broke no lock in either round, as the preparation was refused or unreachable, so
    // the old lock can only have gone because the manager released it.
    EXPECT_FALSE(LookLock(repo_->path(), kFile).has_value());
    ExpectNoUnknownLock();
  }
}

TEST_F(IntentsTest, PreparationRefusalsRetireOrCancelTheTakeOver) {
  struct Case {
    const char* code;
    const char* key;
    std::vector<std::string> then_sent;
  };
  const std::string cancel(v1::kCancelPassportPreparation);
  // A preparation reported as aborted has already ended at the server, so nothing more is sent.
  // After a denied or stale one the manager still settles the acquisition and cancels the
  // preparation, in that order.
  for (const Case& c : {Case{"LOCK-2107", "passport.preparation_aborted", {}},
                        Case{"LOCK-2101", "passport.replacement_denied", {kSettle, cancel}},
                        Case{"LOCK-2102", "passport.replacement_stale", {kSettle, cancel}}}) {
    SCOPED_TRACE(c.key);
    if (LookLock(repo_->path(), kFile)) BreakLock(repo_->path(), kFile);
    fs::remove(disk_.store);
    ASSERT_FALSE(LockAsExpiredPassport(kFile).empty());
    server_ = std::make_unique<ServerModel>(repo_->path());
    server_->refuse[std::string(v1::kPreparePassportReplacement)] = {c.code, c.key};
    Open();
    AcquireOutcome r = Acquire(kFile);
    EXPECT_TRUE(HasKey(r.Err, c.key)) << base::ErrorText(r.Err);
    // The refusal names this very preparation.
    ASSERT_FALSE(server_->sent.empty());
    EXPECT_TRUE(controlclient::MatchesPreparationFailure(r.Err.error(), server_->sent[0].Ticket, {errcat::Key(c.key)}));
    // Index 0 is the refused preparation itself, so the comparison starts at 1.
    EXPECT_EQ(server_->Types(1), c.then_sent);
    EXPECT_FALSE(Record(kFile).has_value());
    EXPECT_THAT(disk_.Records(), IsEmpty());
    // The other client's lock stays: nothing was taken over.
    auto held = LookLock(repo_->path(), kFile);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->Owner, "mallory");
    ExpectStagesOnDisk();
  }
}

TEST_F(IntentsTest, TheStatusReportListsUnfinishedIntentsByPath) {
  const std::string observed = LockAsExpiredPassport("a.txt");
  Open();
  server_->unreachable.insert(kArm);
  // The file b.txt is acquired before a.txt on purpose: the expected report lists a.txt first,
  // which shows the order comes from the path and not from the time of acquisition.
  EXPECT_FALSE(Acquire("b.txt").Err);
  EXPECT_FALSE(Acquire("a.txt").Err);
  std::optional<Passport> a = Record("a.txt");
  std::optional<Passport> b = Record("b.txt");
  ASSERT_TRUE(a && a->Pending && a->Pending->Ticket && b && b->Pending);
  // The fresh acquisition has no preparation ticket, so its report line has to take its id and
  // time from the passport.
  ASSERT_FALSE(b->Pending->Ticket.has_value());

  // A take-over is listed under its preparation; a fresh acquisition under
  // its passport.
  const std::vector<PendingStatus> want = {
      {a->Pending->Ticket->OperationID, "a.txt", a->Pending->Ticket->CreatedAt, "prepare"},
      {b->PassportID, "b.txt", base::FormatRFC3339Nano(b->IssuedAt), "prepare"},
  };
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), want);
  // A restart reports the same lines.
  reports_.clear();
  Open();
  // Opening must report exactly once, even though nothing has changed since the last run.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], want);

  // Once the server answers, both finish and the empty report replaces the
  // last one.
  server_->unreachable.clear();
  // One heartbeat finishes both intents, the take-over and the fresh acquisition, now that arming
  // gets an answer.
  ASSERT_THAT(mgr_->Heartbeat(ctx_), IsOk());
  EXPECT_EQ(Record("a.txt")->State, kStateActive);
  EXPECT_EQ(Record("b.txt")->State, kStateActive);
  EXPECT_THAT(reports_.back(), IsEmpty());
  ExpectNoUnknownLock();
}

TEST_F(IntentsTest, ARetirementWhoseStoreWriteFailsKeepsTheEntryAndGivesBothErrors) {
  Open();
  const fs::path folder = fs::path(disk_.store).parent_path();
  const fs::path aside = folder.string() + ".aside";
  // The failed lock command leaves an armed intent that must be settled, which is the work the
  // following heartbeat takes up.
  backend_->fail_once = "AcquireReceipt";
  EXPECT_FALSE(Acquire(kFile).Err);
  // The store's folder goes away once the settlement is sent.
  server_->on_ticket = [&](const v1::Ticket& t) {
    // The rename happens while the settlement is being answered. The server thus accepts it, but
    // the store write that should remove the entry finds no folder.
    if (t.Type == v1::kSettlePassportAcquisition) fs::rename(folder, aside);
  };
  base::Status st = mgr_->Heartbeat(ctx_);
  ASSERT_FALSE(st);
  // The cause first, then the write failure, on separate lines.
  EXPECT_TRUE(HasKey(st, "passport.preparation_aborted")) << st.error().Message();
  const std::string text = st.error().Message();
  // Position 0 means the message starts with the cause; the write failure follows after the
  // newline.
  EXPECT_EQ(text.find(errcat::New("passport.preparation_aborted").Err().Message()), 0u) << text;
  EXPECT_NE(text.find('\n'), std::string::npos) << text;
  // The entry must survive in memory. If it were dropped although the file still holds it, the
  // manager and the store would disagree about the intent.
  std::optional<Passport> p = Record(kFile);
  ASSERT_TRUE(p && p->Pending);
  EXPECT_EQ(p->Pending->Stage, kStageSettling);

  // Back in place, the next pass sends the same settlement and retires it.
  server_->on_ticket = nullptr;
  // The hook is removed before the folder returns; otherwise the resent settlement would move it
  // away again.
  fs::rename(aside, folder);
  const size_t before = server_->sent.size();
  st = mgr_->Heartbeat(ctx_);
  EXPECT_TRUE(HasKey(st, "passport.preparation_aborted")) << base::ErrorText(st);
  EXPECT_THAT(server_->Types(before), ElementsAre(kSettle));
  // The ticket just before this pass is the settlement of the failed one, so equal bytes show that
  // it was repeated and not made anew.
  EXPECT_EQ(server_->sent[before].Bytes, server_->sent[before - 1].Bytes);
  EXPECT_FALSE(Record(kFile).has_value());
  EXPECT_THAT(disk_.Records(), IsEmpty());
}

TEST_F(IntentsTest, OnlyPerPathOwnershipMakesTheConfirmedFileWritable) {
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned);
    if (LookLock(repo_->path(), kFile)) BreakLock(repo_->path(), kFile);
    fs::remove(disk_.store);
    const fs::path file = Abs(kFile);
    // The file starts at 0444 in both rounds, so a write bit seen later can only have been set
    // while the passport was acquired.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Open({}, [owned](Config& cfg) {
      // An empty view is enough: what the test varies is whether the Ownership callback is set at
      // all.
      if (owned) cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return OwnershipView{}; };
    });
    AcquireOutcome r = Acquire(kFile);
    ASSERT_THAT(r.Err, IsOk());
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // With the callback only the owner's write bit is added, 0444 to 0644; without it the mode
    // stays as it was.
    EXPECT_EQ((st.st_mode & 0777), owned ? 0644u : 0444u);
    ASSERT_THAT(mgr_->Release(ctx_, {file.string()}).Err, IsOk());
  }
}

TEST_F(IntentsTest, TheWriteBitNeverFollowsASymbolicLink) {
  // A versioned symbolic link to a read-only file outside the working copy.
  const fs::path target = dir_->path() / "target.txt";
  WriteFile(target, "t\n");
  // The target can be read by its owner only, so any permission added through the link would show.
  fs::permissions(target, fs::perms::owner_read);
  const fs::path link = fs::path(wc_) / "link";
  fs::create_symlink(target, link);
  // The link has to be committed first, because Subversion locks only paths that exist in the
  // repository.
  ASSERT_THAT(repo_->SvnOk({"add", link.string()}), IsOk());
  ASSERT_THAT(repo_->SvnOk({"commit", "-m", "link", link.string()}), IsOk());
  Open({}, [](Config& cfg) {
    cfg.Ownership = [](const base::Context&) -> base::Result<OwnershipView> { return OwnershipView{}; };
  });
  AcquireOutcome r = mgr_->Acquire(ctx_, {link.string()}, kRealm);
  ASSERT_THAT(r.Err, IsOk());
  ASSERT_TRUE(LookLock(repo_->path(), "link").has_value());
  // fs::status follows the link, so this reads the mode of the target and not of the link.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read);
  // SetUp breaks leftover locks only on a.txt and b.txt, so the lock on the link must be released
  // here.
  ASSERT_THAT(mgr_->Release(ctx_, {link.string()}).Err, IsOk());
}

// This check works on plain files, so it needs neither the fixture nor the Subversion helper and
// is not skipped without it.
TEST(SettledStoreCheck, PassesOnlyAStoreWithNothingUnfinished) {
  tavrel::testing::TempDir dir;
  Passport active;
  active.Path = "/wc/a.txt";
  active.PassportID = "p1";
  active.InstanceUID = kInstance;
  active.FencingToken = "opaquelocktoken:1";
  active.State = std::string(kStateActive);
  Passport releasing = active;
  releasing.Path = "/wc/b.txt";
  releasing.State = std::string(kStateReleasing);
  Passport pending = active;
  pending.Path = "/wc/c.txt";
  pending.FencingToken.clear();
  pending.State = std::string(kStatePending);
  // This record is not in the pending state but still carries an intent. It shows that the check
  // must look at the intent as well as at the state.
  Passport lost_with_intent = active;
  lost_with_intent.State = std::string(kStateLost);
  LockIntent intent;
  intent.Stage = std::string(kStagePrepare);
  intent.Path = "a.txt";
  intent.Mode = std::string(kModeAcquire);
  intent.Metadata.PassportID = "p1";
  intent.Metadata.InstanceUID = kInstance;
  // The times are built from one fixed instant, with the soft expiry 15 minutes and the hard
  // expiry 24 hours later, so the encoded record does not depend on when the test runs.
  intent.Metadata.IssuedAt = base::WallTime(std::chrono::seconds(1'700'000'000));
  intent.Metadata.ExpiresAt = *intent.Metadata.IssuedAt + std::chrono::minutes(15);
  intent.Metadata.HardExpiresAt = *intent.Metadata.IssuedAt + std::chrono::hours(24);
  lost_with_intent.Pending = intent;

  struct Case {
    const char* name;
    std::optional<std::vector<Passport>> records;  // none: no file
    bool settled;
  };
  // A missing file and an empty list both count as settled, and so does an active passport, whose
  // work is complete. One unfinished record is enough to refuse the store, as the releasing case
  // shows with an active record beside it.
  for (const Case& c : {Case{"missing", std::nullopt, true}, Case{"empty", std::vector<Passport>{}, true},
                        Case{"active", std::vector<Passport>{active}, true},
                        Case{"releasing", std::vector<Passport>{active, releasing}, false},
                        Case{"pending", std::vector<Passport>{pending}, false},
                        Case{"intent", std::vector<Passport>{lost_with_intent}, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path store = dir / (std::string(c.name) + ".json");
    // For the case without records no file is written, which tests the missing store and not an
    // empty one.
    if (c.records) {
      auto bytes = detail::EncodeStore(*c.records);
      ASSERT_THAT(bytes, IsOk());
      WriteFile(store, *bytes);
    }
    base::Status st = CheckSettledStore(store.string());
    if (c.settled) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_TRUE(HasKey(st, "passport.replacement_uncertain")) << base::ErrorText(st);
    }
  }
  // The text breaks off inside an object, so it cannot be decoded. A store that cannot be read
  // must be refused and not taken for an empty one; the test asks for no particular key.
  WriteFile(dir / "corrupt.json", "[{");
  EXPECT_FALSE(CheckSettledStore((dir / "corrupt.json").string()));
}

}  // namespace
}  // namespace tavrel::passport::intents_test
