#include "pkg/reservationclient/server_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/file_stamp.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::reservationclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kObserved = "observed";
// Enough of a latch file to tell the record from anything longer.
constexpr size_t kLatchReadBytes = 64;

bool Absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

base::Error MirrorPathNotAbsolute() { return base::Error::New("server state mirror path must be absolute"); }
base::Error InvalidLatchBinding() { return base::Error::New("invalid storage latch binding"); }

bool IsServerRecord(const v1::Result& r, std::string_view server_id) {
  return r.Schema == v1::kSchemaV2 && r.RepoID.empty() && r.ServerID == server_id;
}

bool Observed(const std::optional<v1::StorageCapacity>& c) { return c.has_value() && c->State == kObserved; }

// The instant of a measurement time, nullopt when absent or the zero time.
std::optional<base::WallTime> Instant(const v1::OptionalTime& t) {
  if (!v1::NonZero(t)) return std::nullopt;
  return (*t)->time;
}

// Whole seconds of d, rounded down; 0 when d is negative.
int64_t WholeSeconds(base::Duration d) {
  if (d < base::Duration::zero()) return 0;
  return std::chrono::floor<seconds>(d).count();
}

base::WallTime ModificationTime(const struct stat& st) {
  return base::WallTime(seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Opens a file for reading without waiting on a pipe or device someone put
// in its place; the descriptor is closed on every way out by its owner.
base::Result<base::UniqueFd> OpenForReading(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
}

// The file's folder: the folder of a cache file holds its mirror and latches.
fs::path FolderOf(std::string_view cache_path) { return fs::path(cache_path).parent_path(); }

// Writes bytes over path through a temporary file of the given name in its
// folder, which is made an owner-only folder first; the file is owner-only
// before it appears under path, and the temporary file never outlives the
// call.
base::Status WritePrivate(const fs::path& path, std::string_view bytes, std::string_view temp_prefix,
                          std::string_view temp_suffix) {
  if (auto made = privatefile::EnsureDir(path.parent_path()); !made) return made;
  base::AtomicWriteOptions opts = base::StateFileStyle(std::string(temp_prefix), std::string(temp_suffix));
  opts.before_rename = [](const fs::path& temp) { return privatefile::Harden(temp); };
  return base::WriteFileAtomic(path, bytes, opts);
}

// The new capacity's validity against the mirror it replaces: a repeated
// measurement keeps no more than the old one had left, and an observation
// the server no longer gives stays visible with no validity.
void CarryCapacity(const ServerStateSnapshot& old, v1::Result& next, base::WallTime now) {
  const auto& was = old.Result.StorageCapacity;
  if (!Observed(was)) return;
  auto& is = next.StorageCapacity;
  if (Observed(is)) {
    const bool same = Instant(was->MeasuredAt).has_value() && Instant(was->MeasuredAt) == Instant(is->MeasuredAt) &&
                      was->TotalBytes == is->TotalBytes && was->AvailableBytes == is->AvailableBytes;
    if (!same) return;
    int64_t left = 0;
    if (now >= old.Modified) {
      left = WholeSeconds(old.Modified + seconds(was->ValidForSeconds) - now);
    }
    is->ValidForSeconds = std::min(is->ValidForSeconds, left);
    return;
  }
  if (!is.has_value() || is->State == "unknown") {
    is = *was;
    is->ValidForSeconds = 0;
  }
}

}  // namespace

std::string ServerStatePath(std::string_view cache_path) {
  if (!Absolute(cache_path)) return "";
  return (FolderOf(cache_path) / kServerStateFile).string();
}

namespace detail {

// The mirror's identity as one open of it saw it: a file replaced by rename
// is another inode, one written in place has other times.
using MirrorStamp = base::FileStamp;

}  // namespace detail

namespace {

using base::StampOf;
using detail::MirrorStamp;

// Opens the mirror at path: absent (no descriptor, no error), or its
// descriptor and identity.
base::Result<std::optional<std::pair<base::UniqueFd, struct stat>>> OpenMirror(std::string_view path) {
  if (!Absolute(path)) return base::Fail(MirrorPathNotAbsolute());
  const std::string name(path);
  auto fd = OpenForReading(name);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::optional<std::pair<base::UniqueFd, struct stat>>();
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat", name, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxServerStateBytes)) {
    return base::Fail("invalid server state mirror file");
  }
  return std::optional<std::pair<base::UniqueFd, struct stat>>(std::pair(std::move(*fd), st));
}

base::Result<ServerStateSnapshot> ReadMirror(int fd, const struct stat& st, std::string_view path,
                                             std::string_view server_id) {
  auto bytes = base::ReadPrefix(fd, std::string(path), kMaxServerStateBytes);
  if (!bytes) return base::Fail(bytes.error());
  auto record = v1::ParseResult(*bytes);
  if (!record) return base::Fail(record.error());
  if (!IsServerRecord(*record, server_id)) return base::Fail("server state mirror identity mismatch");
  return ServerStateSnapshot{.Result = std::move(*record), .Present = true, .Modified = ModificationTime(st)};
}

}  // namespace

namespace detail {

// What a snapshot says of the capacity at any time: the status with its
// times written out, and the window in which it is fresh. Only the state
// depends on the moment asked.
struct CapacityReport {
  contract::v1::StorageCapacityStatus status{.State = "unknown"};
  bool observed = false;
  int64_t valid_for_seconds = 0;
  base::WallTime from{};
};

}  // namespace detail

namespace {

using detail::CapacityReport;

CapacityReport ReportOf(const base::Result<ServerStateSnapshot>& snapshot) {
  CapacityReport report;
  if (!snapshot || !snapshot->Present || !Observed(snapshot->Result.StorageCapacity)) return report;
  const v1::StorageCapacity& c = *snapshot->Result.StorageCapacity;
  const auto measured = Instant(c.MeasuredAt);
  if (!measured) return report;
  report.observed = true;
  report.valid_for_seconds = c.ValidForSeconds;
  report.from = snapshot->Modified;
  report.status.TotalBytes = c.TotalBytes;
  report.status.AvailableBytes = c.AvailableBytes;
  report.status.MeasuredAt = base::FormatRFC3339Nano(*measured);
  report.status.ExpiresAt = base::FormatRFC3339Nano(snapshot->Modified + seconds(c.ValidForSeconds));
  return report;
}

contract::v1::StorageCapacityStatus CapacityAt(const CapacityReport& report, base::WallTime now) {
  contract::v1::StorageCapacityStatus status = report.status;
  if (!report.observed) return status;
  const base::Duration age = now - report.from;
  status.State =
      report.valid_for_seconds > 0 && age >= base::Duration::zero() && age < seconds(report.valid_for_seconds)
          ? "fresh"
          : "stale";
  return status;
}

contract::v1::StorageCapacityStatus CapacityOf(const base::Result<ServerStateSnapshot>& snapshot, base::WallTime now) {
  return CapacityAt(ReportOf(snapshot), now);
}

}  // namespace

base::Result<ServerStateSnapshot> loadServerStateSnapshot(std::string_view path, std::string_view server_id) {
  auto opened = TAVREL_TRY(OpenMirror(path));
  if (!opened) return ServerStateSnapshot{};
  return ReadMirror(opened->first.get(), opened->second, path, server_id);
}

base::Result<std::optional<v1::Result>> LoadServerState(std::string_view path, std::string_view server_id) {
  auto snapshot = loadServerStateSnapshot(path, server_id);
  if (!snapshot) return base::Fail(snapshot.error());
  if (!snapshot->Present) return std::optional<v1::Result>();
  return std::optional<v1::Result>(std::move(snapshot->Result));
}

base::Status StoreServerState(std::string_view path, std::string_view server_id, const v1::Result& result,
                              std::optional<base::Duration> transit) {
  return StoreServerState(path, server_id, result, transit, base::Clock::Real()->WallNow());
}

base::Status StoreServerState(std::string_view path, std::string_view server_id, const v1::Result& result,
                              std::optional<base::Duration> transit, base::WallTime now) {
  if (!Absolute(path)) return base::Fail(MirrorPathNotAbsolute());
  auto parsed = v1::ParseResult(v1::Encode(result));
  if (!parsed) return base::Fail(parsed.error());
  v1::Result next = std::move(*parsed);
  if (!IsServerRecord(next, server_id)) return base::Fail("broker server identity mismatch");

  if (Observed(next.StorageCapacity)) {
    const base::Duration spent = transit.value_or(base::Duration::zero());
    const base::Duration left = seconds(next.StorageCapacity->ValidForSeconds) - spent;
    next.StorageCapacity->ValidForSeconds = spent < base::Duration::zero() ? 0 : WholeSeconds(left);
  }

  std::string encoded = v1::Encode(next);
  auto old = loadServerStateSnapshot(path, server_id);
  if (old && old->Present) {
    CarryCapacity(*old, next, now);
    encoded = v1::Encode(next);
    if (v1::Encode(old->Result) == encoded) return base::Ok();
  }
  encoded.push_back('\n');
  return WritePrivate(fs::path(path), encoded, ".server-state-", ".tmp");
}

contract::v1::StorageCapacityStatus LoadServerCapacity(std::string_view path, std::string_view server_id,
                                                       base::WallTime now) {
  return CapacityOf(loadServerStateSnapshot(path, server_id), now);
}

struct ServerCapacityReader::Entry {
  std::string server_id;
  detail::MirrorStamp stamp;
  // The snapshot read, as the status reports it.
  CapacityReport report;
};

ServerCapacityReader::ServerCapacityReader() = default;
ServerCapacityReader::~ServerCapacityReader() = default;

contract::v1::StorageCapacityStatus ServerCapacityReader::Load(std::string_view path, std::string_view server_id,
                                                               base::WallTime now) {
  return load(std::string(path), server_id, now);
}

contract::v1::StorageCapacityStatus ServerCapacityReader::load(const std::string& path, std::string_view server_id,
                                                               base::WallTime now) {
  // Every status answer asks: while the mirror keeps the stamp it had when it
  // was read, one look at it answers, without opening it.
  if (Absolute(path)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second->server_id == server_id && it->second->stamp == StampOf(st)) {
        return CapacityAt(it->second->report, now);
      }
    }
  }
  auto opened = OpenMirror(path);
  // Absent or unreadable, the capacity is unknown.
  if (!opened || !*opened) return CapacityOf(ServerStateSnapshot{}, now);
  const MirrorStamp stamp = StampOf((*opened)->second);
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second->server_id != server_id || !(it->second->stamp == stamp)) {
    auto entry = std::make_unique<Entry>(
        Entry{.server_id = std::string(server_id),
              .stamp = stamp,
              .report = ReportOf(ReadMirror((*opened)->first.get(), (*opened)->second, path, server_id))});
    it = entries_.insert_or_assign(path, std::move(entry)).first;
  }
  return CapacityAt(it->second->report, now);
}

contract::v1::StorageCapacityStatus ServerCapacityReader::LoadBeside(std::string_view cache_path,
                                                                     std::string_view server_id, base::WallTime now) {
  // The mirror's path is made once per cache path: building it was a fair
  // share of a status answer.
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = beside_.find(cache_path);
    if (it == beside_.end()) {
      if (beside_.size() >= 64) beside_.clear();
      it = beside_.emplace(std::string(cache_path), ServerStatePath(cache_path)).first;
    }
    path = it->second;
  }
  return load(path, server_id, now);
}

base::Result<std::string> storageLatchPath(std::string_view cache_path, std::string_view server_id,
                                           std::string_view repo_id) {
  if (!Absolute(cache_path) || server_id.empty() || repo_id.empty()) return base::Fail(InvalidLatchBinding());
  std::string key(server_id);
  key.push_back('\0');
  key.append(repo_id);
  return (FolderOf(cache_path) / kStorageHoldsDir / (base::Sha256Hex(key) + ".hold")).string();
}

StorageHold StorageBlocked(std::string_view cache_path, std::string_view server_id, std::string_view repo_id) {
  auto path = storageLatchPath(cache_path, server_id, repo_id);
  if (!path) return {.Held = true, .Err = path.error()};
  auto fd = OpenForReading(*path);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return {.Held = false, .Err = std::nullopt};
    return {.Held = true, .Err = fd.error()};
  }
  auto bytes = base::ReadPrefix(fd->get(), *path, kLatchReadBytes);
  if (!bytes) return {.Held = true, .Err = bytes.error()};
  if (*bytes == kStorageHoldRecord) return {.Held = true, .Err = std::nullopt};
  return {.Held = true, .Err = base::Error::New("invalid storage hold record")};
}

base::Status ObserveStorage(std::string_view cache_path, std::string_view server_id, std::string_view repo_id,
                            const v1::Result& result, base::Duration elapsed) {
  if (!result.StorageWrite.has_value() || result.StorageWrite->State == "unknown") return base::Ok();
  const v1::StorageWrite& w = *result.StorageWrite;
  if (result.RepoID != repo_id || result.RepositoryState != "active" ||
      (result.Schema != v1::kSchemaV2 && result.Schema != v1::kSchemaV3)) {
    return base::Fail("storage observation binding mismatch");
  }
  auto path = storageLatchPath(cache_path, server_id, repo_id);
  if (!path) return base::Fail(path.error());

  if (w.State == "available") {
    const bool valid = elapsed >= base::Duration::zero() && w.ValidForSeconds >= 1 && w.ValidForSeconds <= 180 &&
                       v1::NonZero(w.MeasuredAt) && elapsed < seconds(w.ValidForSeconds);
    if (!valid) return base::Ok();
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno == ENOENT) return base::Ok();
      return base::Fail(base::ErrnoError("stat", *path, errno));
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove", *path, errno));
    }
    return base::Ok();
  }
  if (w.State == "blocked") {
    const StorageHold hold = StorageBlocked(cache_path, server_id, repo_id);
    if (hold.Held && !hold.Err.has_value()) return base::Ok();
    return WritePrivate(fs::path(*path), kStorageHoldRecord, ".hold-", "");
  }
  return base::Fail("invalid storage observation state");
}

}  // namespace tavrel::reservationclient
