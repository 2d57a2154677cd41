// opjournal.cpp: the log folder, the locked append writer and the failure
// entries.
#include "pkg/opjournal/opjournal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/winlayer/user_dirs.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::opjournal {
namespace {

base::Result<base::UniqueFd> OpenJournal(const std::filesystem::path& file) {
  // Read access is for the last byte only: whether a killed writer left a
  // line unfinished.
  base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open", file.native(), errno));
  return fd;
}

base::Status CloseJournal(base::UniqueFd fd, const std::filesystem::path& file) {
  // A close failure can be the first report of a failed write (network file
  // systems).
  if (::close(fd.Release()) != 0 && errno != EINTR) return base::Fail(base::ErrnoError("close", file.native(), errno));
  return base::Ok();
}

// Whether the file's last byte is something other than a line feed. Called
// under the lock, so no other writer is between this and the append.
base::Result<bool> EndsUnfinished(int fd, const std::filesystem::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("read", file.native(), errno));
  if (st.st_size == 0) return false;
  char last = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::ErrnoError("read", file.native(), errno));
  return n == 1 && last != '\n';
}

}  // namespace

base::Result<std::filesystem::path> Dir() {
  std::filesystem::path dir = winlayer::RuntimeDir();
  if (!dir.empty()) {
    dir /= "tavrel-logs";
  } else {
    std::filesystem::path home = winlayer::HomeDir();
    if (home.empty()) return base::Fail("user home folder is unknown");
    dir = home / ".tavrel" / "logs";
  }
  TAVREL_TRY(privatefile::EnsureDir(dir));
  return dir;
}

base::Result<std::filesystem::path> Path() { return TAVREL_TRY(Dir()) / "daemon.jsonl"; }

errmap::LineWriter AppendWriter(std::filesystem::path file) {
  return [file = std::move(file)](std::string_view line) -> base::Status {
    base::UniqueFd fd = TAVREL_TRY(OpenJournal(file));
    // The lock goes with the descriptor, so a writer killed while holding it
    // blocks nobody.
    int rc = 0;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::ErrnoError("lock", file.native(), errno));
    // A writer killed in the middle of its write leaves a line without its
    // line feed; ending that fragment keeps the new entry a line of its own
    // instead of losing it glued to the fragment.
    std::string bytes;
    if (TAVREL_TRY(EndsUnfinished(fd.get(), file))) bytes.push_back('\n');
    bytes.append(line);
    TAVREL_TRY(base::WriteAll(fd.get(), bytes, file));
    return CloseJournal(std::move(fd), file);
  };
}

base::Result<std::shared_ptr<errmap::Sink>> Open(std::string scope, std::shared_ptr<base::Clock> clock) {
  std::filesystem::path file = TAVREL_TRY(Path());
  TAVREL_TRY(CloseJournal(TAVREL_TRY(OpenJournal(file)), file));
  return errmap::NewSink(AppendWriter(std::move(file)), std::move(scope), std::move(clock), errmap::Stamp::kLocal);
}

void RecordFailure(std::string scope, std::string message, const std::optional<base::Error>& cause,
                   std::shared_ptr<base::Clock> clock) {
  if (!cause) return;
  auto sink = Open(std::move(scope), std::move(clock));
  if (!sink) return;
  (*sink)->Emit(errmap::Entry{
      .Code = "NET-4007",
      .Key = {},
      .Severity = errcat::kSeverityError,
      .Hint = errcat::kHintRetryLocal,
      .Msg = std::move(message),
      .Details = cause->Message(),
  });
}

std::string ActivationStepMessage(std::string_view step) {
  std::string msg = "Interfejs nie doczekał się odpowiedzi demona podczas aktywacji (";
  msg.append(step);
  msg.push_back(')');
  return msg;
}

void RecordActivationFailure(std::string_view step, const std::optional<base::Error>& cause,
                             std::shared_ptr<base::Clock> clock) {
  RecordFailure(std::string(kScopeActivation), ActivationStepMessage(step), cause, std::move(clock));
}

}  // namespace tavrel::opjournal
