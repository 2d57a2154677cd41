// svnserve.hpp: a real `svnserve -d` on 127.0.0.1 serving a folder of repositories.
//
// Part of the shared Subversion test rig (tavrel::svntest). The daemon runs
// in the foreground as a child of the test in a process group of its own, on
// a free loopback port, with anonymous read access (svnadmin's default
// configuration); it is killed and reaped when the fixture goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::svntest {

class SvnServe {
 public:
  // Serves root (svnserve -r root) on a free port of 127.0.0.1 and returns
  // once it accepts connections. A port another process took meanwhile is
  // left for another one, a few times. Fails when svnserve cannot be
  // started or never listens within its bound.
  [[nodiscard]] static base::Result<SvnServe> Start(const std::filesystem::path& root);

  SvnServe(SvnServe&&) noexcept = default;
  SvnServe& operator=(SvnServe&&) noexcept = default;
  ~SvnServe() = default;  // the Child kills its group and reaps it

  int port() const { return port_; }
  // "svn://127.0.0.1:<port>/<repo>".
  std::string UrlOf(std::string_view repo) const;

 private:
  SvnServe(base::Child child, int port) : child_(std::move(child)), port_(port) {}
  base::Child child_;
  int port_ = 0;
};

}  // namespace tavrel::svntest
