// manager.cpp: profiles, the public operations, tasks, failure recording,
// transports and the space check of the operation manager.
#include "pkg/whaleclient/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "pkg/base/format.hpp"
#include "pkg/base/lexical_path.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/whaleclient/transport.hpp"

namespace tavrel::whaleclient {

namespace v1 = vozuv::v1;
using namespace std::chrono_literals;

namespace {

// Turns public calls into stored operation records and background tasks that work on them. A
// Begin, Confirm or Retry call checks its input, saves the record and then launches a road, which
// loads the record again by its ID; Resume launches roads for the records a stopped process left
// behind. The mutex mu guards the profiles, the registry of running tasks and the saving of
// records. The registry admits one task per operation, gives Cancel its handle and lets the
// destructor wait for the end of the tasks. Saving must come before launching, and waiting for the
// old task before a retry.
std::string recordNow() {
  return FormatOperationTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Whether something is at path (a link counts as itself when follow is
// false), absence, or the failure of the query.
base::Result<bool> pathPresent(const std::string& path, bool follow = true) {
  // For a dangling link, stat reports ENOENT and the path counts as absent, while lstat sees the
  // link itself and reports it present.
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError(follow ? "stat" : "lstat", path, errno));
}

}  // namespace

// store_ is built from the member Root because the parameter has been moved from. When two
// profiles share a ServerID the later one wins.
Manager::Manager(std::string root, const std::vector<clientprofile::Profile>& list)
    : Root(std::move(root)), store_(Root) {
  for (const auto& p : list) profiles[p.ServerID] = p;
}

// Tasks hold a plain pointer to this manager, so it may not go away while one is registered.
Manager::~Manager() {
  std::unique_lock lock(mu);
  for (auto& [id, reg] : cancels) reg.cancel();
  // The wait gives up mu while it sleeps; the tasks need mu to save and to unregister.
  unregistered_.wait(lock, [&] { return cancels.empty(); });
}

// The root is made clean and absolute here, and its directory is ensured before a caller gets the
// manager.
base::Result<std::unique_ptr<Manager>> NewManager(std::string_view root,
                                                  const std::vector<clientprofile::Profile>& profiles) {
  if (!base::IsAbsPath(root)) return base::Fail("Vozuv operation root must be absolute");
  auto m = std::make_unique<Manager>(base::CleanPath(root), profiles);
  TAVREL_TRY(privatefile::EnsureDir(m->Root));
  return m;
}

void Manager::AddProfile(const clientprofile::Profile& p) {
  std::lock_guard lock(mu);
  profiles[p.ServerID] = p;
}

// Later lookups for this server fail; a download task that already has its transport keeps using
// it.
void Manager::RemoveProfile(std::string_view server_id) {
  std::lock_guard lock(mu);
  if (auto it = profiles.find(server_id); it != profiles.end()) profiles.erase(it);
}

// Returns a copy made under the lock, so the caller's profile does not change or vanish when the
// map is edited.
base::Result<clientprofile::Profile> Manager::profile(std::string_view server_id) {
  std::lock_guard lock(mu);
  auto it = profiles.find(server_id);
  if (it == profiles.end()) return base::Fail(base::Errorf("Vozuv server profile %q is unavailable", server_id));
  return it->second;
}

base::Result<std::shared_ptr<Exchanger>> Manager::transport(std::string_view server_id) {
  clientprofile::Profile p = TAVREL_TRY(profile(server_id));
  if (TransportFor) {
    std::shared_ptr<Exchanger> ex = TAVREL_TRY(TransportFor(p));
    // A null transport becomes an error here, which lets the roads dereference a successful result
    // without checking again.
    if (!ex) return base::Fail("Vozuv transport is unavailable");
    return ex;
  }
  // A session timeout of zero or below counts as not set and takes the default.
  TransportConfig cfg{
      .Address = p.Address,
      .IdentityFile = p.IdentityFile,
      .KnownHosts = p.KnownHosts,
      .Port = p.SSHPort,
      .Timeout = p.SessionTimeout > base::Duration::zero() ? p.SessionTimeout : kDefaultTransportTimeout};
  std::shared_ptr<Transport> t = TAVREL_TRY(NewTransport(cfg));
  return std::shared_ptr<Exchanger>(std::move(t));
}

int64_t Manager::windowSize() const {
  // A value out of range is replaced by the default, not clamped: a size just above the maximum
  // gives kDefaultWindowSize, not the maximum.
  if (WindowSize < 1 || WindowSize > v1::kMaxPayloadSize) return kDefaultWindowSize;
  return WindowSize;
}

base::Result<Operation> Manager::Get(std::string_view operation_id) const { return store_.Get(operation_id); }

base::Result<std::vector<Operation>> Manager::List() const { return store_.List(); }

// Store write and OnChange happen under one lock, so changes are reported in the order in which
// they were stored. The hook runs with mu held and holds up other saves, launches and cancels
// while it works.
base::Status Manager::save(Operation& op) {
  std::lock_guard lock(mu);
  TAVREL_TRY(store_.save(op));
  if (OnChange) OnChange(op);
  return base::Ok();
}

// The target directory may not exist yet, so free space is measured at its nearest existing
// ancestor: for /data/a/b with only /data present, the loop steps up twice.
base::Status Manager::ensureSpace(const std::string& path, int64_t bytes) {
  if (bytes < 0) return base::Fail("Vozuv space requirement is invalid");
  std::string dir = base::CleanPath(path);
  for (;;) {
    bool present = TAVREL_TRY(pathPresent(dir));
    if (present) break;
    std::string parent = base::CleanPath(dir + "/..");
    // The parent of "/" is "/" again, which would otherwise keep the loop running for ever.
    if (parent == dir) return base::Fail("Vozuv filesystem root is unavailable");
    dir = parent;
  }
  int64_t available = TAVREL_TRY(filesystemAvailable(dir));
  int64_t margin = spoolSafetyMargin(bytes);
  // The margin is taken from the available side, which avoids the sum bytes + margin and its
  // possible overflow. With 1000 available, a margin of 100 and 950 wanted, 900 is too little.
  if (available - margin >= bytes) return base::Ok();
  return base::Fail(
      base::Errorf("insufficient space for Vozuv: available=%d required=%d safety=%d", available, bytes, margin));
}

// ---- Creating operations ----

base::Result<Operation> Manager::BeginPut(const base::Context& ctx, std::string_view server_id,
                                          std::string_view logical_repo_id, std::string_view logical_path,
                                          std::string_view source_path) {
  if (!base::Uuid::Parse(logical_repo_id)) return base::Fail("logical repository ID must be UUID");
  TAVREL_TRY(v1::ValidateLogicalPath(logical_path));
  if (!base::IsAbsPath(source_path)) return base::Fail("Vozuv source path must be absolute");
  // Only the existence of the profile matters here; the result is dropped and the task looks it up
  // again.
  TAVREL_TRY(profile(server_id));
  std::string source = base::CleanPath(source_path);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. Empty files are refused, and a
  // failed query gives the same message as a wrong type or size.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > v1::kMaxExpectedSize) {
    return base::Fail("Vozuv source must be a regular file within the size limit");
  }

  // Held until the record with its ReservedBytes is saved. A second BeginPut therefore lists that
  // reservation when it chooses a spool, and two uploads cannot both count on the same free space.
  std::lock_guard spool_lock(spoolMu);
  SpoolInputs in{
      .Root = Root, .SpoolCandidates = SpoolCandidates, .SpoolSourceIdentity = SpoolSourceIdentity, .List = [this] {
        return List();
      }};
  SpoolChoice choice = TAVREL_TRY(selectSpool(in, source, st.st_size));

  Operation op;
  op.Schema = std::string(kOperationSchema);
  op.OperationID = base::Uuid::NewRandom().String();
  op.ServerID = std::string(server_id);
  op.Direction = std::string(v1::kDirectionPut);
  op.LogicalRepoID = std::string(logical_repo_id);
  op.LogicalPath = std::string(logical_path);
  op.GenerationID = base::Uuid::NewRandom().String();
  op.SourcePath = source;
  op.SpoolRoot = choice.SpoolRoot;
  op.SpoolVolumeID = choice.SpoolVolumeID;
  op.SpoolDeviceID = choice.SpoolDeviceID;
  op.ReservedBytes = choice.ReservedBytes;
  op.State = std::string(kStatePreparing);
  op.CreatedAt = recordNow();
  op.UpdatedAt = op.CreatedAt;
  // The task finds its work by loading this record, so it must be stored before the launch.
  TAVREL_TRY(save(op));
  launch(ctx, op.OperationID, &Manager::runPut);
  return op;
}

base::Result<Operation> Manager::beginGetRecord(const base::Context& ctx, Operation op) {
  // A dangling link in the way is a destination too: the final rename would
  // refuse it.
  bool present = TAVREL_TRY(pathPresent(op.DestinationPath, false));
  if (present) return base::Fail("Vozuv destination already exists");
  // An unknown server is refused before any record is written.
  TAVREL_TRY(profile(op.ServerID));
  op.Schema = std::string(kOperationSchema);
  op.OperationID = base::Uuid::NewRandom().String();
  op.Direction = std::string(v1::kDirectionGet);
  // Needs the operation ID assigned above, which is part of the partial's name.
  op.PartialPath = partialPath(op.DestinationPath, op.OperationID);
  op.State = std::string(kStateQuoting);
  op.CreatedAt = recordNow();
  op.UpdatedAt = op.CreatedAt;
  TAVREL_TRY(save(op));
  launch(ctx, op.OperationID, &Manager::runQuote);
  return op;
}

base::Result<Operation> Manager::BeginGet(const base::Context& ctx, std::string_view server_id, int64_t revision,
                                          std::string_view destination, const v1::Identity& identity) {
  TAVREL_TRY(v1::Validate(identity));
  if (revision <= 0 || !base::IsAbsPath(destination)) {
    return base::Fail("Vozuv GET revision and destination are invalid");
  }
  Operation op;
  op.ServerID = std::string(server_id);
  op.LogicalRepoID = identity.LogicalRepoID;
  op.LogicalPath = identity.LogicalPath;
  op.GenerationID = identity.GenerationID;
  // With the identity set, runQuote asks for a quote; BeginGetTarget leaves it empty, and the same
  // road discovers it.
  op.Identity = identity;
  op.Revision = revision;
  op.DestinationPath = base::CleanPath(destination);
  return beginGetRecord(ctx, std::move(op));
}

base::Result<Operation> Manager::BeginGetTarget(const base::Context& ctx, std::string_view server_id,
                                                std::string_view logical_repo_id, std::string_view logical_path,
                                                int64_t revision, std::string_view destination) {
  // Bad input of each kind shares one message, and nothing has been stored at this point.
  if (!v1::CanonicalUUID(logical_repo_id) || !v1::ValidateLogicalPath(logical_path) || revision <= 0 ||
      !base::IsAbsPath(destination)) {
    return base::Fail("Vozuv GET target is invalid");
  }
  Operation op;
  op.ServerID = std::string(server_id);
  op.LogicalRepoID = std::string(logical_repo_id);
  op.LogicalPath = std::string(logical_path);
  op.Revision = revision;
  op.DestinationPath = base::CleanPath(destination);
  return beginGetRecord(ctx, std::move(op));
}

// ---- Moving operations ----

base::Result<Operation> Manager::ConfirmGet(const base::Context& ctx, std::string_view operation_id) {
  Operation op = TAVREL_TRY(Get(operation_id));
  if (op.Direction != v1::kDirectionGet || op.State != kStateAwaitingConfirmation || !op.Identity) {
    return base::Fail("Vozuv GET is not awaiting confirmation");
  }
  // Checked before anything changes: when space is short the record still awaits confirmation, and
  // the user can confirm again later. Bytes already fetched are not counted twice.
  TAVREL_TRY(ensureSpace(base::CleanPath(op.DestinationPath + "/.."), op.Identity->ExpectedSize - op.BytesHave));
  // Beyond going out with the transfer requests, a non-empty token tells Retry that the user has
  // agreed and the download road may run.
  op.ConfirmationToken = base::Uuid::NewRandom().String();
  op.State = std::string(kStateMaterializing);
  op.LastError.clear();
  TAVREL_TRY(save(op));
  launch(ctx, op.OperationID, &Manager::runGet);
  return op;
}

base::Result<Operation> Manager::Cancel(std::string_view operation_id, bool remove_payload) {
  {
    std::lock_guard lock(mu);
    // The task is told to stop before the record changes. The lock covers the lookup alone,
    // because save below takes mu itself.
    if (auto it = cancels.find(operation_id); it != cancels.end()) it->second.cancel();
  }
  Operation op = TAVREL_TRY(Get(operation_id));
  // The task may have finished before the signal reached it; a completed record is not turned into
  // a cancelled one.
  if (op.State == kStatePublished || op.State == kStateLocal) {
    return base::Fail("completed Vozuv operation cannot be cancelled");
  }
  op.State = std::string(kStateCancelled);
  op.LastError.clear();
  TAVREL_TRY(save(op));
  if (remove_payload) {
    removeSpoolPayload(op);
    // The result is ignored: a download that was never confirmed has no partial to remove.
    if (!op.PartialPath.empty()) ::unlink(op.PartialPath.c_str());
  }
  return op;
}

base::Result<Operation> Manager::Retry(const base::Context& ctx, std::string_view operation_id) {
  Operation op = TAVREL_TRY(Get(operation_id));
  if (op.State != kStateFailed && op.State != kStatePaused) return base::Fail("Vozuv operation is not retryable");
  // A failing task saves "failed" before it leaves the registry, and launch ignores an ID that is
  // still registered. Without this wait a quick retry could save its new state and start nothing.
  TAVREL_TRY(waitIdle(ctx, op.OperationID));
  op.LastError.clear();
  Road road;
  if (op.Direction == v1::kDirectionPut) {
    road = &Manager::runPut;
    if (!op.Identity) {
      op.State = std::string(kStatePreparing);
    } else if (op.BytesHave == op.Identity->ExpectedSize) {
      op.State = std::string(kStateCommitting);
    } else {
      op.State = std::string(kStateReady);
    }
  } else if (!op.ConfirmationToken.empty()) {
    road = &Manager::runGet;
    op.State = std::string(kStateMaterializing);
  } else {
    // No token means the user never confirmed, so the download goes back to the quote and will ask
    // again.
    road = &Manager::runQuote;
    op.State = std::string(kStateQuoting);
  }
  TAVREL_TRY(save(op));
  launch(ctx, op.OperationID, road);
  return op;
}

// Picks up the states in which a task was at work when the process ended. Records that await
// confirmation, failed, paused or were cancelled stay as they are until someone acts on them.
base::Status Manager::Resume(const base::Context& ctx) {
  std::vector<Operation> ops = TAVREL_TRY(List());
  for (const Operation& op : ops) {
    const std::string& s = op.State;
    if (s == kStatePreparing || s == kStateReady || s == kStateTransferring || s == kStateCommitting) {
      launch(ctx, op.OperationID, &Manager::runPut);
    } else if (s == kStateQuoting) {
      launch(ctx, op.OperationID, &Manager::runQuote);
    } else if (s == kStateMaterializing || s == kStateVerifying) {
      launch(ctx, op.OperationID, &Manager::runGet);
    } else if (s == kStatePublished) {
      // The payload can outlive a stop that came between the published record and its removal; a
      // finished download's partial is handled the same way below.
      removeSpoolPayload(op);
    } else if (s == kStateLocal) {
      if (!op.PartialPath.empty()) ::unlink(op.PartialPath.c_str());
    }
  }
  return base::Ok();
}

void Manager::removeSpoolPayload(const Operation& op) const {
  // Cancel calls this for both directions, and a download has no spool to remove.
  if (op.Direction != v1::kDirectionPut) return;
  ::unlink(spoolPath(op).c_str());
  store_.removeExternalSpoolDir(op);
}

// ---- Tasks ----

void Manager::launch(const base::Context& ctx, const std::string& operation_id, Road road) {
  std::unique_lock lock(mu);
  // One task per operation: a second launch for a registered ID does nothing.
  if (cancels.contains(operation_id)) return;
  auto [child, cancel] = base::Context::WithCancel(ctx);
  // Marks this registration, so that the finishing task erases its own entry and not a later one
  // under the same ID.
  uint64_t serial = ++nextSerial_;
  cancels[operation_id] = Registration{cancel, serial};
  lock.unlock();
  runtime::Go(child, "the large-file transfer " + operation_id, [this, child, cancel, serial, id = operation_id, road] {
    // A drain of operations holds the task here; a context that ends first
    // leaves the record untouched.
    base::Result<runtime::Release> admitted = runtime::EnterContext(Admission, child);
    // When admission is refused the road is skipped, but the steps below still run, so the ID does
    // not stay registered.
    if (admitted) {
      (this->*road)(child, id);
      (*admitted)();
    }
    cancel();
    std::lock_guard done(mu);
    if (auto it = cancels.find(id); it != cancels.end() && it->second.serial == serial) cancels.erase(it);
    // Notified with mu still held: the destructor cannot return from its wait and destroy
    // unregistered_ before this call is done.
    unregistered_.notify_all();
  });
}

// A cancellation is not a failure: the record keeps its working state, and Resume can take it up
// after a restart.
void Manager::fail(const base::Error& err, Operation op) {
  if (base::Is(err, base::ErrCanceled())) return;
  // Cancel may have stored its state while the road was failing for another reason, such as a
  // closed connection; the user's cancel wins.
  if (auto stored = Get(op.OperationID); stored && stored->State == kStateCancelled) return;
  op.State = std::string(kStateFailed);
  op.LastError = err.Message();
  base::IgnoreError(save(op), "a record that cannot take the failure keeps its last state");
}

// Leaves a state that Retry accepts and Resume passes over, so the operation waits for a
// deliberate restart.
void Manager::pause(const base::Error& err, Operation op) {
  if (base::Is(err, base::ErrCanceled())) return;
  op.State = std::string(kStatePaused);
  op.LastError = err.Message();
  base::IgnoreError(save(op), "a terminal record keeps its state");
}

// Polls the registry every 5 ms for up to one second and also gives up when ctx ends. The registry
// is looked at before the deadline, so an idle operation returns at once.
base::Status Manager::waitIdle(const base::Context& ctx, const std::string& operation_id) {
  auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!cancels.contains(operation_id)) return base::Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail("previous Vozuv attempt is still stopping");
    TAVREL_TRY(ctx.Sleep(5ms));
  }
}

}  // namespace tavrel::whaleclient
