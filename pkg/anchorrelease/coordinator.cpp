// coordinator.cpp: the release's phase machine: every phase written before
// its effect, the real state read again after it.
#include <chrono>

#include "pkg/anchorbridge/helper_version.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorrelease {

namespace cf = winlayer::cloudfiles;
using namespace std::chrono_literals;

namespace {

// Limits the one run of the helper's "version" command, on top of whatever deadline the caller's
// context already has.
constexpr auto kHelperTimeout = 10s;

cf::Platform& PlatformOf(const AnchorReleaseIO& io) {
  return io.platform != nullptr ? *io.platform : cloudfiles::DefaultPlatform();
}

// Names the operations no release can do without. The callbacks retained, retainBaseProof and
// remoteReceipt are optional and tested where they are used, and the helper's path is judged by
// RequireAnchorReleaseHelper.
bool Complete(const AnchorReleaseIO& io) { return io.svn != nullptr && io.inspect && io.prepare && io.restore; }

// The error of a step, joined after the call's own error when there is one.
base::Error After(const base::Status& call, base::Error check) {
  // The check read the real state, so its error is the one that counts. A call that reported
  // success adds nothing to it.
  if (call) return check;
  return base::Join({call.error(), std::move(check)});
}

// The source proven against the record: through the pin of slot when one
// was kept since the last full reading (the pin then stands for reading the
// bytes again), or read in full and left pinned in slot.
base::Status CheckSourcePinned(cf::Platform& platform, const base::Context& ctx, bool placeholder_allowed,
                               const AnchorReleaseRecord& record, std::optional<AnchorReleaseProvenFile>& slot) {
  const std::filesystem::path path = AnchorReleaseSourcePath(record.Identity);
  if (slot) {
    // Identity is compared before content, so another file put at the same path is told as
    // replaced and not as changed.
    if (slot->file.info().ID() != record.Source) return base::Fail(std::string(kErrSourceReplaced));
    TAVREL_TRY(slot->Holds(path, record.Size, record.SHA256, kErrSourceChanged));
    // The pin may date from a time when a placeholder was still allowed, so a caller that needs an
    // ordinary file has this asked again.
    if (!placeholder_allowed && cloudfiles::IsPlaceholder(platform, path.string())) {
      return base::Fail(std::string(kErrSourceChanged));
    }
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return base::Ok();
  }
  anchorguard::AnchorReleasePinnedFile pin =
      TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, path, placeholder_allowed));
  if (pin.info().ID() != record.Source) return base::Fail(std::string(kErrSourceReplaced));
  auto hex = anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(pin.fd()), nullptr, record.Size);
  // A reading that failed proves nothing about the bytes, so it counts as a changed source, with
  // the cause joined in front.
  if (!hex) return base::Fail(base::Join({hex.error(), base::Error::New(std::string(kErrSourceChanged))}));
  if (*hex != record.SHA256) return base::Fail(std::string(kErrSourceChanged));
  // The pin is checked once more after the long reading and goes into slot only then. A failure on
  // any line before leaves slot empty, so the next call reads in full again.
  TAVREL_TRY(pin.Recheck());
  slot = AnchorReleaseProvenFile{std::move(pin), record.Size, record.SHA256};
  return base::Ok();
}

// Lets the source go before a helper acts on it.
base::Status UnpinSource(AnchorReleasePins& pins) {
  if (!pins.source) return base::Ok();
  // The slot is emptied even when closing fails, so a later check reads the file again and does
  // not lean on a closed pin.
  base::Status closed = pins.source->file.Close();
  pins.source.reset();
  return closed;
}

// The step after the file was prepared: the path excluded with the copy
// bound to it.
base::Status ExcludeStep(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                         const AnchorReleaseIO& io, const AnchorReleaseRecord& record, AnchorReleasePins& pins) {
  // By now the helper must show an ordinary, complete file. A failed inspection and an answer that
  // shows anything else are both refused before the journal or the working copy is touched.
  auto answer = io.inspect(ctx, record.Identity.Rel);
  if (!answer || !answer->ok || answer->placeholder || answer->partial) {
    base::Error unconfirmed = base::Error::New(std::string(kErrPreparationUnconfirmed));
    if (!answer) return base::Fail(base::Join({answer.error(), std::move(unconfirmed)}));
    return base::Fail(std::move(unconfirmed));
  }
  // After RunPrepare the source is still pinned and is proven through that pin; when
  // ResumePrepared has let it go, it is read in full here.
  TAVREL_TRY(CheckSourcePinned(platform, ctx, false, record, pins.source));
  TAVREL_TRY(CheckAnchorReleaseBase(ctx, *io.svn, record.Identity));
  // Written before the exclusion is asked for. After a stop from here on, the journal leads to
  // ResumeExclusion, which copes with an exclusion that took effect and with one that did not.
  TAVREL_TRY(journal.Request(platform, ctx, kPhaseExcludeRequested));
  runtime::KillPoint(runtime::kKillReleaseExcludeRequested);
  // The exclusion moves the source out of the working copy.
  TAVREL_TRY(UnpinSource(pins));
  // AdvanceStep has refused to go on without a pinned copy, so pins.copy is set here. A new caller
  // of this step must ensure the same.
  const anchorguard::AnchorReleasePinnedFile& copy = pins.copy->file;
  const client::RetainedPathBinding binding = TAVREL_TRY(AnchorReleaseBinding(record));
  const base::Status excluded =
      io.svn->ExcludeRetainedPath(ctx, record.Identity.WC, record.Identity.Rel, copy.path().string(), binding);
  // A cancelled call may or may not have had its effect. The phase is already in the journal, so
  // the next advance finds out.
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  AnchorReleaseRecord now = record;
  // The record in hand was read before the request was journaled, so the new phase is set on a
  // copy of it for the check.
  now.Phase = std::string(kPhaseExcludeRequested);
  if (auto st = CheckAnchorReleaseExclusion(ctx, now, *io.svn); !st) return base::Fail(After(excluded, st.error()));
  // A confirmed exclusion whose call reported an error has no receipt of
  // its own to bind a BASE proof to.
  if (io.retainBaseProof && excluded) return RecordBaseProof(journal, ctx, now, copy.info().ID());
  return base::Ok();
}

// Whether the helper still shows the source as the fully local placeholder
// that was recorded (a change number not below the record's).
bool StillRecordedSource(const anchorbridge::cfapiAnswer& answer, const AnchorReleaseRecord& record) {
  // The helper's answer is compared with itself under the recorded change number, so between the
  // two sides that number is the one difference to judge.
  anchorbridge::cfapiAnswer recorded = answer;
  recorded.usn = record.USN;
  return AnchorRetainedMetadataCompatible(record.Size, recorded, answer) && answer.identity == "tavrel.local/v1";
}

// The helper's revert of the placeholder into an ordinary file, decided by
// the source read again afterwards.
base::Status RunPrepare(cf::Platform& platform, const base::Context& ctx, const AnchorReleaseIO& io,
                        const AnchorReleaseRecord& record, AnchorReleasePins& pins) {
  TAVREL_TRY(UnpinSource(pins));
  // The helper is given the recorded change number, file identity, size and hash, not values read
  // afresh, so it acts on the file the journal knows.
  const base::Status prepared = io.prepare(ctx, record.Identity.Rel, record.USN, record.Source.Volume,
                                           record.Source.Index, record.Size, record.SHA256);
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  // Placeholders are no longer allowed, and the slot was emptied above, so success means an
  // ordinary file whose bytes were read again in full. That proof stays pinned for ExcludeStep.
  if (auto st = CheckSourcePinned(platform, ctx, false, record, pins.source); !st) {
    return base::Fail(After(prepared, st.error()));
  }
  return base::Ok();
}

// The step from "retained": the placeholder turned into an ordinary file.
base::Status PrepareStep(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                         const AnchorReleaseIO& io, const AnchorReleaseRecord& record, AnchorReleasePins& pins) {
  // The helper's view and the bytes are both proven before anything is journaled, so a refusal
  // here leaves the release at "retained".
  const anchorbridge::cfapiAnswer answer = TAVREL_TRY(io.inspect(ctx, record.Identity.Rel));
  if (!StillRecordedSource(answer, record)) return base::Fail(std::string(kErrSourceChangedBeforePreparation));
  TAVREL_TRY(CheckSourcePinned(platform, ctx, true, record, pins.source));
  // The phase goes on record before the helper changes the source; ResumePrepared takes up a stop
  // between the two.
  TAVREL_TRY(journal.Request(platform, ctx, kPhasePrepareRequested));
  runtime::KillPoint(runtime::kKillReleasePrepareRequested);
  TAVREL_TRY(RunPrepare(platform, ctx, io, record, pins));
  return ExcludeStep(platform, journal, ctx, io, record, pins);
}

// A journal taken up again at "prepare_requested": a stop between the
// record and the helper's revert leaves the source the recorded local
// placeholder, which no later step could ever accept; the revert it asked
// for is asked again under the same record, since the helper proves the
// same file, bytes and change number before it acts.
base::Status ResumePrepared(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                            const AnchorReleaseIO& io, const AnchorReleaseRecord& record, AnchorReleasePins& pins) {
  // A failed inspection is not returned here. It leads to the else branch, and ExcludeStep
  // inspects again and reports it.
  auto answer = io.inspect(ctx, record.Identity.Rel);
  if (answer && answer->ok && answer->placeholder && StillRecordedSource(*answer, record) &&
      CheckSourcePinned(platform, ctx, true, record, pins.source)) {
    TAVREL_TRY(RunPrepare(platform, ctx, io, record, pins));
  } else {
    // Either the revert has already happened or the source is not the recorded one. Without a pin,
    // ExcludeStep has to read the file in full, and that decides which.
    TAVREL_TRY(UnpinSource(pins));
  }
  return ExcludeStep(platform, journal, ctx, io, record, pins);
}

// Three ways on: an exclusion already confirmed needs nothing more; one that had no effect yet is
// asked for again as at first; anything else is resumed. The real state is then read again.
base::Status ResumeExclusion(const base::Context& ctx, const AnchorReleaseJournal& journal, client::Client& svn,
                             const AnchorReleaseRecord& record, cf::Platform& platform) {
  // The error is dropped on purpose, since it only says that the exclusion is not confirmed yet.
  if (CheckAnchorReleaseExclusion(ctx, record, svn)) return base::Ok();
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  const client::RetainedPathBinding binding = TAVREL_TRY(AnchorReleaseBinding(record));
  const std::string copy = journal.copy().string();
  base::Status call = base::Ok();
  // An unchanged BASE shows that the exclusion has not taken effect. A record at the restore phase
  // goes to the resuming branch whatever BASE shows.
  if (record.Phase == kPhaseExcludeRequested && CheckAnchorReleaseBase(ctx, svn, record.Identity)) {
    if (auto st = svn.RequireRetainedRetrySupport(ctx); !st) {
      return base::Fail(
          base::Errorf("pre-effect release recovery unavailable; preserve retained copy: %w", st.error()));
    }
    // The exclusion is about to act on the source, so it must still be the ordinary file with the
    // recorded bytes. This check closes its own pin, so none it took is left open when the file is
    // moved.
    TAVREL_TRY(CheckAnchorReleaseSource(platform, ctx, false, record));
    call = svn.ExcludeRetainedPath(ctx, record.Identity.WC, record.Identity.Rel, copy, binding);
  } else {
    if (auto st = svn.RequireRetainedResumeSupport(ctx); !st) {
      return base::Fail(
          base::Errorf("conditional release recovery unavailable; preserve retained copy: %w", st.error()));
    }
    call = svn.ResumeRetainedPath(ctx, record.Identity.WC, record.Identity.Rel, copy, binding);
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  // As in ExcludeStep, the state read again decides. A call that reported an error still succeeds
  // here if the exclusion is confirmed.
  if (auto st = CheckAnchorReleaseExclusion(ctx, record, svn); !st) return base::Fail(After(call, st.error()));
  return base::Ok();
}

// One advance step with the process guard held; the journal's inspection
// proves the copy and leaves it pinned in pins for the rest of the hold.
base::Status AdvanceStep(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                         const AnchorReleaseIO& io, AnchorReleasePins& pins) {
  const AnchorReleaseRecord record = TAVREL_TRY(journal.Inspect(platform, ctx));
  TAVREL_TRY(RequireAnchorReleaseHelper(ctx, io.helper));
  TAVREL_TRY(io.svn->RequireRetainedPathSupport(ctx));
  // The steps below revert the source and move it out of the working copy, so none may begin
  // without the proven copy in hand.
  if (!pins.copy) return base::Fail(std::string(kErrCopyChanged));
  TAVREL_TRY(pins.copy->Holds(journal.copy(), record.Size, record.SHA256, kErrCopyChanged));
  // These phases must be handled before the BASE check below: their exclusion may already have
  // taken effect, and CheckAnchorReleaseBase refuses an excluded path.
  if (record.Phase == kPhaseExcludeRequested || record.Phase == kPhaseRestoreRequested) {
    return ResumeExclusion(ctx, journal, *io.svn, record, platform);
  }
  TAVREL_TRY(CheckAnchorReleaseBase(ctx, *io.svn, record.Identity));
  if (record.Phase == kPhaseRetained) return PrepareStep(platform, journal, ctx, io, record, pins);
  if (record.Phase == kPhasePrepareRequested) return ResumePrepared(platform, journal, ctx, io, record, pins);
  return base::Fail(std::string(kErrUnsupportedPhase));
}

}  // namespace

base::Status RequireAnchorReleaseHelper(const base::Context& ctx, const std::string& helper) {
  // The path must be absolute and in its normal form: "/opt/x/../h" is refused because it
  // normalizes to "/opt/h". "/opt/h/" is its own normal form, hence the separate test of the last
  // character. The test for empty comes first, since back() needs a character.
  if (helper.empty() || helper[0] != '/' || std::filesystem::path(helper).lexically_normal().string() != helper ||
      helper.back() == '/') {
    return base::Fail(std::string(kErrHelperPath));
  }
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, kHelperTimeout);
  anchorbridge::anchorVersionOutput out;
  base::ProcessSpec spec{.program = helper, .args = {"version"}};
  base::RunOptions opts;
  opts.max_stderr = 0;
  opts.wait_delay = 1s;
  opts.on_stdout_line = [&out](std::string_view piece, base::ChildInput&) -> base::Result<base::LineVerdict> {
    TAVREL_TRY(out.Write(piece));
    return base::LineVerdict::kConsume;
  };
  auto run = base::Run(run_ctx, spec, opts);
  // Read before cancel(), which ends run_ctx itself and would make a run that finished in time
  // look cancelled.
  const base::Status ended = run_ctx.Err();
  cancel();
  TAVREL_TRY(run.Check());
  TAVREL_TRY(anchorbridge::validateAnchorVersion(out.bytes(), "dev"));
  const anchorbridge::cfapiAnswer answer = TAVREL_TRY(anchorbridge::decodeCfapiAnswer(base::TrimSpace(out.bytes())));
  // Each of the three is required, and the first one lacking is named in the error.
  for (std::string_view feature : {"prepare_release_verified_v1", "restore_release_v1", "release_observation_v1"}) {
    if (std::find(answer.features.begin(), answer.features.end(), feature) == answer.features.end()) {
      return base::Fail(base::Sprintf("CFAPI release helper lacks %s", feature));
    }
  }
  // Returned last, so a run whose time ran out fails even when its output was complete and valid.
  return ended;
}

// Ties the exclusion to one file, by volume and index, and to one repository URL at one revision.
// The first attempt and each resumption build it from the same record, so they ask for the same
// thing.
base::Result<client::RetainedPathBinding> AnchorReleaseBinding(const AnchorReleaseRecord& record) {
  const std::string url = TAVREL_TRY(AnchorReleaseURL(record));
  return client::RetainedPathBinding{.SourceVolume = record.Source.Volume,
                                     .SourceIndex = record.Source.Index,
                                     .RepositoryUUID = record.Identity.RepoUUID,
                                     .URL = url,
                                     .Revision = record.Identity.Revision};
}

base::Status CheckAnchorReleaseBase(const base::Context& ctx, client::Client& svn,
                                    const AnchorReleaseIdentity& identity) {
  const client::PathExclusion ex = TAVREL_TRY(svn.InspectPathExclusion(ctx, identity.WC, identity.Rel));
  const std::string url = TAVREL_TRY(AnchorReleaseIdentityURL(identity));
  // The path must be present, idle and equal to the recorded identity in each field.
  // ResumeExclusion also relies on this answer as the sign that an exclusion has had no effect.
  if (!ex.Excluded && ex.Idle && ex.WC == identity.WC && ex.Path == identity.Rel && ex.URL == url &&
      ex.RepositoryUUID == identity.RepoUUID && ex.Revision == identity.Revision) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return base::Ok();
  }
  return base::Fail(std::string(kErrBaseChanged));
}

base::Status CheckAnchorReleaseSource(cf::Platform& platform, const base::Context& ctx, bool placeholder_allowed,
                                      const AnchorReleaseRecord& record) {
  // An empty slot of its own, so the source is read in full here, whatever pin the caller may
  // hold.
  std::optional<AnchorReleaseProvenFile> pin;
  base::Status checked = CheckSourcePinned(platform, ctx, placeholder_allowed, record, pin);
  if (pin) base::IgnoreError(pin->file.Close(), "the check kept no pin");
  return checked;
}

base::Status CheckAnchorReleaseUnreserved(const base::Context& ctx, client::Client& svn,
                                          const AnchorReleaseIdentity& identity) {
  client::Client* observer = client::Offering(&svn, client::Operation::kReadLockObservation);
  // Without a client able to observe locks the release is refused; reservations that cannot be
  // read are not taken for none.
  if (observer == nullptr) return base::Fail(std::string(kErrReservationsUnreadable));
  const std::string path = AnchorReleaseSourcePath(identity).string();
  auto seen = observer->ReadLockObservation(ctx, identity.WC, path);
  if (!seen) return base::Fail(base::Join({seen.error(), base::Error::New(std::string(kErrReservationsUnreadable))}));
  // One lock is enough to refuse, whether the working copy or the repository reports it.
  if (seen->Local || seen->Remote) return base::Fail(std::string(kErrReserved));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return base::Ok();
}

// Error, journal and seed are returned side by side. Once the journal exists, a later failure
// still hands it back, so the caller can take the release up again with AdvanceRelease.
StartedRelease StartAnchorRelease(const base::Context& ctx, const std::string& store,
                                  const AnchorReleaseIdentity& identity, const AnchorReleaseIO& io) {
  StartedRelease out;
  const auto fail = [&out](base::Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  if (!Complete(io)) return fail(base::Error::New(std::string(kErrOperationsUnavailable)));
  if (auto st = ValidateAnchorReleaseIdentity(identity); !st) return fail(st.error());
  if (auto st = RequireAnchorReleaseHelper(ctx, io.helper); !st) return fail(st.error());
  if (auto st = io.svn->RequireRetainedPathSupport(ctx); !st) return fail(st.error());
  // Asked for at the start although only a resumption uses it: without it, a stop after the
  // exclusion was requested could leave a release that cannot be finished.
  if (auto st = io.svn->RequireRetainedResumeSupport(ctx); !st) {
    return fail(base::Errorf("conditional release recovery unavailable: %w", st.error()));
  }
  if (auto st = CheckAnchorReleaseBase(ctx, *io.svn, identity); !st) return fail(st.error());
  if (auto st = CheckAnchorReleaseUnreserved(ctx, *io.svn, identity); !st) return fail(st.error());
  cf::Platform& platform = PlatformOf(io);
  AnchorReleasePins pins;
  auto journal = PrepareAnchorReleaseJournal(platform, ctx, store, io.inspect, identity, pins);
  if (!journal) return fail(journal.error());
  out.journal = *journal;
  // The process guard is taken before the fence rather than after it:
  // nothing else knows the journal yet, and its hold keeps the copy and the
  // source pinned as the preparation left them.
  // The seed is brought back in the same hold, so the copy stays pinned as
  // it was written and proven instead of being read again.
  auto guard = journal->LockRelease(platform);
  if (!guard) {
    // The pins still belong to this function here. They pass to the guard only below, so on this
    // path they are closed by hand.
    base::IgnoreError(pins.Close(), "the guard's failure is the one reported");
    return fail(guard.error());
  }
  *guard->pins() = std::move(pins);
  // Called with the guard held and before AdvanceStep, so a failing callback stops the release
  // while the source has yet to be reverted or excluded.
  if (io.retained) {
    if (auto st = io.retained(ctx, *journal); !st) return fail(st.error());
  }
  if (ctx.IsDone()) return fail(ctx.Err().error());
  if (auto st = AdvanceStep(platform, *journal, ctx, io, *guard->pins()); !st) {
    return fail(base::Errorf("release retained for inspection: %w", st.error()));
  }
  auto seed = RecoverSeedHeld(platform, *journal, ctx, io.recovery(), *guard);
  if (!seed) return fail(seed.error());
  out.seed = *seed;
  // The guard goes to the caller together with a confirmed seed. Without one it ends with this
  // function, and that outcome is not an error in itself.
  if (out.seed) out.hold = std::move(*guard);
  return out;
}

base::Result<bool> AdvanceRelease(const AnchorReleaseJournal& journal, const base::Context& ctx,
                                  const AnchorReleaseIO& io) {
  if (!Complete(io)) return base::Fail(std::string(kErrOperationsUnavailable));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  cf::Platform& platform = PlatformOf(io);
  {
    // The inner block ends the guard before RecoverSeed is called. StartAnchorRelease keeps its
    // guard and therefore calls RecoverSeedHeld.
    AnchorReleaseJournal::Lock guard = TAVREL_TRY(journal.LockRelease(platform));
    if (auto st = AdvanceStep(platform, journal, ctx, io, *guard.pins()); !st) {
      return base::Fail(base::Errorf("release retained for inspection: %w", st.error()));
    }
  }
  return RecoverSeed(platform, journal, ctx, io.recovery());
}

base::Status AdvanceManagedAnchorRelease(const base::Context& ctx, const AnchorReleaseJournal& journal,
                                         client::Client* remote, const AnchorReleaseIO& io) {
  cf::Platform& platform = PlatformOf(io);
  auto copy = winlayer::StatNoFollow(journal.copy());
  // With the copy gone AdvanceStep could not go on, so the release is not advanced; its retirement
  // is completed once the exclusion and the seed are confirmed.
  if (!copy && base::IsNotExist(copy.error())) {
    // Reads the records alone, since Inspect would also want to prove the missing copy.
    const AnchorReleaseRecord record = TAVREL_TRY(journal.InspectRecords(platform, ctx));
    TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, record, *io.svn));
    auto seen = ObserveAnchorReleaseSeed(platform, ctx, record, io.inspect);
    if (seen && *seen) return RetireCopy(platform, journal, ctx, io.recovery(), remote);
    base::Error unconfirmed = base::Error::New(std::string(kErrRetiredSeedUnconfirmed));
    if (!seen) return base::Fail(base::Join({seen.error(), std::move(unconfirmed)}));
    return base::Fail(std::move(unconfirmed));
  }
  // Any other failure leaves open whether the copy exists, so neither way is taken.
  if (!copy) return base::Fail(copy.error());
  const bool seed = TAVREL_TRY(AdvanceRelease(journal, ctx, io));
  // AdvanceRelease can succeed and still answer false; a managed release counts that as a failure.
  if (!seed) return base::Fail(std::string(kErrManagedSeedUnconfirmed));
  return base::Ok();
}

// The fence is cleared last. An error from retiring the copy, from the checks after it or from the
// receipt returns earlier and leaves the fence in place for another attempt.
base::Status FinishManagedAnchorRelease(const base::Context& ctx, const AnchorReleaseJournal& journal,
                                        const AnchorReleaseFence* fence, client::Client* remote,
                                        const AnchorReleaseIO& io) {
  cf::Platform& platform = PlatformOf(io);
  TAVREL_TRY(RetireCopy(platform, journal, ctx, io.recovery(), remote));
  const AnchorReleaseRecord record = TAVREL_TRY(journal.InspectRecords(platform, ctx));
  TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, record, *io.svn));
  auto seen = ObserveAnchorReleaseSeed(platform, ctx, record, io.inspect);
  // A seed that cannot be observed and one that is not confirmed give the same error; the first
  // has its cause joined.
  if (!seen || !*seen) {
    base::Error changed = base::Error::New(std::string(kErrCompletedSeedChanged));
    if (!seen) return base::Fail(base::Join({seen.error(), std::move(changed)}));
    return base::Fail(std::move(changed));
  }
  if (io.remoteReceipt) TAVREL_TRY(io.remoteReceipt(ctx, record));
  return ClearFence(platform, journal, ctx, fence);
}

}  // namespace tavrel::anchorrelease
