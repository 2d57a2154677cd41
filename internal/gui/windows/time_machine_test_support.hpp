// time_machine_test_support.hpp: a repository past on fixed dates for the
// time machine's tests (test-only), built through a working copy over
// file:// and dated through a pre-revprop-change hook that lets svn:date and
// svn:author change:
//   r1 2024-03-01 09:00 UTC  notes.txt, docs/plan.txt, and a file whose name
//                            is markup, by an author whose name is markup
//   r2 2024-03-01 15:30 UTC  notes.txt edited, with a log message of markup
//                            in an announcement
//   r3 2024-03-04 10:00 UTC  docs/plan.txt deleted, docs/report.txt added
//   r4… 2024-03-06 08:00 UTC, one a minute: kBusyDayCommits folders under day/
// and revision 0 on 2024-02-01. Beside it the dashboard and the folder
// dialog as a real daemon and a user give them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/gui/windows/time_machine.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/daemon/installation.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::windows::testing {

inline constexpr int kBusyDayCommits = 60;
inline constexpr std::string_view kHostileName = "<img src=x onerror=\"document.title='pwned'\">.txt";
inline constexpr std::string_view kHostileAuthor = "<script>document.title='pwned'</script>";
inline constexpr std::string_view kHostileShout = "<img src=x onerror=\"document.title='pwned'\"> zapis";

struct DatedHistory {
  std::vector<std::string> dates;  // svn:date of r1, r2, …
  int64_t head = 0;
};

// Fills the empty repository at repo_path, reachable as repo_url.
[[nodiscard]] inline base::Result<DatedHistory> BuildDatedHistory(const std::filesystem::path& repo_path,
                                                                  const std::string& repo_url,
                                                                  const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  const fs::path hook = repo_path / "hooks" / "pre-revprop-change";
  ::tavrel::testing::WriteFile(
      hook, "#!/bin/sh\n[ \"$5\" = M ] && { [ \"$4\" = svn:date ] || [ \"$4\" = svn:author ]; } && exit 0\nexit 1\n");
  if (::chmod(hook.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod", hook.string(), errno));
  const fs::path wc = scratch / "time-machine-wc";
  TAVREL_TRY(svntest::RunCommandOk({"svn", "checkout", "-q", repo_url, wc.string()}));
  auto svn = [&](std::vector<std::string> args) -> base::Status {
    args.insert(args.begin(), "svn");
    TAVREL_TRY(svntest::RunCommandOk(args, {.cwd = wc}));
    return base::Ok();
  };
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((wc / rel).parent_path());
    ::tavrel::testing::WriteFile(wc / rel, text);
  };
  DatedHistory h;
  write("notes.txt", "first\n");
  write("docs/plan.txt", "plan v1\n");
  write(std::string(kHostileName), "markup in a name\n");
  TAVREL_TRY(svn({"add", "-q", "--force", "."}));
  TAVREL_TRY(svn({"commit", "-q", "-m", "seed"}));
  h.dates.push_back("2024-03-01T09:00:00.000000Z");
  write("notes.txt", "second\n");
  TAVREL_TRY(svn({"commit", "-q", "-m", "[!shout@#!] " + std::string(kHostileShout)}));
  h.dates.push_back("2024-03-01T15:30:00.000000Z");
  TAVREL_TRY(svn({"rm", "-q", "docs/plan.txt"}));
  write("docs/report.txt", "report\n");
  TAVREL_TRY(svn({"add", "-q", "docs/report.txt"}));
  TAVREL_TRY(svn({"commit", "-q", "-m", "report instead of plan"}));
  h.dates.push_back("2024-03-04T10:00:00.000000Z");
  for (int i = 0; i < kBusyDayCommits; ++i) {
    TAVREL_TRY(svntest::RunCommandOk({"svn", "mkdir", "-q", "--parents", "-m", base::Sprintf("day %d", i),
                                      repo_url + base::Sprintf("/day/d%02d", i)}));
    h.dates.push_back(base::Sprintf("2024-03-06T%02d:%02d:00.000000Z", 8 + i / 60, i % 60));
  }
  h.head = static_cast<int64_t>(h.dates.size());
  for (int64_t rev = 1; rev <= h.head; ++rev) {
    TAVREL_TRY(svntest::RunCommandOk(
        {"svn", "propset", "-q", "--revprop", "-r", std::to_string(rev), "svn:date", h.dates[rev - 1], repo_url}));
  }
  TAVREL_TRY(svntest::RunCommandOk(
      {"svn", "propset", "-q", "--revprop", "-r", "1", "svn:author", std::string(kHostileAuthor), repo_url}));
  // Revision 0 is dated before the first save: the daemon reads the dates
  // as growing with the revisions.
  TAVREL_TRY(svntest::RunCommandOk(
      {"svn", "propset", "-q", "--revprop", "-r", "0", "svn:date", "2024-02-01T00:00:00.000000Z", repo_url}));
  return h;
}

// The dashboard as the bridge shows it, read from the daemon's answers at
// every call: a repository the server names an owner realm of is this
// installation's own (the bridge's projection is tested where it lives).
class DaemonHost : public TimeMachineHost {
 public:
  explicit DaemonHost(ipcclient::Client client) : client_(std::move(client)) {}
  base::Status BeginDisplayCall() override { return base::Ok(); }
  void EndDisplayCall() override {}
  TimeMachineDashboard Dashboard() const override {
    const base::Context ctx = base::Context::Background();
    TimeMachineDashboard d;
    auto hello = client_.Hello(ctx);
    auto listed = client_.RepoList(ctx);
    d.Connected = hello && listed;
    if (hello && hello->Capabilities) d.Capabilities = *hello->Capabilities;
    d.Servers.push_back({.ID = std::string(::tavrel::testing::daemon::kServerID), .DisplayName = "Dom"});
    if (listed) {
      for (const auto& r : *listed) {
        d.Repositories.push_back({.ID = r.ID,
                                  .ServerID = r.ServerID,
                                  .DisplayName = r.DisplayName,
                                  .Ownership = r.OwnerRealmID.empty() ? "guest" : "owned",
                                  .ServerDeleted = r.ServerDeleted});
      }
    }
    return d;
  }
  std::string Render(std::string_view code, std::string_view key) const override {
    return std::string(code) + " " + std::string(key);
  }
  std::string Text(std::string_view key, std::string_view) const override { return std::string(key); }
  std::string HomeFolder() const override { return {}; }

 private:
  ipcclient::Client client_;
};

// The user's answer to the folder dialog (GTK's own is tested with the
// picker).
class AnsweringPicker : public platform::FolderPicker {
 public:
  std::string folder;
  base::Result<platform::PickFolderResult> PickFolder(const base::Context&,
                                                      const platform::PickFolderRequest&) override {
    return platform::PickFolderResult{.path = folder};
  }
};

}  // namespace tavrel::windows::testing
