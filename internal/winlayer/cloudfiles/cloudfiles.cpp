/*
 * Speaks to the user's cloud files service over a Unix socket in frames with a JSON head, and
 * turns its errno answers into HRESULT values. Platform sends ordinary requests over one shared
 * connection made on first use, while each connected sync root has a Provider of its own that also
 * receives the service's callbacks. A Provider's reader thread matches answers to waiting calls by
 * id and hands callbacks to worker threads. Opens use separate connections; a ProtectedHandle
 * keeps its connection, because that is what holds the open. The last functions start the service
 * and act on items by descriptor.
 */
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <thread>

#include "internal/cloudfs/protocol.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::winlayer::cloudfiles {

using base::json::Value;
using cloudfs::Frame;

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);  // the header's default for Platform::Call
// A request of placeholders ends with a sync of the whole file system, which
// waits for every other writer's data there and, shared, for the sync
// already running: on a busy disk that outlasts an ordinary call.
constexpr auto kCreateTimeout = std::chrono::minutes(5);

// Connects to the service and checks who answers. The caller owns the descriptor; on failure it is
// closed here and the error carries the errno that FromError maps.
base::Result<base::UniqueFd> Dial(const std::filesystem::path& socket) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket.string();
  // The path must fit with its terminating zero: Linux gives sun_path 108 bytes, so 107 is the
  // longest path accepted. The copy below relies on this check.
  if (p.empty() || p.size() >= sizeof addr.sun_path) return base::Fail(base::ErrnoError("connect", p, ENAMETOOLONG));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::ErrnoError("connect", p, errno));
  }
  // Only the user's own service is spoken to.
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel itself records the peer's user id, so it is not something the peer can state.
  // Another user's socket fails with EACCES.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    return base::Fail(base::ErrnoError("connect", p, EACCES));
  }
  return fd;
}

HRESULT FromError(const base::Error& e) {
  int n = base::ErrnoOf(e);
  // A service that does not answer is a provider platform that is not there.
  if (n == ENOENT || n == ECONNREFUSED) return HresultFromWin32(kErrorCloudFileProviderNotRunning);
  // An error without an errno must still become a failure, hence EIO; 0 would read as success.
  return HresultFromErrno(n ? n : EIO);
}

// The service reports success as errno 0. A head without an integer errno is a malformed answer
// and counts as a failure.
HRESULT FromReplyHead(const Value& head) {
  auto it = head.find("errno");
  if (it == head.end() || !it->is_number_integer()) return kE_FAIL;
  return HresultFromErrno(it->get<int>());
}

HRESULT FromReply(const Frame& f) { return FromReplyHead(f.head); }

// Str, Num and Bytes are lenient: a missing field, one of the wrong type or bad base64 gives an
// empty or zero value. Callers that must tell a missing field from a zero look into the head
// themselves.
std::string Str(const Value& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
T Num(const Value& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_number() ? it->get<T>() : T{};
}

std::string Bytes(const Value& v, const char* name) {
  auto d = base::json::Base64Decode(Str(v, name));
  return d ? *d : std::string();
}

}  // namespace

// One persistent connection: calls wait for their answers, callbacks run
// on threads of their own (a provider may take long to answer one).
class Provider {
 public:
  explicit Provider(base::UniqueFd fd, CallbackTable cb, ConnectionKey key)
      : fd_(std::move(fd)), cb_(std::move(cb)), key_(key), lost_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // A descriptor of the event set once the connection has ended.
  base::Result<base::UniqueFd> LostEvent() const {
    if (!lost_) return base::Fail(base::ErrnoError("eventfd", EMFILE));
    // The copy shares one counter with lost_. Nothing here reads it back, so a caller that asks
    // after the loss still gets a set event; a read through one copy would clear it for all.
    base::UniqueFd copy(fcntl(lost_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return base::Fail(base::ErrnoError("dup", errno));
    return copy;
  }

  // No answer is read and no callback runs before this; a call made earlier would wait until its
  // timeout.
  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~Provider() { Close(); }

  // Ends the connection and waits for its threads. A second call returns at once, even if the
  // first is still waiting. It joins the reader and the workers, so it must not run on one of
  // them, and the caller must hold no lock that a callback needs.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The shutdown makes the reader's blocked read return. The descriptor stays open until the
    // object goes, so its number cannot be reused while a thread still works with it.
    shutdown(fd_.get(), SHUT_RDWR);
    // The reader is the one that adds workers, so once it is joined the list is final.
    if (reader_.joinable()) reader_.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Swapped out and joined without mu_, since a worker takes mu_ to record its end. Swapping a
      // list keeps its nodes, so the slot pointers the workers hold remain valid.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  // sent, when given, tells whether the request reached the connection: a
  // call that failed before it did was never seen by the service.
  base::Result<Frame> Call(Frame req, std::chrono::milliseconds timeout) { return CallWith(req, timeout, nullptr); }
  // Sends one request and waits for the answer with its id. The id is entered in pending_ before
  // the frame is written, so even an instant answer finds its place. Writing holds write_mu_ alone
  // and the wait releases mu_, so other calls can share the connection. Fails with ETIMEDOUT,
  // ENOTCONN or the write's error; req stays with the caller, who may send it again.
  base::Result<Frame> CallWith(Frame& req, std::chrono::milliseconds timeout, bool* sent_out) {
    if (sent_out) *sent_out = false;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (dead_) return base::Fail(base::ErrnoError("cloud files call", ENOTCONN));
      id = ++next_id_;
      pending_[id] = std::nullopt;
    }
    req.head["id"] = id;
    base::Status sent;
    {
      std::lock_guard lock(write_mu_);
      sent = cloudfs::WriteFrame(fd_.get(), req);
    }
    std::unique_lock lock(mu_);
    if (!sent) {
      pending_.erase(id);
      return base::Fail(sent.error());
    }
    if (sent_out) *sent_out = true;
    bool got = cv_.wait_for(lock, timeout, [&] { return dead_ || pending_[id].has_value(); });
    // Taking the entry out also settles a late answer: the reader finds no entry for the id and
    // drops it. An answer that came before the connection died is still returned.
    auto node = pending_.extract(id);
    if (got && node.mapped()) return std::move(*node.mapped());
    return base::Fail(base::ErrnoError("cloud files call", got ? ENOTCONN : ETIMEDOUT));
  }

 private:
  // Runs on the reader thread until the stream ends or fails. Frames with an event field are
  // callbacks, the others are answers. At the end dead_ wakes the calls still waiting, and the
  // lost event is set.
  void ReadLoop() {
    for (;;) {
      auto f = cloudfs::ReadFrame(fd_.get());
      if (!f || !*f) break;
      Frame& frame = **f;
      if (frame.head.contains("event")) {
        Dispatch(std::move(frame));
        continue;
      }
      uint64_t id = Num<uint64_t>(frame.head, "id");
      std::lock_guard lock(mu_);
      // The acks that Dispatch writes carry id 0. Calls count from 1, so an answer to such an ack
      // matches nothing here.
      auto it = pending_.find(id);
      if (it != pending_.end()) it->second = std::move(frame);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    dead_ = true;
    cv_.notify_all();
    // One write to a fresh counter cannot fail.
    if (lost_ && eventfd_write(lost_.get(), 1) != 0) {
    }
  }

  // Turns an event frame into callback arguments and starts a worker for it. It runs on the reader
  // thread, so it must not wait for the callback: a callback that makes a call on this connection
  // needs the reader to deliver the answer.
  void Dispatch(Frame f) {
    std::string ev = Str(f.head, "event");
    const Callback* cb = nullptr;
    if (ev == "fetch_data") cb = &cb_.fetch_data;
    if (ev == "cancel_fetch_data") cb = &cb_.cancel_fetch_data;
    if (ev == "notify_delete") cb = &cb_.notify_delete;
    if (ev == "notify_delete_completion") cb = &cb_.notify_delete_completion;
    if (ev == "notify_rename") cb = &cb_.notify_rename;
    if (ev == "notify_rename_completion") cb = &cb_.notify_rename_completion;
    CallbackInfo info;
    info.connection_key = key_;
    info.volume_serial = Num<uint32_t>(f.head, "volume_serial");
    info.sync_root_file_index = Num<uint64_t>(f.head, "root_file_index");
    info.file_index = Num<uint64_t>(f.head, "file_index");
    info.identity = Bytes(f.head, "identity");
    info.normalized_path = Str(f.head, "path");
    int64_t request = Num<int64_t>(f.head, "request");
    // The service sends one request number. For data requests it is the key that
    // ExecuteTransferData takes, for the other events the key that the acks take.
    if (ev == "fetch_data" || ev == "cancel_fetch_data") {
      info.transfer_key = request;
    } else {
      info.request_key = request;
    }
    info.process_id = Num<uint32_t>(f.head, "pid");
    info.image_path = Str(f.head, "image");
    info.file_size = Num<int64_t>(f.head, "file_size");
    CallbackParameters params;
    params.flags = Num<uint32_t>(f.head, "flags");
    params.required_offset = Num<int64_t>(f.head, "offset");
    params.required_length = Num<int64_t>(f.head, "length");
    params.target_path = Str(f.head, "target");
    // A frame with path /r/a and target /r/b reaches the callback with normalized_path /r/b and
    // target_path /r/a.
    if (ev == "notify_rename_completion") {
      // The completion names the item by its new path and gives the source.
      std::swap(info.normalized_path, params.target_path);
    }
    bool deny = false;
    // Covers an event name that matched nothing as well as a known one whose table entry is empty.
    if (!cb || !*cb) {
      // An unregistered decision callback must not leave the user's program
      // waiting: the platform then lets the change go on.
      deny = false;
      if (ev == "notify_delete" || ev == "notify_rename") {
        Frame ack;
        ack.head["op"] = ev == "notify_delete" ? "ack_delete" : "ack_rename";
        ack.head["request"] = request;
        ack.head["error"] = deny ? EPERM : 0;
        ack.head["id"] = 0;
        // Calls write from other threads, and two frames must not mix on the stream.
        std::lock_guard lock(write_mu_);
        base::IgnoreError(cloudfs::WriteFrame(fd_.get(), ack), "the answer to an ack is not read");
      }
      return;
    }
    Callback fn = *cb;
    // mu_ stays held until the new thread is stored in its slot. The worker needs mu_ to enter
    // that slot in done_ids_, so it cannot be reaped before the assignment is complete.
    std::lock_guard lock(mu_);
    // Reap the workers that ended.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Entering done_ids_ is a worker's last act, so joining it here under mu_ does not wait for
      // a callback. Without this, ended threads would pile up until Close.
      if (done_ids_.count(&*it)) {
        it->join();
        done_ids_.erase(&*it);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // The worker keeps a pointer to its element while others are added and erased, which a
    // std::list allows and a vector would not.
    workers_.emplace_back();
    std::thread* slot = &workers_.back();
    *slot = std::thread([this, fn, info, params, slot] {
      // The callback runs without a lock, so it may make calls on this connection and take as long
      // as it needs.
      fn(info, params);
      std::lock_guard l(mu_);
      done_ids_.insert(slot);
    });
  }

  base::UniqueFd fd_;
  CallbackTable cb_;
  ConnectionKey key_;
  std::thread reader_;
  // Keeps whole frames apart on fd_; it is not held together with mu_.
  std::mutex write_mu_;
  // Guards the two flags, next_id_, pending_, workers_ and done_ids_.
  std::mutex mu_;
  std::condition_variable cv_;
  // closed_ says that Close was called; dead_ says that the read loop has ended, which also
  // happens when the service goes away.
  bool closed_ = false;
  bool dead_ = false;
  uint64_t next_id_ = 0;
  // The calls waiting for an answer, by id; the value is empty until the answer is in.
  std::map<uint64_t, std::optional<Frame>> pending_;
  std::list<std::thread> workers_;
  std::set<std::thread*> done_ids_;
  base::UniqueFd lost_;  // eventfd, set when the read loop ends
};

namespace {

// A one-shot call on a connection of its own, for an open the service holds
// as long as the connection that asked for it.
base::Result<Frame> OneCall(const std::filesystem::path& socket, Frame req,
                            std::chrono::milliseconds timeout = kCallTimeout) {
  auto fd = TAVREL_TRY(Dial(socket));
  // The connection carries a single request, so a fixed id will do and the answer is not matched
  // against it.
  req.head["id"] = 1;
  TAVREL_TRY(cloudfs::WriteFrame(fd.get(), req));
  pollfd p{fd.get(), POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  if (r == 0) return base::Fail(base::ErrnoError("cloud files call", ETIMEDOUT));
  auto f = TAVREL_TRY(cloudfs::ReadFrame(fd.get()));
  if (!f) return base::Fail(base::ErrnoError("cloud files call", ECONNABORTED));
  return std::move(*f);
}

Frame Op(const char* op) {
  Frame f;
  f.head["op"] = op;
  return f;
}

}  // namespace

Platform::Platform(std::filesystem::path socket) : socket_(std::move(socket)) {}

// The connections are taken out under mu_ and closed after it is released: Close waits for running
// callbacks, and a callback may need mu_ to look up its provider.
Platform::~Platform() {
  std::map<ConnectionKey, std::shared_ptr<Provider>> all;
  std::shared_ptr<Provider> control;
  {
    std::lock_guard lock(mu_);
    all.swap(providers_);
    control.swap(control_);
  }
  for (auto& [k, p] : all) p->Close();
  if (control) control->Close();
}

base::Result<Frame> Platform::Call(Frame req, std::chrono::milliseconds timeout) {
  // The calls share one kept connection. One that has ended (the service
  // went away or started again) is replaced once, and only while the
  // request never reached it; a request the service may have seen is not
  // sent again.
  for (int attempt = 0;; attempt++) {
    std::shared_ptr<Provider> c;
    {
      std::lock_guard lock(mu_);
      c = control_;
    }
    if (!c) {
      auto fd = TAVREL_TRY(Dial(socket_));
      auto fresh = std::make_shared<Provider>(std::move(fd), CallbackTable{}, 0);
      fresh->Start();
      std::shared_ptr<Provider> replaced;
      {
        std::lock_guard lock(mu_);
        if (control_) {
          replaced = std::move(fresh);  // another call made one meanwhile
        } else {
          control_ = fresh;
        }
        c = control_;
      }
      // Closed after mu_ is released, since Close joins a thread.
      if (replaced) replaced->Close();
    }
    bool sent = false;
    auto r = c->CallWith(req, timeout, &sent);
    if (r) return r;
    int err = base::ErrnoOf(r.error());
    // A timeout does not show that the connection has ended, and other calls may be waiting on it,
    // so it is kept.
    if (err == ETIMEDOUT) return r;
    {
      std::lock_guard lock(mu_);
      // Another call may already have put a new connection in place; that one must stay.
      if (control_ == c) control_.reset();
    }
    c->Close();
    // After a restart of the service the write on the old connection fails with sent false, and
    // the second round dials anew. If the write got through and the stream then ended, sent is
    // true and the result is ECONNABORTED.
    if (!sent && attempt == 0) continue;
    // The connection ended before the answer came, as a one-shot call's
    // stream would.
    return base::Fail(base::ErrnoError("cloud files call", sent ? ECONNABORTED : err ? err : ENOTCONN));
  }
}

HRESULT Platform::Simple(Frame req, std::chrono::milliseconds timeout) {
  auto f = Call(std::move(req), timeout);
  if (!f) return FromError(f.error());
  return FromReply(*f);
}

// The shared pointer keeps a connection alive for its user while another thread disconnects it; an
// unknown key gives null.
std::shared_ptr<Provider> Platform::ProviderOf(ConnectionKey key) {
  std::lock_guard lock(mu_);
  auto it = providers_.find(key);
  return it == providers_.end() ? nullptr : it->second;
}

HRESULT Platform::RegisterSyncRoot(const std::string& root, const SyncRootRegistration& reg) {
  Frame f = Op("register");
  f.head["root"] = root;
  // The identity is arbitrary bytes, which a JSON string cannot carry as they are, so it travels
  // as base64.
  f.head["identity"] = base::json::Base64Encode(reg.identity);
  f.head["provider"] = reg.provider_name;
  f.head["version"] = reg.provider_version;
  return Simple(std::move(f));
}

HRESULT Platform::UnregisterSyncRoot(const std::string& root) {
  Frame f = Op("unregister");
  f.head["root"] = root;
  return Simple(std::move(f));
}

HRESULT Platform::ForgetFolder(const std::string& folder) {
  Frame f = Op("forget");
  f.head["root"] = folder;
  return Simple(std::move(f));
}

HRESULT Platform::FilterDetach(const std::string& root) {
  Frame f = Op("filter_detach");
  f.head["root"] = root;
  return Simple(std::move(f));
}

HRESULT Platform::FilterAttach(const std::string& root) {
  Frame f = Op("filter_attach");
  f.head["root"] = root;
  return Simple(std::move(f));
}

namespace {

void ReadSyncRootInfo(const Value& head, SyncRootInfo* out) {
  out->root = Str(head, "root");
  out->identity = Bytes(head, "identity");
  out->provider_name = Str(head, "provider");
  out->provider_version = Str(head, "version");
  out->volume_serial = Num<uint32_t>(head, "volume_serial");
  out->sync_root_file_index = Num<uint64_t>(head, "root_file_index");
  out->connected = head.value("connected", false);
  out->provider_status = Num<uint32_t>(head, "provider_status");
}

// out is written only after an answer with errno 0, so a failed query leaves it as it was.
HRESULT SyncRootInfoCall(const base::Result<Frame>& r, SyncRootInfo* out) {
  if (!r) return FromError(r.error());
  HRESULT hr = FromReply(*r);
  if (hr != kS_OK) return hr;
  ReadSyncRootInfo(r->head, out);
  return kS_OK;
}

// A placeholder_info answer's head (its errno already 0) read into out.
HRESULT ReadPlaceholderInfo(const Value& head, PlaceholderInfo* out) {
  auto it = head.find("info");
  if (it == head.end() || !it->is_object()) return kE_FAIL;
  const Value& i = *it;
  // Checked first, so that nothing of a corrupt record reaches out.
  if (i.value("corrupt", false)) return HresultFromWin32(kErrorCloudFileMetadataCorrupt);
  out->directory = i.value("directory", false);
  out->state = Str(i, "state");
  out->identity = Bytes(i, "identity");
  out->in_sync = i.value("in_sync", false);
  out->size = Num<int64_t>(i, "size");
  out->on_disk_data_size = Num<int64_t>(i, "on_disk");
  out->usn = Num<int64_t>(i, "usn");
  out->volume_serial = Num<uint32_t>(i, "volume_serial");
  out->file_index = Num<uint64_t>(i, "file_index");
  out->pin_state = Num<uint32_t>(i, "pin_state");
  out->kept_attributes = Num<uint32_t>(i, "attributes");
  // An ordinary item fails too, but with out filled in, so the caller can still read its size,
  // file index or attributes.
  if (!i.value("placeholder", false)) return HresultFromWin32(kErrorNotACloudFile);
  return kS_OK;
}

}  // namespace

uint32_t SyncRootInfoSize(SyncRootInfoClass info_class, const SyncRootInfo& info) {
  switch (info_class) {
    case SyncRootInfoClass::kBasic: return kSyncRootBasicInfoSize;
    case SyncRootInfoClass::kProvider: return kSyncRootProviderInfoSize;
    // The identity counts on top of the fixed size: 10 bytes of identity add 10.
    case SyncRootInfoClass::kStandard: return kSyncRootStandardInfoSize + static_cast<uint32_t>(info.identity.size());
  }
  return 0;
}

HRESULT Platform::GetSyncRootInfoByPath(const std::string& path, SyncRootInfo* out) {
  if (!out) return kE_INVALIDARG;
  Frame f = Op("info");
  f.head["path"] = path;
  return SyncRootInfoCall(Call(std::move(f)), out);
}

HRESULT Platform::GetSyncRootInfoByHandle(int fd, SyncRootInfo* out) {
  if (!out) return kE_INVALIDARG;
  struct stat st;
  if (fstat(fd, &st) != 0) return HresultFromErrno(errno == EBADF ? EBADF : errno);
  // The service finds the root by the item's current path and checks that
  // the path still names the item held open.
  std::string path;
  if (HRESULT hr = GetFinalPathName(fd, &path); hr != kS_OK) return hr;
  // A descriptor of something without a path, such as a pipe, reads as pipe:[number]. It lies
  // under no sync root, so the service is not asked.
  if (path.empty() || path[0] != '/') return HresultFromWin32(kErrorCloudFileNotUnderSyncRoot);
  Frame f = Op("info");
  f.head["path"] = path;
  f.head["file_index"] = static_cast<uint64_t>(st.st_ino);
  return SyncRootInfoCall(Call(std::move(f)), out);
}

// Opens a connection for this root alone and connects the root on it. On failure the Provider is
// taken out again and closed, and key is left unset. Since callbacks can start before the answer
// is read, they may carry the key before the caller has it.
HRESULT Platform::ConnectSyncRoot(const std::string& root, const CallbackTable& callbacks, ConnectionKey* key) {
  auto fd = Dial(socket_);
  if (!fd) return FromError(fd.error());
  ConnectionKey k;
  {
    std::lock_guard lock(mu_);
    k = ++next_key_;
  }
  auto p = std::make_shared<Provider>(std::move(*fd), callbacks, k);
  p->Start();
  // Callbacks come as soon as the service has connected the root, before
  // its answer is read here: their calls must already find the connection.
  {
    std::lock_guard lock(mu_);
    providers_[k] = p;
  }
  Frame f = Op("connect");
  f.head["root"] = root;
  auto r = p->Call(std::move(f), kCallTimeout);
  HRESULT hr = r ? FromReply(*r) : FromError(r.error());
  if (hr != kS_OK) {
    {
      std::lock_guard lock(mu_);
      providers_.erase(k);
    }
    // Outside mu_, because callbacks already running may be waiting for it.
    p->Close();
    return hr;
  }
  *key = k;
  return kS_OK;
}

// The entry is taken out first, so no new call finds the connection and a second disconnect gets
// kE_INVALIDARG. The connection is closed whatever the service answers. Close waits for running
// callbacks, so this must not be called from one.
HRESULT Platform::DisconnectSyncRoot(ConnectionKey key) {
  std::shared_ptr<Provider> p;
  {
    std::lock_guard lock(mu_);
    auto it = providers_.find(key);
    if (it == providers_.end()) return kE_INVALIDARG;
    p = it->second;
    providers_.erase(it);
  }
  auto r = p->Call(Op("disconnect"), kCallTimeout);
  p->Close();
  return r ? FromReply(*r) : FromError(r.error());
}

// A disconnected key is unknown and gives kE_INVALIDARG, while the key of a connection that was
// lost still works until it is disconnected.
HRESULT Platform::ConnectionLostEvent(ConnectionKey key, base::UniqueFd* out) {
  auto p = ProviderOf(key);
  if (!p || !out) return kE_INVALIDARG;
  auto fd = p->LostEvent();
  if (!fd) return FromError(fd.error());
  *out = std::move(*fd);
  return kS_OK;
}

HRESULT Platform::UpdateSyncProviderStatus(ConnectionKey key, uint32_t status) {
  auto p = ProviderOf(key);
  if (!p) return kE_INVALIDARG;
  Frame f = Op("provider_status");
  f.head["status"] = status;
  auto r = p->Call(std::move(f), kCallTimeout);
  return r ? FromReply(*r) : FromError(r.error());
}

// Answers a fetch_data callback with a piece of data or with a failure. transfer_key comes from
// that callback. Data goes along only with a success status and may be at most kMaxPayload bytes,
// so a larger piece has to be split by the caller.
HRESULT Platform::ExecuteTransferData(ConnectionKey key, int64_t transfer_key, uint32_t completion_status,
                                      int64_t offset, std::string_view data) {
  auto p = ProviderOf(key);
  if (!p) return kE_INVALIDARG;
  Frame f = Op("transfer");
  f.head["request"] = transfer_key;
  f.head["offset"] = offset;
  f.head["error"] = ErrnoFromNtStatus(completion_status);
  if (completion_status == kStatusSuccess) {
    if (data.size() > cloudfs::kMaxPayload) return kE_INVALIDARG;
    f.payload.assign(data);
  }
  auto r = p->Call(std::move(f), kCallTimeout);
  return r ? FromReply(*r) : FromError(r.error());
}

HRESULT Platform::ReportProviderProgress(ConnectionKey key, int64_t transfer_key) {
  auto p = ProviderOf(key);
  if (!p) return kE_INVALIDARG;
  Frame f = Op("progress");
  f.head["request"] = transfer_key;
  auto r = p->Call(std::move(f), kCallTimeout);
  return r ? FromReply(*r) : FromError(r.error());
}

namespace {

// Shared by both acks. The status is translated because the service speaks errno; as in Dispatch,
// error 0 lets the change go on.
HRESULT Ack(const std::shared_ptr<Provider>& p, const char* op, int64_t request, uint32_t status) {
  if (!p) return kE_INVALIDARG;
  Frame f = Op(op);
  f.head["request"] = request;
  f.head["error"] = ErrnoFromNtStatus(status);
  auto r = p->Call(std::move(f), kCallTimeout);
  return r ? FromReply(*r) : FromError(r.error());
}

}  // namespace

HRESULT Platform::ExecuteAckDelete(ConnectionKey key, int64_t request_key, uint32_t completion_status) {
  return Ack(ProviderOf(key), "ack_delete", request_key, completion_status);
}

HRESULT Platform::ExecuteAckRename(ConnectionKey key, int64_t request_key, uint32_t completion_status) {
  return Ack(ProviderOf(key), "ack_rename", request_key, completion_status);
}

// Creates the items in batches and stores a result in each one tried. Returns the first failure in
// item order, or kS_OK, also for an empty list. With the stop flag the work ends at the first
// failure, and the items after it keep the result they came with; without it the later batches are
// sent all the same.
HRESULT Platform::CreatePlaceholders(const std::string& parent, std::vector<PlaceholderCreateInfo>& items,
                                     uint32_t flags, size_t* tried) {
  if (tried) *tried = 0;
  if (flags & ~kCfCreateFlagStopOnError) return kE_INVALIDARG;
  const bool stop = (flags & kCfCreateFlagStopOnError) != 0;
  // As many items a request as its head holds: the service makes each
  // request's items with one sync for all of them.
  constexpr size_t kBatchBytes = cloudfs::kMaxHead - 1024;
  HRESULT first = kS_OK;
  size_t next = 0;
  while (next < items.size()) {
    const size_t begin = next;
    Value list = Value::array();
    // The running size starts with the encoded parent path plus 64 bytes, and each item adds its
    // encoded length plus one for the comma. The 1024 bytes kept free in kBatchBytes leave room
    // for the rest of the head.
    size_t bytes = base::json::Encode(Value(parent)).size() + 64;
    while (next < items.size()) {
      const auto& item = items[next];
      Value e = Value::object();
      e["name"] = item.relative_name;
      e["identity"] = base::json::Base64Encode(item.identity);
      e["size"] = item.size;
      e["mode"] = static_cast<int64_t>(item.mode);
      e["directory"] = item.directory;
      e["in_sync"] = item.mark_in_sync;
      e["mtime"] = item.mtime_sec;
      const size_t one = base::json::Encode(e).size() + 1;
      // The first item goes in whatever its size; otherwise an item larger than a batch would make
      // the outer loop run forever.
      if (next > begin && bytes + one > kBatchBytes) break;
      bytes += one;
      list.push_back(std::move(e));
      next++;
    }
    Frame f = Op("create_placeholders");
    f.head["path"] = parent;
    f.head["items"] = std::move(list);
    if (stop) f.head["stop"] = true;
    auto r = Call(std::move(f), kCreateTimeout);
    HRESULT all = r ? FromReply(*r) : FromError(r.error());
    const Value* results = nullptr;
    if (r) {
      // A stopping request answers only the items it tried.
      auto it = r->head.find("results");
      // Results are matched to items by position, so without the stop flag their number must be
      // exact. With it, three items may bring two results, but not four.
      if (it != r->head.end() && it->is_array() && it->size() <= next - begin && (stop || it->size() == next - begin)) {
        results = &*it;
      }
    }
    if (stop && !results) {
      // Without an answer per item nothing is known to be tried.
      if (first == kS_OK) first = all == kS_OK ? kE_FAIL : all;
      return first;
    }
    // Say a stopping batch of three brings the results 0 and 17: the first item gets kS_OK, the
    // second the failure, tried becomes 2 and the function returns without touching the third.
    // After a failed call there are no results, and without the stop flag each item of the batch
    // gets that failure.
    for (size_t i = begin; i < next; i++) {
      if (results && i - begin >= results->size()) break;
      const Value* one = results ? &(*results)[i - begin] : nullptr;
      items[i].result = one && one->is_number_integer() ? HresultFromErrno(one->get<int>()) : all;
      if (tried) *tried = i + 1;
      if (items[i].result != kS_OK && first == kS_OK) first = items[i].result;
      if (stop && items[i].result != kS_OK) return first;
    }
    // Fewer results than items, with no failure among them, would mean that the service stopped
    // without a reason, so this counts as kE_FAIL and not as done.
    if (stop && results->size() < next - begin) return first == kS_OK ? kE_FAIL : first;
    if (first == kS_OK && all != kS_OK) first = all;
  }
  return first;
}

HRESULT Platform::ConvertToPlaceholder(const std::string& path, const std::string& identity, uint32_t flags) {
  if (flags & ~(kCfConvertFlagMarkInSync | kCfConvertFlagAlwaysFull)) return kE_INVALIDARG;
  Frame f = Op("convert");
  f.head["path"] = path;
  f.head["identity"] = base::json::Base64Encode(identity);
  f.head["in_sync"] = (flags & kCfConvertFlagMarkInSync) != 0;
  f.head["always_full"] = (flags & kCfConvertFlagAlwaysFull) != 0;
  return Simple(std::move(f));
}

// Short form that sets a new identity, even an empty one, and leaves flags and size at their
// defaults.
HRESULT Platform::UpdatePlaceholder(const std::string& path, const std::string& identity, int64_t usn) {
  PlaceholderUpdate u;
  u.identity = identity;
  u.usn = usn;
  return UpdatePlaceholder(path, u);
}

HRESULT Platform::UpdatePlaceholder(const std::string& path, const PlaceholderUpdate& update, int64_t* new_usn) {
  constexpr uint32_t kKnown =
      kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync | kCfUpdateFlagClearInSync | kCfUpdateFlagAlwaysFull;
  const uint32_t flags = update.flags;
  // Marking and clearing at once contradict each other, and a negative size or usn is refused.
  // Nothing is sent for such a request.
  if ((flags & ~kKnown) || ((flags & kCfUpdateFlagMarkInSync) && (flags & kCfUpdateFlagClearInSync)) ||
      (update.size && *update.size < 0) || update.usn < 0) {
    return kE_INVALIDARG;
  }
  Frame f = Op("update");
  f.head["path"] = path;
  if (update.identity) f.head["identity"] = base::json::Base64Encode(*update.identity);
  if (update.size) f.head["size"] = *update.size;
  // in_sync has three cases: true, false, or absent when neither flag is set. Absent must not be
  // turned into false.
  if (flags & kCfUpdateFlagMarkInSync) f.head["in_sync"] = true;
  if (flags & kCfUpdateFlagClearInSync) f.head["in_sync"] = false;
  f.head["verify_in_sync"] = (flags & kCfUpdateFlagVerifyInSync) != 0;
  f.head["always_full"] = (flags & kCfUpdateFlagAlwaysFull) != 0;
  // A usn of 0 is left out of the request; only a positive one is sent.
  if (update.usn > 0) f.head["usn"] = update.usn;
  auto r = Call(std::move(f));
  if (!r) return FromError(r.error());
  HRESULT hr = FromReply(*r);
  if (hr == kS_OK && new_usn) *new_usn = Num<int64_t>(r->head, "usn");
  return hr;
}

HRESULT Platform::RevertPlaceholder(const std::string& path) {
  Frame f = Op("revert");
  f.head["path"] = path;
  return Simple(std::move(f));
}

HRESULT Platform::RemovePlaceholder(const std::string& path) {
  Frame f = Op("remove_placeholder");
  f.head["path"] = path;
  return Simple(std::move(f));
}

// The timeout bounds just the wait for the answer: after it has passed, the service may still be
// working on the request.
HRESULT Platform::HydratePlaceholder(const std::string& path, std::chrono::milliseconds timeout) {
  Frame f = Op("hydrate");
  f.head["path"] = path;
  return Simple(std::move(f), timeout);
}

HRESULT Platform::DehydratePlaceholder(const std::string& path, int64_t usn) {
  Frame f = Op("dehydrate");
  f.head["path"] = path;
  f.head["usn"] = usn;
  return Simple(std::move(f));
}

HRESULT Platform::SetInSyncState(const std::string& path, bool in_sync, int64_t usn) {
  Frame f = Op("set_in_sync");
  f.head["path"] = path;
  f.head["in_sync"] = in_sync;
  f.head["usn"] = usn;
  return Simple(std::move(f));
}

// out must point to an object. It may have been filled even when the result is not kS_OK, see
// ReadPlaceholderInfo.
HRESULT Platform::GetPlaceholderInfo(const std::string& path, PlaceholderInfo* out) {
  Frame f = Op("placeholder_info");
  f.head["path"] = path;
  auto r = Call(std::move(f));
  if (!r) return FromError(r.error());
  HRESULT hr = FromReply(*r);
  if (hr != kS_OK) return hr;
  return ReadPlaceholderInfo(r->head, out);
}

HRESULT Platform::SetPinState(const std::string& path, uint32_t pin_state, uint32_t flags) {
  if (flags != kCfSetPinFlagNone || pin_state > kCfPinStateInherit) return kE_INVALIDARG;
  Frame f = Op("set_pin_state");
  f.head["path"] = path;
  f.head["pin_state"] = pin_state;
  return Simple(std::move(f));
}

// Fetches at most capacity ranges, and at most 1024 a call. When there are more, the result is
// kErrorMoreData with the first part already in out, so the caller must not treat that code as an
// empty answer.
HRESULT Platform::GetPlaceholderRangeInfo(const std::string& path, uint32_t info_class, int64_t offset, int64_t length,
                                          size_t capacity, std::vector<FileRange>* out) {
  // The most ranges one answer carries.
  constexpr size_t kMaxRanges = 1024;
  if (out == nullptr || info_class != kCfPlaceholderRangeInfoOnDisk || offset < 0 || capacity == 0 ||
      (length < 0 && length != kCfEof)) {
    return kE_INVALIDARG;
  }
  out->clear();
  Frame f = Op("range_info");
  f.head["path"] = path;
  f.head["offset"] = offset;
  // kCfEof is the one negative length let through, and it is sent as INT64_MAX.
  f.head["length"] = length == kCfEof ? INT64_MAX : length;
  // A capacity of 5000 asks for 1024 ranges, a capacity of 10 for 10.
  f.head["max"] = std::min(capacity, kMaxRanges);
  auto r = Call(std::move(f));
  if (!r) return FromError(r.error());
  if (HRESULT hr = FromReply(*r); hr != kS_OK) return hr;
  auto it = r->head.find("ranges");
  if (it == r->head.end() || !it->is_array()) return kE_FAIL;
  for (const auto& e : *it) {
    // A malformed entry fails the whole call; out may by then hold the entries before it.
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_number_integer()) return kE_FAIL;
    out->push_back({e[0].get<int64_t>(), e[1].get<int64_t>()});
  }
  return r->head.value("more", false) ? HresultFromWin32(kErrorMoreData) : kS_OK;
}

HRESULT Platform::GetFileBasicInfo(const std::string& path, FileBasicInfo* out) {
  if (out == nullptr) return kE_INVALIDARG;
  Frame f = Op("basic_info");
  f.head["path"] = path;
  auto r = Call(std::move(f));
  if (!r) return FromError(r.error());
  if (HRESULT hr = FromReply(*r); hr != kS_OK) return hr;
  const Value& h = r->head;
  out->creation_time = Num<int64_t>(h, "creation_time");
  out->last_access_time = Num<int64_t>(h, "last_access_time");
  out->last_write_time = Num<int64_t>(h, "last_write_time");
  out->change_time = Num<int64_t>(h, "change_time");
  out->file_attributes = Num<uint32_t>(h, "attributes");
  return kS_OK;
}

HRESULT Platform::SetFileBasicInfo(const std::string& path, const FileBasicInfo& info) {
  Frame f = Op("set_basic_info");
  f.head["path"] = path;
  f.head["creation_time"] = info.creation_time;
  f.head["last_access_time"] = info.last_access_time;
  f.head["last_write_time"] = info.last_write_time;
  f.head["change_time"] = info.change_time;
  f.head["attributes"] = info.file_attributes;
  return Simple(std::move(f));
}

// There is no HRESULT to return here, so a failed call or a malformed answer is reported as
// kCfPlaceholderStateInvalid.
uint32_t Platform::GetPlaceholderState(const std::string& path) {
  Frame f = Op("placeholder_state");
  f.head["path"] = path;
  auto r = Call(std::move(f));
  if (!r) return kCfPlaceholderStateInvalid;
  HRESULT hr = FromReply(*r);
  if (hr == HresultFromWin32(kErrorCloudFileNotUnderSyncRoot)) {
    // No root holds it, so no filter serves it: an ordinary item when it
    // is there at all.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? kCfPlaceholderStateNoStates : kCfPlaceholderStateInvalid;
  }
  if (hr != kS_OK) return kCfPlaceholderStateInvalid;
  auto it = r->head.find("state");
  if (it == r->head.end() || !it->is_number_unsigned()) return kCfPlaceholderStateInvalid;
  return it->get<uint32_t>();
}

namespace {

// The service opens the item and passes the open descriptor back with its answer. Exactly one must
// come; out then owns it.
HRESULT OpenThrough(const std::filesystem::path& socket, const std::string& path, bool write, bool raw,
                    base::UniqueFd* out) {
  Frame f = Op("open");
  f.head["path"] = path;
  f.head["write"] = write;
  f.head["raw"] = raw;
  auto r = OneCall(socket, std::move(f));
  if (!r) return FromError(r.error());
  HRESULT hr = FromReply(*r);
  if (hr != kS_OK) return hr;
  if (r->fds.size() != 1) return kE_FAIL;
  *out = std::move(r->fds[0]);
  return kS_OK;
}

}  // namespace

HRESULT Platform::OpenFileRaw(const std::string& path, bool write, base::UniqueFd* out) {
  HRESULT hr = OpenThrough(socket_, path, write, true, out);
  return hr == HresultFromErrno(EACCES) ? kE_ACCESSDENIED : hr;
}

// ---- readings of many open items at once ----

static_assert(kItemReadingsPerRequest == cloudfs::kMaxItemReadings);

namespace {

// An item's current path and index, as GetSyncRootInfoByHandle finds them;
// false when the item cannot say, its root's answer then the failure and
// its placeholder's what the single call gives.
bool ItemWhereabouts(Platform& platform, int fd, std::string* path, uint64_t* index, ItemReading* r) {
  struct stat st;
  const int stat_error = fstat(fd, &st) == 0 ? 0 : errno;
  const HRESULT found = GetFinalPathName(fd, path);
  if (stat_error == 0 && found == kS_OK) {
    *index = static_cast<uint64_t>(st.st_ino);
    return true;
  }
  r->root_result = stat_error != 0 ? HresultFromErrno(stat_error) : found;
  // The path may be known even though fstat failed. The placeholder question needs just the path,
  // so it is still asked.
  r->info_result = found != kS_OK ? found : platform.GetPlaceholderInfo(*path, &r->info);
  return false;
}

// One answer element of an item_readings request read into r; false when
// the element is not one the service gives.
bool ReadItemAnswer(const Value& item, const Value& roots, ItemReading* r) {
  if (!item.is_object()) return false;
  auto root = item.find("root");
  auto info = item.find("info");
  if (root == item.end() || !root->is_object() || info == item.end() || !info->is_object()) return false;
  r->root_result = FromReplyHead(*root);
  if (r->root_result == kS_OK) {
    auto at = root->find("index");
    // An answer names its root by position in the shared roots list, so the data of a root with
    // many items is sent once. The position is checked before use: with two roots, 0 and 1 are
    // valid.
    if (at == root->end() || !at->is_number_integer() || at->get<int64_t>() < 0 ||
        static_cast<uint64_t>(at->get<int64_t>()) >= roots.size()) {
      return false;
    }
    ReadSyncRootInfo(roots[static_cast<size_t>(at->get<int64_t>())], &r->root);
  }
  r->info_result = FromReplyHead(*info);
  // The info part has an errno of its own, so an item can have its root's data and still fail
  // here, or the reverse.
  if (r->info_result == kS_OK) r->info_result = ReadPlaceholderInfo(*info, &r->info);
  return true;
}

}  // namespace

// Asks for many items in one request instead of two calls for each. out gets one entry for each
// descriptor, in the same order. Failures stand in an entry's root_result and info_result, while
// the function itself returns kS_OK, so callers must look at both.
HRESULT Platform::GetItemReadings(const std::vector<int>& fds, std::vector<ItemReading>* out) {
  if (!out) return kE_INVALIDARG;
  out->assign(fds.size(), ItemReading{});
  std::vector<std::string> paths(fds.size());
  std::vector<size_t> asked;  // the items whose readings the service gives
  Value items = Value::array();
  auto one_by_one = [&](const std::vector<size_t>& which) {
    for (size_t i : which) {
      ItemReading& r = (*out)[i];
      r.root_result = GetSyncRootInfoByHandle(fds[i], &r.root);
      r.info_result = GetPlaceholderInfo(paths[i], &r.info);
    }
  };
  auto ask = [&] {
    if (asked.empty()) return;
    Frame f = Op("item_readings");
    f.payload = base::json::Encode(items);
    auto reply = Call(std::move(f));
    bool read = reply && FromReply(*reply) == kS_OK;
    base::Result<Value> doc =
        read ? base::json::Decode(reply->payload, {.max_bytes = cloudfs::kMaxPayload, .reject_duplicate_keys = true})
             : base::Result<Value>(base::Fail("no readings"));
    const Value* roots = nullptr;
    const Value* answers = nullptr;
    if (doc && doc->is_object()) {
      auto r = doc->find("roots");
      auto a = doc->find("items");
      // Answer k belongs to asked[k], so a list of another length cannot be assigned and is
      // ignored whole.
      if (r != doc->end() && r->is_array() && a != doc->end() && a->is_array() && a->size() == asked.size()) {
        roots = &*r;
        answers = &*a;
      }
    }
    std::vector<size_t> unread;
    for (size_t k = 0; k < asked.size(); k++) {
      // An element refused halfway may have written part of its reading; the single calls then set
      // both results anew.
      if (!answers || !ReadItemAnswer((*answers)[k], *roots, &(*out)[asked[k]])) unread.push_back(asked[k]);
    }
    // A service that refuses the request whole (one from before it took
    // it, or an answer too large to send) is asked the single questions.
    one_by_one(unread);
    // Both lists are emptied together because they run in step: items[k] is the question for
    // asked[k].
    asked.clear();
    items = Value::array();
  };
  for (size_t i = 0; i < fds.size(); i++) {
    uint64_t index = 0;
    // On false both results are already set, so the item needs no further question.
    if (!ItemWhereabouts(*this, fds[i], &paths[i], &index, &(*out)[i])) continue;
    if (paths[i].empty() || paths[i][0] != '/') {
      one_by_one({i});
      continue;
    }
    items.push_back(Value{{"path", paths[i]}, {"file_index", index}});
    asked.push_back(i);
    // A full batch goes out at once; the call after the loop sends the rest and does nothing when
    // there is none.
    if (asked.size() == kItemReadingsPerRequest) ask();
  }
  ask();
  return kS_OK;
}

namespace {

// Opens path on a connection of its own and hands that connection over with the descriptor, since
// the open lasts as long as the connection. conn, fd and handle are set only on success; on
// failure the connection is closed on return. broken may be set in either case.
HRESULT OpenHeld(const std::filesystem::path& socket, const std::string& path, uint32_t access, uint32_t share,
                 bool oplock, base::UniqueFd* conn, base::UniqueFd* fd, uint64_t* handle, bool* broken) {
  auto c = Dial(socket);
  if (!c) return FromError(c.error());
  Frame f = Op("open");
  f.head["id"] = 1;
  f.head["path"] = path;
  f.head["write"] = (access & kAccessWrite) != 0;
  f.head["delete"] = (access & kAccessDelete) != 0;
  f.head["share"] = share & (kFileShareRead | kFileShareWrite | kFileShareDelete);
  f.head["oplock"] = oplock;
  if (auto st = cloudfs::WriteFrame(c->get(), f); !st) return FromError(st.error());
  // Another open may break the handle before its answer is on the way: the
  // notice then comes first, and the handle is born broken.
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  std::optional<cloudfs::Frame> r;
  while (!r) {
    // Counted anew each round, so that notices arriving first do not restart the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c->get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return HresultFromErrno(ETIMEDOUT);
    auto got = cloudfs::ReadFrame(c->get());
    if (!got) return FromError(got.error());
    if (!*got) return HresultFromErrno(ECONNABORTED);
    if ((*got)->head.contains("event")) {
      if (Str((*got)->head, "event") == "oplock_break") *broken = true;
      continue;
    }
    r = std::move(**got);
  }
  HRESULT hr = FromReply(*r);
  if (hr != kS_OK) return hr;
  if (r->fds.size() != 1) return kE_FAIL;
  *handle = Num<uint64_t>(r->head, "handle");
  *fd = std::move(r->fds[0]);
  *conn = std::move(*c);
  return kS_OK;
}

}  // namespace

HRESULT Platform::OpenFileWithOplock(const std::string& path, uint32_t flags, std::unique_ptr<ProtectedHandle>* out) {
  uint32_t access = kAccessRead | ((flags & kCfOpenFileFlagWriteAccess) ? kAccessWrite : 0) |
                    ((flags & kCfOpenFileFlagDeleteAccess) ? kAccessDelete : 0);
  uint32_t share = (flags & kCfOpenFileFlagExclusive) ? 0 : kFileShareRead | kFileShareWrite | kFileShareDelete;
  std::unique_ptr<ProtectedHandle> h(new ProtectedHandle());
  HRESULT hr = OpenHeld(socket_, path, access, share, true, &h->conn_, &h->fd_, &h->handle_, &h->broken_);
  if (hr != kS_OK) return hr;
  // The open itself used id 1, so the handle's first call gets id 2.
  h->next_id_ = 1;
  *out = std::move(h);
  return kS_OK;
}

HRESULT Platform::OpenFileShared(const std::string& path, uint32_t access, uint32_t share,
                                 std::unique_ptr<ProtectedHandle>* out) {
  std::unique_ptr<ProtectedHandle> h(new ProtectedHandle());
  HRESULT hr = OpenHeld(socket_, path, access, share, false, &h->conn_, &h->fd_, &h->handle_, &h->broken_);
  if (hr != kS_OK) return hr;
  h->next_id_ = 1;
  *out = std::move(h);
  return kS_OK;
}

ProtectedHandle::~ProtectedHandle() {
  // Closing the connection releases the open on the service's side.
}

void ProtectedHandle::Drain() {
  // Caller holds mu_. Only notices come unasked on this connection.
  for (;;) {
    pollfd p{conn_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    auto f = cloudfs::ReadFrame(conn_.get());
    if (!f || !*f) {
      broken_ = true;  // the service is gone, and the open with it
      conn_.Reset();
      return;
    }
    if (Str((*f)->head, "event") == "oplock_break") broken_ = true;
  }
}

// Sends one request and reads until its answer comes. Callers hold mu_, so a single call is under
// way at a time. Notices that arrive in between set broken_, and an answer with another id, such
// as one left from a call that timed out, is passed over.
base::Result<int> ProtectedHandle::Call(const char* op) {
  if (!conn_) return base::Fail(base::ErrnoError("protected handle", ENOTCONN));
  Frame f = Op(op);
  uint64_t id = ++next_id_;
  f.head["id"] = id;
  f.head["handle"] = handle_;
  TAVREL_TRY(cloudfs::WriteFrame(conn_.get(), f));
  auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn_.get(), POLLIN, 0};
    // Waits in steps of one second, so the deadline is looked at even when nothing arrives.
    if (poll(&p, 1, 1000) <= 0) continue;
    auto r = TAVREL_TRY(cloudfs::ReadFrame(conn_.get()));
    if (!r) return base::Fail(base::ErrnoError("protected handle", ECONNABORTED));
    if (r->head.contains("event")) {
      if (Str(r->head, "event") == "oplock_break") broken_ = true;
      continue;
    }
    if (Num<uint64_t>(r->head, "id") != id) continue;
    return Num<int>(r->head, "errno");
  }
  return base::Fail(base::ErrnoError("protected handle", ETIMEDOUT));
}

// Adds a reference only while the handle is unbroken. A refused or failed call breaks it as well,
// and nothing sets broken_ back, so later attempts fail without asking the service.
bool ProtectedHandle::Reference() {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  auto r = Call("reference");
  if (!r || *r != 0) {
    broken_ = true;
    return false;
  }
  references_++;
  return true;
}

void ProtectedHandle::Release() {
  std::lock_guard lock(mu_);
  // A Release without a matching Reference sends nothing and cannot take the count below zero.
  if (references_ == 0) return;
  references_--;
  // The programs whose opens broke the handle wait for this; a failed
  // call leaves them to the handle's close.
  base::IgnoreError(Call("release"), "the close lets the waiters go as well");
}

bool ProtectedHandle::Broken() {
  std::lock_guard lock(mu_);
  // Notices lie unread on the connection between calls, so they are fetched before the answer is
  // given.
  if (!broken_ && conn_) Drain();
  return broken_;
}

// Gives up the open whether or not the service answers: both descriptors are closed in either
// case. A second Close finds no connection and returns kS_OK.
HRESULT ProtectedHandle::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return kS_OK;
  auto r = Call("close_handle");
  conn_.Reset();
  fd_.Reset();
  if (!r) return FromError(r.error());
  return HresultFromErrno(*r);
}

bool ReferenceProtectedHandle(ProtectedHandle* handle) { return handle != nullptr && handle->Reference(); }

HRESULT GetPlatformInfo(PlatformInfo* out) {
  if (!out) return kE_INVALIDARG;
  *out = kPlatformInfo;
  return kS_OK;
}

std::filesystem::path DefaultSocketPath() {
  auto dir = RuntimeDir();
  // Without a runtime folder the path is empty, which Dial refuses.
  if (dir.empty()) return {};
  return dir / cloudfs::kSocketFolder / cloudfs::kSocketName;
}

// Returns at once when the service already answers. Otherwise it starts program detached and tries
// the socket every 20 ms until it answers, ctx ends or timeout passes. A program that cannot be
// run shows up as the timeout, because the exec happens in a process that is not waited for here.
base::Status EnsureService(const base::Context& ctx, const std::filesystem::path& program,
                           const std::vector<std::string>& args, const std::filesystem::path& socket,
                           std::chrono::milliseconds timeout) {
  if (Dial(socket)) return base::Ok();
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_s, which must not change from here to execv. Building both before fork
  // keeps memory allocation out of the children, where a lock held by another thread of the caller
  // could hang it.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The service is the user's for the session, not the caller's child: a
  // middle process starts it in a session of its own and ends at once.
  pid_t mid = fork();
  if (mid < 0) return base::Fail(base::ErrnoError("start " + program.string(), errno));
  if (mid == 0) {
    setsid();
    // The middle process leads the new session. Its child does not, so the service cannot pick up
    // a controlling terminal by opening one.
    pid_t child = fork();
    // _exit skips the exit handlers and stream buffers copied from the caller, which must not run
    // or be written twice.
    if (child != 0) _exit(child < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // Descriptors inherited from the caller would otherwise stay open for as long as the service
    // runs.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // Reaps the middle process so that no zombie is left; a signal just restarts the wait.
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The socket is tried before the context and the deadline are looked at, so there is one
    // attempt even with a timeout of 0.
    if (Dial(socket)) return base::Ok();
    if (ctx.IsDone()) return base::Fail(base::Wrap(ctx.Err().error(), "start " + program.string()));
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf("start %s: socket %s did not answer", program.string(), socket.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Volume and inode together name an item whatever its path: serial 7 and inode 42 give 7:42. The
// inode alone may occur on several file systems.
base::Result<std::string> FileBinding(int fd) {
  auto st = TAVREL_TRY(StatFd(fd, "binding"));
  auto serial = TAVREL_TRY(VolumeSerialFd(fd, "binding"));
  return std::to_string(serial) + ":" + std::to_string(st.inode);
}

HRESULT GetFinalPathName(int fd, std::string* out) {
  char buf[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n < 0) return HresultFromErrno(errno);
  // readlink cuts a long path silently and adds no zero byte, so a result that fills the buffer
  // may be incomplete and is refused; up to 4095 bytes pass.
  if (static_cast<size_t>(n) >= sizeof buf) return HresultFromErrno(ENAMETOOLONG);
  out->assign(buf, static_cast<size_t>(n));
  return kS_OK;
}

namespace {

// Tells whether path still names the item held open as fd, which it may not after a rename or a
// replacement; another item gives kE_ACCESSDENIED. O_PATH with O_NOFOLLOW opens a link itself, so
// a link put in the item's place does not count as the item.
HRESULT SameItem(int fd, const std::string& path) {
  auto held = FileBinding(fd);
  if (!held) return HresultFromErrno(base::ErrnoOf(held.error()) ? base::ErrnoOf(held.error()) : EIO);
  base::UniqueFd now(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!now) return HresultFromErrno(errno);
  auto b = FileBinding(now.get());
  if (!b) return HresultFromErrno(base::ErrnoOf(b.error()) ? base::ErrnoOf(b.error()) : EIO);
  return *b == *held ? kS_OK : kE_ACCESSDENIED;
}

}  // namespace

HRESULT DeleteByHandle(int fd, const std::string& path) {
  HRESULT hr = SameItem(fd, path);
  if (hr != kS_OK) return hr;
  struct stat st;
  if (fstat(fd, &st) != 0) return HresultFromErrno(errno);
  // A folder needs AT_REMOVEDIR and must be empty, or the call fails. The type is taken from the
  // held descriptor, which SameItem has just matched to the path.
  if (unlinkat(AT_FDCWD, path.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return HresultFromErrno(errno);
  return kS_OK;
}

HRESULT RenameByHandle(int fd, const std::string& path, const std::string& new_path) {
  HRESULT hr = SameItem(fd, path);
  if (hr != kS_OK) return hr;
  // An existing new_path is not replaced: the call then fails with EEXIST.
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) != 0) {
    return HresultFromErrno(errno);
  }
  return kS_OK;
}

// Searches root and the folders below it for an inode number and opens the first match with
// O_PATH, which refers to the item without opening its content. Folders that cannot be opened are
// passed over; without a match the result is kErrorFileNotFound.
HRESULT OpenFileById(const std::string& root, uint64_t file_index, base::UniqueFd* out) {
  // Breadth-first over the tree without following links.
  std::vector<std::string> queue = {root};
  while (!queue.empty()) {
    std::string dir = std::move(queue.back());
    queue.pop_back();
    base::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) continue;
    struct stat st;
    // Needed for root itself, which appears in no listing read here; the folders below it were
    // already compared as entries of their parents.
    if (fstat(dfd.get(), &st) == 0 && st.st_ino == file_index) {
      out->Reset(open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      return *out ? kS_OK : HresultFromErrno(errno);
    }
    DIR* d = fdopendir(dfd.Release());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = dir + "/" + std::string(name);
      // The listing already gives the inode number, so no stat is needed for each entry.
      if (e->d_ino == file_index) {
        closedir(d);
        out->Reset(open(child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        return *out ? kS_OK : HresultFromErrno(errno);
      }
      // A link to a folder has the type DT_LNK and is not entered, so links cannot lead the search
      // in circles or out of the tree.
      if (e->d_type == DT_DIR) queue.push_back(child);
    }
    closedir(d);
  }
  return HresultFromWin32(kErrorFileNotFound);
}

}  // namespace tavrel::winlayer::cloudfiles
