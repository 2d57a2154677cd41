#define FUSE_USE_VERSION 314
#include "internal/cloudfs/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/placeholder_state.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/ordered_mutex.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::cloudfs {

namespace fsdetail {

using Clock = std::chrono::steady_clock;

struct Key {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
};

// An item the kernel knows. Only the root and a bounded number of folders
// keep a descriptor; any other node is opened again from its parent and
// name when an operation needs it, and refused (ESTALE) when the name now
// holds another item.
struct Node {
  Key key;
  int fd = -1;  // O_PATH on the backing item, or -1; set before the node is shared, never changed
  mode_t type = 0;
  uint64_t nlookup = 0;    // guarded by the nodes mutex
  Node* parent = nullptr;  // the folder it was last seen in; guarded by the nodes mutex
  std::string name;        // its name there; guarded by the nodes mutex
  uint64_t children = 0;   // nodes whose parent this is; guarded by the nodes mutex
  Meta meta;               // guarded by the meta mutex
  // When the item was made, where the file system says (never changed): an
  // item number the file system gave again after a removal behind or
  // through the filter is another item, whose node this is not.
  std::optional<timespec> born;
  // A folder's change time when the kernel was last let keep its listing;
  // guarded by the meta mutex.
  timespec listed{};
};

// A descriptor of a node for one operation: the node's own, or one opened
// for the operation and closed with it.
class NodeFd {
 public:
  NodeFd() = default;
  static NodeFd Borrowed(int fd) {
    NodeFd n;
    n.fd_ = fd;
    return n;
  }
  static NodeFd Owned(int fd) {
    NodeFd n;
    n.fd_ = fd;
    n.owned_ = true;
    return n;
  }
  static NodeFd Failed(int err) {
    NodeFd n;
    n.err_ = err;
    return n;
  }
  NodeFd(NodeFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owned_(std::exchange(o.owned_, false)), err_(o.err_) {}
  NodeFd& operator=(NodeFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
      owned_ = std::exchange(o.owned_, false);
      err_ = o.err_;
    }
    return *this;
  }
  ~NodeFd() { Close(); }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int error() const { return err_; }

 private:
  void Close() {
    if (owned_ && fd_ >= 0) close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  int fd_ = -1;
  bool owned_ = false;
  int err_ = 0;
};

struct Handle {
  int fd = -1;
  Node* node = nullptr;
  bool wrote = false;
  uint64_t open = 0;  // the tracked open, released with the handle
};

// One open the filter holds for an item: through the mount (from open or
// create to release) or through the socket (until closed or its
// connection drops).
struct OpenRecord {
  Key key;
  uint32_t access = 0;
  uint32_t share = 0;
  bool oplock = false;
  bool broken = false;  // a broken protected handle no longer counts
  int references = 0;   // of a protected handle: its holder is inside a change
  std::function<void(uint64_t)> on_break;
  // For an open that does not share delete: the folders above the item,
  // which cannot go from their names while it is held.
  std::vector<Key> folders_above;
  // A descriptor of the folder underneath handed out for writing: the
  // change mark moves at every read until it is closed.
  bool socket_writer = false;
};

// Whether an open of access and share may sit beside a held one.
bool Compatible(uint32_t access, uint32_t share, const OpenRecord& held) {
  auto allowed = [](uint32_t want, uint32_t shared) {
    return (!(want & kAccessRead) || (shared & kShareRead)) && (!(want & kAccessWrite) || (shared & kShareWrite)) &&
           (!(want & kAccessDelete) || (shared & kShareDelete));
  };
  return allowed(access, held.share) && allowed(held.access, share);
}

// Handles are unique across every filter of the process, so a handle of a
// root mounted again never names an open of the new mount.
std::atomic<uint64_t> g_next_open{0};

struct DirHandle {
  DIR* dp = nullptr;
  off_t offset = 0;
  struct dirent* entry = nullptr;
  uint64_t open = 0;  // the tracked open
};

struct PendingRead {
  fuse_req_t req = nullptr;
  Key key;
  Node* node = nullptr;  // the item's, alive while its handle is open
  int fd = -1;           // the reader's handle, open until its release
  size_t size = 0;
  off_t off = 0;
  uint64_t fetch = 0;
  bool interrupted = false;
};

struct Hydration {
  Key key;
  uint64_t fetch = 0;
  std::function<void(int)> done;
};

// The bytes the provider handed over for an item that are not durable
// yet. They count as local only once synced, and transfers sync at points
// that grow apart: a sync per piece made a large file wait for dozens.
struct Unsynced {
  base::UniqueFd fd;  // the item's, to sync it
  Ranges spans;
  int64_t bytes = 0;
  int64_t sync_after = 0;  // what to gather before the next sync
};

inline constexpr int64_t kFirstSyncBytes = int64_t{1} << 20;
inline constexpr int64_t kMostSyncBytes = int64_t{8} << 20;

struct Fetch {
  uint64_t id = 0;
  Key key;
  base::UniqueFd fd;  // read-write on the backing file
  int64_t begin = 0, end = 0;
  int64_t size = 0;
  Clock::time_point deadline;
  std::string path;
  // What the provider is asked; kept for a provider that is not connected
  // yet, or that went away before it answered.
  ProviderEvent event;
  bool sent = false;
};

struct Ask {
  uint64_t id = 0;
  bool rename = false;
  fuse_req_t req = nullptr;
  Node* parent = nullptr;
  std::string name;
  Node* new_parent = nullptr;
  std::string new_name;
  unsigned rename_flags = 0;
  Key item;
  bool directory = false;
  Clock::time_point deadline;
  ProviderEvent completion;
};

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

int OpenBeneath(int dirfd, const std::string& rel, uint64_t flags, mode_t mode = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd = syscall(SYS_openat2, dirfd, p, &how, sizeof how);
  return static_cast<int>(fd);
}

std::string RequesterImage(pid_t pid) {
  if (pid <= 0) return "";
  return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

// Ranks of the filesystem's mutexes in the lock order of Filesystem::Impl.
inline constexpr int kRankApi = 1;
inline constexpr int kRankTransfers = 2;
inline constexpr int kRankMeta = 3;
inline constexpr int kRankNodes = 4;
inline constexpr int kRankOpens = 5;
inline constexpr int kRankSyncs = 6;
inline constexpr int kRankRecords = 7;

}  // namespace fsdetail

using namespace fsdetail;

base::Status CheckRelative(const std::string& rel) {
  if (rel.empty()) return base::Ok();
  if (rel.front() == '/' || rel.back() == '/') return base::Fail(base::ErrnoError("relative path", rel, EINVAL));
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string_view c(rel.data() + start, slash - start);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos) {
      return base::Fail(base::ErrnoError("relative path", rel, EINVAL));
    }
    start = slash + 1;
  }
  return base::Ok();
}

// Lock order. A thread holding one of these mutexes may take only those
// further down the list, never one above it; base::OrderedMutex checks this
// in debug builds and aborts naming both:
//   1. api_mu    calls from outside the session, shared; Stop, exclusive.
//                Outermost: held across a whole provider answer or control
//                operation, which takes any of the others under it (the
//                kernel's requests take them without it)
//   2. mu        the provider, fetches, reads, asks, hydrations. A read
//                and a hydration look at the metadata (meta_mu) under it,
//                so that a transfer, which collects the covered reads under
//                mu after its metadata change, cannot miss one
//   3. meta_mu   placeholder attributes and Node::meta; a change refreshes
//                the node's copy, finding the node under nodes_mu
//   4. nodes_mu  the kernel's nodes and their places; a leaf
//   5. opens_mu  the tracked opens, the kernel's handles and the opens held
//                back for a holder; a leaf, taken on its own, under api_mu
//                (a dehydration's sole open) or under mu (the timer's look
//                at the held-back opens); the breaks of protected
//                handles are called after it is let go
//   6. syncs_mu  the sync that placeholder batches share; a leaf, taken
//                under api_mu alone and let go while the sync runs
// The kernel's replies, the provider's events, the callers' completions and
// the breaks only write to the session or queue on a connection, and are
// called with no lock but api_mu held; the completion of a change that
// waited for an item's bytes then makes that change, as the kernel's
// request would have, taking its locks from the top again.
struct Filesystem::Impl {
  // How long the kernel may keep names and attributes. Everything that
  // changes what the mount shows passes through the mount itself (the
  // folder underneath is covered by it); the control socket only adds new
  // names, which are never cached as missing, and changes what the mount
  // does not show (state attributes, bytes that were not local).
  static constexpr double kCacheSeconds = 3600.0;
  static constexpr std::chrono::microseconds kBusyWait{200};

  // The change mark: what a walker of the mount compares to know that
  // nothing it could see has changed since it last looked. It is a number
  // drawn at mount and a count that moves as every change begins and once
  // it is made, whether a program's through the mount or the provider's
  // through the socket. The kernel shows a change only a moment after the
  // filter made it, so a walker trusts a mark only once a second walk
  // began under it. A descriptor of the folder underneath handed out for
  // writing changes items unseen: while one is out, every read is a new
  // mark.
  uint64_t changes_epoch = 0;
  std::atomic<uint64_t> changes{0};
  std::atomic<int> socket_writers{0};
  void Changed() { changes.fetch_add(1, std::memory_order_acq_rel); }
  std::string ChangeMark() {
    if (socket_writers.load(std::memory_order_acquire) > 0) Changed();
    char text[48];
    std::snprintf(text, sizeof text, "%016" PRIx64 ":%" PRIu64, changes_epoch, changes.load(std::memory_order_acquire));
    return text;
  }
  struct ChangeScope {
    explicit ChangeScope(Impl& impl) : impl_(impl) { impl_.Changed(); }
    ~ChangeScope() { impl_.Changed(); }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

   private:
    Impl& impl_;
  };

  FilesystemOptions opts;
  Filesystem* owner = nullptr;
  base::UniqueFd backing;
  fuse_session* se = nullptr;
  bool mounted = false;
  base::UniqueFd wake;  // eventfd that ends the loop threads
  std::vector<std::thread> loops;
  std::thread timer;
  std::atomic<bool> stopping{false};
  // Held shared by every call from outside the session (provider answers,
  // control operations), exclusively by Stop before the session goes, so
  // no reply is sent on a destroyed session.
  base::OrderedSharedMutex api_mu{kRankApi, "cloudfs api"};

  Node root_node;

  // Folders that keep their descriptor, so walks from a node to its
  // nearest kept ancestor stay short; beyond this many (at most a quarter
  // of the descriptor limit, set at mount), folders are opened again like
  // files.
  size_t max_kept_folders = 1024;

  base::OrderedMutex nodes_mu{kRankNodes, "cloudfs nodes"};
  std::unordered_map<Key, Node*, KeyHash> nodes;
  std::set<Node*> all_nodes;  // also those forgotten while children still name them
  size_t kept_folders = 0;

  // A descriptor of n's backing item: its own, or opened again from its
  // parent and name, and checked to be the same item.
  NodeFd FdOf(Node* n) {
    if (n->fd >= 0) return NodeFd::Borrowed(n->fd);
    std::vector<std::string> names;
    int base_fd = -1;
    {
      std::lock_guard lock(nodes_mu);
      Node* a = n;
      while (a->fd < 0) {
        if (!a->parent) return NodeFd::Failed(ESTALE);
        names.push_back(a->name);
        a = a->parent;
      }
      // The ancestor may be let go once the lock is released.
      base_fd = fcntl(a->fd, F_DUPFD_CLOEXEC, 0);
      if (base_fd < 0) return NodeFd::Failed(errno);
    }
    NodeFd cur = NodeFd::Owned(base_fd);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      int next = openat(cur.get(), it->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return NodeFd::Failed(errno == ENOENT ? ESTALE : errno);
      cur = NodeFd::Owned(next);
    }
    struct stat st;
    if (fstatat(cur.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return NodeFd::Failed(errno);
    if (Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != n->key) {
      return NodeFd::Failed(ESTALE);  // another item took the name
    }
    return cur;
  }

  // Records where n now is (caller holds nodes_mu).
  void PlaceLocked(Node* n, Node* parent, const std::string& name) {
    if (n == &root_node) return;
    if (n->parent != parent) {
      if (parent) parent->children++;
      Node* old = n->parent;
      n->parent = parent;
      if (old) {
        old->children--;
        ReapLocked(old);
      }
    }
    n->name = name;
  }

  // Deletes n once the kernel forgot it and no node names it as parent.
  void ReapLocked(Node* n) {
    while (n && n != &root_node && n->nlookup == 0 && n->children == 0) {
      Node* parent = n->parent;
      if (n->fd >= 0) {
        close(n->fd);
        if (S_ISDIR(n->type)) kept_folders--;
      }
      all_nodes.erase(n);
      delete n;
      if (!parent) break;
      parent->children--;
      n = parent;
    }
  }

  // Moves the node of key k (if the kernel knows it) to its new place.
  void Moved(const Key& k, Node* parent, const std::string& name) {
    std::lock_guard lock(nodes_mu);
    auto it = nodes.find(k);
    if (it != nodes.end()) PlaceLocked(it->second, parent, name);
  }

  // Every placeholder attribute change, and Node::meta.
  // Shared by the readings of an item's record alone (placeholder info),
  // which many callers make at once; every change holds it exclusively.
  base::OrderedSharedMutex meta_mu{kRankMeta, "cloudfs metadata"};
  std::unordered_map<Key, Unsynced, KeyHash> unsynced;  // under meta_mu

  // The records the filter last read, each beside the change time its item
  // had just before the read. Every change of an extended attribute (ours
  // or another's, through the filter or beside it, with the filter up or
  // away) moves the item's change time, so a record whose item still shows
  // that change time is what a read would give now. A change time comes
  // from the kernel's coarse clock, or whole seconds on some file systems,
  // so a change made in the same tick as the one before may leave it
  // unmoved: a record is kept only when its item's last change is more
  // than a second older than the read, and any later change then shows.
  // The filter drops an item's record itself wherever it writes one.
  struct KeptRecord {
    timespec ctime{};
    Record record;
  };
  static constexpr size_t kMaxKeptRecords = size_t{1} << 18;
  base::OrderedMutex records_mu{kRankRecords, "cloudfs records"};
  std::unordered_map<Key, KeptRecord, KeyHash> records;

  // The record of the item held by fd (a descriptor on it, any kind).
  base::Result<Record> RecordOf(int fd) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::ErrnoError("stat", FdPath(fd), errno));
    }
    const Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    auto same = [&](const timespec& t) { return t.tv_sec == st.st_ctim.tv_sec && t.tv_nsec == st.st_ctim.tv_nsec; };
    {
      std::lock_guard lock(records_mu);
      auto it = records.find(k);
      if (it != records.end() && same(it->second.ctime)) return it->second.record;
    }
    auto r = TAVREL_TRY(ReadRecord(FdPath(fd)));
    if (st.st_ctim.tv_sec + 1 < now.tv_sec) {
      std::lock_guard lock(records_mu);
      // Past the bound an arbitrary record makes room: a tree larger than
      // the bound is read in part from here, never without limit.
      if (records.size() >= kMaxKeptRecords && !records.contains(k)) records.erase(records.begin());
      records.insert_or_assign(k, KeptRecord{st.st_ctim, r});
    }
    return r;
  }
  base::Result<Meta> MetaOfItem(int fd) {
    auto r = TAVREL_TRY(RecordOf(fd));
    return std::move(r.meta);
  }
  void DropRecord(const Key& k) {
    std::lock_guard lock(records_mu);
    records.erase(k);
  }
  void DropRecordOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) DropRecord({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }

  base::OrderedMutex opens_mu{kRankOpens, "cloudfs opens"};  // the tracked opens
  std::map<uint64_t, OpenRecord> opens;
  // A program's open that broke a protected handle while its holder was
  // inside a change: its request is answered once every holder let go, or
  // at the limit, by whichever thread sees that, so no loop thread waits.
  struct ParkedOpen {
    fuse_req_t req = nullptr;
    uint64_t open = 0;  // the program's tracked open, admitted already
    std::vector<uint64_t> holders;
    Clock::time_point deadline;
    std::function<void()> finish;  // the rest of the open, which replies
  };
  std::list<ParkedOpen> parked;
  // The handles the kernel holds. A release that has not arrived when the
  // filter stops never comes (the kernel sends it after close returns), so
  // Stop closes what is left.
  std::set<Handle*> file_handles;
  std::set<DirHandle*> dir_handles;
  template <class H>
  void Hold(std::set<H*>& set, H* h, bool held) {
    std::lock_guard lock(opens_mu);
    if (held) {
      set.insert(h);
    } else {
      set.erase(h);
    }
  }
  // Per folder, how many held opens below it do not share delete (only
  // folders with at least one), so a rename or removal of a folder is
  // checked without a walk of its subtree.
  std::unordered_map<Key, size_t, KeyHash> held_below;

  // Admits an open of item k: refused with ETXTBSY when a held open (other
  // than a protected handle) and this one exclude each other; otherwise
  // every protected handle of the item is broken, and the open is held
  // under *id until ReleaseOpen. An open that does not share delete holds
  // the folders_above it (from the root's child down to its parent) in
  // their places as long as it lasts. With holders, an open (not one for
  // delete alone) is told the protected handles it broke while they were
  // referenced: it is to be answered only once they let go (Park).
  int Admit(const Key& k, uint32_t access, uint32_t share, bool oplock, std::function<void(uint64_t)> on_break,
            uint64_t* id, std::vector<Key> folders_above = {}, std::vector<uint64_t>* holders = nullptr) {
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> breaks;
    std::vector<uint64_t> referenced;
    {
      std::lock_guard lock(opens_mu);
      for (auto& [h, rec] : opens) {
        if (rec.key == k && !rec.oplock && !Compatible(access, share, rec)) return ETXTBSY;
      }
      for (auto& [h, rec] : opens) {
        if (rec.key != k || !rec.oplock) continue;
        // A handle broken by an earlier open may still be inside its
        // change: every open that comes meanwhile waits for it too.
        if (rec.references > 0) referenced.push_back(h);
        if (!rec.broken) {
          rec.broken = true;
          if (rec.on_break) breaks.emplace_back(h, std::move(rec.on_break));
          rec.on_break = nullptr;
        }
      }
      *id = ++g_next_open;
      if (oplock || (share & kShareDelete)) folders_above.clear();
      for (const Key& f : folders_above) held_below[f]++;
      opens.emplace(
          *id, OpenRecord{k, access, share, oplock, false, 0, std::move(on_break), std::move(folders_above), false});
    }
    for (auto& [h, fn] : breaks) fn(h);
    // Only a program's open is held back: the holder's own unlink (an open
    // for delete) must get through.
    if (holders && access != kAccessDelete) *holders = std::move(referenced);
    return 0;
  }

  // Whether none of the protected handles is referenced or open any more
  // (caller holds opens_mu).
  bool LetGoLocked(const std::vector<uint64_t>& holders) const {
    for (uint64_t h : holders) {
      auto it = opens.find(h);
      if (it != opens.end() && it->second.references > 0) return false;
    }
    return true;
  }

  // Answers req through finish once its holders let go; at once when they
  // already did. At the limit the open goes on as well, as a break that is
  // never acknowledged does: the holder, which looks at its handle before
  // it changes the item, then gives up, and a program's open never fails
  // for a holder that hangs.
  void Park(fuse_req_t req, uint64_t open, std::vector<uint64_t> holders, std::function<void()> finish) {
    {
      std::lock_guard lock(opens_mu);
      if (!LetGoLocked(holders)) {
        parked.push_back(ParkedOpen{req, open, std::move(holders), Clock::now() + opts.break_wait, std::move(finish)});
        return;
      }
    }
    finish();
  }

  // The parked opens whose holders let go, or all whose limit passed.
  std::vector<ParkedOpen> TakeParked(std::optional<Clock::time_point> expired_by) {
    std::vector<ParkedOpen> out;
    std::lock_guard lock(opens_mu);
    for (auto it = parked.begin(); it != parked.end();) {
      if (expired_by ? it->deadline <= *expired_by : LetGoLocked(it->holders)) {
        out.push_back(std::move(*it));
        it = parked.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // From outside the session, after a holder let go (api_mu held shared).
  void ResumeParked() {
    if (stopping) return;  // Stop answers what is left
    for (ParkedOpen& p : TakeParked(std::nullopt)) FinishParked(p);
  }
  // A parked open may truncate: it moves the change mark when it is made.
  void FinishParked(ParkedOpen& p) {
    ChangeScope changing(*this);
    p.finish();
  }

  // Counts the held open id as a descriptor handed out for writing, until
  // it is released.
  void CountSocketWriter(uint64_t id) {
    std::lock_guard lock(opens_mu);
    auto it = opens.find(id);
    if (it == opens.end() || it->second.socket_writer) return;
    it->second.socket_writer = true;
    socket_writers.fetch_add(1, std::memory_order_acq_rel);
  }

  // Whether the open was a referenced protected handle, whose holder some
  // program's open may be parked on.
  bool ReleaseOpen(uint64_t id) {
    std::function<void(uint64_t)> drop;  // destroyed outside the lock
    std::lock_guard lock(opens_mu);
    auto it = opens.find(id);
    if (it == opens.end()) return false;
    drop = std::move(it->second.on_break);
    for (const Key& f : it->second.folders_above) {
      auto h = held_below.find(f);
      if (h != held_below.end() && --h->second == 0) held_below.erase(h);
    }
    const bool referenced = it->second.references > 0;
    if (it->second.socket_writer) {
      socket_writers.fetch_sub(1, std::memory_order_acq_rel);
      Changed();
    }
    opens.erase(it);
    return referenced;
  }

  // Deleting or renaming an item opens it for delete for a moment: held
  // opens that do not share delete refuse it, protected handles break. A
  // folder with such an open anywhere below it stays where it is too.
  int DeleteAllowed(const Key& k) {
    {
      std::lock_guard lock(opens_mu);
      if (held_below.contains(k)) return ETXTBSY;
    }
    uint64_t id = 0;
    int err = Admit(k, kAccessDelete, kShareAll, false, nullptr, &id);
    if (err == 0) ReleaseOpen(id);
    return err;
  }

  static uint32_t AccessOf(int flags) {
    switch (flags & O_ACCMODE) {
      case O_WRONLY: return kAccessWrite;
      case O_RDWR: return kAccessRead | kAccessWrite;
      default: return (flags & O_TRUNC) ? kAccessRead | kAccessWrite : kAccessRead;
    }
  }

  // Batches of placeholders made at the same time share one sync of the
  // backing file system: a batch needs a sync that began after its items
  // were made, so one that finds a sync running waits for the next, which
  // then covers every batch that waited. Counted per device.
  struct SharedSync {
    uint64_t started = 0;   // syncs begun
    uint64_t finished = 0;  // syncs ended, in order: one runs at a time
    uint64_t last_ok = 0;   // the last sync that succeeded
    int last_error = 0;     // the errno of the last one that failed
    bool running = false;
  };
  base::OrderedMutex syncs_mu{kRankSyncs, "cloudfs syncs"};
  std::condition_variable_any syncs_cv;
  std::map<dev_t, SharedSync> syncs;

  // Makes durable everything written on fd's file system before the call.
  // Answers the errno of the sync that covered it when every such sync
  // failed.
  int SyncSince(int fd, dev_t dev) {
    std::unique_lock lock(syncs_mu);
    SharedSync& s = syncs[dev];
    const uint64_t need = s.started + 1;
    while (s.finished < need) {
      if (s.running) {
        syncs_cv.wait(lock);
        continue;
      }
      s.running = true;
      const uint64_t mine = ++s.started;
      lock.unlock();
      const int err = ::syncfs(fd) == 0 ? 0 : errno;
      lock.lock();
      s.running = false;
      s.finished = mine;
      if (err == 0) {
        s.last_ok = mine;
      } else {
        s.last_error = err;
      }
      syncs_cv.notify_all();
    }
    return s.last_ok >= need ? 0 : s.last_error;
  }

  // The provider, fetches, reads, asks, hydrations.
  base::OrderedMutex mu{kRankTransfers, "cloudfs transfers"};
  std::condition_variable_any cv;
  std::shared_ptr<ProviderSink> sink;
  uint64_t next_request = 0;
  std::map<uint64_t, Fetch> fetches;
  std::vector<PendingRead> reads;
  std::vector<Hydration> hydrations;
  std::map<uint64_t, Ask> asks;

  Node* NodeOf(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &root_node : reinterpret_cast<Node*>(ino); }
  fuse_ino_t InoOf(Node* n) { return n == &root_node ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(n); }

  std::string PathOf(int fd) { return ReadLink(FdPath(fd)); }

  // The item's metadata as the filter shows it; loaded once per node.
  Meta MetaOf(Node* n) {
    std::lock_guard lock(meta_mu);
    return n->meta;
  }

  Node* FindNode(const Key& k) {
    std::lock_guard lock(nodes_mu);
    if (k == root_node.key) return &root_node;
    auto it = nodes.find(k);
    return it == nodes.end() ? nullptr : it->second;
  }

  // Changes the attributes of the item at path (a descriptor path) under the
  // meta mutex, reading them fresh first, and refreshes the node's copy.
  // Any other change than a transfer's first makes what transfers left
  // unsynced in the item durable and local: it finds the record a sync
  // per piece would have left.
  base::Result<Meta> UpdateMeta(const Key& k, const std::string& path, const std::function<base::Status(Meta&)>& fn,
                                bool transfer = false) {
    std::lock_guard lock(meta_mu);
    // Even a change that failed half way may have written a part.
    struct dropped {
      Impl& impl;
      const Key& k;
      ~dropped() { impl.DropRecord(k); }
    } const drop{*this, k};
    auto m = TAVREL_TRY(ReadMeta(path));
    if (!transfer) SettleUnsynced(k, m);
    TAVREL_TRY(fn(m));
    TAVREL_TRY(WriteMeta(path, m));
    if (Node* n = FindNodeLocked(k)) n->meta = m;
    return m;
  }
  Node* FindNodeLocked(const Key& k) {
    std::lock_guard lock(nodes_mu);
    if (k == root_node.key) return &root_node;
    auto it = nodes.find(k);
    return it == nodes.end() ? nullptr : it->second;
  }

  // Stamps a new change number on an item.
  void Stamp(const Key& k, int fd, mode_t type) {
    if (S_ISLNK(type)) return;
    auto usn = opts.usn->Next();
    if (!usn) return;
    std::lock_guard lock(meta_mu);
    DropRecord(k);
    if (SetAttr(FdPath(fd), kAttrUsn, std::to_string(*usn))) {
      if (Node* n = FindNodeLocked(k)) n->meta.usn = *usn;
    }
  }

  void StampNode(Node* n) {
    NodeFd fd = FdOf(n);
    if (fd) Stamp(n->key, fd.get(), n->type);
  }

  // A change through the mount takes a placeholder out of sync, as a root
  // that tracks every change must: its provider has to look at the item
  // again before it may call it unchanged, and an update that verifies the
  // mark then fails. A folder leaves sync when its entries change.
  void NotInSync(const Key& k, int fd) {
    std::lock_guard lock(meta_mu);
    const std::string path = FdPath(fd);
    auto m = ReadMeta(path);
    if (!m || !m->placeholder || !m->in_sync) return;
    DropRecord(k);
    if (SetAttr(path, kAttrInSync, std::string("0"))) {
      if (Node* n = FindNodeLocked(k)) n->meta.in_sync = false;
    }
  }
  void NotInSyncNode(Node* n) {
    if (n == nullptr || S_ISLNK(n->type)) return;
    NodeFd fd = FdOf(n);
    if (fd) NotInSync(n->key, fd.get());
  }

  // Opens the backing item read by fd for the given flags. A placeholder
  // without its bytes has mode 000: its owner opens it for a moment with
  // owner rights, then puts 000 back.
  int OpenItem(int fd, int flags) {
    std::string p = FdPath(fd);
    int r = open(p.c_str(), (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (r >= 0 || errno != EACCES) return r;
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0 || (st.st_mode & 07777) != 0) {
      errno = EACCES;
      return -1;
    }
    if (chmod(p.c_str(), 0600) != 0) {
      errno = EACCES;
      return -1;
    }
    r = open(p.c_str(), (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC);
    int saved = errno;
    if (chmod(p.c_str(), 0) != 0) {
      // Leaving owner rights on a file without its bytes would let readers
      // of the bare folder see holes; refuse the open instead.
      if (r >= 0) close(r);
      errno = EACCES;
      return -1;
    }
    errno = saved;
    return r;
  }

  void Fill(struct stat& st, const Meta& m) {
    if (m.saved_mode) st.st_mode = (st.st_mode & S_IFMT) | *m.saved_mode;
  }

  // Whether the kernel may keep the listing this open of folder n (fd, its
  // backing) reads, and whether it may answer from the one it kept. It drops
  // its copy on a change made through the mount, and the filter drops it
  // when it adds names itself; neither catches a listing that was being read
  // while names were added and is stored after the drop. So a listing is
  // kept only from a folder whose last change is in an earlier second than
  // now (any later change gives it another change time), and a kept one is
  // used only while the folder's change time is still the one it was read at.
  void LetKernelKeepListing(Node* n, int fd, fuse_file_info* fi) {
    struct stat st;
    timespec now{};
    if (fstat(fd, &st) != 0 || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
    if (std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec) >= now.tv_sec) return;
    std::lock_guard meta_lock(meta_mu);
    fi->cache_readdir = 1;
    fi->keep_cache = n->listed.tv_sec == st.st_ctim.tv_sec && n->listed.tv_nsec == st.st_ctim.tv_nsec;
    n->listed = st.st_ctim;
  }

  // What a listing and a lookup give for name in parent (pfd, a descriptor
  // of parent's backing folder): the node, counted once more as known to
  // the kernel, with its attributes, computed here for both so the two
  // never differ. A known item is stat'ed by name and answered from
  // memory. The item is read and a new node published under the metadata
  // lock, under which the control socket changes records and sizes: a
  // change made meanwhile is either in what is read or made to the
  // published node, whose kernel copy it then invalidates.
  int Entry(Node* parent, int pfd, const char* name, fuse_entry_param* e) {
    std::memset(e, 0, sizeof *e);
    e->attr_timeout = kCacheSeconds;
    e->entry_timeout = kCacheSeconds;
    // Another item can take the name between the stat and the open of a
    // new one; the name is then stat'ed again.
    for (int attempt = 0; attempt < 3; attempt++) {
      std::lock_guard meta_lock(meta_mu);
      struct stat st;
      std::optional<timespec> born;
      if (int err = StatBorn(pfd, name, st, born)) return err;
      const Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      Node* n = CountKnown(k, st.st_mode & S_IFMT, born, parent, name);
      if (n == nullptr) {
        NewItem item;
        if (int err = ReadNew(pfd, name, k, st.st_mode & S_IFMT, item)) {
          if (err == ESTALE) continue;
          return err;
        }
        item.born = born;
        n = Publish(k, st.st_mode & S_IFMT, parent, name, std::move(item));
      }
      Fill(st, n->meta);
      e->ino = InoOf(n);
      e->attr = st;
      return 0;
    }
    return ESTALE;
  }

  // The item's attributes, with its birth time where the file system keeps
  // one; 0 or the errno.
  static int StatBorn(int dir, const char* name, struct stat& st, std::optional<timespec>& born) {
    struct statx sx {};
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      return errno;
    }
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    auto time = [](const statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
    st.st_atim = time(sx.stx_atime);
    st.st_mtim = time(sx.stx_mtime);
    st.st_ctim = time(sx.stx_ctime);
    born.reset();
    if ((sx.stx_mask & STATX_BTIME) != 0) born = time(sx.stx_btime);
    return 0;
  }

  // The node of k, if the filter knows it, counted once more and placed at
  // name in parent. A node of another kind or birth than the item is of an
  // item gone since, whose number the file system gave again: it is no
  // longer found by the number (the kernel still forgets it as before), and
  // the item gets a node of its own.
  Node* CountKnown(const Key& k, mode_t type, const std::optional<timespec>& born, Node* parent, const char* name) {
    std::lock_guard lock(nodes_mu);
    auto it = nodes.find(k);
    if (it == nodes.end()) return nullptr;
    const std::optional<timespec>& was = it->second->born;
    if (it->second->type != type || (was && born && (was->tv_sec != born->tv_sec || was->tv_nsec != born->tv_nsec))) {
      nodes.erase(it);
      return nullptr;
    }
    it->second->nlookup++;
    PlaceLocked(it->second, parent, name);
    return it->second;
  }

  // What a node keeps of the item at path: an item whose records cannot be
  // read is a corrupt placeholder, which no open gets through.
  Meta NodeMeta(int fd) {
    auto m = MetaOfItem(fd);
    if (m) return std::move(*m);
    Meta corrupt;
    corrupt.placeholder = true;
    corrupt.corrupt = true;
    return corrupt;
  }

  struct NewItem {
    base::UniqueFd fd;  // a folder's O_PATH descriptor, to keep
    Meta meta;
    std::optional<timespec> born;
  };

  // Reads what the filter keeps of an item it does not know yet (the
  // caller holds meta_mu). Only a folder, to keep its descriptor, and an
  // item holding attributes of ours are opened, and the opened item must
  // be the one stat'ed (ESTALE otherwise). Without the open an ordinary
  // item's names are listed through its folder: the kernel's lock on the
  // folder keeps renames through the mount away from a name being looked
  // up or listed, and the control socket only adds names that were free.
  int ReadNew(int pfd, const char* name, const Key& k, mode_t type, NewItem& out) {
    if (S_ISLNK(type)) return 0;
    bool ours = true;
    if (!S_ISDIR(type)) {
      auto holds = HoldsOurs(pfd, name);
      // An item that cannot be listed is read fully, which names its fault.
      ours = !holds || *holds;
    }
    if (!ours) return 0;
    base::UniqueFd fd(openat(pfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? ESTALE : errno;
    struct stat st;
    if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != k || (st.st_mode & S_IFMT) != type) {
      return ESTALE;
    }
    out.meta = NodeMeta(fd.get());
    if (S_ISDIR(type)) out.fd = std::move(fd);
    return 0;
  }

  // Makes the node of an item new to the filter, known once to the
  // kernel (the caller holds meta_mu, under which every node is made).
  Node* Publish(const Key& k, mode_t type, Node* parent, const char* name, NewItem item) {
    auto* n = new Node();
    n->key = k;
    n->type = type;
    n->nlookup = 1;
    n->meta = std::move(item.meta);
    n->born = item.born;
    std::lock_guard lock(nodes_mu);
    if (item.fd && kept_folders < max_kept_folders) {
      n->fd = item.fd.Release();
      kept_folders++;
    }
    PlaceLocked(n, parent, name);
    nodes.emplace(k, n);
    all_nodes.insert(n);
    return n;
  }

  // lookup: the node of name in parent with its attributes.
  int Lookup(Node* parent, const char* name, fuse_entry_param* e) {
    NodeFd pfd = FdOf(parent);
    if (!pfd) return pfd.error();
    return Entry(parent, pfd.get(), name, e);
  }

  void Forget(Node* n, uint64_t count) {
    if (n == &root_node) return;
    std::lock_guard lock(nodes_mu);
    n->nlookup -= std::min(n->nlookup, count);
    if (n->nlookup == 0) {
      auto it = nodes.find(n->key);
      if (it != nodes.end() && it->second == n) nodes.erase(it);
      ReapLocked(n);
    }
  }

  ProviderEvent EventFor(ProviderEvent::Kind kind, const Key& k, const std::string& path, const Meta& m, pid_t pid) {
    ProviderEvent ev;
    ev.kind = kind;
    ev.path = path;
    ev.identity = m.identity;
    ev.pid = pid;
    ev.image = RequesterImage(pid);
    ev.volume_serial = owner->volume_serial_;
    ev.root_file_index = owner->root_index_;
    ev.file_index = k.ino;
    return ev;
  }

  // Replies to the reads of key whose bytes are now in the item; the
  // caller holds mu. Returns the requests to answer outside the lock.
  void CollectCovered(const Key& k, std::vector<PendingRead>& out) {
    for (auto it = reads.begin(); it != reads.end();) {
      if (it->key == k && Covered(*it)) {
        out.push_back(*it);
        it = reads.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool Covered(const PendingRead& r) {
    struct stat st;
    if (fstat(r.fd, &st) != 0) return false;
    return Present(r.node, r.off, std::min<int64_t>(r.off + static_cast<int64_t>(r.size), st.st_size));
  }

  // Whether the bytes [off, end) of the item k are in its backing file: the
  // durable ones its record counts, or ones a transfer wrote since the last
  // sync. Both are the provider's bytes; only the record waits for the
  // sync, and the next one may come only with the fetch's last piece, which
  // waits for the proof of the whole file: a reader of the bytes before it
  // would wait for the proof too. The record and the unsynced spans are
  // read under one lock, as a sync moves spans from one to the other.
  bool Present(Node* n, int64_t off, int64_t end) {
    std::shared_lock lock(meta_mu);
    const Meta& m = n->meta;
    if (!m.placeholder || m.state == State::kFull || m.local.Covers(off, end)) return true;
    auto it = unsynced.find(n->key);
    if (it == unsynced.end()) return false;
    Ranges written = m.local;
    for (const auto& [b, e] : it->second.spans.spans()) written.Add(b, e);
    return written.Covers(off, end);
  }

  static void ServeRead(fuse_req_t req, int fd, size_t size, off_t off) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  }

  void Answer(std::vector<PendingRead>& done, int err) {
    for (auto& r : done) {
      if (err != 0) {
        fuse_reply_err(r.req, err);
      } else {
        ServeRead(r.req, r.fd, r.size, r.off);
      }
    }
  }

  // Ends fetch id (caller holds mu): its reads and hydrations fail with err.
  void FailFetch(uint64_t id, int err, std::vector<PendingRead>& failed, std::vector<std::function<void()>>& calls) {
    if (auto f = fetches.find(id); f != fetches.end()) {
      const Key k = f->second.key;
      fetches.erase(f);
      // What it left unsynced is fetched again rather than kept open.
      if (std::none_of(fetches.begin(), fetches.end(), [&](const auto& other) { return other.second.key == k; })) {
        std::lock_guard meta(meta_mu);
        unsynced.erase(k);
      }
    }
    for (auto it = reads.begin(); it != reads.end();) {
      if (it->fetch == id) {
        failed.push_back(*it);
        it = reads.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = hydrations.begin(); it != hydrations.end();) {
      if (it->fetch == id) {
        auto done = std::move(it->done);
        calls.push_back([done, err] { done(err); });
        it = hydrations.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Starts (or joins) a fetch of [begin, size) of the item held by fd. The
  // caller holds mu and sends the event it gets after unlocking.
  base::Result<uint64_t> StartFetch(const Key& k, int fd, int64_t begin, int64_t size, const Meta& m, pid_t pid,
                                    std::optional<ProviderEvent>& send) {
    for (auto& [id, f] : fetches) {
      if (f.key == k && f.begin <= begin) return id;
    }
    int rw = OpenItem(fd, O_RDWR);
    if (rw < 0) return base::Fail(base::ErrnoError("fetch: open", errno));
    Fetch f;
    f.id = ++next_request;
    f.key = k;
    f.fd.Reset(rw);
    f.begin = begin;
    f.end = size;
    f.size = size;
    f.path = PathOf(fd);
    f.event = EventFor(ProviderEvent::Kind::kFetchData, k, f.path, m, pid);
    f.event.request = f.id;
    f.event.offset = begin;
    f.event.length = size - begin;
    f.event.file_size = size;
    // Without a provider (its start, or its restart) the fetch waits for
    // the next one to connect rather than failing the read at once.
    f.sent = sink != nullptr;
    f.deadline = Clock::now() + (f.sent ? opts.fetch_timeout : opts.provider_wait);
    if (f.sent) send = f.event;
    uint64_t id = f.id;
    fetches.emplace(id, std::move(f));
    cv.notify_all();
    return id;
  }

  // One piece a provider hands over for a fetch of [begin, end) of an item
  // of size bytes.
  struct Piece {
    int64_t offset = 0;
    std::string_view data;
    int64_t begin = 0, end = 0, size = 0;
  };

  // Makes what transfers left unsynced in the item k durable and local in
  // m; bytes that cannot be synced are not counted, and fetched again. The
  // caller holds meta_mu.
  void SettleUnsynced(const Key& k, Meta& m) {
    auto it = unsynced.find(k);
    if (it == unsynced.end()) return;
    const Unsynced u = std::move(it->second);
    unsynced.erase(it);
    if (!m.placeholder || m.state == State::kFull) return;
    struct stat now {};
    if (fstat(u.fd.get(), &now) != 0 || fdatasync(u.fd.get()) != 0) return;
    for (const auto& [b, e] : u.spans.spans()) m.local.Add(b, std::min<int64_t>(e, now.st_size));
    if (!m.local.empty()) m.state = State::kPartial;
  }

  // Writes piece where the item k (open as fd) is not local yet, and counts
  // what it wrote as unsynced; once enough has gathered, or the fetch's
  // range or the item is whole, one sync makes it all durable and local.
  // The caller holds meta_mu, through UpdateMeta.
  base::Status LayIn(Meta& mm, const Key& k, int fd, const Piece& piece, bool& became_full) {
    if (!mm.placeholder || mm.state == State::kFull) {
      unsynced.erase(k);
      return base::Ok();
    }
    // The item may have been cut shorter since the fetch began (a
    // truncation takes this lock too): nothing is written past its end.
    struct stat now {};
    if (fstat(fd, &now) != 0) return base::Fail(base::ErrnoError("transfer: stat", errno));
    const int64_t current = std::min<int64_t>(piece.size, now.st_size);
    const int64_t until = std::min<int64_t>(piece.offset + static_cast<int64_t>(piece.data.size()), current);
    TAVREL_TRY(WriteGaps(fd, piece, mm.local.Gaps(piece.offset, std::max(piece.offset, until))));
    Unsynced& u = unsynced[k];
    if (!u.fd) u.fd.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!u.fd) {
      const int err = errno;
      unsynced.erase(k);
      return base::Fail(base::ErrnoError("transfer", err));
    }
    if (until > piece.offset) {
      u.spans.Add(piece.offset, until);
      u.bytes += until - piece.offset;
    }
    Ranges whole = mm.local;
    for (const auto& [b, e] : u.spans.spans()) whole.Add(b, std::min(e, current));
    const bool item_whole = whole.Covers(0, now.st_size);
    const bool range_whole = whole.Covers(piece.begin, std::min(piece.end, current));
    if (!u.spans.empty() && (u.bytes >= u.sync_after || item_whole || range_whole)) {
      // A whole item is made durable by its fsync below, data and record.
      if (!item_whole && fdatasync(fd) != 0) return base::Fail(base::ErrnoError("transfer: sync", errno));
      mm.local = std::move(whole);
      u.spans = Ranges();
      u.bytes = 0;
      u.sync_after = std::clamp(u.sync_after * 2, kFirstSyncBytes, kMostSyncBytes);
    }
    if (range_whole || item_whole) unsynced.erase(k);
    if (mm.local.Covers(0, now.st_size)) {
      // The item's new change number goes in with its state, before any
      // waiter is answered: a caller whose hydration or read has its
      // answer reads the number a guarded dehydration or update must name.
      mm.usn = TAVREL_TRY(opts.usn->Next());
      if (fsync(fd) != 0) return base::Fail(base::ErrnoError("transfer: sync", errno));
      if (mm.saved_mode && fchmod(fd, *mm.saved_mode) != 0) return base::Fail(base::ErrnoError("chmod", errno));
      mm.state = State::kFull;
      mm.saved_mode.reset();
      mm.local = Ranges();
      became_full = true;
    } else {
      mm.state = State::kPartial;
    }
    return base::Ok();
  }

  static base::Status WriteGaps(int fd, const Piece& piece, const std::vector<std::pair<int64_t, int64_t>>& gaps) {
    for (const auto& [b, e] : gaps) {
      int64_t at = b;
      while (at < e) {
        ssize_t n = pwrite(fd, piece.data.data() + (at - piece.offset), static_cast<size_t>(e - at), at);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::ErrnoError("transfer: write", errno));
        }
        at += n;
      }
    }
    return base::Ok();
  }

  void SendEvent(const std::shared_ptr<ProviderSink>& s, const std::optional<ProviderEvent>& ev) {
    if (s && ev) s->Send(*ev);
  }

  // A placeholder whose size changed while some of its bytes were only the
  // provider's would name the provider's file at a size that file never
  // had: the bytes still missing could never be proved to be that file's,
  // and every later read would fail. So such a change waits until the item
  // is whole. Whether a change of the item held by fd must wait; resizes
  // tells from the item's current size whether the change alters it.
  bool ResizeWaitsForBytes(Node* n, int fd, const std::function<bool(int64_t size)>& resizes) {
    const Meta m = MetaOf(n);
    if (!m.placeholder || m.state == State::kFull) return false;
    struct stat st;
    return fstat(fd, &st) != 0 || resizes(st.st_size);
  }

  // Asks the provider for every byte of the item held by fd that is not
  // local, as a hydration for req's process, and calls then with 0 once the
  // item is whole (at once when it already is) or with the errno of a fetch
  // that failed. No FUSE thread waits: then answers req later.
  void AwaitWhole(fuse_req_t req, Node* n, int fd, std::function<void(int)> then) {
    std::optional<ProviderEvent> ev;
    std::shared_ptr<ProviderSink> s;
    int err = 0;
    {
      std::lock_guard lock(mu);
      // The bytes may have come since the caller looked.
      const Meta m = MetaOf(n);
      struct stat st;
      if (!m.placeholder || m.state == State::kFull) {
        err = -1;
      } else if (fstat(fd, &st) != 0) {
        err = errno;
      } else if (auto id = StartFetch(n->key, fd, 0, st.st_size, m, fuse_req_ctx(req)->pid, ev); !id) {
        err = base::ErrnoOf(id.error()) ? base::ErrnoOf(id.error()) : EIO;
      } else {
        hydrations.push_back(Hydration{n->key, *id, std::move(then)});
        s = sink;
      }
    }
    if (err != 0) return then(err < 0 ? 0 : err);
    SendEvent(s, ev);
  }

  void TimerLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
      if (stopping) break;
      auto now = Clock::now();
      std::vector<PendingRead> failed, interrupted;
      std::vector<std::function<void()>> calls;
      std::vector<ProviderEvent> cancels;
      std::vector<std::pair<fuse_req_t, int>> ask_replies;
      std::set<uint64_t> abandoned;
      for (auto it = reads.begin(); it != reads.end();) {
        if (it->interrupted) {
          abandoned.insert(it->fetch);
          interrupted.push_back(*it);
          it = reads.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<uint64_t> expired;
      for (auto& [id, f] : fetches) {
        // A fetch goes on while its bytes come, even after the reads that
        // started it were answered; it is cancelled when its last reader
        // gave up, or at the limit.
        bool waited = false;
        for (auto& r : reads) waited |= r.fetch == id;
        for (auto& h : hydrations) waited |= h.fetch == id;
        if (f.deadline <= now || (!waited && abandoned.count(id))) {
          expired.push_back(id);
          if (!f.sent) continue;
          ProviderEvent ev;
          ev.kind = ProviderEvent::Kind::kCancelFetchData;
          ev.request = id;
          ev.path = f.path;
          ev.offset = f.begin;
          ev.length = f.end - f.begin;
          ev.file_index = f.key.ino;
          ev.volume_serial = owner->volume_serial_;
          ev.root_file_index = owner->root_index_;
          cancels.push_back(std::move(ev));
        }
      }
      for (uint64_t id : expired) FailFetch(id, EIO, failed, calls);
      for (auto it = asks.begin(); it != asks.end();) {
        if (it->second.deadline <= now) {
          ask_replies.emplace_back(it->second.req, EIO);
          it = asks.erase(it);
        } else {
          ++it;
        }
      }
      auto s = sink;
      std::vector<ParkedOpen> overdue = TakeParked(now);
      if (failed.empty() && interrupted.empty() && calls.empty() && cancels.empty() && ask_replies.empty() &&
          overdue.empty()) {
        continue;
      }
      lock.unlock();
      for (ParkedOpen& p : overdue) FinishParked(p);
      Answer(failed, EIO);
      Answer(interrupted, EINTR);
      for (auto& c : calls) c();
      for (auto& [req, err] : ask_replies) fuse_reply_err(req, err);
      if (s) {
        for (auto& ev : cancels) s->Send(ev);
      }
      lock.lock();
    }
  }

  void LoopThread() {
    fuse_buf buf{};
    int fd = fuse_session_fd(se);
    // One waiting thread is woken per request (the others would only find
    // the request taken); the stop wakes them all.
    base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    epoll_event session_ev{};
    session_ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    session_ev.data.u32 = 0;
    epoll_event wake_ev{};
    wake_ev.events = EPOLLIN;
    wake_ev.data.u32 = 1;
    bool ok = ep && epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &session_ev) == 0 &&
              epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &wake_ev) == 0;
    while (ok && !stopping && !fuse_session_exited(se)) {
      epoll_event got[2];
      int r = epoll_wait(ep.get(), got, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool woken = false, ended = false, ready = false;
      for (int i = 0; i < r; i++) {
        if (got[i].data.u32 == 1) woken = true;
        if (got[i].data.u32 == 0 && (got[i].events & (EPOLLERR | EPOLLHUP))) ended = true;
        if (got[i].data.u32 == 0 && (got[i].events & EPOLLIN)) ready = true;
      }
      if (woken || ended) break;
      if (!ready) continue;
      // A caller that walks a tree sends its next request right after the
      // answer: the thread that answered looks for it a short while before
      // it sleeps again, and no wake-up of a sleeping thread (costly where
      // the cores are virtual) stands between the two.
      bool served = false;
      auto until = Clock::now();
      for (;;) {
        int res = fuse_session_receive_buf(se, &buf);
        if (res == -EAGAIN || res == -EINTR) {
          if (!served || stopping || Clock::now() >= until) break;
          continue;
        }
        if (res <= 0) {
          ok = false;
          break;
        }
        fuse_session_process_buf(se, &buf);
        served = true;
        until = Clock::now() + kBusyWait;
      }
    }
    free(buf.mem);
    // Wake the sibling threads too: one ending means the session is over.
    uint64_t one = 1;
    if (write(wake.get(), &one, sizeof one) < 0) {
    }
  }

  // Performs a delete or rename decided earlier (or needing no decision).
  int DoDelete(Node* parent, const std::string& name, bool directory) {
    NodeFd pfd = FdOf(parent);
    if (!pfd) return pfd.error();
    if (unlinkat(pfd.get(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return errno;
    NotInSync(parent->key, pfd.get());
    return 0;
  }
  int DoRename(Node* parent, const std::string& name, Node* new_parent, const std::string& new_name, unsigned flags) {
    NodeFd pfd = FdOf(parent);
    if (!pfd) return pfd.error();
    NodeFd nfd = FdOf(new_parent);
    if (!nfd) return nfd.error();
    auto key_at = [](int dir, const std::string& n) -> std::optional<Key> {
      struct stat st;
      if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    };
    auto moved = key_at(pfd.get(), name);
    auto other = (flags & RENAME_EXCHANGE) ? key_at(nfd.get(), new_name) : std::nullopt;
    long r = syscall(SYS_renameat2, pfd.get(), name.c_str(), nfd.get(), new_name.c_str(), flags);
    if (r != 0) return errno;
    // Nodes without a descriptor are found again by parent and name.
    if (moved) Moved(*moved, new_parent, new_name);
    if (other) Moved(*other, parent, name);
    NotInSync(parent->key, pfd.get());
    if (new_parent != parent) NotInSync(new_parent->key, nfd.get());
    return 0;
  }

  // The item name in parent, as the ask needs it.
  struct Item {
    Key key;
    mode_t type = 0;
    Meta meta;
    std::string path;
  };
  int ItemOf(Node* parent, const std::string& name, Item& item) {
    NodeFd pfd = FdOf(parent);
    if (!pfd) return pfd.error();
    base::UniqueFd fd(openat(pfd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    struct stat st;
    if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
    item.key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    item.type = st.st_mode & S_IFMT;
    if (!S_ISLNK(st.st_mode)) {
      auto m = MetaOfItem(fd.get());
      if (m) item.meta = std::move(*m);
    }
    item.path = PathOf(fd.get());
    return 0;
  }

  void RemoveOrAsk(fuse_req_t req, Node* parent, const char* name, bool directory) {
    Item item;
    if (int err = ItemOf(parent, name, item)) {
      fuse_reply_err(req, err);
      return;
    }
    if (directory != S_ISDIR(item.type)) {
      fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
      return;
    }
    if (int err = DeleteAllowed(item.key)) {
      fuse_reply_err(req, err);
      return;
    }
    pid_t pid = fuse_req_ctx(req)->pid;
    std::unique_lock lock(mu);
    auto s = sink;
    if (item.meta.placeholder && !s && (directory || item.meta.state != State::kFull)) {
      // Only the provider can say what the delete of a placeholder folder,
      // or of a placeholder whose bytes are not all here, means for its copy
      // elsewhere: with none connected (its start, or its restart) a
      // program's delete is refused as the provider not running, never
      // carried out unseen. The owner's own removal takes the control
      // socket's road instead. A file whose bytes are all here goes as a
      // plain file does.
      lock.unlock();
      fuse_reply_err(req, EHOSTDOWN);
      return;
    }
    if (item.meta.placeholder && s) {
      Ask a;
      a.id = ++next_request;
      a.req = req;
      a.parent = parent;
      a.name = name;
      a.item = item.key;
      a.directory = directory;
      a.deadline = Clock::now() + opts.ask_timeout;
      ProviderEvent ev = EventFor(ProviderEvent::Kind::kNotifyDelete, item.key, item.path, item.meta, pid);
      ev.request = a.id;
      ev.flags = directory ? kDeleteFlagIsDirectory : 0;
      a.completion = ev;
      a.completion.kind = ProviderEvent::Kind::kNotifyDeleteCompletion;
      a.completion.request = 0;
      a.completion.flags = 0;
      asks.emplace(a.id, std::move(a));
      lock.unlock();
      s->Send(ev);
      return;
    }
    lock.unlock();
    int err = DoDelete(parent, name, directory);
    fuse_reply_err(req, err);
    if (err == 0 && item.meta.placeholder && s) {
      ProviderEvent ev = EventFor(ProviderEvent::Kind::kNotifyDeleteCompletion, item.key, item.path, item.meta, pid);
      s->Send(ev);
    }
  }

  void RenameOrAsk(fuse_req_t req, Node* parent, const char* name, Node* new_parent, const char* new_name,
                   unsigned flags) {
    Item item;
    if (int err = ItemOf(parent, name, item)) {
      fuse_reply_err(req, err);
      return;
    }
    if (int err = DeleteAllowed(item.key)) {
      fuse_reply_err(req, err);
      return;
    }
    std::string target_dir;
    {
      NodeFd nfd = FdOf(new_parent);
      if (!nfd) {
        fuse_reply_err(req, nfd.error());
        return;
      }
      // An item the rename replaces (or swaps) goes from its name as a
      // delete would: its held opens must share delete.
      struct stat tst;
      if (!(flags & RENAME_NOREPLACE) && fstatat(nfd.get(), new_name, &tst, AT_SYMLINK_NOFOLLOW) == 0) {
        Key tk{static_cast<uint64_t>(tst.st_dev), static_cast<uint64_t>(tst.st_ino)};
        if (tk != item.key) {
          if (int err = DeleteAllowed(tk)) {
            fuse_reply_err(req, err);
            return;
          }
        }
      }
      target_dir = PathOf(nfd.get());
    }
    std::string target = target_dir + "/" + new_name;
    pid_t pid = fuse_req_ctx(req)->pid;
    std::unique_lock lock(mu);
    auto s = sink;
    uint32_t cf_flags =
        (S_ISDIR(item.type) ? kRenameFlagIsDirectory : 0) | kRenameFlagSourceInScope | kRenameFlagTargetInScope;
    if (item.meta.placeholder && s) {
      Ask a;
      a.id = ++next_request;
      a.rename = true;
      a.req = req;
      a.parent = parent;
      a.name = name;
      a.new_parent = new_parent;
      a.new_name = new_name;
      a.rename_flags = flags;
      a.item = item.key;
      a.directory = S_ISDIR(item.type);
      a.deadline = Clock::now() + opts.ask_timeout;
      ProviderEvent ev = EventFor(ProviderEvent::Kind::kNotifyRename, item.key, item.path, item.meta, pid);
      ev.request = a.id;
      ev.flags = cf_flags;
      ev.target = target;
      a.completion = ev;
      a.completion.kind = ProviderEvent::Kind::kNotifyRenameCompletion;
      a.completion.request = 0;
      a.completion.flags = 0;
      asks.emplace(a.id, std::move(a));
      lock.unlock();
      s->Send(ev);
      return;
    }
    lock.unlock();
    int err = DoRename(parent, name, new_parent, new_name, flags);
    fuse_reply_err(req, err);
    if (err == 0) {
      AfterRename(parent, name, new_parent, new_name);
      if (item.meta.placeholder && s) {
        ProviderEvent ev = EventFor(ProviderEvent::Kind::kNotifyRenameCompletion, item.key, item.path, item.meta, pid);
        ev.target = target;
        s->Send(ev);
      }
    }
  }

  void AfterRename(Node*, const std::string&, Node* new_parent, const std::string& new_name) {
    NodeFd pfd = FdOf(new_parent);
    if (!pfd) return;
    base::UniqueFd fd(openat(pfd.get(), new_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    struct stat st;
    if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return;
    Stamp({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, fd.get(), st.st_mode & S_IFMT);
  }

  base::Status Answer(const ProviderSink* from, uint64_t id, bool rename, int error) {
    ChangeScope changing(*this);
    std::shared_lock api(api_mu);
    if (stopping) return base::Fail(base::ErrnoError("acknowledge", ENOTCONN));
    std::unique_lock lock(mu);
    if (!sink || sink.get() != from) return base::Fail(base::ErrnoError("acknowledge", ENOTCONN));
    auto it = asks.find(id);
    if (it == asks.end() || it->second.rename != rename) {
      return base::Fail(base::ErrnoError("acknowledge", ECANCELED));
    }
    Ask a = std::move(it->second);
    asks.erase(it);
    auto s = sink;
    lock.unlock();
    if (error != 0) {
      fuse_reply_err(a.req, error);
      return base::Ok();
    }
    // The name must still hold the item that was asked about.
    Item now;
    int err = ItemOf(a.parent, a.name, now);
    if (err == 0 && !(now.key == a.item)) err = ESTALE;
    if (err == 0) {
      err = rename ? DoRename(a.parent, a.name, a.new_parent, a.new_name, a.rename_flags)
                   : DoDelete(a.parent, a.name, a.directory);
    }
    const fuse_ino_t parent = InoOf(a.parent);
    fuse_reply_err(a.req, err);
    if (err == 0) {
      if (rename) {
        AfterRename(a.parent, a.name, a.new_parent, a.new_name);
        // The kernel ends the program's call only after this answer, so a
        // provider that looks at the name as its completion comes could
        // still find the old item there. The notice waits for the folder
        // the call holds: once it returns the kernel shows what the filter
        // did. This thread serves no request of the kernel's, and holds no
        // lock a request needs but the shared outermost.
        fuse_lowlevel_notify_inval_entry(se, parent, a.name.c_str(), a.name.size());
      } else if (Node* gone = FindNode(a.item)) {
        // A delete is proven through the item the provider pinned, whose
        // attributes the kernel may still hold from before: they are
        // dropped, so that it asks again and learns the item has no name.
        // Waiting for the folder, as a rename does, would wait for the
        // program's next unlink there, whose decision may wait for this
        // delete's completion.
        fuse_lowlevel_notify_inval_inode(se, InoOf(gone), -1, 0);
      }
      if (s) s->Send(a.completion);
    }
    return base::Ok();
  }

  // The folders on the way from the root to item k at rel, the root itself
  // left out (nothing through the mount moves it). ENOENT when the way no
  // longer leads to k.
  base::Result<std::vector<Key>> FoldersAbove(const std::string& rel, const Key& k) {
    std::vector<Key> out;
    if (rel.empty()) return out;  // the root
    base::UniqueFd cur;
    int at = backing.get();
    for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
      const std::string name = rel.substr(start, slash - start);
      base::UniqueFd next(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
      if (!next) return base::Fail(base::ErrnoError("open", rel, errno));
      struct stat st;
      if (fstat(next.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", rel, errno));
      out.push_back(Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
      cur = std::move(next);
      at = cur.get();
    }
    const size_t slash = rel.rfind('/');
    struct stat st;
    if (fstatat(at, rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != k) {
      return base::Fail(base::ErrnoError("open", rel, ENOENT));
    }
    return out;
  }

  // Makes one placeholder in the folder dir so that it is either there
  // whole or not at all, however the service ends meanwhile: a file is made
  // unnamed and linked into place, a folder under a temporary name and
  // renamed into place, neither ever replacing an item. Nothing is synced
  // here; the caller syncs once for a whole batch.
  base::Status MakePlaceholder(int dir, const PlaceholderItem& item) {
    if (item.name.empty() || item.name == "." || item.name == ".." || item.name.find('/') != std::string::npos) {
      return base::Fail(base::ErrnoError("create placeholder", item.name, EINVAL));
    }
    if (item.identity.size() > kMaxIdentity) {
      return base::Fail(base::ErrnoError("create placeholder", item.name, EINVAL));
    }
    Meta m;
    m.placeholder = true;
    m.identity = item.identity;
    m.in_sync = item.in_sync;
    m.usn = TAVREL_TRY(opts.usn->Next());
    if (item.directory) {
      std::string temp = ".tavrel-new-" + std::to_string(getpid()) + "-" + item.name;
      if (temp.size() > 255) temp = ".tavrel-new-" + std::to_string(getpid()) + "-" + std::to_string(m.usn);
      if (mkdirat(dir, temp.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir", item.name, errno));
      base::UniqueFd fd(openat(dir, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      auto cleanup = [&] { unlinkat(dir, temp.c_str(), AT_REMOVEDIR); };
      if (!fd) {
        int err = errno;
        cleanup();
        return base::Fail(base::ErrnoError("open", item.name, err));
      }
      m.state = State::kFull;
      DropRecordOf(fd.get());
      if (auto st = WriteMeta(FdPath(fd.get()), m); !st) {
        cleanup();
        return st;
      }
      fchmod(fd.get(), item.mode & 07777);
      if (syscall(SYS_renameat2, dir, temp.c_str(), dir, item.name.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        cleanup();
        return base::Fail(base::ErrnoError("create placeholder", item.name, err));
      }
      return base::Ok();
    }
    // Without O_EXCL the unnamed file may be linked into the folder later.
    base::UniqueFd fd(openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::ErrnoError("create", item.name, errno));
    if (ftruncate(fd.get(), item.size) != 0) return base::Fail(base::ErrnoError("truncate", item.name, errno));
    if (item.size == 0) {
      m.state = State::kFull;
    } else {
      m.state = State::kEmpty;
      m.saved_mode = item.mode & 07777;
    }
    if (item.mtime_sec > 0) {
      struct timespec tv[2] = {{item.mtime_sec, 0}, {item.mtime_sec, 0}};
      futimens(fd.get(), tv);
    }
    DropRecordOf(fd.get());
    TAVREL_TRY(WriteMeta(FdPath(fd.get()), m));
    if (fchmod(fd.get(), m.saved_mode ? 0 : (item.mode & 07777)) != 0) {
      return base::Fail(base::ErrnoError("chmod", item.name, errno));
    }
    // A link never replaces a name that is there.
    if (linkat(AT_FDCWD, FdPath(fd.get()).c_str(), dir, item.name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return base::Fail(base::ErrnoError("create placeholder", item.name, errno));
    }
    return base::Ok();
  }

  // Resolves rel beneath the root without following links.
  base::Result<base::UniqueFd> OpenRel(const std::string& rel, uint64_t flags) {
    TAVREL_TRY(CheckRelative(rel));
    int fd = OpenBeneath(backing.get(), rel, flags);
    if (fd < 0) return base::Fail(base::ErrnoError("open", rel, errno));
    return base::UniqueFd(fd);
  }
};

// ---- FUSE operations ----

namespace {

Filesystem::Impl* Self(fuse_req_t req) { return static_cast<Filesystem::Impl*>(fuse_req_userdata(req)); }

void OpInit(void*, fuse_conn_info* conn) {
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
  // Reads run in the reader's own context, so a reader that gives up
  // interrupts its request (and the fetch behind it is cancelled) instead of
  // leaving a background read-ahead waiting for the provider.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ASYNC_READ);
  // Cached pages are dropped by the filter itself when bytes go; a changed
  // modification time alone must not drop them.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  // Every buffer of a listing carries its entries' attributes: in its
  // automatic mode the kernel asks for them only while it sees lookups
  // follow a listing, and the first walk after a mount then still looks
  // up most names one by one.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* self = Self(req);
  fuse_entry_param e;
  int err = self->Lookup(self->NodeOf(parent), name, &e);
  if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  auto* self = Self(req);
  self->Forget(self->NodeOf(ino), nlookup);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto* self = Self(req);
  for (size_t i = 0; i < count; i++) self->Forget(self->NodeOf(forgets[i].ino), forgets[i].nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  // An open file is asked through its handle (it may have no name left).
  NodeFd nfd =
      fi && fi->fh && S_ISREG(n->type) ? NodeFd::Borrowed(reinterpret_cast<Handle*>(fi->fh)->fd) : self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  struct stat st;
  if (fstatat(nfd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  self->Fill(st, self->MetaOf(n));
  fuse_reply_attr(req, &st, Filesystem::Impl::kCacheSeconds);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  // Through the handle when one comes: the file may have no name left.
  NodeFd nfd =
      fi && fi->fh && S_ISREG(n->type) ? NodeFd::Borrowed(reinterpret_cast<Handle*>(fi->fh)->fd) : self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  if ((to_set & FUSE_SET_ATTR_SIZE) && S_ISREG(n->type)) {
    const int held = fi && fi->fh ? reinterpret_cast<Handle*>(fi->fh)->fd : nfd.get();
    const off_t size = attr->st_size;
    if (self->ResizeWaitsForBytes(n, held, [size](int64_t now) { return now != size; })) {
      // Every change of the request is made once the item is whole, so
      // none is made when its bytes cannot come.
      std::optional<fuse_file_info> handle;
      if (fi) handle = *fi;
      self->AwaitWhole(req, n, held, [req, ino, changes = *attr, to_set, handle](int err) mutable {
        if (err != 0) {
          fuse_reply_err(req, err);
          return;
        }
        OpSetattr(req, ino, &changes, to_set, handle ? &*handle : nullptr);
      });
      return;
    }
  }
  std::string path = FdPath(nfd.get());
  Meta m = self->MetaOf(n);
  int err = 0;
  if (to_set & FUSE_SET_ATTR_MODE) {
    if (m.saved_mode) {
      auto r = self->UpdateMeta(n->key, path, [&](Meta& mm) {
        mm.saved_mode = attr->st_mode & 07777;
        return base::Ok();
      });
      if (!r) err = base::ErrnoOf(r.error()) ? base::ErrnoOf(r.error()) : EIO;
    } else if (S_ISLNK(n->type)) {
      err = EOPNOTSUPP;
    } else if (chmod(path.c_str(), attr->st_mode & 07777) != 0) {
      err = errno;
    }
  }
  if (!err && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (fchownat(nfd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  }
  if (!err && (to_set & FUSE_SET_ATTR_SIZE)) {
    int fd = fi ? reinterpret_cast<Handle*>(fi->fh)->fd : -1;
    base::UniqueFd own;
    if (fd < 0) {
      own.Reset(self->OpenItem(nfd.get(), O_WRONLY));
      fd = own.get();
    }
    struct stat before;
    if (fd < 0 || fstat(fd, &before) != 0) {
      err = errno ? errno : EIO;
    } else if (!m.placeholder || m.state == State::kFull) {
      if (ftruncate(fd, attr->st_size) != 0) err = errno;
    } else {
      // The cut and the record of what stays local happen under the lock
      // that transfers take, so no fetch under way writes past the new end.
      // Bytes past the old end are zeros that are now content.
      int64_t size = attr->st_size;
      auto r = self->UpdateMeta(n->key, path, [&](Meta& mm) {
        if (fstat(fd, &before) != 0 || ftruncate(fd, size) != 0) {
          err = errno;
          return base::Status(base::Fail("truncate"));
        }
        if (!mm.placeholder || mm.state == State::kFull) return base::Ok();
        mm.local.Clip(size);
        if (size > before.st_size) mm.local.Add(before.st_size, size);
        if (mm.local.Covers(0, size)) {
          if (mm.saved_mode && fchmod(fd, *mm.saved_mode) != 0) return base::Status(base::Fail("chmod"));
          mm.state = State::kFull;
          mm.saved_mode.reset();
          mm.local = Ranges();
        } else {
          mm.state = mm.local.empty() ? State::kEmpty : State::kPartial;
          if (mm.state == State::kEmpty) mm.local = Ranges();
        }
        return base::Ok();
      });
      if (!r && err == 0) err = EIO;
    }
  }
  if (!err && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec tv[2];
    tv[0].tv_sec = 0;
    tv[1].tv_sec = 0;
    tv[0].tv_nsec = UTIME_OMIT;
    tv[1].tv_nsec = UTIME_OMIT;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      tv[0].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      tv[0] = attr->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      tv[1].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      tv[1] = attr->st_mtim;
    }
    if (S_ISLNK(n->type)) {
      if (utimensat(nfd.get(), "", tv, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    } else if (utimensat(AT_FDCWD, path.c_str(), tv, 0) != 0) {
      err = errno;
    }
  }
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  self->StampNode(n);
  self->NotInSyncNode(n);
  OpGetattr(req, ino, nullptr);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto* self = Self(req);
  NodeFd ifd = self->FdOf(self->NodeOf(ino));
  if (!ifd) {
    fuse_reply_err(req, ifd.error());
    return;
  }
  char buf[PATH_MAX + 1];
  ssize_t r = readlinkat(ifd.get(), "", buf, sizeof buf);
  if (r < 0) {
    fuse_reply_err(req, errno);
  } else if (static_cast<size_t>(r) >= sizeof buf) {
    fuse_reply_err(req, ENAMETOOLONG);
  } else {
    buf[r] = '\0';
    fuse_reply_readlink(req, buf);
  }
}

void ReplyMade(fuse_req_t req, Filesystem::Impl* self, Node* parent, const char* name, int err) {
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_entry_param e;
  err = self->Lookup(parent, name, &e);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  Node* n = self->NodeOf(e.ino);
  self->StampNode(n);
  self->NotInSyncNode(parent);
  fuse_reply_entry(req, &e);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  auto* self = Self(req);
  Node* p = self->NodeOf(parent);
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    fuse_reply_err(req, pfd.error());
    return;
  }
  int err = mkdirat(pfd.get(), name, mode) == 0 ? 0 : errno;
  ReplyMade(req, self, p, name, err);
}

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  auto* self = Self(req);
  Node* p = self->NodeOf(parent);
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    fuse_reply_err(req, pfd.error());
    return;
  }
  int err = symlinkat(link, pfd.get(), name) == 0 ? 0 : errno;
  ReplyMade(req, self, p, name, err);
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  auto* self = Self(req);
  Node* p = self->NodeOf(parent);
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    fuse_reply_err(req, pfd.error());
    return;
  }
  int err = mknodat(pfd.get(), name, mode, rdev) == 0 ? 0 : errno;
  ReplyMade(req, self, p, name, err);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd nfd = self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  Node* p = self->NodeOf(parent);
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    fuse_reply_err(req, pfd.error());
    return;
  }
  if (self->MetaOf(n).placeholder) {
    // A placeholder's state lives on its one name; a second name would let
    // one side change it unseen.
    fuse_reply_err(req, EPERM);
    return;
  }
  int err = linkat(AT_FDCWD, FdPath(nfd.get()).c_str(), pfd.get(), name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  ReplyMade(req, self, p, name, err);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* self = Self(req);
  self->RemoveOrAsk(req, self->NodeOf(parent), name, false);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* self = Self(req);
  self->RemoveOrAsk(req, self->NodeOf(parent), name, true);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  auto* self = Self(req);
  self->RenameOrAsk(req, self->NodeOf(parent), name, self->NodeOf(newparent), newname, flags);
}

// The open of n (its backing item at item_fd) admitted under open_id, once
// no protected handle's holder is inside a change of it: its state is read
// now, so the program sees the change whole or not at all.
void FinishOpen(Filesystem::Impl* self, fuse_req_t req, Node* n, int item_fd, fuse_file_info* fi, uint64_t open_id) {
  Meta m = self->MetaOf(n);
  if (m.corrupt) {
    self->ReleaseOpen(open_id);
    fuse_reply_err(req, EUCLEAN);
    return;
  }
  int err = 0;
  int fd = self->OpenItem(item_fd, fi->flags & ~O_APPEND);
  if (fd < 0) {
    err = errno;
    self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  if ((fi->flags & O_TRUNC) && m.placeholder && m.state != State::kFull) {
    auto r = self->UpdateMeta(n->key, FdPath(item_fd), [&](Meta& mm) {
      if (mm.saved_mode && fchmod(fd, *mm.saved_mode) != 0) return base::Status(base::Fail("chmod"));
      mm.state = State::kFull;
      mm.saved_mode.reset();
      mm.local = Ranges();
      return base::Ok();
    });
    if (!r) {
      close(fd);
      self->ReleaseOpen(open_id);
      fuse_reply_err(req, EIO);
      return;
    }
  }
  if (fi->flags & O_TRUNC) self->NotInSync(n->key, fd);
  auto* h = new Handle{fd, n, false, open_id};
  self->Hold(self->file_handles, h, true);
  fi->fh = reinterpret_cast<uint64_t>(h);
  // Cached pages stay valid across opens: the kernel only ever got local
  // bytes, every change comes through the mount, and a dehydration drops
  // the pages of the bytes that went.
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd nfd = self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  if (self->MetaOf(n).corrupt) {
    fuse_reply_err(req, EUCLEAN);
    return;
  }
  // The share check comes before the open, so a refused open truncates
  // nothing.
  uint64_t open_id = 0;
  std::vector<uint64_t> holders;
  int err =
      self->Admit(n->key, Filesystem::Impl::AccessOf(fi->flags), kShareAll, false, nullptr, &open_id, {}, &holders);
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  if (holders.empty()) return FinishOpen(self, req, n, nfd.get(), fi, open_id);
  // The item is opened as found now, even when the holder removes its name
  // meanwhile, as an open that came before a removal is; the kernel's file
  // information lives only as long as this call.
  auto item = std::make_shared<base::UniqueFd>(fcntl(nfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!*item) {
    err = errno;
    self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  self->Park(req, open_id, std::move(holders), [self, req, n, item, info = *fi, open_id]() mutable {
    FinishOpen(self, req, n, item->get(), &info, open_id);
  });
}

// The create of name in p, its item already admitted under open_id when
// it was there (0 when not).
void FinishCreate(Filesystem::Impl* self, fuse_req_t req, Node* p, const char* name, mode_t mode, fuse_file_info* fi,
                  uint64_t open_id) {
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    if (open_id) self->ReleaseOpen(open_id);
    fuse_reply_err(req, pfd.error());
    return;
  }
  const uint32_t access = Filesystem::Impl::AccessOf(fi->flags);
  int fd = openat(pfd.get(), name, (fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC) & ~O_APPEND, mode);
  if (fd < 0) {
    int err = errno;
    if (open_id) self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  fuse_entry_param e;
  int err = self->Lookup(p, name, &e);
  if (err != 0) {
    close(fd);
    if (open_id) self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  Node* n = self->NodeOf(e.ino);
  if (open_id == 0) {
    err = self->Admit(n->key, access, kShareAll, false, nullptr, &open_id);
    if (err != 0) {
      // Made by this call a moment ago, held by another open since then.
      close(fd);
      self->Forget(n, 1);
      fuse_reply_err(req, err);
      return;
    }
  }
  self->StampNode(n);
  self->NotInSyncNode(p);
  auto* h = new Handle{fd, n, false, open_id};
  self->Hold(self->file_handles, h, true);
  fi->fh = reinterpret_cast<uint64_t>(h);
  fuse_reply_create(req, &e, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto* self = Self(req);
  Node* p = self->NodeOf(parent);
  NodeFd pfd = self->FdOf(p);
  if (!pfd) {
    fuse_reply_err(req, pfd.error());
    return;
  }
  // An item already there is admitted before it can be truncated; a new
  // one right after it is made.
  uint64_t open_id = 0;
  std::vector<uint64_t> holders;
  base::UniqueFd existing(openat(pfd.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (existing && fstat(existing.get(), &st) == 0) {
    int err = self->Admit(Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                          Filesystem::Impl::AccessOf(fi->flags), kShareAll, false, nullptr, &open_id, {}, &holders);
    if (err != 0) {
      fuse_reply_err(req, err);
      return;
    }
  }
  if (holders.empty()) return FinishCreate(self, req, p, name, mode, fi, open_id);
  // The name and the file information live only as long as this call.
  self->Park(req, open_id, std::move(holders),
             [self, req, p, kept = std::string(name), mode, info = *fi, open_id]() mutable {
               FinishCreate(self, req, p, kept.c_str(), mode, &info, open_id);
             });
}

void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* self = Self(req);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  Meta m = self->MetaOf(h->node);
  if (!m.placeholder || m.state == State::kFull) {
    Filesystem::Impl::ServeRead(req, h->fd, size, off);
    return;
  }
  struct stat st;
  if (fstat(h->fd, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  int64_t end = std::min<int64_t>(off + static_cast<int64_t>(size), st.st_size);
  if (end <= off || m.local.Covers(off, end)) {
    Filesystem::Impl::ServeRead(req, h->fd, size, off);
    return;
  }
  // The handler goes on before the read joins the waiting ones: from then
  // on a transfer on another thread may answer it, and an answered request
  // is gone. It takes mu, so it is not set under mu; an interruption that
  // came before the read joined is read when it joins.
  fuse_req_interrupt_func(
      req,
      [](fuse_req_t r, void* data) {
        auto* impl = static_cast<Filesystem::Impl*>(data);
        std::lock_guard lock(impl->mu);
        for (auto& p : impl->reads) {
          if (p.req == r) p.interrupted = true;
        }
        impl->cv.notify_all();
      },
      self);
  std::optional<ProviderEvent> ev;
  std::shared_ptr<ProviderSink> s;
  {
    std::lock_guard lock(self->mu);
    // The bytes may have come while the state was read.
    if (self->Present(h->node, off, end)) {
      Filesystem::Impl::ServeRead(req, h->fd, size, off);
      return;
    }
    m = self->MetaOf(h->node);
    auto id = self->StartFetch(h->node->key, h->fd, off, st.st_size, m, fuse_req_ctx(req)->pid, ev);
    if (!id) {
      fuse_reply_err(req, base::ErrnoOf(id.error()) ? base::ErrnoOf(id.error()) : EIO);
      return;
    }
    const bool interrupted = fuse_req_interrupted(req) != 0;
    self->reads.push_back(PendingRead{req, h->node->key, h->node, h->fd, size, off, *id, interrupted});
    if (interrupted) self->cv.notify_all();
    s = self->sink;
  }
  self->SendEvent(s, ev);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto* self = Self(req);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  const int64_t end = off + static_cast<int64_t>(size);
  if (self->ResizeWaitsForBytes(h->node, h->fd, [end](int64_t now) { return end > now; })) {
    self->AwaitWhole(req, h->node, h->fd,
                     [req, ino, bytes = std::string(buf, size), off, handle = *fi](int err) mutable {
                       if (err != 0) {
                         fuse_reply_err(req, err);
                         return;
                       }
                       OpWrite(req, ino, bytes.data(), bytes.size(), off, &handle);
                     });
    return;
  }
  auto put = [&]() -> ssize_t {
    for (;;) {
      ssize_t n = pwrite(h->fd, buf, size, off);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  // The item leaves sync, and takes a new change number, before its first
  // bytes land: an update that checks either one is either done before
  // the write or refused, so it never marks the written bytes as the
  // provider's. The release stamps again.
  if (!h->wrote) {
    h->wrote = true;
    self->Stamp(h->node->key, h->fd, h->node->type);
    self->NotInSync(h->node->key, h->fd);
  }
  ssize_t n = 0;
  Meta m = self->MetaOf(h->node);
  if (!m.placeholder || m.state == State::kFull) {
    n = put();
    if (n < 0) {
      fuse_reply_err(req, errno);
      return;
    }
  } else {
    // Into a placeholder that is not all local, the write and the record of
    // its bytes as local happen under the lock that transfers take, so that
    // no fetch that began before it lays the server's bytes over it.
    int err = 0;
    auto r = self->UpdateMeta(h->node->key, FdPath(h->fd), [&](Meta& mm) {
      n = put();
      if (n < 0) {
        err = errno;
        return base::Status(base::Fail("write"));
      }
      if (!mm.placeholder || mm.state == State::kFull) return base::Ok();
      // Written bytes are content: once durable they count as local.
      if (fdatasync(h->fd) != 0) {
        err = errno;
        return base::Status(base::Fail("sync"));
      }
      struct stat st;
      if (fstat(h->fd, &st) != 0) {
        err = errno;
        return base::Status(base::Fail("stat"));
      }
      mm.local.Add(off, off + n);
      if (mm.local.Covers(0, st.st_size)) {
        if (mm.saved_mode && fchmod(h->fd, *mm.saved_mode) != 0) return base::Status(base::Fail("chmod"));
        mm.state = State::kFull;
        mm.saved_mode.reset();
        mm.local = Ranges();
      } else {
        mm.state = State::kPartial;
      }
      return base::Ok();
    });
    if (!r) {
      fuse_reply_err(req, err != 0 ? err : EIO);
      return;
    }
  }
  fuse_reply_write(req, static_cast<size_t>(n));
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* self = Self(req);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->wrote) self->Stamp(h->node->key, h->fd, h->node->type);
  close(h->fd);
  self->ReleaseOpen(h->open);
  self->Hold(self->file_handles, h, false);
  delete h;
  fuse_reply_err(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  int r = datasync ? fdatasync(h->fd) : fsync(h->fd);
  fuse_reply_err(req, r == 0 ? 0 : errno);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd ifd = self->FdOf(n);
  if (!ifd) {
    fuse_reply_err(req, ifd.error());
    return;
  }
  // A listing is a read of the folder: a held open that shares no reading
  // shuts it out, and a protected handle of the folder learns of it.
  uint64_t open_id = 0;
  if (int err = self->Admit(n->key, kAccessRead, kShareAll, false, nullptr, &open_id)) {
    fuse_reply_err(req, err);
    return;
  }
  int fd = openat(ifd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  DIR* dp = fdopendir(fd);
  if (!dp) {
    int err = errno;
    close(fd);
    self->ReleaseOpen(open_id);
    fuse_reply_err(req, err);
    return;
  }
  auto* d = new DirHandle{dp, 0, nullptr, open_id};
  self->Hold(self->dir_handles, d, true);
  fi->fh = reinterpret_cast<uint64_t>(d);
  self->LetKernelKeepListing(n, fd, fi);
  fuse_reply_open(req, fi);
}

// Answers one buffer of a listing from offset: add puts an entry into
// the room left and answers the bytes it takes, or the bytes it would take
// without adding it when they do not fit; that entry then opens the next
// buffer. readdir and readdirplus differ only in add. False when the
// buffer did not reach the kernel (its request was interrupted meanwhile).
template <class Add>
bool ReplyListing(fuse_req_t req, DirHandle* d, size_t size, off_t offset, Add add) {
  std::string buf(size, '\0');
  size_t used = 0;
  if (offset != d->offset) {
    seekdir(d->dp, offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = readdir(d->dp);
      if (!d->entry) {
        if (errno != 0 && used == 0) {
          fuse_reply_err(req, errno);
          return true;
        }
        break;
      }
    }
    const off_t next = d->entry->d_off;
    size_t n = add(buf.data() + used, size - used, *d->entry, next);
    if (n > size - used) break;
    used += n;
    d->entry = nullptr;
    d->offset = next;
  }
  return fuse_reply_buf(req, buf.data(), used) == 0;
}

// The inode number and type a listing names an entry by.
struct stat ListedStat(const struct dirent& entry) {
  struct stat st {};
  st.st_ino = entry.d_ino;
  st.st_mode = static_cast<mode_t>(entry.d_type) << 12;
  return st;
}

void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  ReplyListing(req, reinterpret_cast<DirHandle*>(fi->fh), size, offset,
               [req](char* at, size_t room, const struct dirent& entry, off_t next) {
                 struct stat st = ListedStat(entry);
                 return fuse_add_direntry(req, at, room, entry.d_name, &st, next);
               });
}

// Every entry carries what a lookup of its name would answer, so a walk
// after a listing needs no lookup of its own. An entry whose item cannot be
// read (gone meanwhile) is listed by name alone, and the kernel looks it
// up if it is asked for.
void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  auto* self = Self(req);
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  Node* parent = self->NodeOf(ino);
  const int pfd = dirfd(d->dp);
  std::vector<Node*> counted;
  const bool answered =
      ReplyListing(req, d, size, offset, [&](char* at, size_t room, const struct dirent& entry, off_t next) {
        const size_t need = fuse_add_direntry_plus(req, nullptr, 0, entry.d_name, nullptr, 0);
        if (need > room) return need;
        fuse_entry_param e{};
        const std::string_view name = entry.d_name;
        // The kernel takes no node from the entries of the folder itself and
        // of its parent.
        if (name == "." || name == ".." || self->Entry(parent, pfd, entry.d_name, &e) != 0) {
          e = fuse_entry_param{};
          e.attr = ListedStat(entry);
        } else {
          counted.push_back(self->NodeOf(e.ino));
        }
        return fuse_add_direntry_plus(req, at, room, entry.d_name, &e, next);
      });
  // The kernel counts the entries of a buffer it got; those of one it never
  // got would keep their nodes for good.
  if (!answered) {
    for (Node* n : counted) self->Forget(n, 1);
  }
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  Self(req)->ReleaseOpen(d->open);
  Self(req)->Hold(Self(req)->dir_handles, d, false);
  closedir(d->dp);
  delete d;
  fuse_reply_err(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  int fd = dirfd(d->dp);
  int r = datasync ? fdatasync(fd) : fsync(fd);
  fuse_reply_err(req, r == 0 ? 0 : errno);
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
  auto* self = Self(req);
  NodeFd ifd = self->FdOf(self->NodeOf(ino));
  if (!ifd) {
    fuse_reply_err(req, ifd.error());
    return;
  }
  struct statvfs st;
  if (fstatvfs(ifd.get(), &st) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_statfs(req, &st);
  }
}

bool Ours(const char* name) { return std::string_view(name).starts_with(kAttrPrefix); }

void OpSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd nfd = self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  if (Ours(name)) {
    // The filter's own attributes change only through the filter.
    fuse_reply_err(req, EPERM);
    return;
  }
  int r = setxattr(FdPath(nfd.get()).c_str(), name, value, size, flags);
  if (r != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  self->StampNode(n);
  self->NotInSyncNode(n);
  fuse_reply_err(req, 0);
}

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd nfd = self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  const bool volume = std::strcmp(name, winlayer::kFilterVolumeAttr) == 0;
  if (volume || std::strcmp(name, winlayer::kFilterChangesAttr) == 0) {
    const std::string v = volume ? std::to_string(self->owner->volume_serial()) : self->ChangeMark();
    if (size == 0) {
      fuse_reply_xattr(req, v.size());
    } else if (size < v.size()) {
      fuse_reply_err(req, ERANGE);
    } else {
      fuse_reply_buf(req, v.data(), v.size());
    }
    return;
  }
  std::string p = FdPath(nfd.get());
  if (size == 0) {
    ssize_t r = getxattr(p.c_str(), name, nullptr, 0);
    if (r < 0) {
      fuse_reply_err(req, errno);
    } else {
      fuse_reply_xattr(req, static_cast<size_t>(r));
    }
    return;
  }
  std::string buf(size, '\0');
  ssize_t r = getxattr(p.c_str(), name, buf.data(), size);
  if (r < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(r));
  }
}

// The filter's own attributes are left out of listings, though each is
// still read by its name: a program that copies every listed attribute
// (cp -a, mv to another file system, rsync -X) would otherwise give its
// copy outside any root the look of a placeholder.
int ForeignAttrNames(const std::string& path, std::string* out) {
  auto names = AttrNames(path);
  if (!names) return base::ErrnoOf(names.error()) ? base::ErrnoOf(names.error()) : EIO;
  out->clear();
  for (const std::string& name : *names) {
    if (name.starts_with(kAttrPrefix)) continue;
    out->append(name);
    out->push_back('\0');
  }
  return 0;
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  auto* self = Self(req);
  NodeFd ifd = self->FdOf(self->NodeOf(ino));
  if (!ifd) {
    fuse_reply_err(req, ifd.error());
    return;
  }
  std::string names;
  if (int err = ForeignAttrNames(FdPath(ifd.get()), &names)) {
    fuse_reply_err(req, err);
  } else if (size == 0) {
    fuse_reply_xattr(req, names.size());
  } else if (size < names.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

void OpRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  auto* self = Self(req);
  Node* n = self->NodeOf(ino);
  NodeFd nfd = self->FdOf(n);
  if (!nfd) {
    fuse_reply_err(req, nfd.error());
    return;
  }
  if (Ours(name)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  if (removexattr(FdPath(nfd.get()).c_str(), name) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  self->StampNode(n);
  self->NotInSyncNode(n);
  fuse_reply_err(req, 0);
}

// A request that changes what the mount shows moves the change mark as it
// comes and once its handler is done; an answer that waits for the
// provider moves it again when the provider's call makes the change.
template <auto Op>
struct Marked;
template <typename... Args, void (*Op)(fuse_req_t, Args...)>
struct Marked<Op> {
  static void Call(fuse_req_t req, Args... args) {
    Filesystem::Impl::ChangeScope scope(*Self(req));
    Op(req, args...);
  }
};

// An open moves the mark only when it may write (a truncating one writes
// at once); reads, which every program and the daemon's own status make
// all day, leave it.
void OpOpenMarked(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) == O_RDONLY && !(fi->flags & O_TRUNC)) return OpOpen(req, ino, fi);
  Filesystem::Impl::ChangeScope scope(*Self(req));
  OpOpen(req, ino, fi);
}

// The release of a handle that wrote stamps its item.
void OpReleaseMarked(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!reinterpret_cast<Handle*>(fi->fh)->wrote) return OpRelease(req, ino, fi);
  Filesystem::Impl::ChangeScope scope(*Self(req));
  OpRelease(req, ino, fi);
}

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.setattr = Marked<OpSetattr>::Call;
  ops.readlink = OpReadlink;
  ops.mknod = Marked<OpMknod>::Call;
  ops.mkdir = Marked<OpMkdir>::Call;
  ops.symlink = Marked<OpSymlink>::Call;
  ops.link = Marked<OpLink>::Call;
  ops.unlink = Marked<OpUnlink>::Call;
  ops.rmdir = Marked<OpRmdir>::Call;
  ops.rename = Marked<OpRename>::Call;
  ops.open = OpOpenMarked;
  ops.create = Marked<OpCreate>::Call;
  ops.read = OpRead;
  ops.write = Marked<OpWrite>::Call;
  ops.flush = OpFlush;
  ops.release = OpReleaseMarked;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.readdirplus = OpReaddirplus;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.statfs = OpStatfs;
  ops.setxattr = Marked<OpSetxattr>::Call;
  ops.getxattr = OpGetxattr;
  ops.listxattr = OpListxattr;
  ops.removexattr = Marked<OpRemovexattr>::Call;
  return ops;
}

}  // namespace

// ---- life cycle ----

base::Result<std::unique_ptr<Filesystem>> Filesystem::Mount(const FilesystemOptions& options) {
  if (!options.usn) return base::Fail("mount: no usn counter");
  std::unique_ptr<Filesystem> fs(new Filesystem());
  fs->root_ = options.root;
  fs->impl_ = std::make_unique<Impl>();
  Impl& impl = *fs->impl_;
  impl.opts = options;
  impl.owner = fs.get();
  // A new mount's marks never equal an earlier one's.
  if (getrandom(&impl.changes_epoch, sizeof impl.changes_epoch, 0) != sizeof impl.changes_epoch) {
    return base::Fail(base::ErrnoError("mount: getrandom", errno));
  }
  std::string root = options.root.string();
  // Every item the kernel knows holds one descriptor of the backing item.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  impl.backing.Reset(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!impl.backing) return base::Fail(base::ErrnoError("mount: open", root, errno));
  struct stat st;
  if (fstat(impl.backing.get(), &st) != 0) return base::Fail(base::ErrnoError("mount: stat", root, errno));
  fs->root_index_ = st.st_ino;
  auto serial = winlayer::VolumeSerialFd(impl.backing.get(), root);
  if (!serial) return base::Fail(base::Wrap(serial.error(), "mount"));
  fs->volume_serial_ = *serial;
  impl.root_node.key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  impl.root_node.fd = impl.backing.get();
  impl.root_node.type = S_IFDIR;
  if (struct rlimit lim; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    impl.max_kept_folders = std::min<size_t>(impl.max_kept_folders, lim.rlim_cur / 4);
  }
  impl.root_node.meta = impl.NodeMeta(impl.root_node.fd);
  // A sync root's folder is itself a placeholder folder, all of it local, so
  // that its provider can mark it in sync like any folder below it.
  if (!impl.root_node.meta.placeholder) {
    auto usn = impl.opts.usn->Next();
    if (!usn) return base::Fail(base::Wrap(usn.error(), "mount"));
    auto m = impl.UpdateMeta(impl.root_node.key, FdPath(impl.backing.get()), [&](Meta& meta) {
      meta.placeholder = true;
      meta.state = State::kFull;
      meta.usn = *usn;
      return base::Ok();
    });
    if (!m) return base::Fail(base::Wrap(m.error(), "mount: root placeholder"));
  }
  impl.wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl.wake) return base::Fail(base::ErrnoError("mount: eventfd", errno));

  std::vector<std::string> argv_s = {"tavrel-cloudfs", "-o",
                                     "default_permissions,fsname=tavrel-cloudfs,subtype=tavrel-cloudfs"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  static const fuse_lowlevel_ops ops = MakeOps();
  impl.se = fuse_session_new(&args, &ops, sizeof ops, &impl);
  fuse_opt_free_args(&args);  // the session may have copied the arguments
  if (!impl.se) return base::Fail(base::Errorf("mount %s: cannot start a session", root));
  if (fuse_session_mount(impl.se, root.c_str()) != 0) {
    fuse_session_destroy(impl.se);
    impl.se = nullptr;
    // libfuse prints the cause; what a caller can act on is a refusal.
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    int err = fd < 0 ? errno : EPERM;
    if (fd >= 0) close(fd);
    return base::Fail(base::ErrnoError("mount", root, err));
  }
  impl.mounted = true;
  int sfd = fuse_session_fd(impl.se);
  fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
  int threads = std::max(1, options.threads);
  for (int i = 0; i < threads; i++) impl.loops.emplace_back([&impl] { impl.LoopThread(); });
  impl.timer = std::thread([&impl] { impl.TimerLoop(); });
  return fs;
}

Filesystem::~Filesystem() { Stop(); }

void Filesystem::Stop() {
  if (!impl_ || !impl_->se) return;
  Impl& impl = *impl_;
  impl.stopping = true;
  std::unique_lock api(impl.api_mu);
  uint64_t one = 1;
  if (write(impl.wake.get(), &one, sizeof one) < 0) {
  }
  for (auto& t : impl.loops) t.join();
  impl.loops.clear();
  {
    std::lock_guard lock(impl.mu);
    impl.cv.notify_all();
  }
  impl.timer.join();
  std::vector<PendingRead> reads;
  std::vector<std::function<void()>> calls;
  std::vector<fuse_req_t> asks;
  {
    std::lock_guard lock(impl.mu);
    reads.swap(impl.reads);
    for (auto& h : impl.hydrations) {
      auto done = std::move(h.done);
      calls.push_back([done] { done(EIO); });
    }
    impl.hydrations.clear();
    for (auto& [id, a] : impl.asks) asks.push_back(a.req);
    impl.asks.clear();
    impl.fetches.clear();
    impl.sink.reset();
  }
  impl.Answer(reads, EIO);
  for (auto& r : asks) fuse_reply_err(r, EIO);
  for (auto& c : calls) c();
  for (auto& p : impl.TakeParked(Clock::time_point::max())) {
    impl.ReleaseOpen(p.open);
    fuse_reply_err(p.req, EIO);
  }
  if (impl.mounted) fuse_session_unmount(impl.se);
  fuse_session_destroy(impl.se);
  impl.se = nullptr;
  std::set<Handle*> files;
  std::set<DirHandle*> dirs;
  {
    std::lock_guard lock(impl.opens_mu);
    files.swap(impl.file_handles);
    dirs.swap(impl.dir_handles);
  }
  for (Handle* h : files) {
    // A write whose release never came still takes its change number.
    if (h->wrote) impl.Stamp(h->node->key, h->fd, h->node->type);
    close(h->fd);
    delete h;
  }
  for (DirHandle* d : dirs) {
    closedir(d->dp);
    delete d;
  }
  std::lock_guard lock(impl.nodes_mu);
  for (Node* n : impl.all_nodes) {
    if (n->fd >= 0) close(n->fd);
    delete n;
  }
  impl.all_nodes.clear();
  impl.nodes.clear();
}

base::Status Filesystem::Connect(std::shared_ptr<ProviderSink> sink) {
  Impl& impl = *impl_;
  std::vector<ProviderEvent> waiting;
  {
    std::lock_guard lock(impl.mu);
    if (impl.sink) return base::Fail(base::ErrnoError("connect", root_.string(), EISCONN));
    impl.sink = sink;
    // The fetches that waited for a provider are its first requests.
    const Clock::time_point deadline = Clock::now() + impl.opts.fetch_timeout;
    for (auto& [id, f] : impl.fetches) {
      if (f.sent) continue;
      f.sent = true;
      f.deadline = deadline;
      waiting.push_back(f.event);
    }
  }
  // Sent in the order they began; a fetch that ends meanwhile makes the
  // provider's answer ECANCELED, as for any fetch that ended.
  for (const ProviderEvent& ev : waiting) sink->Send(ev);
  return base::Ok();
}

bool Filesystem::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sink != nullptr;
}

void Filesystem::Disconnect(const ProviderSink* sink) {
  Impl& impl = *impl_;
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return;
  std::vector<fuse_req_t> asks;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.sink || impl.sink.get() != sink) return;
    impl.sink.reset();
    // A provider that goes away is most often restarting: what it had not
    // answered waits for the next one, which is asked again from the start
    // of each range (the bytes already here are kept, not written again).
    const Clock::time_point deadline = Clock::now() + impl.opts.provider_wait;
    for (auto& [id, f] : impl.fetches) {
      f.sent = false;
      f.deadline = deadline;
    }
    // A decision that can no longer come refuses the change.
    for (auto& [id, a] : impl.asks) asks.push_back(a.req);
    impl.asks.clear();
  }
  for (auto& r : asks) fuse_reply_err(r, EIO);
}

base::Status Filesystem::TransferData(const ProviderSink* from, uint64_t request, int64_t offset,
                                      std::string_view data) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("transfer", ENOTCONN));
  base::UniqueFd own;
  Key key;
  Impl::Piece piece{.offset = offset, .data = data};
  {
    std::lock_guard lock(impl.mu);
    if (!impl.sink || impl.sink.get() != from) return base::Fail(base::ErrnoError("transfer", ENOTCONN));
    auto it = impl.fetches.find(request);
    if (it == impl.fetches.end()) return base::Fail(base::ErrnoError("transfer", ECANCELED));
    // A copy of the descriptor: the fetch may end (and close its own) while
    // the bytes are written.
    own.Reset(fcntl(it->second.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!own) return base::Fail(base::ErrnoError("transfer", errno));
    key = it->second.key;
    piece.begin = it->second.begin;
    piece.end = it->second.end;
    piece.size = it->second.size;
    it->second.deadline = Clock::now() + impl.opts.fetch_timeout;
  }
  int64_t len = static_cast<int64_t>(data.size());
  if (offset < 0 || len == 0 || offset + len > piece.size) return base::Fail(base::ErrnoError("transfer", EINVAL));
  const int fd = own.get();
  // The bytes go in under the metadata lock, and only where the item is not
  // local yet: a write through the mount since the fetch began (which takes
  // the same lock) is the user's content and must not be overwritten.
  bool became_full = false;
  auto m = impl.UpdateMeta(
      key, FdPath(fd), [&](Meta& mm) { return impl.LayIn(mm, key, fd, piece, became_full); }, true);
  if (!m) return base::Fail(base::Wrap(m.error(), "transfer"));
  std::vector<PendingRead> ready;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(impl.mu);
    impl.CollectCovered(key, ready);
    auto it = impl.fetches.find(request);
    bool complete = !m->placeholder || m->state == State::kFull ||
                    (it != impl.fetches.end() && m->local.Covers(it->second.begin, it->second.end));
    if (complete) {
      impl.fetches.erase(request);
      for (auto h = impl.hydrations.begin(); h != impl.hydrations.end();) {
        if (h->key == key && (m->state == State::kFull || !m->placeholder)) {
          auto cb = std::move(h->done);
          calls.push_back([cb] { cb(0); });
          h = impl.hydrations.erase(h);
        } else if (h->fetch == request) {
          auto cb = std::move(h->done);
          calls.push_back([cb] { cb(0); });
          h = impl.hydrations.erase(h);
        } else {
          ++h;
        }
      }
      // Reads waiting for bytes before this fetch's range start another.
    }
  }
  // The status change time and mode of a file made whole have changed
  // underneath the attributes the kernel keeps: a walker that goes by them
  // must see the change. Attributes only, so no waiting read's pages are
  // touched.
  if (became_full) {
    if (Node* n = impl.FindNode(key)) fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(n), -1, 0);
  }
  impl.Answer(ready, 0);
  for (auto& c : calls) c();
  return base::Ok();
}

base::Status Filesystem::TransferError(const ProviderSink* from, uint64_t request, int error) {
  Impl& impl = *impl_;
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("transfer", ENOTCONN));
  std::vector<PendingRead> failed;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.sink || impl.sink.get() != from) return base::Fail(base::ErrnoError("transfer", ENOTCONN));
    if (!impl.fetches.count(request)) return base::Fail(base::ErrnoError("transfer", ECANCELED));
    impl.FailFetch(request, error ? error : EIO, failed, calls);
  }
  impl.Answer(failed, error ? error : EIO);
  for (auto& c : calls) c();
  return base::Ok();
}

base::Status Filesystem::ReportProgress(const ProviderSink* from, uint64_t request) {
  Impl& impl = *impl_;
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("transfer", ENOTCONN));
  std::lock_guard lock(impl.mu);
  if (!impl.sink || impl.sink.get() != from) return base::Fail(base::ErrnoError("progress", ENOTCONN));
  auto it = impl.fetches.find(request);
  if (it == impl.fetches.end()) return base::Fail(base::ErrnoError("progress", ECANCELED));
  it->second.deadline = Clock::now() + impl.opts.fetch_timeout;
  return base::Ok();
}

base::Status Filesystem::AckDelete(const ProviderSink* sink, uint64_t request, int error) {
  return impl_->Answer(sink, request, false, error);
}

base::Status Filesystem::AckRename(const ProviderSink* sink, uint64_t request, int error) {
  return impl_->Answer(sink, request, true, error);
}

// ---- control operations ----

base::Status Filesystem::CreatePlaceholders(const std::string& parent_rel, const std::vector<PlaceholderItem>& items,
                                            std::vector<int>* results, bool stop_at_failure) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("create placeholders", ENOTCONN));
  auto dir = TAVREL_TRY(impl.OpenRel(parent_rel, O_RDONLY | O_DIRECTORY));
  struct stat dst;
  if (fstat(dir.get(), &dst) != 0) return base::Fail(base::ErrnoError("create placeholders", errno));
  if (results) results->assign(items.size(), 0);
  // The filter never lets the kernel keep a negative entry (a missing name
  // is answered with an error, not a cached entry), so the new names are
  // found without telling the kernel.
  base::Status first = base::Ok();
  bool made = false;
  for (size_t i = 0; i < items.size(); i++) {
    base::Status st = impl.MakePlaceholder(dir.get(), items[i]);
    if (st) {
      made = true;
      continue;
    }
    if (results) (*results)[i] = base::ErrnoOf(st.error()) ? base::ErrnoOf(st.error()) : EIO;
    if (first) first = std::move(st);
    if (!results) break;
    if (stop_at_failure) {
      results->resize(i + 1);
      break;
    }
  }
  // Each item became visible whole (made unnamed or under a temporary name
  // and linked into place), so one sync of the file system after the last
  // makes the batch durable: the items' sizes and attributes with the
  // folder's new names.
  if (made) {
    if (int err = impl.SyncSince(dir.get(), dst.st_dev); err != 0) {
      return base::Fail(base::ErrnoError("sync", parent_rel, err));
    }
  }
  // The folder's own attributes (times, links) changed underneath, and a
  // listing the kernel kept lacks the new names.
  if (Node* parent = impl.FindNode({static_cast<uint64_t>(dst.st_dev), static_cast<uint64_t>(dst.st_ino)})) {
    fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(parent), 0, 0);
  }
  return first;
}

base::Result<PlaceholderInfo> Filesystem::Info(const std::string& rel) {
  Impl& impl = *impl_;
  auto fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  PlaceholderInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.size = info.directory ? 0 : st.st_size;
  info.volume_serial = volume_serial_;
  info.file_index = st.st_ino;
  if (S_ISLNK(st.st_mode)) return info;
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  Record record;
  {
    std::shared_lock lock(impl.meta_mu);
    auto r = impl.RecordOf(fd.get());
    if (!r) return base::Fail(base::Wrap(r.error(), "placeholder info"));
    record = std::move(*r);
  }
  Meta& m = record.meta;
  if (m.usn == 0) {
    impl.Stamp(k, fd.get(), st.st_mode & S_IFMT);
    std::shared_lock lock(impl.meta_mu);
    auto r = impl.RecordOf(fd.get());
    if (r) m.usn = r->meta.usn;
  }
  if (!record.item) return base::Fail(base::Wrap(record.item.error(), "placeholder info"));
  info.attributes = record.item->attributes;
  info.pin = record.item->pin;
  info.placeholder = m.placeholder;
  info.state = m.state;
  info.identity = m.identity;
  info.in_sync = m.in_sync;
  info.usn = m.usn;
  info.corrupt = m.corrupt;
  if (!m.placeholder || m.state == State::kFull) {
    info.on_disk = info.size;
  } else if (m.state == State::kPartial) {
    info.on_disk = m.local.Total();
  }
  return info;
}

namespace {

base::Status CheckUsn(const Meta& m, int64_t expected, const std::string& rel) {
  if (expected > 0 && m.usn != expected) return base::Fail(base::ErrnoError("usn changed", rel, EAGAIN));
  return base::Ok();
}

// Changes the record of the placeholder at rel: refused (op, ENODATA) when
// the item is none, or when expected_usn is set and is not its change number;
// the change takes a new change number.
base::Status ChangePlaceholder(Filesystem::Impl& impl, const std::string& rel, const char* op, int64_t expected_usn,
                               const std::function<base::Status(Meta&)>& change) {
  Filesystem::Impl::ChangeScope changing(impl);
  auto fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto usn = TAVREL_TRY(impl.opts.usn->Next());
  TAVREL_TRY(impl.UpdateMeta(k, FdPath(fd.get()), [&](Meta& m) -> base::Status {
    if (!m.placeholder) return base::Fail(base::ErrnoError(op, rel, ENODATA));
    TAVREL_TRY(CheckUsn(m, expected_usn, rel));
    TAVREL_TRY(change(m));
    m.usn = usn;
    return base::Ok();
  }));
  // The record's change moved the item's change time: the kernel, which
  // keeps attributes for as long as the mount lets it, would otherwise show
  // the old one until something else refreshes it, and a program comparing
  // two looks at the file would see it change under it.
  if (Node* n = impl.FindNode(k)) fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(n), -1, 0);
  return base::Ok();
}

}  // namespace

base::Status Filesystem::Convert(const std::string& rel, const std::string& identity, bool in_sync, bool always_full) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  if (identity.size() > kMaxIdentity) return base::Fail(base::ErrnoError("convert", rel, EINVAL));
  auto fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return base::Fail(base::ErrnoError("convert", rel, EINVAL));
  }
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return base::Fail(base::ErrnoError("convert", rel, EMLINK));
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto usn = TAVREL_TRY(impl.opts.usn->Next());
  TAVREL_TRY(impl.UpdateMeta(k, FdPath(fd.get()), [&](Meta& m) {
    if (!m.placeholder) m.state = State::kFull;
    m.placeholder = true;
    m.identity = identity;
    m.in_sync = in_sync;
    if (always_full) m.always_full = true;
    m.usn = usn;
    return base::Ok();
  }));
  return base::Ok();
}

base::Status Filesystem::SetInSync(const std::string& rel, bool in_sync, int64_t expected_usn) {
  return ChangePlaceholder(*impl_, rel, "in-sync", expected_usn, [&](Meta& m) {
    m.in_sync = in_sync;
    return base::Ok();
  });
}

base::Status Filesystem::UpdateIdentity(const std::string& rel, const std::string& identity, int64_t expected_usn) {
  if (identity.size() > kMaxIdentity) return base::Fail(base::ErrnoError("update", rel, EINVAL));
  return ChangePlaceholder(*impl_, rel, "update", expected_usn, [&](Meta& m) {
    m.identity = identity;
    return base::Ok();
  });
}

base::Result<int64_t> Filesystem::Update(const std::string& rel, const PlaceholderUpdate& u) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  if ((u.identity && u.identity->size() > kMaxIdentity) || (u.size && *u.size < 0)) {
    return base::Fail(base::ErrnoError("update", rel, EINVAL));
  }
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("update", ENOTCONN));
  auto fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  base::UniqueFd data;
  if (u.size && S_ISREG(st.st_mode)) {
    data.Reset(impl.OpenItem(fd.get(), O_RDWR));
    if (!data) return base::Fail(base::ErrnoError("update", rel, errno));
  }
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto usn = TAVREL_TRY(impl.opts.usn->Next());
  bool resized = false;
  // The size changes under the lock that transfers take, so no fetch under
  // way writes past the new end, and the check of the in-sync mark and the
  // change are one step against changes through the mount.
  TAVREL_TRY(impl.UpdateMeta(k, FdPath(fd.get()), [&](Meta& m) -> base::Status {
    if (!m.placeholder) return base::Fail(base::ErrnoError("update", rel, ENODATA));
    if (m.corrupt) return base::Fail(base::ErrnoError("update", rel, EUCLEAN));
    TAVREL_TRY(CheckUsn(m, u.expected_usn, rel));
    if (u.verify_in_sync && !m.in_sync) return base::Fail(base::ErrnoError("update", rel, EL2NSYNC));
    if (data) {
      struct stat now;
      if (fstat(data.get(), &now) != 0) return base::Fail(base::ErrnoError("stat", rel, errno));
      const int64_t old_size = now.st_size, size = *u.size;
      if (size != old_size) {
        resized = true;
        if (m.state == State::kFull && size > old_size) {
          // The new bytes are not local: the record and the mode say so
          // before the file grows, so nothing takes the holes for content.
          m.saved_mode = now.st_mode & 07777;
          m.local = Ranges();
          if (old_size > 0) m.local.Add(0, old_size);
          m.state = m.local.empty() ? State::kEmpty : State::kPartial;
          TAVREL_TRY(WriteMeta(FdPath(fd.get()), m));
          if (fchmod(data.get(), 0) != 0) return base::Fail(base::ErrnoError("chmod", rel, errno));
        }
        if (ftruncate(data.get(), size) != 0) return base::Fail(base::ErrnoError("truncate", rel, errno));
        if (m.state != State::kFull) {
          m.local.Clip(size);
          if (m.local.Covers(0, size)) {
            if (m.saved_mode && fchmod(data.get(), *m.saved_mode) != 0) {
              return base::Fail(base::ErrnoError("chmod", rel, errno));
            }
            m.state = State::kFull;
            m.saved_mode.reset();
            m.local = Ranges();
          } else if (m.local.empty()) {
            m.state = State::kEmpty;
          } else {
            m.state = State::kPartial;
          }
        }
      }
    }
    if (u.identity) m.identity = *u.identity;
    if (u.in_sync) m.in_sync = *u.in_sync;
    if (u.always_full) m.always_full = true;
    m.usn = usn;
    return base::Ok();
  }));
  // The kernel keeps the item's size and pages: both changed underneath.
  if (resized) {
    if (Node* n = impl.FindNode(k)) fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(n), 0, 0);
  }
  return usn;
}

base::Status Filesystem::Revert(const std::string& rel) {
  return ChangePlaceholder(*impl_, rel, "revert", 0, [&](Meta& m) -> base::Status {
    // Only an item whose bytes are all here can become a plain file.
    if (m.state != State::kFull) return base::Fail(base::ErrnoError("revert", rel, EAGAIN));
    m = Meta{};
    return base::Ok();
  });
}

base::Status Filesystem::RemovePlaceholder(const std::string& rel) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("remove placeholder", ENOTCONN));
  TAVREL_TRY(CheckRelative(rel));
  const size_t slash = rel.rfind('/');
  if (rel.empty()) return base::Fail(base::ErrnoError("remove placeholder", rel, EINVAL));
  const std::string parent_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto dir = TAVREL_TRY(impl.OpenRel(parent_rel, O_RDONLY | O_DIRECTORY));
  struct stat dst;
  if (fstat(dir.get(), &dst) != 0) return base::Fail(base::ErrnoError("stat", parent_rel, errno));
  base::UniqueFd fd(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open", rel, errno));
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return base::Fail(base::ErrnoError("remove placeholder", rel, ENODATA));
  const bool directory = S_ISDIR(st.st_mode);
  const Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  {
    // Under the fetches' lock no fetch can start, and under the records'
    // lock no bytes can arrive, between the look at the item and its
    // removal: the item goes only as it was judged.
    std::lock_guard lock(impl.mu);
    for (auto& [id, f] : impl.fetches) {
      if (f.key == k) return base::Fail(base::ErrnoError("remove placeholder", rel, EBUSY));
    }
    std::lock_guard meta(impl.meta_mu);
    auto m = TAVREL_TRY(ReadMeta(FdPath(fd.get())));
    if (!m.placeholder) return base::Fail(base::ErrnoError("remove placeholder", rel, ENODATA));
    // A placeholder with all its bytes holds what may be the only copy of a
    // change: only one whose content is still the server's may go unasked.
    if (!directory && m.state == State::kFull) {
      return base::Fail(base::ErrnoError("remove placeholder", rel, ENOTEMPTY));
    }
    if (int err = impl.DeleteAllowed(k); err != 0) return base::Fail(base::ErrnoError("remove placeholder", rel, err));
    if (unlinkat(dir.get(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
      return base::Fail(base::ErrnoError("remove placeholder", rel, errno));
    }
  }
  // The kernel keeps names for as long as the mount lets it; the name went
  // underneath, so it is told, with no lock held but the outermost, as the
  // kernel may wait on the folder for a request of its own.
  if (Node* parent = impl.FindNode({static_cast<uint64_t>(dst.st_dev), static_cast<uint64_t>(dst.st_ino)})) {
    fuse_lowlevel_notify_inval_entry(impl.se, impl.InoOf(parent), name.c_str(), name.size());
    fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(parent), 0, 0);
  }
  return base::Ok();
}

base::Status Filesystem::Dehydrate(const std::string& rel, int64_t expected_usn) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("dehydrate", ENOTCONN));
  auto fd = TAVREL_TRY(impl.OpenRel(rel, O_RDWR | O_NOFOLLOW));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrnoError("dehydrate", rel, EINVAL));
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  {
    std::lock_guard lock(impl.mu);
    for (auto& [id, f] : impl.fetches) {
      if (f.key == k) return base::Fail(base::ErrnoError("dehydrate", rel, EBUSY));
    }
  }
  // The bytes may go only while nobody has the item open: a program
  // writing to it would see its content turn into holes.
  uint64_t sole = 0;
  if (int err = impl.Admit(k, kAccessRead | kAccessWrite, 0, false, nullptr, &sole); err != 0) {
    return base::Fail(base::ErrnoError("dehydrate", rel, err));
  }
  struct releaseSole {
    Impl& impl;
    uint64_t id;
    ~releaseSole() { impl.ReleaseOpen(id); }
  } const released{impl, sole};
  auto usn = TAVREL_TRY(impl.opts.usn->Next());
  TAVREL_TRY(impl.UpdateMeta(k, FdPath(fd.get()), [&](Meta& m) -> base::Status {
    if (!m.placeholder) return base::Fail(base::ErrnoError("dehydrate", rel, ENODATA));
    TAVREL_TRY(CheckUsn(m, expected_usn, rel));
    if (m.state == State::kEmpty) return base::Ok();
    if (m.always_full) return base::Fail(base::ErrnoError("dehydrate", rel, EL2HLT));
    // The state says "empty" before the bytes go, so no reader takes the
    // holes for content.
    if (!m.saved_mode) m.saved_mode = st.st_mode & 07777;
    m.state = State::kEmpty;
    m.local = Ranges();
    m.usn = usn;
    TAVREL_TRY(WriteMeta(FdPath(fd.get()), m));
    if (fchmod(fd.get(), 0) != 0) return base::Fail(base::ErrnoError("chmod", rel, errno));
    if (st.st_size > 0 && fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
      return base::Fail(base::ErrnoError("dehydrate", rel, errno));
    }
    return base::Ok();
  }));
  // Drops cached pages of the bytes that went. The loop threads still run
  // (Stop waits for this call), so a read holding a page is answered.
  if (Node* n = impl.FindNode(k)) fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(n), 0, 0);
  return base::Ok();
}

void Filesystem::Hydrate(const std::string& rel, pid_t requester, std::function<void(int)> done) {
  Impl& impl = *impl_;
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return done(ENOTCONN);
  auto fd = impl.OpenRel(rel, O_PATH | O_NOFOLLOW);
  if (!fd) return done(base::ErrnoOf(fd.error()) ? base::ErrnoOf(fd.error()) : EIO);
  struct stat st;
  if (fstatat(fd->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return done(errno);
  if (!S_ISREG(st.st_mode)) return done(EINVAL);
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  std::optional<ProviderEvent> ev;
  std::shared_ptr<ProviderSink> s;
  {
    std::lock_guard lock(impl.mu);
    Meta m;
    {
      std::lock_guard mlock(impl.meta_mu);
      auto r = impl.MetaOfItem(fd->get());
      if (!r) return done(EIO);
      m = std::move(*r);
    }
    if (m.corrupt) return done(EUCLEAN);
    if (!m.placeholder || m.state == State::kFull) return done(0);
    auto id = impl.StartFetch(k, fd->get(), 0, st.st_size, m, requester, ev);
    if (!id) return done(base::ErrnoOf(id.error()) ? base::ErrnoOf(id.error()) : EIO);
    impl.hydrations.push_back(Hydration{k, *id, std::move(done)});
    s = impl.sink;
  }
  impl.SendEvent(s, ev);
}

base::Result<base::UniqueFd> Filesystem::OpenBacking(const std::string& rel, int flags, bool raw) {
  Impl& impl = *impl_;
  auto path_fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(path_fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Fail(base::ErrnoError("open", rel, ELOOP));
  if (!raw) {
    std::lock_guard lock(impl.meta_mu);
    auto m = impl.MetaOfItem(path_fd.get());
    if (!m || m->corrupt) return base::Fail(base::ErrnoError("open", rel, EUCLEAN));
  }
  int fd = impl.OpenItem(path_fd.get(), flags & (O_ACCMODE | O_DIRECTORY));
  if (fd < 0) return base::Fail(base::ErrnoError("open", rel, errno));
  return base::UniqueFd(fd);
}

base::Result<SharedOpen> Filesystem::OpenShared(const std::string& rel, bool directory, uint32_t access, uint32_t share,
                                                bool oplock, bool raw, std::function<void(uint64_t)> on_break) {
  Impl& impl = *impl_;
  auto path_fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  struct stat st;
  if (fstatat(path_fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("stat", rel, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Fail(base::ErrnoError("open", rel, ELOOP));
  if (!raw) {
    std::lock_guard lock(impl.meta_mu);
    auto m = impl.MetaOfItem(path_fd.get());
    if (!m || m->corrupt) return base::Fail(base::ErrnoError("open", rel, EUCLEAN));
  }
  SharedOpen out;
  Key k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  std::vector<Key> folders_above;
  if (!oplock && !(share & kShareDelete)) folders_above = TAVREL_TRY(impl.FoldersAbove(rel, k));
  int err =
      impl.Admit(k, access, share & kShareAll, oplock, std::move(on_break), &out.handle, std::move(folders_above));
  if (err != 0) return base::Fail(base::ErrnoError("open", rel, err));
  if (access & kAccessWrite) impl.CountSocketWriter(out.handle);
  int flags = ((access & kAccessWrite) ? O_RDWR : O_RDONLY) | (directory ? O_DIRECTORY : 0);
  int fd = impl.OpenItem(path_fd.get(), flags);
  if (fd < 0) {
    err = errno;
    impl.ReleaseOpen(out.handle);
    return base::Fail(base::ErrnoError("open", rel, err));
  }
  out.fd.Reset(fd);
  return out;
}

void Filesystem::CloseShared(uint64_t handle) {
  std::shared_lock api(impl_->api_mu);
  if (impl_->ReleaseOpen(handle)) impl_->ResumeParked();
}

base::Result<bool> Filesystem::Broken(uint64_t handle) {
  std::lock_guard lock(impl_->opens_mu);
  auto it = impl_->opens.find(handle);
  if (it == impl_->opens.end()) return base::Fail(base::ErrnoError("protected handle", ENOENT));
  return it->second.broken;
}

base::Result<bool> Filesystem::Reference(uint64_t handle) {
  std::lock_guard lock(impl_->opens_mu);
  auto it = impl_->opens.find(handle);
  if (it == impl_->opens.end()) return base::Fail(base::ErrnoError("protected handle", ENOENT));
  if (it->second.broken) return false;
  // A plain open is never broken: nothing waits for it.
  if (it->second.oplock) it->second.references++;
  return true;
}

void Filesystem::ReleaseReference(uint64_t handle) {
  std::shared_lock api(impl_->api_mu);
  {
    std::lock_guard lock(impl_->opens_mu);
    auto it = impl_->opens.find(handle);
    if (it == impl_->opens.end() || it->second.references == 0) return;
    if (--it->second.references > 0) return;
  }
  impl_->ResumeParked();
}

// ---- What every item keeps beside its bytes ----

namespace {

// The item at rel, held by an O_PATH descriptor, with its status.
struct HeldItem {
  base::UniqueFd fd;
  struct statx stx {};
  Key key;
  mode_t type = 0;
};

base::Result<HeldItem> HoldItem(Filesystem::Impl& impl, const std::string& rel, const char* op) {
  HeldItem h;
  h.fd = TAVREL_TRY(impl.OpenRel(rel, O_PATH | O_NOFOLLOW));
  if (statx(h.fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &h.stx) != 0) {
    return base::Fail(base::ErrnoError(op, rel, errno));
  }
  h.key = Key{makedev(h.stx.stx_dev_major, h.stx.stx_dev_minor), h.stx.stx_ino};
  h.type = h.stx.stx_mode & S_IFMT;
  return h;
}

int64_t FileTimeOf(const struct statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

}  // namespace

base::Result<BasicInfo> Filesystem::GetBasicInfo(const std::string& rel) {
  Impl& impl = *impl_;
  auto h = TAVREL_TRY(HoldItem(impl, rel, "basic info"));
  BasicInfo out;
  out.last_access_time = FileTimeOf(h.stx.stx_atime);
  out.last_write_time = FileTimeOf(h.stx.stx_mtime);
  out.change_time = FileTimeOf(h.stx.stx_ctime);
  out.creation_time = (h.stx.stx_mask & STATX_BTIME) ? FileTimeOf(h.stx.stx_btime) : out.last_write_time;
  uint32_t word = S_ISDIR(h.type) ? kAttributeDirectory : 0;
  if (S_ISLNK(h.type)) {
    out.attributes = word | kAttributeReparsePoint;
    return out;
  }
  ItemAttributes item;
  Meta m;
  {
    std::lock_guard lock(impl.meta_mu);
    Record record = TAVREL_TRY_WRAP(impl.RecordOf(h.fd.get()), "basic info");
    item = TAVREL_TRY_WRAP(std::move(record.item), "basic info");
    m = std::move(record.meta);
  }
  if (item.created) out.creation_time = *item.created;
  word |= item.attributes;
  if (m.placeholder) {
    word |= kAttributeReparsePoint;
    if (!S_ISDIR(h.type) && m.state != State::kFull) word |= kAttributeRecallOnDataAccess;
  }
  if (item.pin == kPinPinned) word |= kAttributePinned;
  if (item.pin == kPinUnpinned) word |= kAttributeUnpinned;
  out.attributes = word ? word : kAttributeNormal;
  return out;
}

base::Status Filesystem::SetBasicInfo(const std::string& rel, const BasicInfo& info) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  if (info.creation_time < 0 || info.last_access_time < 0 || info.last_write_time < 0 || info.change_time < 0) {
    return base::Fail(base::ErrnoError("set basic info", rel, EINVAL));
  }
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("set basic info", ENOTCONN));
  auto h = TAVREL_TRY(HoldItem(impl, rel, "set basic info"));
  if (S_ISLNK(h.type)) return base::Fail(base::ErrnoError("set basic info", rel, EOPNOTSUPP));
  const bool times = info.last_access_time != 0 || info.last_write_time != 0;
  if (info.creation_time == 0 && info.attributes == 0 && !times) return base::Ok();
  const std::string path = FdPath(h.fd.get());
  {
    std::lock_guard lock(impl.meta_mu);
    auto item = TAVREL_TRY_WRAP(ReadItemAttributes(path), "set basic info");
    if (info.creation_time != 0) item.created = info.creation_time;
    if (info.attributes != 0) item.attributes = info.attributes & kKeptAttributes;
    impl.DropRecord(h.key);
    TAVREL_TRY(WriteItemAttributes(path, item));
  }
  if (times) {
    struct timespec tv[2];
    for (auto [i, ft] : {std::pair{0, info.last_access_time}, std::pair{1, info.last_write_time}}) {
      auto ts = UnixFromFileTime(ft);
      tv[i] = ts ? *ts : timespec{0, UTIME_OMIT};
    }
    if (utimensat(AT_FDCWD, path.c_str(), tv, 0) != 0) return base::Fail(base::ErrnoError("set times", rel, errno));
  }
  impl.Stamp(h.key, h.fd.get(), h.type);
  impl.NotInSync(h.key, h.fd.get());
  // The kernel keeps the item's times for as long as the mount lets it.
  if (Node* n = impl.FindNode(h.key)) fuse_lowlevel_notify_inval_inode(impl.se, impl.InoOf(n), -1, 0);
  return base::Ok();
}

base::Status Filesystem::SetPinState(const std::string& rel, int pin) {
  Impl& impl = *impl_;
  Impl::ChangeScope changing(impl);
  if (pin < kPinUnspecified || pin > kPinInherit) return base::Fail(base::ErrnoError("set pin state", rel, EINVAL));
  std::shared_lock api(impl.api_mu);
  if (impl.stopping) return base::Fail(base::ErrnoError("set pin state", ENOTCONN));
  auto h = TAVREL_TRY(HoldItem(impl, rel, "set pin state"));
  if (S_ISLNK(h.type)) return base::Fail(base::ErrnoError("set pin state", rel, EOPNOTSUPP));
  {
    std::lock_guard lock(impl.meta_mu);
    const std::string path = FdPath(h.fd.get());
    auto item = TAVREL_TRY_WRAP(ReadItemAttributes(path), "set pin state");
    item.pin = pin;
    impl.DropRecord(h.key);
    TAVREL_TRY(WriteItemAttributes(path, item));
  }
  impl.Stamp(h.key, h.fd.get(), h.type);
  return base::Ok();
}

base::Result<Filesystem::OnDiskRanges> Filesystem::GetOnDiskRanges(const std::string& rel, int64_t offset,
                                                                   int64_t length, size_t max) {
  Impl& impl = *impl_;
  if (offset < 0 || length < 0) return base::Fail(base::ErrnoError("range info", rel, EINVAL));
  auto h = TAVREL_TRY(HoldItem(impl, rel, "range info"));
  if (!S_ISREG(h.type)) return base::Fail(base::ErrnoError("range info", rel, EINVAL));
  Meta m;
  {
    std::lock_guard lock(impl.meta_mu);
    m = TAVREL_TRY_WRAP(impl.MetaOfItem(h.fd.get()), "range info");
  }
  if (!m.placeholder) return base::Fail(base::ErrnoError("range info", rel, ENODATA));
  if (m.corrupt) return base::Fail(base::ErrnoError("range info", rel, EUCLEAN));
  const int64_t size = static_cast<int64_t>(h.stx.stx_size);
  Ranges local;
  if (m.state == State::kFull) {
    local.Add(0, size);
  } else if (m.state == State::kPartial) {
    local = m.local;
    local.Clip(size);
  }
  const int64_t end = length > size - std::min(offset, size) ? size : offset + length;
  OnDiskRanges out;
  for (const auto& [b, e] : local.spans()) {
    int64_t from = std::max(b, offset), to = std::min(e, end);
    if (from >= to) continue;
    if (out.ranges.size() == max) {
      out.more = true;
      break;
    }
    out.ranges.emplace_back(from, to - from);
  }
  return out;
}

}  // namespace tavrel::cloudfs
