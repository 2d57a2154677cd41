// process.cpp: starting, feeding, draining, killing and reaping children.
#include "pkg/base/process.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

extern char** environ;

namespace tavrel::base {

std::string ExitStatus::ToString() const {
  if (exited) return Sprintf("exit status %d", code);
  const char* d = ::sigdescr_np(signal);
  if (d == nullptr) return Sprintf("signal: %d", signal);
  std::string s(d);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "signal: " + s;
}

Status RunResult::Check() const {
  if (!err) return err;
  if (exit.Success()) return Ok();
  return Fail(Error::WithPayload(exit, exit.ToString()));
}

namespace {

// Stages of the child's set-up, reported with errno through the exec pipe.
enum ChildStage : int { kStageExec = 0, kStageChdir = 1, kStageFds = 2, kStageSetup = 3 };

struct ChildReport {
  int stage;
  int err;
};

bool HasSlash(std::string_view s) { return s.find('/') != std::string_view::npos; }

std::string_view EnvLookup(const std::vector<std::string>* env, std::string_view key) {
  if (env == nullptr) {
    std::string k(key);
    const char* v = ::getenv(k.c_str());
    return v ? std::string_view(v) : std::string_view();
  }
  // The last entry wins, as for a shell's environment.
  std::string_view found;
  for (const std::string& e : *env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      found = std::string_view(e).substr(key.size() + 1);
    }
  }
  return found;
}

// 0 when p is an executable regular file, else the errno that says why not.
int ExecutableFileError(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Marks every descriptor from 3 upward close-on-exec. close_range does it in
// one call; older kernels get a walk over /proc/self/fd with raw getdents64,
// which needs no allocation and is safe after fork.
void MarkAllCloexec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      int fd = 0;
      bool number = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= 3) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      off += d->d_reclen;
    }
  }
  ::close(dir);
}

[[noreturn]] void ChildFail(int report_fd, int stage) {
  ChildReport r{stage, errno};
  ssize_t ignored = ::write(report_fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  std::string cwd;
  // Source descriptors in the parent and their numbers in the child.
  std::vector<int> src, dst;
  int high = 3;  // above every target number
  bool new_group = true;
  pid_t parent = 0;
};

[[noreturn]] void ChildMain(const ExecPlan& plan, int report_fd) {
  // Handlers of the parent must not run here, and ignored signals would be
  // inherited through exec; every disposition goes back to the default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) ChildFail(report_fd, kStageSetup);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report_fd, kStageSetup);
  // The parent thread may have died before prctl took effect.
  if (::getppid() != plan.parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every source above the target numbers first, so that no dup2 onto a
  // target can clobber a source still to be placed.
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, plan.high);
  if (report < 0) ChildFail(report_fd, kStageFds);
  int lifted[64];
  const size_t n = plan.src.size();
  for (size_t i = 0; i < n; ++i) {
    lifted[i] = ::fcntl(plan.src[i], F_DUPFD_CLOEXEC, plan.high);
    if (lifted[i] < 0) ChildFail(report, kStageFds);
  }
  MarkAllCloexec();
  for (size_t i = 0; i < n; ++i) {
    if (::dup2(lifted[i], plan.dst[i]) < 0) ChildFail(report, kStageFds);
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) ChildFail(report, kStageChdir);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  ChildFail(report, kStageExec);
}

Result<UniqueFd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  return UniqueFd(fd);
}

// A pipe whose ends are both close-on-exec.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  read_end.Reset(p[0]);
  write_end.Reset(p[1]);
  return Ok();
}

ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.exited = true;
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// One write with SIGPIPE held off for this thread; a SIGPIPE raised by this
// write is consumed so it cannot fire once the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

Status SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return Fail(ErrnoError("fcntl", errno));
  return Ok();
}

}  // namespace

Result<std::filesystem::path> LookPath(std::string_view name, const std::vector<std::string>* env) {
  auto not_found = [&] {
    return Fail(Error::WithPayload(SystemError{ENOENT}, std::string(name) + ": executable file not found in $PATH"));
  };
  if (name.empty()) return not_found();
  if (HasSlash(name)) {
    std::filesystem::path p(name);
    if (int err = ExecutableFileError(p); err != 0) return Fail(ErrnoError("stat", name, err));
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return Fail(ErrnoError("stat", name, ec.value()));
    return abs;
  }
  std::string_view path = EnvLookup(env, "PATH");
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (ExecutableFileError(candidate) == 0) return candidate;
  }
  return not_found();
}

Status WriteToPipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = WriteNoSigpipe(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        ::poll(&p, 1, -1);
        continue;
      }
      return Fail(ErrnoError("write", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<Child> Child::Start(const ProcessSpec& spec, const StdioSpec& stdio) {
  const std::string& program = spec.program.native();
  auto start_error = [&](const Error& e) { return Fail(Wrap(e, "start " + program)); };
  if (program.empty()) return Fail(ErrnoError("start", "\"\"", ENOENT));

  ExecPlan plan;
  plan.new_group = spec.new_process_group;
  if (HasSlash(program)) {
    plan.path = program;
  } else {
    auto found = LookPath(program, spec.env ? &*spec.env : nullptr);
    if (!found) {
      return Fail(Error::WithPayload(SystemError{ENOENT}, "start " + program + ": executable file not found in $PATH"));
    }
    plan.path = found->native();
  }
  plan.argv_store.push_back(program);
  plan.argv_store.insert(plan.argv_store.end(), spec.args.begin(), spec.args.end());
  if (spec.env) {
    plan.env_store = *spec.env;
  } else {
    for (char** e = environ; e && *e; ++e) plan.env_store.emplace_back(*e);
  }
  for (std::string& s : plan.argv_store) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (std::string& s : plan.env_store) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  plan.cwd = spec.cwd.native();

  // Standard descriptors: the child's ends live in child_ends until fork is
  // done, the parent's ends move into the Child.
  Child c;
  UniqueFd child_ends[3];
  const Stdio* streams[3] = {&stdio.in, &stdio.out, &stdio.err};
  UniqueFd* parent_ends[3] = {&c.in_, &c.out_, &c.err_};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::kNull: {
        auto nul = OpenDevNull(i == 0 ? O_RDONLY : O_WRONLY);
        if (!nul) return start_error(nul.error());
        plan.src.push_back(nul->get());
        child_ends[i] = std::move(*nul);
        break;
      }
      case Stdio::Kind::kInherit: plan.src.push_back(i); break;
      case Stdio::Kind::kFd:
        if (streams[i]->fd < 0) return start_error(ErrnoError("stdio descriptor", EBADF));
        plan.src.push_back(streams[i]->fd);
        break;
      case Stdio::Kind::kPipe: {
        Status st = i == 0 ? MakePipe(child_ends[i], *parent_ends[i]) : MakePipe(*parent_ends[i], child_ends[i]);
        if (!st) return start_error(st.error());
        plan.src.push_back(child_ends[i].get());
        break;
      }
    }
    plan.dst.push_back(i);
  }
  for (const auto& [from, to] : spec.extra_fds) {
    if (from < 0) return start_error(ErrnoError(Sprintf("descriptor %d", from), EBADF));
    if (to < 3) return start_error(Error::New(Sprintf("child descriptor %d is reserved for standard streams", to)));
    if (std::find(plan.dst.begin(), plan.dst.end(), to) != plan.dst.end()) {
      return start_error(Error::New(Sprintf("child descriptor %d given twice", to)));
    }
    plan.src.push_back(from);
    plan.dst.push_back(to);
  }
  if (plan.src.size() > 64) return start_error(Error::New("too many descriptors for the child"));
  plan.high = std::max(3, *std::max_element(plan.dst.begin(), plan.dst.end()) + 1);

  UniqueFd report_read, report_write;
  if (Status st = MakePipe(report_read, report_write); !st) return start_error(st.error());
  plan.parent = ::getpid();

  // All signals stay blocked across the start so no handler runs in the
  // child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork: the child borrows this process's memory until its exec instead of
  // copying its page tables, which a large daemon that starts a helper for
  // every Subversion step would otherwise pay for each time (half the time of
  // a publication under the sanitizers). ChildMain is built for it: it only
  // reads the plan, writes its own stack and makes async-signal-safe calls,
  // and never returns. The calling thread waits until the exec.
  pid_t pid = ::vfork();
  if (pid == 0) ChildMain(plan, report_write.get());
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return start_error(ErrnoError("vfork", fork_errno));

  c.pid_ = pid;
  // Set the group from this side too, so it exists before Start returns
  // whichever process runs first.
  if (plan.new_group) {
    ::setpgid(pid, pid);
    c.pgid_ = pid;
  }
  report_write.Reset();
  for (UniqueFd& e : child_ends) e.Reset();

  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    // The child failed before or in exec; it has exited already.
    IgnoreError(c.Reap(), "the start failure is the answer; the child only needs reaping");
    if (got != static_cast<ssize_t>(sizeof report)) return start_error(ErrnoError("exec report", EIO));
    switch (report.stage) {
      case kStageExec: return Fail(ErrnoError("start", program, report.err));
      case kStageChdir: return start_error(ErrnoError("chdir", plan.cwd, report.err));
      case kStageFds: return start_error(ErrnoError("set up descriptors", report.err));
      default: return start_error(ErrnoError("set up process", report.err));
    }
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    c.Kill();
    IgnoreError(c.Reap(), "the start failure is the answer; the child only needs reaping");
    return start_error(ErrnoError("pidfd_open", err));
  }
  c.pidfd_.Reset(pidfd);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pgid_(o.pgid_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(o.status_) {
  o.pid_ = -1;
  o.pgid_ = 0;
  o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reset();
    pid_ = o.pid_;
    pgid_ = o.pgid_;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = o.status_;
    o.pid_ = -1;
    o.pgid_ = 0;
    o.status_.reset();
  }
  return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() noexcept {
  if (pid_ > 0 && !status_) {
    Kill();
    IgnoreError(Reap(), "a child nobody waits for only needs reaping");
  }
  pid_ = -1;
  pgid_ = 0;
}

void Child::Kill() {
  if (pid_ <= 0 || status_) return;
  if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool Child::Ended() const {
  if (status_) return true;
  if (!pidfd_) return false;
  struct pollfd p {
    pidfd_.get(), POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1;
}

// Kills what is left of the group, then reaps. The leader is still unreaped
// here (a zombie at worst), so the group's id cannot have been reused.
Result<ExitStatus> Child::Reap() {
  if (status_) return *status_;
  if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", errno));
  }
  status_ = FromSiginfo(info);
  pidfd_.Reset();
  return *status_;
}

Result<ExitStatus> Child::Wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Fail(ErrnoError("wait", ECHILD));
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("wait", errno));
  }
  return Reap();
}

Result<ExitStatus> Child::Wait(const Context& ctx) {
  if (status_) return *status_;
  if (pid_ <= 0) return Fail(ErrnoError("wait", ECHILD));
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail(ErrnoError("eventfd", errno));
  UniqueFd done_fd(efd);
  Subscription sub = ctx.Done().OnFire([efd] {
    uint64_t one = 1;
    ssize_t ignored = ::write(efd, &one, sizeof one);
    (void)ignored;
  });
  struct pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {efd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) return Reap();
    if (p[1].revents != 0) break;
  }
  Kill();
  TAVREL_TRY(Reap());
  Status err = ctx.Err();
  return Fail(err ? ErrCanceled() : err.error());
}

Status ChildInput::Write(std::string_view bytes) {
  if (close_ || pipe_ == nullptr || !*pipe_) {
    if (broken_ != 0) return Fail(ErrnoError("write child input", broken_));
    return Fail("child input is closed");
  }
  pending_.append(bytes);
  // Behind bytes still queued, these wait for the pipe to take those first.
  if (written_ > 0 || pending_.size() > bytes.size()) return Ok();
  return Flush();
}

Status ChildInput::Flush() {
  while (written_ < pending_.size()) {
    ssize_t n = WriteNoSigpipe(pipe_->get(), pending_.data() + written_, pending_.size() - written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Ok();
      broken_ = errno;
      pipe_->Reset();
      pending_.clear();
      written_ = 0;
      return Fail(ErrnoError("write child input", broken_));
    }
    written_ += static_cast<size_t>(n);
  }
  pending_.clear();
  written_ = 0;
  return Ok();
}

// The poll loop of Run: one thread feeds standard input and drains both
// outputs, so no pipe can fill up while another is waited for.
class Runner {
 public:
  Runner(const Context& ctx, const RunOptions& opts, RunResult& r) : ctx_(ctx), opts_(opts), r_(r) {}

  void Go(const ProcessSpec& spec) {
    const bool stdin_pipe = opts_.stdin_data.has_value() || opts_.keep_stdin_open;
    StdioSpec stdio{stdin_pipe ? Stdio::Pipe() : Stdio::Null(), Stdio::Pipe(), Stdio::Pipe()};
    if (Status st = ctx_.Err(); !st) {
      r_.err = st;
      return;
    }
    auto child = Child::Start(spec, stdio);
    if (!child) {
      r_.err = Fail(child.error());
      return;
    }
    r_.started = true;
    Child& c = *child;
    if (opts_.on_started) {
      if (Status st = opts_.on_started(c.pid()); !st) {
        r_.err = st;
        c.Kill();
        if (auto reaped = c.Reap(); reaped) r_.exit = *reaped;
        return;
      }
    }
    Loop(c);
    auto st = c.Reap();
    if (st) {
      r_.exit = *st;
    } else if (r_.err) {
      r_.err = Fail(st.error());
    }
  }

 private:
  struct Stream {
    UniqueFd* fd;
    std::string* data;
    bool* truncated;
    size_t cap;
    const LineHandler* handler;
    std::string partial;
  };

  void Stop(Error e) {
    if (r_.err) r_.err = Fail(std::move(e));
    stopping_ = true;
  }

  void Capture(Stream& s, std::string_view bytes) {
    size_t room = s.cap - std::min(s.cap, s.data->size());
    size_t keep = std::min(room, bytes.size());
    s.data->append(bytes.substr(0, keep));
    if (keep < bytes.size()) *s.truncated = true;
  }

  void Line(Stream& s, std::string_view line) {
    auto v = (*s.handler)(line, input_);
    if (!v) {
      Stop(v.error());
      return;
    }
    if (*v == LineVerdict::kCapture) Capture(s, line);
  }

  void Feed(Stream& s, std::string_view bytes) {
    if (!*s.handler) {
      Capture(s, bytes);
      return;
    }
    s.partial.append(bytes);
    size_t start = 0;
    for (size_t nl; !stopping_ && (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      Line(s, std::string_view(s.partial).substr(start, nl + 1 - start));
    }
    s.partial.erase(0, start);
    // A child that never ends its line must not grow the buffer without
    // bound: a piece that long is handed on as a line of its own.
    if (s.partial.size() > std::max<size_t>(s.cap, kMaxLine) && !stopping_) {
      Line(s, s.partial);
      s.partial.clear();
    }
  }

  void EndOfStream(Stream& s) {
    if (*s.handler && !s.partial.empty() && !stopping_) Line(s, s.partial);
    s.partial.clear();
    s.fd->Reset();
  }

  void ReadFrom(Stream& s) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(s.fd->get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        Stop(ErrnoError("read", errno));
        s.fd->Reset();
        return;
      }
      if (n == 0) {
        EndOfStream(s);
        return;
      }
      Feed(s, std::string_view(buf, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < sizeof buf) return;
    }
  }

  // A broken pipe here has no handler to tell: what is left of the input has
  // nowhere to go, which the exit status will show, and later answers fail.
  void WriteInput() { IgnoreError(input_.Flush(), "the exit status tells what became of the input"); }

  void Loop(Child& c) {
    using Steady = std::chrono::steady_clock;
    UniqueFd& in = c.stdin_pipe();
    Stream out{&c.stdout_pipe(), &r_.stdout_data, &r_.stdout_truncated, opts_.max_stdout, &opts_.on_stdout_line, {}};
    Stream err{&c.stderr_pipe(), &r_.stderr_data, &r_.stderr_truncated, opts_.max_stderr, &opts_.on_stderr_line, {}};
    for (UniqueFd* fd : {&in, out.fd, err.fd}) {
      if (*fd) {
        if (Status st = SetNonBlocking(fd->get()); !st) {
          Stop(st.error());
          c.Kill();
          return;
        }
      }
    }
    if (opts_.stdin_data) input_.pending_ = *opts_.stdin_data;
    input_.pipe_ = &in;

    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
      Stop(ErrnoError("eventfd", errno));
      c.Kill();
      return;
    }
    UniqueFd done_fd(efd);
    Subscription sub = ctx_.Done().OnFire([efd] {
      uint64_t one = 1;
      ssize_t ignored = ::write(efd, &one, sizeof one);
      (void)ignored;
    });

    bool ended = false, killed = false;
    Steady::time_point drain_until{};
    for (;;) {
      if (stopping_ && !killed) {
        c.Kill();
        killed = true;
        if (!ended) drain_until = Steady::now() + opts_.wait_delay;
      }
      if (in && input_.written_ >= input_.pending_.size() && (!opts_.keep_stdin_open || input_.close_)) in.Reset();
      if (in && (ended || killed)) in.Reset();
      // Answers for a closed input have nowhere to go.
      if (!in) {
        input_.pending_.clear();
        input_.written_ = 0;
      }
      if ((ended || killed) && !*out.fd && !*err.fd) {
        if (ended) return;
      }
      int timeout = -1;
      if (ended || killed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Steady::now()).count();
        if (left <= 0) return;
        timeout = static_cast<int>(left);
      }
      struct pollfd p[5];
      int idx_in = -1, idx_out = -1, idx_err = -1, idx_pid = -1, idx_ctx = -1;
      nfds_t n = 0;
      if (in && input_.written_ < input_.pending_.size()) {
        idx_in = static_cast<int>(n);
        p[n++] = {in.get(), POLLOUT, 0};
      }
      if (*out.fd) {
        idx_out = static_cast<int>(n);
        p[n++] = {out.fd->get(), POLLIN, 0};
      }
      if (*err.fd) {
        idx_err = static_cast<int>(n);
        p[n++] = {err.fd->get(), POLLIN, 0};
      }
      if (!ended) {
        idx_pid = static_cast<int>(n);
        p[n++] = {c.pidfd(), POLLIN, 0};
      }
      if (!killed) {
        idx_ctx = static_cast<int>(n);
        p[n++] = {efd, POLLIN, 0};
      }
      int rc = ::poll(p, n, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        Stop(ErrnoError("poll", errno));
        continue;
      }
      if (idx_ctx >= 0 && p[idx_ctx].revents != 0) {
        Status st = ctx_.Err();
        Stop(st ? ErrCanceled() : st.error());
        continue;
      }
      if (idx_in >= 0 && p[idx_in].revents != 0) WriteInput();
      if (idx_out >= 0 && p[idx_out].revents != 0) ReadFrom(out);
      if (idx_err >= 0 && p[idx_err].revents != 0) ReadFrom(err);
      if (idx_pid >= 0 && p[idx_pid].revents != 0) {
        ended = true;
        // Descendants may still hold the outputs; give them a little while.
        if (!killed) drain_until = Steady::now() + opts_.wait_delay;
      }
    }
  }

  static constexpr size_t kMaxLine = 64 << 10;
  const Context& ctx_;
  const RunOptions& opts_;
  RunResult& r_;
  ChildInput input_;
  bool stopping_ = false;
};

RunResult Run(const Context& ctx, const ProcessSpec& spec, const RunOptions& opts) {
  RunResult r;
  Runner(ctx, opts, r).Go(spec);
  return r;
}

}  // namespace tavrel::base
