// evidence.cpp: bounded hashing and never-replacing evidence writes.
#include "pkg/anchorguard/evidence.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <vector>

#include "pkg/base/digest.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorguard {

using detail::anchorReleaseReader;

namespace {

// Sets how many bytes are read at a time; longer releases pass through the same buffer in pieces.
constexpr size_t kHashBuffer = 32768;

}  // namespace

namespace detail {

// The context is asked before the source is called, so a read already under way is not cut short;
// the end shows up on the next call.
base::Result<size_t> anchorReleaseReader::Read(char* buf, size_t n) const {
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return r(buf, n);
}

}  // namespace detail

// The source keeps the descriptor's number and does not own it: the caller must keep fd open for
// as long as the source is used.
AnchorReleaseSource AnchorReleaseFdSource(int fd) {
  return [fd](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
    }
  };
}

// The sink borrows fd just as the source does. One write may take fewer bytes than offered, so the
// loop drops what was taken and offers the rest: of 10 bytes with 4 taken, 6 go into the next
// write.
AnchorReleaseSink AnchorReleaseFdSink(int fd) {
  return [fd](std::string_view bytes) -> base::Status {
    while (!bytes.empty()) {
      ssize_t put = ::write(fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return base::Ok();
  };
}

base::Result<std::string> HashAnchorRelease(const base::Context& ctx, const AnchorReleaseSource& src,
                                            const AnchorReleaseSink* dst, int64_t count) {
  // The largest int64_t is refused because count + 1 below would overflow.
  if (count < 0 || count == std::numeric_limits<int64_t>::max()) return base::Fail(std::string(kErrInvalidByteCount));
  const anchorReleaseReader reader{ctx, src};
  // The one extra byte is how a longer source is noticed: with count 5 and the source "hello!",
  // six bytes are read and 6 != 5 fails. A count of 0 still makes one read of 1 byte, which must
  // find the end.
  const int64_t limit = count + 1;
  std::vector<char> buf(kHashBuffer);
  base::Sha256Stream digest;
  int64_t total = 0;
  while (total < limit) {
    // For count 40000 the first read asks for 32768 bytes and the second for at most 7233.
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
    const size_t got = TAVREL_TRY(reader.Read(buf.data(), want));
    if (got == 0) break;
    const std::string_view chunk(buf.data(), got);
    // The sink sees bytes before the count is known to match, so after a failure dst may already
    // hold up to count + 1 bytes; its content counts only once the call succeeds.
    if (dst) TAVREL_TRY((*dst)(chunk));
    digest.Update(chunk);
    total += static_cast<int64_t>(got);
  }
  if (total != count) return base::Fail(std::string(kErrByteCountChanged));
  std::string hex = digest.HexDigest();
  // A context that ended during the last read is reported here, as no further read would ask it.
  if (ctx.IsDone()) return base::Fail(ctx.Err().error());
  return hex;
}

base::Status WriteAnchorReleaseJSONFileLimit(const std::filesystem::path& dir, const std::string& name,
                                             const base::json::Value& value, int64_t limit) {
  // Encoding and measuring come before any open, so a refused record creates no file.
  const std::string bytes = base::json::Encode(value);
  if (limit <= 0 || static_cast<int64_t>(bytes.size()) > limit) return base::Fail(std::string(kErrRecordTooLarge));

  // The temporary file, the rename and the final fsync all go through this descriptor, so they
  // stay in one folder even if dir is renamed meanwhile.
  base::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return base::Fail(base::ErrnoError("open", dir.string(), errno));
  std::random_device random;
  std::string temp;
  base::UniqueFd fd;
  // Just a name that is already taken leads to another try; other errors end the call at once.
  for (int tries = 0; tries < 16 && !fd; ++tries) {
    const uint64_t n = (static_cast<uint64_t>(random()) << 32) | random();
    temp = ".pending-" + std::to_string(n);
    fd.Reset(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return base::Fail(base::ErrnoError("create", (dir / temp).string(), errno));
  }
  if (!fd) return base::Fail(base::ErrnoError("create", (dir / temp).string(), EEXIST));

  std::vector<base::Error> errors;
  // The fsync comes before the rename, so the final name does not appear ahead of the bytes it
  // stands for.
  if (auto st = AnchorReleaseFdSink(fd.get())(bytes); !st) {
    errors.push_back(base::Wrap(st.error(), (dir / temp).string()));
  } else if (::fsync(fd.get()) != 0) {
    errors.push_back(base::ErrnoError("fsync", (dir / temp).string(), errno));
  }
  // Release hands the number over, so the UniqueFd does not close it a second time. The close runs
  // after a failed write too, and its error is added to the first.
  if (::close(fd.Release()) != 0) errors.push_back(base::ErrnoError("close", (dir / temp).string(), errno));
  if (errors.size() == 1) return base::Fail(errors[0]);
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));

  const std::string target = (dir / name).string();
  if (::renameat2(dirfd.get(), temp.c_str(), dirfd.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::ErrnoError("rename", target, errno));
  }
  // The folder's fsync makes the new name durable, as the write-through
  // flag of the rename would; folders that cannot sync count as synced.
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL && errno != ENOSYS) {
    return base::Fail(base::ErrnoError("fsync", dir.string(), errno));
  }
  return base::Ok();
}

}  // namespace tavrel::anchorguard
