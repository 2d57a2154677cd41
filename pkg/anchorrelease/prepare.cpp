// prepare.cpp: a new release transaction with its retained copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/evidence.hpp"
#include "pkg/anchorrelease/detail.hpp"
#include "pkg/anchorrelease/release.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::anchorrelease {

namespace fs = std::filesystem;
namespace cf = winlayer::cloudfiles;
using anchorbridge::cfapiAnswer;

// Prepares a release transaction: the source is inspected, pinned and inspected again, its bytes
// are copied and hashed into a new journal folder, the copy is pinned, and only then is record 0
// written. Each inspection is compared with an earlier one, so a source whose metadata moves
// during the work is noticed before anything refers to the folder. The pinned source descriptor is
// shared by the copy and a possible second hash, so both rewind it first. Conditions that may
// settle by themselves are reported through the error below; other failures keep their own errors.
// A failure after the folder is made removes it again.
const base::Error& ErrAnchorReleaseMetadataBusy() {
  static const base::Error e = base::Error::New("release metadata is settling before any effect");
  return e;
}

namespace {

// Leaves in_sync out on purpose: the first inspection reports an unsynced source as busy, but one
// that fails here as not clean and full. Requiring a positive decimal USN is also what lets the
// compatibility check dereference PositiveDecimal without testing it.
bool CleanFull(const cfapiAnswer& a) {
  return a.ok && a.placeholder && a.local && !a.partial && PositiveDecimal(a.usn);
}

base::Error Busy(std::string_view what) { return base::Errorf("%w: %s", ErrAnchorReleaseMetadataBusy(), what); }

// The WC root's binding through a descriptor held for the whole
// preparation.
struct heldRoot {
  base::UniqueFd fd;
  anchorguard::AnchorReleaseFileID id;
};
// Volume serial and inode are both read through the one descriptor, so they describe the same
// directory even if the path is renamed between the two calls. A symlink as the last component is
// refused.
base::Result<heldRoot> HoldRoot(const std::string& wc) {
  heldRoot h;
  h.fd.Reset(::open(wc.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!h.fd) return base::Fail(base::ErrnoError("open", wc, errno));
  const winlayer::FileStat st = TAVREL_TRY(winlayer::StatFd(h.fd.get(), wc));
  h.id = {TAVREL_TRY(winlayer::VolumeSerialFd(h.fd.get(), wc)), st.inode};
  return h;
}

// Copies the pinned file into a new data.bin while hashing it; the copy
// is flushed and closed on every path.
base::Result<std::string> RetainCopy(const base::Context& ctx, int source, const fs::path& copy, int64_t size,
                                     winlayer::FileStat& written) {
  // O_EXCL makes an existing data.bin an error, so the hash can only describe bytes written by
  // this call.
  base::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::Fail(base::ErrnoError("create", copy.string(), errno));
  if (::lseek(source, 0, SEEK_SET) != 0) return base::Fail(base::ErrnoError("seek", errno));
  const anchorguard::AnchorReleaseSink sink = anchorguard::AnchorReleaseFdSink(out.get());
  // Hashing and writing share one pass: the digest covers the same bytes that go to the sink, with
  // no second read of the source.
  auto hex = anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(source), &sink, size);
  std::vector<base::Error> errors;
  // The first failing step ends the chain, so fsync and stat run only after a complete copy. The
  // stat comes after the last write because PinWrittenCopy later compares its times and size
  // exactly.
  if (!hex) {
    errors.push_back(hex.error());
  } else if (::fsync(out.get()) != 0) {
    errors.push_back(base::ErrnoError("fsync", copy.string(), errno));
  } else if (auto st = winlayer::StatFd(out.get(), copy.string()); !st) {
    errors.push_back(st.error());
  } else {
    written = *st;
  }
  // Release gives up ownership first, so the descriptor is not closed twice. The close has to
  // happen before the copy is pinned: a read lease is refused while a writer is open. A close
  // error is joined to an earlier one instead of hiding it.
  if (::close(out.Release()) != 0) errors.push_back(base::ErrnoError("close", copy.string(), errno));
  if (errors.size() == 1) return base::Fail(errors[0]);
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return hex;
}

// Inspections 3 and 4: the metadata must not have moved while the bytes
// were copied, or the bytes are proven again.
base::Result<cfapiAnswer> SettleAfterCopy(const base::Context& ctx, const AnchorReleaseInspect& inspect,
                                          const std::string& rel, int source, int64_t size, const std::string& hex,
                                          const cfapiAnswer& accepted) {
  auto third = inspect(ctx, rel);
  if (!third) return base::Fail(base::Errorf("inspect retained release source: %w", third.error()));
  if (!AnchorRetainedMetadataCompatible(size, accepted, *third)) return base::Fail(Busy("while retaining bytes"));
  // An unchanged USN ends the check without reading the bytes again. With 100 accepted and 100
  // now, this answer is returned; with 105 now, the source is hashed once more and a fourth
  // inspection must still say 105.
  if (third->usn == accepted.usn) return third;
  if (::lseek(source, 0, SEEK_SET) != 0) return base::Fail(base::ErrnoError("seek", errno));
  auto again = anchorguard::HashAnchorRelease(ctx, anchorguard::AnchorReleaseFdSource(source), nullptr, size);
  if (!again)
    return base::Fail(base::Join({again.error(), base::Error::New(std::string(kErrBytesChangedWhileRetaining))}));
  if (*again != hex) return base::Fail(std::string(kErrBytesChangedWhileRetaining));
  cfapiAnswer fourth = TAVREL_TRY(inspect(ctx, rel));
  // One further inspection is the limit: if the USN moved again, say from 105 to 107, the result
  // is busy and not another round of hashing.
  const bool same = fourth.ok == third->ok && fourth.placeholder == third->placeholder &&
                    fourth.local == third->local && fourth.partial == third->partial &&
                    fourth.in_sync == third->in_sync && fourth.usn == third->usn;
  // The compatibility check adds what the comparison above omits, namely identity and size.
  if (!same || !AnchorRetainedMetadataCompatible(size, *third, fourth)) {
    return base::Fail(Busy("after byte verification"));
  }
  return fourth;
}

}  // namespace

namespace detail {

// A copy just closed can still be open for writing in a child another
// thread is starting: the child holds every descriptor of the daemon until
// its program runs. The copy lies in the daemon's own folder, so a refused
// lease is asked for again a few times before it counts.
constexpr std::array<std::chrono::milliseconds, 4> kCopyLeaseRetries{
    std::chrono::milliseconds(2), std::chrono::milliseconds(10), std::chrono::milliseconds(50),
    std::chrono::milliseconds(200)};

// The new copy under its read lease, proven by the hash taken while it was
// written: the lease cannot be taken while a writer has it open, and a
// writer that came and went between the close and the lease has moved its
// change time or its size.
base::Result<AnchorReleaseProvenFile> PinWrittenCopy(const base::Context& ctx, cf::Platform& platform,
                                                     const fs::path& copy, const winlayer::FileStat& written,
                                                     int64_t size, const std::string& hex) {
  base::Result<anchorguard::AnchorReleasePinnedFile> leased = anchorguard::OpenAnchorReleaseFile(platform, copy, false);
  // At most five attempts: one before the loop and one after each wait, 2 + 10 + 50 + 200 = 262 ms
  // of waiting in all. Only ETXTBSY is retried; success or another error leaves at once, and a
  // failed sleep ends the pin with its own error.
  for (const std::chrono::milliseconds wait : kCopyLeaseRetries) {
    if (leased || base::ErrnoOf(leased.error()) != ETXTBSY) break;
    TAVREL_TRY(ctx.Sleep(wait));
    leased = anchorguard::OpenAnchorReleaseFile(platform, copy, false);
  }
  anchorguard::AnchorReleasePinnedFile pin = TAVREL_TRY(std::move(leased));
  const winlayer::FileStat& now = pin.info().stat;
  // Inode and device catch a different file put at the same path; the times catch a rewrite that
  // kept the size. Only when all agree does the earlier hash still stand for this file, which is
  // not read again here.
  if (now.inode != written.inode || now.dev != written.dev || now.size != size || written.size != size ||
      now.ctime_sec != written.ctime_sec || now.ctime_nsec != written.ctime_nsec ||
      now.mtime_sec != written.mtime_sec || now.mtime_nsec != written.mtime_nsec) {
    base::IgnoreError(pin.Close(), "the change is what is reported");
    return base::Fail(std::string(kErrBytesChangedWhileRetaining));
  }
  return AnchorReleaseProvenFile{std::move(pin), size, hex};
}

}  // namespace detail

// The USN may grow but not fall between the two answers: 100 then 105 passes, 105 then 100 does
// not. The values are compared as numbers, so "9" then "10" counts as growth. Identity must match,
// and both sizes must equal the pinned file's size.
bool AnchorRetainedMetadataCompatible(int64_t size, const cfapiAnswer& earlier, const cfapiAnswer& later) {
  const auto ready = [](const cfapiAnswer& a) { return CleanFull(a) && a.in_sync; };
  if (!ready(earlier) || !ready(later)) return false;
  if (*PositiveDecimal(later.usn) < *PositiveDecimal(earlier.usn)) return false;
  return earlier.identity == later.identity && earlier.size == size && later.size == size;
}

// For callers that need only the journal: both pins are closed before it returns. Use the other
// overload to keep source and copy pinned for the next step.
base::Result<AnchorReleaseJournal> PrepareAnchorReleaseJournal(cf::Platform& platform, const base::Context& ctx,
                                                               const std::string& store,
                                                               const AnchorReleaseInspect& inspect,
                                                               const AnchorReleaseIdentity& identity) {
  AnchorReleasePins pins;
  base::Result<AnchorReleaseJournal> made = PrepareAnchorReleaseJournal(platform, ctx, store, inspect, identity, pins);
  base::IgnoreError(pins.Close(), "the pins only kept the files unchanged while the journal was made");
  return made;
}

// On success pins holds both the source and the copy, and the caller has to close them. If
// preparation fails once the folder exists, they are closed here.
base::Result<AnchorReleaseJournal> PrepareAnchorReleaseJournal(cf::Platform& platform, const base::Context& ctx,
                                                               const std::string& store,
                                                               const AnchorReleaseInspect& inspect,
                                                               const AnchorReleaseIdentity& identity,
                                                               AnchorReleasePins& pins) {
  TAVREL_TRY(ValidateAnchorReleaseIdentity(identity));
  if (!inspect) return base::Fail(std::string(kErrNeedsInspection));
  TAVREL_TRY(ValidateAnchorReleaseStore(store, identity.WC));
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());

  const fs::path source = AnchorReleaseSourcePath(identity);
  // Both chains are locals of the whole function, so they last through the copy, the record and
  // any cleanup.
  anchorguard::AnchorReleaseGuards source_chain =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, source.parent_path().string(), identity.WC));
  anchorguard::AnchorReleaseGuards store_chain =
      TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, store, ""));

  const cfapiAnswer first = TAVREL_TRY(inspect(ctx, identity.Rel));
  if (!CleanFull(first)) return base::Fail(std::string(kErrNotCleanFull));
  if (!first.in_sync) return base::Fail(Busy("source awaits publication"));

  auto pinned = anchorguard::OpenAnchorReleaseFile(platform, source, true);
  if (!pinned) {
    // Someone else having the source open is a passing state, so these two codes become the busy
    // error; other open failures go back unchanged.
    if (base::ErrnoOf(pinned.error()) == ETXTBSY || base::ErrnoOf(pinned.error()) == EBUSY) {
      return base::Fail(base::Errorf("%w: source is open: %v", ErrAnchorReleaseMetadataBusy(), pinned.error()));
    }
    return base::Fail(pinned.error());
  }
  // Taken from the pinned file, not from an inspection; every later size check is measured against
  // it.
  const int64_t size = pinned->info().stat.size;

  // The first inspection ran before the pin, so the source could have changed in between. This
  // one, made with the file pinned, becomes the baseline for the check after copying.
  auto second = inspect(ctx, identity.Rel);
  if (!second) return base::Fail(base::Errorf("inspect guarded release source: %w", second.error()));
  if (!AnchorRetainedMetadataCompatible(size, first, *second)) return base::Fail(Busy("before copying"));

  const heldRoot root = TAVREL_TRY(HoldRoot(identity.WC));
  const std::string id = base::Uuid::NewRandom().String();
  AnchorReleaseJournal journal(store, identity, id);
  const fs::path dir = journal.dir();
  // mkdir fails if the folder already exists, so the cleanup below can only remove a folder this
  // call created.
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
  // Until 00.json is written nothing refers to the folder: whatever ends
  // the preparation before it takes the folder away again, so that a full
  // disk does not fill further.
  base::Result<AnchorReleaseJournal> made = [&]() -> base::Result<AnchorReleaseJournal> {
    anchorguard::AnchorReleaseGuards chain =
        TAVREL_TRY(anchorguard::GuardAnchorReleaseDirectories(platform, dir.string(), ""));
    winlayer::FileStat written;
    const std::string hex = TAVREL_TRY(RetainCopy(ctx, pinned->fd(), journal.copy(), size, written));
    pins.copy = TAVREL_TRY(detail::PinWrittenCopy(ctx, platform, journal.copy(), written, size, hex));
    const cfapiAnswer accepted =
        TAVREL_TRY(SettleAfterCopy(ctx, inspect, identity.Rel, pinned->fd(), size, hex, *second));
    // Comes after the last inspection, so the pinned file is confirmed once more before its
    // identity goes into the record.
    TAVREL_TRY(pinned->Recheck());
    if (ctx.IsDone()) return base::Fail(ctx.Err().error());
    // The USN is that of the last accepted inspection, which may be higher than the one seen
    // before copying.
    const AnchorReleaseRecord record{.Version = 2,
                                     .ID = id,
                                     .Identity = identity,
                                     .Root = root.id,
                                     .Source = pinned->info().ID(),
                                     .USN = accepted.usn,
                                     .Size = size,
                                     .SHA256 = hex,
                                     .Phase = std::string(kPhaseRetained)};
    // The point of no return: no step after this write returns an error, so the cleanup below
    // cannot delete a folder whose record was written.
    TAVREL_TRY(WriteAnchorReleaseJSON(dir, 0, AnchorReleaseRecordJSON(record)));
    base::IgnoreError(anchorguard::CloseAnchorReleaseGuards(chain), "the chain only held the new folder");
    // Moved last because the copy, the second hash, the recheck and the record all still read from
    // pinned.
    pins.source = AnchorReleaseProvenFile{std::move(*pinned), size, hex};
    return journal;
  }();
  if (!made) {
    base::IgnoreError(pins.Close(), "the preparation's own failure is the one reported");
    std::error_code ec;
    // The error_code form does not throw, so a failed removal can be reported together with the
    // failure that led to it.
    fs::remove_all(dir, ec);
    if (ec) {
      return base::Fail(base::Errorf("could not retire pre-effect temporary directory: %v; %v",
                                     base::Error::New(ec.message()), made.error()));
    }
    return made;
  }
  // Reached only with record 0 written and both pins held.
  runtime::KillPoint(runtime::kKillReleaseRetained);
  return made;
}

}  // namespace tavrel::anchorrelease
