/*
 * Builds the paths under a working copy's .svn and .tavrel folders, tests for the .svn folder and
 * keeps the daemon's PID file. Writing and removing that file both go through stateDir, so they
 * meet at the same path. The other functions pass a missing copy on to the repository state, sort
 * a failure between error sink and log, and copy a notice field by field. Nothing is kept between
 * calls.
 */
#include "pkg/repoinstances/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pkg/base/atomic_file.hpp"

namespace tavrel::repoinstances::detail {

std::string workingCopyMetadataPath(const std::string& wc) { return (std::filesystem::path(wc) / ".svn").string(); }

bool metadataFolderPresent(const std::string& metadata) {
  struct stat st {};
  // lstat: a symbolic link named .svn is not the working copy's own folder.
  if (::lstat(metadata.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool workingCopyMetadataAvailable(const std::string& wc) { return metadataFolderPresent(workingCopyMetadataPath(wc)); }

void markWorkingCopyMissing(ipcserver::RepoState& state) { state.MarkWorkingCopyMissing(); }

void recordSyncFailure(errmap::Sink* sink, const talk::Logger& logger, std::string_view label, const base::Error& err) {
  errmap::Entry entry = errmap::Classify(err);
  if (!entry.IsNetwork() && sink != nullptr) sink->Emit(entry);
  logger.Warnf("%s [%s]: %v", label, entry.Code.str(), err);
}

contract::v1::Notice contractNotice(const shout::Notice& n) {
  contract::v1::Notice out;
  out.ID = n.ID;
  out.RepoID = n.RepoID;
  out.Revision = n.Revision;
  out.CreatedAt = n.CreatedAt;
  out.Title = n.Title;
  out.Acked = n.Acked;
  return out;
}

std::filesystem::path tavrelDir(const std::string& wc) { return std::filesystem::path(wc) / ".tavrel"; }

std::filesystem::path stateDir(const std::string& wc) { return tavrelDir(wc) / "state"; }

base::Status writeDaemonPID(const std::string& wc) {
  base::AtomicWriteOptions opts;
  opts.mode = 0644;
  // The state folder must exist already: it is not created here, and without it the write returns
  // an error.
  return base::WriteFileAtomic(stateDir(wc) / "daemon.pid", std::to_string(::getpid()) + "\n", opts);
}

base::Status removeDaemonPID(const std::string& wc) {
  std::error_code ec;
  std::filesystem::remove(stateDir(wc) / "daemon.pid", ec);
  // The error-code form of remove reports through ec instead of throwing, so a failure reaches the
  // caller as a Status.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail("remove daemon.pid: " + ec.message());
  }
  return base::Ok();
}

}  // namespace tavrel::repoinstances::detail
