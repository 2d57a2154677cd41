// stager.cpp: see stager.hpp.
#include "pkg/clientupdate/stager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>

#include "internal/nativeruntime/files.hpp"
#include "pkg/anchorguard/work_folder.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/runtime/lifetime.hpp"

namespace tavrel::clientupdate {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Fetches one release bundle into a cache folder, checks it against its signed size and SHA-256,
// and unpacks it into a folder of its own. Stage calls Download, which reuses a cached file that
// still verifies or runs Fetch and renames the checked result into place. StageCachedBundle then
// feeds the cached file through hashingSource into ExtractTarGzip, so the digest and the unpacking
// see the same bytes. Calls share no state in memory, only files: Download names them after the
// digest, and DownloadProgress measures the same names.
constexpr std::string_view kBundleKind = "bundle";
constexpr std::string_view kNativeBundleKind = "bundle-native-files";
constexpr size_t kChunk = 1 << 20;

// The chosen bundle and where it lies in the distribution repository.
struct chosenBundle {
  Artifact artifact;
  std::string repo_path;
};

// Upper case is refused because the digest is compared as text and also names the cache files, so
// one digest must have one spelling.
bool Sha256Text(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Zero and negative limits mean the default, so a BundleStager left at its initial values is still
// bounded.
int64_t EffectiveMaxBundle(int64_t v) { return v > 0 ? v : kDefaultMaxBundleSize; }
int EffectiveMaxFiles(int v) { return v > 0 ? v : kDefaultMaxFiles; }

// Touches no file and depends on its arguments alone, so Stage, Download and DownloadProgress each
// call it and agree on the bundle.
Result<chosenBundle> ChooseBundle(const BundleStager& s, const Resolved& release) {
  if (!s.Fetcher) return Fail("bundle stager is incomplete");
  const Artifact* found = nullptr;
  for (const Artifact& a : release.Artifacts) {
    if (a.Kind != kBundleKind && a.Kind != kNativeBundleKind) continue;
    // Both kinds count towards the one allowed; a manifest with one of each is refused rather than
    // decided by order.
    if (found) return Fail("artifact manifest contains more than one bundle");
    found = &a;
  }
  if (!found) return Fail("artifact manifest contains no bundle");
  const int64_t limit = EffectiveMaxBundle(s.MaxBundleSize);
  if (found->Size > limit) return Fail(Errorf("bundle size %d exceeds limit %d", found->Size, limit));
  // The digest becomes part of file names in the cache, and this check keeps separators and dots
  // out of them.
  if (!Sha256Text(found->SHA256)) return Fail(Errorf("bundle SHA-256 %q is malformed", found->SHA256));
  // Source is relative to the manifest's folder: "a/b/manifest.json" with Source "x.tar.gz" gives
  // "a/b/x.tar.gz". A manifest path without a slash leaves the folder empty, and Source is used
  // alone.
  std::string folder = base::CleanPath(release.ManifestPath);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  return chosenBundle{*found, base::CleanPath(folder.empty() ? found->Source : folder + "/" + found->Source)};
}

Result<fs::path> EffectiveRoot(const BundleStager& s) {
  const std::string root = std::string(base::TrimSpace(s.Root));
  if (root.empty()) return anchorguard::WorkFolderRoot();
  return fs::path(root);
}

fs::path DownloadsOf(const fs::path& root) { return root / "downloads"; }

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The size of a file, or -1 when it cannot be read.
int64_t SizeOf(const fs::path& p) {
  // Callers lean on -1 being below any real size: it never exceeds the limit in over() and loses
  // to 0 in DownloadProgress.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Reads a descriptor from its current offset, feeding every byte to a
// SHA-256, and stops after limit bytes, so a file that grew past its signed
// size is never read to its end.
class hashingSource final : public ByteSource {
 public:
  hashingSource(int fd, fs::path path, int64_t limit) : fd_(fd), path_(std::move(path)), limit_(limit) {}

  // Returns 0 at the end of the file and also once limit_ bytes were read, so a consumer sees a
  // file cut off at the limit. Hash and count advance by what read() delivered, which keeps them
  // in step after short reads.
  Result<size_t> Read(char* buf, size_t n) override {
    const int64_t left = limit_ - count_;
    if (left <= 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    for (;;) {
      const ssize_t got = ::read(fd_, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(base::ErrnoError("read", path_.string(), errno));
      hash_.Update(std::string_view(buf, static_cast<size_t>(got)));
      count_ += got;
      return static_cast<size_t>(got);
    }
  }

  // Reads what is left, up to the limit, into the digest.
  Status Drain() {
    // Continues where the previous reader stopped; bytes already taken through Read are in the
    // digest and are not read twice.
    std::string buf(kChunk, '\0');
    for (;;) {
      const size_t got = TAVREL_TRY(Read(buf.data(), buf.size()));
      if (got == 0) return base::Ok();
    }
  }

  int64_t Count() const { return count_; }
  std::string Digest() { return hash_.HexDigest(); }

 private:
  // Borrowed: the caller's UniqueFd must outlive this object.
  int fd_;
  fs::path path_;
  int64_t limit_;
  int64_t count_ = 0;
  base::Sha256Stream hash_;
};

Status VerifyBundleFile(const fs::path& path, const Artifact& a) {
  base::UniqueFd fd = TAVREL_TRY(base::OpenRegularFile(path, base::FileLinks::kRefuse));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(base::ErrnoError("stat", path.string(), errno));
  // The cheap test comes first, so a file of the wrong length is refused without being hashed.
  if (st.st_size != a.Size) {
    return Fail(Errorf("bundle size mismatch: got %d, want %d", static_cast<int64_t>(st.st_size), a.Size));
  }
  // The extra byte makes growth after fstat visible: with Size 100, a file that now holds 150
  // bytes is read up to 101, and the count differs. A limit of exactly Size would hide the
  // surplus.
  hashingSource src(fd.get(), path, a.Size + 1);
  TAVREL_TRY(src.Drain());
  if (src.Count() != a.Size) return Fail(Errorf("bundle size mismatch: got %d, want %d", src.Count(), a.Size));
  if (src.Digest() != a.SHA256) return Fail("bundle SHA-256 mismatch");
  return base::Ok();
}

// Stops a fetch that writes more than the signed size: it watches the
// downloads folder and cancels the fetch's context as soon as the download
// file or the fetcher's partial file holds more than limit bytes. The
// watch runs as a task of the guard's own group, ended with the guard.
class sizeGuard {
 public:
  static Result<std::unique_ptr<sizeGuard>> Start(const fs::path& folder, std::vector<fs::path> files, int64_t limit,
                                                  base::CancelFunc cancel) {
    base::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!in) return Fail(base::ErrnoError("inotify_init1", errno));
    // The folder is watched, not the files, because the partial file need not exist yet when the
    // guard starts.
    if (::inotify_add_watch(in.get(), folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      return Fail(base::ErrnoError("inotify_add_watch", folder.string(), errno));
    }
    base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return Fail(base::ErrnoError("eventfd", errno));
    std::unique_ptr<sizeGuard> g(
        new sizeGuard(std::move(in), std::move(stop), std::move(files), limit, std::move(cancel)));
    // The raw pointer stays valid because the guard sits on the heap at a fixed address and its
    // destructor waits for this task.
    g->tasks_.Start("bundle download size guard", [raw = g.get()] { raw->watch(); });
    return g;
  }
  // Wakes the watch through the eventfd, then waits for it. Without the write, Wait could hang,
  // since poll has no timeout and a quiet folder sends no events.
  ~sizeGuard() {
    const uint64_t one = 1;
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
    tasks_.Wait();
  }
  sizeGuard(const sizeGuard&) = delete;
  sizeGuard& operator=(const sizeGuard&) = delete;

  // Whether the guard stopped the fetch; read after the fetch returned.
  bool Tripped() const { return tripped_.load(); }

 private:
  sizeGuard(base::UniqueFd in, base::UniqueFd stop, std::vector<fs::path> files, int64_t limit, base::CancelFunc cancel)
      : in_(std::move(in)),
        stop_(std::move(stop)),
        files_(std::move(files)),
        limit_(limit),
        cancel_(std::move(cancel)) {}

  bool over() const {
    for (const fs::path& f : files_) {
      // Each file is compared on its own, not as a sum, and exactly limit_ bytes still pass.
      if (SizeOf(f) > limit_) return true;
    }
    return false;
  }

  void watch() {
    std::array<char, 4096> events{};
    for (;;) {
      // Sizes are measured after the queued events were drained. A write that lands after the
      // measurement queues a new event, so the next poll returns at once; measuring before the
      // drain could lose the only sign of that growth.
      if (over()) {
        // Set before cancelling, so a fetch that returns because of the cancel already finds
        // Tripped() true.
        tripped_.store(true);
        cancel_(Errorf("bundle download exceeds its signed size %d", limit_));
        return;
      }
      std::array<pollfd, 2> fds{pollfd{in_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
      // An interrupted poll falls through with both revents still 0, and the loop measures again.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      // The events only wake the loop and their content is ignored. The descriptor is
      // non-blocking, so read fails and ends this loop once the queue is empty.
      while (::read(in_.get(), events.data(), events.size()) > 0) {
      }
    }
  }

  base::UniqueFd in_;
  base::UniqueFd stop_;
  std::vector<fs::path> files_;
  int64_t limit_;
  base::CancelFunc cancel_;
  std::atomic<bool> tripped_{false};
  runtime::TaskGroup tasks_;  // last: joined before the members it reads go
};

// Fetches the bundle into download, stopping the fetch past the signed
// size.
Status Fetch(const BundleStager& s, const base::Context& ctx, const chosenBundle& b, const fs::path& download) {
  const fs::path part = download.string() + ".part";
  if (s.Fetcher->OffersCatToFile()) {
    // The download is private from its first byte: a fetcher that truncates
    // an existing file keeps its mode.
    TAVREL_TRY(base::CreateFileExclusive(download, "", 0600));
    auto [fetch_ctx, cancel] = base::Context::WithCancel(ctx);
    // When the guard cannot be set up the fetch does not start, so no streamed download runs
    // unwatched.
    auto guard = TAVREL_TRY(sizeGuard::Start(download.parent_path(), {download, part}, b.artifact.Size, cancel));
    Status st = s.Fetcher->CatToFile(fetch_ctx, b.repo_path, download);
    // A trip takes precedence over the fetcher's own status, which may name only the cancellation.
    // A fetch that ends too large before the guard notices is still refused by the size check in
    // VerifyBundleFile.
    const bool tripped = guard->Tripped();
    guard.reset();
    cancel();
    if (tripped) return Fail(Errorf("bundle download exceeds its signed size %d", b.artifact.Size));
    return st;
  }
  const std::string bytes = TAVREL_TRY(s.Fetcher->Cat(ctx, b.repo_path));
  // Only a surplus is refused here; a short file is left to VerifyBundleFile in Download.
  if (static_cast<int64_t>(bytes.size()) > b.artifact.Size) {
    return Fail(Errorf("bundle download exceeds its signed size %d", b.artifact.Size));
  }
  return base::CreateFileExclusive(download, bytes, 0600);
}

// Unpacks one regular file's data.
Status WriteEntry(TarReader& tar, const fs::path& target, const TarEntry& e) {
  std::error_code ec;
  // An archive may list a file before its folder, or never list the folder, so parents are made
  // here.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(base::ErrnoError("mkdir", target.parent_path().string(), ec.value()));
  // All that survives of the archive's mode is whether any execute bit is set: 0700 becomes 0755
  // and 0640 becomes 0644.
  const mode_t mode = (e.Mode & 0111) != 0 ? 0755 : 0644;
  // O_EXCL makes the open fail if anything already lies at target, so an entry cannot overwrite an
  // earlier one.
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(base::ErrnoError("open", target.string(), errno));
  // The umask may have cut bits off the mode given to open: under 077, 0755 would end up as 0700.
  if (::fchmod(fd.get(), mode) != 0) return Fail(base::ErrnoError("chmod", target.string(), errno));
  std::string buf(kChunk, '\0');
  int64_t left = e.Size;
  while (left > 0) {
    const size_t got = TAVREL_TRY_WRAP(tar.ReadData(buf.data(), buf.size()), "read bundle tar");
    // No data while left is above 0 means the archive ends inside this entry.
    if (got == 0) return Fail(Errorf("read bundle tar: %s", "unexpected EOF"));
    size_t done = 0;
    while (done < got) {
      const ssize_t n = ::write(fd.get(), buf.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::ErrnoError("write", target.string(), errno));
      done += static_cast<size_t>(n);
    }
    left -= static_cast<int64_t>(got);
  }
  // Closed explicitly because close can report a write failure that would otherwise go unreported.
  // Release gives up ownership, so the descriptor is not closed a second time.
  if (::close(fd.Release()) != 0) return Fail(base::ErrnoError("close", target.string(), errno));
  return base::Ok();
}

}  // namespace

Status ArtifactFetcher::CatToFile(const base::Context&, std::string_view, const fs::path&) {
  return Fail("artifact fetcher cannot write files");
}

StagedBundle::StagedBundle(StagedBundle&& o) noexcept
    : root_(std::exchange(o.root_, fs::path())), artifact_(std::move(o.artifact_)) {}

StagedBundle& StagedBundle::operator=(StagedBundle&& o) noexcept {
  // Without this test, assigning an object to itself would delete its folder.
  if (this != &o) {
    base::IgnoreError(Remove(), "a staging folder that cannot be removed is left to the next stage root sweep");
    root_ = std::exchange(o.root_, fs::path());
    artifact_ = std::move(o.artifact_);
  }
  return *this;
}

StagedBundle::~StagedBundle() {
  base::IgnoreError(Remove(), "a staging folder that cannot be removed stays in the private stage root");
}

Status StagedBundle::Remove() {
  if (root_.empty()) return base::Ok();
  std::error_code ec;
  // root_ is cleared only on success, so a failed removal can be tried again by the caller or the
  // destructor.
  fs::remove_all(root_, ec);
  if (ec) return Fail(base::ErrnoError("remove", root_.string(), ec.value()));
  root_.clear();
  return base::Ok();
}

// Drops one leading "./" and a directory's final slash, then demands that the name equal its own
// cleaned form; other names are refused, not repaired. "./bin/tavrel" gives "bin/tavrel", "../x"
// and "/x" fail, and a bare "./" fails because nothing is left.
Result<std::string> SafeArchivePath(std::string_view raw, bool directory) {
  std::string name(raw);
  // Converted before the checks, so "..\x" is judged as "../x".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.size() >= 2 && name.starts_with("./")) name.erase(0, 2);
  if (name.ends_with('/')) {
    if (!directory) return Fail(Errorf("unsafe bundle path %q", name));
    name.pop_back();
  }
  const std::string clean = base::CleanPath(name);
  if (name.empty() || clean == "." || clean != name || clean == ".." || clean.starts_with("../") ||
      clean.starts_with("/")) {
    return Fail(Errorf("unsafe bundle path %q", name));
  }
  return clean;
}

// Entries are checked and written in archive order, so an error halfway leaves earlier files in
// destination and the caller must discard the folder.
Status ExtractTarGzip(ByteSource& raw, const fs::path& destination, int max_entries, int64_t max_bytes) {
  auto gz = TAVREL_TRY_WRAP(GzipSource::Open(raw), "open bundle gzip");
  TarReader tar(*gz);
  std::set<std::string> seen;
  int count = 0;
  int64_t unpacked = 0;
  for (;;) {
    auto next = TAVREL_TRY_WRAP(tar.Next(), "read bundle tar");
    if (!next) return base::Ok();
    const TarEntry& e = *next;
    const std::string name = TAVREL_TRY(SafeArchivePath(e.Name, e.Type == '5'));
    // Names are compared after cleaning, so "./a" and "a" count as the same entry.
    if (!seen.insert(name).second) return Fail(Errorf("duplicate bundle entry %q", name));
    if (++count > max_entries) return Fail(Errorf("bundle contains more than %d entries", max_entries));
    const fs::path target = destination / name;
    if (e.Type == '0' || e.Type == '\0') {
      // Tested on the header's size before any data is written, and by subtraction so that the sum
      // cannot overflow: with max_bytes 100 and unpacked 60, a Size of 41 exceeds the remaining
      // 40.
      if (e.Size < 0 || e.Size > max_bytes - unpacked) return Fail("expanded bundle exceeds size limit");
      TAVREL_TRY(WriteEntry(tar, target, e));
      unpacked += e.Size;
    } else if (e.Type == '5') {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return Fail(base::ErrnoError("mkdir", target.string(), ec.value()));
    } else {
      // Links and devices end up here. As no link is ever created, a later entry cannot be led out
      // of destination through one.
      return Fail(
          Errorf("bundle entry %q has forbidden type %d", name, static_cast<int>(static_cast<unsigned char>(e.Type))));
    }
  }
}

Result<fs::path> BundleStager::Download(const base::Context& ctx, const Resolved& release) const {
  const chosenBundle b = TAVREL_TRY(ChooseBundle(*this, release));
  const fs::path root = TAVREL_TRY(EffectiveRoot(*this));
  const fs::path downloads = DownloadsOf(root);
  TAVREL_TRY(base::MakeDirs(downloads, 0700));
  const fs::path complete = downloads / (b.artifact.SHA256 + ".tar.gz");
  // The file is hashed on each call, as its name alone proves nothing. A hit returns before the
  // sweep at the end, so other files in the cache stay.
  if (VerifyBundleFile(complete, b.artifact)) return complete;
  const fs::path download = downloads / (b.artifact.SHA256 + ".download");
  const fs::path part = downloads / (b.artifact.SHA256 + ".download.part");
  // Leftovers of an interrupted run must go first: the size guard and DownloadProgress would both
  // measure them as part of the new download.
  RemoveQuietly(complete);
  RemoveQuietly(download);
  RemoveQuietly(part);
  auto discard = [&] {
    RemoveQuietly(download);
    RemoveQuietly(part);
  };
  if (auto st = Fetch(*this, ctx, b, download); !st) {
    discard();
    return Fail(base::Wrap(st.error(), "fetch bundle"));
  }
  if (auto st = VerifyBundleFile(download, b.artifact); !st) {
    discard();
    return Fail(st.error());
  }
  // The mode is set again because a fetcher may have replaced the file Fetch created. The rename
  // stays within one folder, so complete appears whole or not at all.
  if (::chmod(download.c_str(), 0600) != 0 || ::rename(download.c_str(), complete.c_str()) != 0) {
    // Saved first, because the system calls in discard can overwrite errno.
    const int code = errno;
    discard();
    return Fail(base::ErrnoError("rename", download.string(), code));
  }
  base::IgnoreError(base::SyncDir(downloads), "the verified bundle is checked again before every use");
  std::error_code ec;
  // Runs only once the new bundle is in place, so a failed download does not cost the other
  // bundles in the cache.
  for (const auto& entry : fs::directory_iterator(downloads, ec)) {
    if (entry.path().filename() == complete.filename()) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
  }
  return complete;
}

DownloadProgressReport BundleStager::DownloadProgress(const Resolved& release) const {
  auto b = ChooseBundle(*this, release);
  if (!b) return {};
  auto root = EffectiveRoot(*this);
  if (!root) return {};
  const fs::path downloads = DownloadsOf(*root);
  const int64_t size = b->artifact.Size;
  if (SizeOf(downloads / (b->artifact.SHA256 + ".tar.gz")) == size) return {size, size, true};
  // A fetcher may write to either name, so the larger size counts, or 0 when neither exists. The
  // cap below covers a fetch not yet stopped: 1100 bytes of 1000 report as 1000.
  const int64_t have = std::max({int64_t{0}, SizeOf(downloads / (b->artifact.SHA256 + ".download")),
                                 SizeOf(downloads / (b->artifact.SHA256 + ".download.part"))});
  return {std::min(have, size), size, false};
}

namespace {

// The staging folder's content is used only when the file that was
// unpacked is, byte for byte, the signed one: the rest of the file is read
// into the digest whatever happened to the unpacking, and a digest or size
// that does not match wins over the unpacking's own error.
Status UnpackVerified(const fs::path& cached, const Artifact& a, const fs::path& staging, int max_files,
                      int64_t max_bytes) {
  base::UniqueFd fd = TAVREL_TRY(base::OpenRegularFile(cached, base::FileLinks::kRefuse));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(base::ErrnoError("stat", cached.string(), errno));
  if (st.st_size != a.Size) {
    return Fail(Errorf("bundle size mismatch: got %d, want %d", static_cast<int64_t>(st.st_size), a.Size));
  }
  hashingSource src(fd.get(), cached, a.Size + 1);
  // Held back rather than returned, since the digest must be settled first; Drain sends the bytes
  // the unpacker left through the same hash.
  Status unpacked = ExtractTarGzip(src, staging, max_files, max_bytes);
  TAVREL_TRY(src.Drain());
  if (src.Count() != a.Size) return Fail(Errorf("bundle size mismatch: got %d, want %d", src.Count(), a.Size));
  if (src.Digest() != a.SHA256) {
    RemoveQuietly(cached);
    return Fail("bundle SHA-256 mismatch");
  }
  return unpacked;
}

}  // namespace

Result<StagedBundle> StageCachedBundle(const fs::path& cached, const Artifact& artifact, const fs::path& root,
                                       int max_files, int64_t max_bytes) {
  std::string pattern = (root / "tavrel-client-bundle-XXXXXX").string();
  // mkdtemp rewrites the six X in place and creates the folder with mode 0700; root must already
  // exist.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(base::ErrnoError("mkdtemp", pattern, errno));
  // Takes ownership before unpacking, so a failure below removes the half-filled folder through
  // the destructor.
  StagedBundle staged(fs::path(pattern), artifact);
  TAVREL_TRY(UnpackVerified(cached, artifact, staged.Root(), max_files, max_bytes));
  return staged;
}

Result<StagedBundle> BundleStager::Stage(const base::Context& ctx, const Resolved& release) const {
  const chosenBundle b = TAVREL_TRY(ChooseBundle(*this, release));
  // Must precede StageCachedBundle for another reason too: once it succeeds, root exists, as
  // mkdtemp needs.
  const fs::path cached = TAVREL_TRY(Download(ctx, release));
  const fs::path root = TAVREL_TRY(EffectiveRoot(*this));
  StagedBundle staged = TAVREL_TRY(
      StageCachedBundle(cached, b.artifact, root, EffectiveMaxFiles(MaxFiles), EffectiveMaxBundle(MaxBundleSize)));
  if (b.artifact.Kind == kNativeBundleKind) {
    struct stat st {};
    const fs::path inventory = staged.Root() / "bin" / "native-svn.json";
    // Tested here because NativeBundleFiles answers a missing inventory with an empty list, which
    // would pass as success.
    if (::stat(inventory.c_str(), &st) != 0) {
      return Fail(
          base::Wrap(base::ErrnoError("stat", inventory.string(), errno), "native-files bundle has no inventory"));
    }
    // Called for its checks; the returned list is dropped, so the install folder given here has no
    // effect on the result.
    TAVREL_TRY(NativeBundleFiles(staged.Root(), staged.Root()));
  }
  return staged;
}

Result<std::vector<ManagedFile>> NativeBundleFiles(const fs::path& bundle_dir, const fs::path& install_dir) {
  const fs::path inventory = bundle_dir / "bin" / "native-svn.json";
  auto raw = base::ReadFileLimited(inventory, 1 << 20);
  if (!raw) {
    if (base::IsNotExist(raw.error())) return std::vector<ManagedFile>();
    return Fail(raw.error());
  }
  const nativeruntime::FileManifest manifest = TAVREL_TRY(nativeruntime::ParseFileManifest(*raw));
  const fs::path staged = nativeruntime::FilesRoot(bundle_dir / "bin", *raw);
  TAVREL_TRY(nativeruntime::VerifyFiles(staged, *raw));
  // The bundle keeps these files below bin/, the installation directly below install_dir:
  // bin/native-svn/<id>/f goes to native-svn/<id>/f.
  const fs::path installed = nativeruntime::FilesRoot(install_dir, *raw);
  std::vector<ManagedFile> out;
  const std::string id = staged.filename().string();
  for (const auto& f : manifest.files) {
    out.push_back(ManagedFile{"bin/native-svn/" + id + "/" + f.name, installed / f.name, "natywny runtime SVN", false});
  }
  return out;
}

}  // namespace tavrel::clientupdate
