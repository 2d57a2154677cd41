// coordinator.hpp: the file delete of an anchor from the helper's question
// to the server's commit. The binding of one connection decides each
// delete (preparation: checks, tree evidence, pending intent, pins), then
// records the system's completion and runs the coordinator, which sends
// the server delete once, brings the working copy and the anchor's tree in
// line, and retires the evidence. The same recovery runs when a helper
// connects while an intent is pending.
//
// The anchor manager gives the coordinator what it reaches outside (the
// repository's state, the Subversion client, the helper's file states, the
// local-intent lock) as one record of operations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchordelete/journal.hpp"
#include "pkg/anchordelete/transport.hpp"
#include "pkg/anchortree/tree_file.hpp"
#include "pkg/client/client.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::anchordelete {

inline constexpr std::string_view kErrResidentWait =
    "verifying already downloaded file bytes; wait briefly and repeat the delete";
inline constexpr std::string_view kErrBytesDiffer = "file bytes differ from the published SVN BASE; deletion refused";
inline constexpr std::string_view kErrNotRunning = "working copy is not running";
inline constexpr std::string_view kErrWithdrawn =
    "file deletion not sent: the server refused it before any change, as its repository had moved on; the file "
    "comes back as the server has it, delete it again then";
inline constexpr std::string_view kErrServerAhead =
    "file deletion refused: the server has newer revisions than the folder shows; repeat the delete once the folder "
    "has taken them in";

// The resident-wait refusal, compared by identity.
const base::Error& ErrResidentWait();
const base::Error& ErrBytesDiffer();

// What the coordinator reaches outside; every member is required.
struct session;

struct Deps {
  localrepo::Record record;
  uint32_t providerPID = 0;
  // The connection's scope: a resident proof ends with it.
  base::Context connection = base::Context::Background();
  winlayer::cloudfiles::Platform* platform = nullptr;
  // The record is still the current attached anchor of a running,
  // read-write repository of a server with virtual folders on.
  std::function<base::Status()> access;
  std::function<std::shared_ptr<ipcserver::RepoState>()> state;
  std::function<base::Result<std::shared_ptr<client::Client>>()> svn;
  // The helper's file-states answer of one repository path.
  std::function<base::Result<anchorbridge::cfapiAnswer>(const base::Context&, const std::string& rel)> inspect;
  // The local-intent lock: waited for as a move waiter, or tried once;
  // the value held releases it.
  std::function<base::Result<std::shared_ptr<void>>(const base::Context&)> enterIntent;
  std::function<base::Result<std::shared_ptr<void>>()> tryIntent;
  // One refusal for the user (errors.jsonl).
  std::function<void(const base::Context&, const std::string& identity, const base::Error&)> recordFailure;
  talk::Logger log;
};

// The bytes of an open file against a BASE: exactly size bytes whose
// SHA-1 is sha1 (lower-case hex), else ErrBytesDiffer.
[[nodiscard]] base::Status VerifyContents(const base::Context& ctx, int fd, int64_t size, const std::string& sha1);

class Binding {
 public:
  explicit Binding(Deps deps);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // The transport's handlers.
  [[nodiscard]] base::Status Prepare(const base::Context& ctx, const Callback& cb);
  [[nodiscard]] base::Status Complete(const base::Context& ctx, const Callback& cb);
  // A refusal the transport made without a preparation: told the user once,
  // as the preparation's own are. Never waits for a running preparation.
  void Refused(const Callback& cb, const base::Error& err);
  // The connection has ended: the live session's pins go, a running proof
  // keeps nothing.
  void Close();

  // The recovery run when the helper connects: a pending delete is carried
  // on, or, when nothing was sent and the file is still in place, retired.
  void RecoverOnConnect(const base::Context& ctx);
  // The transport's settle handler: the recovery of RecoverOnConnect on
  // this connection; true when no delete evidence is left pending, and the
  // failed request's session is then closed.
  [[nodiscard]] bool Settle(const base::Context& ctx);
  // One recovery run: the local-intent lock tried once, or, right after a
  // completion, waited for as a move waiter.
  [[nodiscard]] base::Status Recover(const base::Context& ctx, bool wait = false);

  // Starts the resident proof of a refused delete; set by the caller so
  // that it runs as the connection's own work.
  std::function<void(std::function<void()>)> startWork;

 private:
  struct proof {
    Callback cb;
    std::string usn;
    std::string sha1;
  };

  base::Status prepareFileDelete(const base::Context& ctx, session& s, const Callback& cb);
  base::Status prepareUnderFence(const base::Context& ctx, session& s, const Callback& cb, ipcserver::RepoState& state,
                                 const watcher::FileDeleteSnapshot& snapshot);
  base::Status writeTreeAndPrepare(const base::Context& ctx, session& s, const Callback& cb,
                                   const client::RemoteFileDelete& request, const watcher::FileDeleteSnapshot& snapshot,
                                   anchorevidence::PinnedState& pins, const anchortree::AnchorRemoteTree& tree,
                                   const std::string& source);
  // The advance under the fence: the server delete sent once, the working
  // copy and the tree brought in line; then the finish.
  base::Result<base::json::Value> advance(const base::Context& ctx);
  base::Status finish(const base::Context& ctx, const base::json::Value& finished);
  // Retires a prepared delete that was denied before anything was sent.
  base::Result<bool> mend(const base::Context& ctx);
  // Retires a completed delete the server refused before any commit.
  base::Status withdraw(const base::Context& ctx, const base::Error& refusal);
  void startProof(const Callback& cb, const client::RemoteFileDelete& request);
  base::Result<proof> proveResident(const base::Context& ctx, const Callback& cb,
                                    const client::RemoteFileDelete& request);
  void refused(const base::Context& ctx, const std::string& identity, const base::Error& err);

  Deps deps_;
  std::mutex mu_;  // the binding's lock: held through each handler
  std::unique_ptr<session> live_;
  std::mutex failureMu_;     // after mu_ when both are held
  std::string lastFailure_;  // under failureMu_
  std::optional<proof> resident_;
  bool checkingResident_ = false;
  bool closed_ = false;
  // Guards the end of the connection against a proof task still running.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrel::anchordelete
