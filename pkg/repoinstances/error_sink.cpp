/*
 * Appends records to a log file by opening, writing and closing it anew on each call, so the path
 * is all that is kept between calls. Opening a sink runs the same open and close once without
 * writing, which turns an unusable path into an error at the start. After that, records reach the
 * file through the function that Lines hands to the sink.
 */
#include "pkg/repoinstances/error_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::repoinstances::detail {

namespace {

int openForAppend(const std::filesystem::path& path) {
  // The mode counts only when the call creates the file; an existing log keeps its own.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kRepoErrorLogMode);
}

// A close failure can be the first report of a failed write (network file
// systems); EINTR leaves the descriptor closed on Linux.
base::Status closeLog(int fd, const std::filesystem::path& path) {
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::ErrnoError("close", path.native(), errno));
  return base::Ok();
}

}  // namespace

std::pair<size_t, base::Status> repoErrorWriter::Write(std::string_view bytes) const {
  int fd = openForAppend(path);
  if (fd < 0) return {0, base::Fail(base::ErrnoError("open", path.native(), errno))};
  // One call, so that two sinks appending to the same log never interleave
  // inside a record.
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // A failed write does not skip the close, so up to two errors can gather here.
  std::vector<base::Error> errs;
  size_t written = 0;
  if (n < 0) {
    errs.push_back(base::ErrnoError("write", path.native(), errno));
  } else {
    written = static_cast<size_t>(n);
    if (written < bytes.size()) {
      errs.push_back(base::Errorf("write %s: short write (%d of %d bytes)", path.native(), written, bytes.size()));
    }
  }
  if (auto st = closeLog(fd, path); !st) errs.push_back(st.error());
  if (errs.empty()) return {written, base::Ok()};
  if (errs.size() == 1) return {written, base::Fail(errs.front())};
  return {written, base::Fail(base::Join(std::move(errs)))};
}

errmap::LineWriter repoErrorWriter::Lines() const {
  // Captures a copy of the writer, because openRepoErrorSink calls this on a temporary that is
  // gone before the first record.
  return [w = *this](std::string_view line) { return w.Write(line).second; };
}

base::Result<std::shared_ptr<errmap::Sink>> openRepoErrorSink(const std::filesystem::path& log_path, std::string scope,
                                                              std::shared_ptr<base::Clock> clock) {
  int fd = openForAppend(log_path);
  if (fd < 0) return base::Fail(base::ErrnoError("open", log_path.native(), errno));
  TAVREL_TRY(closeLog(fd, log_path));
  return errmap::NewSink(repoErrorWriter{log_path}.Lines(), std::move(scope), std::move(clock));
}

}  // namespace tavrel::repoinstances::detail
