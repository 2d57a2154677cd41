// served_repository.cpp: the served repository and its client.
#include "internal/testing/served/served_repository.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmd/tavrel-server/test_support.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/client/ssh.hpp"

namespace tavrel::testing {

namespace fs = std::filesystem;

// tmp_ is declared before server_, so the folder exists when the server's path is built from it
// and is removed only after the server object is gone.
ServedRepository::ServedRepository(std::string svn)
    : svnPath_(std::move(svn)), server_(TAVREL_RIG_SERVER_BIN, tmp_ / "server-side") {
  // The client's work folders stay inside the test's own folder.
  ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
}

// The environment belongs to the whole process, so only one of these objects should live at a
// time: the end of either one unsets the variable for both.
ServedRepository::~ServedRepository() { ::unsetenv("XDG_CACHE_HOME"); }

void ServedRepository::Start(const std::vector<std::vector<std::string>>& commits) {
  const fs::path key = server_.InitWithClient(server::test::kClient);
  server_.Admin("create-repo", {"docs", server::test::kClient});
  // An ASSERT inside Mucc returns only from Mucc; the wrapper makes Start return as well. The
  // commits go in through a file URL, so they need no running server.
  for (const std::vector<std::string>& actions : commits) ASSERT_NO_FATAL_FAILURE(Mucc(actions));
  server_.Start();
  const fs::path known_hosts = server_.WriteKnownHosts(tmp_ / "known_hosts");
  ASSERT_THAT(client::UseSSHTunnelProgram(TAVREL_RIG_TAVREL_BIN), IsOk());
  client::Options opts;
  opts.NativeSVNPath = svnPath_;
  opts.SSHIdentityFile = key.string();
  opts.SSHKnownHosts = known_hosts.string();
  opts.SSHPort = server_.port();
  opts.SSHHostName = "127.0.0.1";
  // The client is given pointers to cache_ and budget_, so a copy of the shared pointer from svn()
  // should not be used after this object ends.
  svn_ = std::make_shared<client::ExecClient>(std::move(opts), &cache_, &budget_);
}

void ServedRepository::Mucc(std::vector<std::string> actions) {
  // With -U, paths in the actions are relative to the repository's root: {"mkdir", "a"} makes "a"
  // at the top of "docs". Each call is one commit.
  std::vector<std::string> argv = {"svnmucc",
                                   "--config-dir",
                                   (tmp_ / "svn-config").string(),
                                   "-m",
                                   "change",
                                   "-U",
                                   server::FileURL(server_.state() / "repositories" / "docs")};
  argv.insert(argv.end(), actions.begin(), actions.end());
  ASSERT_THAT(svntest::RunCommandOk(argv), IsOk());
}

std::string ServedRepository::File(const std::string& bytes) {
  // The counter gives each call its own name, content-1, then content-2, so an earlier file is not
  // overwritten before a commit reads it.
  const fs::path p = tmp_ / ("content-" + std::to_string(++files_));
  WriteFile(p, bytes);
  return p.string();
}

}  // namespace tavrel::testing
