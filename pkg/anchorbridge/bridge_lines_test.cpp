// The bridge's reading, routing and writing of lines, with shell scripts in
// the helper's place: the real helper never writes malformed replies, over-
// long lines or failure documents on demand, so a script started exactly as
// the helper is (connect --root <anchor>, pipes, environment) writes them.
// The typed commands' checks need no process at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/scoped_env.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/anchorbridge/bridge.hpp"
#include "pkg/anchorbridge/process_gone_test_support.hpp"
#include "pkg/anchorbridge/session_port_test_support.hpp"
#include "pkg/base/context.hpp"
#include "pkg/client/budget.hpp"

namespace tavrel::anchorbridge {
namespace {

using tavrel::testing::SplitLines;

using namespace std::chrono_literals;
using tavrel::testing::FailsWith;
using tavrel::testing::IsOk;

// What the bridge reports to a trace; the trace itself is its owner's, so
// this records the calls.
class RecordingTrace final : public fetchTraceSession {
 public:
  // Events are kept as text lines in one vector, so a test can check both content and order by
  // position. PipeWriteEnd("7", true), for example, becomes "pipe_write_end 7 ok".
  void ProviderStarted(uint32_t pid) override { Add("provider_started " + std::to_string(pid)); }
  void FetchTiming(std::string_view record) override { Add("timing " + std::string(record)); }
  void PipeWriteBegin(std::string_view word, std::string_view id) override {
    Add("pipe_write_begin " + std::string(word) + " " + std::string(id));
  }
  void PipeWriteEnd(std::string_view id, bool ok) override {
    Add("pipe_write_end " + std::string(id) + (ok ? " ok" : " error"));
  }
  void SessionEnded() override { Add("ended"); }
  // Returns a copy made under the lock, so the caller can search it and take iterators without
  // holding mu_.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Guards events_; Add and Events both take it, and the order in which calls get it is the order
  // a test sees.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// gtest builds a fresh fixture for each test, so the directory and the script counter are not
// shared between tests. Scripts and tests exchange data through files in dir_: the script writes
// while the session runs, and the test reads once Serve has returned.
class BridgeLinesTest : public ::testing::Test {
 protected:
  // A script started as the helper; input, when asked, is where it copies
  // what it reads.
  std::filesystem::path Script(const std::string& body) {
    // The counter gives helper0, helper1 and so on, so a test that runs many scripts in a loop
    // does not overwrite one it has already started.
    auto p = dir_ / ("helper" + std::to_string(scripts_++));
    // The shebang lets the file be executed directly by its path, as a helper binary would be. The
    // body is appended as it stands and must bring its own line feeds and shell quoting.
    tavrel::testing::WriteFile(p, "#!/bin/sh\nTAB=$(printf '\\t')\n" + body);
    // Must come before the script is started: without the execute bit the start itself would fail.
    chmod(p.c_str(), 0755);
    return p;
  }
  std::string Input() const { return tavrel::testing::ReadFile(dir_ / "input"); }
  std::string InputPath() const { return (dir_ / "input").string(); }

  // Runs one session until the script's output ends.
  base::Status Serve(anchorBridge& bridge, const std::filesystem::path& helper,
                     std::shared_ptr<fetchTraceSession> trace = nullptr, pid_t* pid = nullptr) {
    // A helper that cannot be started comes back as a failed status too, so a test's FailsWith
    // shows the start error in place of the expected ending. The pid is stored before serve
    // blocks, and only after a successful start; until then the caller's value stays.
    const auto ctx = base::Context::Background();
    auto streams = startAnchorHelper(ctx, helper, "/anchor", std::move(trace));
    if (!streams) return base::Fail(streams.error());
    if (pid) *pid = static_cast<pid_t>(streams->providerPID);
    return bridge.serve(ctx, *streams);
  }

  tavrel::testing::TempDir dir_;
  int scripts_ = 0;
};

// Each case is a whole script and the exact text of the session's final error. The text is built
// in a fixed order: the stop message, the exit status if it is not zero, then the last failure
// document the helper printed.
TEST_F(BridgeLinesTest, TheSessionsEndNamesTheExitAndTheLastProviderFailure) {
  const std::string fail1 =
      R"({"schema":"tavrel.cfapi/v1","ok":false,"error":"connect_sync_root","hresult":"0x80070005"})";
  const std::string fail2 =
      R"({"schema":"tavrel.cfapi/v1","ok":false,"error":"disconnect_sync_root","hresult":"0x8007006b"})";
  // The padding alone is 4096 bytes, so with the JSON around it the line is certainly over that
  // limit. The document is otherwise well formed, which leaves its length as the reason it is
  // missing from the expected text.
  const std::string big = R"({"schema":"tavrel.cfapi/v1","ok":false,"error":"huge","hresult":"0x1","pad":")" +
                          std::string(4096, 'p') + "\"}";
  struct Case {
    std::string name, body, want;
  };
  // The size limit counts the line feed: 1048575 letters and the feed from echo make exactly
  // 1048576 bytes and pass, while one letter more fails. An overlong line replaces the whole
  // ending, so "exit 1" is not mentioned there. A carriage return before the line feed is
  // tolerated, and a last line that lacks its feed still counts. In the endless case exec makes tr
  // take over the shell's pid, so the pid checked below is the writer itself.
  const std::vector<Case> cases = {
      {"quiet exit", "exit 0\n", "explorer anchor helper stopped"},
      {"exit code", "exit 3\n", "explorer anchor helper stopped: exit status 3"},
      {"failure and exit", "echo '" + fail1 + "'\nexit 1\n",
       "explorer anchor helper stopped: exit status 1: cloud-files platform: connect_sync_root (0x80070005)"},
      {"failure only", "echo '" + fail1 + "'\n",
       "explorer anchor helper stopped: cloud-files platform: connect_sync_root (0x80070005)"},
      {"the later failure", "echo '" + fail1 + "'\nprintf '%s\\r\\n' '" + fail2 + "'\nexit 1\n",
       "explorer anchor helper stopped: exit status 1: cloud-files platform: disconnect_sync_root (0x8007006b)"},
      {"a failure over 4096 bytes", "echo '" + big + "'\nexit 1\n", "explorer anchor helper stopped: exit status 1"},
      {"a failure without an error",
       R"(echo '{"ok":false,"error":"","hresult":"0x1"}')"
       "\n",
       "explorer anchor helper stopped"},
      {"a last line without its line feed", "printf '%s' '" + fail1 + "'\n",
       "explorer anchor helper stopped: cloud-files platform: connect_sync_root (0x80070005)"},
      {"lines that are nothing", "echo 'hello'\necho '{\"ok\":'\necho 'state-set'\necho '[1]'\nexit 0\n",
       "explorer anchor helper stopped"},
      {"a line of 1 MiB with its line feed", "head -c 1048575 /dev/zero | tr '\\0' a\necho\n",
       "explorer anchor helper stopped"},
      {"a line over 1 MiB", "head -c 1048576 /dev/zero | tr '\\0' a\necho\nexit 1\n",
       "explorer anchor helper line exceeds 1 MiB"},
      {"an endless line", "exec tr '\\0' a < /dev/zero\n", "explorer anchor helper line exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, so a failure document remembered from one session cannot show up
    // in the next one's ending.
    anchorBridge bridge;
    pid_t pid = -1;
    EXPECT_THAT(Serve(bridge, Script(c.body), nullptr, &pid), FailsWith(c.want)) << c.name;
    // Runs after serve has returned, so ending the session has to include getting rid of the
    // process. The endless line matters most here, because that script has no end of its own.
    EXPECT_TRUE(testsupport::Gone(pid)) << c.name << ": a process of the session remains";
  }
}

// The script's "next" blocks until the bridge has written a line, so a reply goes out only after
// the line it answers, and the order of the input file is fixed. "IFS= read -r" keeps tabs and
// backslashes as they were sent, and descriptor 3 stays open so that later lines are added to the
// file, not written over it.
TEST_F(BridgeLinesTest, AFinishedTransferIsAdoptedThenRevertedUntilTheHelperHasNothingLeftToRevert) {
  // The identity carries revision 4, size 5 and then the path. The revert lines expected below use
  // just that path, placed under the bridge's root: /anchor/docs/a.txt.
  const std::string a = "tavrel.remote/v1:4:5:docs/a.txt";
  // Copies every line it reads and answers as the helper would, one step
  // after the other.
  auto helper = Script("exec 3>'" + InputPath() +
                       "'\n"
                       "next() { IFS= read -r line; printf '%s\\n' \"$line\" >&3; }\n"
                       "printf 'fetch\\t1\\t0\\t5\\t" +
                       a +
                       "\\t/usr/bin/cat\\n'\n"
                       "next\n"
                       // Another identity under the same request: not its transfer.
                       "printf 'fetched\\t1\\tdocs/other.txt\\n'\n"
                       "printf 'fetched\\t1\\t" +
                       a +
                       "\\n'\n"
                       "next\n"
                       "printf 'reverted\\t1\\t0x80070005\\n'\n"
                       "next\n"
                       "printf 'reverted\\t1\\t0x80070178\\n'\n"
                       // An adoption that fails sends no revert.
                       "printf 'fetch\\t2\\t0\\t5\\tdocs/b.txt\\n'\n"
                       "next\n"
                       "printf 'hydrated\\t2\\tdocs/b.txt\\n'\n"
                       "printf 'fetch\\t3\\t0\\t5\\tdocs/c.txt\\n'\n"
                       "next\n"
                       "printf 'hydrated\\t3\\tdocs/c.txt\\n'\n"
                       "next\n");
  const std::string staged = (dir_ / "staged").string();
  // Five bytes, the same figure as in the fetch lines and the one size readyToAdopt accepts below.
  tavrel::testing::WriteFile(staged, "12345");
  anchorBridge bridge;
  bridge.root = "/anchor";
  // No pause before a revert is repeated, so the second "revert 1" follows the 0x80070005 reply
  // without slowing the test.
  bridge.revertRetry = 0ms;
  // The port's callbacks can run in tasks of their own, so the three lists share this lock.
  std::mutex mu;
  std::vector<std::string> classes, adopted, received;
  TestPort& port = InstallTestPort(bridge);
  // Returns revision 4 for the first file and 9 for the others. Finding the same numbers in
  // adopted and received proves that the revision of the materialisation is carried through to
  // both. The admission class is read from the context the bridge passes in.
  port.materialize = [&](const base::Context& ctx, const std::string& identity) -> base::Result<materialized> {
    std::lock_guard lock(mu);
    classes.push_back(identity + " " + std::string(client::AdmissionClassName(client::AdmissionClassOf(ctx))));
    return materialized{staged, identity == a ? 4 : 9};
  };
  // An empty optional does not equal 5, so a transfer of unknown size would be refused here and
  // would be missing from adopted.
  port.readyToAdopt = [&](const base::Context&, const std::string&, std::optional<int64_t> size) {
    return base::Result<bool>(size == 5);
  };
  // The call is recorded before it fails, so docs/b.txt appears in adopted but must be absent from
  // received and from the revert lines.
  port.adopt = [&](const base::Context&, const std::string& identity, int64_t revision) -> base::Status {
    std::lock_guard lock(mu);
    adopted.push_back(identity + " r" + std::to_string(revision));
    if (identity == "docs/b.txt") return base::Fail("working copy is not running");
    return base::Ok();
  };
  // A size that was not known would be recorded as -1, which no real size can be mistaken for.
  port.received = [&](const std::string& identity, int64_t revision, std::optional<int64_t> size) {
    std::lock_guard lock(mu);
    received.push_back(identity + " r" + std::to_string(revision) + " " + std::to_string(size.value_or(-1)));
  };
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped"));
  // Request 1 is reverted twice: the reply 0x80070005 leads to another try, and 0x80070178 ends
  // the tries. The "fetched" line for docs/other.txt causes nothing, since its identity is not the
  // one request 1 asked for. Request 2 has no revert because its adoption failed.
  EXPECT_EQ(SplitLines(Input()), (std::vector<std::string>{
                                     "ok\t1\t" + staged,
                                     "revert\t1\t/anchor/docs/a.txt",
                                     "revert\t1\t/anchor/docs/a.txt",
                                     "ok\t2\t" + staged,
                                     "ok\t3\t" + staged,
                                     "revert\t3\t/anchor/docs/c.txt",
                                 }));
  // Request 1 names /usr/bin/cat as its reader and is classed as demand; the other two lines have
  // no process field and become background.
  EXPECT_EQ(classes, (std::vector<std::string>{a + " demand", "docs/b.txt background", "docs/c.txt background"}));
  // The last two adoptions run in tasks of their own, in either order.
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, (std::vector<std::string>{"docs/b.txt r9", "docs/c.txt r9", a + " r4"}));
  EXPECT_EQ(received, (std::vector<std::string>{a + " r4 5", "docs/c.txt r9 5"}));
}

// Both functions work on plain values, so this test needs neither a bridge nor a script.
TEST(AnchorFetchTest, FetchLinesAreParsedAndReadsClassified) {
  struct Line {
    std::string line;
    bool valid;
    std::string id, process;
  };
  // A fetch line has five fields, or six with the reading process. With the right number of fields
  // the id is filled in even when the line is rejected, which is what lets the bridge send an
  // "err" answer for it. "fetch 7 0 5" followed by a tab has five fields, the last one empty, and
  // keeps id 7; without that tab it has four and yields no id.
  for (const Line& c : std::vector<Line>{
           {"fetch\t7\t0\t5\tdocs/a.txt\t/usr/bin/cat", true, "7", "/usr/bin/cat"},
           {"fetch\t7\t10\t0\tdocs/a.txt", true, "7", ""},
           {"fetch\t7\t-1\t5\tdocs/a.txt", false, "7", ""},
           {"fetch\t7\t0\tfive\tdocs/a.txt", false, "7", ""},
           {"fetch\t7\t0\t5\t", false, "7", ""},
           {"fetch\t\t0\t5\tdocs/a.txt", false, "", ""},
           // With four or seven fields there is no request to answer.
           {"fetch\t7\t0\t5", false, "", ""},
           {"fetch\t7\t0\t5\tdocs/a.txt\t/usr/bin/cat\textra", false, "", ""},
       }) {
    // Declared inside the loop so that an id or process left from the previous line cannot make a
    // rejected line look right.
    anchorFetch got;
    EXPECT_EQ(parseAnchorFetch(c.line, got), c.valid) << c.line;
    EXPECT_EQ(got.id, c.id) << c.line;
    EXPECT_EQ(got.process, c.process) << c.line;
  }

  struct Read {
    std::string process;
    downloadguard::anchorApproval approval;
    bool demand;
  };
  // Demand needs an absolute path with a file name at its end and no approval in force: the same
  // /usr/bin/cat turns to background once an approval is given. Background indexers, thumbnailers
  // and the product's own programs are told by their file name, in upper case too, while a name
  // that merely contains "search" stays demand. Control characters and overlong paths also fall to
  // background.
  for (const Read& c : std::vector<Read>{
           {"/usr/bin/cat", {}, true},
           {"/opt/Editor/bin/Editor", {}, true},
           {"/home/ann/bin/search-notes", {}, true},
           {"/usr/bin/cat", {.count = 1, .revision = 7, .bytes = 5}, false},
           {"", {}, false},
           {"?", {}, false},
           {"bin/cat", {}, false},
           {"/usr/bin/", {}, false},
           {"/usr/bin/ca\tt", {}, false},
           {"/usr/bin/" + std::string(32768, 'c'), {}, false},
           {"/usr/libexec/tracker-miner-fs-3", {}, false},
           {"/usr/bin/GDK-PIXBUF-THUMBNAILER", {}, false},
           {"/opt/tavrel/bin/tavrel", {}, false},
           {"/opt/tavrel/bin/tavrel-cfapi", {}, false},
       }) {
    // Cuts the name in the failure message, as one of the cases is a path of more than 32 KiB.
    EXPECT_EQ(anchorDemandFetch(c.process, c.approval), c.demand) << c.process.substr(0, 40);
  }
}

// The second command gets three near misses before its real answer: one with a field too many, one
// with another command's word, and one with an unknown id. All three carry a success code, so if
// one were accepted the command would succeed and not report 0x800704d5.
TEST_F(BridgeLinesTest, CommandsAreWrittenWholeInOrderAndRepliesMatchedByIdAndWord) {
  // Copies every line it reads; answers the first command twice (the
  // second is dropped), the second with a refusal after three replies that
  // must not count, and the third not at all.
  auto helper =
      Script("exec 3>'" + InputPath() +
             "'\n"
             "n=0\n"
             "while IFS= read -r line; do\n"
             "  printf '%s\\n' \"$line\" >&3\n"
             "  id=$(printf '%s' \"$line\" | cut -f2)\n"
             "  n=$((n+1))\n"
             "  case $n in\n"
             "  1) printf 'state-set\\t%s\\t0x00000000\\n' $id; printf 'state-set\\t%s\\t0x80004005\\n' $id;;\n"
             "  2) printf 'state-set\\t%s\\t0x0\\textra\\n' $id\n"
             "     printf 'release-prepared\\t%s\\t0x00000000\\n' $id\n"
             "     printf 'state-set\\tstate-99\\t0x00000000\\n'\n"
             "     printf 'state-set\\t%s\\t0x800704d5\\n' $id;;\n"
             "  esac\n"
             "done\n");
  anchorBridge bridge;
  bridge.commandTimeout = 300ms;  // shortened for the command left unanswered
  // Fired as the last step of observe; checking it before the optionals are read shows that all
  // four of them were set.
  base::Signal third_done;
  std::optional<base::Status> first, second, third;
  std::optional<base::Status> refused;
  TestPort& port = InstallTestPort(bridge);
  // These calls block until their replies arrive, and the replies come in through the same
  // session. The test can pass only if serve keeps reading lines while observe runs.
  port.observe = [&](const base::Context&, anchorBridge& b) {
    refused = b.setLocalState(base::Context::Background(), "docs/z.txt", "0", true);  // sends nothing
    first = b.setLocalState(base::Context::Background(), "docs/a.txt", "5", true);
    second = b.setLocalState(base::Context::Background(), "\\docs\\b.txt/", "12", false);
    third = b.prepareRelease(base::Context::Background(), "c.bin", "7", "3:44", 0, std::string(64, 'a'));
    third_done.Fire();
  };
  // The script would go on reading for as long as its input is open. The killed signal shows that
  // the bridge ended it, after the third command had waited its 300 ms in vain.
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped: signal: killed"));
  ASSERT_TRUE(third_done.Fired());
  EXPECT_THAT(*refused, FailsWith("invalid local state token"));
  EXPECT_THAT(*first, IsOk());
  EXPECT_THAT(*second, FailsWith("connected provider state-set refused: 0x800704d5"));
  EXPECT_THAT(*third, FailsWith("local Shell state response timed out"));
  // The path goes out exactly as the caller gave it, backslashes and trailing slash included, and
  // the flag becomes 1 or 0. Ids start at state-1 although a refused call came first, so a command
  // that fails its checks uses up no id.
  EXPECT_EQ(Input(),
            "state-set\tstate-1\tdocs/a.txt\t5\t1\n"
            "state-set\tstate-2\t\\docs\\b.txt/\t12\t0\n"
            "prepare-release-verified\tstate-3\tc.bin\t7\t3:44\t0\t" +
                std::string(64, 'a') + "\n");
}

// A state-set or directory-set whose caller stops waiting leaves the
// connection up: the helper answers it late (dropped) and serves the next
// command. Any other command whose caller stops waiting ends the helper.
TEST_F(BridgeLinesTest, ALocalOrFolderStateSetItsCallerGaveUpOnLeavesTheHelperServing) {
  // Holds the first two commands' answers until the third arrives, answers
  // them all, and never answers the fourth.
  auto helper = Script(
      "n=0\n"
      "while IFS= read -r line; do\n"
      "  word=$(printf '%s' \"$line\" | cut -f1)\n"
      "  id=$(printf '%s' \"$line\" | cut -f2)\n"
      "  n=$((n+1))\n"
      "  case $n in\n"
      "  1) first=$id;;\n"
      "  2) second=$id;;\n"
      "  3) printf 'state-set\\t%s\\t0x00000000\\n' $first; printf 'directory-set\\t%s\\t0x00000000\\n' $second;\n"
      "     printf '%s\\t%s\\t0x00000000\\n' $word $id;;\n"
      "  esac\n"
      "done\n");
  anchorBridge bridge;
  std::optional<base::Status> late, late_folder, next, other;
  TestPort& port = InstallTestPort(bridge);
  port.observe = [&](const base::Context&, anchorBridge& b) {
    // This limit belongs to the caller, apart from the bridge's own commandTimeout. The error
    // expected below is therefore the context's deadline and not the bridge's "timed out" text.
    auto [given_up, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    late = b.setLocalState(given_up, "docs/a.txt", "5", true);
    cancel();
    cfapiAnswer own;
    own.ok = true;
    own.directory = true;
    own.usn = "9";
    own.identity = "tavrel.remote/v1:1:0:docs";
    auto [folder_given_up, cancel_folder] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    late_folder = b.setDirectoryState(folder_given_up, "docs", false, {}, own, {});
    cancel_folder();
    // Sending this third command makes the script release the two answers it held back, ahead of
    // this one's. It succeeds only if those late answers, whose callers are gone, are passed over
    // without harm to the session.
    next = b.setLocalState(base::Context::Background(), "docs/b.txt", "6", false);
    auto [also_given_up, cancel_other] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    // The fourth command matches no branch of the script and stays unanswered. As it is neither a
    // state-set nor a directory-set, giving up on it must bring the helper down, which is the
    // killed signal expected from Serve.
    other = b.connectedCommand(also_given_up, "tree-set", "tree-set", {"c.txt", "f", "1", "", "x", "0"});
    cancel_other();
  };
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped: signal: killed"));
  // Stops the test before an optional that observe did not reach is dereferenced.
  ASSERT_TRUE(late && late_folder && next && other);
  EXPECT_THAT(*late, FailsWith(base::ErrDeadlineExceeded().Message()));
  EXPECT_THAT(*late_folder, FailsWith(base::ErrDeadlineExceeded().Message()));
  EXPECT_THAT(*next, IsOk());
  EXPECT_THAT(*other, FailsWith(base::ErrDeadlineExceeded().Message()));
}

// The script ends after reading five answers, one for each fetch line that has a usable id, valid
// or not. The line with an empty id and the one with four fields must get none: an extra answer
// could take the place of an expected one. With fewer than five, head would go on waiting.
TEST_F(BridgeLinesTest, FetchesAreAnsweredFromTheMaterialisationAndTraced) {
  auto helper = Script("env | grep -i '^tavrel_cfapi_fetch_trace=' > '" + (dir_ / "env").string() + "'\n" +
                       "printf 'fetch-timing\\t{\"phase\":\"ready\"}\\n'\n"
                       "printf 'fetch\\t7\\t0\\t5\\ttavrel.remote/v1:2:5:a.txt\\t/bin/cat\\n'\n"
                       "printf 'fetch\\t8\\t0\\t5\\trelative\\n'\n"
                       "printf 'fetch\\t9\\t0\\t5\\tbroken\\n'\n"
                       "printf 'fetch\\t10\\t-1\\t5\\tx\\n'\n"
                       "printf 'fetch\\t11\\t0\\t5\\t\\n'\n"
                       "printf 'fetch\\t\\t0\\t5\\tx\\n'\n"
                       "printf 'fetch\\t12\\t0\\n'\n"
                       "printf 'fetched\\t7\\ttavrel.remote/v1:2:5:a.txt\\n'\n"
                       "printf 'reverted\\t7\\t0x00000000\\n'\n"
                       "printf 'reverted\\t7\\n'\n"
                       "printf '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}\\n'\n"
                       "printf '{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}\\n'\n"
                       // The five answers, then the end.
                       "head -n 5 > '" +
                       InputPath() + "'\n");
  // Two spellings of the variable are set before the start, and the script's search ignores case.
  // Finding a single line with the value 1 shows that inherited spellings are removed before the
  // bridge adds its own.
  tavrel::testing::ScopedEnv upper("TAVREL_CFAPI_FETCH_TRACE", "x");
  tavrel::testing::ScopedEnv lower("tavrel_cfapi_fetch_trace", "0");
  anchorBridge bridge;
  TestPort& port = InstallTestPort(bridge);
  // The three outcomes are a relative path, which the bridge itself rejects, an error text, and a
  // usable path. The tab and the line feed in the error must each become a space, or they would
  // split the answer into extra fields or lines.
  port.materialize = [&](const base::Context&, const std::string& identity) -> base::Result<materialized> {
    if (identity == "relative") return materialized{"staged/a", 2};
    if (identity == "broken") return base::Fail("svn cat failed:\tno\nsuch file");
    return materialized{"/cache/a.txt", 2};
  };
  std::atomic<int> connections{0};
  port.onConnected = [&](const base::Context&) { connections++; };
  auto trace = std::make_shared<RecordingTrace>();
  pid_t pid = -1;
  EXPECT_THAT(Serve(bridge, helper, trace, &pid), FailsWith("explorer anchor helper stopped"));
  // The helper reports "connected" twice in this session, yet the callback runs once.
  EXPECT_EQ(connections.load(), 1);
  EXPECT_EQ(tavrel::testing::ReadFile(dir_ / "env"), "TAVREL_CFAPI_FETCH_TRACE=1\n");

  auto answers = SplitLines(Input());
  // Fetches may finish in a different order than they came, so the answers are compared sorted.
  // The sort is by text, which puts request 10 before request 8.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "err\t10\tmalformed fetch request",
                         "err\t11\tmalformed fetch request",
                         "err\t8\tmaterialized path \"staged/a\" is not absolute",
                         "err\t9\tsvn cat failed: no such file",
                         "ok\t7\t/cache/a.txt",
                     }));

  auto events = trace->Events();
  // Guards the fixed positions used next; front, back and index 1 are valid only if there are
  // enough events.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "provider_started " + std::to_string(pid));
  EXPECT_EQ(events[1], "timing {\"phase\":\"ready\"}");
  EXPECT_EQ(events.back(), "ended");
  // Checks the order within one request only, since writes for different requests have no promised
  // order. An "err" answer still ends in "ok" here, because that last word tells whether the pipe
  // write worked, not whether the fetch did.
  for (const char* id : {"7", "8", "9", "10", "11"}) {
    const std::string word = std::string(id) == "7" ? "ok" : "err";
    auto begin = std::find(events.begin(), events.end(), "pipe_write_begin " + word + " " + id);
    auto end = std::find(events.begin(), events.end(), "pipe_write_end " + std::string(id) + " ok");
    EXPECT_TRUE(begin != events.end() && end != events.end() && begin < end) << id;
  }
}

TEST_F(BridgeLinesTest, AProgramRefusedByTheGuardIsAnsweredAtOnceAndStartsNoWork) {
  // Twenty-one distinct files of one program, then a fetch without a
  // requester; the five-field line is the program "?".
  auto helper = Script(
      "i=1\nwhile [ $i -le 21 ]; do\n"
      "  printf 'fetch\\t%d\\t0\\t5\\ttavrel.remote/v1:2:5:f%d.txt\\t/usr/bin/Indexer\\n' $i $i\n"
      "  i=$((i+1))\ndone\n"
      "printf 'fetch\\t22\\t0\\t5\\ttavrel.remote/v1:2:5:f21.txt\\n'\n"
      "head -n 22 > '" +
      InputPath() + "'\n");
  anchorBridge bridge;
  std::atomic<int> changed{0};
  // The guard gets a fake clock that the test does not advance, so the fetches all fall into one
  // window however slowly the script runs.
  bridge.guard = std::make_shared<downloadguard::anchorGuard>(
      downloadguard::kAnchorGuardLimit, downloadguard::kAnchorGuardWindow, talk::Logger(),
      downloadguard::guardOptions{.clock = std::make_shared<base::FakeClock>()});
  bridge.guard->changed = [&] { changed++; };
  std::mutex mu;
  std::vector<std::string> materialised;
  TestPort& port = InstallTestPort(bridge);
  // Keeps what follows the last colon, so "tavrel.remote/v1:2:5:f3.txt" gives "/cache/f3.txt" and
  // each answer can be tied to its file.
  port.materialize = [&](const base::Context&, const std::string& identity) -> base::Result<materialized> {
    std::lock_guard lock(mu);
    materialised.push_back(identity);
    return materialized{"/cache/" + identity.substr(identity.rfind(':') + 1), 2};
  };
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped"));

  auto answers = SplitLines(Input());
  std::vector<std::string> want;
  // Files 1 to 20 pass and the twenty-first distinct file is refused. Request 22 asks for that
  // same file but counts as another program, so the refusal of the first does not touch it.
  for (int i = 1; i <= 20; i++) want.push_back("ok\t" + std::to_string(i) + "\t/cache/f" + std::to_string(i) + ".txt");
  want.push_back("err\t21\tindexer may not download from this anchor (too many files at once)");
  want.push_back("ok\t22\t/cache/f21.txt");
  std::sort(answers.begin(), answers.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(answers, want);
  std::lock_guard lock(mu);
  // Twenty files for the first program and one for "?" make 21. A refused fetch that still started
  // work would make it 22.
  EXPECT_EQ(materialised.size(), 21u);
  // Only the "?" fetch asked for file 21.
  EXPECT_EQ(std::count(materialised.begin(), materialised.end(), "tavrel.remote/v1:2:5:f21.txt"), 1);
  EXPECT_EQ(changed.load(), 1);
  // The size is asserted first because the next line indexes the list. The pending entry keeps the
  // program's own spelling, while the error text above has it in lower case.
  ASSERT_EQ(bridge.guard->pending().size(), 1u);
  EXPECT_EQ(bridge.guard->pending()[0].Program, "Indexer");
}

TEST_F(BridgeLinesTest, WithoutATraceTheHelperGetsNoTraceVariable) {
  // grep returns 1 when it finds nothing, which is the result wanted here. The explicit "exit 0"
  // keeps that status out of the session's ending, and the redirection creates the file even when
  // it stays empty.
  auto helper = Script("env | grep -i '^tavrel_cfapi_fetch_trace=' > '" + (dir_ / "env").string() + "'\nexit 0\n");
  tavrel::testing::ScopedEnv upper("Tavrel_Cfapi_Fetch_Trace", "1");
  anchorBridge bridge;
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped"));
  EXPECT_EQ(tavrel::testing::ReadFile(dir_ / "env"), "");
}

// Closing descriptor 1 ends the helper's output while its input is still open. The shell's read
// takes just one line from the pipe, so cat receives the remaining ones and stops when the bridge
// closes the input. That close must therefore wait until the queue has been written.
TEST_F(BridgeLinesTest, LinesQueuedBeforeTheEndAreWrittenAndLaterOnesDropped) {
  // Ends its output after the first line it reads, then reads the rest.
  auto helper = Script("IFS= read -r first\nprintf '%s\\n' \"$first\" > '" + InputPath() + "'\nexec 1>&-\ncat >> '" +
                       InputPath() + "'\n");
  anchorBridge bridge;
  TestPort& port = InstallTestPort(bridge);
  port.observe = [&](const base::Context&, anchorBridge& b) {
    // The text is queued without a line feed; the expected input below shows that the bridge adds
    // one to each line.
    for (int i = 0; i < 1000; i++) b.enqueue("line " + std::to_string(i));
  };
  EXPECT_THAT(Serve(bridge, helper), FailsWith("explorer anchor helper stopped"));
  // With the session over, this call has to return without blocking and leave no trace in the
  // input file compared below.
  bridge.enqueue("after the end");
  std::string want;
  for (int i = 0; i < 1000; i++) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Input(), want);
}

// Repeats whole UTF-8 sequences, so n counts characters and not bytes. The callers need this
// because the limit is in UTF-16 units: a four-byte character takes two of them and a three-byte
// one takes one.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(BridgeCommands, TypedCommandsCheckTheirFieldsBeforeSending) {
  anchorBridge bridge;  // no session: what passes the checks is refused as stopped
  const auto ctx = base::Context::Background();
  // Sixty-four lower-case hex digits are the accepted form; the cases below refuse the same length
  // in upper case and a digest of 63.
  const std::string digest(64, 'f');
  // The commands run while the table is being built, as got holds a finished status; the loop
  // afterwards does nothing but compare.
  struct Case {
    std::string name;
    base::Status got;
    std::string want;
  };
  const std::string stopped = "explorer anchor helper stopped";
  // A refused case has one bad field, so its message names the check that caught it. The volume
  // may be at most 4294967295, and the file index must be above zero and below 2^64. The identity
  // prefix has 21 units: 490 letters more make 511 and pass, 491 make 512 and fail. 245 surrogate
  // pairs also fill 490 units, and 490 three-byte characters pass although they take 1470 bytes.
  // The NUL case gives its length, or the string would end after "a".
  const std::vector<Case> cases = {
      {"state", bridge.setLocalState(ctx, "a/b.txt", "5", true), stopped},
      {"state separators", bridge.setLocalState(ctx, "\\a\\b/", "1", false), stopped},
      {"state empty", bridge.setLocalState(ctx, "", "5", true), "invalid local state path"},
      {"state only slashes", bridge.setLocalState(ctx, "//", "5", true), "invalid local state path"},
      {"state dot dot", bridge.setLocalState(ctx, "a/../b", "5", true), "invalid local state path"},
      {"state dot", bridge.setLocalState(ctx, "./b", "5", true), "invalid local state path"},
      {"state empty segment", bridge.setLocalState(ctx, "a//b", "5", true), "invalid local state path"},
      {"state svn", bridge.setLocalState(ctx, "a/.SVN/b", "5", true), "invalid local state path"},
      {"state tavrel", bridge.setLocalState(ctx, ".Tavrel", "5", true), "invalid local state path"},
      {"state tab", bridge.setLocalState(ctx, "a\tb", "5", true), "invalid local state path"},
      {"state cr", bridge.setLocalState(ctx, "a\rb", "5", true), "invalid local state path"},
      {"state lf", bridge.setLocalState(ctx, "a\nb", "5", true), "invalid local state path"},
      {"state nul", bridge.setLocalState(ctx, std::string("a\0b", 3), "5", true), "invalid local state path"},
      {"state usn 0", bridge.setLocalState(ctx, "a", "0", true), "invalid local state token"},
      {"state usn negative", bridge.setLocalState(ctx, "a", "-4", true), "invalid local state token"},
      {"state usn text", bridge.setLocalState(ctx, "a", "5x", true), "invalid local state token"},
      {"state usn empty", bridge.setLocalState(ctx, "a", "", true), "invalid local state token"},
      {"release", bridge.prepareRelease(ctx, "r.bin", "9", "4294967295:1", 0, digest), stopped},
      {"release path", bridge.prepareRelease(ctx, "..", "9", "1:1", 0, digest), "invalid release path"},
      {"release usn", bridge.prepareRelease(ctx, "r", "0", "1:1", 0, digest), "invalid release token"},
      {"release binding parts", bridge.prepareRelease(ctx, "r", "9", "1:2:3", 0, digest),
       "invalid release source identity"},
      {"release binding none", bridge.prepareRelease(ctx, "r", "9", "12", 0, digest),
       "invalid release source identity"},
      {"release volume", bridge.prepareRelease(ctx, "r", "9", "4294967296:1", 0, digest), "invalid release volume"},
      {"release volume text", bridge.prepareRelease(ctx, "r", "9", "-1:1", 0, digest), "invalid release volume"},
      {"release index 0", bridge.prepareRelease(ctx, "r", "9", "1:0", 0, digest), "invalid release file identity"},
      {"release index big", bridge.prepareRelease(ctx, "r", "9", "1:18446744073709551616", 0, digest),
       "invalid release file identity"},
      {"release size", bridge.prepareRelease(ctx, "r", "9", "1:1", -1, digest), "invalid release byte proof"},
      {"release upper digest", bridge.prepareRelease(ctx, "r", "9", "1:1", 3, std::string(64, 'F')),
       "invalid release byte proof"},
      {"release short digest", bridge.prepareRelease(ctx, "r", "9", "1:1", 3, std::string(63, 'f')),
       "invalid release byte proof"},
      {"restore", bridge.restoreReleasePinned(ctx, "d/r.bin", 3, 0), stopped},
      {"restore revision", bridge.restoreReleasePinned(ctx, "d/r.bin", 0, 5), "invalid remote tree identity"},
      {"restore size", bridge.restoreReleasePinned(ctx, "d/r.bin", 1, -1), "invalid remote tree identity"},
      {"restore path", bridge.restoreReleasePinned(ctx, "d/.svn", 1, 1), "invalid remote tree identity"},
      // "tavrel.remote/v1:3:0:" and the path: at most 511 UTF-16 units.
      {"restore longest", bridge.restoreReleasePinned(ctx, std::string(490, 'x'), 3, 0), stopped},
      {"restore long", bridge.restoreReleasePinned(ctx, std::string(491, 'x'), 3, 0), "remote tree identity too long"},
      {"restore longest in pairs", bridge.restoreReleasePinned(ctx, Repeat("\xF0\x9D\x84\x9E", 245), 3, 0), stopped},
      {"restore long in pairs", bridge.restoreReleasePinned(ctx, Repeat("\xF0\x9D\x84\x9E", 245) + "x", 3, 0),
       "remote tree identity too long"},
      {"restore longest in threes", bridge.restoreReleasePinned(ctx, Repeat("\xE2\x82\xAC", 490), 3, 0), stopped},
  };
  for (const auto& c : cases) EXPECT_THAT(c.got, FailsWith(c.want)) << c.name;

  // The fields are valid and there is no session, so "context canceled" in place of the stopped
  // message shows that the context is looked at before the session.
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_THAT(bridge.setLocalState(ended, "a", "5", true), FailsWith("context canceled"));
  EXPECT_THAT(bridge.connectedCommand(ended, "tree-set", "tree-set", {}), FailsWith("context canceled"));
  // The helper path is relative in this call and the anchor path in the next, so both arguments
  // are shown to be checked.
  EXPECT_THAT(startAnchorHelper(ctx, "tavrel-cfapi", "/anchor"),
              FailsWith("explorer anchor needs absolute helper and anchor paths"));
  EXPECT_THAT(startAnchorHelper(ctx, "/bin/true", "anchor"),
              FailsWith("explorer anchor needs absolute helper and anchor paths"));
}

}  // namespace
}  // namespace tavrel::anchorbridge
