/*
 * Serves the control socket, keeps the registered roots in the state folder and mounts a filter on
 * each. A connection has a reader thread, which passes requests to Handle one by one, and a writer
 * thread, which alone writes frames, so replies and filter events queued by other threads do not
 * mix on the socket. Handle finds the root, takes its own reference to the filter and queues an
 * answer. Start loads and mounts before it listens; Stop ends the acceptor, then the connections,
 * then the filters.
 */
#include "internal/cloudfs/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/cloudfs/filesystem.hpp"
#include "internal/cloudfs/protocol.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::cloudfs {

namespace svcdetail {

using base::json::Value;

// What the registrations file keeps of one root. The root path is also the key in the roots map,
// so both must be the same text. The identity is raw bytes and is turned into Base64 wherever it
// goes into JSON.
struct Registration {
  std::string root;
  std::string identity;
  std::string provider;
  std::string version;
};

class Connection;

// A registered root without a filter is a normal state: fs is null when mounting failed and after
// DetachRoot. Requests on its items then answer EHOSTDOWN until it is mounted again.
struct Root {
  Registration reg;
  // Replaced while the filter is detached and attached again, so callers
  // take their own reference under the roots mutex (FsOf).
  std::shared_ptr<Filesystem> fs;
  std::weak_ptr<Connection> provider;  // the connection that connected it (guarded by the roots mutex)
};

// The provider states a provider may report (CF_SYNC_PROVIDER_STATUS).
bool KnownProviderStatus(int64_t s) {
  // Whole values are matched, not bits, so 0x3 is refused although 0x1 and 0x2 are known. The
  // 64-bit parameter keeps 0xC0000001 a positive 3221225473; the same code sent as a negative
  // 32-bit number does not match.
  switch (s) {
    case 0x0:         // disconnected
    case 0x1:         // idle
    case 0x2:         // populating the namespace
    case 0x4:         // populating metadata
    case 0x8:         // populating content
    case 0x10:        // syncing incrementally
    case 0x20:        // fully synced
    case 0x40:        // connectivity lost
    case 0xC0000001:  // terminated
    case 0xC0000002:  // error
      return true;
    default: return false;
  }
}

// An error that carries no errno must not be answered as 0, since 0 tells the client that the
// request succeeded.
int ErrnoOr(const base::Error& e, int fallback = EIO) {
  int n = base::ErrnoOf(e);
  return n ? n : fallback;
}

// Fields of a request head; a missing field or one of another type is EINVAL.
struct Fields {
  // Held by reference, so the head must outlive this object.
  const Value& head;
  // Stays set once a field was wrong. Callers can read several fields in a row and test it once,
  // but must do so before they act on the values, as a bad field reads as an empty or zero value.
  int bad = 0;
  std::string Str(const char* name) {
    auto it = head.find(name);
    if (it == head.end() || !it->is_string()) {
      bad = EINVAL;
      return "";
    }
    return it->get<std::string>();
  }
  // Only absence is forgiven: a field that is there with another type still sets bad.
  std::string OptStr(const char* name) {
    auto it = head.find(name);
    if (it == head.end()) return "";
    return Str(name);
  }
  // A missing optional number reads as 0, so a caller that must tell "absent" from "0" has to look
  // for the key itself, as "info" does with file_index.
  int64_t Int(const char* name, bool required = true) {
    auto it = head.find(name);
    if (it == head.end()) {
      if (required) bad = EINVAL;
      return 0;
    }
    if (!it->is_number_integer()) {
      bad = EINVAL;
      return 0;
    }
    return it->get<int64_t>();
  }
  bool Bool(const char* name) {
    auto it = head.find(name);
    if (it == head.end()) return false;
    if (!it->is_boolean()) {
      bad = EINVAL;
      return false;
    }
    return it->get<bool>();
  }
};

}  // namespace svcdetail

using namespace svcdetail;

namespace svcdetail {

// One client's socket with its queue of outgoing frames and the opens it holds. The reader, the
// writer and the filter's threads share it; mu_ guards out_, closed_ and held_, while root_ relies
// on being set before others read it.
class Connection : public ProviderSink {
 public:
  Connection(base::UniqueFd fd, uid_t uid, pid_t pid) : uid(uid), pid(pid), fd_(std::move(fd)) {}
  const uid_t uid;
  // The process that connected: it asks for what this connection asks.
  const pid_t pid;

  // May be called from any thread and does not wait for the peer. Once the connection is closed,
  // frames are dropped without an error, so late answers and events need no check by their
  // senders.
  void Queue(Frame f) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      out_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  // Turns a filter event into a frame and only queues it, so the filter's thread is not held up by
  // a provider that reads slowly. The identity is sent as Base64 because it may hold bytes that
  // JSON text cannot.
  void Send(const ProviderEvent& ev) override {
    Frame f;
    Value& h = f.head;
    switch (ev.kind) {
      case ProviderEvent::Kind::kFetchData: h["event"] = "fetch_data"; break;
      case ProviderEvent::Kind::kCancelFetchData: h["event"] = "cancel_fetch_data"; break;
      case ProviderEvent::Kind::kNotifyDelete: h["event"] = "notify_delete"; break;
      case ProviderEvent::Kind::kNotifyDeleteCompletion: h["event"] = "notify_delete_completion"; break;
      case ProviderEvent::Kind::kNotifyRename: h["event"] = "notify_rename"; break;
      case ProviderEvent::Kind::kNotifyRenameCompletion: h["event"] = "notify_rename_completion"; break;
    }
    h["root"] = root_;
    h["request"] = ev.request;
    h["path"] = ev.path;
    if (!ev.target.empty()) h["target"] = ev.target;
    h["identity"] = base::json::Base64Encode(ev.identity);
    h["flags"] = ev.flags;
    h["offset"] = ev.offset;
    h["length"] = ev.length;
    h["file_size"] = ev.file_size;
    h["pid"] = ev.pid;
    h["image"] = ev.image;
    h["volume_serial"] = ev.volume_serial;
    h["root_file_index"] = ev.root_file_index;
    h["file_index"] = ev.file_index;
    Queue(std::move(f));
  }

  void WriterLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !out_.empty(); });
      // Reached with an empty queue only after closing. Frames queued before Close are therefore
      // still written before the thread ends.
      if (out_.empty()) return;
      Frame f = std::move(out_.front());
      out_.pop_front();
      // A write can block for as long as the peer does not read. Releasing the mutex lets other
      // threads go on queueing meanwhile; the frame was already moved out, so the queue may change
      // freely.
      lock.unlock();
      bool ok = WriteFrame(fd_.get(), f).has_value();
      lock.lock();
      if (!ok) {
        closed_ = true;
        out_.clear();
        // Wakes the reader, which may be blocked in ReadFrame. It then leaves its loop and gives
        // back the connection's provider role and opens.
        shutdown(fd_.get(), SHUT_RDWR);
        return;
      }
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  int fd() const { return fd_.get(); }

  // The opens this connection holds, by handle, with the root that holds
  // each; released when it drops.
  void Hold(uint64_t handle, const std::string& root) {
    std::lock_guard lock(mu_);
    held_[handle] = root;
  }
  std::optional<std::string> Unhold(uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = held_.find(handle);
    if (it == held_.end()) return std::nullopt;
    std::string root = std::move(it->second);
    held_.erase(it);
    return root;
  }
  std::optional<std::string> HeldRoot(uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = held_.find(handle);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  // Empties the map in one locked step. The caller can then close the opens one by one without
  // holding the mutex that Queue needs too, and no handle is released twice.
  std::map<uint64_t, std::string> TakeHeld() {
    std::lock_guard lock(mu_);
    return std::exchange(held_, {});
  }

  std::string root_;  // set once by the first connect (before the filter can call Send), never changed
  std::thread reader, writer;
  // Set by the reader thread as its last step, so that Reap joins only threads that are about to
  // end.
  std::atomic<bool> done{false};
  // What the provider last said of itself; shown in the root's information.
  std::atomic<uint32_t> provider_status{0};

 private:
  base::UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> out_;
  bool closed_ = false;
  std::map<uint64_t, std::string> held_;
};

// Undoes the octal escapes that the kernel uses in mountinfo: a space in a path is written as
// \040, and 0*64 + 4*8 + 0 gives 32. A backslash without three octal digits after it is copied as
// it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t j = 1; j <= 3; j++) {
        char c = s[i + j];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// How many mounts of the filter sit at path.
int FilterMountsAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    // The number of optional fields before the " - " separator varies, so the filesystem type
    // cannot be found by counting from the start of the line; it is the first word after the
    // separator. The mount point is always the fifth field.
    size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string fstype;
    rest >> fstype;
    // Mounts can be stacked on one path, so there may be more than one to count.
    if (Unescape(point) == path && fstype == "fuse.tavrel-cloudfs") n++;
  }
  return n;
}

}  // namespace svcdetail

// Removes the filter's mounts at a path, one layer a round, and counts again after each because
// mounts can be stacked. The 16 rounds bound the loop if mounts keep showing up; whatever is left
// then is an error. A path with no such mount succeeds without doing anything.
base::Status ClearStaleMounts(const std::filesystem::path& path) {
  std::string p = path.string();
  for (int round = 0; round < 16 && FilterMountsAt(p) > 0; round++) {
    // MNT_DETACH takes the mount out of the tree even while files on it are in use, so a busy
    // mount left by an earlier process does not block a new one.
    if (umount2(p.c_str(), MNT_DETACH) == 0) continue;
    if (errno != EPERM) return base::Fail(base::ErrnoError("unmount", p, errno));
    base::ProcessSpec spec;
    // EPERM means this process may not unmount by itself. fusermount3 is the FUSE helper that lets
    // a user unmount their own mounts; "-z" is its lazy form and "--" keeps the path from being
    // read as an option.
    spec.program = "fusermount3";
    spec.args = {"-u", "-z", "--", p};
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto r = base::Run(ctx, spec);
    cancel();
    if (!r.Check()) return base::Fail(base::Wrap(r.Check().error(), "unmount " + p));
  }
  if (FilterMountsAt(p) > 0) return base::Fail(base::Errorf("unmount %s: still mounted", p));
  return base::Ok();
}

struct Service::Impl {
  ServiceOptions opts;
  // One counter for every root the service serves, so that a tree keeps
  // numbers below every later one however it is unregistered, moved and
  // registered again (guards compare them for equality). It outlives the
  // roots' filters.
  std::unique_ptr<UsnCounter> usn;
  base::UniqueFd listen;
  // Written by Stop to end the poll in AcceptLoop, which would otherwise notice nothing.
  base::UniqueFd wake;
  std::thread acceptor;
  bool stopped = false;

  std::mutex mu;        // roots, and each root's fs and provider
  // MountRoot, DetachRoot and ForgetFolder take this one first and mu inside it. Code that holds
  // mu must therefore not ask for this one, or two threads could wait for each other.
  std::mutex mount_mu;  // taken alone: one mount or unmount of a root at a time
  std::map<std::string, std::shared_ptr<Root>> roots;

  std::mutex conns_mu;
  std::vector<std::shared_ptr<Connection>> conns;

  std::vector<uid_t> admin_uids;  // read once at start

  // A missing settings file means that there are no admins. One that is there must have exactly
  // the two known members, and a single bad entry fails the start instead of leaving a shorter
  // list in force.
  base::Status LoadSettings() {
    auto text = base::ReadFileLimited(opts.state_dir / kSettingsFile, 64 << 10);
    if (!text) {
      if (base::IsNotExist(text.error())) return base::Ok();
      return base::Fail(base::Wrap(text.error(), "settings"));
    }
    base::json::DecodeOptions d;
    d.reject_duplicate_keys = true;
    auto doc = TAVREL_TRY_WRAP(base::json::Decode(*text, d), "settings");
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("schema") || doc["schema"] != kSettingsSchema ||
        !doc.contains("admin_uids") || !doc["admin_uids"].is_array()) {
      return base::Fail("settings: malformed");
    }
    for (auto& u : doc["admin_uids"]) {
      if (!u.is_number_unsigned()) return base::Fail("settings: malformed");
      admin_uids.push_back(u.get<uid_t>());
    }
    return base::Ok();
  }

  // Opens the service's counter. A state folder that has none yet may hold
  // counters of one root each, kept by an earlier version: it starts above
  // every number they reserved.
  base::Status OpenUsn() {
    const std::filesystem::path folder = opts.state_dir / "usn";
    const std::filesystem::path file = folder / kUsnCounterFile;
    int64_t first = 1;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (!e.is_regular_file(ec)) continue;
        // If two old counters give 101 and 501 as their first unreserved numbers, the new one
        // starts at 501. With no old files it starts at 1. Once the service's own file exists,
        // this scan is skipped.
        first = std::max(first, TAVREL_TRY(UsnCounter::Unreserved(e.path())));
      }
      if (ec) return base::Fail(base::Errorf("usn folder %s: %s", folder.string(), ec.message()));
    }
    usn = TAVREL_TRY(UsnCounter::Open(file, opts.usn_block, first));
    return base::Ok();
  }

  // The caller holds mu. The file is written whole from the map each time, so a caller first
  // changes the map, then saves, and undoes its change if saving fails.
  base::Status SaveLocked() {
    Value doc = Value::object();
    doc["schema"] = kRegistrationsSchema;
    Value list = Value::array();
    for (auto& [path, r] : roots) {
      Value e = Value::object();
      e["root"] = r->reg.root;
      e["identity"] = base::json::Base64Encode(r->reg.identity);
      e["provider"] = r->reg.provider;
      e["version"] = r->reg.version;
      list.push_back(std::move(e));
    }
    doc["roots"] = std::move(list);
    base::json::EncodeOptions eo;
    eo.indent = 2;
    eo.trailing_newline = true;
    return base::WriteFileAtomic(opts.state_dir / kRegistrationsFile, base::json::Encode(doc, eo));
  }

  // No file means no roots, but one bad entry refuses the whole file. The version must be present
  // here even when the register request left it out, since SaveLocked then writes it as an empty
  // string.
  base::Result<std::vector<Registration>> Load() {
    auto text = base::ReadFileLimited(opts.state_dir / kRegistrationsFile, 1 << 20);
    if (!text) {
      if (base::IsNotExist(text.error())) return std::vector<Registration>();
      return base::Fail(base::Wrap(text.error(), "registrations"));
    }
    base::json::DecodeOptions d;
    d.reject_duplicate_keys = true;
    auto doc = TAVREL_TRY_WRAP(base::json::Decode(*text, d), "registrations");
    auto bad = [] { return base::Fail("registrations: malformed"); };
    if (!doc.is_object() || doc.size() != 2 || !doc.contains("schema") || doc["schema"] != kRegistrationsSchema ||
        !doc.contains("roots") || !doc["roots"].is_array()) {
      return bad();
    }
    std::vector<Registration> out;
    for (auto& e : doc["roots"]) {
      if (!e.is_object() || e.size() != 4) return bad();
      Fields f{e};
      Registration r;
      r.root = f.Str("root");
      auto id = base::json::Base64Decode(f.Str("identity"));
      r.provider = f.Str("provider");
      r.version = f.Str("version");
      if (f.bad || !id) return bad();
      r.identity = *id;
      out.push_back(std::move(r));
    }
    return out;
  }

  // Mounts a registered root (after clearing a stale mount).
  base::Status MountRoot(Root& r) {
    // Held across clearing and mounting, so that no other mount or detach comes between the two
    // steps.
    std::lock_guard mounting(mount_mu);
    TAVREL_TRY(ClearStaleMounts(r.reg.root));
    FilesystemOptions fo;
    fo.root = r.reg.root;
    fo.usn = usn.get();
    fo.fetch_timeout = opts.fetch_timeout;
    fo.ask_timeout = opts.ask_timeout;
    fo.provider_wait = opts.provider_wait;
    fo.break_wait = opts.break_wait;
    std::shared_ptr<Filesystem> fs = TAVREL_TRY(Filesystem::Mount(fo));
    // Taken only to publish the result: requests for other roots go on while a slow mount is under
    // way.
    std::lock_guard lock(mu);
    r.fs = std::move(fs);
    return base::Ok();
  }

  // Hands out a reference of its own, so the filter object lives until the caller is done with it
  // even if DetachRoot takes it off the root meanwhile. A caller should ask once, test for null
  // and keep the result.
  std::shared_ptr<Filesystem> FsOf(Root& r) {
    std::lock_guard lock(mu);
    return r.fs;
  }

  bool IsAdmin(uid_t uid) const { return std::find(admin_uids.begin(), admin_uids.end(), uid) != admin_uids.end(); }

  // Takes the filter off a root for repairs: the backing folder shows at
  // the root's path until AttachRoot (or the next start) mounts it again.
  base::Status DetachRoot(Root& r) {
    std::lock_guard mounting(mount_mu);
    std::shared_ptr<Filesystem> fs;
    {
      std::lock_guard lock(mu);
      // Taken off the root before it is stopped: new requests already find no filter, and Stop
      // runs without mu held.
      fs = std::move(r.fs);
      r.provider.reset();
    }
    if (fs) fs->Stop();
    return ClearStaleMounts(r.reg.root);
  }

  base::Status AttachRoot(Root& r) {
    if (FsOf(r)) return base::Ok();
    return MountRoot(r);
  }

  // Takes what the filter kept off the backing items of a folder that is
  // no longer served: a folder that lies in or around a registered root is
  // refused, as is one of another user. Under the mount mutex, so that no
  // root is mounted there meanwhile.
  base::Status ForgetFolder(const std::string& folder, uid_t peer) {
    // The overlap check below compares paths as text, so a path such as "/a/../b" is refused
    // before it could slip past as a different folder.
    if (!base::IsAbsPath(folder) || base::CleanPath(folder) != folder) {
      return base::Fail(base::ErrnoError("forget", folder, EINVAL));
    }
    std::lock_guard mounting(mount_mu);
    {
      std::lock_guard lock(mu);
      for (const auto& [root, r] : roots) {
        if (base::PathsOverlap(root, folder)) return base::Fail(base::ErrnoError("forget", folder, EBUSY));
      }
    }
    // A filter may still be mounted here although no root is registered, for instance one left by
    // an earlier process. The folder would then show the filter's view instead of the backing
    // items.
    if (svcdetail::FilterMountsAt(folder) > 0) return base::Fail(base::ErrnoError("forget", folder, EBUSY));
    // The owner check and ForgetTree both use this descriptor, so the folder that was checked is
    // the one that is changed, even if the path is renamed in between. O_NOFOLLOW refuses a
    // symlink as the last part of the path.
    base::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return base::Fail(base::ErrnoError("open", folder, errno));
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) return base::Fail(base::ErrnoError("stat", folder, errno));
    if (st.st_uid != peer) return base::Fail(base::ErrnoError("forget", folder, EACCES));
    return ForgetTree(dir.get());
  }

  // The root holding path and the path relative to it.
  base::Result<std::pair<std::shared_ptr<Root>, std::string>> Resolve(const std::string& path) {
    if (!base::IsAbsPath(path) || base::CleanPath(path) != path) {
      return base::Fail(base::ErrnoError("path", path, EINVAL));
    }
    std::lock_guard lock(mu);
    for (auto& [root, r] : roots) {
      if (path == root) return std::make_pair(r, std::string());
      // The character after the prefix must be a slash. With "/srv/box" registered,
      // "/srv/box/a.txt" gives "a.txt", while "/srv/boxes" does not match. Registration refuses
      // overlapping roots, so at most one can match and the order of the map does not matter.
      if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          (root == "/" || path[root.size()] == '/')) {
        return std::make_pair(r, path.substr(root == "/" ? 1 : root.size() + 1));
      }
    }
    return base::Fail(base::ErrnoError("path", path, ENXIO));
  }

  std::shared_ptr<Root> RootAt(const std::string& root) {
    std::lock_guard lock(mu);
    auto it = roots.find(root);
    return it == roots.end() ? nullptr : it->second;
  }

  // The status its provider gave, while that provider is connected.
  uint32_t ProviderStatus(Root& r) {
    // Asked for before mu is taken below, because FsOf locks the same mutex and it cannot be
    // locked twice by one thread. Without a connected provider the answer is 0, the code for
    // disconnected.
    auto fs = FsOf(r);
    if (!fs || !fs->Connected()) return 0;
    std::lock_guard lock(mu);
    auto c = r.provider.lock();
    return c ? c->provider_status.load() : 0;
  }

  void ForgetProvider(Root& r, const Connection* conn) {
    std::lock_guard lock(mu);
    // Only if the root still belongs to this connection: a newer one may have connected since, and
    // the late cleanup of the old one must not take its place away.
    if (r.provider.lock().get() == conn) r.provider.reset();
  }

  void Handle(const std::shared_ptr<Connection>& conn, Frame& req);
  void ItemReadings(const std::shared_ptr<Connection>& conn, const Value& id, const Frame& req);
  Value ItemReading(const std::string& path, uint64_t held, Value& roots, std::map<std::string, size_t>& root_at);
  void HandleOp(const std::shared_ptr<Connection>& conn, const std::string& op, const Value& id, uint64_t handle);
  void ConnectionLoop(std::shared_ptr<Connection> conn);
  void AcceptLoop();
  void Reap(bool all);
};

namespace svcdetail {

Frame Reply(const Value& id, int err) {
  Frame f;
  f.head["id"] = id;
  f.head["errno"] = err;
  return f;
}

Value InfoJson(const PlaceholderInfo& i) {
  Value v = Value::object();
  v["placeholder"] = i.placeholder;
  v["directory"] = i.directory;
  v["state"] = std::string(StateName(i.state));
  v["identity"] = base::json::Base64Encode(i.identity);
  v["in_sync"] = i.in_sync;
  v["size"] = i.size;
  v["on_disk"] = i.on_disk;
  v["usn"] = i.usn;
  v["volume_serial"] = i.volume_serial;
  v["file_index"] = i.file_index;
  v["corrupt"] = i.corrupt;
  v["attributes"] = i.attributes;
  v["pin_state"] = i.pin;
  return v;
}

}  // namespace svcdetail

// One item's answers of an item_readings request: the root's ("info" with
// the item's index) and the placeholder's ("placeholder_info"), from one
// reading of the item; each root is answered once, in roots.
Value Service::Impl::ItemReading(const std::string& path, uint64_t held, Value& roots,
                                 std::map<std::string, size_t>& root_at) {
  // When the path lies under no root or the filter is off, neither part can be answered, so both
  // carry the same errno.
  auto both = [](int err) { return Value{{"root", Value{{"errno", err}}}, {"info", Value{{"errno", err}}}}; };
  auto res = Resolve(path);
  if (!res) return both(ErrnoOr(res.error()));
  const std::shared_ptr<Root>& r = res->first;
  const std::string& rel = res->second;
  auto fs = FsOf(*r);
  if (!fs) return both(EHOSTDOWN);
  base::Result<PlaceholderInfo> info = fs->Info(rel);
  Value root{{"errno", 0}};
  // The caller names the item that it holds open. If it holds index 42 and the path now leads to
  // 57, the root part answers ESTALE. For the root itself the filter's root index is compared; for
  // others a failed reading passes on its own errno. The info part still describes whatever is at
  // the path now.
  if (rel.empty() ? held != fs->root_file_index() : !info || info->file_index != held) {
    root["errno"] = rel.empty() || info ? ESTALE : ErrnoOr(info.error());
  } else {
    // The index is the array's size before the record is added. Three items, two under one root
    // and one under another, get indexes 0, 0 and 1 and share two root records.
    auto [at, fresh] = root_at.try_emplace(r->reg.root, roots.size());
    if (fresh) {
      roots.push_back(Value{{"root", r->reg.root},
                            {"identity", base::json::Base64Encode(r->reg.identity)},
                            {"provider", r->reg.provider},
                            {"version", r->reg.version},
                            {"mounted", true},
                            {"connected", fs->Connected()},
                            {"volume_serial", fs->volume_serial()},
                            {"root_file_index", fs->root_file_index()},
                            {"provider_status", ProviderStatus(*r)}});
    }
    root["index"] = at->second;
  }
  Value answer{{"root", std::move(root)}};
  if (!info) {
    answer["info"] = Value{{"errno", ErrnoOr(info.error())}};
  } else {
    answer["info"] = Value{{"errno", 0}, {"info", InfoJson(*info)}};
  }
  return answer;
}

// The readings of many items in one request: the payload names each
// item's path and index, the answer's payload gives each its two answers
// in the same order.
void Service::Impl::ItemReadings(const std::shared_ptr<Connection>& conn, const Value& id, const Frame& req) {
  auto doc = base::json::Decode(req.payload, {.max_bytes = kMaxPayload, .reject_duplicate_keys = true});
  if (!doc || !doc->is_array() || doc->size() > kMaxItemReadings) return conn->Queue(Reply(id, EINVAL));
  Value roots = Value::array();
  Value items = Value::array();
  std::map<std::string, size_t> root_at;
  for (const Value& item : *doc) {
    // A malformed entry refuses the whole request, as the client built it wrongly. A path that
    // cannot be read only gets an errno in its own place, and the others are still answered.
    if (!item.is_object() || item.size() != 2) return conn->Queue(Reply(id, EINVAL));
    Fields f{item};
    std::string path = f.Str("path");
    int64_t held = f.Int("file_index");
    if (f.bad) return conn->Queue(Reply(id, EINVAL));
    items.push_back(ItemReading(path, static_cast<uint64_t>(held), roots, root_at));
  }
  Frame out = Reply(id, 0);
  out.payload = base::json::Encode(Value{{"roots", std::move(roots)}, {"items", std::move(items)}});
  // Tested here because WriteFrame would refuse so large a payload, and WriterLoop treats a failed
  // write as the end of the connection. This way the client gets E2BIG and stays connected.
  if (out.payload.size() > kMaxPayload) return conn->Queue(Reply(id, E2BIG));
  conn->Queue(std::move(out));
}

// Runs on the connection's reader thread, so a slow operation delays the later requests of the
// same client but not those of others. Each branch queues one answer with the request's id;
// "hydrate" does so later, from a callback. The order of the branches matters: those that need no
// item path come before the common lookup of "path".
void Service::Impl::Handle(const std::shared_ptr<Connection>& conn, Frame& req) {
  Value id = req.head.contains("id") ? req.head["id"] : Value();
  Fields f{req.head};
  std::string op = f.Str("op");
  // Also gives the plain success answer when called with 0.
  auto fail = [&](int err) { conn->Queue(Reply(id, err)); };
  auto done = [&](const base::Status& st) { conn->Queue(Reply(id, st ? 0 : ErrnoOr(st.error()))); };
  if (f.bad) return fail(EINVAL);

  if (op == "register") {
    Registration r;
    r.root = f.Str("root");
    auto ident = base::json::Base64Decode(f.Str("identity"));
    r.provider = f.Str("provider");
    r.version = f.OptStr("version");
    if (f.bad || !ident || !base::IsAbsPath(r.root) || base::CleanPath(r.root) != r.root || r.root == "/") {
      return fail(EINVAL);
    }
    r.identity = *ident;
    struct stat st;
    // lstat does not follow links, so a symlink to a folder is refused with ENOTDIR.
    if (lstat(r.root.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (st.st_uid != geteuid()) return fail(EACCES);
    std::shared_ptr<Root> existing;
    {
      std::lock_guard lock(mu);
      for (auto& [root, other] : roots) {
        // A root inside another, or around one, would give a path two owners. The same path is let
        // through, as it means an update.
        if (root != r.root && base::PathsOverlap(root, r.root)) return fail(EEXIST);
      }
      auto it = roots.find(r.root);
      if (it != roots.end()) {
        // Registering again updates what the root says of itself.
        it->second->reg = r;
        // An update only changes and saves the record. It does not mount, so a root whose filter
        // is off stays that way.
        return done(SaveLocked());
      }
      auto root = std::make_shared<Root>();
      root->reg = r;
      roots.emplace(r.root, root);
      // Saved before mounting. If that fails, the entry is taken out again, so that memory and
      // file agree and the client can simply try again.
      if (auto st2 = SaveLocked(); !st2) {
        roots.erase(r.root);
        return done(st2);
      }
      existing = root;
    }
    // Called after mu is released, because MountRoot takes mount_mu and then mu. If mounting
    // fails, the client gets the error but the root stays registered.
    return done(MountRoot(*existing));
  }
  if (op == "unregister") {
    std::string root = f.Str("root");
    if (f.bad) return fail(EINVAL);
    std::shared_ptr<Root> r;
    {
      std::lock_guard lock(mu);
      auto it = roots.find(root);
      if (it == roots.end()) return fail(ENOMEDIUM);
      r = it->second;
      roots.erase(it);
      // If the file cannot be written the root goes back into the map; otherwise it would be gone
      // now and return at the next start.
      if (auto st = SaveLocked(); !st) {
        roots.emplace(root, r);
        return done(st);
      }
    }
    if (auto fs = FsOf(*r)) fs->Stop();
    return fail(0);
  }
  if (op == "forget") {
    std::string folder = f.Str("root");
    if (f.bad) return fail(EINVAL);
    // The user is the one that the kernel reported for the socket, not one that the request
    // claims.
    return done(ForgetFolder(folder, conn->uid));
  }
  if (op == "info") {
    std::string path = f.Str("path");
    // With a file index the caller asks for the root of the item it holds
    // open: the item at path must still be that one.
    bool by_item = req.head.contains("file_index");
    int64_t file_index = f.Int("file_index", false);
    if (f.bad) return fail(EINVAL);
    auto res = Resolve(path);
    if (!res) return fail(ErrnoOr(res.error()));
    auto& r = res->first;
    auto fs = FsOf(*r);
    if (by_item) {
      if (!fs) return fail(EHOSTDOWN);
      uint64_t held = static_cast<uint64_t>(file_index);
      if (res->second.empty()) {
        if (held != fs->root_file_index()) return fail(ESTALE);
      } else {
        auto item = fs->Info(res->second);
        if (!item) return fail(ErrnoOr(item.error()));
        if (item->file_index != held) return fail(ESTALE);
      }
    }
    Frame out = Reply(id, 0);
    out.head["root"] = r->reg.root;
    out.head["identity"] = base::json::Base64Encode(r->reg.identity);
    out.head["provider"] = r->reg.provider;
    out.head["version"] = r->reg.version;
    // Without a file index, a root whose filter is off is still described: mounted and connected
    // are false and the volume serial and index are 0.
    out.head["mounted"] = fs != nullptr;
    out.head["connected"] = fs && fs->Connected();
    out.head["volume_serial"] = fs ? fs->volume_serial() : 0;
    out.head["root_file_index"] = fs ? fs->root_file_index() : 0;
    out.head["provider_status"] = ProviderStatus(*r);
    conn->Queue(std::move(out));
    return;
  }
  if (op == "item_readings") return ItemReadings(conn, id, req);
  if (op == "filter_detach" || op == "filter_attach") {
    std::string root = f.Str("root");
    if (f.bad) return fail(EINVAL);
    if (!IsAdmin(conn->uid)) return fail(EACCES);
    auto r = RootAt(root);
    if (!r) return fail(ENOMEDIUM);
    return done(op == "filter_detach" ? DetachRoot(*r) : AttachRoot(*r));
  }
  if (op == "connect") {
    std::string root = f.Str("root");
    if (f.bad) return fail(EINVAL);
    auto r = RootAt(root);
    if (!r) return fail(ENOMEDIUM);
    auto fs = FsOf(*r);
    if (!fs) return fail(EHOSTDOWN);
    // A connection serves one root for its whole life.
    if (!conn->root_.empty() && conn->root_ != root) return fail(EISCONN);
    // Set before Connect, since from then on the filter may call Send, which reads it without a
    // lock. If Connect fails, the connection stays bound to this root and may try again.
    conn->root_ = root;
    auto st = fs->Connect(conn);
    if (st) {
      // A status reported during an earlier connect on this same connection must not show for the
      // new one.
      conn->provider_status = 0;
      std::lock_guard lock(mu);
      r->provider = conn;
    }
    return done(st);
  }
  // Everything below a provider sends on its connection.
  if (op == "disconnect" || op == "transfer" || op == "progress" || op == "ack_delete" || op == "ack_rename" ||
      op == "provider_status") {
    // The root is the one that the connection is bound to, not one named in the request, so a
    // provider cannot act on another's root. ENOTCONN covers a connection that never connected, a
    // root since unregistered and a filter that is off.
    auto r = conn->root_.empty() ? nullptr : RootAt(conn->root_);
    auto fs = r ? FsOf(*r) : nullptr;
    if (!fs) return fail(ENOTCONN);
    if (op == "disconnect") {
      fs->Disconnect(conn.get());
      ForgetProvider(*r, conn.get());
      return fail(0);
    }
    if (op == "provider_status") {
      int64_t status = f.Int("status");
      if (f.bad || !KnownProviderStatus(status)) return fail(EINVAL);
      {
        std::lock_guard lock(mu);
        // The service and the filter each keep their own note of the provider. The status is taken
        // only while both agree that someone is connected and the service's note names this
        // connection.
        if (r->provider.lock() != conn) return fail(ENOTCONN);
      }
      if (!fs->Connected()) return fail(ENOTCONN);
      conn->provider_status = static_cast<uint32_t>(status);
      return fail(0);
    }
    uint64_t request = static_cast<uint64_t>(f.Int("request"));
    int error = static_cast<int>(f.Int("error", false));
    if (f.bad) return fail(EINVAL);
    if (op == "transfer") {
      // A nonzero error ends the request as failed, and the payload is then not looked at.
      if (error != 0) return done(fs->TransferError(conn.get(), request, error));
      return done(fs->TransferData(conn.get(), request, f.Int("offset"), req.payload));
    }
    if (op == "progress") return done(fs->ReportProgress(conn.get(), request));
    if (op == "ack_delete") return done(fs->AckDelete(conn.get(), request, error));
    return done(fs->AckRename(conn.get(), request, error));
  }
  // Calls on a handle this connection opened.
  if (op == "close_handle" || op == "reference" || op == "release") {
    int64_t handle = f.Int("handle");
    if (f.bad) return fail(EINVAL);
    return HandleOp(conn, op, id, static_cast<uint64_t>(handle));
  }
  // Item operations name an absolute path under a root.
  std::string path = f.Str("path");
  if (f.bad) return fail(EINVAL);
  auto res = Resolve(path);
  if (!res) return fail(ErrnoOr(res.error()));
  auto r = res->first;
  const std::string& rel = res->second;
  auto fs = FsOf(*r);
  if (!fs) return fail(EHOSTDOWN);
  if (op == "create_placeholders") {
    auto it = req.head.find("items");
    if (it == req.head.end() || !it->is_array()) return fail(EINVAL);
    std::vector<PlaceholderItem> items;
    for (auto& e : *it) {
      if (!e.is_object()) return fail(EINVAL);
      Fields ef{e};
      PlaceholderItem item;
      item.name = ef.Str("name");
      auto ident = base::json::Base64Decode(ef.Str("identity"));
      item.size = ef.Int("size");
      // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes
      // 0644. Whether the item is a folder comes from its own field.
      item.mode = static_cast<mode_t>(ef.Int("mode") & 07777);
      item.directory = ef.Bool("directory");
      item.in_sync = ef.Bool("in_sync");
      item.mtime_sec = ef.Int("mtime", false);
      // The whole list is parsed before anything is created, so a malformed entry anywhere in it
      // leaves the folder as it was.
      if (ef.bad || !ident || item.size < 0) return fail(EINVAL);
      item.identity = *ident;
      items.push_back(std::move(item));
    }
    // Every item is tried, or with "stop" those up to the first failure;
    // the answer carries each tried one's errno beside the first failure.
    const bool stop = f.Bool("stop");
    if (f.bad) return fail(EINVAL);
    std::vector<int> results;
    auto st = fs->CreatePlaceholders(rel, items, &results, stop);
    Frame out = Reply(id, st ? 0 : ErrnoOr(st.error()));
    out.head["results"] = results;
    conn->Queue(std::move(out));
    return;
  }
  if (op == "placeholder_info") {
    auto info = fs->Info(rel);
    if (!info) return fail(ErrnoOr(info.error()));
    Frame out = Reply(id, 0);
    out.head["info"] = InfoJson(*info);
    conn->Queue(std::move(out));
    return;
  }
  if (op == "convert") {
    auto ident = base::json::Base64Decode(f.Str("identity"));
    bool in_sync = f.Bool("in_sync");
    bool always_full = f.Bool("always_full");
    if (f.bad || !ident) return fail(EINVAL);
    return done(fs->Convert(rel, *ident, in_sync, always_full));
  }
  if (op == "update") {
    PlaceholderUpdate u;
    // Presence decides here: a field that is missing stays unset in the update and is not the same
    // as one set to an empty, zero or false value.
    if (req.head.contains("identity")) {
      auto ident = base::json::Base64Decode(f.Str("identity"));
      if (!ident) return fail(EINVAL);
      u.identity = *ident;
    }
    if (req.head.contains("size")) u.size = f.Int("size");
    if (req.head.contains("in_sync")) u.in_sync = f.Bool("in_sync");
    u.verify_in_sync = f.Bool("verify_in_sync");
    u.always_full = f.Bool("always_full");
    u.expected_usn = f.Int("usn", false);
    if (f.bad || (u.size && *u.size < 0)) return fail(EINVAL);
    auto usn = fs->Update(rel, u);
    if (!usn) return fail(ErrnoOr(usn.error()));
    Frame out = Reply(id, 0);
    out.head["usn"] = *usn;
    conn->Queue(std::move(out));
    return;
  }
  if (op == "placeholder_state") {
    // Read from the record alone: nothing is opened for its bytes.
    constexpr uint32_t kPlaceholder = 0x1, kSyncRoot = 0x2, kPartiallyOnDisk = 0x20;
    uint32_t state = 0;
    // The root itself is not read; its answer is 0x3, both flags at once.
    if (rel.empty()) {
      state = kPlaceholder | kSyncRoot;
    } else {
      auto info = fs->Info(rel);
      if (!info) return fail(ErrnoOr(info.error()));
      if (info->placeholder) {
        state |= kPlaceholder;
        // Folders have no bytes to fetch, so the flag is kept for files. A placeholder file that
        // is only partly local answers 0x21, and a full one 0x1.
        if (!info->directory && info->state != State::kFull) state |= kPartiallyOnDisk;
      }
    }
    Frame out = Reply(id, 0);
    out.head["state"] = state;
    conn->Queue(std::move(out));
    return;
  }
  if (op == "set_in_sync") {
    bool in_sync = f.Bool("in_sync");
    int64_t usn = f.Int("usn", false);
    if (f.bad) return fail(EINVAL);
    return done(fs->SetInSync(rel, in_sync, usn));
  }
  if (op == "revert") return done(fs->Revert(rel));
  if (op == "remove_placeholder") return done(fs->RemovePlaceholder(rel));
  if (op == "dehydrate") {
    int64_t usn = f.Int("usn", false);
    if (f.bad) return fail(EINVAL);
    return done(fs->Dehydrate(rel, usn));
  }
  if (op == "hydrate") {
    // Answered when the bytes are local; the connection may serve other
    // requests meanwhile.
    std::weak_ptr<Connection> weak = conn;
    // The callback can run long after this request is gone, so it copies the id. Its weak
    // reference does not keep a dropped connection alive; the answer is then discarded.
    fs->Hydrate(rel, conn->pid, [weak, id](int err) {
      if (auto c = weak.lock()) c->Queue(Reply(id, err));
    });
    return;
  }
  if (op == "open") {
    bool write = f.Bool("write");
    bool del = f.Bool("delete");
    bool directory = f.Bool("directory");
    bool raw = f.Bool("raw");
    bool oplock = f.Bool("oplock");
    // An open that names no share mode shares everything, like one
    // through the mount.
    int64_t share = req.head.contains("share") ? f.Int("share") : kShareAll;
    if (f.bad || share < 0 || share > kShareAll) return fail(EINVAL);
    if (raw && !IsAdmin(conn->uid)) return fail(EACCES);
    // Read access is always part of an open; write and delete are added only when asked for.
    uint32_t access = kAccessRead | (write ? kAccessWrite : 0) | (del ? kAccessDelete : 0);
    std::weak_ptr<Connection> weak = conn;
    std::string root = r->reg.root;
    // The holder hears of the break on its connection; later calls on the
    // handle answer EAGAIN.
    auto on_break = [weak, root, path](uint64_t handle) {
      // The open keeps this callback, and the connection keeps the open until it ends. A strong
      // reference here could keep a dropped connection alive, so the event is skipped if the
      // connection is gone.
      auto c = weak.lock();
      if (!c) return;
      Frame ev;
      ev.head["event"] = "oplock_break";
      ev.head["root"] = root;
      ev.head["path"] = path;
      ev.head["handle"] = handle;
      c->Queue(std::move(ev));
    };
    auto opened =
        fs->OpenShared(rel, directory, access, static_cast<uint32_t>(share), oplock, raw, std::move(on_break));
    if (!opened) return fail(ErrnoOr(opened.error()));
    // Noted before the answer is queued. If the client drops right after, ConnectionLoop still
    // finds the handle and closes it.
    conn->Hold(opened->handle, root);
    Frame out = Reply(id, 0);
    out.head["handle"] = opened->handle;
    // The frame owns the descriptor until it has been written. The client receives its own
    // duplicate, and this one closes along with the frame.
    out.fds.push_back(std::move(opened->fd));
    conn->Queue(std::move(out));
    return;
  }
  if (op == "basic_info") {
    auto info = fs->GetBasicInfo(rel);
    if (!info) return fail(ErrnoOr(info.error()));
    Frame out = Reply(id, 0);
    out.head["creation_time"] = info->creation_time;
    out.head["last_access_time"] = info->last_access_time;
    out.head["last_write_time"] = info->last_write_time;
    out.head["change_time"] = info->change_time;
    out.head["attributes"] = info->attributes;
    conn->Queue(std::move(out));
    return;
  }
  if (op == "set_basic_info") {
    BasicInfo info;
    info.creation_time = f.Int("creation_time", false);
    info.last_access_time = f.Int("last_access_time", false);
    info.last_write_time = f.Int("last_write_time", false);
    info.change_time = f.Int("change_time", false);
    int64_t attributes = f.Int("attributes", false);
    // Checked before the cast to 32 bits, where 4294967296 would turn into 0 and pass for a valid
    // value.
    if (f.bad || attributes < 0 || attributes > UINT32_MAX) return fail(EINVAL);
    info.attributes = static_cast<uint32_t>(attributes);
    return done(fs->SetBasicInfo(rel, info));
  }
  if (op == "set_pin_state") {
    int64_t pin = f.Int("pin_state");
    if (f.bad || pin < kPinUnspecified || pin > kPinInherit) return fail(EINVAL);
    return done(fs->SetPinState(rel, static_cast<int>(pin)));
  }
  if (op == "range_info") {
    // At most as many ranges as fit in an answer's head.
    constexpr int64_t kMaxRanges = 1024;
    int64_t offset = f.Int("offset");
    int64_t length = f.Int("length");
    int64_t max = f.Int("max");
    if (f.bad || max < 1 || max > kMaxRanges) return fail(EINVAL);
    auto got = fs->GetOnDiskRanges(rel, offset, length, static_cast<size_t>(max));
    if (!got) return fail(ErrnoOr(got.error()));
    Frame out = Reply(id, 0);
    Value list = Value::array();
    // Each range is a pair of offset and length. Even with two 19-digit numbers, a pair takes
    // about 42 bytes with its brackets and commas, so 1024 of them need some 43000 of the head's
    // 65536 bytes.
    for (const auto& [b, n] : got->ranges) list.push_back(Value::array({b, n}));
    out.head["ranges"] = std::move(list);
    out.head["more"] = got->more;
    conn->Queue(std::move(out));
    return;
  }
  // Reached only after the path was found under a mounted root. An unknown operation without a
  // path therefore answers EINVAL, not EOPNOTSUPP.
  return fail(EOPNOTSUPP);
}

void Service::Impl::HandleOp(const std::shared_ptr<Connection>& conn, const std::string& op, const Value& id,
                             uint64_t handle) {
  auto reply = [&](int err) { conn->Queue(Reply(id, err)); };
  // Only handles that this connection opened are known here, so one client cannot use or close
  // another's by guessing its number.
  auto root = conn->HeldRoot(handle);
  if (!root) return reply(EBADF);
  auto r = RootAt(*root);
  auto fs = r ? FsOf(*r) : nullptr;
  if (op == "close_handle") {
    // Forgotten even when the filter is gone, so that closing a held handle succeeds after a
    // detach or an unregister too.
    conn->Unhold(handle);
    if (fs) fs->CloseShared(handle);
    return reply(0);
  }
  if (!fs) return reply(EAGAIN);
  if (op == "release") {
    fs->ReleaseReference(handle);
    return reply(0);
  }
  // "reference": the protected handle still holds, and opens through the
  // mount that break it now wait for its release.
  auto held = fs->Reference(handle);
  // A failed call and a protection that was already broken get the same answer: the client must
  // not rely on the handle any more.
  if (!held || !*held) return reply(EAGAIN);
  return reply(0);
}

// The reader thread's whole life. It ends at the close of the stream, at a socket error and at a
// malformed frame, since after a bad frame there is no telling where the next one starts. Before
// it returns, it gives back what the connection held: first the provider role, then the opens.
void Service::Impl::ConnectionLoop(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto frame = ReadFrame(conn->fd());
    if (!frame || !*frame) break;
    Handle(conn, **frame);
  }
  if (!conn->root_.empty()) {
    if (auto r = RootAt(conn->root_)) {
      if (auto fs = FsOf(*r)) fs->Disconnect(conn.get());
      ForgetProvider(*r, conn.get());
    }
  }
  // A dropped connection releases every open it held.
  for (auto& [handle, root] : conn->TakeHeld()) {
    if (auto r = RootAt(root)) {
      if (auto fs = FsOf(*r)) fs->CloseShared(handle);
    }
  }
  // Lets the writer finish what is queued and leave. It comes after the cleanup, which may still
  // cause frames for this client.
  conn->Close();
  conn->done = true;
}

// Joins the threads of ended connections, or of all of them when the service stops. They are taken
// off the list under the mutex and joined outside it, because a join may wait.
void Service::Impl::Reap(bool all) {
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->done) {
        ended.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) {
    // A connection that is still in use has a reader blocked on its socket; this ends that read so
    // that the join below returns.
    if (all) shutdown(c->fd(), SHUT_RDWR);
    c->reader.join();
    // The reader must be finished first, as its cleanup may still queue frames; only then is the
    // writer told to leave.
    c->Close();
    c->writer.join();
  }
}

void Service::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // The one-second limit makes the loop come round without new clients, so ended connections are
    // joined soon and do not pile up.
    int r = poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    Reap(false);
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    base::UniqueFd fd(accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the user and process that the kernel recorded at connect time. Other users
    // are turned away without an answer: leaving the round destroys fd and closes the socket.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
    auto conn = std::make_shared<Connection>(std::move(fd), cred.uid, cred.pid);
    std::lock_guard lock(conns_mu);
    // Bounds the threads as well: two for each connection, so at most 512.
    if (conns.size() >= 256) continue;  // drops the connection
    // Each thread's function holds its own reference, so the connection outlives its removal from
    // the list until both have ended.
    conn->writer = std::thread([conn] { conn->WriterLoop(); });
    conn->reader = std::thread([this, conn] { ConnectionLoop(conn); });
    conns.push_back(conn);
  }
}

// Builds the service in the order its parts depend on one another: the counter before the mounts
// that use it, the settings and roots before the socket. A client that can connect therefore finds
// the roots already loaded.
base::Result<std::unique_ptr<Service>> Service::Start(const ServiceOptions& options) {
  std::unique_ptr<Service> s(new Service());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.opts = options;
  TAVREL_TRY(base::MakeDirs(options.state_dir, 0700));
  TAVREL_TRY(base::MakeDirs(options.state_dir / "usn", 0700));
  TAVREL_TRY(impl.OpenUsn());
  auto sock_dir = options.socket.parent_path();
  TAVREL_TRY(base::MakeDirs(sock_dir, 0700));
  struct stat st;
  if (lstat(sock_dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", sock_dir.string(), errno));
  // MakeDirs may have found a folder that already existed, so its owner and mode are checked here.
  // Mode 0750 is refused, for instance, because 0750 & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("socket folder %s is not private", sock_dir.string()));
  }

  TAVREL_TRY(impl.LoadSettings());
  auto regs = TAVREL_TRY(impl.Load());
  for (auto& reg : regs) {
    auto root = std::make_shared<Root>();
    root->reg = reg;
    impl.roots.emplace(reg.root, root);
  }
  // A root that cannot be mounted now stays registered; its operations
  // answer that the filter is not there.
  for (auto& [path, root] : impl.roots) base::IgnoreError(impl.MountRoot(*root), "the root stays unmounted");

  impl.listen.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl.listen) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = options.socket.string();
  // The path must fit with its terminating NUL: sun_path has 108 bytes on Linux, so 107 characters
  // are the most.
  if (sp.size() >= sizeof addr.sun_path) return base::Fail(base::ErrnoError("bind", sp, ENAMETOOLONG));
  std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
  // A socket file left by an earlier process would make bind fail with EADDRINUSE.
  unlink(sp.c_str());
  if (bind(impl.listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("bind", sp, errno));
  }
  // Done before listen: until then a connect is refused, so the narrower mode is in place for the
  // first client.
  chmod(sp.c_str(), 0600);
  if (::listen(impl.listen.get(), 64) != 0) return base::Fail(base::ErrnoError("listen", sp, errno));
  impl.wake.Reset(eventfd(0, EFD_CLOEXEC));
  if (!impl.wake) return base::Fail(base::ErrnoError("eventfd", errno));
  // The reference stays valid when s is returned, since Impl lives on the heap and moving the
  // pointer does not move it.
  impl.acceptor = std::thread([&impl] { impl.AcceptLoop(); });
  return s;
}

Service::~Service() { Stop(); }

void Service::Stop() {
  // A second call does nothing, so an explicit Stop may be followed by the destructor.
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  uint64_t one = 1;
  if (write(impl.wake.get(), &one, sizeof one) < 0) {
  }
  // Joined before the connections are collected: only the acceptor adds to the list, so from here
  // on it cannot grow.
  impl.acceptor.join();
  unlink(impl.opts.socket.c_str());
  // Waits for every reader, so no request is still being handled when the filters below are
  // stopped.
  impl.Reap(true);
  std::lock_guard lock(impl.mu);
  for (auto& [path, r] : impl.roots) {
    if (r->fs) r->fs->Stop();
  }
}

// Only waits until the context is done; it stops nothing, which is left to Stop or the destructor.
void Service::Wait(const base::Context& ctx) { ctx.Done().WaitForever(); }

}  // namespace tavrel::cloudfs
