// The capture fed by the parts around it: a bridge session whose helper (a
// script started exactly as the helper is, since the real one writes its
// timing lines only on Windows callbacks) writes a timing line, and the real
// tavrel-svn started under a traced request's context.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/client/client.hpp"
#include "pkg/fetchtrace/fetchtrace.hpp"

namespace tavrel::fetchtrace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

// Runs a capture with its neighbours in place and checks the JSON lines it leaves in
// fetch-00.jsonl. SetUp starts the capture under a cancellable context; each test opens a session
// with connection(), has a child process do some work and calls EndCapture, which cancels, waits
// for the writer and decodes the file through CaptureLines. One test passes a shell script's
// timing line through startAnchorHelper and serve, the other runs GetInfo under a request's
// context. The file is read only once the capture is done, since lines can still be queued before
// that.
std::vector<json::Value> CaptureLines(const fs::path& file) {
  std::vector<json::Value> out;
  const std::string text = tavrel::testing::ReadFile(file);
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    auto v = json::Decode(text.substr(at, lf - at));
    EXPECT_TRUE(v);
    if (v) out.push_back(*v);
    at = lf + 1;
  }
  return out;
}

class FetchTraceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    trace_ = anchorFetchTrace::newAnchorFetchTrace(ctx, dir_.path() / "trace", {}, {.daemonVersion = "1.0.0"});
    // gtest skips the test body when SetUp fails fatally, so the tests can use trace_ without
    // checking it for null.
    ASSERT_NE(trace_, nullptr);
  }

  // Cancelling makes the capture finish, and waiting for done() before reading lets the closing
  // capture_end line reach the file. The limit hangs on a fresh background context, not on the
  // cancelled one, which would cut the wait short.
  std::vector<json::Value> EndCapture() {
    cancel_();
    auto [limit, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    EXPECT_TRUE(base::Wait(limit, {&trace_->done()}));
    cancel();
    return CaptureLines(dir_.path() / "trace" / "fetch-00.jsonl");
  }

  // Declared first and so destroyed last: trace_ is released while the folder object still exists.
  tavrel::testing::TempDir dir_;
  base::CancelFunc cancel_;
  std::shared_ptr<anchorFetchTrace> trace_;
};

TEST_F(FetchTraceRoadTest, ATracedHelpersTimingLineReachesTheFile) {
  // The helper writes its line only when the bridge asked for the trace;
  // its process is the one the session knows.
  const fs::path helper = dir_.path() / "helper";
  // The script exits with 3 unless the bridge set the variable, and then no ready record would
  // arrive. The shell puts its own process id, $$, in place of %d, which has to equal the
  // providerPID that the bridge saw. The doubled backslashes reach the shell as \t and \n, which
  // its printf turns into the tab after the prefix and the end of the line.
  tavrel::testing::WriteFile(
      helper,
      "#!/bin/sh\n"
      "[ \"$TAVREL_CFAPI_FETCH_TRACE\" = 1 ] || exit 3\n"
      "printf 'fetch-timing\\t{\"schema\":\"tavrel.cfapi-fetch-native/v1\",\"phase\":\"ready\",\"id\":0,"
      "\"at_ms\":1700000000000,\"provider_pid\":%d,\"callback_tid\":1,\"requester_pid\":0,"
      "\"file_id\":\"0000000000000000\",\"request_key\":\"0000000000000000\",\"transfer_key\":\"0000000000000000\","
      "\"flags\":0,\"offset\":0,\"length\":0,\"elapsed_ms\":0,\"hr\":0}\\n' $$\n");
  ::chmod(helper.c_str(), 0755);
  const fs::path anchor = dir_.path() / "Anchor";
  auto session = trace_->connection(anchor.string(), "repo-7");
  ASSERT_NE(session, nullptr);
  const auto ctx = base::Context::Background();
  auto streams = anchorbridge::startAnchorHelper(ctx, helper, anchor, session);
  ASSERT_TRUE(streams) << streams.error().Message();
  anchorbridge::anchorBridge bridge;
  // The script ends after its one line, so serve returns an error even when all went well. The
  // line has reached the session by then, and the checks below need no wait.
  auto served = bridge.serve(ctx, *streams);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "explorer anchor helper stopped");
  EXPECT_EQ(session->pid(), streams->providerPID);
  EXPECT_TRUE(session->nativeReady());

  std::vector<std::string> got;
  for (const auto& r : EndCapture()) {
    std::string line = r["source"].get<std::string>() + " " + r["phase"].get<std::string>();
    if (r.contains("outcome")) line += " " + r["outcome"].get<std::string>();
    // Lines of the capture itself belong to no session and carry no connection or root key.
    if (r["source"] != "capture") {
      EXPECT_EQ(r["connection"], session->id());
      EXPECT_EQ(r["root_key"], session->root());
    }
    if (r["phase"] == "provider_started" || r["source"] == "native") {
      EXPECT_EQ(r["provider_pid"], streams->providerPID);
    }
    got.push_back(line);
  }
  // The ready record decides how connection_end reads: a session without one ends with
  // native_not_observed_incomplete instead.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "capture chunk_begin capture_requires_native_ready_and_no_gaps",
                     "daemon connection_begin native_not_yet_observed",
                     "daemon connection_repo",
                     "daemon provider_started",
                     "native ready",
                     "daemon connection_end provider_stream_ended",
                     "capture capture_end stopped_not_proof_of_completed_requests",
                 }));
}

TEST_F(FetchTraceRoadTest, HelperCommandsOfATracedRequestYieldCommandRecords) {
  client::Options o;
  o.NativeSVNPath = TAVREL_SVN_PATH;
  auto svn = client::New(o);
  // One remote command, which fails at once: no repository is there.
  const std::string nowhere = "file://" + (dir_.path() / "no-repository").string();

  // A command outside any traced request reports nothing (the capture
  // below holds only the traced one's records).
  ASSERT_FALSE(svn->GetInfo(base::Context::Background(), nowhere));

  auto session = trace_->connection("/anchor", "");
  ASSERT_NE(session, nullptr);
  // request() ties the context to the token ending in ":17", and WithDemandRead is what makes the
  // records say admission "demand".
  auto ctx = client::WithDemandRead(
      session->request(base::Context::Background(), {.id = "17", .identity = "x", .process = "explorer.exe"}));
  auto info = svn->GetInfo(ctx, nowhere);
  ASSERT_FALSE(info);

  std::vector<std::string> got;
  uint64_t command = 0;
  for (const auto& r : EndCapture()) {
    if (r["source"] != "svn") continue;
    const json::Value& c = r["command"];
    EXPECT_EQ(r["token"], session->id() + ":17");
    EXPECT_EQ(c["token"], session->id() + ":17");
    EXPECT_EQ(r["phase"], c["phase"]);
    EXPECT_EQ(r["outcome"], c["outcome"]);
    EXPECT_EQ(r["at"], c["at"]);
    EXPECT_EQ(c["admission"], "demand");
    EXPECT_EQ(c["operation"], "info");
    EXPECT_EQ(c["remote"], true);
    // The number is not known beforehand, so the first record sets it and the later ones must
    // repeat it: all six belong to one command.
    if (command == 0) command = c["command"].get<uint64_t>();
    EXPECT_EQ(c["command"], command);
    got.push_back(c["phase"].get<std::string>() + " " + c["outcome"].get<std::string>());
  }
  // Both waits succeed and only the process fails, as the missing repository is noticed by the
  // started program. Records of the earlier untraced command would make this list longer.
  EXPECT_EQ(got, (std::vector<std::string>{"client_wait begin", "client_wait ok", "budget_wait begin", "budget_wait ok",
                                           "process begin", "process error"}));
}

}  // namespace
}  // namespace tavrel::fetchtrace
