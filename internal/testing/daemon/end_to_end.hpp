// end_to_end.hpp: the fixture of the end-to-end tests with real processes
// only (test-only). A user's server (tavrel-server) runs on loopback; a
// daemon with an installation of its own is started, stopped and killed,
// enrols through its contract socket and creates, attaches and follows
// repositories; the server's repositories are read directly. DaemonRig is
// the same outside a fixture, for a suite whose cases share one enrolled
// daemon (held from SetUpTestSuite to TearDownTestSuite), since enrolling
// and the daemon's commit windows cost seconds each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrel-server/loopback_server.hpp"
#include "internal/testing/daemon/installation.hpp"

namespace tavrel::testing::daemon {

// One installation and the user's server it enrols with.
class DaemonRig : public Installation, public RepositoryReads {
 public:
  DaemonRig() = default;

  // Sets the server up (trusting the bootstrap signer's key) and starts
  // it; End stops the daemon, ends what it left behind and stops the server.
  void Begin();
  void End();

  // --- processes -----------------------------------------------------------

  // Starts a daemon (with env added to its environment) and waits until its
  // contract socket answers.
  void StartDaemon(const std::vector<std::string>& env = {});
  void StopDaemon() { Stop(); }
  void KillDaemon() { Kill(); }

  // Polls cond every step (250 ms unless told) until it holds or limit has
  // passed; gives up early when the daemon has ended.
  ::testing::AssertionResult Eventually(const std::string& what, std::chrono::seconds limit,
                                        const std::function<bool()>& cond,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(250));

  // --- the contract --------------------------------------------------------

  std::optional<cv1::RepoStatus> Status(const std::string& repo_id) {
    return CallFor<cv1::RepoStatus>("repo.status", "{}", repo_id);
  }

  // --- the road --------------------------------------------------------------

  // Enrols the daemon with the server and waits until it has read the
  // server's client view.
  void Enrol();

  // Enrols a daemon started with env, then starts it again following the
  // server every interval (its client view and its state lane alike), so
  // that what the server changes reaches it within seconds, not at the
  // default minute.
  void EnrolFollowingEvery(std::string_view interval, const std::vector<std::string>& env = {});

  // Waits until the server's client view has named the repository's owner
  // realm: only the owner realm may manage it.
  void WaitOwnerKnown(const std::string& repo_id);

  // The server's folder of a repository, through its registry.
  fs::path ServerRepository(const std::string& repo_id) const { return ServerRepositoryOf(server_.state(), repo_id); }
  // Every repository of the server's registry: its name by identifier.
  std::map<std::string, std::string> ServerRepositories() const;

  // Asks the daemon to create a repository from folder (written with files
  // first); the operation identifier.
  void RequestCreate(const std::string& name, const std::map<std::string, std::string>& files, Attached& out,
                     std::string& operation_id);

  // Follows the operation until its folder is attached; a failed or
  // abandoned operation fails at once.
  void FollowToAttached(const std::string& operation_id, Attached& out);

  // Waits until the daemon runs the repository read-write and online.
  void WaitRunning(const std::string& repo_id);

  // Asks the daemon to create a repository from folder (written with files
  // first), follows the operation until the folder is attached, and waits
  // until the daemon runs it.
  void CreateAndAttach(const std::string& name, const std::map<std::string, std::string>& files, Attached& out);

  // Waits until every file of files stands on the server with its text.
  ::testing::AssertionResult Published(const Attached& repo, const std::map<std::string, std::string>& files,
                                       std::chrono::seconds limit = kPublishLimit);

  const TempDir& tmp_ = home_.dir();
  server::test::LoopbackServer server_{ServerProgram(), tmp_ / "server-side"};
  fs::path known_hosts_;
  std::string address_;
};

// The rig as the fixture of one case.
class DaemonEndToEnd : public ::testing::Test, protected DaemonRig {
 protected:
  void SetUp() override { Begin(); }
  void TearDown() override { End(); }
};

}  // namespace tavrel::testing::daemon
