// seed.cpp: the exclusion check, the seed observation and the recovery
// that brings an excluded path back as its remote seed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorrelease {

namespace cf = winlayer::cloudfiles;

namespace {

// The Windows attribute bits the observation reports: directory and, for
// a placeholder of the filter, the reparse point it is there.
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrReparse = 0x400;

// The descriptor stays open beside the facts read from it. While it is open the kernel cannot give
// the inode number to another file, which is what lets a later comparison of volume and inode
// prove identity.
struct openedPath {
  base::UniqueFd fd;
  winlayer::FileStat st;
  uint32_t volume = 0;
};

// Opens the name without reading content. With O_PATH and O_NOFOLLOW a symbolic link in the last
// place is opened as the link itself, so its target is never mistaken for the path. Stat and
// volume come from the descriptor, so both describe the same object even if the name is replaced
// meanwhile.
base::Result<openedPath> OpenPath(const std::filesystem::path& path) {
  openedPath o;
  o.fd.Reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!o.fd) return base::Fail(base::ErrnoError("open", path.string(), errno));
  o.st = TAVREL_TRY(winlayer::StatFd(o.fd.get(), path.string()));
  o.volume = TAVREL_TRY(winlayer::VolumeSerialFd(o.fd.get(), path.string()));
  return o;
}

// Decides whether the helper's answer describes the recorded file as an unmodified remote
// placeholder. An identity that parses with revision 0 is accepted on its path alone; otherwise
// revision and size must match too. With revision 7 and size 12 recorded, an identity of revision
// 7 and size 12 passes, while revision 8 fails.
bool SeedAnswer(const anchorbridge::cfapiAnswer& a, const AnchorReleaseRecord& r) {
  if (!a.ok || !a.placeholder || a.local || !a.in_sync || !a.size || *a.size != r.Size) return false;
  // An empty file has no content left to fetch, so partial is demanded only for a non-zero size.
  if (r.Size != 0 && !a.partial) return false;
  if (!PositiveDecimal(a.usn)) return false;
  const anchortree::ParsedAnchorIdentity p = anchortree::ParseAnchorRemoteIdentity(a.identity);
  if (p.path != r.Identity.Rel) return false;
  return p.revision == 0 || (p.ok && p.revision == r.Identity.Revision && p.size == r.Size);
}

}  // namespace

// Succeeds only if the client reports the path excluded and idle, with the working copy, URL,
// repository UUID and revision of the record. A mismatch is reported ahead of a cancelled context.
base::Status CheckAnchorReleaseExclusion(const base::Context& ctx, const AnchorReleaseRecord& record,
                                         client::Client& svn) {
  const client::PathExclusion ex = TAVREL_TRY(svn.InspectPathExclusion(ctx, record.Identity.WC, record.Identity.Rel));
  const std::string url = TAVREL_TRY(AnchorReleaseURL(record));
  if (ex.Excluded && ex.Idle && ex.Path == record.Identity.Rel && ex.WC == record.Identity.WC && ex.URL == url &&
      ex.RepositoryUUID == record.Identity.RepoUUID && ex.Revision == record.Identity.Revision) {
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return base::Ok();
  }
  return base::Fail(std::string(kErrExclusionUnconfirmed));
}

// Has three outcomes: true when the recorded seed is there, false when nothing is there but its
// folder stands, and an error for everything else. RecoverHeld takes false as leave to restore, so
// an uncertain state must never come back as false.
base::Result<bool> ObserveAnchorReleaseSeed(cf::Platform& platform, const base::Context& ctx,
                                            const AnchorReleaseRecord& record, const AnchorReleaseInspect& inspect) {
  const std::filesystem::path path = AnchorReleaseSourcePath(record.Identity);
  auto first = OpenPath(path);
  if (!first) {
    if (!base::IsNotExist(first.error())) return base::Fail(first.error());
    // Linux answers a missing folder on the way as it answers a missing
    // file; only a path whose folder stands is absent, for a restore to
    // fill.
    auto folder = OpenPath(path.parent_path());
    if (!folder) return base::Fail(base::Errorf("release path's folder is missing: %w", folder.error()));
    if (folder->st.kind != winlayer::FileStat::Kind::kDirectory) {
      return base::Fail("release path's folder is not a directory");
    }
    return false;
  }
  const bool directory = first->st.kind == winlayer::FileStat::Kind::kDirectory;
  const bool placeholder = cloudfiles::IsPlaceholder(platform, path.string());
  const uint32_t attributes = (directory ? kAttrDirectory : 0) | (placeholder ? kAttrReparse : 0);
  // Whatever occupies the path is refused unless a restore was already requested. A plain file
  // gets past this test only when the recorded size is 0; a plain file of 12 bytes against a
  // recorded 12 is still treated as local work.
  if (directory || (!placeholder && record.Size != 0) || first->st.nlink != 1 || first->st.size != record.Size ||
      record.Phase != kPhaseRestoreRequested) {
    return base::Fail(
        base::Errorf("release path is occupied; preserve local work (attributes=%x links=%d size=%d phase=%s)",
                     attributes, static_cast<int64_t>(first->st.nlink), first->st.size, record.Phase));
  }
  const anchorbridge::cfapiAnswer answer = TAVREL_TRY(inspect(ctx, record.Identity.Rel));
  if (!SeedAnswer(answer, record)) return base::Fail(std::string(kErrNotRecordedSeed));
  // The inspection goes by name, so the name is opened again afterwards. The first descriptor is
  // still held, so an equal volume and inode mean the same file stood there before and after.
  auto second = OpenPath(path);
  if (!second) return base::Fail(second.error());
  if (second->volume != first->volume || second->st.inode != first->st.inode) {
    return base::Fail(std::string(kErrPathChangedDuringObservation));
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return true;
}

namespace {

// Steps 6 to 9 of a recovery with the guard and the copy held.
base::Result<bool> RecoverHeld(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                               const AnchorReleaseRecoveryIO& io, AnchorReleaseRecord r) {
  TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, r, *io.svn));
  // In the exclude-requested phase an existing file fails here, so the restore request below is
  // written only for an absent path.
  bool seen = TAVREL_TRY(ObserveAnchorReleaseSeed(platform, ctx, r, io.inspect));
  if (!seen) {
    if (r.Phase == kPhaseExcludeRequested) {
      // The journal learns of the restore before it starts. A recovery interrupted afterwards then
      // finds the restore-requested phase, in which a seed already in place is accepted.
      TAVREL_TRY(journal.Request(platform, ctx, kPhaseRestoreRequested));
      runtime::KillPoint(runtime::kKillReleaseRestoreRequested);
      // The observation tests the phase of this local copy; left at the old phase, it would refuse
      // the very file the restore creates.
      r.Phase = std::string(kPhaseRestoreRequested);
    }
    TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, r, *io.svn));
    seen = TAVREL_TRY(ObserveAnchorReleaseSeed(platform, ctx, r, io.inspect));
  }
  if (!seen) {
    // The restore's own status does not decide the outcome: a seed observed afterwards counts even
    // if the call reported an error, and a success without a seed fails.
    const base::Status restored = io.restore(ctx, r.Identity.Rel, r.Size);
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    auto observed = ObserveAnchorReleaseSeed(platform, ctx, r, io.inspect);
    if (!observed || !*observed) {
      std::vector<base::Error> errors;
      if (!restored) errors.push_back(restored.error());
      if (!observed) errors.push_back(observed.error());
      errors.push_back(base::Error::New(std::string(kErrSeedUnconfirmed)));
      return base::Fail(errors.size() == 1 ? errors[0] : base::Join(std::move(errors)));
    }
  }
  // The restore may have disturbed the exclusion, so it is confirmed once more before success is
  // reported.
  if (auto st = CheckAnchorReleaseExclusion(ctx, r, *io.svn); !st) {
    return base::Fail(base::Errorf("inspect restored exclusion: %w", st.error()));
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return true;
}

}  // namespace

base::Result<bool> RecoverSeed(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                               const AnchorReleaseRecoveryIO& io) {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  TAVREL_TRY(journal.Validate());
  if (io.svn == nullptr || !io.inspect || !io.restore) return base::Fail(std::string(kErrRecoveryOperations));
  // The lock lives until the held recovery returns, covering every journal and path step.
  AnchorReleaseJournal::Lock guard = TAVREL_TRY(journal.LockRelease(platform));
  return RecoverSeedHeld(platform, journal, ctx, io, guard);
}

// Entry for a caller that already holds the release lock. It repeats the argument checks because
// it can be reached without RecoverSeed.
base::Result<bool> RecoverSeedHeld(cf::Platform& platform, const AnchorReleaseJournal& journal,
                                   const base::Context& ctx, const AnchorReleaseRecoveryIO& io,
                                   AnchorReleaseJournal::Lock& guard) {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  if (io.svn == nullptr || !io.inspect || !io.restore) return base::Fail(std::string(kErrRecoveryOperations));
  // The inspection reads the copy in full unless the hold has it pinned,
  // and leaves it pinned for the hold; each later request of the hold
  // checks the pin.
  const AnchorReleaseRecord r = TAVREL_TRY(journal.Inspect(platform, ctx));
  if (r.Phase != kPhaseExcludeRequested && r.Phase != kPhaseRestoreRequested) {
    return base::Fail(std::string(kErrNotExcludeRequested));
  }
  // Read only after the inspection, which is what leaves the copy pinned.
  AnchorReleasePins* pins = guard.pins();
  if (pins == nullptr || !pins->copy) return base::Fail(std::string(kErrCopyChangedBeforeRecovery));
  TAVREL_TRY(pins->copy->Holds(journal.copy(), r.Size, r.SHA256, kErrCopyChangedBeforeRecovery));
  return RecoverHeld(platform, journal, ctx, io, r);
}

}  // namespace tavrel::anchorrelease
