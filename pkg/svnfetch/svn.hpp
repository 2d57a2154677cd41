// svn.hpp: files of the update distribution repository, read through Subversion.
//
// Package svnfetch reads one file of the distribution repository by its path
// relative to the repository URL: into memory (envelopes, manifests,
// signatures), capped, or into a file (bundles). It runs a Subversion cat
// through the installation's helper when it has one (the client of
// pkg/client), else through the svn command line, with the pinned SSH
// transport for svn+ssh. A capped read stops once the file is a byte past
// its cap: the command line is killed when its output passes the cap, and
// the helper when the file it writes does.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/releaseenvelope/resolver.hpp"

namespace tavrel::svnfetch {

// The time limit of one in-memory read when Timeout is not positive, and of
// every file read.
inline constexpr std::chrono::seconds kDefaultCatTimeout{120};
inline constexpr std::chrono::seconds kFileTimeout{1800};

// Fields as the system names them; every one may stay empty.
struct SVN final : releaseenvelope::Fetcher {
  std::string Program;        // the svn command line; blank: "svn"
  std::string NativeProgram;  // the installation's helper; empty: none
  std::string RepoURL;
  std::chrono::nanoseconds Timeout{0};  // one in-memory read
  std::string SSHIdentityFile;
  std::string SSHKnownHosts;
  std::string SSHHostName;  // when it differs from the URL's
  int SSHPort = 0;          // 0: the default

  // The file at path, at most max_bytes ("%s: file exceeds %d bytes" with
  // the URL). Failures: the pinned environment's, the helper client's, or
  // "svn cat %s: %w: %s" / "svn cat %s: %w" (URL, the process failure, its
  // trimmed standard error when there is one).
  [[nodiscard]] base::Result<std::string> Cat(const base::Context& ctx, std::string_view path,
                                              size_t max_bytes) override;
  // Streams the file at path into dest (created 0666 before the umask, or
  // replaced keeping its mode; the helper writes dest + ".part" and moves
  // it over dest), bounded by kFileTimeout; dest stays on failure, its
  // caller owns it. Failures as Cat's.
  [[nodiscard]] base::Status CatToFile(const base::Context& ctx, std::string_view path,
                                       const std::filesystem::path& dest) override;
};

// The repository URL trimmed of blanks and trailing "/", the path of blanks
// and leading "/", joined by one "/"; an empty path gives the URL itself.
std::string JoinURL(std::string_view repo_url, std::string_view path);

}  // namespace tavrel::svnfetch
