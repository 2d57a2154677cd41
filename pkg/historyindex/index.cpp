// index.cpp: extending an index file from the log and bucketing it.
#include "pkg/historyindex/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::historyindex {
namespace {

using std::chrono::floor;
using std::chrono::seconds;

constexpr int kDefaultPage = 500;
// 256 MiB. Not a hard limit: a page that starts at or past this offset is still written, only
// without path hashes.
constexpr int64_t kDefaultMaxBytes = 268435456;
// The tail is found by reading backwards in chunks of this size.
constexpr int64_t kTailChunk = 65536;
// Lines are read through a buffer of this size; a line with its line feed
// fits in it.
constexpr size_t kReadBuffer = 1048576;
// Distinct-path insertions one question may spend.
constexpr int64_t kUniqueBudget = 2000000;
// The length is given because a string_view made from the bare literal would end at the leading
// NUL and be empty. No valid key contains a NUL, so the lock name built with this suffix cannot
// equal the name of another key's file lock.
constexpr std::string_view kExtendSuffix{"\0extend", 7};

// The key becomes a file name, so it is held to 1 to 64 hexadecimal digits or hyphens; without
// dots and slashes it cannot lead out of the folder. Letter case is kept, which makes "AB" and
// "ab" two different keys.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char ch : key) {
    const bool ok = ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!ok) return false;
  }
  return true;
}

// A line the index writes stays far below this: 4096 hashes of at most 20 digits and a comma take
// about 86,000 bytes.
base::Error LineTooLong() { return base::Errorf("line exceeds %d bytes", kReadBuffer); }

// Offset of the last line feed before limit, or -1.
base::Result<int64_t> lastNewline(int fd, const std::filesystem::path& path, int64_t limit) {
  std::string chunk(static_cast<size_t>(kTailChunk), '\0');
  int64_t end = limit;
  while (end > 0) {
    // Chunks are read from the end towards the start, so the first hit is the last line feed
    // overall. With a limit of 100000 the first chunk covers 34464 to 100000 and the second 0 to
    // 34464.
    const int64_t start = std::max<int64_t>(0, end - kTailChunk);
    const size_t want = static_cast<size_t>(end - start);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, chunk.data() + got, want - got, start + static_cast<int64_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read", path.native(), errno));
      }
      if (n == 0) break;  // the end of the file is no error
      got += static_cast<size_t>(n);
    }
    // Only the bytes just read are searched, since the rest of the buffer may still hold those of
    // the previous chunk.
    if (const void* nl = ::memrchr(chunk.data(), '\n', got)) {
      return start + (static_cast<const char*>(nl) - chunk.data());
    }
    end = start;
  }
  return -1;
}

// The default value, offset 0 and no entry, stands for a file without a single whole line.
struct Tail {
  int64_t valid = 0;  // offset just after the last line feed
  std::optional<Entry> last;
};

// Two backward searches frame the last whole line. In "{a}\n{b}\n{c" the first finds 7 and the
// second 3, so the line spans 4 to 7 and valid is 8. When there is only one line the second search
// gives -1, and the line starts at 0.
base::Result<Tail> tail(int fd, const std::filesystem::path& path, int64_t size) {
  const int64_t nl = TAVREL_TRY(lastNewline(fd, path, size));
  if (nl < 0) return Tail{};
  const int64_t before = TAVREL_TRY(lastNewline(fd, path, nl));
  const int64_t start = before + 1;
  // Same bound as when Aggregate reads the file, and checked before a string of that length is
  // allocated.
  if (nl - start >= static_cast<int64_t>(kReadBuffer)) {
    return base::Fail(base::Errorf("history index: damaged last entry: %w", LineTooLong()));
  }
  std::string line(static_cast<size_t>(nl - start), '\0');
  size_t got = 0;
  while (got < line.size()) {
    const ssize_t n = ::pread(fd, line.data() + got, line.size() - got, start + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.native(), errno));
    }
    // The search has already seen a line feed at nl, so reaching the end before it means that the
    // file got shorter in the meantime.
    if (n == 0) return base::Fail(base::Errorf("read %s: file shrank while read", path));
    got += static_cast<size_t>(n);
  }
  base::Result<Entry> e = detail::DecodeEntry(line);
  if (!e) return base::Fail(base::Errorf("history index: damaged last entry: %w", e.error()));
  // The first line is revision 1; a lower number would have the log read
  // again from where it cannot stand.
  if (e->Revision < 1) {
    return base::Fail(base::Errorf("history index: damaged last entry: revision %d is below 1", e->Revision));
  }
  return Tail{nl + 1, std::move(*e)};
}

// pwrite may store fewer bytes than asked, so the rest is written from where it stopped. The
// offset is passed explicitly, which makes the result independent of the descriptor's position.
base::Status WriteAt(int fd, const std::filesystem::path& path, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", path.native(), errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

base::Status Truncate(int fd, const std::filesystem::path& path, int64_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("truncate", path.native(), errno));
  }
  return base::Ok();
}

// Opens the index file for reading and writing, creating it owner-only; a
// new file's name is made durable with its folder.
base::Result<base::UniqueFd> OpenForAppend(const std::filesystem::path& dir, const std::filesystem::path& path) {
  // With O_NOFOLLOW the open fails if the file's name is a symbolic link, instead of writing to
  // the link's target.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  // O_EXCL tells a new file from an existing one, because only a new name needs its folder synced.
  base::UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd) {
    TAVREL_TRY(base::SyncDir(dir));
    return fd;
  }
  if (errno != EEXIST) return base::Fail(base::ErrnoError("open", path.native(), errno));
  fd.Reset(::open(path.c_str(), kFlags));
  if (!fd) return base::Fail(base::ErrnoError("open", path.native(), errno));
  return fd;
}

// The whole seconds of t, rounded towards the past.
int64_t UnixSeconds(base::WallTime t) { return floor<seconds>(t).time_since_epoch().count(); }

// floor(v / d) for d > 0.
int64_t FloorDiv(int64_t v, int64_t d) {
  // Division truncates towards zero, so a negative value with a remainder needs one less: -1 /
  // 3600 gives 0 and becomes -1.
  int64_t q = v / d;
  if (v % d != 0 && v < 0) --q;
  return q;
}

// Start of the bucket of time t, or nothing when the bucket cannot be
// represented (a time near the ends of the 64-bit range).
std::optional<int64_t> BucketStart(int64_t t, int64_t width, int64_t offset) {
  // The time is shifted into the question's offset, rounded down to a multiple of the width and
  // shifted back. For t = -1, a width of 86400 and an offset of 7200 this gives 7199, then 0, then
  // -7200, the moment of midnight two hours ahead of UTC.
  int64_t shifted = 0, start = 0, end = 0;
  if (__builtin_add_overflow(t, offset, &shifted)) return std::nullopt;
  if (__builtin_mul_overflow(FloorDiv(shifted, width), width, &start)) return std::nullopt;
  if (__builtin_sub_overflow(start, offset, &start)) return std::nullopt;
  // The end is computed only to see that it fits, as Aggregate adds the width to the start
  // unchecked.
  if (__builtin_add_overflow(start, width, &end)) return std::nullopt;
  return start;
}

// Repeated paths are recognised by the hashes in seen, whose number becomes UniquePaths once the
// file is read.
struct BucketState {
  Bucket bucket;
  std::unordered_set<uint64_t> seen;
};

}  // namespace

const base::Error& ErrInvalidRepository() {
  static const base::Error e = base::Error::New("history index: invalid repository identity");
  return e;
}

const base::Error& ErrInconsistent() {
  static const base::Error e = base::Error::New("history index: source is inconsistent with the index");
  return e;
}

// When unique_exact is false, unique_paths is a lower bound rather than the count.
void to_json(base::json::Value& j, const Bucket& b) {
  j = base::json::Value::object();
  j["start"] = b.Start;
  j["end"] = b.End;
  j["changed_paths"] = b.ChangedPaths;
  j["unique_paths"] = b.UniquePaths;
  j["unique_exact"] = b.UniqueExact;
  j["commits"] = b.Commits;
  j["shouts"] = b.Shouts;
}

// A page below 1 must not get through: with 0, Extend would ask for empty ranges and never
// advance.
Index::Index(std::filesystem::path dir, int page, int64_t max_bytes)
    : Dir(std::move(dir)),
      Page(page < 1 ? kDefaultPage : page),
      MaxBytes(max_bytes < 1 ? kDefaultMaxBytes : max_bytes) {}

// mu_ guards only the map and is released on return; locking the returned mutex is up to the
// caller. Each mutex has its own allocation, so the reference stays valid when other names are
// added.
std::mutex& Index::lock(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = locks_.find(name);
  if (it == locks_.end()) it = locks_.emplace(name, std::make_unique<std::mutex>()).first;
  return *it->second;
}

// Two locks share the work. The extend lock is held throughout, so one run per key is active in
// this Index; the file lock is released around calls to the source so that Aggregate can read. The
// extend lock is taken first. Each return carries the last revision known to be indexed, so a
// failure on a later page does not hide the earlier ones.
Extension Index::Extend(const base::Context& ctx, std::string_view key, Source& source, int pages) {
  if (!ValidKey(key)) return {0, 0, base::Fail(ErrInvalidRepository())};
  const std::string name(key);
  std::lock_guard writer(lock(name + std::string(kExtendSuffix)));
  std::unique_lock file(lock(name));

  const std::filesystem::path path = Dir / (name + ".ndjson");
  if (base::Status st = base::MakeDirs(Dir, 0700); !st) return {0, 0, st};
  base::Result<base::UniqueFd> fd = OpenForAppend(Dir, path);
  if (!fd) return {0, 0, base::Fail(fd.error())};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return {0, 0, base::Fail(base::ErrnoError("stat", path.native(), errno))};
  base::Result<Tail> t = tail(fd->get(), path, st.st_size);
  if (!t) return {0, 0, base::Fail(t.error())};
  int64_t valid = t->valid;
  // What an interrupted write left after the last line feed is no part of
  // the index; the revisions it held are asked for again.
  if (valid != st.st_size) {
    if (base::Status cut = Truncate(fd->get(), path, valid); !cut) return {0, 0, cut};
  }
  int64_t c = t->last ? t->last->Revision : 0;

  // The source may take long; readers of the file are not kept waiting.
  file.unlock();
  // While the file lock is free, valid and c stay right, because changing the file through this
  // Index takes the extend lock, which is still held.
  base::Result<int64_t> head_read = source.Head(ctx);
  file.lock();
  if (!head_read) return {c, 0, base::Fail(head_read.error())};
  const int64_t head = *head_read;
  // Equal numbers pass and leave the loop below without work, so an up-to-date index costs one
  // HEAD request.
  if (head < c) {
    return {c, 0, base::Fail(base::Errorf("%w: HEAD r%d is behind the indexed r%d", ErrInconsistent(), head, c))};
  }

  std::string buffer;
  for (int written = 0; written < pages && c < head; ++written) {
    if (base::Status alive = ctx.Err(); !alive) return {c, head, alive};
    // The distance is compared rather than c + Page, which could overflow for a huge c. With c =
    // 50, HEAD 500 and a page of 100 the request is r150 to r51, limit 100.
    const int64_t newest = head - c <= Page ? head : c + Page;
    const int64_t limit = newest - c;

    file.unlock();
    base::Result<std::vector<Commit>> page = source.Log(ctx, newest, c + 1, limit);
    file.lock();
    if (!page) return {c, head, base::Fail(page.error())};

    const std::vector<Commit>& commits = *page;
    if (static_cast<int64_t>(commits.size()) != limit) {
      return {c, head,
              base::Fail(base::Errorf("%w: log r%d:%d answered %d revisions", ErrInconsistent(), newest, c + 1,
                                      commits.size()))};
    }
    int64_t want = c + 1;
    // The page comes newest first and is walked from its oldest end. With the count already right,
    // this proves that it holds c + 1 to newest without gap or repeat, before a byte of it is
    // encoded.
    for (auto it = commits.rbegin(); it != commits.rend(); ++it, ++want) {
      if (it->Revision != want) {
        return {c, head,
                base::Fail(base::Errorf("%w: log r%d:%d out of order at r%d", ErrInconsistent(), newest, c + 1,
                                        it->Revision))};
      }
    }

    const bool hashes = valid < MaxBytes;
    buffer.clear();
    // One entry serves the whole page to reuse the vector's memory, so every field has to be set
    // again for each commit or it would keep the previous one's value.
    Entry e;
    for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
      base::Result<base::ZonedTime> date = base::ParseRFC3339(it->Date);
      if (!date) {
        return {c, head, base::Fail(base::Errorf("%w: r%d has no usable date", ErrInconsistent(), it->Revision))};
      }
      e.Revision = it->Revision;
      e.Unix = UnixSeconds(date->time);
      e.Changed = static_cast<int64_t>(it->Paths.size());
      e.Shout = it->Shout;
      e.Paths.clear();
      if (hashes) {
        const size_t n = std::min(it->Paths.size(), kMaxPathHashes);
        for (size_t i = 0; i < n; ++i) e.Paths.push_back(detail::hashPath(it->Paths[i]));
        e.Capped = it->Paths.size() > n;
      } else {
        // Without hashes a line is capped only if there was a path to leave out.
        e.Capped = !it->Paths.empty();
      }
      detail::AppendEntry(buffer, e);
      buffer += '\n';
    }

    // The page goes to offset valid, directly behind the last whole line, and not to wherever the
    // file happens to end.
    if (base::Status w = WriteAt(fd->get(), path, buffer, valid); !w) {
      // A partial page must not stay behind as if it were whole.
      base::IgnoreError(Truncate(fd->get(), path, valid), "the next Extend cuts the fragment again");
      return {c, head, w};
    }
    if (::fdatasync(fd->get()) != 0) return {c, head, base::Fail(base::ErrnoError("sync", path.native(), errno))};
    // Both move only after the sync, so the progress reported covers pages that reached the disk.
    // The loop then requests from the new c + 1.
    valid += static_cast<int64_t>(buffer.size());
    c = newest;
  }
  return {c, head, base::Ok()};
}

// The whole file is read for each question, with the file lock held, so a page is seen either
// completely or not at all.
base::Result<Result> Index::Aggregate(std::string_view key, const Query& q) {
  if (!ValidKey(key)) return base::Fail(ErrInvalidRepository());
  if (q.BucketSeconds < 60 || q.OffsetSeconds < -50399 || q.OffsetSeconds > 50400 || q.Limit < 0) {
    return base::Fail("history index: invalid query");
  }
  const std::string name(key);
  std::lock_guard file(lock(name));

  const std::filesystem::path path = Dir / (name + ".ndjson");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // A repository that was never indexed is no error: the answer is empty, with Indexed at 0.
    if (errno == ENOENT) return Result{};
    return base::Fail(base::ErrnoError("open", path.native(), errno));
  }

  // The bounds are rounded down like the stored dates. A From of 10.5 becomes 10 and still matches
  // a commit made at 10.7, which is stored as 10. Both ends are inclusive.
  const int64_t from = q.From ? UnixSeconds(*q.From) : std::numeric_limits<int64_t>::min();
  const int64_t to = q.To ? UnixSeconds(*q.To) : std::numeric_limits<int64_t>::max();
  Result out;
  std::vector<BucketState> buckets;
  std::unordered_map<int64_t, size_t> by_start;
  int64_t budget = kUniqueBudget;
  bool inexact = false;

  auto add = [&](std::string_view line) -> base::Status {
    base::Result<Entry> decoded = detail::DecodeEntry(line);
    if (!decoded) return base::Fail(base::Errorf("history index: damaged entry: %w", decoded.error()));
    const Entry& e = *decoded;
    // These three fields are set before any filter, so they describe the whole index and not the
    // range asked for. Indexed ends up as the revision of the last whole line.
    out.Indexed = e.Revision;
    if (out.FirstUnix == 0 || out.FirstUnix > e.Unix) out.FirstUnix = e.Unix;
    if (e.Unix > out.LastUnix) out.LastUnix = e.Unix;
    if (e.Unix < from || e.Unix > to) return base::Ok();
    const std::optional<int64_t> start = BucketStart(e.Unix, q.BucketSeconds, q.OffsetSeconds);
    if (!start) {
      return base::Fail(base::Errorf("history index: damaged entry: r%d has time %d out of range", e.Revision, e.Unix));
    }
    // Together with Limit this allows paging: passing the Start of the last bucket received
    // continues with the one after it. Zero means no such bound.
    if (q.After != 0 && *start <= q.After) return base::Ok();
    // Positions are stored instead of pointers, because push_back may move the buckets. For the
    // same reason the reference b is taken only after a new bucket has been added.
    auto [slot, fresh] = by_start.try_emplace(*start, buckets.size());
    if (fresh) buckets.push_back({Bucket{.Start = *start, .End = *start + q.BucketSeconds}, {}});
    BucketState& b = buckets[slot->second];
    b.bucket.Commits += 1;
    // Each count is non-negative, but the sum over damaged lines can still exceed 64 bits.
    if (__builtin_add_overflow(b.bucket.ChangedPaths, e.Changed, &b.bucket.ChangedPaths)) {
      return base::Fail(base::Errorf("history index: damaged entry: r%d has %d changed paths", e.Revision, e.Changed));
    }
    if (e.Shout) b.bucket.Shouts += 1;
    // The comparison also catches a line that holds fewer hashes than changes without being marked
    // capped.
    if (e.Capped || static_cast<int64_t>(e.Paths.size()) < e.Changed) b.bucket.UniqueExact = false;
    // The budget is shared by all buckets and bounds the memory of one question. A hash already
    // seen in its bucket costs nothing and keeps the bucket exact even when the budget is spent;
    // the same path in another bucket is paid for again.
    for (uint64_t h : e.Paths) {
      if (b.seen.contains(h)) continue;
      if (budget == 0) {
        b.bucket.UniqueExact = false;
        inexact = true;
        break;
      }
      b.seen.insert(h);
      --budget;
    }
    return base::Ok();
  };

  std::string buf(kReadBuffer, '\0');
  size_t have = 0;
  bool overlong = false;  // the line being read did not fit the buffer
  for (;;) {
    // New bytes go behind the unfinished line carried over. have is always below the buffer size
    // here; otherwise a read of zero bytes would look like the end of the file.
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.native(), errno));
    }
    if (n == 0) break;  // what is left without a line feed is no part of the index
    const size_t end = have + static_cast<size_t>(n);
    size_t pos = 0;
    while (const void* nl = std::memchr(buf.data() + pos, '\n', end - pos)) {
      // This line feed ends a line whose beginning was already discarded, so the line was too long
      // and is damaged.
      if (overlong) return base::Fail(base::Errorf("history index: damaged entry: %w", LineTooLong()));
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      // The view points into buf, so the line has to be decoded before the remaining bytes are
      // moved.
      TAVREL_TRY(add(std::string_view(buf.data() + pos, at - pos)));
      pos = at + 1;
    }
    have = end - pos;
    // Only possible when a full buffer holds no line feed at all, since each line consumed makes
    // the remainder shorter.
    if (have == buf.size()) {
      // Kept from growing without bound: such a line is damaged unless it is
      // the unfinished last one.
      overlong = true;
      // The bytes are dropped and reading goes on, just to learn whether a line feed or the end of
      // the file comes first.
      have = 0;
    } else if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have);
    }
  }

  out.Buckets.reserve(buckets.size());
  for (BucketState& b : buckets) {
    b.bucket.UniquePaths = static_cast<int64_t>(b.seen.size());
    // Once the budget ran out, no bucket is called exact, including those that were complete by
    // themselves.
    if (inexact) b.bucket.UniqueExact = false;
    out.Buckets.push_back(b.bucket);
  }
  // Buckets stand in the order the file first touched them, and dates need not rise with
  // revisions. Sorting has to come before the cut so that Limit keeps the earliest.
  std::sort(out.Buckets.begin(), out.Buckets.end(), [](const Bucket& a, const Bucket& b) { return a.Start < b.Start; });
  // A Limit of 0 means no limit. More is set only if buckets were really cut off, so exactly Limit
  // buckets leave it false.
  if (q.Limit > 0 && q.Limit < static_cast<int64_t>(out.Buckets.size())) {
    out.Buckets.resize(static_cast<size_t>(q.Limit));
    out.More = true;
  }
  return out;
}

}  // namespace tavrel::historyindex
