// retire.cpp: the retirement of a release's retained copy once the
// server's bytes are proven, and its evidence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorrelease {

namespace fs = std::filesystem;
namespace json = base::json;
namespace cf = winlayer::cloudfiles;

namespace {

// One shape serves the BASE receipt, the intent and the receipt of retirement.
// ReadAnchorReleaseRetirement looks up these same keys and leaves a field at its default when its
// key is absent, so both sides must change together.
json::Value RetirementJSON(const AnchorReleaseRetirement& r) {
  return json::Value{{"Version", r.Version},
                     {"Record", AnchorReleaseRecordJSON(r.Record)},
                     {"Copy", anchorguard::AnchorReleaseFileIDJSON(r.Copy)}};
}

base::Status WriteRetirement(const AnchorReleaseJournal& journal, const char* name, const AnchorReleaseRetirement& r) {
  return anchorguard::WriteAnchorReleaseJSONFileLimit(journal.dir(), name, RetirementJSON(r), kRecordLimit);
}

// For an observation that failed or came back false. A false one yields just the text; a failed
// one keeps its own error in front of it.
base::Error Joined(const base::Result<bool>& observed, std::string_view text) {
  if (observed) return base::Error::New(std::string(text));
  return base::Join({observed.error(), base::Error::New(std::string(text))});
}

// The proof that the server holds the bytes: the bound BASE receipt, or a
// download at the recorded revision.
base::Status ProveRemote(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                         const AnchorReleaseRecord& r, anchorguard::AnchorReleaseFileID copy, client::Client* remote) {
  // Only a missing receipt leads to the download. One that exists but cannot be read stops the
  // retirement, so damaged evidence is not passed over.
  auto proof = ReadAnchorReleaseRetirement(platform, ctx, journal.dir() / kBaseProof);
  if (!proof) {
    if (!base::IsNotExist(proof.error())) return base::Fail(proof.error());
    return VerifyAnchorReleaseRemote(platform, ctx, r, remote, journal.store());
  }
  // The receipt was written while the journal stood at exclude-requested, but r has since moved to
  // restore-requested. Setting the phase back on a copy lets the whole record be compared, so a
  // difference in any other field still refuses.
  AnchorReleaseRecord excluded = r;
  excluded.Phase = std::string(kPhaseExcludeRequested);
  // Version 2 marks a BASE receipt, while intents carry 1, so neither file can stand in for the
  // other. The copy's identity must match too: a receipt for another file proves nothing about
  // this one.
  if (r.Phase != kPhaseRestoreRequested || proof->Version != 2 || proof->Record != excluded || proof->Copy != copy ||
      copy.Index == 0) {
    return base::Fail("bound BASE receipt differs; preserve retained copy");
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return base::Ok();
}

// The server may have moved on but not back: with 40 recorded, an answer of 45 passes and 39 is
// refused.
base::Status RemoteIdentity(const base::Context& ctx, client::Client& remote, const std::string& url,
                            const AnchorReleaseRecord& r) {
  const client::RetainedRemoteIdentity id = TAVREL_TRY(remote.InspectRetainedRemote(ctx, url));
  if (id.URL != url || id.Kind != "file" || id.RepositoryUUID != r.Identity.RepoUUID ||
      id.Revision < r.Identity.Revision) {
    return base::Fail("retirement remote identity differs");
  }
  return base::Ok();
}

// Steps 6 to 15 of a retirement with the guard held.
base::Status RetireHeld(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                        const AnchorReleaseRecoveryIO& io, client::Client* remote, const AnchorReleaseRecord& r,
                        const std::optional<AnchorReleaseRetirement>& intent) {
  // A missing copy is accepted only with an intent on disk. That is the state left by a stop
  // between the unlink and the receipt, so writing the receipt from the intent completes the work.
  // Without an intent the absence is an error.
  auto admission = anchorguard::OpenAnchorReleaseFile(platform, journal.copy(), false);
  if (!admission) {
    if (intent && base::IsNotExist(admission.error())) {
      if (ctx.IsDone()) return base::Fail(ctx.Err().error());
      return WriteRetirement(journal, kRetirementReceipt, *intent);
    }
    return base::Fail(admission.error());
  }
  const anchorguard::AnchorReleaseFileID admitted = admission->info().ID();
  TAVREL_TRY(admission->Close());
  // Linux deletes by name: the copy is held by a fresh descriptor whose
  // identity is the admission's, and the name is removed only while it
  // still names that file.
  const std::string path = journal.copy().string();
  // O_NOFOLLOW refuses a symbolic link at the copy's name. Keeping the descriptor open to the end
  // also keeps the inode in use, so its number cannot pass to a new file before the last
  // comparison ahead of the unlink.
  base::UniqueFd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return base::Fail(base::ErrnoError("open", path, errno));
  const winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(held.get(), path));
  const uint32_t volume = TAVREL_TRY(winlayer::VolumeSerialFd(held.get(), path));
  const anchorguard::AnchorReleaseFileID now{volume, st.inode};
  // A second hard link is refused because removing this one name would leave the bytes reachable
  // under the other.
  if (now != admitted || st.nlink != 1 || st.kind != winlayer::FileStat::Kind::kRegular) {
    return base::Fail("retirement copy changed");
  }
  // A resumed retirement may delete only the file its intent named; another file with equal bytes
  // is still refused.
  if (intent && intent->Copy != now) return base::Fail("retirement refuses a replacement copy");
  // The same file pinned since its bytes were proven needs no second
  // reading; any other is read in full.
  const AnchorReleasePins* pins = HeldAnchorReleasePins(journal.dir());
  // The conditions run from cheap to costly, and failing any of them leads to the full hash, not
  // to a refusal.
  if (pins == nullptr || !pins->copy || pins->copy->file.info().ID() != now ||
      !pins->copy->Holds(journal.copy(), r.Size, r.SHA256, "retirement copy bytes differ")) {
    const std::string hex = TAVREL_TRY(
        anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(held.get()), nullptr, r.Size));
    if (hex != r.SHA256) return base::Fail("retirement copy bytes differ");
  }
  // Exclusion, seed and server bytes are all settled before the intent is written, so an intent on
  // disk means that these checks passed once for this copy.
  TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, r, *io.svn));
  auto seen = ObserveAnchorReleaseSeed(platform, ctx, r, io.inspect);
  if (!seen || !*seen) return base::Fail(Joined(seen, "retirement remote seed unconfirmed"));
  TAVREL_TRY(ProveRemote(platform, journal, ctx, r, now, remote));
  // A resumed run carries the stored intent forward unchanged, because RetireCopy later demands
  // that receipt and intent be equal.
  const AnchorReleaseRetirement written = intent ? *intent : AnchorReleaseRetirement{1, r, now};
  if (!intent) {
    // The intent has to precede the unlink. If the copy vanished first and the process stopped,
    // the next run would find no copy and no intent, and would fail at the admission.
    TAVREL_TRY(WriteRetirement(journal, kRetirementIntent, written));
    runtime::KillPoint(runtime::kKillReleaseRetirementIntent);
  }
  // Proving the remote may have taken a whole download, so the exclusion and the seed are checked
  // again right before the delete.
  TAVREL_TRY(CheckAnchorReleaseExclusion(ctx, r, *io.svn));
  seen = ObserveAnchorReleaseSeed(platform, ctx, r, io.inspect);
  if (!seen || !*seen) return base::Fail(Joined(seen, "retirement remote seed changed"));
  // The last point where cancellation is honoured here. Once the name is gone, the code goes on to
  // the receipt.
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  // The unlink acts on the name, not on the descriptor, so the name is looked up once more and
  // must still lead to the held inode.
  const winlayer::FileStat again = TAVREL_TRY(winlayer::StatNoFollow(path));
  if (again.inode != now.Index || again.nlink != 1) return base::Fail("retirement copy changed");
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("delete", path, errno));
  // Syncing the folder asks for the removed name to reach the disk ahead of the receipt that
  // reports it.
  const int dirfd = ::open(journal.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  runtime::KillPoint(runtime::kKillReleaseCopyRemoved);
  return WriteRetirement(journal, kRetirementReceipt, written);
}

}  // namespace

base::Result<AnchorReleaseRetirement> ReadAnchorReleaseRetirement(cf::Platform& platform, const base::Context& ctx,
                                                                  const fs::path& file) {
  anchorguard::AnchorReleasePinnedFile pin = TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, file, false));
  // The limit is applied to the reported size before reading, then to the bytes actually read.
  if (pin.info().stat.size > kRecordLimit) return base::Fail("retirement evidence too large");
  const std::string bytes = TAVREL_TRY(ReadReleaseBytes(pin.fd(), kRecordLimit));
  if (static_cast<int64_t>(bytes.size()) > kRecordLimit) return base::Fail("retirement evidence too large");
  const json::Value v = TAVREL_TRY(DecodeReleaseValue(bytes, "retirement evidence has trailing data"));
  json::ObjectReader r(v, "retirement evidence");
  AnchorReleaseRetirement out;
  // An absent Version becomes 0, which matches neither the 1 nor the 2 that the callers require.
  out.Version = TAVREL_TRY(r.OptionalInt("Version")).value_or(0);
  if (const json::Value* rec = TAVREL_TRY(r.OptionalObject("Record"))) {
    out.Record = TAVREL_TRY(AnchorReleaseRecordFromJSON(*rec));
  }
  if (const json::Value* copy = TAVREL_TRY(r.OptionalObject("Copy"))) {
    out.Copy = TAVREL_TRY(anchorguard::AnchorReleaseFileIDFromJSON(*copy));
  }
  TAVREL_TRY(r.Finish(true));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return out;
}

base::Status RecordBaseProof(const AnchorReleaseJournal& journal, const base::Context& ctx,
                             const AnchorReleaseRecord& record, anchorguard::AnchorReleaseFileID copy) {
  // The receipt is bound to this journal's ID and identity and to the exclude-requested phase,
  // which ProveRemote rebuilds when it compares. A zero file index is refused here as it is there.
  if (record.Phase != kPhaseExcludeRequested || record.ID != journal.id() || record.Identity != journal.identity() ||
      copy.Index == 0) {
    return base::Fail("invalid bound BASE receipt");
  }
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return WriteRetirement(journal, kBaseProof, {2, record, copy});
}

// Downloads the file into a fresh private folder under the store and compares size and hash with
// the record. The remote identity is checked before and after, so a repository that changes during
// the transfer is noticed.
base::Status VerifyAnchorReleaseRemote(cf::Platform& platform, const base::Context& ctx,
                                       const AnchorReleaseRecord& record, client::Client* remote,
                                       const std::string& store) {
  if (remote == nullptr) return base::Fail("retirement requires independent remote bytes");
  const std::string url = TAVREL_TRY(AnchorReleaseURL(record));
  TAVREL_TRY(RemoteIdentity(ctx, *remote, url, record));
  const fs::path folder = fs::path(store) / (".remote-proof-" + base::Uuid::NewRandom().String());
  if (::mkdir(folder.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", folder.string(), errno));
  const fs::path file = folder / "remote.bin";
  // Inside a lambda, each early return still reaches the cleanup below, and the folder guard and
  // the file pin are released before the removal starts.
  const auto proof = [&]() -> base::Status {
    anchorguard::AnchorReleaseGuards guard =
        TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, folder.string(), ""));
    // The fetch names the recorded revision, not the newest: if 40 was recorded and the file
    // changed in 45, the bytes of 40 are still what gets compared.
    const int64_t got = TAVREL_TRY(remote->HistoryFetchFile(ctx, url, record.Identity.Revision, file.string()));
    if (got != record.Size) return base::Fail("retirement remote size differs");
    anchorguard::AnchorReleasePinnedFile pin = TAVREL_TRY(anchorguard::OpenAnchorReleaseFile(platform, file, false));
    const std::string hex = TAVREL_TRY(
        anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(pin.fd()), nullptr, record.Size));
    if (hex != record.SHA256) return base::Fail("retirement remote bytes differ");
    return RemoteIdentity(ctx, *remote, url, record);
  }();
  // Removal errors go into ec and do not alter the verdict; a file that was never downloaded is no
  // error either.
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(folder, ec);
  return proof;
}

// The evidence on disk decides the course. With neither 04.json nor 05.json the whole retirement
// runs; with 04.json alone it resumes; with both it only confirms that they agree and that the
// copy is gone, so a repeated call succeeds without deleting again.
base::Status RetireCopy(cf::Platform& platform, const AnchorReleaseJournal& journal, const base::Context& ctx,
                        const AnchorReleaseRecoveryIO& io, client::Client* remote) {
  if (io.svn == nullptr || !io.inspect) return base::Fail("retirement needs current SVN and provider");
  std::optional<AnchorReleaseJournal::Lock> guard;
  // Pins already held for this journal mean that the guard is in place. Otherwise it is taken here
  // and kept until return, covering both the reading of the evidence and the delete.
  if (HeldAnchorReleasePins(journal.dir()) == nullptr) guard = TAVREL_TRY(journal.LockRelease(platform));
  const AnchorReleaseRecord r = TAVREL_TRY(journal.InspectRecords(platform, ctx));
  if (r.Phase != kPhaseRestoreRequested) return base::Fail("retirement requires a restored release");
  std::optional<AnchorReleaseRetirement> intent;
  // An intent counts only if its record equals the journal's present one in full; a missing file
  // means that no delete was begun.
  if (auto read = ReadAnchorReleaseRetirement(platform, ctx, journal.dir() / kRetirementIntent); read) {
    if (read->Version != 1 || read->Record != r || read->Copy.Index == 0)
      return base::Fail("retirement evidence differs");
    intent = std::move(*read);
  } else if (!base::IsNotExist(read.error())) {
    return base::Fail(read.error());
  }
  if (auto receipt = ReadAnchorReleaseRetirement(platform, ctx, journal.dir() / kRetirementReceipt); receipt) {
    if (!intent || *receipt != *intent) return base::Fail("retirement receipt differs");
    // The lookup does not follow links, so even a dangling link at the copy's name counts as an
    // unexpected copy. Only a clear "not found" is accepted; other errors refuse.
    auto copy = winlayer::StatNoFollow(journal.copy());
    if (copy || !base::IsNotExist(copy.error())) return base::Fail("completed retirement has an unexpected copy");
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    return base::Ok();
  } else if (!base::IsNotExist(receipt.error())) {
    return base::Fail(receipt.error());
  }
  return RetireHeld(platform, journal, ctx, io, remote, r, intent);
}

}  // namespace tavrel::anchorrelease
