// readonly_test_fixture.hpp: a real repository with a working copy, a served
// contract daemon whose event stream the test reads, and small waiting
// helpers, for the read-only instance's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/client.hpp"
#include "pkg/config/config.hpp"
#include "pkg/ipcserver/repo_state.hpp"
#include "pkg/ipcserver/server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::repoinstances::readonlytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built tavrel-svn, or "" (the client then runs the svn command line).
inline std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (fs::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// Polls pred every few milliseconds until it holds or the time is up. The
// limit only tells a hang: a first update (recovery, then an update of the
// copy) can take over a minute on a machine that runs the whole suite.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One event as the test compares it.
struct Seen {
  std::string type;
  std::string repo_id;
  std::string payload;  // compact JSON, "" without payload
  friend bool operator==(const Seen&, const Seen&) = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) { *os << s.type << "/" << s.repo_id << "/" << s.payload; }

// A started contract server with one subscriber reading its events.
struct EventTap {
  tavrel::testing::TempDir tmp;
  base::Context ctx = base::Context::Background();
  ipcserver::Server server{tmp / "s.sock"};
  std::unique_ptr<ipcserver::testsupport::Raw> raw;

  EventTap() {
    auto st = server.Start(ctx);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    raw = std::make_unique<ipcserver::testsupport::Raw>(tmp / "s.sock");
    EXPECT_TRUE(raw->Send(ipcserver::testsupport::RequestLine("events.subscribe", "sub")));
    auto ok = raw->Line();
    EXPECT_TRUE(ok.has_value() && ok->find(R"("status":"ok")") != std::string::npos);
  }
  ~EventTap() { server.Stop(); }

  // Every event since the last call, of the given types (all when empty).
  std::vector<Seen> Events(const std::vector<std::string>& types = {}) {
    server.NewRepoEvent("", "test.marker");
    std::vector<Seen> out;
    for (;;) {
      auto line = raw->Line();
      if (!line) {
        ADD_FAILURE() << "event stream ended";
        return out;
      }
      auto v = base::json::Decode(*line);
      if (!v) {
        ADD_FAILURE() << v.error().Message();
        return out;
      }
      const std::string type = v->value("type", "");
      if (type == "test.marker") return out;
      if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) continue;
      std::string payload = v->contains("payload") ? base::json::Encode((*v)["payload"]) : "";
      out.push_back(Seen{type, v->value("repo_id", ""), payload});
    }
  }
};

// A fresh repository holding a.txt and docs/b.txt, checked out into wc.
struct CheckedOut {
  std::optional<svntest::Repo> repo;
  fs::path wc;
  std::shared_ptr<client::Client> client;

  // Empty on success, else why the rig could not be set up.
  std::string SetUp() {
    auto made = svntest::Repo::Create();
    if (!made) return made.error().Message();
    repo.emplace(std::move(*made));
    if (auto r = repo->Commit({{"a.txt", "one\n"}, {"docs/b.txt", "base\n"}}); !r) return r.error().Message();
    wc = repo->dir() / "wc";
    if (auto st = repo->Checkout(wc); !st) return st.error().Message();
    // The instance's start makes these; the helper works only in a working
    // copy that has them.
    std::error_code ec;
    fs::create_directories(wc / ".tavrel" / "state", ec);
    if (ec) return ec.message();
    client::Options o;
    o.NativeSVNPath = HelperPath();
    client = client::New(o);
    return "";
  }

  config::Repo Config(std::chrono::nanoseconds poll = 5s) const {
    config::Repo c;
    c.ID = "repo1";
    c.ServerID = "srv1";
    c.Access = "r";
    c.RepoURL = repo->url();
    c.LocalPath = wc.string();
    c.PollInterval = poll;
    return c;
  }
};

}  // namespace tavrel::repoinstances::readonlytest
