// provisioning_test_support.hpp: the identifiers of an operation, the
// server's answers and the repository's history for the tests of this
// package.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/svntest/repo.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/client/client.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"
#include "pkg/provisioning/import.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::provisioning::testing {

namespace v1 = control::v1;

// The store refuses operation and request identifiers that do not parse as UUIDs, so these must
// stay well formed. Two request identifiers are needed for a retry: registering the first one
// again changes nothing.
inline constexpr char kOp[] = "0b7f6c1e-3a52-4c55-9d0e-6f2f1f0b9a01";
inline constexpr char kClient[] = "5c0ffee0-1234-4abc-8def-0123456789ab";
inline constexpr char kRepoID[] = "9a8b7c6d-1111-4222-8333-444455556666";
inline constexpr char kReq1[] = "1e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e51";
inline constexpr char kReq2[] = "2e4b1a9c-5a2b-4c3d-8e9f-0a1b2c3d4e52";

// The success records of the create road, as a server answers them.
inline std::string PreflightApproved() {
  // The shift is done in 64 bits, as 1 << 40 would overflow an int; the value is 1 TiB, far above
  // the single byte required.
  return v1::Marshal(v1::StoragePreflightResult{.AvailableBytes = int64_t{1} << 40,
                                                .RequiredBytes = 1,
                                                .ReservationExpiresAt = "2030-01-01T00:00:00Z"})
      .value();
}
inline std::string RepositoryCreated(const std::string& url) {
  return v1::Marshal(v1::CreateRepositoryResult{.RepoID = kRepoID, .RepoURL = url}).value();
}
inline std::string Acknowledged() { return v1::Marshal(v1::InitialCommitResult{.Acknowledged = true}).value(); }

// One revision as svnlook sees it: the paths it added ("d/" for a folder)
// and its log message.
struct Revision {
  std::vector<std::string> added;
  std::string message;
  // Each comparison adds 0 or 1, so "d/" and "d/a.txt" give one file, and Folders gets the
  // remaining one by subtraction.
  size_t Files() const {
    size_t n = 0;
    for (const std::string& p : added) n += !p.ends_with('/');
    return n;
  }
  size_t Folders() const { return added.size() - Files(); }
};

inline std::string Svnlook(const svntest::Repo& repo, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.program = "/usr/bin/svnlook";
  // The repository path goes last, after the subcommand and its options, as in "changed -r 3
  // <path>".
  args.push_back(repo.path().string());
  spec.args = std::move(args);
  base::RunResult r = base::Run(base::Context::Background(), spec, {});
  // A failed run is recorded with its stderr but does not stop the test; the caller still gets
  // whatever was printed.
  EXPECT_TRUE(r.err.has_value()) << r.stderr_data;
  return r.stdout_data;
}

// Every revision of the repository, revision 1 first.
inline std::vector<Revision> History(const svntest::Repo& repo) {
  std::vector<Revision> out;
  auto youngest = repo.Youngest();
  EXPECT_TRUE(youngest.has_value());
  // Revision 0 is skipped because it never holds a commit. When the youngest revision cannot be
  // read the loop does not start and the history is empty.
  for (long rev = 1; youngest && rev <= *youngest; ++rev) {
    Revision r;
    const std::string n = std::to_string(rev);
    std::string changed = Svnlook(repo, {"changed", "-r", n});
    size_t pos = 0;
    while (pos < changed.size()) {
      size_t end = changed.find('\n', pos);
      if (end == std::string::npos) end = changed.size();
      std::string line = changed.substr(pos, end - pos);
      // svnlook prints the status in the first columns and the path from the fifth: "A   d/"
      // yields "d/". Changed and deleted paths are dropped.
      if (line.size() > 4 && line[0] == 'A') r.added.push_back(line.substr(4));
      pos = end + 1;
    }
    // svnlook ends the message with a newline of its own; the trimming also removes newlines the
    // message itself ended with.
    r.message = Svnlook(repo, {"log", "-r", n});
    while (!r.message.empty() && r.message.back() == '\n') r.message.pop_back();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavrel::provisioning::testing
