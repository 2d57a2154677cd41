// manager.hpp: the daemon's one owner of large-file transfers.
//
// The manager holds the server profiles it may transfer with, writes the
// durable record of every new upload and download, starts one task per
// running operation (through the task lifetime, holding one entry of the
// operation admission for its whole run), confirms, cancels and retries
// operations, and at daemon start resumes every unfinished one. The public
// operations only write records; capture, hashing and transfer run in the
// tasks, on one of three roads: the upload (upload.cpp), the quote and the
// download (download.cpp).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/clientprofile/clientprofile.hpp"
#include "pkg/runtime/admission.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"
#include "pkg/whaleclient/exchanger.hpp"
#include "pkg/whaleclient/operation.hpp"
#include "pkg/whaleclient/spool.hpp"

namespace tavrel::whaleclient {

// Bytes per transfer window as a manager is created (64 MiB).
inline constexpr int64_t kDefaultWindowSize = 67108864;

class Manager {
 public:
  using ChangeHook = std::function<void(const Operation&)>;
  using TransportHook = std::function<base::Result<std::shared_ptr<Exchanger>>(const clientprofile::Profile&)>;

  // Use NewManager.
  Manager(std::string root, const std::vector<clientprofile::Profile>& profiles);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels every task still registered and waits until each one has
  // unregistered, so no task outlives the manager it works for.
  ~Manager();

  // The daemon's operation admission; each running task holds one entry
  // for its whole run. Null admits at once.
  runtime::Admission* Admission = nullptr;
  // Absolute, cleaned manager root, as NewManager made it; not changed
  // afterwards.
  std::string Root;
  // Bytes per window; outside 1..1 GiB the roads use 64 MiB.
  int64_t WindowSize = kDefaultWindowSize;
  // Called after every successful record write with the record as written,
  // under the record lock: it must not call back into the manager.
  ChangeHook OnChange;
  // Makes the exchanger for a server; empty: the SSH transport.
  TransportHook TransportFor;
  // Lists spool volumes for an upload; empty: the manager's own folder.
  SpoolCandidatesFunc SpoolCandidates;
  // Identifies the volume of an upload's source; empty: the system's.
  SpoolSourceIdentityFunc SpoolSourceIdentity;

  // Adds or replaces the profile of its server.
  void AddProfile(const clientprofile::Profile& profile);
  // Forgets a server's profile; a running road keeps the transport it made.
  void RemoveProfile(std::string_view server_id);

  // Starts an upload of source_path (an absolute regular file of 1 byte to
  // 100 GiB) to logical_path of the logical repository: chooses the spool,
  // writes the record in "preparing" and starts the upload road under ctx.
  [[nodiscard]] base::Result<Operation> BeginPut(const base::Context& ctx, std::string_view server_id,
                                                 std::string_view logical_repo_id, std::string_view logical_path,
                                                 std::string_view source_path);
  // Starts a download of a known content identity at revision into
  // destination (absolute, not existing): the record in "quoting" and the
  // quote road under ctx.
  [[nodiscard]] base::Result<Operation> BeginGet(const base::Context& ctx, std::string_view server_id, int64_t revision,
                                                 std::string_view destination, const vozuv::v1::Identity& identity);
  // As BeginGet for the content a logical path holds at a snapshot
  // revision; the quote road discovers its identity.
  [[nodiscard]] base::Result<Operation> BeginGetTarget(const base::Context& ctx, std::string_view server_id,
                                                       std::string_view logical_repo_id, std::string_view logical_path,
                                                       int64_t revision, std::string_view destination);
  // Confirms a download waiting in "awaiting_confirmation" after a space
  // check, draws its confirmation token and starts the download road.
  [[nodiscard]] base::Result<Operation> ConfirmGet(const base::Context& ctx, std::string_view operation_id);
  // Cancels the operation's task (without waiting for it) and writes
  // "cancelled"; with remove_payload also removes the spool payload, an
  // external spool folder and the partial file.
  [[nodiscard]] base::Result<Operation> Cancel(std::string_view operation_id, bool remove_payload);
  // Starts a "failed" or "paused" operation again on the road its record
  // calls for.
  [[nodiscard]] base::Result<Operation> Retry(const base::Context& ctx, std::string_view operation_id);
  // At daemon start: starts every road whose state says work was under way
  // and removes what finished operations left behind.
  [[nodiscard]] base::Status Resume(const base::Context& ctx);

  // One record, read without a lock.
  [[nodiscard]] base::Result<Operation> Get(std::string_view operation_id) const;
  // Every record, oldest first.
  [[nodiscard]] base::Result<std::vector<Operation>> List() const;

 private:
  friend class ManagerTestPeer;
  using Road = void (Manager::*)(const base::Context&, const std::string&);

  // One registered task: its cancel function, and a serial that tells it
  // from a later task of the same operation.
  struct Registration {
    base::CancelFunc cancel;
    uint64_t serial = 0;
  };

  // Records: validated and written under mu, then OnChange, still under mu.
  [[nodiscard]] base::Status save(Operation& op);
  std::string spoolPath(const Operation& op) const { return store_.spoolPath(op).native(); }
  std::string spoolOperationDir(const Operation& op) const { return store_.spoolOperationDir(op).native(); }
  // Tasks.
  void launch(const base::Context& ctx, const std::string& operation_id, Road road);
  void fail(const base::Error& err, Operation op);
  void pause(const base::Error& err, Operation op);
  [[nodiscard]] base::Status waitIdle(const base::Context& ctx, const std::string& operation_id);
  // Servers and space.
  [[nodiscard]] base::Result<clientprofile::Profile> profile(std::string_view server_id);
  [[nodiscard]] base::Result<std::shared_ptr<Exchanger>> transport(std::string_view server_id);
  [[nodiscard]] static base::Status ensureSpace(const std::string& path, int64_t bytes);
  int64_t windowSize() const;
  [[nodiscard]] base::Result<Operation> beginGetRecord(const base::Context& ctx, Operation op);

  // The upload road (upload.cpp).
  void runPut(const base::Context& ctx, const std::string& operation_id);
  [[nodiscard]] base::Result<Operation> capture(const base::Context& ctx, Operation op);
  [[nodiscard]] base::Status ensurePutSpool(const Operation& op) const;
  [[nodiscard]] base::Status reconcilePutOffset(const base::Context& ctx, Exchanger& exchanger, Operation& op);
  void removeSpoolPayload(const Operation& op) const;

  // The quote and download roads (download.cpp).
  void runQuote(const base::Context& ctx, const std::string& operation_id);
  void runGet(const base::Context& ctx, const std::string& operation_id);
  [[nodiscard]] base::Result<bool> recoverCompletedGet(const base::Context& ctx, Exchanger& exchanger, Operation& op);
  [[nodiscard]] base::Status releaseGet(const base::Context& ctx, Exchanger& exchanger, const Operation& op);

  OperationStore store_;
  // Guards profiles, cancels and every record write.
  std::mutex mu;
  // Serialises the spool choice of BeginPut with the first write of its
  // record; taken before mu.
  std::mutex spoolMu;
  std::map<std::string, clientprofile::Profile, std::less<>> profiles;
  std::map<std::string, Registration, std::less<>> cancels;
  uint64_t nextSerial_ = 0;
  // Signalled (under mu) whenever a task unregisters.
  std::condition_variable unregistered_;
  // Test seam: runs after each buffer the capture has copied.
  std::function<void()> afterCaptureRead_;
};

// Creates a manager over root (absolute; cleaned) with the given profiles
// (a later profile of a server replaces an earlier one), making the root
// folder owner-only. Error: "Vozuv operation root must be absolute", or the
// folder's failure.
[[nodiscard]] base::Result<std::unique_ptr<Manager>> NewManager(std::string_view root,
                                                                const std::vector<clientprofile::Profile>& profiles);

// Lower-case hexadecimal SHA-256 of a whole file and its byte count; the
// first read error when one happens (with the digest of what was read).
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
  base::Status status;
};
FileDigest digestPath(const std::string& path);

}  // namespace tavrel::whaleclient
