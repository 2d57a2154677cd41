// materialization.cpp: pinning a materialised file.
#include "pkg/fetchcache/materialization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorguard/guard.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::fetchcache {

namespace {

using Kind = winlayer::FileStat::Kind;

// A staged file is served only from a folder nobody else can enter: there
// no other user can have swapped it, linked it or opened it for writing.
bool OwnerOnlyFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

anchorMaterializationPin& anchorMaterializationPin::operator=(anchorMaterializationPin&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    size_ = o.size_;
  }
  return *this;
}

anchorMaterializationPin::~anchorMaterializationPin() { Close(); }

void anchorMaterializationPin::Close() { anchorguard::ReleaseAnchorReadLease(fd_); }

base::Result<int64_t> anchorMaterializationPin::CurrentSize() const {
  if (!fd_) return base::Fail(base::ErrnoError("stat", path_.string(), EBADF));
  return TAVREL_TRY(winlayer::StatFd(fd_.get(), path_.string())).size;
}

base::Status anchorMaterializationPin::Recheck() const {
  const base::Error changed = base::Error::New(std::string(kErrInvalidMaterialization));
  if (!fd_ || !anchorguard::AnchorReadLeaseHeld(fd_.get())) return base::Fail(changed);
  auto held = winlayer::StatFd(fd_.get(), path_.string());
  auto named = winlayer::StatNoFollow(path_);
  if (!held || !named || named->kind != Kind::kRegular || named->dev != dev_ || named->inode != ino_ ||
      held->size != size_ || named->size != size_) {
    return base::Fail(changed);
  }
  return base::Ok();
}

base::Result<anchorMaterializationPin> anchorOpenMaterialization(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const base::Error wrong_kind = base::Error::New(std::string(kErrInvalidArgument));
  base::UniqueFd look(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!look) return base::Fail(base::ErrnoError("open", shown, errno));
  const winlayer::FileStat seen = TAVREL_TRY(winlayer::StatFd(look.get(), shown));
  if (seen.kind != Kind::kRegular) return base::Fail(wrong_kind);
  if (!OwnerOnlyFolder(path.parent_path())) return base::Fail(wrong_kind);

  anchorMaterializationPin pin;
  pin.path_ = path;
  pin.fd_ = TAVREL_TRY(anchorguard::OpenAnchorReadLease(path));
  auto now = winlayer::StatFd(pin.fd_.get(), shown);
  if (!now) return base::Fail(now.error());
  if (now->kind != Kind::kRegular || now->dev != seen.dev || now->inode != seen.inode) return base::Fail(wrong_kind);
  // Read-only for its owner too: a program of this user that would write
  // it must first change its mode, which no ordinary writer does.
  if (::fchmod(pin.fd_.get(), 0400) != 0) return base::Fail(base::ErrnoError("chmod", shown, errno));
  pin.dev_ = now->dev;
  pin.ino_ = now->inode;
  pin.size_ = now->size;
  return pin;
}

}  // namespace tavrel::fetchcache
