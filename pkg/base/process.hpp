// process.hpp: child processes that belong to the call that started them.
//
// Children are started from an argument vector (never through a shell), with
// exactly the descriptors they are given, in a process group of their own that
// is killed as a whole on cancellation, destruction or the end of the call, and
// with PR_SET_PDEATHSIG so they die with the thread that started them. Run()
// feeds standard input and drains both outputs concurrently under caps, with
// optional line handlers for side channels.
//
// SIGPIPE: the process's disposition is never changed. Writes to a child's
// standard input block SIGPIPE for the writing thread only and consume a
// SIGPIPE they raised themselves, so a child that exits early gives EPIPE
// instead of killing the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::base {

// What to start. The program is executed as given when it contains a slash;
// a bare name is looked up in PATH of the child's environment (see LookPath).
struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is program as given
  // The child's whole environment as "K=V" entries; nullopt inherits the
  // parent's environment as it is at Start.
  std::optional<std::vector<std::string>> env;
  // Folder the child starts in; empty keeps the parent's.
  std::filesystem::path cwd;
  // Further descriptors: parent descriptor -> descriptor number in the child
  // (3 or above, each number once). The parent keeps its descriptors.
  std::vector<std::pair<int, int>> extra_fds;
  // Start the child as leader of a new process group, so that killing it
  // kills its descendants too. Without it only the child itself is killed.
  bool new_process_group = true;
};

// Where one of the child's standard descriptors comes from or goes to.
struct Stdio {
  enum class Kind { kNull, kInherit, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;                                             // for kFd: a parent descriptor, which the parent keeps
  static Stdio Null() { return {Kind::kNull, -1}; }        // /dev/null
  static Stdio Inherit() { return {Kind::kInherit, -1}; }  // the parent's own
  static Stdio Pipe() { return {Kind::kPipe, -1}; }        // a pipe to the parent
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

struct StdioSpec {
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Pipe();
  Stdio err = Stdio::Pipe();
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); code is valid
  int code = -1;
  int signal = 0;  // the signal that killed it when !exited
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string ToString() const;
};

// A running (or ended, not yet reaped) child process. Destroying a Child that
// has not been waited for kills its process group with SIGKILL and reaps it.
// PR_SET_PDEATHSIG is bound to the thread that called Start: that thread must
// outlive the child (the child is killed when it exits).
class Child {
 public:
  // Starts the child. The pipes of kPipe streams are held by the Child
  // (stdin_pipe, stdout_pipe, stderr_pipe), all O_CLOEXEC and blocking.
  // Failures: "start <program>: <strerror>" when the program cannot be
  // executed (errno as SystemError payload), "start <program>: chdir <cwd>:
  // <strerror>" for the folder, "start <program>: executable file not found
  // in $PATH" for a bare name, and errors of invalid descriptor maps.
  [[nodiscard]] static Result<Child> Start(const ProcessSpec& spec, const StdioSpec& stdio = {});

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The process group to kill, or 0 when the child shares the parent's group.
  pid_t pgid() const { return pgid_; }
  // A pidfd of the child: readable once it has ended.
  int pidfd() const { return pidfd_.get(); }
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // Sends SIGKILL to the child's process group (or to the child alone without
  // a group of its own). Does nothing once the child was reaped.
  void Kill();

  // Blocks until the child ends, kills what is left of its process group and
  // reaps the child. Later calls return the same status.
  [[nodiscard]] Result<ExitStatus> Wait();
  // As Wait, but when ctx ends first the group is killed, the child reaped,
  // and the context's error returned.
  [[nodiscard]] Result<ExitStatus> Wait(const Context& ctx);

  // True once the child has ended (without reaping it).
  bool Ended() const;

 private:
  friend class Runner;
  Child() = default;
  void Reset() noexcept;
  Result<ExitStatus> Reap();
  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  UniqueFd pidfd_, in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// The first PATH entry (of env's PATH, else the process's) that holds an
// executable regular file called name. A name with a slash is only checked and
// returned absolute. Empty and relative PATH entries are skipped, so a lookup
// never finds a program in the current folder by accident. Failure:
// "<name>: executable file not found in $PATH" (ENOENT payload).
[[nodiscard]] Result<std::filesystem::path> LookPath(std::string_view name,
                                                     const std::vector<std::string>* env = nullptr);

// Writes all bytes to a blocking pipe, retrying EINTR and partial writes, with
// SIGPIPE held off for the calling thread; EPIPE comes back as an error.
[[nodiscard]] Status WriteToPipe(int fd, std::string_view bytes);

// Lets line handlers answer the child on its standard input during Run. What
// the pipe takes at once is written at once; the rest is queued and written
// as the child reads, so a handler never blocks on a full pipe.
class ChildInput {
 public:
  // Fails, sending nothing of bytes, when they can no longer reach the child:
  // its standard input is no pipe or was closed (Close(), the child's end),
  // or the child stopped reading (a broken pipe, reported with its errno).
  [[nodiscard]] Status Write(std::string_view bytes);
  // End of file once the queued bytes are written.
  void Close() { close_ = true; }

 private:
  friend class Runner;
  // Writes queued bytes until the pipe is full; a broken pipe is closed and
  // remembered, and what was queued is dropped.
  Status Flush();
  UniqueFd* pipe_ = nullptr;  // the child's standard input while Run drives it
  int broken_ = 0;            // errno of the write that found the pipe broken
  std::string pending_;
  size_t written_ = 0;
  bool close_ = false;
};

enum class LineVerdict {
  kCapture,  // the line goes on into the captured output
  kConsume,  // the handler took the line; it is not captured
};

// Sees each line of a stream as it arrives, line feed included (a last line
// without one at end of stream; an unfinished line longer than the stream's cap
// and 64 KiB is handed on in pieces of about that size). Runs on the thread that
// called Run; while it runs, nothing is read, and only its own answers are
// written. An error stops the run: the group is killed and Run's err is that
// error. Answers written to ChildInput reach the child only when its standard
// input is a pipe (stdin_data given or keep_stdin_open); otherwise Write fails.
using LineHandler = std::function<Result<LineVerdict>(std::string_view line, ChildInput& input)>;

struct RunOptions {
  // Standard input: nullopt gives /dev/null unless keep_stdin_open is set.
  std::optional<std::string> stdin_data;
  // Keep standard input open after stdin_data, for handlers that answer the
  // child through ChildInput; it closes when a handler calls Close() or when
  // the child ends.
  bool keep_stdin_open = false;
  // Caps of the captured outputs. Bytes beyond a cap are read and dropped
  // (the stream is still drained to its end, so the child never sees a write
  // error or blocks) and the truncated flag is set.
  size_t max_stdout = 8 << 20;
  size_t max_stderr = 64 << 10;
  LineHandler on_stdout_line;
  LineHandler on_stderr_line;
  // Called with the child's process identifier once it runs, before any of
  // stdin_data is written: a caller records who it started before the child
  // can act on its input. An error kills the group at once; it is Run's err
  // and the child never sees a byte of its input.
  std::function<Status(pid_t pid)> on_started;
  // After the child ended (or was killed), how long to keep reading outputs
  // still held open by descendants before the group is killed and the pipes
  // closed.
  std::chrono::milliseconds wait_delay{2000};
};

struct RunResult {
  bool started = false;
  ExitStatus exit;  // valid when started
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // Why the run failed: the start's error, the context's error when it ended
  // first (the child was killed), a line handler's error, or a pipe failure.
  // Ok when the child ran to its end, whatever its exit status.
  Status err;
  // err, else an error "exit status N" / "signal: killed" (ExitStatus as
  // payload) when the child did not exit with code 0, else Ok.
  [[nodiscard]] Status Check() const;
};

// Starts the child with pipes on all three standard descriptors (stdin from
// /dev/null when there is nothing to send), writes stdin_data, drains both
// outputs with poll() into the capped buffers (no deadlock on large outputs),
// feeds line handlers, and waits for the end. When ctx ends, the process group
// is killed at once. Before Run returns, the whole process group is killed and
// the child reaped, so no descendant in the group outlives the call.
[[nodiscard]] RunResult Run(const Context& ctx, const ProcessSpec& spec, const RunOptions& opts = {});

}  // namespace tavrel::base
