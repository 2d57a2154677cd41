// The connect session: the request slots on their own, then the built
// tavrel-cfapi connected to a root of the real tavrel-cloudfs with a scripted
// daemon on its standard streams and ordinary programs (cat, rm, mv) as
// requesters. The mounted cases run as root with /dev/fuse and skip where
// mounting is refused.
#include "native/tavrel-cfapi/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/cloudfs/service.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/run_tool.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/cloudfiles/testing/service_process.hpp"
#include "native/tavrel-cfapi/placeholder_rules.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/unique_fd.hpp"

extern char** environ;

namespace tavrel::cfapi {
namespace {

using namespace std::chrono_literals;
namespace cf = winlayer::cloudfiles;
using SteadyClock = std::chrono::steady_clock;
using tavrel::testing::RunTool;

// ---- the request slots ----

Answer MakeAnswer(AnswerKind kind, int32_t id, std::string value) { return Answer{kind, id, std::move(value)}; }

TEST(SessionRequestTable, SixtyFourSlotsLowestFreeFirstAndIdsNeverReused) {
  RequestTable t;
  std::vector<RequestTable::Claimed> claimed;
  for (int i = 0; i < RequestTable::kSlots; i++) {
    auto c = t.Claim(RequestKind::kFetch);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->slot, i);
    EXPECT_EQ(c->id, i + 1);
    claimed.push_back(*c);
  }
  EXPECT_FALSE(t.Claim(RequestKind::kDelete));  // the 65th
  t.Release(claimed[10].slot);
  auto again = t.Claim(RequestKind::kRename);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, 10);
  EXPECT_EQ(again->id, 65);  // a failed claim used no id
  // An answer for the id the slot had before reaches nothing.
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kRenameAllow, 11, "1")));
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kRenameAllow, 65, "1")));
}

TEST(SessionRequestTable, TheCounterStopsAfterTheLastId) {
  RequestTable t;
  t.SetCounterForTest(kLastRequestId);
  auto last = t.Claim(RequestKind::kFetch);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, 2147483646);
  t.Release(last->slot);
  EXPECT_FALSE(t.Claim(RequestKind::kFetch));
  EXPECT_FALSE(t.Claim(RequestKind::kDelete));
  EXPECT_EQ(t.InUseForTest(), 0);
}

TEST(SessionRequestTable, AnswersReachOnlyTheirKindAndTheRightValues) {
  RequestTable t;
  auto fetch = *t.Claim(RequestKind::kFetch);
  auto del = *t.Claim(RequestKind::kDelete);
  RequestTable::Outcome out;

  // A delete answer with a fetch's id is ignored; the later ok counts.
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kDeleteAllow, fetch.id, "1")));
  EXPECT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kTimedOut);
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kOk, fetch.id, "/staged/a")));
  ASSERT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_TRUE(out.allowed);
  EXPECT_EQ(out.staged_path, "/staged/a");
  // The event resets itself.
  EXPECT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kTimedOut);

  // The latest ok or err before the wake counts.
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kOk, fetch.id, "/staged/a")));
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kErr, fetch.id, "gone")));
  ASSERT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_FALSE(out.allowed);
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kErr, fetch.id, "")));
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kOk, fetch.id, "/staged/b")));
  ASSERT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_TRUE(out.allowed);
  EXPECT_EQ(out.staged_path, "/staged/b");
  // An ok whose path does not fit refuses.
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kOk, fetch.id, "/" + std::string(1023, 'a'))));
  ASSERT_EQ(t.Wait(fetch.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_FALSE(out.allowed);

  // A fetch's landing wakes its waiter without answering it, is taken once,
  // only while no ok or err came, and only with a path that fits.
  auto streamed = *t.Claim(RequestKind::kFetch);
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kStaging, streamed.id, "")));
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kStaging, streamed.id, "/" + std::string(1023, 'a'))));
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kStaging, del.id, "/staged/a.part")));
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kStaging, streamed.id, "/staged/a.part")));
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kStaging, streamed.id, "/staged/b.part")));
  ASSERT_EQ(t.Wait(streamed.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_FALSE(out.answered);
  EXPECT_FALSE(out.allowed);
  EXPECT_EQ(out.landing, "/staged/a.part");
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kOk, streamed.id, "/staged/a")));
  ASSERT_EQ(t.Wait(streamed.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_TRUE(out.answered);
  EXPECT_TRUE(out.allowed);
  EXPECT_EQ(out.staged_path, "/staged/a");
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kStaging, streamed.id, "/staged/c.part")));
  t.Release(streamed.slot);

  // Decisions: a value other than "1" is ignored, the first valid one counts.
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kDeleteAllow, del.id, "yes")));
  EXPECT_EQ(t.Wait(del.slot, 0ms, &out), RequestTable::Wake::kTimedOut);
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kOk, del.id, "/a")));
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kRenameDeny, del.id, "1")));
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kDeleteAllow, del.id, "1")));
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kDeleteDeny, del.id, "1")));
  ASSERT_EQ(t.Wait(del.slot, 0ms, &out), RequestTable::Wake::kSignalled);
  EXPECT_TRUE(out.allowed);

  // A released request takes no answer.
  t.Release(del.slot);
  EXPECT_FALSE(t.Apply(MakeAnswer(AnswerKind::kDeleteDeny, del.id, "1")));
}

TEST(SessionRequestTable, AnAnswerWakesItsWaiterAndCloseWakesEveryone) {
  RequestTable t;
  auto a = *t.Claim(RequestKind::kDelete);
  auto b = *t.Claim(RequestKind::kRename);
  RequestTable::Wake wake_a{}, wake_b{};
  RequestTable::Outcome out_a, out_b;
  const auto start = SteadyClock::now();
  std::thread wa([&] { wake_a = t.Wait(a.slot, 20s, &out_a); });
  std::thread wb([&] { wake_b = t.Wait(b.slot, 20s, &out_b); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.Apply(MakeAnswer(AnswerKind::kDeleteDeny, a.id, "1")));
  wa.join();
  EXPECT_EQ(wake_a, RequestTable::Wake::kSignalled);
  EXPECT_FALSE(out_a.allowed);
  t.Close();
  wb.join();
  EXPECT_EQ(wake_b, RequestTable::Wake::kClosed);
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_FALSE(t.Claim(RequestKind::kFetch));
}

TEST(SessionCommands, TheBaseHandlerAnswersNotImplemented) {
  CommandHandler base;
  SessionState state;
  for (const char* line : {"state-set\t\tp\t5\t1", "tree-move\tc\ta\tb\t1:2", "revert\t\t/r/a",
                           "prepare-release\tc\tp\t3", "recovery-retain\tc\tp\tid\t3\t1:2\t4"}) {
    ParsedCommand p = ParseCommand(*RecognizeCommand(line), line);
    ASSERT_TRUE(p.command) << line;
    EXPECT_EQ(DispatchCommand(base, state, *p.command), kNotImplemented) << line;
  }
}

TEST(SessionSwitches, TheFetchTraceNeedsExactlyOneAndTheTraceAnyValue) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{nullptr, false}, {"1", true}, {"true", false}, {"11", false}, {"", false}, {" 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("TAVREL_CFAPI_FETCH_TRACE", c.value, 1);
      setenv("TAVREL_CFAPI_TRACE", c.value, 1);
    } else {
      unsetenv("TAVREL_CFAPI_FETCH_TRACE");
      unsetenv("TAVREL_CFAPI_TRACE");
    }
    EXPECT_EQ(FetchTraceSwitchFromEnvironment(), c.on);
    EXPECT_EQ(TraceSwitchFromEnvironment(), c.value != nullptr);
  }
  unsetenv("TAVREL_CFAPI_FETCH_TRACE");
  unsetenv("TAVREL_CFAPI_TRACE");
}

// ---- the built helper on a mounted root ----

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The scripted daemon: the helper's standard input and every line of its
// standard output, read on a thread of its own.
class DaemonPeer {
 public:
  using Handler = std::function<void(const std::string& line)>;

  ~DaemonPeer() { Stop(); }

  // With a trace file, the trace switch is on (set, even empty) and the
  // helper's standard error goes to that file.
  void Start(const std::string& root, const std::filesystem::path& run_dir, bool fetch_trace,
             const std::filesystem::path& trace_file = {}) {
    base::ProcessSpec spec;
    spec.program = TAVREL_CFAPI_BIN;
    spec.args = {"connect", "--root", root};
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view v = *e;
      if (StartsWith(std::string(v), "XDG_RUNTIME_DIR=") || StartsWith(std::string(v), "TAVREL_CFAPI_")) continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + run_dir.string());
    if (fetch_trace) env.push_back("TAVREL_CFAPI_FETCH_TRACE=1");
    base::UniqueFd trace;
    if (!trace_file.empty()) {
      env.push_back("TAVREL_CFAPI_TRACE=");
      trace.Reset(open(trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(trace);
    }
    spec.env = env;
    auto child = base::Child::Start(spec, {base::Stdio::Pipe(), base::Stdio::Pipe(),
                                           trace ? base::Stdio::Fd(trace.get()) : base::Stdio::Inherit()});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // Answers lines as they come (on the reader's thread).
  void OnLine(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  void Send(std::string_view bytes) {
    std::lock_guard lock(in_mu_);
    if (!child_ || !child_->stdin_pipe()) return;
    EXPECT_TRUE(base::WriteToPipe(child_->stdin_pipe().get(), bytes).has_value());
  }

  void CloseInput() {
    std::lock_guard lock(in_mu_);
    if (child_) child_->stdin_pipe().Reset();
  }

  // The first line from index from on that pred accepts, waiting at most limit.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines_.size(); i++) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    if (!found) {
      for (size_t i = from; i < lines_.size(); i++) {
        if (pred(lines_[i])) found = lines_[i];
      }
    }
    return found;
  }
  std::optional<std::string> WaitPrefix(std::string_view prefix, std::chrono::milliseconds limit = 10s) {
    return WaitLine([&](const std::string& l) { return StartsWith(l, prefix); }, limit);
  }
  bool WaitCount(std::string_view prefix, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(prefix) >= n || eof_; }) && CountLocked(prefix) >= n;
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Waits for the answer document; lines before it may only be requests of
  // callbacks served from the moment the root is connected.
  void WaitConnected() {
    auto doc = WaitPrefix("{", 20s);
    ASSERT_TRUE(doc) << "no answer document";
    ASSERT_EQ(*doc, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":true,\"detail\":\"connected\"}");
    for (const auto& l : Lines()) {
      if (l == *doc) break;
      EXPECT_TRUE(StartsWith(l, "fetch\t") || StartsWith(l, "fetch-timing\t")) << l;
    }
  }

  // Waits until the helper's standard output ended (every line is read).
  bool WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return eof_; });
  }

  // Waits for the fetch-timing record of a phase of one request.
  bool WaitTiming(const std::string& id, std::string_view phase, std::chrono::milliseconds limit = 10s) {
    const std::string key = "\"phase\":\"" + std::string(phase) + "\",\"id\":" + id + ",";
    return WaitLine([&](const std::string& l) { return l.find(key) != std::string::npos; }, limit).has_value();
  }

  pid_t Pid() const { return child_ ? child_->pid() : 0; }

  std::optional<base::ExitStatus> WaitExit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto st = child_->Wait(ctx);
    cancel();
    if (!st) return std::nullopt;
    return *st;
  }

  void Stop() {
    if (!child_) return;
    CloseInput();
    if (!WaitExit(30s)) ADD_FAILURE() << "the helper did not end after its input";
    if (reader_.joinable()) reader_.join();
    child_.reset();
  }

 private:
  size_t CountLocked(std::string_view prefix) const {
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return StartsWith(l, prefix); }));
  }

  void ReadLoop() {
    const int fd = child_->stdout_pipe().get();
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        Handler h;
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          h = handler_;
          cv_.notify_all();
        }
        if (h) h(line);
      }
    }
    std::lock_guard lock(mu_);
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    cv_.notify_all();
  }

  std::optional<base::Child> child_;
  std::thread reader_;
  std::mutex in_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  Handler handler_;
};

// The fetch-timing records of one request, in order, as "phase:hr".
std::vector<std::string> TimingsOf(const std::vector<std::string>& lines, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!StartsWith(l, "fetch-timing\t") || l.find(",\"id\":" + id + ",") == std::string::npos) continue;
    const size_t p = l.find("\"phase\":\"") + 9;
    const size_t h = l.find("\"hr\":") + 5;
    out.push_back(l.substr(p, l.find('"', p) - p) + ":" + l.substr(h, l.find('}', h) - h));
  }
  return out;
}

class ConnectSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = cf::testing::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* d : {"root", "outside", "staged", "run"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    root_ = (dir_ / "root").string();
    socket_ = dir_ / "run" / "tavrel" / "cloudfs.sock";
    StartService();
    platform_ = std::make_unique<cf::Platform>(socket_);
    HRESULT hr = platform_->RegisterSyncRoot(root_, {"srv\x1frepo", "Tavrel", "1"});
    if (hr == cf::HresultFromErrno(EPERM)) GTEST_SKIP() << "mounting is refused (EPERM)";
    ASSERT_EQ(hr, cf::kS_OK);
  }

  void TearDown() override {
    peer_.Stop();
    platform_.reset();
    StopService();
    if (!root_.empty()) base::IgnoreError(cloudfs::ClearStaleMounts(root_), "the folder goes with the test");
  }

  void StartService() {
    // A decision the helper leaves unanswered for 10 seconds still reaches
    // the program that asked; a read that meets no provider any more (the
    // kernel tries a failed read once more) fails soon.
    ASSERT_THAT(
        service_.Start(TAVREL_CLOUDFS_BIN, dir_ / "state", socket_,
                       {"--fetch-timeout-ms", "60000", "--ask-timeout-ms", "30000", "--provider-wait-ms", "2000"}),
        tavrel::testing::IsOk());
  }

  void StopService() { service_.Stop(); }

  // The identity is stored as the helper stores it (UTF-16LE with its
  // terminator).
  void MakePlaceholder(const std::string& name, const std::string& identity, int64_t size, bool directory = false) {
    MakeStoredPlaceholder(name, IdentityBytes(identity), size, directory);
  }
  void MakeStoredPlaceholder(const std::string& name, const std::string& stored, int64_t size, bool directory = false) {
    std::vector<cf::PlaceholderCreateInfo> items(1);
    items[0].relative_name = name;
    items[0].identity = stored;
    items[0].size = size;
    items[0].mode = directory ? 0755 : 0644;
    items[0].directory = directory;
    ASSERT_EQ(platform_->CreatePlaceholders(root_, items), cf::kS_OK) << name;
  }

  std::string Staged(const std::string& name, std::string_view bytes) {
    tavrel::testing::WriteFile(dir_ / "staged" / name, bytes);
    return (dir_ / "staged" / name).string();
  }

  bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  tavrel::testing::TempDir dir_;
  std::string root_;
  std::filesystem::path socket_;
  cf::testing::ServiceProcess service_;
  std::unique_ptr<cf::Platform> platform_;
  DaemonPeer peer_;
};

TEST_F(ConnectSessionTest, ACatIsServedFromTheStagedFileAndReportedFetched) {
  const std::string id = "tavrel.remote/v1:3:11:a.txt";
  MakePlaceholder("a.txt", id, 11);
  const std::string staged = Staged("a", "hello world");
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/true);
  peer_.WaitConnected();
  auto ready = peer_.WaitPrefix("fetch-timing\t");
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find("\"phase\":\"ready\",\"id\":0,"), std::string::npos) << *ready;

  cf::SyncRootInfo info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), cf::kS_OK);
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.provider_status, cf::kCfProviderStatusIdle);

  std::optional<tavrel::testing::ToolRun> cat;
  std::thread reader([&] { cat = RunTool({"/bin/cat", root_ + "/a.txt"}); });
  auto fetch = peer_.WaitPrefix("fetch\t");
  if (fetch) {
    const auto f = Fields(*fetch);
    ASSERT_EQ(f.size(), 6u) << *fetch;
    EXPECT_EQ(f[2], "0");
    EXPECT_EQ(f[3], "11");
    EXPECT_EQ(f[4], id);
    EXPECT_EQ(f[5], std::filesystem::canonical("/bin/cat").string());
    peer_.Send("ok\t" + f[1] + "\t" + staged + "\n");
  }
  reader.join();
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->exit.Success()) << cat->exit.ToString();
  EXPECT_EQ(cat->out, "hello world");
  const std::string fid = Fields(*fetch)[1];
  EXPECT_TRUE(peer_.WaitPrefix("fetched\t" + fid + "\t" + id));
  EXPECT_TRUE(peer_.WaitTiming(fid, "fetch_end"));
  EXPECT_EQ(TimingsOf(peer_.Lines(), fid), (std::vector<std::string>{"request:0", "daemon_answer:0", "transfer_begin:0",
                                                                     "transfer_end:0", "fetch_end:0"}));
  // The staged file is the daemon's: it stays.
  EXPECT_TRUE(Exists(staged));

  peer_.CloseInput();
  auto st = peer_.WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->ToString();
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), cf::kS_OK);
  EXPECT_FALSE(info.connected);
}

TEST_F(ConnectSessionTest, FailedFetchesFailTheRangeAndWriteNoFetchedLine) {
  MakePlaceholder("short.bin", "tavrel.remote/v1:1:20:short.bin", 20);
  MakePlaceholder("refused.bin", "tavrel.remote/v1:1:5:refused.bin", 5);
  MakeStoredPlaceholder("noid.bin", "", 5);
  MakeStoredPlaceholder("onebyte.bin", "x", 5);
  MakePlaceholder("lf.bin", "tavrel.remote/v1:1:5:a\nb", 5);
  const std::string staged = Staged("short", "0123456789");  // 10 bytes of the 20
  peer_.OnLine([&](const std::string& line) {
    if (!StartsWith(line, "fetch\t")) return;
    const auto f = Fields(line);
    if (f[4].find("short.bin") != std::string::npos) peer_.Send("ok\t" + f[1] + "\t" + staged + "\n");
    if (f[4].find("refused.bin") != std::string::npos) peer_.Send("err\t" + f[1] + "\tnot here\n");
  });
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/true, dir_ / "trace");
  peer_.WaitConnected();

  tavrel::testing::ToolRun r = RunTool({"/bin/cat", root_ + "/short.bin"});
  EXPECT_FALSE(r.exit.Success());
  auto fetch = peer_.WaitPrefix("fetch\t");
  ASSERT_TRUE(fetch);
  const std::string fid = Fields(*fetch)[1];
  EXPECT_TRUE(peer_.WaitTiming(fid, "fetch_end"));
  // ERROR_HANDLE_EOF as an HRESULT, 0x80070026.
  EXPECT_EQ(TimingsOf(peer_.Lines(), fid),
            (std::vector<std::string>{"request:0", "daemon_answer:0", "transfer_begin:0", "transfer_end:2147942438",
                                      "fetch_end:2147942438"}));

  r = RunTool({"/bin/cat", root_ + "/refused.bin"});
  EXPECT_FALSE(r.exit.Success());
  auto refused = peer_.WaitLine(
      [](const std::string& l) { return StartsWith(l, "fetch\t") && l.find("refused.bin") != l.npos; }, 10s);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(peer_.WaitTiming(Fields(*refused)[1], "fetch_end"));
  EXPECT_EQ(TimingsOf(peer_.Lines(), Fields(*refused)[1]),
            (std::vector<std::string>{"request:0", "daemon_answer:2147500037", "fetch_end:2147500037"}));

  // Without an identity, or with one of one byte, nothing is asked.
  const size_t fetches = peer_.Count("fetch\t");
  for (const char* name : {"noid.bin", "onebyte.bin", "lf.bin"}) {
    r = RunTool({"/bin/cat", root_ + "/" + name});
    EXPECT_FALSE(r.exit.Success()) << name;
    EXPECT_LT(r.took, 5000ms) << name;
  }
  EXPECT_TRUE(peer_.WaitCount(
      "fetch-timing\t{\"schema\":\"tavrel.cfapi-fetch-native/v1\",\"phase\":\"request_invalid\"", 2, 5s));
  EXPECT_TRUE(peer_.WaitLine(
      [](const std::string& l) {
        return l.find("\"phase\":\"request_invalid\"") != l.npos && l.find("\"hr\":2147942487}") != l.npos;
      },
      5s));
  EXPECT_EQ(peer_.Count("fetch\t"), fetches);
  EXPECT_EQ(peer_.Count("fetched\t"), 0u);
  // The trace on standard error: the chunk that came, then the failed range.
  peer_.Stop();
  const std::string trace = tavrel::testing::ReadFile(dir_ / "trace");
  EXPECT_NE(trace.find("fetch chunk hr=0x00000000\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("fetch failed hr=0x00000000\n"), std::string::npos) << trace;
}

// A file of size bytes that differ from piece to piece, and the file the
// scripted daemon's server read is writing.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>('a' + (i / 7 + i % 13) % 26);
  return out;
}

class Landing {
 public:
  explicit Landing(const std::filesystem::path& path) : path_(path) {
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  bool Append(std::string_view bytes) { return fd_ && static_cast<bool>(base::WriteAll(fd_.get(), bytes, path_)); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

constexpr int64_t kPiece = 1 << 20;

// Twelve whole pieces and a tail: the helper passes on every whole piece the
// server read has written, and the range's last only with the answer. The
// reader of the middle stays far from the last piece: reads run in the
// reader's own context, read-ahead included, and a read-ahead that reached
// the last piece would wait for the answer too.
TEST_F(ConnectSessionTest, PiecesLandedBeforeTheAnswerReachTheReaderAndAFailedProofLeavesThePlaceholderPartial) {
  const std::string content = Pattern(12 * kPiece + 100);
  const std::string id = "tavrel.remote/v1:2:" + std::to_string(content.size()) + ":big.bin";
  MakePlaceholder("big.bin", id, static_cast<int64_t>(content.size()));
  Landing landing(dir_ / "staged" / "big.part");
  ASSERT_TRUE(landing.Append(content.substr(0, kPiece + 5)));
  // A reader that lets go ends its fetch, and the next read starts
  // another: each is told where the server read lands.
  std::mutex mu;
  std::vector<std::string> asked;
  peer_.OnLine([&](const std::string& line) {
    if (!StartsWith(line, "fetch\t")) return;
    {
      std::lock_guard lock(mu);
      asked.push_back(Fields(line)[1]);
    }
    peer_.Send("staging\t" + Fields(line)[1] + "\t" + landing.path() + "\n");
  });
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/true, dir_ / "trace");
  // What the helper wrote and traced: which fetches it served and which
  // pieces went, when a read never ends.
  auto sides = [&] {
    std::string all;
    for (auto& l : peer_.Lines()) all += l + "\n";
    return all + "--- trace\n" + tavrel::testing::ReadFile(dir_ / "trace");
  };
  peer_.WaitConnected();
  const std::string file = root_ + "/big.bin";

  // No answer has come: the first bytes are there all the same.
  tavrel::testing::ToolRun head = RunTool({"/usr/bin/head", "-c", "10", file}, nullptr, 60s);
  ASSERT_TRUE(head.exit.Success()) << head.exit.ToString();
  EXPECT_EQ(head.out, content.substr(0, 10));
  ASSERT_TRUE(peer_.WaitPrefix("fetch\t"));

  // The whole file landed; what a reader gets short of the last piece
  // comes without an answer, and the placeholder is not whole.
  std::optional<tavrel::testing::ToolRun> rest;
  // Joined on every way out, a failed assertion's too.
  std::jthread reader([&] { rest = RunTool({"/bin/cat", file}, nullptr, 60s); });
  ASSERT_TRUE(landing.Append(content.substr(kPiece + 5)));
  tavrel::testing::ToolRun middle =
      RunTool({"/bin/dd", "if=" + file, "bs=1048576", "skip=2", "count=1", "status=none"}, nullptr, 60s);
  ASSERT_TRUE(middle.exit.Success()) << middle.exit.ToString() << sides();
  EXPECT_TRUE(middle.out == content.substr(2 * kPiece, kPiece));
  cf::PlaceholderInfo before;
  ASSERT_EQ(platform_->GetPlaceholderInfo(file, &before), cf::kS_OK);
  EXPECT_EQ(before.state, "partial");
  EXPECT_LT(before.on_disk_data_size, static_cast<int64_t>(content.size()));

  // The whole file's proof failed: the reader of the rest gets an error,
  // never the rest, and the placeholder stays partial. The read the kernel
  // tries once more meets the same failure.
  peer_.OnLine([&](const std::string& line) {
    if (StartsWith(line, "fetch\t")) peer_.Send("err\t" + Fields(line)[1] + "\tproof failed\n");
  });
  {
    std::lock_guard lock(mu);
    for (const std::string& fid : asked)
      peer_.Send("err\t" + fid + "\tdownload size differs from confirmed metadata\n");
  }
  reader.join();
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->exit.Success());
  EXPECT_LT(rest->out.size(), content.size());
  EXPECT_EQ(peer_.Count("fetched\t"), 0u);
  cf::PlaceholderInfo after;
  ASSERT_EQ(platform_->GetPlaceholderInfo(file, &after), cf::kS_OK);
  EXPECT_NE(after.state, "full");

  // A later open fetches again and gets the file's bytes.
  const std::string staged = Staged("big", content);
  peer_.OnLine([&](const std::string& line) {
    if (StartsWith(line, "fetch\t")) peer_.Send("ok\t" + Fields(line)[1] + "\t" + staged + "\n");
  });
  tavrel::testing::ToolRun whole = RunTool({"/bin/cat", file}, nullptr, 60s);
  ASSERT_TRUE(whole.exit.Success()) << whole.exit.ToString();
  EXPECT_TRUE(whole.out == content);
  EXPECT_TRUE(peer_.WaitPrefix("fetched\t"));
}

// What a helper killed, or a daemon gone (its end of the input closed), in
// the middle of a read whose pieces flow leaves: a placeholder that is not
// whole, which the next session fills with the file's bytes.
TEST_F(ConnectSessionTest, AHelperKilledOrADaemonGoneWhilePiecesFlowLeavesAPlaceholderTheNextSessionFills) {
  const std::string content = Pattern(3 * kPiece + 10);
  const std::string id = "tavrel.remote/v1:2:" + std::to_string(content.size()) + ":k.bin";
  MakePlaceholder("k.bin", id, static_cast<int64_t>(content.size()));
  const std::string file = root_ + "/k.bin";
  const std::string staged = Staged("k", content);
  for (const bool kill_helper : {true, false}) {
    SCOPED_TRACE(kill_helper ? "the helper killed" : "the daemon gone");
    Landing landing(dir_ / "staged" / (kill_helper ? "k1.part" : "k2.part"));
    ASSERT_TRUE(landing.Append(content.substr(0, 2 * kPiece)));
    {
      DaemonPeer peer;
      peer.OnLine([&](const std::string& line) {
        if (StartsWith(line, "fetch\t")) peer.Send("staging\t" + Fields(line)[1] + "\t" + landing.path() + "\n");
      });
      peer.Start(root_, dir_ / "run", /*fetch_trace=*/false);
      peer.WaitConnected();
      // The first pieces are flowing: a reader has its first bytes.
      std::optional<tavrel::testing::ToolRun> cat;
      std::thread reader([&] { cat = RunTool({"/bin/cat", file}, nullptr, 60s); });
      tavrel::testing::ToolRun head = RunTool({"/usr/bin/head", "-c", "10", file}, nullptr, 60s);
      EXPECT_EQ(head.out, content.substr(0, 10));
      if (kill_helper) {
        ASSERT_EQ(::kill(peer.Pid(), SIGKILL), 0);
      } else {
        peer.CloseInput();
      }
      auto st = peer.WaitExit(30s);
      reader.join();
      ASSERT_TRUE(st);
      ASSERT_TRUE(cat);
      EXPECT_FALSE(cat->exit.Success());
      EXPECT_FALSE(cat->out == content);
      EXPECT_EQ(peer.Count("fetched\t"), 0u);
    }
    cf::PlaceholderInfo left;
    ASSERT_EQ(platform_->GetPlaceholderInfo(file, &left), cf::kS_OK);
    EXPECT_TRUE(left.state == "partial" || left.state == "empty") << left.state;
    EXPECT_EQ(left.identity, IdentityBytes(id));
  }
  DaemonPeer next;
  next.OnLine([&](const std::string& line) {
    if (StartsWith(line, "fetch\t")) next.Send("ok\t" + Fields(line)[1] + "\t" + staged + "\n");
  });
  next.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  next.WaitConnected();
  tavrel::testing::ToolRun whole = RunTool({"/bin/cat", file}, nullptr, 60s);
  ASSERT_TRUE(whole.exit.Success()) << whole.exit.ToString();
  EXPECT_TRUE(whole.out == content);
  EXPECT_TRUE(next.WaitPrefix("fetched\t"));
}

TEST_F(ConnectSessionTest, The65thConcurrentFetchIsRefusedAtOnce) {
  for (int i = 0; i <= 64; i++) {
    const std::string name = "p" + std::to_string(i);
    MakePlaceholder(name, "tavrel.remote/v1:1:1:" + name, 1);
  }
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/true);
  peer_.WaitConnected();
  std::vector<base::Child> readers;
  for (int i = 0; i < 64; i++) {
    base::ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.args = {root_ + "/p" + std::to_string(i)};
    auto c = base::Child::Start(spec, {base::Stdio::Null(), base::Stdio::Null(), base::Stdio::Null()});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    readers.push_back(std::move(*c));
  }
  const bool all_asked = peer_.WaitCount("fetch\t", 64, 60s);
  if (all_asked) {
    tavrel::testing::ToolRun r = RunTool({"/bin/cat", root_ + "/p64"}, nullptr, 30s);
    EXPECT_FALSE(r.exit.Success());
    EXPECT_LT(r.took, 5000ms);
    EXPECT_TRUE(
        peer_.WaitLine([](const std::string& l) { return l.find("\"phase\":\"capacity_refused\"") != l.npos; }, 5s));
    for (const auto& l : peer_.Lines()) {
      EXPECT_FALSE(StartsWith(l, "fetch\t") && l.find(":p64\t") != l.npos) << l;
    }
  }
  // Refuse everything from here on, the 64 waiting first.
  peer_.OnLine([&](const std::string& line) {
    if (StartsWith(line, "fetch\t")) peer_.Send("err\t" + Fields(line)[1] + "\tx\n");
  });
  for (const auto& l : peer_.Lines()) {
    if (StartsWith(l, "fetch\t")) peer_.Send("err\t" + Fields(l)[1] + "\tx\n");
  }
  for (auto& c : readers) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto st = c.Wait(ctx);
    cancel();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->Success());
  }
  ASSERT_TRUE(all_asked) << peer_.Count("fetch\t") << " fetch lines";
}

TEST_F(ConnectSessionTest, ADeleteIsDeniedAfterTenSecondsAndALateAllowIsIgnored) {
  const std::string id = "tavrel.remote/v1:2:0:keep.txt";
  MakePlaceholder("keep.txt", id, 0);
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();
  std::optional<tavrel::testing::ToolRun> rm;
  std::thread remover([&] { rm = RunTool({"/bin/rm", root_ + "/keep.txt"}); });
  auto request = peer_.WaitPrefix("delete-request\t");
  remover.join();
  ASSERT_TRUE(request);
  ASSERT_TRUE(rm);
  EXPECT_FALSE(rm->exit.Success());
  EXPECT_GE(rm->took, 9500ms);
  EXPECT_LT(rm->took, 25000ms);
  EXPECT_TRUE(Exists(root_ + "/keep.txt"));

  const auto f = Fields(*request);
  ASSERT_EQ(f.size(), 10u) << *request;
  struct stat root_st, item_st;
  ASSERT_EQ(stat(root_.c_str(), &root_st), 0);
  ASSERT_EQ(stat((root_ + "/keep.txt").c_str(), &item_st), 0);
  EXPECT_NE(f[2], "0");  // the volume serial
  EXPECT_EQ(f[3], std::to_string(root_st.st_ino));
  EXPECT_EQ(f[4], std::to_string(item_st.st_ino));
  EXPECT_NE(f[5], "0");  // the request key
  EXPECT_EQ(f[6], "0");
  EXPECT_EQ(f[7], id);
  EXPECT_EQ(f[8], root_ + "/keep.txt");
  EXPECT_NE(f[9], "0");
  EXPECT_TRUE(peer_.WaitPrefix("delete-acked\t" + f[1] + "\t0x00000000"));

  peer_.Send("delete-allow\t" + f[1] + "\t1\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Exists(root_ + "/keep.txt"));
  EXPECT_EQ(peer_.Count("delete-complete\t"), 0u);
}

TEST_F(ConnectSessionTest, DeletesAllowedByTheDaemonByTheLocalMarkerAndFoldersNeverAsked) {
  MakePlaceholder("go.txt", "tavrel.remote/v1:2:0:go.txt", 0);
  MakePlaceholder("local.txt", "tavrel.local/v1", 0);
  MakePlaceholder("dir", "tavrel.remote/v1:2:0:dir", 0, /*directory=*/true);
  MakePlaceholder("lf.txt", "tavrel.remote/v1:2:0:a\nb", 0);
  peer_.OnLine([&](const std::string& line) {
    if (!StartsWith(line, "delete-request\t")) return;
    const std::string id = Fields(line)[1];
    // A value other than "1" is ignored; of the rest the first counts.
    peer_.Send("delete-deny\t" + id + "\tyes\ndelete-allow\t" + id + "\t1\ndelete-deny\t" + id + "\t1\n");
  });
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false, dir_ / "trace");
  peer_.WaitConnected();

  tavrel::testing::ToolRun r = RunTool({"/bin/rm", root_ + "/go.txt"}, nullptr, 30s);
  EXPECT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_FALSE(Exists(root_ + "/go.txt"));
  auto request = peer_.WaitPrefix("delete-request\t");
  ASSERT_TRUE(request);
  const std::string id = Fields(*request)[1];
  EXPECT_TRUE(peer_.WaitPrefix("delete-acked\t" + id + "\t0x00000000"));
  auto done = peer_.WaitLine(
      [](const std::string& l) { return StartsWith(l, "delete-complete\t") && l.find("/go.txt\t") != l.npos; }, 10s);
  ASSERT_TRUE(done);
  const auto f = Fields(*done);
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[7], "tavrel.remote/v1:2:0:go.txt");
  EXPECT_EQ(f[8], root_ + "/go.txt");

  r = RunTool({"/bin/rm", root_ + "/local.txt"}, nullptr, 30s);
  EXPECT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_FALSE(Exists(root_ + "/local.txt"));
  EXPECT_TRUE(peer_.WaitLine(
      [](const std::string& l) { return StartsWith(l, "delete-complete\t0\t") && l.find("/local.txt\t") != l.npos; },
      10s));

  r = RunTool({"/bin/rmdir", root_ + "/dir"}, nullptr, 30s);
  EXPECT_FALSE(r.exit.Success());
  EXPECT_LT(r.took, 5000ms);
  EXPECT_TRUE(Exists(root_ + "/dir"));

  // An identity with a line feed is never written: the delete is denied
  // at once, and only its acknowledgement is reported.
  r = RunTool({"/bin/rm", root_ + "/lf.txt"}, nullptr, 30s);
  EXPECT_FALSE(r.exit.Success());
  EXPECT_LT(r.took, 5000ms);
  EXPECT_TRUE(Exists(root_ + "/lf.txt"));
  EXPECT_TRUE(peer_.WaitCount("delete-acked\t", 2, 5s));

  EXPECT_EQ(peer_.Count("delete-request\t"), 1u);
  EXPECT_EQ(peer_.Count("delete-acked\t"), 2u);
  peer_.Stop();
  const std::string trace = tavrel::testing::ReadFile(dir_ / "trace");
  EXPECT_NE(trace.find("delete acknowledgement hr=0x00000000\n"), std::string::npos) << trace;
}

TEST_F(ConnectSessionTest, AFolderRenameInsideTheRootIsAskedAndOtherMovesAreRefusedWithoutALine) {
  const std::string dir_id = "tavrel.remote/v1:2:0:dir";
  MakePlaceholder("dir", dir_id, 0, /*directory=*/true);
  MakePlaceholder("kept", "tavrel.remote/v1:2:0:kept", 0, /*directory=*/true);
  MakePlaceholder("f.txt", "tavrel.remote/v1:2:0:f.txt", 0);
  peer_.OnLine([&](const std::string& line) {
    if (!StartsWith(line, "rename-request\t")) return;
    const auto f = Fields(line);
    const bool allow = f[8] == root_ + "/dir";
    peer_.Send(std::string(allow ? "rename-allow\t" : "rename-deny\t") + f[1] + "\t1\n");
  });
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();

  tavrel::testing::ToolRun r = RunTool({"/bin/mv", root_ + "/dir", root_ + "/moved"}, nullptr, 30s);
  EXPECT_TRUE(r.exit.Success()) << r.exit.ToString();
  EXPECT_TRUE(Exists(root_ + "/moved"));
  auto request = peer_.WaitPrefix("rename-request\t");
  ASSERT_TRUE(request);
  auto f = Fields(*request);
  ASSERT_EQ(f.size(), 11u) << *request;
  EXPECT_EQ(f[6], "7");
  EXPECT_EQ(f[7], dir_id);
  EXPECT_EQ(f[8], root_ + "/dir");
  EXPECT_EQ(f[10], root_ + "/moved");
  EXPECT_TRUE(peer_.WaitPrefix("rename-acked\t" + f[1] + "\t0x00000000"));
  auto done = peer_.WaitPrefix("rename-complete\t");
  ASSERT_TRUE(done);
  f = Fields(*done);
  ASSERT_EQ(f.size(), 11u) << *done;
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[7], dir_id);
  EXPECT_EQ(f[8], root_ + "/dir");
  EXPECT_EQ(f[10], root_ + "/moved");

  // The daemon refuses: the folder stays, and the acknowledgement says so.
  r = RunTool({"/bin/mv", root_ + "/kept", root_ + "/kept2"}, nullptr, 30s);
  EXPECT_FALSE(r.exit.Success());
  EXPECT_TRUE(Exists(root_ + "/kept"));
  auto denied = peer_.WaitLine(
      [&](const std::string& l) { return StartsWith(l, "rename-request\t") && l.find("/kept\t") != l.npos; }, 10s);
  ASSERT_TRUE(denied);
  EXPECT_TRUE(peer_.WaitPrefix("rename-acked\t" + Fields(*denied)[1] + "\t0x80070005"));

  const size_t asked = peer_.Count("rename-request\t");
  EXPECT_EQ(asked, 2u);
  // A file rename is never asked about.
  r = RunTool({"/bin/mv", root_ + "/f.txt", root_ + "/g.txt"}, nullptr, 30s);
  EXPECT_FALSE(r.exit.Success());
  EXPECT_LT(r.took, 5000ms);
  EXPECT_TRUE(Exists(root_ + "/f.txt"));
  // Out of the root the move is a copy and a removal of the folder, which
  // is refused without a line.
  r = RunTool({"/bin/mv", root_ + "/moved", (dir_ / "outside").string() + "/"}, nullptr, 30s);
  EXPECT_FALSE(r.exit.Success());
  EXPECT_LT(r.took, 5000ms);
  EXPECT_TRUE(Exists(root_ + "/moved"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer_.Count("rename-request\t"), asked);
  EXPECT_EQ(peer_.Count("delete-request\t"), 0u);
}

// While a delete waits for its answer the kernel holds the item's folder,
// and a command that looks up another item of that folder waits for it
// (so does every command after it, which waits for the state-sets under
// way). The daemon's answer, sent after those commands, still ends the
// delete: the file goes, and the commands are replied to after it.
TEST_F(ConnectSessionTest, AnAnswerSentAfterCommandsWaitingOnTheDeletesFolderStillEndsTheDelete) {
  MakePlaceholder("sub", "tavrel.remote/v1:2:0:sub", 0, /*directory=*/true);
  std::vector<cf::PlaceholderCreateInfo> items(2);
  for (size_t i = 0; i < items.size(); i++) {
    const std::string name = i == 0 ? "x.txt" : "y.txt";
    items[i].relative_name = name;
    items[i].identity = IdentityBytes("tavrel.remote/v1:2:0:sub/" + name);
    items[i].mode = 0644;
  }
  // Made through the platform, so the kernel has never looked y.txt up.
  ASSERT_EQ(platform_->CreatePlaceholders(root_ + "/sub", items), cf::kS_OK);
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();
  std::optional<tavrel::testing::ToolRun> rm;
  std::thread remover([&] { rm = RunTool({"/bin/rm", root_ + "/sub/x.txt"}, nullptr, 60s); });
  auto request = peer_.WaitPrefix("delete-request\t", 30s);
  if (!request) {
    remover.join();
    FAIL() << "no delete request";
  }
  const std::string id = Fields(*request)[1];
  peer_.Send("state-set\ts1\tsub/y.txt\t5\t1\nrevert\tr1\t" + root_ + "/elsewhere\ndelete-allow\t" + id + "\t1\n");
  remover.join();
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->exit.Success()) << rm->exit.ToString();
  EXPECT_FALSE(Exists(root_ + "/sub/x.txt"));
  EXPECT_TRUE(peer_.WaitPrefix("delete-acked\t" + id + "\t0x00000000"));
  EXPECT_TRUE(peer_.WaitPrefix("state-set\ts1\t", 30s));
  EXPECT_TRUE(peer_.WaitPrefix("reverted\tr1\t", 30s));
}

TEST_F(ConnectSessionTest, CommandsAreRepliedInOrderAndABadDirectorySetEndsTheSession) {
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();
  peer_.Send(
      "tree-set\t\tdocs/a\tf\t0\told\tnew\t0\n"
      "\n"
      "word\r\n"
      "tree-set\tt2\tdocs/a\tf\t0\told\tnew\t0\textra\n"
      "state-set\t\tdocs/a\t5\t1\r\n"
      "revert\t\t" +
      root_ +
      "/a\n"
      // The body is read before the reply, so its lines are neither
      // commands nor answers.
      "directory-set\td1\t.\t5\tid\t2\t2\n"
      "tree-set\tinside\tp\tf\t0\ta\tb\t0\n"
      "ok\t1\t/x\n"
      "tree-move\tlast\ta\tb\t1:2\n");
  ASSERT_TRUE(peer_.WaitPrefix("tree-moved\tlast\t"));
  std::vector<std::string> replies;
  for (const auto& l : peer_.Lines()) {
    if (!StartsWith(l, "{") && !StartsWith(l, "fetch")) replies.push_back(l);
  }
  // Malformed lines are refused here; the others reach the commands, whose
  // answers are theirs (none of these items exists).
  ASSERT_EQ(replies.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"tree-set\t\t", "0x80070057"}, {"tree-set\tt2\t", "0x80070057"},      {"state-set\t\t", ""},
      {"reverted\t\t", ""},           {"directory-set\td1\t", "0x80070057"}, {"tree-moved\tlast\t", ""}};
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(replies[i]);
    ASSERT_TRUE(StartsWith(replies[i], want[i].first));
    const std::string result = replies[i].substr(want[i].first.size());
    EXPECT_EQ(result.size(), 10u);
    if (!want[i].second.empty()) {
      EXPECT_EQ(result, want[i].second);
    } else {
      EXPECT_NE(result, "0x80070057");
    }
  }

  peer_.Send("directory-set\td2\t.\t5\tid\t1\t4097\n");
  auto st = peer_.WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(peer_.WaitEnd(10s));
  for (const auto& l : peer_.Lines()) EXPECT_FALSE(StartsWith(l, "directory-set\td2")) << l;
}

TEST_F(ConnectSessionTest, ADirectorySetBodyCutShortByTheEndOfInputEndsWithOne) {
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();
  peer_.Send("directory-set\td3\t.\t5\tid\t1\t2\na\t5\tid-a\nb\t6");
  peer_.CloseInput();
  auto st = peer_.WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(peer_.WaitEnd(10s));
  EXPECT_EQ(peer_.Count("directory-set\t"), 0u);
  cf::SyncRootInfo info;
  ASSERT_EQ(platform_->GetSyncRootInfoByPath(root_, &info), cf::kS_OK);
  EXPECT_FALSE(info.connected);
}

TEST_F(ConnectSessionTest, TheEndOfInputEndsWaitingCallbacksAndTheProcessWithZero) {
  MakePlaceholder("wait.bin", "tavrel.remote/v1:1:10:wait.bin", 10);
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/true);
  peer_.WaitConnected();
  std::optional<tavrel::testing::ToolRun> cat;
  std::thread reader([&] { cat = RunTool({"/bin/cat", root_ + "/wait.bin"}, nullptr, 60s); });
  auto fetch = peer_.WaitPrefix("fetch\t");
  // While it waits the callback tells the platform it is alive every second
  // and says so in the trace every fifth.
  std::optional<std::string> waiting;
  if (fetch) {
    waiting = peer_.WaitLine(
        [&](const std::string& l) {
          return l.find("\"phase\":\"waiting\",\"id\":" + Fields(*fetch)[1] + ",") != std::string::npos;
        },
        15s);
  }
  const auto closed = SteadyClock::now();
  peer_.CloseInput();
  auto st = peer_.WaitExit(30s);
  reader.join();
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(st);
  EXPECT_TRUE(peer_.WaitEnd(10s));
  EXPECT_TRUE(st->Success()) << st->ToString();
  // No answer can come any more: the fetch fails now, not in 20 minutes.
  EXPECT_LT(SteadyClock::now() - closed, 20s);
  ASSERT_TRUE(cat);
  EXPECT_FALSE(cat->exit.Success());
  ASSERT_TRUE(waiting);
  const size_t at = waiting->find("\"elapsed_ms\":") + 13;
  EXPECT_GE(std::stoll(waiting->substr(at)), 5000);
  const std::string fid = Fields(*fetch)[1];
  EXPECT_EQ(TimingsOf(peer_.Lines(), fid),
            (std::vector<std::string>{"request:0", "waiting:0", "daemon_answer:2147500037", "fetch_end:2147500037"}));
}

// A platform that dies takes the session with it: the helper says the
// root could not be disconnected and ends with 1, so that whoever runs it
// starts a new one, which the restarted platform serves.
TEST_F(ConnectSessionTest, AKilledPlatformEndsTheSessionWithTheDisconnectFailure) {
  const std::string id = "tavrel.remote/v1:4:5:k.txt";
  MakePlaceholder("k.txt", id, 5);
  peer_.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  peer_.WaitConnected();
  service_.Stop(/*kill=*/true);
  auto st = peer_.WaitExit(30s);
  ASSERT_TRUE(st) << "the helper stayed connected to a platform that is gone";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(peer_.WaitEnd(10s));
  const std::vector<std::string> lines = peer_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"disconnect_sync_root\",\"hresult\":\"" +
                HexResult(cf::HresultFromErrno(ENOTCONN)) + "\"}");

  StartService();
  DaemonPeer again;
  again.Start(root_, dir_ / "run", /*fetch_trace=*/false);
  again.WaitConnected();
  const std::string staged = Staged("k", "again");
  again.OnLine([&](const std::string& line) {
    if (StartsWith(line, "fetch\t")) again.Send("ok\t" + Fields(line)[1] + "\t" + staged + "\n");
  });
  auto cat = RunTool({"/bin/cat", root_ + "/k.txt"});
  EXPECT_TRUE(cat.exit.Success()) << cat.exit.ToString();
  EXPECT_EQ(cat.out, "again");
}

TEST_F(ConnectSessionTest, AConnectionThatFailsAnswersConnectSyncRoot) {
  peer_.Start((dir_ / "outside").string(), dir_ / "run", /*fetch_trace=*/false);
  auto st = peer_.WaitExit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(peer_.WaitEnd(10s));
  auto doc = peer_.WaitPrefix("{", 5s);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(StartsWith(
      *doc, "{\"schema\":\"tavrel.cfapi/v1\",\"ok\":false,\"error\":\"connect_sync_root\",\"hresult\":\"0x8"))
      << *doc;
  EXPECT_EQ(peer_.Lines().size(), 1u);
}

}  // namespace
}  // namespace tavrel::cfapi
