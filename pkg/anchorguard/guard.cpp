// guard.cpp: directory guards and the pinned open of one file.
#include "pkg/anchorguard/guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/cloudfiles/cloudfiles.hpp"

namespace tavrel::anchorguard {

namespace cf = winlayer::cloudfiles;
using Kind = winlayer::FileStat::Kind;
using detail::anchorReleaseCloudDirectory;

namespace {

// The errno an HRESULT of the cloud-files calls stands for (EIO when it
// folds no Win32 error).
int ErrnoOfHresult(cf::HRESULT hr) {
  // Splits off the Win32 code in the low 16 bits: 0x80070005 has the upper half 0x8007, so code 5
  // is translated to an errno.
  if ((hr & 0xFFFF0000u) == 0x80070000u) return cf::ErrnoFromWin32(hr & 0xFFFFu);
  return EIO;
}

// The path must equal its own normal form, so "/a//b", "/a/./b" and "/a/../b" are refused. The
// trailing slash needs its own test because lexically_normal keeps it: "/a/" would equal itself.
bool CanonicalDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/' || dir.starts_with("//")) return false;
  if (dir != "/" && dir.back() == '/') return false;
  return std::filesystem::path(dir).lexically_normal().string() == dir;
}

base::Result<AnchorReleaseFileInfo> InfoOf(int fd, const std::string& shown) {
  AnchorReleaseFileInfo info;
  info.stat = TAVREL_TRY(winlayer::StatFd(fd, shown));
  info.volume = TAVREL_TRY(winlayer::VolumeSerialFd(fd, shown));
  return info;
}

// Compares the filter's binding text, volume and inode in decimal with a colon between, with the
// earlier examination: volume 7 and inode 42 must read "7:42". A binding that cannot be read
// counts as different.
bool SameBinding(int fd, const AnchorReleaseFileInfo& want) {
  auto now = cf::FileBinding(fd);
  return now && *now == std::to_string(want.volume) + ":" + std::to_string(want.stat.inode);
}

// Opens and checks one level below parent (or "/" itself).
base::Status OpenLevel(cf::Platform& platform, int parent, const std::filesystem::path& path,
                       const std::string& sync_root, bool& entered, std::optional<AnchorReleaseFileInfo>& root_info,
                       AnchorReleaseGuard& level) {
  // Fills level step by step: open, examine, sort by cloud state, then hold. The caller closes
  // level after a failure, so an early return may leave it partly filled. entered and root_info
  // carry over from level to level and are set together at the sync root.
  level.path = path;
  const std::string shown = path.string();
  // Without O_DIRECTORY, a link or plain file below the root opens as itself and is refused by the
  // kind test with the refusal text instead of an open error.
  int fd = parent < 0 ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                      : ::openat(parent, path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", shown, errno));
  level.fd = base::UniqueFd(fd);
  level.info = TAVREL_TRY(InfoOf(fd, shown));

  // An invalid state is set aside before its bits are read; such a level counts as neither a sync
  // root nor a placeholder.
  const uint32_t state = platform.GetPlaceholderState(shown);
  const bool readable = state != cf::kCfPlaceholderStateInvalid;
  if (readable && (state & cf::kCfPlaceholderStateSyncRoot) != 0) {
    // With an empty sync_root any root on the way is refused. Otherwise the whole path must match,
    // so a second root nested below the permitted one fails here too.
    if (sync_root.empty() || base::ToLower(shown) != base::ToLower(sync_root)) {
      return base::Fail(std::string(kErrCrossesSyncRoot));
    }
    root_info = level.info;
    entered = true;
  }

  // A symbolic link is the reparse point of this platform; a placeholder
  // folder passes only inside the one sync root.
  if (level.info.stat.kind != Kind::kDirectory) return base::Fail(std::string(kErrNotOrdinaryDirectory));
  // The sync root itself is left out, since it was already matched by path above; the folders
  // below it must prove that they belong to it.
  const bool placeholder =
      readable && (state & cf::kCfPlaceholderStatePlaceholder) != 0 && (state & cf::kCfPlaceholderStateSyncRoot) == 0;
  if (placeholder &&
      (!entered || !root_info || !anchorReleaseCloudDirectory(platform, fd, shown, level.info, *root_info))) {
    return base::Fail(std::string(kErrNotOrdinaryDirectory));
  }

  if (entered) {
    // The filter keeps a folder held without delete sharing, and every
    // folder above it, from being renamed or removed.
    std::unique_ptr<cf::ProtectedHandle> h;
    cf::HRESULT hr = platform.OpenFileShared(shown, cf::kAccessRead, cf::kFileShareRead | cf::kFileShareWrite, &h);
    if (hr != cf::kS_OK) return base::Fail(base::ErrnoError("open", shown, ErrnoOfHresult(hr)));
    level.shared = std::move(h);
    // The filter opened the folder by path, not through fd, so the binding must show that both
    // opens reached the same folder.
    if (!SameBinding(level.shared->fd(), level.info)) return base::Fail(std::string(kErrNotOrdinaryDirectory));
    return base::Ok();
  }
  // The hold is taken by path as well. Looking at the path again once it is in place shows whether
  // it still names the folder examined through fd.
  level.held = TAVREL_TRY(winlayer::HeldFolder::Open(path));
  auto now = winlayer::StatNoFollow(path);
  if (!now || now->dev != level.info.stat.dev || now->inode != level.info.stat.inode) {
    return base::Fail(std::string(kErrNotOrdinaryDirectory));
  }
  return base::Ok();
}

// Lets go of everything the level has, even after an error, and answers the first error met. The
// checked descriptor goes last.
base::Status CloseLevel(AnchorReleaseGuard& level) {
  base::Status first = base::Ok();
  if (level.shared) {
    cf::HRESULT hr = level.shared->Close();
    if (hr != cf::kS_OK) first = base::Fail(base::ErrnoError("close", level.path.string(), ErrnoOfHresult(hr)));
    level.shared.reset();
  }
  if (auto st = level.held.Close(); !st && first) first = st;
  level.fd.Reset();
  return first;
}

// The attribute and link test of a pinned file.
base::Status OrdinaryFile(cf::Platform& platform, const std::string& path, const AnchorReleaseFileInfo& info,
                          bool local_placeholder) {
  // A second hard link would let the same bytes be changed under another name, outside the pinned
  // path.
  if (info.stat.kind != Kind::kRegular || info.stat.nlink != 1) return base::Fail(std::string(kErrNotSingleLinkLocal));
  // This holds for placeholders too: local_placeholder permits the placeholder form but not
  // missing bytes.
  if (cloudfiles::NotOnDisk(platform, path)) return base::Fail(std::string(kErrNotSingleLinkLocal));
  if (!local_placeholder && cloudfiles::IsPlaceholder(platform, path)) {
    return base::Fail(std::string(kErrNotSingleLinkLocal));
  }
  return base::Ok();
}

}  // namespace

base::json::Value AnchorReleaseFileIDJSON(const AnchorReleaseFileID& id) {
  base::json::Value v = base::json::Value::object();
  v["Volume"] = id.Volume;
  v["Index"] = id.Index;
  return v;
}

// Both members must be present and no others may be. Volume takes values up to 4294967295, and
// 4294967296 is refused; Index uses the full 64-bit range.
base::Result<AnchorReleaseFileID> AnchorReleaseFileIDFromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("file binding: value is not an object");
  AnchorReleaseFileID id;
  bool volume = false, index = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& val = it.value();
    // A non-negative number stored as a signed integer passes as well; -1 is refused here, before
    // the conversion to uint64_t could wrap it to a huge value.
    if (!val.is_number_integer() || (val.is_number_integer() && !val.is_number_unsigned() && val.get<int64_t>() < 0)) {
      return base::Fail("file binding: member \"" + it.key() + "\" must be an unsigned integer");
    }
    const uint64_t n = val.get<uint64_t>();
    if (it.key() == "Volume") {
      if (n > 0xFFFFFFFFu) return base::Fail("file binding: member \"Volume\" is out of range");
      id.Volume = static_cast<uint32_t>(n);
      volume = true;
    } else if (it.key() == "Index") {
      id.Index = n;
      index = true;
    } else {
      return base::Fail("file binding: unknown member \"" + it.key() + "\"");
    }
  }
  if (!volume || !index) return base::Fail("file binding: members \"Volume\" and \"Index\" are required");
  return id;
}

// The levels held so far are closed first, through the function that keeps the last-first order.
// Without the self test, a list moved onto itself would close its own levels.
AnchorReleaseGuards& AnchorReleaseGuards::operator=(AnchorReleaseGuards&& o) noexcept {
  if (this != &o) {
    base::IgnoreError(CloseAnchorReleaseGuards(*this), "levels replaced by another list");
    levels_ = std::move(o.levels_);
  }
  return *this;
}

// A list that was moved from has no levels left, so its destructor closes nothing.
AnchorReleaseGuards::~AnchorReleaseGuards() {
  base::IgnoreError(CloseAnchorReleaseGuards(*this), "a list that goes out of scope has no one to tell");
}

// Each level leaves the list once closed, whatever its result, so a second call, or the destructor
// after an explicit close, finds an empty list and succeeds.
base::Status CloseAnchorReleaseGuards(AnchorReleaseGuards& guards) {
  base::Status first = base::Ok();
  auto& levels = guards.levels();
  while (!levels.empty()) {
    if (auto st = CloseLevel(levels.back()); !st && first) first = st;
    levels.pop_back();
  }
  return first;
}

namespace detail {

// Levels above the sync root ask their held folder; those inside it have none, so the path is
// compared with the device and inode recorded when the guard was taken. The first mismatch ends
// the check, and an empty list succeeds.
base::Status verifyAnchorReleaseGuards(const AnchorReleaseGuards& guards) {
  for (size_t i = 0; i < guards.size(); ++i) {
    const AnchorReleaseGuard& level = guards[i];
    if (level.held.held()) {
      TAVREL_TRY(level.held.Verify());
      continue;
    }
    auto now = winlayer::StatNoFollow(level.path);
    if (!now || now->dev != level.info.stat.dev || now->inode != level.info.stat.inode) {
      return base::Fail(base::Sprintf("held folder %s was moved or replaced", level.path.string()));
    }
  }
  return base::Ok();
}

// Being a placeholder is not enough, since another root's folders are placeholders too. The filter
// is asked which root the open folder belongs to, and that root's file index must equal the inode
// of the admitted root. The volumes are compared first because an inode number has meaning within
// one file system only.
bool anchorReleaseCloudDirectory(cf::Platform& platform, int fd, const std::string& path,
                                 const AnchorReleaseFileInfo& info, const AnchorReleaseFileInfo& root_info) {
  if (info.volume != root_info.volume) return false;
  const uint32_t state = platform.GetPlaceholderState(path);
  if (state == cf::kCfPlaceholderStateInvalid || (state & cf::kCfPlaceholderStatePlaceholder) == 0) return false;
  cf::SyncRootInfo root;
  if (platform.GetSyncRootInfoByHandle(fd, &root) != cf::kS_OK) return false;
  return root.sync_root_file_index == root_info.stat.inode;
}

}  // namespace detail

base::Result<AnchorReleaseGuards> GuardAnchorReleaseDirectories(cf::Platform& platform, const std::string& dir,
                                                                const std::string& sync_root) {
  if (!CanonicalDirectory(dir)) return base::Fail(std::string(kErrCanonicalDirectory));
  // Each entry extends the one before: "/a/b" gives "/", "/a" and "/a/b", while "/" gives a single
  // level.
  std::vector<std::filesystem::path> chain{"/"};
  for (const auto& part : std::filesystem::path(dir).relative_path()) chain.push_back(chain.back() / part);

  AnchorReleaseGuards guards;
  bool entered = false;
  std::optional<AnchorReleaseFileInfo> root_info;
  for (const auto& path : chain) {
    // Each level is opened relative to the descriptor of the level just admitted, so a swap higher
    // up in the path cannot redirect it; -1 marks the first level.
    const int parent = guards.size() == 0 ? -1 : guards.back().fd.get();
    AnchorReleaseGuard level;
    base::Status st = OpenLevel(platform, parent, path, sync_root, entered, root_info, level);
    // The failing level is not in the list yet and must be closed on its own, before its parents,
    // to keep the last-first order.
    if (!st) {
      base::IgnoreError(CloseLevel(level), "the level's own failure is the one reported");
      base::IgnoreError(CloseAnchorReleaseGuards(guards), "the level's failure is the one reported");
      return base::Fail(st.error());
    }
    guards.levels().push_back(std::move(level));
  }
  return guards;
}

base::Result<base::UniqueFd> OpenAnchorReadLease(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // O_NONBLOCK makes an open that conflicts with someone else's lease fail with EWOULDBLOCK
  // instead of waiting for the break; the next line reports that as ETXTBSY.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", shown, errno == EWOULDBLOCK ? ETXTBSY : errno));
  // A lease's break is told by a signal to the lease's owner, SIGIO by
  // default, which would end the process: it is told by SIGURG instead,
  // ignored unless handled, and the owner is cleared once the lease is
  // set, so nothing is told at all; AnchorReadLeaseHeld asks instead.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return base::Fail(base::ErrnoError("fcntl", shown, errno));
  // A read lease is refused while any writer has the file open: the
  // sharing violation of a pin that shares only reading.
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
    return base::Fail(base::ErrnoError("lease", shown, errno == EAGAIN ? ETXTBSY : errno));
  }
  if (::fcntl(fd.get(), F_SETOWN, 0) != 0) return base::Fail(base::ErrnoError("fcntl", shown, errno));
  return fd;
}

// During a break the kernel answers with the type the lease is going to, F_UNLCK when a writer is
// waiting, so this turns false before the writer gets in. A failed call answers -1 and counts as
// not held.
bool AnchorReadLeaseHeld(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// The early return covers pins held by the filter, which have no lease descriptor, and a second
// release.
void ReleaseAnchorReadLease(base::UniqueFd& fd) {
  if (!fd.valid()) return;
  // Dropping the lease before the descriptor lets a waiting writer go on.
  static_cast<void>(::fcntl(fd.get(), F_SETLEASE, F_UNLCK));
  fd.Reset();
}

// A pin held by the filter skips the lease question; both kinds then look at the path.
base::Status AnchorReleasePinnedFile::Recheck() const {
  if (!shared_ && fd_.valid() && !AnchorReadLeaseHeld(fd_.get())) {
    return base::Fail(std::string(kErrChangedDuringAdmission));
  }
  // The path is examined, not the descriptor, because a descriptor goes on showing the pinned file
  // after another one has taken its name.
  auto now = winlayer::StatNoFollow(path_);
  auto volume = winlayer::VolumeSerial(path_);
  if (!now || !volume || now->kind != Kind::kRegular || now->nlink != 1 || *volume != info_.volume ||
      now->inode != info_.stat.inode) {
    return base::Fail(std::string(kErrChangedDuringAdmission));
  }
  return base::Ok();
}

// Whichever of the two holds is present is released, and both members are left empty, so closing
// again does nothing and succeeds.
base::Status AnchorReleasePinnedFile::Close() {
  base::Status first = base::Ok();
  if (shared_) {
    cf::HRESULT hr = shared_->Close();
    if (hr != cf::kS_OK) first = base::Fail(base::ErrnoError("close", path_.string(), ErrnoOfHresult(hr)));
    shared_.reset();
  }
  ReleaseAnchorReadLease(fd_);
  return first;
}

// Works in three steps: examine the file, take the hold, then examine again through the hold. The
// hold opens the path anew, so the first examination alone would not prove which file was pinned.
base::Result<AnchorReleasePinnedFile> OpenAnchorReleaseFile(cf::Platform& platform, const std::filesystem::path& path,
                                                            bool local_placeholder) {
  const std::string shown = path.string();
  // O_PATH examines the file without opening its content. As first stays open until the end, the
  // inode cannot be freed and its number given to a new file, which keeps the ID comparison below
  // meaningful.
  base::UniqueFd first(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!first) return base::Fail(base::ErrnoError("open", shown, errno));
  const AnchorReleaseFileInfo seen = TAVREL_TRY(InfoOf(first.get(), shown));
  TAVREL_TRY(OrdinaryFile(platform, shown, seen, local_placeholder));
  // The marker is asked for just when placeholders are admitted; then a file without it is
  // refused.
  if (local_placeholder && !cloudfiles::LocalState(platform, shown).marker) {
    return base::Fail(std::string(kErrLacksLocalMarker));
  }

  AnchorReleasePinnedFile pinned;
  pinned.path_ = path;
  cf::SyncRootInfo root;
  // The answer to this call chooses the hold: an open through the filter inside a sync root, a
  // read lease elsewhere.
  if (platform.GetSyncRootInfoByHandle(first.get(), &root) == cf::kS_OK) {
    // Inside a root the filter holds the file: read sharing only keeps
    // every writer, deleter and renamer out while the pin lasts.
    std::unique_ptr<cf::ProtectedHandle> h;
    cf::HRESULT hr = platform.OpenFileShared(shown, cf::kAccessRead, cf::kFileShareRead, &h);
    if (hr != cf::kS_OK) return base::Fail(base::ErrnoError("open", shown, ErrnoOfHresult(hr)));
    pinned.shared_ = std::move(h);
  } else {
    pinned.fd_ = TAVREL_TRY(OpenAnchorReadLease(path));
  }

  // Everything is tested anew through the pinned descriptor: the same volume and inode, still one
  // link, still fully on disk. A failure to read the information counts as a change.
  auto again = InfoOf(pinned.fd(), shown);
  if (!again || again->ID() != seen.ID() || !OrdinaryFile(platform, shown, *again, local_placeholder)) {
    base::IgnoreError(pinned.Close(), "the change is what is reported");
    return base::Fail(std::string(kErrChangedDuringAdmission));
  }
  // Recheck compares with this second examination, made while the hold was already in place.
  pinned.info_ = *again;
  return pinned;
}

}  // namespace tavrel::anchorguard
