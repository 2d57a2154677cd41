/*
 * Runs one session with a connected helper process, from starting the child to collecting its
 * exit. The thread inside serve reads the helper's output and routes each line to a waiting
 * command, to the session port or to work started beside it. Lines for the helper go through one
 * queue, which a single writer task empties into the pipe. A command registers a wait record under
 * a fresh id, queues its line and sleeps until the reader fills that record, so blocking the
 * reader holds up every reply. The end follows a fixed order: cancel the scope, wait for the work,
 * close the queue, drain it, close the input, then wait for the exit.
 */
#include "pkg/anchorbridge/bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "pkg/anchorbridge/line_fields.hpp"
#include "pkg/anchorbridge/verbs.hpp"
#include "pkg/anchortree/identity.hpp"
#include "pkg/base/ascii.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/split.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorbridge {

namespace {

using namespace std::chrono_literals;
using detail::SignedOf;

constexpr std::string_view kFetchTraceVariable = "TAVREL_CFAPI_FETCH_TRACE";
constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kProviderFailureLine = 4096;

// A string shorter than the prefix is safe here: substr cuts at the end and the comparison then
// fails.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

using anchortree::AnchorRemoteIdentity;
using anchortree::CleanAnchorIdentity;

// The path becomes one tab-separated field of a command line, so a tab or line end in it would
// shift the fields after it or start a new line.
bool CleanCommandPath(std::string_view path) {
  return CleanAnchorIdentity(path).has_value() && path.find_first_of("\t\r\n") == std::string_view::npos;
}

template <typename T>
std::optional<T> DecimalOf(std::string_view s) {
  // Asking for a leading digit refuses a minus sign, which from_chars would take for a signed
  // type.
  if (s.empty() || !base::IsAsciiDigit(s[0])) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12x" stops at the x and is refused, and "4294967296" is
  // out of range for uint32_t.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool PositiveUsn(std::string_view usn) {
  auto v = SignedOf(usn);
  return v && *v >= 1;
}

// A field of a command line, which tabs, line ends and NUL would split or
// cut.
bool PlainField(std::string_view s) { return s.find_first_of(std::string_view("\t\r\n\0", 4)) == s.npos; }

// A SHA-256 is 32 bytes, so 64 hex digits; upper-case digits are refused.
bool LowerHexDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!base::IsAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Without a trace the variable is passed with no value, so that a setting in the daemon's own
// environment does not switch tracing on in the helper.
std::vector<std::string> ChildEnvironment(bool traced) {
  return helperEnvironment(
      {{std::string(kFetchTraceVariable), traced ? std::optional<std::string>("1") : std::nullopt}});
}

}  // namespace

bool anchorDirectoryStateMatches(const anchortree::AnchorRemoteNode& node, const cfapiAnswer& state) {
  if (!state.ok || !state.placeholder) return false;
  if (state.directory != (node.Kind == "dir")) return false;
  // A change number below 1, or text that is no number, counts as no proof of the state.
  if (state.modified != 0 || !PositiveUsn(state.usn)) return false;
  // A local entry is decided here and never reaches the identity comparison below, so a folder
  // marked local does not match. Whether the entry is in sync is not looked at; DirectoryBody
  // checks that itself.
  if (state.local) return node.Kind == "file" && !state.partial && state.identity == kLocalIdentity;
  return state.identity == node.Identity;
}

const base::Error& ErrAnchorHelperStopped() {
  static const base::Error err = base::Error::New("explorer anchor helper stopped");
  return err;
}

// ---- the helper's input ----

helperInput::~helperInput() {
  if (fd_ >= 0) ::close(fd_);
}

// The lock is dropped during the write, as a full pipe can block it for long and Close must still
// return at once. The state holds one writing flag, so there may be only one writer at a time; in
// a session that is writeAnswers.
base::Status helperInput::Write(std::string_view bytes) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return base::Fail(base::ErrnoError("write helper input", EPIPE));
    writing_ = true;
    fd = fd_;
  }
  auto st = base::WriteToPipe(fd, bytes);
  std::lock_guard lock(mu_);
  writing_ = false;
  // Close was called during the write and left the descriptor to this thread. The close happens
  // even when the write failed.
  if (close_after_write_) {
    ::close(fd_);
    fd_ = -1;
  }
  return st;
}

void helperInput::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (writing_) {
    close_after_write_ = true;
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

// ---- the process ----

// The helper process, its waiter and its stopper. Only the waiter touches
// the child after the start; a kill is asked of it through kill_.
struct helperProcess {
  helperProcess(base::Child c, std::shared_ptr<helperInput> in, base::UniqueFd out)
      : child(std::move(c)), input(std::move(in)), output(std::move(out)) {
    // The kill context hangs off the background one, not the caller's, so that the end of the
    // caller leads to the stopper's grace period and not straight to a kill.
    auto [kctx, kcancel] = base::Context::WithCancel(base::Context::Background());
    kill_ctx = kctx;
    kill = kcancel;
  }
  helperProcess(const helperProcess&) = delete;
  helperProcess& operator=(const helperProcess&) = delete;
  // The tasks hold a bare this, so the members must outlive them: the process is ended first, then
  // both tasks are waited for. This needs Start to have run, since the waiter is what fires
  // exited.
  ~helperProcess() {
    Abort();
    tasks.Wait();
  }

  void Start(const base::Context& caller, std::chrono::milliseconds grace) {
    tasks.Start("anchor helper waiter", [this] {
      auto st = child.Wait(kill_ctx);
      // A kill ends the wait with the kill's cause; the status it reaped is
      // what the process died of.
      if (!st) st = child.Wait();
      {
        // The status is stored before exited fires, so whoever wakes on the signal finds the final
        // value.
        std::lock_guard lock(mu);
        status = st;
      }
      exited.Fire();
    });
    tasks.Start("anchor helper stopper", [this, caller, grace] {
      // A false result means the caller's context ended while the process was still running.
      // Closing the input is the polite request to stop; the kill follows only if the grace runs
      // out.
      if (!base::Wait(caller, {&exited})) {
        input->Close();
        // The grace is timed from the background context because the caller's has already ended,
        // and a timeout derived from it would be over at once.
        auto [gctx, gcancel] = base::Context::WithTimeout(base::Context::Background(), grace);
        if (!base::Wait(gctx, {&exited})) kill();
        gcancel();
      }
    });
  }

  void Abort() {
    kill();
    exited.WaitForever();
  }

  // Closes the read end of the output as well, so it must come after the last read: the descriptor
  // number kept in the streams is invalid from then on.
  base::Status Wait() {
    exited.WaitForever();
    std::lock_guard lock(mu);
    output.Reset();
    if (!status) return base::Fail(status.error());
    if (status->Success()) return base::Ok();
    // The exit status travels as the payload, so a caller can look at it without parsing the
    // message.
    return base::Fail(base::Error::WithPayload(*status, status->ToString()));
  }

  base::Child child;
  std::shared_ptr<helperInput> input;
  base::Context kill_ctx = base::Context::Background();
  base::CancelFunc kill;
  base::Signal exited;
  std::mutex mu;  // guards status and output
  // A placeholder that the waiter replaces before anyone waiting on exited can read it.
  base::Result<base::ExitStatus> status = base::Fail("not ended");
  base::UniqueFd output;
  runtime::TaskGroup tasks;
};

base::Result<anchorHelperStreams> startAnchorHelper(const base::Context& ctx, const std::filesystem::path& helper,
                                                    const std::filesystem::path& anchor,
                                                    std::shared_ptr<fetchTraceSession> trace,
                                                    helperStartOptions options) {
  if (!helper.is_absolute() || !anchor.is_absolute()) {
    return base::Fail("explorer anchor needs absolute helper and anchor paths");
  }
  TAVREL_TRY(ctx.Err());
  base::ProcessSpec spec;
  spec.program = helper;
  spec.args = {"connect", "--root", anchor.string()};
  spec.env = ChildEnvironment(trace != nullptr);
  auto child = TAVREL_TRY(base::Child::Start(spec, {base::Stdio::Pipe(), base::Stdio::Pipe(), base::Stdio::Null()}));
  // The pid and both pipe ends are taken before the child is moved into the process object below.
  const auto pid = static_cast<uint32_t>(child.pid());
  auto input = std::make_shared<helperInput>(child.stdin_pipe().Release());
  base::UniqueFd output(child.stdout_pipe().Release());
  // A borrowed number for the reader; the process object keeps ownership and closes it in Wait.
  const int output_fd = output.get();
  auto process = std::make_shared<helperProcess>(std::move(child), input, std::move(output));
  // Reported before the waiter and stopper run, and before trace is moved into the streams.
  if (trace) trace->ProviderStarted(pid);
  process->Start(ctx, options.stopGrace);

  anchorHelperStreams s;
  s.trace = std::move(trace);
  s.providerPID = pid;
  s.output = output_fd;
  s.input = std::move(input);
  // Both closures share ownership of the process, so it stays alive as long as any copy of them
  // does, even one kept in stopStateWriter_.
  s.wait = [process] { return process->Wait(); };
  s.abort = [process] { process->Abort(); };
  s.process = std::move(process);
  return s;
}

// ---- the session ----

struct anchorBridge::anchorCommandWait {
  // The first field the reply must carry; set before the record is registered and not changed
  // afterwards, so it is read without mu.
  std::string prefix;
  std::mutex mu;
  std::optional<std::string> reply;  // room for one
  base::Signal ready;
};

// Outside a session work_ is null and the function is dropped without notice. The lock keeps serve
// from clearing the pointer while a task is being added.
void anchorBridge::startWork(std::function<void()> fn) {
  std::lock_guard lock(workMu_);
  if (work_) work_->Start("anchor session work", std::move(fn));
}

// The end of ctx does not break the read loop by itself: the loop runs until the helper's output
// ends, which the stopper brings about when the helper was started with the same context.
base::Status anchorBridge::serve(const base::Context& ctx, anchorHelperStreams& streams) {
  auto [session, cancel] = base::Context::WithCancel(ctx);
  if (!trace) trace = streams.trace;
  // Work and writer are separate groups, so that the work can be waited for while the writer still
  // sends the lines it queues.
  runtime::TaskGroup work;
  runtime::TaskGroup writer;
  {
    std::lock_guard lock(queueMu_);
    // From here on sendCommand accepts commands; before, it refuses them as if the helper had
    // stopped.
    started_ = true;
    stopStateWriter_ = streams.abort;
  }
  {
    std::lock_guard lock(workMu_);
    work_ = &work;
  }
  writer.Start("anchor session writer", [this, in = streams.input] { writeAnswers(*in); });
  if (port) {
    startWork([this, session] { port->Observe(session, *this); });
  }

  std::optional<base::Error> read_error;
  std::string buf;
  // How much of buf is known to hold no line feed, so that a long line arriving in pieces is not
  // searched from its start after each read.
  size_t scanned = 0;
  char chunk[kReadChunk];
  for (;;) {
    const size_t lf = buf.find('\n', scanned);
    if (lf != std::string::npos) {
      // The limit counts the line feed: 1048575 bytes and a line feed pass, one byte more fails.
      if (lf + 1 > kMaxLine) {
        read_error = base::Error::New("explorer anchor helper line exceeds 1 MiB");
        break;
      }
      // The view points into buf and is void after the erase below, so whatever a handler keeps
      // beyond route must be copied.
      std::string_view line(buf.data(), lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      route(session, line);
      buf.erase(0, lf + 1);
      scanned = 0;
      continue;
    }
    scanned = buf.size();
    // With this much buffered and no line feed yet, the line must exceed the limit however it
    // ends, so reading stops before the buffer grows further.
    if (buf.size() >= kMaxLine) {
      read_error = base::Error::New("explorer anchor helper line exceeds 1 MiB");
      break;
    }
    ssize_t n = ::read(streams.output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = base::ErrnoError("read helper output", errno);
      break;
    }
    if (n == 0) {
      // A last line that the helper ended without a line feed still counts.
      if (!buf.empty()) {
        std::string_view line(buf);
        if (line.back() == '\r') line.remove_suffix(1);
        route(session, line);
      }
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }

  // Ends the scope the work runs under; without it a task such as Observe would not return and the
  // wait below would hang.
  cancel();
  work.Wait();
  {
    std::lock_guard lock(workMu_);
    work_ = nullptr;
  }
  {
    std::lock_guard lock(queueMu_);
    // Closed only after the work has ended, so that its last lines were still accepted. Later
    // lines are dropped and later commands refused.
    closed_ = true;
  }
  ready_.notify_all();
  // The writer empties the queue before it returns, and only then is the input closed, so the
  // helper sees end of file after the last line.
  writer.Wait();
  streams.input->Close();
  if (read_error) {
    // The reader stopped first: the helper is ended so that its exit can be
    // collected.
    streams.abort();
  }
  auto exit = streams.wait();
  if (trace) trace->SessionEnded();

  if (read_error) return base::Fail(*read_error);
  // The stop error is always among the causes, so callers can recognise it. The message grows by
  // part, for example "explorer anchor helper stopped: exit status 1", followed by the provider
  // failure if one was seen.
  std::vector<base::Error> causes = {ErrAnchorHelperStopped()};
  std::string message = ErrAnchorHelperStopped().Message();
  if (!exit) {
    message += ": " + exit.error().Message();
    causes.push_back(exit.error());
  }
  if (providerFailure_) message += ": " + *providerFailure_;
  if (causes.size() == 1 && !providerFailure_) return base::Fail(ErrAnchorHelperStopped());
  return base::Fail(base::Error::WithCauses(std::move(message), std::move(causes)));
}

void anchorBridge::route(const base::Context& session, std::string_view line) {
  auto starts = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      // The word must be followed by a tab, so "fetched" is not taken for "fetch". Asking for a
      // longer line first keeps the index in range.
      if (line.size() > w.size() && StartsWith(line, w) && line[w.size()] == '\t') return true;
    }
    return false;
  };
  if (starts({"fetch-timing"})) {
    // 13 is the 12 letters of "fetch-timing" and its tab.
    if (trace) trace->FetchTiming(line.substr(13));
  } else if (starts({"rename-request", "rename-complete", "rename-acked"})) {
    if (port) port->RenameLine(line);
  } else if (starts({"delete-request", "delete-complete", "delete-acked"})) {
    if (port) port->DeleteLine(session, line);
  } else if (starts({"directory-set", "state-set", "stream-set", "release-prepared", "release-restored", "tree-set",
                     "tree-moved", "tree-identity"})) {
    routeReply(line);
  } else if (starts({"fetch"})) {
    routeFetch(session, line);
  } else if (starts({"fetched", "hydrated"})) {
    routeTransferred(session, line);
  } else if (starts({"reverted"})) {
    const auto f = base::SplitFields(line, '\t');
    if (f.size() == 3) {
      // The fields are copied because the task outlives the line, and it runs apart from the
      // reader so that a revert cannot hold up other lines.
      startWork([this, session, id = std::string(f[1]), result = std::string(f[2])] { reverted(session, id, result); });
    }
  } else {
    // Everything without a known word is tried as a JSON answer, and dropped there if it is none.
    routeAnswer(session, line);
  }
}

void anchorBridge::routeReply(std::string_view line) {
  const auto f = base::SplitFields(line, '\t');
  if (f.size() != 3) return;
  std::shared_ptr<anchorCommandWait> wait;
  {
    std::lock_guard lock(stateMu_);
    auto it = stateWait_.find(std::string(f[1]));
    // Either the caller has stopped waiting and forgot the id, or the reply belongs to a different
    // kind of command. Both are dropped.
    if (it == stateWait_.end() || it->second->prefix != f[0]) return;
    // The shared copy keeps the record alive if the caller forgets the id at this moment.
    wait = it->second;
  }
  std::lock_guard lock(wait->mu);
  if (wait->reply) return;  // a second reply is dropped
  wait->reply = std::string(f[2]);
  wait->ready.Fire();
}

// Runs in the reader alone, which is why providerFailure_ and connected_ need no lock; serve reads
// the failure on the same thread after the loop.
void anchorBridge::routeAnswer(const base::Context& session, std::string_view line) {
  auto doc = base::json::Decode(line, {.max_bytes = kMaxLine});
  if (!doc || !doc->is_object()) return;
  // A missing key and a value that is not a string both give an empty text.
  auto text = [&](const char* key) -> std::string {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto ok = doc->find("ok");
  if (ok == doc->end() || !ok->is_boolean()) return;
  if (!ok->get<bool>()) {
    const std::string error = text("error");
    if (!error.empty() && line.size() <= kProviderFailureLine) {
      // A later failure replaces an earlier one, so the session's error names the last.
      providerFailure_ = base::Sprintf("cloud-files platform: %s (%s)", error, text("hresult"));
    }
    return;
  }
  if (text("detail") != "connected" || connected_) return;
  connected_ = true;
  if (port) startWork([this, session] { port->OnConnected(session); });
}

// ---- the queue and its writer ----

void anchorBridge::enqueue(std::string line) {
  {
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    queued_.push_back(std::move(line));
  }
  ready_.notify_all();
}

void anchorBridge::writeAnswers(helperInput& input) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(queueMu_);
      ready_.wait(lock, [&] { return !queued_.empty() || closed_; });
      // An empty queue after the wait means the session has closed; a closed session with lines
      // left goes on writing them.
      if (queued_.empty()) return;
      line = std::move(queued_.front());
      queued_.pop_front();
    }
    std::string word, id;
    if (trace) {
      // Only "ok" and "err" lines are fetch answers; for others word stays empty and the trace
      // hears nothing.
      const auto f = base::SplitFields(line, '\t');
      if (f.size() >= 2 && (f[0] == "ok" || f[0] == "err")) {
        word = std::string(f[0]);
        id = std::string(f[1]);
      }
    }
    if (!word.empty()) trace->PipeWriteBegin(word, id);
    line.push_back('\n');
    // Written without queueMu_, so a helper slow to read does not block those who queue lines.
    auto st = input.Write(line);
    if (!word.empty()) trace->PipeWriteEnd(id, st.has_value());
    if (!st) return;
  }
}

// ---- connected commands ----

base::Status anchorBridge::connectedCommand(const base::Context& ctx, std::string_view command, std::string_view reply,
                                            const std::vector<std::string>& args) {
  return sendCommand(ctx, command, reply, args, callerEnd::kStopsHelper);
}

base::Status anchorBridge::sendCommand(const base::Context& ctx, std::string_view command, std::string_view reply,
                                       const std::vector<std::string>& args, callerEnd on_end) {
  TAVREL_TRY(ctx.Err());
  // Counted before it is sent, so that a look under way meanwhile is not
  // taken for one that saw the change.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  auto wait = std::make_shared<anchorCommandWait>();
  wait->prefix = std::string(reply);
  std::string id;
  {
    std::lock_guard lock(stateMu_);
    // The record is registered before the line is queued, as the reply may arrive before this
    // thread goes to sleep.
    id = "state-" + std::to_string(++stateID_);
    stateWait_[id] = wait;
  }
  auto forget = [&] {
    std::lock_guard lock(stateMu_);
    stateWait_.erase(id);
  };
  std::function<void()> stop;
  {
    std::lock_guard lock(queueMu_);
    if (closed_ || !started_) {
      // This takes stateMu_ while queueMu_ is held, so no code may take the two in the opposite
      // order.
      forget();
      return base::Fail(ErrAnchorHelperStopped());
    }
    // Setting a file's state might give "state-set", "state-7", "docs/a.txt", "42" and "1", joined
    // by tabs.
    std::string line = std::string(command) + "\t" + id;
    for (const auto& a : args) line += "\t" + a;
    queued_.push_back(std::move(line));
    // Copied under the lock but called without it, because stopping waits until the process has
    // exited.
    stop = stopStateWriter_;
  }
  ready_.notify_all();

  auto [timed, cancel] = base::Context::WithTimeout(ctx, commandTimeout);
  auto woke = base::Wait(timed, {&wait->ready});
  cancel();
  // From here a late reply finds no record. One already being delivered fills only the shared
  // record, which does no harm.
  forget();
  if (woke) {
    std::lock_guard lock(wait->mu);
    if (*wait->reply == "0x00000000") return base::Ok();
    return base::Fail(base::Errorf("connected provider %s refused: %s", command, *wait->reply));
  }
  // The wait also ends early when ctx does, so this tells a caller that gave up from a helper that
  // stayed silent.
  if (ctx.IsDone()) {
    if (stop && on_end == callerEnd::kStopsHelper) stop();
    return base::Fail(ctx.Err().error());
  }
  // The helper is ended for an answer that never came: the log says which
  // command it was, as the end shows only as a killed helper.
  log.Warnf("explorer anchor helper ended: no answer to %s %s within %s", command, args.empty() ? "" : args.front(),
            base::FormatDuration(commandTimeout));
  if (stop) stop();
  return base::Fail("local Shell state response timed out");
}

base::Status anchorBridge::setLocalState(const base::Context& ctx, std::string_view path, std::string_view usn,
                                         bool clean) {
  TAVREL_TRY(ctx.Err());
  if (!CleanCommandPath(path)) return base::Fail("invalid local state path");
  if (!PositiveUsn(usn)) return base::Fail("invalid local state token");
  // A state is set again by the next pass, so a caller that stops waiting
  // (the pass's short budget, run out on a loaded machine or behind a
  // helper busy with a user's request) does not end the connection: that
  // would fail every open and delete the helper has in flight. A late
  // answer finds no waiter and is dropped; only the silence of a hung
  // helper (the command timeout) ends it.
  return sendCommand(ctx, "state-set", "state-set", {std::string(path), std::string(usn), clean ? "1" : "0"},
                     callerEnd::kLeavesHelper);
}

namespace {

constexpr size_t kMaxDirectoryDescendants = 4096;
constexpr size_t kMaxDirectoryBodyLine = 4094;

// The body lines of a clean folder: each descendant relative to the folder
// with the change number and identity the helper proves again before it
// marks the folder.
base::Result<std::vector<std::string>> DirectoryBody(std::string_view directory,
                                                     const std::vector<anchortree::AnchorRemoteNode>& descendants,
                                                     const std::map<std::string, cfapiAnswer>& states) {
  if (descendants.size() > kMaxDirectoryDescendants) return base::Fail("directory observation too large");
  // The slash matters: for "docs" the prefix is "docs/", so "docs2/a.txt" is refused as outside.
  // The root has an empty prefix, which every path matches.
  const std::string prefix = directory == "." ? std::string() : std::string(directory) + "/";
  std::vector<std::string> lines;
  lines.reserve(descendants.size());
  for (const anchortree::AnchorRemoteNode& node : descendants) {
    auto it = states.find(node.Path);
    // One missing, changed or out-of-sync descendant refuses the whole folder, since a clean mark
    // speaks for everything below it.
    if (it == states.end() || !anchorDirectoryStateMatches(node, it->second) || !it->second.in_sync) {
      return base::Fail("directory has unconfirmed descendants");
    }
    // Must come before substr, which throws when the prefix is longer than the path.
    if (!StartsWith(node.Path, prefix)) return base::Fail("directory descendant outside selection");
    // In folder "docs", the node "docs/sub/a.txt" with change number 42 gives "sub/a.txt", "42"
    // and its identity, joined by tabs.
    std::string line = node.Path.substr(prefix.size()) + "\t" + it->second.usn + "\t" + it->second.identity;
    if (line.size() >= kMaxDirectoryBodyLine || !PlainField(it->second.identity)) {
      return base::Fail("invalid descendant observation");
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

base::Status anchorBridge::setDirectoryState(const base::Context& ctx, std::string_view directory, bool clean,
                                             const std::vector<anchortree::AnchorRemoteNode>& descendants,
                                             const cfapiAnswer& own, const std::map<std::string, cfapiAnswer>& states) {
  TAVREL_TRY(ctx.Err());
  if (directory != "." && !anchortree::AnchorBatchSafePath(directory)) return base::Fail("invalid directory path");
  if (!PositiveUsn(own.usn) || !own.ok || !own.directory || !PlainField(own.identity)) {
    return base::Fail("invalid directory observation");
  }
  std::vector<std::string> lines;
  // A folder that is not clean sends no list, so its count is "0" and descendants and states are
  // not looked at.
  if (clean) lines = TAVREL_TRY(DirectoryBody(directory, descendants, states));
  // The body follows the header, one line each: the count field carries
  // them after its line feed.
  std::string count = std::to_string(lines.size());
  // Two descendants give "2", a line feed, the first line, a line feed and the second. As this is
  // the last argument of one queued string, no other command can land between header and body.
  for (const std::string& line : lines) count += "\n" + line;
  // As a local state, a folder's state is set again by the next refresh,
  // and the helper proves the body again before it marks the folder. Its
  // proof reads the folder through the mount, which the kernel holds while
  // a delete there waits for its decision: a caller that stops waiting then
  // must not end the connection, which would end that delete too.
  return sendCommand(ctx, "directory-set", "directory-set",
                     {std::string(directory), own.usn, own.identity, clean ? "1" : "0", std::move(count)},
                     callerEnd::kLeavesHelper);
}

base::Status anchorBridge::prepareRelease(const base::Context& ctx, std::string_view path, std::string_view usn,
                                          std::string_view binding, int64_t size, std::string_view sha256) {
  if (!CleanCommandPath(path)) return base::Fail("invalid release path");
  if (!PositiveUsn(usn)) return base::Fail("invalid release token");
  // The binding has the form "volume:index", for example "1234:5678". Volume 0 is accepted, index
  // 0 is not.
  const auto parts = base::SplitFields(binding, ':');
  if (parts.size() != 2) return base::Fail("invalid release source identity");
  if (!DecimalOf<uint32_t>(parts[0])) return base::Fail("invalid release volume");
  auto index = DecimalOf<uint64_t>(parts[1]);
  if (!index || *index == 0) return base::Fail("invalid release file identity");
  // An empty file is allowed, so size may be 0.
  if (size < 0 || !LowerHexDigest(sha256)) return base::Fail("invalid release byte proof");
  return connectedCommand(
      ctx, "prepare-release-verified", "release-prepared",
      {std::string(path), std::string(usn), std::string(binding), std::to_string(size), std::string(sha256)});
}

base::Status anchorBridge::restoreReleasePinned(const base::Context& ctx, std::string_view path, int64_t revision,
                                                int64_t size) {
  // The identity is rebuilt here from path, revision and size; if that fails, nothing is sent.
  auto identity = TAVREL_TRY(AnchorRemoteIdentity(path, revision, size));
  return connectedCommand(ctx, "restore-release", "release-restored",
                          {std::string(path), std::to_string(size), identity});
}

}  // namespace tavrel::anchorbridge
