// svn_locks.hpp: the Subversion locks of a hosted repository, read and
// removed with svnadmin.
//
// svnadmin and svnlook run in a UTF-8 locale: in another one it transliterates paths
// and comments ("z{U+0142}"), which would name other paths than the locked
// ones and mangle passport comments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::server {

// Runs a Subversion tool (svnadmin, svnlook) in the UTF-8 locale; its
// standard output. Error: "<program>: <exit status>: <its standard error,
// trimmed>", which keeps the tool's own "E<code>" for callers to read.
[[nodiscard]] base::Result<std::string> RunSvnUtf8(const std::string& program, std::vector<std::string> args);

struct SvnLock {
  std::string Path;  // repository-relative, without a leading "/"
  std::string Token;
  std::string Owner;
  std::string Comment;
  std::string CreatedAt;  // "2026-12-16 23:45:36 +0000", as svnadmin writes it
};

// The locks on or under path_in_repo (the whole repository when empty), as
// `svnadmin lslocks` lists them, sorted by path.
[[nodiscard]] base::Result<std::vector<SvnLock>> ListSvnLocks(const std::filesystem::path& repo,
                                                              std::string_view path_in_repo = {});

// The lock on exactly this repository-relative path, or none.
[[nodiscard]] base::Result<std::optional<SvnLock>> SvnLockOn(const std::filesystem::path& repo, std::string_view path);

// Removes the lock on path when it still is the one of token (`svnadmin
// unlock` as its owner, which checks the token again, no hooks); a lock
// that went or changed meanwhile is left alone and is no error.
[[nodiscard]] base::Status RemoveSvnLock(const std::filesystem::path& repo, std::string_view path,
                                         std::string_view token);

}  // namespace tavrel::server
