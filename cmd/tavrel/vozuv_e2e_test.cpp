// vozuv_e2e_test.cpp: large-file transfers with real processes. A daemon
// enrolled with the user's server on loopback creates a repository, sends a
// few-MiB file through its contract in small windows and is killed in the
// middle of one; the next daemon sends only what the server does not hold
// durably, and the repository gets one record of it. A download cancelled
// half-way leaves nothing behind, and a download killed right after its
// file took the destination only releases the transfer once restarted. The
// contract's event stream reports each state the test follows. A daemon
// whose transfer folder cannot be made does not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/whale.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/thread_stacks.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/runtime/kill_point.hpp"

namespace tavrel::cmd::testsupport {

using namespace ::tavrel::testing::daemon;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
namespace {

using namespace std::chrono_literals;

constexpr int64_t kWindow = 262144;
// Eight whole windows and a short last one.
constexpr int64_t kFileSize = 8 * kWindow + 4321;
constexpr char kLogicalPath[] = "media/big.bin";
// With slow windows one takes about three seconds; a transfer of the file
// well under a minute, also on a loaded machine.
constexpr auto kTransferLimit = 300s;

std::string WindowEnv() { return std::string("TAVREL_VOZUV_WINDOW_BYTES=") + std::to_string(kWindow); }

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(20261217);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The "vozuv.changed" events of one daemon's stream: the states each
// operation was reported in, and the repository each event named.
class VozuvEvents {
 public:
  explicit VozuvEvents(const fs::path& socket) {
    ipcclient::Client client;
    client.socket_path = socket;
    client.timeout = 10s;
    client.client_id = "vozuv-e2e-events";
    auto sub = client.Subscribe(base::Context::Background());
    EXPECT_TRUE(sub.has_value()) << sub.error().Message();
    if (!sub) return;
    sub_.emplace(std::move(*sub));
    reader_ = std::thread([this] {
      for (;;) {
        auto ev = sub_->Next();
        if (!ev) return;
        if (ev->type != "vozuv.changed") continue;
        auto op = cv1::Unmarshal<cv1::VozuvOperation>(ev->payload);
        if (!op) continue;
        std::lock_guard lock(mu_);
        states_[op->OperationID].insert(op->State);
        repos_[op->OperationID].insert(ev->repo_id);
      }
    });
  }
  ~VozuvEvents() {
    if (sub_) sub_->Close();
    if (reader_.joinable()) reader_.join();
  }
  VozuvEvents(const VozuvEvents&) = delete;
  VozuvEvents& operator=(const VozuvEvents&) = delete;

  std::set<std::string> States(const std::string& operation_id) {
    std::lock_guard lock(mu_);
    return states_[operation_id];
  }
  std::set<std::string> Repos(const std::string& operation_id) {
    std::lock_guard lock(mu_);
    return repos_[operation_id];
  }

 private:
  std::optional<ipcclient::Subscription> sub_;
  std::thread reader_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> states_;
  std::map<std::string, std::set<std::string>> repos_;
};

class VozuvEndToEnd : public DaemonEndToEnd {
 protected:
  std::optional<cv1::VozuvOperation> Operation(const std::string& id) {
    cv1::VozuvOperationPayload p;
    p.OperationID = id;
    return CallFor<cv1::VozuvOperation>("vozuv.get", cv1::Marshal(p));
  }

  // Waits until the operation is in state (a failed one fails at once).
  ::testing::AssertionResult ReachesState(const std::string& id, const std::string& state, cv1::VozuvOperation& out,
                                          std::chrono::seconds limit = kTransferLimit) {
    bool failed = false;
    auto r = Eventually("operation " + id + " is " + state, limit, [&] {
      auto op = Operation(id);
      if (!op) return false;
      out = *op;
      failed = op->State == "failed" && state != "failed";
      return op->State == state || failed;
    });
    if (!r) return r;
    if (failed) return ::testing::AssertionFailure() << "operation failed: " << out.LastError << "\n" << Logs();
    return ::testing::AssertionSuccess();
  }

  void Faults(const std::string& list) { server_.Admin("configure", {"--whale-fault", list}); }

  fs::path GenerationFolder(const std::string& repo_id) const {
    return WhaleGenerationFolder(server_.state(), repo_id, kLogicalPath);
  }
  int64_t DurableOffset(const std::string& repo_id, const std::string& generation_id) const {
    return WhaleDurableOffset(GenerationFolder(repo_id), generation_id);
  }
  int64_t StoredBytes(const std::string& repo_id, const std::string& generation_id) const {
    return WhaleStoredBytes(GenerationFolder(repo_id), generation_id);
  }
  std::vector<std::string> GenerationRecords(const std::string& repo_id) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(GenerationFolder(repo_id), ec)) {
      if (e.path().extension() == ".json") out.push_back(e.path().stem().string());
    }
    return out;
  }

  // Waits until the daemon has ended on its own (a kill point), then reaps it.
  void WaitKilledByItself() {
    const auto until = std::chrono::steady_clock::now() + kTransferLimit;
    while (!Ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    // Where the daemon waits is the evidence of why: taken before the kill.
    if (!Ended()) {
      FAIL() << "the daemon did not reach its kill point\n"
             << last_ << "\n"
             << Logs() << tavrel::testing::ThreadStacks(daemon_->pid());
    }
    ASSERT_NO_FATAL_FAILURE(KillDaemon());
  }

  cv1::VozuvOperation BeginGet(const Attached& repo, int64_t revision, const fs::path& destination) {
    cv1::VozuvGetBeginPayload get;
    get.ServerID = kServerID;
    get.RepoID = repo.repo_id;
    get.LogicalPath = kLogicalPath;
    get.Revision = revision;
    get.DestinationPath = destination.string();
    auto begun = CallFor<cv1::VozuvOperation>("vozuv.get_begin", cv1::Marshal(get));
    EXPECT_TRUE(begun) << last_ << "\n" << Logs();
    return begun ? *begun : cv1::VozuvOperation{};
  }
  std::optional<cv1::VozuvOperation> Confirm(const std::string& id) {
    cv1::VozuvOperationPayload p;
    p.OperationID = id;
    return CallFor<cv1::VozuvOperation>("vozuv.get_confirm", cv1::Marshal(p));
  }
};

TEST_F(VozuvEndToEnd, KilledUploadResumesAndDownloadsLeaveNothingHalfDone) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_NO_FATAL_FAILURE(Enrol());
  Attached repo;
  ASSERT_NO_FATAL_FAILURE(CreateAndAttach("vault", {{"readme.txt", "large files live beside\n"}}, repo));

  const std::string content = RandomBytes(kFileSize);
  const std::string want_sha = base::Sha256Hex(content);
  const fs::path source = tmp_ / "outside" / "big.bin";
  fs::create_directories(source.parent_path());
  WriteFile(source, content);
  const fs::path downloads = tmp_ / "downloads";
  fs::create_directories(downloads);

  // --- the upload, killed inside a window ---
  Faults(std::string(server::kWhaleFaultSlowWindows));
  std::string put_id;
  std::string generation;
  {
    VozuvEvents events(home_.runtime() / "tavrel.sock");
    cv1::VozuvPutBeginPayload put;
    put.ServerID = kServerID;
    put.RepoID = repo.repo_id;
    put.LogicalPath = kLogicalPath;
    put.SourcePath = source.string();
    auto begun = CallFor<cv1::VozuvOperation>("vozuv.put_begin", cv1::Marshal(put));
    ASSERT_TRUE(begun) << last_ << "\n" << Logs();
    put_id = begun->OperationID;
    cv1::VozuvOperation now;
    ASSERT_TRUE(ReachesState(put_id, "transferring", now));
    generation = now.Identity.GenerationID;
    ASSERT_FALSE(generation.empty()) << last_;
    EXPECT_EQ(now.Identity.ExpectedSize, kFileSize);
    EXPECT_EQ(now.Identity.SHA256, want_sha);
    // Two windows durable: the third has just begun and takes seconds.
    int64_t seen = 0;
    ASSERT_TRUE(Eventually(
        "the server holds two windows", kTransferLimit,
        [&] {
          seen = DurableOffset(repo.repo_id, generation);
          return seen >= 2 * kWindow;
        },
        50ms));
    ASSERT_LT(seen, kFileSize) << "the upload finished before the kill";
    // The kill lands once the next window's first bytes reached the server.
    ASSERT_TRUE(Eventually(
        "the next window is under way", kTransferLimit, [&] { return StoredBytes(repo.repo_id, generation) > seen; },
        20ms));
    ASSERT_NO_FATAL_FAILURE(KillDaemon());
    const auto states = events.States(put_id);
    EXPECT_TRUE(states.contains("preparing") && states.contains("ready") && states.contains("transferring"))
        << ::testing::PrintToString(states);
    EXPECT_EQ(events.Repos(put_id), std::set<std::string>{repo.repo_id});
  }
  // The window in flight never became durable; what is durable stays.
  std::this_thread::sleep_for(2s);
  const int64_t durable = DurableOffset(repo.repo_id, generation);
  ASSERT_GT(durable, 0);
  ASSERT_LT(durable, kFileSize);
  ASSERT_EQ(durable % kWindow, 0);
  ASSERT_GT(StoredBytes(repo.repo_id, generation), durable) << "the kill did not land inside a window";

  // The next daemon goes on from there: every offset the server records
  // from now on is the durable one plus whole windows, never less.
  const int64_t youngest_before = Youngest(repo.server_repo);
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  std::vector<int64_t> offsets{durable};
  cv1::VozuvOperation published;
  bool failed = false;
  ASSERT_TRUE(Eventually(
      "the upload is published", kTransferLimit,
      [&] {
        const int64_t at = DurableOffset(repo.repo_id, generation);
        if (offsets.empty() || offsets.back() != at) offsets.push_back(at);
        auto op = Operation(put_id);
        if (!op) return false;
        published = *op;
        failed = op->State == "failed";
        return op->State == "published" || failed;
      },
      50ms));
  ASSERT_FALSE(failed) << published.LastError << "\n" << Logs();
  for (int64_t at : offsets) {
    EXPECT_GE(at, durable);
    EXPECT_TRUE(at == kFileSize || (at - durable) % kWindow == 0) << at;
  }
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_EQ(DurableOffset(repo.repo_id, generation), kFileSize);
  EXPECT_EQ(GenerationRecords(repo.repo_id), std::vector<std::string>{generation})
      << "the upload started a second generation";
  EXPECT_EQ(published.BytesHave, kFileSize);
  ASSERT_GT(published.PublishedRevision, youngest_before);
  // One revision writes the record, and it names the whole file.
  const std::string record = server::WhaleRecordPath(kLogicalPath);
  int writes = 0;
  for (const LogEntry& e : Log(repo.server_repo)) {
    for (const auto& [action, path] : e.paths) {
      if (path == "/" + record) ++writes;
    }
  }
  EXPECT_EQ(writes, 1);
  const std::string stored = Cat(repo.server_repo, record);
  EXPECT_NE(stored.find(want_sha), std::string::npos) << stored;
  EXPECT_NE(stored.find(generation), std::string::npos) << stored;

  // --- a download cancelled half-way ---
  const fs::path cancelled_dest = downloads / "cancelled" / "big.bin";
  {
    VozuvEvents events(home_.runtime() / "tavrel.sock");
    cv1::VozuvOperation get = BeginGet(repo, published.PublishedRevision, cancelled_dest);
    ASSERT_FALSE(get.OperationID.empty());
    cv1::VozuvOperation now;
    ASSERT_TRUE(ReachesState(get.OperationID, "awaiting_confirmation", now));
    EXPECT_EQ(now.Identity.SHA256, want_sha);
    ASSERT_TRUE(Confirm(get.OperationID)) << last_;
    ASSERT_TRUE(Eventually(
        "the download holds a window", kTransferLimit,
        [&] {
          auto op = Operation(get.OperationID);
          return op && op->BytesHave >= kWindow;
        },
        50ms));
    ASSERT_LT(Operation(get.OperationID)->BytesHave, kFileSize) << "the download finished before the cancel";
    cv1::VozuvCancelPayload cancel;
    cancel.OperationID = get.OperationID;
    cancel.RemovePayload = true;
    auto done = CallFor<cv1::VozuvOperation>("vozuv.cancel", cv1::Marshal(cancel));
    ASSERT_TRUE(done) << last_;
    EXPECT_EQ(done->State, "cancelled");
    // Longer than a slow window: a task that kept going would show by now.
    std::this_thread::sleep_for(5s);
    auto after = Operation(get.OperationID);
    ASSERT_TRUE(after) << last_;
    EXPECT_EQ(after->State, "cancelled");
    EXPECT_FALSE(fs::exists(cancelled_dest));
    std::error_code ec;
    const bool empty = !fs::exists(cancelled_dest.parent_path(), ec) || fs::is_empty(cancelled_dest.parent_path(), ec);
    EXPECT_TRUE(empty) << "the cancelled download left a file beside its destination";
    EXPECT_TRUE(Eventually("the download's changes were announced", 30s, [&] {
      const auto states = events.States(get.OperationID);
      return states.contains("quoting") && states.contains("awaiting_confirmation") &&
             states.contains("materializing") && states.contains("cancelled");
    }));
  }

  // --- a download killed once its file took the destination ---
  Faults("");
  ASSERT_NO_FATAL_FAILURE(StopDaemon());
  ASSERT_NO_FATAL_FAILURE(StartDaemon(
      {WindowEnv(), std::string(runtime::kKillPointEnv) + "=" + std::string(runtime::kKillVozuvGetRenamed)}));
  // Transfers are asked for repositories the daemon runs.
  ASSERT_NO_FATAL_FAILURE(WaitRunning(repo.repo_id));
  const fs::path placed = downloads / "placed" / "big.bin";
  cv1::VozuvOperation get = BeginGet(repo, published.PublishedRevision, placed);
  ASSERT_FALSE(get.OperationID.empty());
  cv1::VozuvOperation now;
  ASSERT_TRUE(ReachesState(get.OperationID, "awaiting_confirmation", now));
  ASSERT_TRUE(Confirm(get.OperationID)) << last_;
  ASSERT_NO_FATAL_FAILURE(WaitKilledByItself());
  ASSERT_TRUE(fs::exists(placed));
  EXPECT_EQ(base::Sha256Hex(ReadFile(placed)), want_sha);
  // From here every window the server sends is corrupt: the restarted
  // daemon can only end well without one.
  Faults(std::string(server::kWhaleFaultWrongBytes));
  ASSERT_NO_FATAL_FAILURE(StartDaemon({WindowEnv()}));
  ASSERT_TRUE(ReachesState(get.OperationID, "local", now)) << last_;
  EXPECT_EQ(now.BytesHave, kFileSize);
  EXPECT_EQ(base::Sha256Hex(ReadFile(placed)), want_sha);
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(placed.parent_path())) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<fs::path>{placed});
  Faults("");
}

// A manager that cannot make its folder keeps the daemon from starting:
// the transfers it would begin could not be recorded.
TEST_F(VozuvEndToEnd, UnusableTransferFolderIsFatal) {
  const fs::path whales = home_.state() / "whales";
  fs::create_directories(whales.parent_path());
  WriteFile(whales, "not a folder");
  ASSERT_NO_FATAL_FAILURE(Start({WindowEnv()}));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
  auto st = daemon_->Wait(ctx);
  cancel();
  daemon_.reset();
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Logs();
  EXPECT_TRUE(st->exited && st->code == 1) << st->ToString() << "\n" << Logs();
  EXPECT_NE(LogText().find("Vozuv actor: "), std::string::npos) << Logs();
}

}  // namespace
}  // namespace tavrel::cmd::testsupport
