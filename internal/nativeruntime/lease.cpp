// lease.cpp: acquiring, pinning and sweeping unpacked runtimes.
#include "internal/nativeruntime/lease.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/nativeruntime/archive.hpp"
#include "internal/nativeruntime/files.hpp"
#include "internal/nativeruntime/fs_util.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::nativeruntime {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Keeps unpacked runtimes in place while something uses them and deletes the idle ones, with file
// locks coordinating the processes. Acquire and PinCommand wait for the guard, then take a
// runtime's pin shared; Sweep tries the guard once and then takes each pin exclusively, so a
// single shared holder is enough to keep a folder. Guard first, pin second is the order in all
// three. The guard ends with the call that took it, while a shared pin lives on in the Lease, the
// release function or the child.
constexpr std::string_view kManaged = "managed-v1";
constexpr std::string_view kGuardName = ".guard";
constexpr std::string_view kStagingPrefix = ".staging-";

// Sweep builds the same file name by hand for its fstatat, so the two must change together.
fs::path PinPath(const fs::path& managed, std::string_view id) { return managed / (".pin-" + std::string(id)); }

// The entries of a candidate, read through descriptors opened relative to
// the confined root, so a link swapped in after the listing is never
// followed out of the managed folder.
Result<base::UniqueFd> OpenDirAt(int parent, const std::string& name) {
  // O_NOFOLLOW covers only the last path component, so name must be a single entry name, as ListAt
  // returns them.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(base::ErrnoError("open", name, errno));
  return base::UniqueFd(fd);
}

Result<std::vector<std::string>> ListAt(int dirfd) {
  // closedir in ReadSortedNames closes the descriptor it reads from, so a duplicate is handed over
  // and dirfd stays open for the caller. The two share one read position: a second ListAt on the
  // same dirfd would begin at the end. RemoveAt opens the folder anew and so reads it from the
  // start.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(base::ErrnoError("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return Fail(base::ErrnoError("list", err));
  }
  std::vector<std::string> names;
  const int err = detail::ReadSortedNames(d, &names);
  if (err != 0) return Fail(base::ErrnoError("list", err));
  return names;
}

// True when every entry below dirfd is the top-level "notices" folder or a
// regular file with a valid runtime name.
Result<bool> RecognizedContents(int dirfd, const std::string& prefix) {
  const auto names = TAVREL_TRY(ListAt(dirfd));
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(base::ErrnoError("stat", prefix + n, errno));
    }
    // Only an empty prefix admits a folder, so the recursion goes one level deep: inside notices
    // the prefix is "notices/", and a folder notices/notices falls through to the S_ISREG test and
    // gives false. A link named notices ends there too, since the stat does not follow it.
    if (prefix.empty() && n == "notices" && S_ISDIR(st.st_mode)) {
      base::UniqueFd sub = TAVREL_TRY(OpenDirAt(dirfd, n));
      if (!TAVREL_TRY(RecognizedContents(sub.get(), "notices/"))) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !detail::ValidName(prefix + n)) return false;
  }
  return true;
}

// Removes parent/name with everything in it; links are removed, never
// followed.
Status RemoveAt(int parent, const std::string& name) {
  {
    base::UniqueFd dir = TAVREL_TRY(OpenDirAt(parent, name));
    const auto names = TAVREL_TRY(ListAt(dir.get()));
    for (const auto& n : names) {
      struct stat st;
      if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Fail(base::ErrnoError("stat", name + "/" + n, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        TAVREL_TRY(RemoveAt(dir.get(), n));
      } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(base::ErrnoError("remove", name + "/" + n, errno));
      }
    }
  }
  // AT_REMOVEDIR takes only an empty folder, so it has to come after the loop; an entry added
  // meanwhile makes it fail and the folder stays.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return Fail(base::ErrnoError("remove", name, errno));
  return base::Ok();
}

}  // namespace

namespace detail {

const base::Error& ErrLeaseBusy() {
  static const base::Error err = base::Error::New("runtime is in use");
  return err;
}

Result<base::UniqueFd> LeaseFile(const fs::path& path, bool exclusive) {
  TAVREL_TRY(PlainPath(path.parent_path()));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail("runtime lease is not a regular file");
  return PlatformLease(path, exclusive);
}

Result<base::UniqueFd> Guard(const base::Context& ctx, const fs::path& managed) {
  while (true) {
    auto fd = LeaseFile(managed / kGuardName, true);
    // Only a busy guard is tried again. The first try comes before ctx is looked at, so a free
    // guard is taken even when ctx has already ended.
    if (fd || !base::Is(fd.error(), ErrLeaseBusy())) return fd;
    TAVREL_TRY(ctx.Sleep(std::chrono::milliseconds(20)));
  }
}

}  // namespace detail

Result<Lease> Acquire(const base::Context& ctx, const fs::path& cache, std::string_view archive) {
  if (!cache.is_absolute()) return Fail("runtime cache must be absolute");
  const fs::path managed = cache / kManaged;
  TAVREL_TRY(detail::PlainPath(managed));
  TAVREL_TRY(base::MakeDirs(managed, 0700));
  base::UniqueFd guard = TAVREL_TRY(detail::Guard(ctx, managed));
  // The pin is taken before Ensure and under the guard, so no Sweep can get in between unpacking
  // and pinning. On return the guard is let go and the pin moves into the Lease; if Ensure fails,
  // both close.
  base::UniqueFd pin = TAVREL_TRY(detail::LeaseFile(PinPath(managed, ID(archive)), false));
  fs::path exe = TAVREL_TRY(Ensure(managed, archive));
  return Lease(std::move(exe), std::move(pin));
}

Result<PinRelease> PinCommand(base::ProcessSpec& cmd) {
  const fs::path runtime = cmd.program.parent_path();
  const fs::path managed = runtime.parent_path();
  // Folder names alone decide: /usr/bin/svn gives runtime /usr/bin and managed /usr, whose name is
  // not managed-v1, so the command runs unpinned.
  if (managed.filename() != kManaged) return PinRelease([] {});
  const std::string id = runtime.filename().string();
  if (!detail::RuntimeID(id)) return Fail("invalid managed runtime identity");

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto guard = detail::Guard(ctx, managed);
  cancel();
  if (!guard) return Fail(guard.error());

  TAVREL_TRY(detail::PlainPath(runtime));
  struct stat st;
  if (::lstat(cmd.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("managed helper is not regular");
  // std::function needs a copyable callable, so the move-only descriptor sits in a shared_ptr that
  // the release captures.
  auto pin = std::make_shared<base::UniqueFd>(TAVREL_TRY(detail::LeaseFile(PinPath(managed, id), false)));
  // cmd stores just the descriptor's number, so the pin must stay open until the child has
  // started. With extra_fds empty the child gets number 3; if the highest child number is already
  // 5, it gets 6.
  TAVREL_TRY(detail::InheritLease(cmd, pin->get()));
  return PinRelease([pin] { pin->Reset(); });
}

SweepResult Sweep(const base::Context& ctx, const fs::path& cache) {
  SweepResult out;
  if (!cache.is_absolute()) {
    out.err = Fail("runtime cache must be absolute");
    return out;
  }
  const fs::path managed = cache / kManaged;
  if (auto s = detail::PlainPath(managed); !s) {
    out.err = s;
    return out;
  }
  // Listed before the guard is taken, so names may be out of date: the fstatat in the loop skips
  // folders that have gone since, and newer ones wait for the next pass.
  auto names = detail::ListSorted(managed);
  if (!names) {
    if (!base::IsNotExist(names.error())) out.err = Fail(names.error());
    return out;
  }
  auto guard = detail::LeaseFile(managed / kGuardName, true);
  if (!guard) {
    if (!base::Is(guard.error(), detail::ErrLeaseBusy())) out.err = Fail(guard.error());
    return out;
  }
  int raw_root = ::open(managed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw_root < 0) {
    out.err = Fail(base::ErrnoError("open", managed.native(), errno));
    return out;
  }
  base::UniqueFd root(raw_root);

  std::vector<base::Error> failures;
  for (const auto& name : *names) {
    if (ctx.IsDone()) {
      failures.push_back(ctx.Err().error());
      break;
    }
    struct stat st;
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const bool runtime = detail::RuntimeID(name);
    if (!runtime && !name.starts_with(kStagingPrefix)) continue;

    // Held until the folder is gone, so nobody can pin it meanwhile; the
    // guard keeps new pins out as well.
    base::UniqueFd pin_lease;
    // A staging folder has no pin; the held guard alone shows that no Acquire is unpacking into
    // it.
    if (runtime) {
      const std::string pin_name = ".pin-" + name;
      struct stat pin_st;
      if (::fstatat(root.get(), pin_name.c_str(), &pin_st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failures.push_back(base::ErrnoError("stat", (managed / pin_name).native(), errno));
        continue;
      }
      auto lease = detail::LeaseFile(managed / pin_name, true);
      if (!lease) {
        if (!base::Is(lease.error(), detail::ErrLeaseBusy())) failures.push_back(lease.error());
        continue;
      }
      pin_lease = std::move(*lease);
    }
    if (auto s = detail::PlainPath(managed / name); !s) {
      failures.push_back(s.error());
      continue;
    }
    auto dir = OpenDirAt(root.get(), name);
    if (!dir) {
      failures.push_back(dir.error());
      continue;
    }
    // The whole tree is checked before the first deletion, so one unknown entry keeps the folder
    // complete.
    auto recognized = RecognizedContents(dir->get(), "");
    if (!recognized) {
      failures.push_back(recognized.error());
      continue;
    }
    if (!*recognized) {
      failures.push_back(base::Error::New("unrecognized runtime contents; kept"));
      continue;
    }
    if (auto s = RemoveAt(root.get(), name); !s) {
      failures.push_back(s.error());
      continue;
    }
    ++out.removed;
  }
  if (!failures.empty()) out.err = Fail(failures.size() == 1 ? failures.front() : base::Join(std::move(failures)));
  return out;
}

}  // namespace tavrel::nativeruntime
