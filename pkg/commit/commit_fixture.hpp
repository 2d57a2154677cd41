// commit_fixture.hpp: test doubles and helpers shared by the publication service's tests.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/context.hpp"
#include "pkg/client/client.hpp"
#include "pkg/client/operations.hpp"
#include "pkg/client/remote_listing.hpp"
#include "pkg/commit/service.hpp"
#include "pkg/commit/service_test_delegates.hpp"
#include "pkg/commit/service_test_peer.hpp"
#include "pkg/commit/update_conflicts.hpp"

namespace tavrel::commit::testing {

// How many times needle occurs in text, overlapping occurrences included.
inline size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The stamp of a conflict pass folder as the reconciliation computes it now.
inline std::string StampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return conflictStamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// The built tavrel-svn when this test target was given one and it exists,
// else "" (the end-to-end cases then skip or use the command line).
inline std::string HelperPath() {
#ifdef TAVREL_SVN_PATH
  if (std::filesystem::exists(TAVREL_SVN_PATH)) return TAVREL_SVN_PATH;
#endif
  return "";
}

// A client whose Status and Revision answer what the test says; every other
// operation fails, so a test notices an unexpected call.
class FakeClient : public client::Client {
 public:
  std::function<base::Result<std::vector<client::StatusEntry>>(const std::vector<std::string>&)> status;
  std::function<base::Result<int64_t>(const std::string&)> revision;
  std::mutex mu;
  int status_calls = 0;

  base::Result<std::vector<client::StatusEntry>> Status(const base::Context&, const std::string&,
                                                        const std::vector<std::string>& paths) override;
  base::Result<int64_t> Revision(const base::Context&, const std::string& target) override;

  base::Result<std::string> Add(const base::Context&, const std::string&, const std::vector<std::string>&) override;
  base::Result<std::string> Checkout(const base::Context&, const std::string&, const std::string&) override;
  base::Result<std::string> Cleanup(const base::Context&, const std::string&) override;
  client::CommitOutcome Commit(const base::Context&, const client::CommitRequest&) override;
  base::Result<std::string> Delete(const base::Context&, const std::string&, const std::vector<std::string>&) override;
  base::Result<std::string> DeleteKeepLocal(const base::Context&, const std::string&,
                                            const std::vector<std::string>&) override;
  base::Result<std::string> GetInfo(const base::Context&, const std::string&) override;
  base::Result<std::string> PropDel(const base::Context&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override;
  base::Result<std::string> PropGet(const base::Context&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override;
  base::Result<client::PropertyMap> PropList(const base::Context&, const std::string&, const std::string&) override;
  base::Result<std::string> PropSet(const base::Context&, const std::string&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) override;
  base::Result<std::string> Resolve(const base::Context&, const std::string&, const std::vector<std::string>&,
                                    const std::string&) override;
  base::Result<std::string> Update(const base::Context&, const std::string&) override;
  base::Result<std::string> UpdateDepthEmpty(const base::Context&, const std::string&,
                                             const std::vector<std::string>&) override;
  client::TextOutcome Lock(const base::Context&, const std::string&, const std::vector<std::string>&) override;
  client::TextOutcome LockWithComment(const base::Context&, const std::string&, const std::vector<std::string>&,
                                      const std::string&, bool) override;
  client::TextOutcome Unlock(const base::Context&, const std::string&, const std::vector<std::string>&) override;
  base::Result<std::optional<client::LockInfo>> LockInfo(const base::Context&, const std::string&,
                                                         const std::string&) override;
};

// A client that can also change depths and adopt paths.
class FakeSparseClient : public FakeClient {
 public:
  bool Offers(client::Operation op) const override {
    return op == client::Operation::kSetDepth || op == client::Operation::kAdoptPath ||
           (batch && (op == client::Operation::kCheckAdoptBatch || op == client::Operation::kAdoptPathsDepth));
  }
  bool batch = false;  // offers the helper's batch adoption
  std::vector<std::string> calls;
  base::Status CheckAdoptBatch(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> UpdateAdoptPathsDepth(const base::Context&, const std::string&,
                                                  const std::vector<std::string>& rels, int64_t revision,
                                                  const std::string& depth) override;
  base::Result<std::string> UpdateSetDepth(const base::Context&, const std::string&, const std::string& rel,
                                           const std::string& depth) override;
  base::Result<std::string> UpdateAdoptPath(const base::Context&, const std::string&, const std::string& rel,
                                            int64_t revision) override;
};

// Captures the process's log lines at debug level for the life of the object.
struct LogCapture : tavrel::testing::LogCapture {
  LogCapture() : tavrel::testing::LogCapture(talk::Level::kDebug) {}
};

// A working copy folder with .svn, .tavrel/state and .tavrel/commit_cache.
std::filesystem::path MakeWorkingCopy(const std::filesystem::path& parent, const std::string& name = "wc");

watcher::Event MakeEvent(const std::string& wc, const std::string& rel, OpType op, const std::string& old_rel = "",
                         bool dir = false);

// A fresh working copy in a temporary folder of the test's own.
struct WorkingCopyFixture : ::testing::Test {
  tavrel::testing::TempDir tmp;
  std::filesystem::path wc = MakeWorkingCopy(tmp.path());
};

// A service on a fake clock with a fake client of type C, for a fresh working
// copy. The test sets what else it needs and then binds the working copy.
template <class C = FakeClient>
struct ServiceFixture : WorkingCopyFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::Context::Background(clock);
  std::shared_ptr<C> cli = std::make_shared<C>();
  Service svc;
  ServiceFixture() {
    svc.Clock = clock;
    svc.Cli = cli;
  }
  // Binds the working copy as repository "r".
  void Bind() { svc.BindWorkingCopy("r", wc.string()); }
};

}  // namespace tavrel::commit::testing
