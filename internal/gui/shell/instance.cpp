// instance.cpp: the successor's wait for the instance it replaces, the
// restart's start of the successor, and the claim of the guard between them.
#include "internal/gui/shell/instance.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

// A restarted program learns which process it replaces from an environment variable, waits for
// that process to exit, and then claims the single-instance guard. StartSuccessor writes the
// variable and FromEnvironment consumes it, so both must agree on its decimal form. The process
// descriptor opened in Of is the state that Running and Await share; without one, both treat the
// predecessor as gone. ClaimAfter builds on them: it claims, and only if that fails beside a
// running predecessor does it wait and claim again.
extern char** environ;

namespace tavrel::shell {

namespace {

// The switches of an Explorer request; each takes the value after it.
const std::set<std::string_view, std::less<>> kExplorerSwitches = {"--explorer-add", "--explorer-detach",
                                                                   "--explorer-download", "--explorer-release"};

// The descriptor turns readable when the process exits, which is the event Running and Await poll
// for.
base::UniqueFd OpenProcess(pid_t pid) { return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

base::Result<Predecessor> Predecessor::FromEnvironment() {
  const char* raw = std::getenv(std::string(kReplacesPIDVariable).c_str());
  if (raw == nullptr || *raw == '\0') return Predecessor();
  // Copied first, because getenv points into the environment that unsetenv is about to change.
  const std::string value = raw;
  ::unsetenv(std::string(kReplacesPIDVariable).c_str());
  long long pid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and is refused
  // for the rest. The upper bound keeps the cast to pid_t lossless.
  if (ec != std::errc() || end != value.data() + value.size() || pid < 1 || pid > INT32_MAX) {
    return base::Fail(base::Sprintf("%s=%q is not a process id", kReplacesPIDVariable, value));
  }
  return Of(static_cast<pid_t>(pid));
}

Predecessor Predecessor::Of(pid_t pid) {
  Predecessor p;
  p.process_ = OpenProcess(pid);
  // One that cannot be opened has ended already: nothing to wait for.
  if (p.process_) p.pid_ = pid;
  return p;
}

bool Predecessor::Running() const { return process_ && !Readable(process_.get()); }

base::Status Predecessor::Await(base::Clock& clock, std::chrono::nanoseconds limit) {
  if (!process_) return base::Ok();
  // The limit is the clock's timer, which ends the wait by its descriptor.
  base::UniqueFd expired(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!expired) {
    return base::Fail(
        base::Errorf("waiting for the replaced client (pid %d): %w", pid_, base::ErrnoError("eventfd", errno)));
  }
  // The callback captures the bare number, so expired must stay open for as long as the timer can
  // fire.
  const int signal_fd = expired.get();
  base::Timer timer = clock.AfterFunc(clock.Now() + limit, [signal_fd] {
    const uint64_t one = 1;
    static_cast<void>(::write(signal_fd, &one, sizeof one));
  });
  for (;;) {
    pollfd fds[2] = {{.fd = process_.get(), .events = POLLIN, .revents = 0},
                     {.fd = signal_fd, .events = POLLIN, .revents = 0}};
    // No timeout is given here: time runs on clock alone, so a fake clock can end the wait.
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before Stop, which may overwrite errno.
      const int code = errno;
      timer.Stop();
      return base::Fail(
          base::Errorf("waiting for the replaced client (pid %d): %w", pid_, base::ErrnoError("poll", code)));
    }
    // Tested before the timer, so a predecessor that ends just as the limit passes counts as
    // ended.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      timer.Stop();
      return base::Ok();
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return base::Fail(
          base::Sprintf("the replaced client (pid %d) is still running after %s", pid_,
                        base::Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
  }
}

std::vector<std::string> SuccessorArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (kExplorerSwitches.contains(args[i])) {
      // For a switch in last place this steps past the end, and the loop stops.
      ++i;  // and its value
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

base::Status StartSuccessor(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  if (!program.is_absolute()) return base::Fail(base::Sprintf("start %s: not an absolute path", program.string()));
  std::vector<std::string> env;
  const std::string prefix = std::string(kReplacesPIDVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited entry is dropped, since with two of the same name getenv could return the older
    // id.
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + std::to_string(::getpid()));
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not grow or change until the
  // spawn is done.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A session of its own: the successor is no child to be ended with this
  // one, and nothing here waits for it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return base::Fail(base::ErrnoError("start", program.string(), rc));
  return base::Ok();
}

base::Result<Claimed> ClaimAfter(Predecessor& predecessor, base::Clock& clock,
                                 const std::function<base::Result<std::unique_ptr<Application>>()>& make,
                                 const std::vector<std::string>& args) {
  Claimed out;
  out.app = TAVREL_TRY(make());
  out.holder = TAVREL_TRY(out.app->Claim(args));
  if (out.holder || !predecessor.Running()) return out;
  Log(base::Sprintf("the replaced client (pid %d) still holds the guard; waiting for it once more", predecessor.pid()));
  if (base::Status waited = predecessor.Await(clock); !waited) {
    // A failed wait is only logged: the caller still gets the first application, with holder
    // false.
    Log(waited.error().Message());
    return out;
  }
  // Destroyed before make runs, so that the two applications never exist together; assignment
  // alone would build the second beside the first.
  out.app.reset();
  out.app = TAVREL_TRY(make());
  out.holder = TAVREL_TRY(out.app->Claim(args));
  return out;
}

}  // namespace tavrel::shell
