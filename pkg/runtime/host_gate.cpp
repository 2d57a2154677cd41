// host_gate.cpp: lock folders, their owner files and the breaking of stale locks.
#include "pkg/runtime/host_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "internal/winlayer/process_liveness.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/dirs.hpp"

namespace tavrel::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr auto kTick = std::chrono::milliseconds(300);
constexpr auto kOwnerlessStaleAge = std::chrono::seconds(30);

// One counter for the process: every created lock folder and every broken
// stale lock takes the next value, so owner texts and stale-break names are
// unique together with the process identifier and the time.
std::atomic<uint64_t> sequence{0};
uint64_t NextSequence() { return ++sequence; }

// Owner times must be comparable across processes (and with process start
// times), so they come from the system's wall clock, not an injected one.
int64_t WallNowNs() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const base::Error& ErrOwnerFileLocks() {
  static const base::Error err = base::Error::New("owner file locks unsupported on this platform");
  return err;
}

// No valid owner text is longer than this; reading stops there.
constexpr size_t kOwnerReadLimit = (1 << 16) + 1;

base::Result<std::string> ReadOwner(const fs::path& dir) {
  return base::ReadFilePrefix(dir / "owner", kOwnerReadLimit, base::FileLinks::kRefuse);
}

// The owner file, opened for reading together with its text, so that the
// file lock is tested on the very file whose text was read.
struct OwnerFile {
  base::UniqueFd fd;
  std::string text;
};

base::Result<OwnerFile> OpenOwner(const fs::path& dir) {
  fs::path path = dir / "owner";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(base::ErrnoError("open", path.native(), errno));
  std::string text = TAVREL_TRY(base::ReadPrefix(fd.get(), path, kOwnerReadLimit));
  return OwnerFile{std::move(fd), std::move(text)};
}

// Whether a live process holds the owner file's lock. A holder keeps it for
// as long as it holds the lock folder and the kernel drops it when the
// holder dies, so this needs no clock and cannot be fooled by a reused
// process identifier. A shared probe does not disturb other probes; it is
// given back when the descriptor closes.
bool OwnerFileLocked(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

// Creates the owner file and takes its lock before any text is in it, so no
// one ever sees this holder's text without its lock. The descriptor keeps
// the lock until the holder releases or dies.
base::Result<base::UniqueFd> WriteOwner(const fs::path& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::ErrnoError("open", path.native(), errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("flock", path.native(), errno));
  }
  TAVREL_TRY(base::WriteAll(fd.get(), text, path));
  return fd;
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether the holder named by a three-field owner text whose file lock no one
// holds is gone: a holder of this system always holds it, so this judges
// owner files written by programs that do not lock them. A live process with
// that identifier still counts as gone when it started after the lock was
// taken: the identifier has been reused since the holder died.
bool OwnerGone(int64_t pid, std::string_view acquired_field) {
  if (pid > INT32_MAX) return true;  // no process can have this identifier
  int p = static_cast<int>(pid);
  if (!winlayer::ProcessAlive(p)) return true;
  auto acquired_ns = ParseDecimal<int64_t>(acquired_field);
  if (!acquired_ns) return false;
  auto started = winlayer::ProcessStartTime(p);
  // Without a start time the live process is given the benefit of the doubt.
  if (!started) return false;
  base::Clock::WallTime acquired{nanoseconds(*acquired_ns)};
  return *started > acquired + kPidReuseSlack;
}

base::Result<bool> StaleLockDir(const fs::path& dir) {
  auto owner = OpenOwner(dir);
  if (owner) {
    std::vector<std::string> f = Fields(owner->text);
    if (f.size() == 4 && f[0] == "v2") return base::Fail(ErrOwnerFileLocks());
    if (f.size() == 3 && std::all_of(f[0].begin(), f[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      auto pid = ParseDecimal<int64_t>(f[0]);
      if (pid && *pid > 0) {
        if (OwnerFileLocked(owner->fd.get())) return false;
        return OwnerGone(*pid, f[1]);
      }
    }
  } else if (!base::IsNotExist(owner.error())) {
    return base::Fail(owner.error());
  }
  // No owner file, or one this system does not understand: only age tells.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("stat", dir.native(), errno));
  }
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mtime >= kOwnerlessStaleAge;
}

void ReleaseLockDir(const fs::path& dir, const std::string& owner_text) {
  auto owner = ReadOwner(dir);
  // Broken and re-taken by someone else, or already gone: not ours to remove.
  if (!owner || *owner != owner_text) return;
  detail::RemoveAll(dir);
}

struct Attempt {
  bool acquired = false;
  Release release;
};

base::Result<Attempt> TryLockDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    std::string text = base::Sprintf("%d %d %d\n", static_cast<int64_t>(::getpid()), WallNowNs(), NextSequence());
    auto w = WriteOwner(dir / "owner", text);
    if (!w) {
      detail::RemoveAll(dir);
      return base::Fail(w.error());
    }
    // The owner file's lock lives as long as the release handle (or until it
    // runs): the folder is removed first, then the lock given back.
    auto lock = std::make_shared<base::UniqueFd>(std::move(*w));
    return Attempt{true, Release([dir, text, lock] {
                     ReleaseLockDir(dir, text);
                     lock->Reset();
                   })};
  }
  if (errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", dir.native(), errno));
  bool stale = TAVREL_TRY(StaleLockDir(dir));
  if (!stale) return Attempt{};
  // Moving the folder to a name of our own first means two breakers never
  // remove a folder that a third process has just created.
  fs::path moved = dir.native() + base::Sprintf(".stale.%d.%d", static_cast<int64_t>(::getpid()), NextSequence());
  if (::rename(dir.c_str(), moved.c_str()) == 0) {
    detail::RemoveAll(moved);
  } else if (errno != ENOENT && errno != EEXIST && errno != ENOTEMPTY) {
    return base::Fail(base::ErrnoError("rename", dir.native() + " " + moved.native(), errno));
  }
  // The lock itself is taken by a later attempt, in competition with everyone.
  return Attempt{};
}

// Runs pass at once and then on every 300 ms tick until it acquires, fails,
// or the context ends. Like a ticker, a pass that overruns a tick is followed
// by the next pass at once.
template <typename Pass>
base::Result<Release> Poll(const base::Context& ctx, Pass pass) {
  const auto& clock = ctx.GetClock();
  auto next = clock->Now() + kTick;
  for (;;) {
    std::optional<Release> got = TAVREL_TRY(pass());
    if (got) return *got;
    auto now = clock->Now();
    if (now < next) {
      TAVREL_TRY(ctx.Sleep(next - now));
      next += kTick;
    } else {
      TAVREL_TRY(ctx.Err());
      while (next <= now) next += kTick;
    }
  }
}

class HostGate final : public Gate {
 public:
  HostGate(fs::path base_dir, int k) : base_dir_(std::move(base_dir)), k_(k) {}

  base::Result<Release> Acquire(const base::Context& ctx) override {
    return Poll(ctx, [this]() -> base::Result<std::optional<Release>> {
      for (int slot = 1; slot <= k_; ++slot) {
        Attempt a = TAVREL_TRY(TryLockDir(base_dir_ / base::Sprintf("slot.%d", slot)));
        if (a.acquired) return a.release;
      }
      return std::nullopt;
    });
  }

 private:
  const fs::path base_dir_;
  const int k_;
};

class RepoMutexImpl final : public RepoMutex {
 public:
  explicit RepoMutexImpl(fs::path base_dir) : base_dir_(std::move(base_dir)) {}

  base::Result<Release> Lock(const base::Context& ctx, std::string_view url) override {
    fs::path dir = base_dir_ / RepoLockName(url);
    return Poll(ctx, [&dir]() -> base::Result<std::optional<Release>> {
      Attempt a = TAVREL_TRY(TryLockDir(dir));
      if (a.acquired) return a.release;
      return std::nullopt;
    });
  }

 private:
  const fs::path base_dir_;
};

}  // namespace

fs::path DefaultLockRoot() { return winlayer::HomeDir() / ".tavrel" / "locks"; }

std::shared_ptr<Gate> NewHostGate(int k) { return NewHostGate(k, DefaultLockRoot()); }

std::shared_ptr<Gate> NewHostGate(int k, const fs::path& lock_root) {
  if (k <= 0) k = 3;
  fs::path dir = lock_root / "global";
  // A folder that cannot be made here fails again, with its text, when a
  // slot is taken inside it.
  base::IgnoreError(base::MakeDirs(dir, 0755), "the first acquire reports the folder");
  return std::make_shared<HostGate>(std::move(dir), k);
}

std::shared_ptr<RepoMutex> NewRepoMutex() { return NewRepoMutex(DefaultLockRoot()); }

std::shared_ptr<RepoMutex> NewRepoMutex(const fs::path& lock_root) {
  fs::path dir = lock_root / "repo";
  base::IgnoreError(base::MakeDirs(dir, 0755), "the first lock reports the folder");
  return std::make_shared<RepoMutexImpl>(std::move(dir));
}

std::string RepoLockName(std::string_view url) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(url.data(), url.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace tavrel::runtime
