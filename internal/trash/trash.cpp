#include "internal/trash/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::trash {
namespace {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Status;

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr size_t kNameMax = 255;

// Every byte but the unreserved characters and "/" is escaped, so any path
// (blanks, "%", bytes that are not UTF-8) reads back exactly.
std::string PercentEncode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Local time without a zone, as the trash's readers expect.
std::string DeletionDate(base::Clock::WallTime now) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// The item's name in the trash: its own name, then "<name>.2", "<name>.3"
// and so on, short enough that the info file's name still fits.
std::string Candidate(std::string_view name, int n) {
  std::string suffix = n == 1 ? "" : "." + std::to_string(n);
  const size_t room = kNameMax - kInfoSuffix.size() - suffix.size();
  if (name.size() > room) {
    size_t cut = room;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return std::string(name) + suffix;
}

bool Within(const fs::path& inner, const fs::path& outer) {
  const std::string i = inner.string();
  const std::string o = outer.string();
  return i == o || (i.size() > o.size() && i.compare(0, o.size(), o) == 0 && (o == "/" || i[o.size()] == '/'));
}

// A regular file on another file system: copied into the trash under its
// name (created exclusively), then removed from its place. A failed copy is
// removed again and the original stays.
Status CopyFileInto(const fs::path& item, const fs::path& target, mode_t mode) {
  base::UniqueFd in(::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return Fail(base::ErrnoError("open", item.string(), errno));
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return Fail(base::ErrnoError("create", target.string(), errno));
  auto copied = [&]() -> Status {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::ErrnoError("read", item.string(), errno));
      if (n == 0) break;
      TAVREL_TRY(base::WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), target));
    }
    if (::fchmod(out.get(), mode & 07777) != 0) return Fail(base::ErrnoError("chmod", target.string(), errno));
    if (::fsync(out.get()) != 0) return Fail(base::ErrnoError("fsync", target.string(), errno));
    if (::close(out.Release()) != 0) return Fail(base::ErrnoError("close", target.string(), errno));
    return base::Ok();
  }();
  if (!copied) {
    ::unlink(target.c_str());
    return copied;
  }
  if (::unlink(item.c_str()) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return Fail(base::ErrnoError("remove", item.string(), err));
  }
  return base::Ok();
}

// The info file, created exclusively under its final name (its existence
// reserves the item's name in the trash). Removed again when it cannot be
// written whole. Errors carry their errno; EEXIST means the name is taken.
Status CreateInfo(const fs::path& info_file, std::string_view body) {
  base::UniqueFd fd(::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(base::ErrnoError("create", info_file.string(), errno));
  auto written = [&]() -> Status {
    TAVREL_TRY(base::WriteAll(fd.get(), body, info_file));
    if (::fsync(fd.get()) != 0) return Fail(base::ErrnoError("fsync", info_file.string(), errno));
    if (::close(fd.Release()) != 0) return Fail(base::ErrnoError("close", info_file.string(), errno));
    return base::Ok();
  }();
  if (!written) ::unlink(info_file.c_str());
  return written;
}

// The move itself: the info file first, created exclusively (it reserves the
// name), then the item renamed next to it without replacing anything.
Status MoveIntoTrash(const fs::path& item, const struct stat& st, const Options& options) {
  fs::path trash = options.trash_dir.empty() ? winlayer::DataHome() / "Trash" : options.trash_dir;
  if (!base::IsAbsPath(trash.string())) return Fail("recycle bin: the home trash folder is unknown");
  trash = base::CleanPath(trash.string());

  std::error_code ec;
  const fs::path real_parent = fs::canonical(item.parent_path(), ec);
  if (ec) return Fail(base::ErrnoError("resolve", item.parent_path().string(), ec.value()));
  const fs::path real_trash = fs::weakly_canonical(trash, ec);
  if (ec) return Fail(base::ErrnoError("resolve", trash.string(), ec.value()));
  if (Within(real_trash, real_parent / item.filename())) {
    return Fail(Errorf("recycle bin: %s holds the trash folder", item.string()));
  }

  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  TAVREL_TRY(base::MakeDirs(files, 0700));
  TAVREL_TRY(base::MakeDirs(info, 0700));

  const auto now = (options.clock ? options.clock : base::Clock::Real())->WallNow();
  const std::string body =
      "[Trash Info]\nPath=" + PercentEncode(item.string()) + "\nDeletionDate=" + DeletionDate(now) + "\n";
  const std::string name = item.filename().string();
  for (int n = 1;; ++n) {
    const std::string candidate = Candidate(name, n);
    const fs::path target = files / candidate;
    const fs::path info_file = info / (candidate + std::string(kInfoSuffix));
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) continue;  // an item without its info file
    if (auto created = CreateInfo(info_file, body); !created) {
      if (base::IsExist(created.error())) continue;
      return created;
    }
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      base::IgnoreError(base::SyncDir(files), "the item has moved; a lost folder sync only risks a crash's order");
      base::IgnoreError(base::SyncDir(item.parent_path()), "as above, for the folder it left");
      return base::Ok();
    }
    const int err = errno;
    ::unlink(info_file.c_str());
    if (err == EEXIST) continue;  // taken between the check and the rename
    if (err != EXDEV) return Fail(base::ErrnoError("rename", item.string() + " -> " + target.string(), err));
    if (!S_ISREG(st.st_mode)) {
      return Fail(Errorf("recycle bin: %s is on another file system than the trash %s and is not a regular file",
                         item.string(), trash.string()));
    }
    // The copy needs its info file back before it shows in the trash.
    if (auto created = CreateInfo(info_file, body); !created) {
      if (base::IsExist(created.error())) continue;
      return created;
    }
    if (auto copied = CopyFileInto(item, target, st.st_mode); !copied) {
      ::unlink(info_file.c_str());
      if (::lstat(target.c_str(), &taken) == 0 && base::IsExist(copied.error())) continue;
      return copied;
    }
    return base::Ok();
  }
}

}  // namespace

const base::Error& ErrCancelled() {
  static const base::Error err = base::Error::New("moving to the recycle bin was cancelled");
  return err;
}

Status Move(const fs::path& path, const Options& options) {
  if (!base::IsAbsPath(path.string())) return Fail(Errorf("recycle bin: path must be absolute: %q", path.string()));
  const fs::path clean = base::CleanPath(path.string());
  if (clean.parent_path() == clean) return Fail("recycle bin: a filesystem root cannot be moved");
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return Fail(base::ErrnoError("lstat", clean.string(), errno));
  }
  TAVREL_TRY(MoveIntoTrash(clean, st, options));
  if (::lstat(clean.c_str(), &st) != 0) return base::Ok();
  return Fail(Errorf("recycle bin: %s is still present", clean.string()));
}

}  // namespace tavrel::trash
