// two_installations.hpp: the fixture of the end-to-end tests in which two
// installations share one user's server (test-only). A real tavrel-server
// runs on loopback; each installation has a home of its own (DaemonHome),
// its own daemon process and log, and enrols through its contract as its
// own client, in a realm of its own. The server's side is driven by its
// admin commands and read from its state folder directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/daemon/installation.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tavrel::testing::daemon {

// Whether the owner may write the file (false when it is missing).
bool OwnerWritable(const fs::path& file);
// Whether anybody may write it.
bool AnyWritable(const fs::path& file);

class TwoInstallations : public ::testing::Test, protected RepositoryReads {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Logs() const { return a_.Logs(8000) + b_.Logs(8000); }
  std::string Last() const { return a_.last() + "\n" + b_.last(); }

  // Polls cond every step until it holds or limit has passed; gives up early
  // when a daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250));

  // Starts the installation's daemon (with env added to its environment)
  // and waits until its socket answers.
  void Start(Installation& i, const std::vector<std::string>& env = {});

  // Enrols the installation with the server through its contract, then
  // waits until the daemon has the server's client view.
  void Enrol(Installation& i);
  void WaitForView(Installation& i);

  void FollowEvery(Installation& i, std::string_view interval) { i.FollowEvery(interval); }

  // The realm the server registered for the installation.
  std::string RealmID(const Installation& i) const;
  fs::path ServerRepository(const std::string& name) const { return server_.state() / "repositories" / name; }

  // Offers repo_id to the installation at folder and follows the attachment
  // until the daemon runs it read-write and online.
  void Attach(Installation& i, const std::string& repo_id, const fs::path& folder);

  // Asks the installation to make a repository of a new folder on its desk
  // holding files, follows the creation until the folder is attached and
  // waits until the daemon runs it; the repository's identifier.
  void Create(Installation& i, const std::string& name, const std::map<std::string, std::string>& files,
              std::string& repo_id);

  // Follows a lifecycle operation until its folder is attached; a failed or
  // abandoned operation fails at once.
  void FollowToAttached(Installation& i, const std::string& operation_id, cv1::RepoLifecycleResult& out);

  // Waits until the installation runs the repository read-write and online.
  void WaitRunning(Installation& i, const std::string& repo_id);

  TempDir tmp_;
  server::test::LoopbackServer server_{ServerProgram(), tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
  Installation a_{"ann"};
  Installation b_{"bob"};
};

}  // namespace tavrel::testing::daemon
