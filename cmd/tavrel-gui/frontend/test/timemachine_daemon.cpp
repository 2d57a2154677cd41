// timemachine_daemon.cpp: the time machine's service over a real daemon,
// enrolled with a user's server on loopback, whose repository has a past on
// fixed dates, for the page test that forwards the page's calls to it
// (test-only). It prints one JSON line once the history is indexed (the
// server and repository ids, the folder the folder dialog answers, the
// head revision), then answers lines {"id","method","args"} with
// {"id","result"} or {"id","error"}, one a line, until its input ends. A
// line {"pick":PATH} changes the folder the dialog answers.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/gui/windows/time_machine.hpp"
#include "internal/gui/windows/time_machine_test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::testing::daemon {
namespace {

class TimeMachineRig : public DaemonRig {
 public:
  std::string CreateRepo() { return server_.Admin("create-repo", {"chronik", ClientID()}); }
  const TempDir& Scratch() const { return tmp_; }
};

TEST(TimeMachineDaemon, ServesTheWindowsCallsUntilItsInputEnds) {
  TimeMachineRig rig;
  rig.Begin();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  rig.EnrolFollowingEvery("2s");
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << rig.Logs();
  const std::string repo_id = rig.CreateRepo();
  ASSERT_FALSE(repo_id.empty());
  const fs::path repo = rig.ServerRepository(repo_id);
  auto history = windows::testing::BuildDatedHistory(repo, rig.URL(repo), rig.Scratch().path());
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  ASSERT_TRUE(rig.Eventually("the daemon lists the repository as its realm's", kRunLimit, [&] {
    auto s = rig.Listed(repo_id);
    return s && !s->OwnerRealmID.empty();
  }));

  const ipcclient::Client client = rig.GUIClient();
  windows::ContractTimeMachine daemon(client);
  windows::testing::DaemonHost host(rig.GUIClient());
  windows::TimeMachineService service(daemon, host);
  windows::testing::AnsweringPicker picker;
  const fs::path downloads = rig.Scratch().path() / "Pobrane";
  fs::create_directories(downloads);
  picker.folder = downloads.string();
  service.AttachPicker(&picker);
  // The page's first chart is the whole past, not an index still filling.
  auto now = service.Resolve({.ServerID = kServerID,
                              .RepoID = repo_id,
                              .MomentUTC = base::FormatRFC3339Nano(base::Clock::Real()->WallNow()),
                              .Boundary = "at"});
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  ASSERT_TRUE(rig.Eventually("the density index reaches the head", kRunLimit, [&] {
    auto d = service.Density({.SnapshotID = now->SnapshotID, .BucketHours = 24});
    return d && !d->Indexing && d->IndexedRevision == history->head;
  })) << rig.Logs();

  std::map<std::string, windows::PageMethod> methods;
  for (auto& m : service.PageMethods()) methods[m.method] = std::move(m.call);
  nlohmann::json ready = {{"server_id", kServerID},
                          {"repo_id", repo_id},
                          {"downloads", downloads.string()},
                          {"head", history->head},
                          {"url", rig.URL(repo)}};
  std::cout << ready.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = base::json::Decode(line);
    if (!request || !request->is_object()) continue;
    if (request->contains("pick")) {
      picker.folder = (*request)["pick"].get<std::string>();
      std::cout << nlohmann::json{{"picked", picker.folder}}.dump() << std::endl;
      continue;
    }
    base::json::Value answer{{"id", (*request)["id"]}};
    const auto it = methods.find(request->value("method", std::string()));
    if (it == methods.end()) {
      answer["error"] = "unknown page call";
    } else if (auto got = it->second(request->value("args", base::json::Value::array())); got) {
      answer["result"] = *got;
    } else {
      answer["error"] = got.error().Message();
    }
    std::cout << base::json::Encode(answer) << std::endl;
  }
  rig.End();
}

}  // namespace
}  // namespace tavrel::testing::daemon
