// shell_test_support.hpp: lifecycle records in a real store, a local-intent
// lock and a scripted helper for the shell work's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorshell/anchorshell.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/localrepo/rules.hpp"

namespace tavrel::anchorshell::testsupport {

// An attached anchor; its operation identifier is a UUID derived from name.
inline localrepo::Record Anchor(const std::string& name, std::string folder, std::string server = "s1") {
  localrepo::Record r;
  r.OperationID = "00000000-0000-4000-8000-" + base::Sha256Hex(name).substr(0, 12);
  r.ServerID = std::move(server);
  r.RepoID = "repo-" + name;
  r.RepoURL = "svn+ssh://example/" + r.RepoID;
  r.Access = "rw";
  r.Anchor = true;
  r.LocalPath = std::move(folder);
  r.State = std::string(localrepo::kStateAttached);
  r.CreatedAt = base::Clock::WallTime(std::chrono::seconds(1'700'000'000));
  r.UpdatedAt = r.CreatedAt;
  return r;
}

// A real lifecycle store over a file written with the given records.
inline std::shared_ptr<localrepo::Store> StoreOf(const std::filesystem::path& dir,
                                                 const std::vector<localrepo::Record>& records) {
  const auto path = dir / localrepo::kLifecycleFileName;
  std::filesystem::remove(path);
  tavrel::testing::WriteFile(path, localrepo::EncodeDocument(records));
  auto store = localrepo::Store::Open(path);
  EXPECT_TRUE(store.has_value()) << base::ErrorText(store);
  return store ? *store : nullptr;
}

// The provisioner's lock in miniature: this package takes the lock only
// through localIntent, and linking the provisioner for it would pull in the
// whole daemon.
class testLock final : public localIntent {
 public:
  std::optional<runtime::OnceFunc> TryEnter() override {
    bool expected = false;
    if (!held.compare_exchange_strong(expected, true)) return std::nullopt;
    return runtime::OnceFunc([this] { held = false; });
  }
  std::atomic<bool> held{false};
};

// Scripted answers in the helper's place, per verb (the real helper's
// info and shell-register need a sync root served by a mounted filter).
class scriptedHelper {
 public:
  std::map<std::string, anchorbridge::cfapiAnswer> answers;
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;

  scriptedHelper() {
    anchorbridge::cfapiAnswer ok;
    ok.ok = true;
    ok.ours = true;
    answers["info"] = ok;
    answers["shell-register"] = ok;
    anchorbridge::cfapiAnswer version = ok;
    version.features = {"shell_visibility_v1", "shell_hide_obsolete_v1"};
    answers["version"] = version;
  }

  anchorbridge::verbRunner Runner() {
    return [this](const base::Context&, const std::string&,
                  const std::vector<std::string>& args) -> base::Result<anchorbridge::cfapiAnswer> {
      std::lock_guard lock(mu);
      calls.push_back(args);
      auto it = answers.find(args.at(0));
      if (it == answers.end()) return base::Fail("tavrel-cfapi " + args.at(0) + ": exit status 2");
      return it->second;
    };
  }

  std::vector<std::string> Verbs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.at(0));
    return out;
  }
};

}  // namespace tavrel::anchorshell::testsupport
