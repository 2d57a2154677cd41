// fence.cpp: the mark in the working copy that a release is under way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/commit/errors.hpp"

namespace tavrel::anchorrelease {

namespace fs = std::filesystem;
namespace json = base::json;
namespace cf = winlayer::cloudfiles;

namespace {

// Keeps one JSON file under the working copy's .tavrel/state that repeats a release journal's
// retained record. PersistFence writes it while the journal still stands at the retained phase,
// then reads it back through LoadAnchorReleaseFence, which also captures the file's identity on
// disk. LoadAnchorReleaseFence rebuilds the journal from the fence's own record and requires the
// two to agree. ClearFence deletes the file only after the journal has reached
// kPhaseRestoreRequested, the retirement receipt and intent match, and the retained copy is gone.
fs::path StateDir(const std::string& wc) { return fs::path(wc) / ".tavrel" / "state"; }

// A receipt that could not be read keeps its own error in front of the verdict; one that was read
// but does not match yields the verdict text alone.
base::Error JoinAfter(const base::Result<AnchorReleaseRetirement>& read, std::string_view text) {
  if (read) return base::Error::New(std::string(text));
  return base::Join({read.error(), base::Error::New(std::string(text))});
}

}  // namespace

fs::path AnchorReleaseFencePath(const std::string& wc) { return StateDir(wc) / commit::kFileReleaseJournal; }

base::Result<AnchorReleaseFenceRecord> ReadAnchorReleaseFenceFile(const base::Context& ctx, int fd) {
  const std::string bytes = TAVREL_TRY(ReadReleaseBytes(fd, kRecordLimit));
  const json::Value v = TAVREL_TRY(DecodeReleaseValue(bytes, kErrFenceTrailing));
  json::ObjectReader r(v, "release fence");
  AnchorReleaseFenceRecord fence;
  fence.Schema = TAVREL_TRY(r.OptionalString("Schema")).value_or("");
  if (const json::Value* rec = TAVREL_TRY(r.OptionalObject("Record"))) {
    fence.Record = TAVREL_TRY(AnchorReleaseRecordFromJSON(*rec));
  }
  TAVREL_TRY(r.Finish(true));
  // A missing Schema reads as an empty string and is refused here like a wrong one. Only the
  // retained phase is accepted, whatever phase the journal has reached since.
  if (fence.Schema != kFenceSchema || fence.Record.Phase != kPhaseRetained || fence.Record.Version != 2) {
    return base::Fail(std::string(kErrFenceUnsupported));
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return fence;
}

// Nothing here removes the file again, so a failure after the write leaves the fence in place.
base::Result<AnchorReleaseFence> PersistFence(cf::Platform& platform, const AnchorReleaseJournal& journal,
                                              const base::Context& ctx) {
  // Inspect, unlike InspectRecords, also proves the retained copy's bytes, so no fence is written
  // for a copy that does not match its record.
  const AnchorReleaseRecord last = TAVREL_TRY(journal.Inspect(platform, ctx));
  if (last.Phase != kPhaseRetained) return base::Fail(std::string(kErrFenceBeforeEffect));
  const std::string wc = journal.identity().WC;
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, StateDir(wc).string(), wc));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  const json::Value value{{"Schema", kFenceSchema}, {"Record", AnchorReleaseRecordJSON(last)}};
  TAVREL_TRY(
      anchorguard::WriteAnchorReleaseJSONFileLimit(StateDir(wc), commit::kFileReleaseJournal, value, kRecordLimit));
  // Loading it back compares the written fence with the journal and yields the file ID that
  // ClearFence later checks.
  LoadedFence loaded = TAVREL_TRY(LoadAnchorReleaseFence(platform, ctx, journal.store(), journal.identity()));
  return std::move(loaded.fence);
}

// Only WC, ServerID, RepoID and RepoURL of expected are compared. The rest of the identity comes
// from the fence, so a caller who knows just the repository can find the release.
base::Result<LoadedFence> LoadAnchorReleaseFence(cf::Platform& platform, const base::Context& ctx,
                                                 const std::string& store, const AnchorReleaseIdentity& expected) {
  const std::string& wc = expected.WC;
  // The path must already be absolute and normal: "/a/./b" normalizes to "/a/b" and is refused.
  if (wc.empty() || wc[0] != '/' || fs::path(wc).lexically_normal().string() != wc || expected.ServerID.empty() ||
      expected.RepoID.empty() || expected.RepoURL.empty()) {
    return base::Fail(std::string(kErrFenceIdentityNeeded));
  }
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, StateDir(wc).string(), wc));
  anchorguard::AnchorReleasePinnedFile pin =
      TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, AnchorReleaseFencePath(wc), false));
  if (pin.info().stat.size > kRecordLimit) return base::Fail(std::string(kErrFenceTooLarge));
  AnchorReleaseFenceRecord record = TAVREL_TRY(ReadAnchorReleaseFenceFile(ctx, pin.fd()));
  const AnchorReleaseIdentity& got = record.Record.Identity;
  if (got.WC != wc || got.ServerID != expected.ServerID || got.RepoID != expected.RepoID ||
      got.RepoURL != expected.RepoURL) {
    return base::Fail(std::string(kErrFenceOtherRepository));
  }
  AnchorReleaseJournal journal(store, got, record.Record.ID);
  // The retained copy is not read here, so the fence still loads once that copy has been removed.
  AnchorReleaseRecord last = TAVREL_TRY(journal.InspectRecords(platform, ctx));
  // The journal may have moved on since the fence was written. Its records differ only in Phase,
  // so setting that back, say from prepare_requested to retained, makes the two comparable.
  last.Phase = std::string(kPhaseRetained);
  if (last != record.Record) return base::Fail(std::string(kErrFenceOtherEvidence));
  return LoadedFence{std::move(journal), AnchorReleaseFence{std::move(record), pin.info().ID()}};
}

// Every check comes before the delete, so a refusal leaves the fence where it is.
base::Status ClearFence(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                        const AnchorReleaseFence* fence) {
  if (fence == nullptr || fence->record.Record.ID != journal.id() ||
      fence->record.Record.Identity != journal.identity()) {
    return base::Fail(std::string(kErrFenceIdentity));
  }
  const std::string wc = journal.identity().WC;
  anchorguard::AnchorReleaseGuards guard =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, StateDir(wc).string(), wc));
  const AnchorReleaseRecord last = TAVREL_TRY(journal.InspectRecords(platform, ctx));
  if (last.Phase != kPhaseRestoreRequested) return base::Fail(std::string(kErrFenceUnfinished));
  auto receipt = ReadAnchorReleaseRetirement(platform, ctx, journal.dir() / kRetirementReceipt);
  if (!receipt || receipt->Version != 1 || receipt->Record != last || receipt->Copy.Index == 0) {
    return base::Fail(JoinAfter(receipt, kErrRetirementUnconfirmed));
  }
  auto intent = ReadAnchorReleaseRetirement(platform, ctx, journal.dir() / kRetirementIntent);
  if (!intent || *intent != *receipt) return base::Fail(JoinAfter(intent, kErrRetirementIntentDiffers));
  // Only a definite "not found" counts as gone: a copy that is still there, or a stat that fails
  // for another reason, refuses the clearing.
  auto copy = winlayer::StatNoFollow(journal.copy());
  if (copy || !base::IsNotExist(copy.error())) return base::Fail(std::string(kErrBytesRemain));

  // Sharing only deletion: while this handle is open no other can open or
  // change the fence, and an open held elsewhere makes this one fail. The
  // filter deletes by name and checks the share modes of every open handle,
  // this one's included, so it must let the delete through.
  const std::string path = AnchorReleaseFencePath(wc).string();
  std::unique_ptr<cf::ProtectedHandle> held;
  if (cf::HRESULT hr = platform.OpenFileShared(path, cf::kAccessRead | cf::kAccessDelete, cf::kFileShareDelete, &held);
      hr != cf::kS_OK) {
    // The low 16 bits of such an HRESULT hold the Win32 code: 0x80070005 gives 5.
    return base::Fail(base::ErrnoError("open", path, cf::ErrnoFromWin32(hr & 0xFFFFu)));
  }
  auto st = winlayer::StatFd(held->fd(), path);
  auto volume = winlayer::VolumeSerialFd(held->fd(), path);
  // The opened file must be the one that was loaded, by volume and inode, and must have no second
  // name that would outlive the delete.
  if (!st || !volume || st->kind != winlayer::FileStat::Kind::kRegular || st->nlink != 1 || st->size > kRecordLimit ||
      anchorguard::AnchorReleaseFileID{*volume, st->inode} != fence->file) {
    return base::Fail(std::string(kErrFenceReplaced));
  }
  // The file ID would not show a rewrite in place, so the content is read again through the held
  // handle.
  auto content = ReadAnchorReleaseFenceFile(ctx, held->fd());
  if (!content || *content != fence->record) {
    if (!content) return base::Fail(base::Join({content.error(), base::Error::New(std::string(kErrFenceContent))}));
    return base::Fail(std::string(kErrFenceContent));
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  if (cf::HRESULT hr = cf::DeleteByHandle(held->fd(), path); hr != cf::kS_OK) {
    return base::Fail(base::ErrnoError("delete", path, cf::ErrnoFromWin32(hr & 0xFFFFu)));
  }
  return base::Ok();
}

}  // namespace tavrel::anchorrelease
