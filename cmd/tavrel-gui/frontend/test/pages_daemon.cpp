// pages_daemon.cpp: a real daemon, enrolled with a user's server on
// loopback, with one attached folder, for the page test that forwards the
// page's calls to the bridge's test host (test-only). The node test starts
// it, reads one JSON line (the daemon's socket, its client-profile root, the
// folder's repository id and path), may send lines "edit <name>" (the
// file written into the folder; answered by a line "edited"), and ends it by
// closing its standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::testing::daemon {
namespace {

class PagesDaemon : public DaemonRig {
 public:
  const std::filesystem::path& Socket() const { return client_.socket_path; }
};

TEST(PagesDaemon, ServesUntilItsInputEnds) {
  PagesDaemon rig;
  rig.Begin();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // A change is published seconds after the scanner saw it, and the daemon
  // follows the server every 2 s, instead of minutes later.
  rig.EnrolFollowingEvery("2s", {kTestLatencyEnv});
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << rig.Logs();
  Attached demo;
  rig.CreateAndAttach("demo", {{"first.txt", "first\n"}}, demo);
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << rig.Logs();

  nlohmann::json ready = {{"socket", rig.Socket().string()},
                          {"profiles", rig.ProfileRoot().string()},
                          {"repo_id", demo.repo_id},
                          {"folder", demo.folder.string()}};
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("edit ", 0) == 0) {
      const std::string name = line.substr(5);
      RepositoryReads::Write(demo.folder, {{name, "edited from the page test\n"}});
      std::cout << "edited" << std::endl;
    }
  }
  rig.End();
}

}  // namespace
}  // namespace tavrel::testing::daemon
