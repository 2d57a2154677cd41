// release.hpp: the release of one file's local bytes in an anchor: the
// fence in the working copy, the preparation of the retained copy, the
// phase machine, the remote seed's recovery and the retirement of the copy.
// The coordinator knows nothing of anchors, bridges or contract requests:
// the anchor manager gives it its outside operations as one record
// (AnchorReleaseIO) and runs it inside the working copy's release section.
//
// Linux readings. The fence "explorer-release.pending.json" lives in the
// working copy's ".tavrel/state" inside the served root: it is written
// through the mount with the never-replacing rename, and its pin and its
// delete by handle are the filter's share modes (an open without sharing
// fails while any other handle is open). The retirement's delete of
// "data.bin" is an unlink of the pinned path after its identity is checked
// again through a fresh descriptor, since Linux deletes by name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchorrelease/journal.hpp"
#include "pkg/client/client.hpp"

namespace tavrel::anchorrelease {

// ---- fence ----
inline constexpr char kFenceSchema[] = "tavrel.explorer-release-pending/v1";
inline constexpr std::string_view kErrFenceBeforeEffect = "release fence must precede every effect";
inline constexpr std::string_view kErrFenceTrailing = "release fence has trailing data";
inline constexpr std::string_view kErrFenceUnsupported = "unsupported release fence; preserve retained data";
inline constexpr std::string_view kErrFenceIdentityNeeded = "release recovery requires an activated local identity";
inline constexpr std::string_view kErrFenceTooLarge = "release fence exceeds size limit";
inline constexpr std::string_view kErrFenceOtherRepository = "release fence differs from activated repository";
inline constexpr std::string_view kErrFenceOtherEvidence = "release fence differs from retained evidence";
inline constexpr std::string_view kErrFenceIdentity = "release fence identity differs";
inline constexpr std::string_view kErrFenceUnfinished = "release fence cannot clear an unfinished mutation";
inline constexpr std::string_view kErrRetirementUnconfirmed = "release retirement is not confirmed";
inline constexpr std::string_view kErrRetirementIntentDiffers = "release retirement intent differs";
inline constexpr std::string_view kErrBytesRemain = "retained bytes remain; do not clear recovery fence";
inline constexpr std::string_view kErrFenceReplaced = "release fence was replaced or is not an ordinary local file";
inline constexpr std::string_view kErrFenceContent = "release fence content changed";

struct AnchorReleaseFenceRecord {
  std::string Schema;
  AnchorReleaseRecord Record;
  friend bool operator==(const AnchorReleaseFenceRecord&, const AnchorReleaseFenceRecord&) = default;
};
struct AnchorReleaseFence {
  AnchorReleaseFenceRecord record;
  anchorguard::AnchorReleaseFileID file;
};

std::filesystem::path AnchorReleaseFencePath(const std::string& wc);
// Reads the fence record strictly from fd's start.
[[nodiscard]] base::Result<AnchorReleaseFenceRecord> ReadAnchorReleaseFenceFile(const base::Context& ctx, int fd);
// Writes the fence of a journal whose latest phase is "retained" and loads
// it back.
[[nodiscard]] base::Result<AnchorReleaseFence> PersistFence(winlayer::cloudfiles::Platform& platform,
                                                            const AnchorReleaseJournal& journal,
                                                            const base::Context& ctx);
struct LoadedFence {
  AnchorReleaseJournal journal;
  AnchorReleaseFence fence;
};
// The fence of expected.WC, proven to belong to expected's server,
// repository and URL and to the journal it names in store.
[[nodiscard]] base::Result<LoadedFence> LoadAnchorReleaseFence(winlayer::cloudfiles::Platform& platform,
                                                               const base::Context& ctx, const std::string& store,
                                                               const AnchorReleaseIdentity& expected);
// Deletes the fence once the transaction is retired.
[[nodiscard]] base::Status ClearFence(winlayer::cloudfiles::Platform& platform, const AnchorReleaseJournal& journal,
                                      const base::Context& ctx, const AnchorReleaseFence* fence);

// ---- preparation ----
const base::Error& ErrAnchorReleaseMetadataBusy();
inline constexpr std::string_view kErrNeedsInspection = "release needs explicit storage and metadata inspection";
inline constexpr std::string_view kErrNotCleanFull = "release source is not a clean full Tavrel file";
inline constexpr std::string_view kErrBytesChangedWhileRetaining = "release bytes changed while retaining";

// The helper's file-state of one anchor path.
using AnchorReleaseInspect =
    std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context&, const std::string& rel)>;

bool AnchorRetainedMetadataCompatible(int64_t size, const anchorbridge::cfapiAnswer& earlier,
                                      const anchorbridge::cfapiAnswer& later);
// A new transaction whose data.bin and 00.json are complete. A failure
// before 00.json removes the transaction's folder whatever it was: nothing
// refers to it, and a full disk must not fill further.
[[nodiscard]] base::Result<AnchorReleaseJournal> PrepareAnchorReleaseJournal(winlayer::cloudfiles::Platform& platform,
                                                                             const base::Context& ctx,
                                                                             const std::string& store,
                                                                             const AnchorReleaseInspect& inspect,
                                                                             const AnchorReleaseIdentity& identity);
// The same, leaving in pins the copy under its read lease, proven by the
// hash taken while it was written, and the source as the preparation held
// it, for a process guard taken next to keep.
[[nodiscard]] base::Result<AnchorReleaseJournal> PrepareAnchorReleaseJournal(
    winlayer::cloudfiles::Platform& platform, const base::Context& ctx, const std::string& store,
    const AnchorReleaseInspect& inspect, const AnchorReleaseIdentity& identity, AnchorReleasePins& pins);

// ---- seed recovery ----
inline constexpr std::string_view kErrRecoveryOperations =
    "release recovery needs explicit SVN and provider operations";
inline constexpr std::string_view kErrNotExcludeRequested =
    "release has not requested exclusion; preserve evidence without replay";
inline constexpr std::string_view kErrCopyChangedBeforeRecovery = "release copy changed before recovery";
inline constexpr std::string_view kErrSeedUnconfirmed = "release remote seed is not confirmed";
inline constexpr std::string_view kErrExclusionUnconfirmed =
    "release exclusion or repository identity is not confirmed; no destructive retry";
inline constexpr std::string_view kErrNotRecordedSeed = "release path is not the recorded remote seed";
inline constexpr std::string_view kErrPathChangedDuringObservation = "release path changed during observation";

struct AnchorReleaseRecoveryIO {
  client::Client* svn = nullptr;
  AnchorReleaseInspect inspect;
  std::function<base::Status(const base::Context&, const std::string& rel, int64_t size)> restore;
};

[[nodiscard]] base::Status CheckAnchorReleaseExclusion(const base::Context& ctx, const AnchorReleaseRecord& record,
                                                       client::Client& svn);
// True: the recorded seed is at the path; false: nothing is there; an
// error: something to preserve is there.
[[nodiscard]] base::Result<bool> ObserveAnchorReleaseSeed(winlayer::cloudfiles::Platform& platform,
                                                          const base::Context& ctx, const AnchorReleaseRecord& record,
                                                          const AnchorReleaseInspect& inspect);
// Brings a journal past its exclusion to a confirmed remote seed; true
// when confirmed (always, without an error).
[[nodiscard]] base::Result<bool> RecoverSeed(winlayer::cloudfiles::Platform& platform,
                                             const AnchorReleaseJournal& journal, const base::Context& ctx,
                                             const AnchorReleaseRecoveryIO& io);
// RecoverSeed within the process guard the calling thread holds.
[[nodiscard]] base::Result<bool> RecoverSeedHeld(winlayer::cloudfiles::Platform& platform,
                                                 const AnchorReleaseJournal& journal, const base::Context& ctx,
                                                 const AnchorReleaseRecoveryIO& io, AnchorReleaseJournal::Lock& guard);

// ---- retirement ----
struct AnchorReleaseRetirement {
  int64_t Version = 0;
  AnchorReleaseRecord Record;
  anchorguard::AnchorReleaseFileID Copy;
  friend bool operator==(const AnchorReleaseRetirement&, const AnchorReleaseRetirement&) = default;
};
inline constexpr char kBaseProof[] = "base-verified.json";
inline constexpr char kRetirementIntent[] = "04.json";
inline constexpr char kRetirementReceipt[] = "05.json";

[[nodiscard]] base::Result<AnchorReleaseRetirement> ReadAnchorReleaseRetirement(
    winlayer::cloudfiles::Platform& platform, const base::Context& ctx, const std::filesystem::path& file);
[[nodiscard]] base::Status RecordBaseProof(const AnchorReleaseJournal& journal, const base::Context& ctx,
                                           const AnchorReleaseRecord& record, anchorguard::AnchorReleaseFileID copy);
[[nodiscard]] base::Status VerifyAnchorReleaseRemote(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                                                     const AnchorReleaseRecord& record, client::Client* remote,
                                                     const std::string& store);
// Deletes the retained copy once the server's bytes are proven, or
// finishes a retirement that was cut off. Within a process guard the
// calling thread already holds, that hold is used.
[[nodiscard]] base::Status RetireCopy(winlayer::cloudfiles::Platform& platform, const AnchorReleaseJournal& journal,
                                      const base::Context& ctx, const AnchorReleaseRecoveryIO& io,
                                      client::Client* remote);

// ---- phase machine ----
inline constexpr std::string_view kErrOperationsUnavailable = "release operations unavailable";
inline constexpr std::string_view kErrHelperPath = "release helper needs an explicit canonical path";
inline constexpr std::string_view kErrBaseChanged = "release BASE or repository changed; preserve retained copy";
inline constexpr std::string_view kErrSourceReplaced = "release source was replaced";
inline constexpr std::string_view kErrSourceChanged = "release source changed";
inline constexpr std::string_view kErrCopyChanged = "release copy changed";
inline constexpr std::string_view kErrSourceChangedBeforePreparation =
    "retained Tavrel source changed before preparation";
inline constexpr std::string_view kErrPreparationUnconfirmed =
    "source preparation is not confirmed by Cloud Files metadata";
inline constexpr std::string_view kErrUnsupportedPhase = "unsupported release phase";
inline constexpr std::string_view kErrReserved = "release refuses a reserved file";
inline constexpr std::string_view kErrReservationsUnreadable = "release cannot read the file's reservations";

// The outside operations of one release.
struct AnchorReleaseIO {
  std::string helper;
  client::Client* svn = nullptr;
  AnchorReleaseInspect inspect;
  std::function<base::Status(const base::Context&, const std::string& rel, const std::string& usn, uint32_t volume,
                             uint64_t index, int64_t size, const std::string& sha256)>
      prepare;
  std::function<base::Status(const base::Context&, const std::string& rel, int64_t size)> restore;
  // Once the journal and its copy exist, before any effect.
  std::function<base::Status(const base::Context&, const AnchorReleaseJournal&)> retained;
  // The managed finish's note of the released file, before the fence goes.
  std::function<base::Status(const base::Context&, const AnchorReleaseRecord&)> remoteReceipt;
  bool retainBaseProof = false;
  // Where pinned files and placeholder states are read.
  winlayer::cloudfiles::Platform* platform = nullptr;

  AnchorReleaseRecoveryIO recovery() const { return {svn, inspect, restore}; }
};

[[nodiscard]] base::Status RequireAnchorReleaseHelper(const base::Context& ctx, const std::string& helper);
[[nodiscard]] base::Result<client::RetainedPathBinding> AnchorReleaseBinding(const AnchorReleaseRecord& record);
[[nodiscard]] base::Status CheckAnchorReleaseBase(const base::Context& ctx, client::Client& svn,
                                                  const AnchorReleaseIdentity& identity);
[[nodiscard]] base::Status CheckAnchorReleaseSource(winlayer::cloudfiles::Platform& platform, const base::Context& ctx,
                                                    bool placeholder_allowed, const AnchorReleaseRecord& record);
// Refuses a file that this working copy or the server holds a lock on,
// and a client that cannot say: the exclusion would refuse it only after
// the copy and the fence exist, leaving a release that can never finish.
[[nodiscard]] base::Status CheckAnchorReleaseUnreserved(const base::Context& ctx, client::Client& svn,
                                                        const AnchorReleaseIdentity& identity);

struct StartedRelease {
  std::optional<AnchorReleaseJournal> journal;  // set whenever it was created
  bool seed = false;
  std::optional<base::Error> error;
  // With the seed confirmed: the process guard the release took, its copy
  // still pinned as it was written and proven. Kept until the retirement on
  // the same thread, it stands for reading the copy again there.
  std::optional<AnchorReleaseJournal::Lock> hold;
};
// A new release from its admission to the confirmed seed.
StartedRelease StartAnchorRelease(const base::Context& ctx, const std::string& store,
                                  const AnchorReleaseIdentity& identity, const AnchorReleaseIO& io);
// Moves the journal as far as the state allows; true with the seed
// confirmed.
[[nodiscard]] base::Result<bool> AdvanceRelease(const AnchorReleaseJournal& journal, const base::Context& ctx,
                                                const AnchorReleaseIO& io);

// ---- the managed release of an anchor ----
inline constexpr std::string_view kErrManagedSeedUnconfirmed = "released remote seed is not confirmed";
inline constexpr std::string_view kErrRetiredSeedUnconfirmed = "retired release seed is not confirmed";
inline constexpr std::string_view kErrCompletedSeedChanged = "completed release seed changed";

[[nodiscard]] base::Status AdvanceManagedAnchorRelease(const base::Context& ctx, const AnchorReleaseJournal& journal,
                                                       client::Client* remote, const AnchorReleaseIO& io);
[[nodiscard]] base::Status FinishManagedAnchorRelease(const base::Context& ctx, const AnchorReleaseJournal& journal,
                                                      const AnchorReleaseFence* fence, client::Client* remote,
                                                      const AnchorReleaseIO& io);

}  // namespace tavrel::anchorrelease
