// bridge.hpp: the daemon's end of one connected cloud-files helper, the
// process `tavrel-cfapi connect --root <anchor>`: it starts the process,
// routes every line the helper writes, keeps one ordered queue of lines for
// the helper's standard input with a single writer, and offers connected
// commands that wait a bounded time for the helper's reply.
//
// One bridge serves one session; whoever connects an anchor makes a new
// bridge for every connection. The fetch road, the delete and rename
// transports and the fetch trace belong to their own owners: the bridge
// takes them as the session port and the trace interface below.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/signal.hpp"
#include "pkg/downloadguard/guard.hpp"
#include "pkg/fetchspans/fetch_spans.hpp"
#include "pkg/runtime/lifetime.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::anchorbridge {

// "explorer anchor helper stopped": the base of every session's end, and the
// refusal of a command sent to a session that is not running.
const base::Error& ErrAnchorHelperStopped();

// One fetch line: the range the system asked for (which only the trace
// reads: the whole file is always materialised), the placeholder identity
// and the requesting program's image path (empty when the line has none).
struct anchorFetch {
  std::string id;
  int64_t offset = 0;
  int64_t length = 0;
  std::string identity;
  std::string process;
};

// What the fetch timing trace records of one connection. The trace itself
// is its owner's; the bridge only reports to it.
class fetchTraceSession {
 public:
  virtual ~fetchTraceSession() = default;
  // The helper process has started ("provider_started").
  virtual void ProviderStarted(uint32_t pid) = 0;
  // The record of one "fetch-timing" line (the text after its tab).
  virtual void FetchTiming(std::string_view record) = 0;
  // Around the write of a fetch answer ("pipe_write_begin" with "ok" or
  // "err"; "pipe_write_end" with the write's success).
  virtual void PipeWriteBegin(std::string_view word, std::string_view request_id) = 0;
  virtual void PipeWriteEnd(std::string_view request_id, bool ok) = 0;
  // The session's output has ended.
  virtual void SessionEnded() = 0;

  // The fetch road's reports of one request. Request returns the context
  // the request's handling runs under: it carries the request's trace (its
  // spans through fetchTraceSpan, the Subversion commands it starts).
  // Event records one step of a request ("request_refused" with "guard",
  // "admission" with "demand" or "background", "answer_queued"); an empty
  // request identifier records a step of the connection.
  virtual base::Context Request(const base::Context& ctx, const anchorFetch& request) {
    (void)request;
    return ctx;
  }
  virtual void Event(std::string_view phase, std::string_view outcome, std::string_view request_id) {
    (void)phase;
    (void)outcome;
    (void)request_id;
  }
};

// The standard input of a helper: whole writes, and a close that waits for a
// write in progress (so a descriptor is never closed under a writer).
class helperInput {
 public:
  explicit helperInput(int fd) : fd_(fd) {}
  helperInput(const helperInput&) = delete;
  helperInput& operator=(const helperInput&) = delete;
  ~helperInput();
  // Fails once closed, or with the pipe's error (EPIPE when the helper is
  // gone).
  [[nodiscard]] base::Status Write(std::string_view bytes);
  // End of file for the helper; a write in progress finishes first. Later
  // calls do nothing.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  bool writing_ = false;
  bool close_after_write_ = false;
};

struct helperProcess;  // the process and its waiter (bridge.cpp)

// A started helper (made by startAnchorHelper).
struct anchorHelperStreams {
  std::shared_ptr<fetchTraceSession> trace;
  uint32_t providerPID = 0;
  // The read end of the helper's standard output (closed by wait).
  int output = -1;
  std::shared_ptr<helperInput> input;
  // Waits until the process has exited, closes the read end of its output
  // and returns the exit error ("exit status 1", "signal: killed") or Ok.
  std::function<base::Status()> wait;
  // Kills the process and waits until it has exited.
  std::function<void()> abort;

  std::shared_ptr<helperProcess> process;
};

struct helperStartOptions {
  // How long a helper asked to stop (its input closed when the caller's
  // context ends) may take before it is killed.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
};

// Starts `<helper> connect --root <anchor>` bound to ctx: when ctx ends, the
// helper's input is closed (it then disconnects its root and exits) and
// after the stop grace it is killed. Its environment is this process's
// without TAVREL_CFAPI_FETCH_TRACE (any letter case), with
// "TAVREL_CFAPI_FETCH_TRACE=1" when trace is given; standard error goes to
// the null device. Both paths must be absolute ("explorer anchor needs
// absolute helper and anchor paths"). The calling thread must outlive the
// helper (the helper dies with the thread that started it).
[[nodiscard]] base::Result<anchorHelperStreams> startAnchorHelper(const base::Context& ctx,
                                                                  const std::filesystem::path& helper,
                                                                  const std::filesystem::path& anchor,
                                                                  std::shared_ptr<fetchTraceSession> trace = nullptr,
                                                                  helperStartOptions options = {});

// The SHA-256 of a staged file taken while its server read wrote it, and
// the file it was taken of: the device and inode it was read through, and
// how many bytes it held once the read had ended.
struct landedDigest {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  std::string sha256;
};

// What the fetch road's materialisation answers: a complete local file, and
// its digest when the read that wrote it was hashed as it landed. Whoever
// takes the digest for the file checks first that the file it holds is the
// one the digest names, with that size.
struct materialized {
  std::string path;
  int64_t revision = 0;
  std::optional<landedDigest> landed;
};

// The fetch road. A read of a placeholder's missing bytes makes the filter
// ask the connected helper, which sends a "fetch" line. The daemon checks
// the download guard, reads the whole file once at the placeholder's
// revision with `tavrel-svn fetch-file` into a work folder (through the
// fetch cache), binds the integrity receipt to the SHA-256 of that staged
// file (taken behind the writer while the read runs) and answers "ok" with
// its path; the helper transfers the range and says "fetched", and the
// daemon proves the placeholder against the receipt before it adopts the
// file. While the server read runs, the daemon first
// sends "staging" with the partial file the read is writing: the helper
// passes on each whole 1 MiB piece that has landed there, so a reader gets
// the first bytes as soon as the server sent them, and holds the range's
// last piece back until the "ok", so that no placeholder is whole before
// its file is proven. An "err" (or a session that ends) fails the rest of
// the range: the placeholder stays partial, and its missing bytes are
// fetched on the next read.
//
// The fetch road's note of the file a server read is writing for a fetch
// while it runs (renamed onto the answered path when it ends), so that the
// bridge can let the helper pass on what has landed before the answer.
using landingObserver = std::function<void(const std::string& landing)>;
base::Context withLandingObserver(const base::Context& ctx, landingObserver observer);
void noteLanding(const base::Context& ctx, const std::string& landing);

// Whether a "fetch" line is valid. A line without 5 or 6 fields leaves id
// empty, so that it is dropped without an answer.
bool parseAnchorFetch(std::string_view line, anchorFetch& out);

// Whether a request is an on-demand read (a program the user runs opened
// the file) rather than a background one: the system itself, the desktop's
// indexers and thumbnailers, this product's own programs, and confirmed
// downloads are background reads.
bool anchorDemandFetch(std::string_view process, const downloadguard::anchorApproval& approval);

// The local-file marker identity the helper gives a file of the user's that
// it turned into a placeholder.
inline constexpr std::string_view kLocalIdentity = "tavrel.local/v1";

// Whether the helper's state of one entry shows it as the unchanged
// placeholder of node: a readable placeholder of the node's kind, not
// modified, with a change number; a local-marker entry only as a fully
// present file, any other entry only with the node's identity byte for byte.
bool anchorDirectoryStateMatches(const anchortree::AnchorRemoteNode& node, const cfapiAnswer& state);

class anchorBridge;

// What the daemon does for one helper session, installed in the bridge as
// one pointer before serve: the fetch road from a fetch line to adoption,
// the delete and rename transports, and the session's own work. Every
// operation has a default that does what a session without it does.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Started once as work when the session starts (the local state
  // observation); it must return when its context ends.
  virtual void Observe(const base::Context&, anchorBridge&) {}
  // Run once as work when the helper first reports that it is connected.
  virtual void OnConnected(const base::Context&) {}
  // The delete and rename transports: each whole "delete-…" or "rename-…"
  // line, handed over in the reader with the session's scope (they must not
  // block; they start work through startWork and answer through enqueue).
  virtual void DeleteLine(const base::Context&, std::string_view) {}
  virtual void RenameLine(std::string_view) {}
  // The fetch road: makes the whole file of an identity local, at the
  // placeholder's own revision or, pinned, at a revision and size the user
  // confirmed.
  virtual base::Result<materialized> Materialize(const base::Context&, const std::string& identity);
  virtual base::Result<materialized> MaterializePinned(const base::Context&, const std::string& identity,
                                                       int64_t revision, int64_t bytes);
  // Whether a finished transfer is adopted (ReadyToAdopt, Adopt and
  // Received below); without, a fetched file stays as the helper left it.
  virtual bool Adopts() const { return false; }
  // After a finished transfer: whether the placeholder of identity is fully
  // hydrated with the size materialised (none: not a regular file); then
  // its adoption into the working copy at the revision, and the record of
  // the hydration.
  virtual base::Result<bool> ReadyToAdopt(const base::Context&, const std::string&, std::optional<int64_t>) {
    return false;
  }
  virtual base::Status Adopt(const base::Context&, const std::string& identity, int64_t revision);
  virtual void Received(const std::string&, int64_t, std::optional<int64_t>) {}
  // Whether a finished transfer of identity is left to whoever asked for
  // it in bulk, who proves, adopts and records it with the rest.
  virtual bool AdoptedElsewhere(const std::string&) { return false; }
};

class anchorBridge {
 public:
  anchorBridge() = default;
  anchorBridge(const anchorBridge&) = delete;
  anchorBridge& operator=(const anchorBridge&) = delete;

  // ---- set before serve ----
  // Keep fetched files local after adoption.
  bool retainLocal = false;
  // The daemon's side of the session; none: fetches are answered
  // "materialization unavailable" and nothing else is done.
  std::unique_ptr<SessionPort> port;
  // The anchor folder.
  std::string root;
  // Decides whether each fetch may go on before any work starts for it;
  // null lets every fetch through.
  std::shared_ptr<downloadguard::anchorGuard> guard;
  // The pause before a failed revert is sent again.
  std::chrono::milliseconds revertRetry = std::chrono::seconds(5);
  talk::Logger log;
  // Taken from the streams when not set.
  std::shared_ptr<fetchTraceSession> trace;
  // The longest wait for a connected command's reply; a helper that does
  // not answer in time is killed, since its state can no longer be trusted.
  std::chrono::milliseconds commandTimeout = std::chrono::seconds(10);

  // Runs one session until the helper's output ends. The error wraps
  // ErrAnchorHelperStopped with the exit error and the last provider
  // failure the helper reported, except for a read error (such as a line
  // over 1 MiB), which is returned alone.
  [[nodiscard]] base::Status serve(const base::Context& ctx, anchorHelperStreams& streams);

  // Sends "<command>\tstate-<n>\t<args…>" and waits for "<reply>\tstate-<n>\t<result>".
  // Result "0x00000000" succeeds; another fails with "connected provider %s
  // refused: %s". No reply within commandTimeout kills the helper and fails
  // with "local Shell state response timed out"; the end of ctx kills it too
  // and returns the context's error.
  [[nodiscard]] base::Status connectedCommand(const base::Context& ctx, std::string_view command,
                                              std::string_view reply, const std::vector<std::string>& args);
  // state-set of one file: path relative to the anchor, its change number,
  // and whether it is clean. Unlike the other commands, the end of ctx
  // leaves the helper running (see sendCommand).
  [[nodiscard]] base::Status setLocalState(const base::Context& ctx, std::string_view path, std::string_view usn,
                                           bool clean);
  // directory-set of one folder ("." for the root) with its own state: in
  // sync (clean) with the list of its descendants, each proven by its state
  // in states (by path) to be a matching, in-sync placeholder, or not in
  // sync (no list). Refusals before anything is sent: "invalid directory
  // path", "invalid directory observation", "directory observation too
  // large", "directory has unconfirmed descendants", "directory descendant
  // outside selection", "invalid descendant observation".
  [[nodiscard]] base::Status setDirectoryState(const base::Context& ctx, std::string_view directory, bool clean,
                                               const std::vector<anchortree::AnchorRemoteNode>& descendants,
                                               const cfapiAnswer& own,
                                               const std::map<std::string, cfapiAnswer>& states);
  // prepare-release-verified: the file's change number, binding
  // ("volume:index"), size and SHA-256 (lower-case hex).
  [[nodiscard]] base::Status prepareRelease(const base::Context& ctx, std::string_view path, std::string_view usn,
                                            std::string_view binding, int64_t size, std::string_view sha256);
  // restore-release of path to its remote identity at revision and size.
  [[nodiscard]] base::Status restoreReleasePinned(const base::Context& ctx, std::string_view path, int64_t revision,
                                                  int64_t size);

  // How many times this session may have changed the helper's states: a
  // command sent, a fetch answered, a transfer landed, a revert sent. A
  // reader that saw the same count before and after its look saw no change
  // of the daemon's making.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Queues one line (without its line feed) for the helper; dropped once the
  // session has closed.
  void enqueue(std::string line);
  // The writer loop of a session: writes queued lines in order until the
  // session has closed and the queue is empty, or a write fails.
  void writeAnswers(helperInput& input);
  // Starts work of the session (counted; the session waits for it).
  void startWork(std::function<void()> fn);

 private:
  struct anchorCommandWait;

  // What the end of the caller's context does to a command still waiting.
  enum class callerEnd { kStopsHelper, kLeavesHelper };
  [[nodiscard]] base::Status sendCommand(const base::Context& ctx, std::string_view command, std::string_view reply,
                                         const std::vector<std::string>& args, callerEnd on_end);

  void route(const base::Context& session, std::string_view line);
  void routeReply(std::string_view line);
  void routeFetch(const base::Context& session, std::string_view line);
  void routeAnswer(const base::Context& session, std::string_view line);
  void handle(const base::Context& ctx, const anchorFetch& request);
  void answer(const std::string& id, const base::Result<std::string>& path);
  // The confirmed download, if any, that request's fetch is pinned to.
  downloadguard::anchorApproval approvalOf(const anchorFetch& request) const;
  // "fetched" and "hydrated" lines, read in the reader.
  void routeTransferred(const base::Context& session, std::string_view line);
  void hydrated(const base::Context& ctx, const std::string& id);
  void reverted(const base::Context& ctx, const std::string& id, const std::string& result);
  void sendRevert(const std::string& id, const std::string& identity);

  // One answered request, kept until its adoption (and revert) ended.
  struct anchorFetched {
    std::string identity;
    int64_t revision = 0;
    std::optional<int64_t> size;
    int reverts = 0;
  };
  // Guards revisions_ and adopting_; never held while a callback runs.
  std::mutex fetchMu_;
  std::map<std::string, anchorFetched> revisions_;
  // Identities being adopted; the flag says another transfer of it finished
  // meanwhile, so hydration is checked once more.
  std::map<std::string, bool> adopting_;

  std::atomic<uint64_t> changes_{0};

  std::mutex stateMu_;  // guards stateID_ and stateWait_
  uint64_t stateID_ = 0;
  std::map<std::string, std::shared_ptr<anchorCommandWait>> stateWait_;

  std::mutex queueMu_;  // guards queued_, closed_, started_, ready_ and stopStateWriter_
  std::function<void()> stopStateWriter_;
  std::deque<std::string> queued_;
  std::condition_variable ready_;
  bool started_ = false;
  bool closed_ = false;

  // The session's work; null outside a session.
  std::mutex workMu_;
  runtime::TaskGroup* work_ = nullptr;
  // The provider failure and the first "connected" seen by the reader.
  std::optional<std::string> providerFailure_;
  bool connected_ = false;
};

}  // namespace tavrel::anchorbridge
