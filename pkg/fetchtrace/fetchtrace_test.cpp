// The capture against real files in temporary folders: the exact lines, the
// move to the next file and the end of the last one, the names a capture may
// take beside earlier ones, the folders it refuses, the digests in place of
// paths and identities, the drop count, and the checks of the helper's
// records. A fake clock times every record, so nothing sleeps.
#include "pkg/fetchtrace/fetchtrace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/client/budget.hpp"
#include "pkg/privatefile/privatefile.hpp"

namespace tavrel::fetchtrace {
namespace {

using tavrel::testing::SplitLines;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

// Checks the capture by its output: the FetchTraceTest cases start one in a temporary folder, feed
// it through emit or a session, let it end and compare the lines of its files. Start puts the
// trace on the fake clock_ and collects its warnings; End cancels and waits for done(), and files
// are read after that, as lines can still be queued before. Tests that set start hold the writer
// back to know what the queue contains, while those that fill whole files use EmitPaced to avoid
// drops. kT0 is the clock's first reading, 22:13:20 UTC.
const base::Clock::WallTime kT0{std::chrono::seconds(1'700'000'000)};

// A line that does not decode fails the test with its text and is left out of the result, so the
// rest of the file is still examined.
std::vector<json::Value> Records(const fs::path& file) {
  std::vector<json::Value> out;
  for (const std::string& line : SplitLines(tavrel::testing::ReadFile(file))) {
    auto v = json::Decode(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

// directory_iterator gives entries in no fixed order, so the names are sorted to let callers
// compare whole lists.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A valid helper record of the session's process, as the helper writes it.
std::string NativeLine(uint32_t pid, std::string_view phase = "request", int64_t id = 17,
                       std::string_view file_id = "00000000000000ab") {
  // at_ms lies 123 ms after kT0, which lets a test tell the helper's own time from the clock's.
  // The transfer key is in capitals and the request key in small letters, so both forms of hex
  // have to be accepted.
  return base::Sprintf(
      R"({"schema":"tavrel.cfapi-fetch-native/v1","phase":"%s","id":%d,"at_ms":1700000000123,"provider_pid":%d,)"
      R"("callback_tid":7,"requester_pid":99,"file_id":"%s","request_key":"00000000000000cd",)"
      R"("transfer_key":"00000000000000EF","flags":1,"offset":0,"length":10,"elapsed_ms":3,"hr":0})",
      phase, id, pid, file_id);
}

class FetchTraceTest : public ::testing::Test {
 protected:
  // Calling cancel is how a test ends its capture. The trace outlives that and can still be asked
  // for its counts and keys.
  struct Run {
    std::shared_ptr<anchorFetchTrace> trace;
    base::CancelFunc cancel;
  };

  Run Start(traceOptions o = {}) {
    // The trace takes its time from this context, so clock_ also times the lines the writer adds
    // itself, such as capture_end.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background(clock_));
    // An unset version becomes 9.8.7, the value that the chunk_begin lines are compared with.
    if (o.daemonVersion.empty()) o.daemonVersion = "9.8.7";
    auto trace = anchorFetchTrace::newAnchorFetchTrace(
        ctx, Folder(),
        [this](const base::Error& e) {
          // Warnings can arrive while the test's own thread is at work, so mu_ guards the list
          // here and in Warnings().
          std::lock_guard lock(mu_);
          warnings_.push_back(e.Message());
        },
        std::move(o));
    EXPECT_NE(trace, nullptr);
    return {trace, cancel};
  }

  // Ends the capture and waits (bounded only for a failure) for its writer.
  static bool End(const Run& run) {
    run.cancel();
    return Ended(*run.trace);
  }
  static bool Ended(anchorFetchTrace& trace) {
    // The limit runs on a context without clock_: the fake clock moves only when a test moves it,
    // so a timeout on it would never come and a stuck writer would hang the test.
    auto [limit, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto st = base::Wait(limit, {&trace.done()});
    cancel();
    return st.has_value();
  }
  // Emits without ever finding the queue full, as a paced producer would.
  static void EmitPaced(anchorFetchTrace& trace, fetchTraceRecord r) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Holding back until at most half the room is taken keeps emit from meeting a full queue. The
    // loop also ends once the capture has stopped, and after 60 s of real time, so a stalled
    // writer cannot hang the test.
    while (trace.pending() > kQueueRoom / 2 && !trace.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    trace.emit(std::move(r));
  }

  fs::path Folder() const { return dir_.path() / "state" / std::string(kTraceFolder); }
  fs::path File(int n) const { return Folder() / base::Sprintf("fetch-%02d.jsonl", n); }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  tavrel::testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(FetchTraceTest, RecordsAreWrittenInTheirExactForm) {
  traceOptions o;
  o.start = base::Signal();  // every record below is queued before the file opens
  // The options are moved into Start, so a copy of the signal is kept. Copies share their state:
  // the test of the full queue releases its writer by firing such a copy.
  const base::Signal start = o.start;
  Run run = Start(std::move(o));
  anchorFetchTrace& t = *run.trace;
  // Capitals and the closing slash do not count: the root has to equal the key of
  // "/home/u/anchor".
  auto s = t.connection("/Home/U/Anchor/", "repo-1");
  ASSERT_NE(s, nullptr);
  s->ProviderStarted(4242);
  auto ctx = s->request(
      base::Context::Background(clock_),
      {.id = "17", .offset = 0, .length = 10, .identity = "remote-identity-1", .process = "C:\\Windows\\explorer.exe"});
  // The span writes a begin record now and a second record when end is called. The 5 ms between
  // the two become elapsed_ns 5000000, and the records emitted after them bear 22:13:20.005Z.
  auto end = fetchTraceSpan(ctx, "materialize");
  clock_->Advance(5ms);
  end(base::Ok());
  // This record is timed by its own at_ms, so it shows 20.123Z among lines of 20.005Z. Lines stand
  // in queue order, which need not be the order of their times.
  s->native(NativeLine(4242));
  s->PipeWriteBegin("ok", "17");
  s->PipeWriteEnd("17", true);
  // Only a request record has come from the helper and no ready one, so the session ends with
  // native_not_observed_incomplete.
  s->SessionEnded();
  // A helper command of the request: its records come from the command
  // queue, which the writer drains after the other one.
  auto command = client::NativeTraceOperation(client::WithDemandRead(ctx), "cat");
  // Calling the returned function at once, with the clock standing still, gives a begin and an ok
  // record whose elapsed_ns is 0.
  client::NativeTraceSpan(command, "process", true)(base::Ok());
  // Turning the clock back shows which time a line bears: queued records keep the moment they were
  // emitted, 20.005Z, while capture_end takes the clock's reading when the capture ends,
  // 22:13:20Z.
  clock_->SetWall(kT0);
  // Ended before it began: the writer opens its file, then writes what the
  // queues hold, in their order.
  ASSERT_TRUE(End(run));
  EXPECT_FALSE(start.Fired());

  // Ids and keys change from capture to capture, so the expected lines are built from the trace's
  // own answers. Only their lengths are fixed: 16 characters for the capture, 32 for a session and
  // for a key.
  const std::string S = t.session(), C = s->id(), R = s->root(), K = t.key("remote-identity-1");
  ASSERT_EQ(S.size(), 16u);
  ASSERT_EQ(C.size(), 32u);
  EXPECT_EQ(R, t.key("/home/u/anchor"));
  EXPECT_EQ(K.size(), 32u);
  const std::string head = R"({"schema":"tavrel.cfapi-fetch-trace/v1","at":")";
  const std::string at0 = "2023-11-14T22:13:20Z", at5 = "2023-11-14T22:13:20.005Z";
  const std::string conn = R"(","connection":")" + C + R"(",)";
  const std::string req = R"(","connection":")" + C + R"(","token":")" + C + R"(:17","root_key":")" + R +
                          R"(","file_key":")" + K + R"(","program":"explorer.exe","provider_pid":4242,)";
  const std::vector<std::string> want = {
      head + at0 + R"(","session":")" + S +
          R"(","source":"capture","phase":"chunk_begin","outcome":"capture_requires_native_ready_and_no_gaps",)"
          R"("lost_total":0,"daemon_version":"9.8.7"})",
      head + at0 + R"(","session":")" + S + R"(","source":"daemon","phase":"connection_begin)" + conn +
          R"("root_key":")" + R + R"(","outcome":"native_not_yet_observed","lost_total":0})",
      head + at0 + R"(","session":")" + S + R"(","source":"daemon","phase":"connection_repo)" + conn +
          R"("root_key":")" + R + R"(","repo_id":"repo-1","lost_total":0})",
      head + at0 + R"(","session":")" + S + R"(","source":"daemon","phase":"provider_started)" + conn +
          R"("root_key":")" + R + R"(","provider_pid":4242,"lost_total":0})",
      head + at0 + R"(","session":")" + S + R"(","source":"daemon","phase":"request_received)" + req +
          R"("lost_total":0})",
      head + at0 + R"(","session":")" + S + R"(","source":"daemon","phase":"materialize)" + req +
          R"("outcome":"begin","lost_total":0})",
      head + at5 + R"(","session":")" + S + R"(","source":"daemon","phase":"materialize)" + req +
          R"("elapsed_ns":5000000,"outcome":"ok","lost_total":0})",
      head + "2023-11-14T22:13:20.123Z" + R"(","session":")" + S + R"(","source":"native","phase":"request)" + conn +
          R"("token":")" + C + R"(:17","root_key":")" + R + R"(","provider_pid":4242,"lost_total":0,"native":)" +
          NativeLine(4242) + "}",
      head + at5 + R"(","session":")" + S + R"(","source":"daemon","phase":"pipe_write_begin)" + conn + R"("token":")" +
          C + R"(:17","root_key":")" + R + R"(","provider_pid":4242,"outcome":"ok","lost_total":0})",
      head + at5 + R"(","session":")" + S + R"(","source":"daemon","phase":"pipe_write_end)" + conn + R"("token":")" +
          C + R"(:17","root_key":")" + R + R"(","provider_pid":4242,"outcome":"ok","lost_total":0})",
      head + at5 + R"(","session":")" + S + R"(","source":"daemon","phase":"connection_end)" + conn +
          R"("root_key":")" + R + R"(","provider_pid":4242,"outcome":"native_not_observed_incomplete","lost_total":0})",
  };
  const std::vector<std::string> got = SplitLines(tavrel::testing::ReadFile(File(0)));
  // The 11 lines above, two of the svn command and the closing capture_end make 14.
  ASSERT_EQ(got.size(), want.size() + 3);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  auto svn = json::Decode(got[want.size()]);
  ASSERT_TRUE(svn);
  // The command's number cannot be known beforehand and is read from its first line. Building both
  // expected lines from it also proves that begin and ok carry the same number.
  const std::string number = std::to_string((*svn)["command"]["command"].get<uint64_t>());
  for (const char* outcome : {"begin", "ok"}) {
    const std::string line = head + at5 + R"(","session":")" + S + R"(","source":"svn","phase":"process","token":")" +
                             C + R"(:17","outcome":")" + outcome + R"(","lost_total":0,"command":{"at":")" + at5 +
                             R"(","token":")" + C + R"(:17","command":)" + number +
                             R"(,"operation":"cat","phase":"process","remote":true,"elapsed_ns":0,"outcome":")" +
                             outcome + R"(","admission":"demand"}})";
    EXPECT_EQ(got[want.size() + (std::string_view(outcome) == "ok" ? 1 : 0)], line);
  }
  EXPECT_EQ(got.back(), head + at0 + R"(","session":")" + S +
                            R"(","source":"capture","phase":"capture_end",)"
                            R"("outcome":"stopped_not_proof_of_completed_requests","lost_total":0})");
  EXPECT_EQ(Names(Folder()), std::vector<std::string>{"fetch-00.jsonl"});
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FetchTraceTest, AFullFileHandsOverToTheNextAt2MiB) {
  Run run = Start();
  anchorFetchTrace& t = *run.trace;
  // The 128-letter name makes each line long. With a limit of 2 MiB, 2,097,152 / 128 = 16,384 such
  // names alone would fill the file, so the 20,000 records allowed below are enough to reach the
  // next one.
  const fetchTraceRecord r{
      .source = "daemon", .phase = "admission", .program = std::string(128, 'p'), .outcome = "demand"};
  size_t emitted = 0;
  for (; emitted < 20000 && !fs::exists(File(1)); ++emitted) EmitPaced(t, r);
  // Ten more records after the second file has appeared give it something to hold besides its
  // opening and closing lines.
  for (int i = 0; i < 10; ++i, ++emitted) EmitPaced(t, r);
  ASSERT_TRUE(End(run));
  ASSERT_TRUE(fs::exists(File(1)));
  // The sum at the end of this test only works out if no record was dropped on the way.
  EXPECT_EQ(t.dropped(), 0u);

  const auto size0 = static_cast<int64_t>(fs::file_size(File(0)));
  EXPECT_LE(size0, kFileLimit);
  // The file has to come within 5,120 bytes of its limit, so a move to the next file that came too
  // early fails as well.
  EXPECT_GT(size0, kFileLimit - 4096 - 1024);
  auto first = Records(File(0)), second = Records(File(1));
  // Each file has two lines of the capture's own, an opening and a closing one, which the sum
  // below takes off: files of 100 and 12 lines would hold 98 + 10 = 108 emitted records.
  ASSERT_GE(first.size(), 2u);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(first.front()["phase"], "chunk_begin");
  EXPECT_EQ(first.back()["phase"], "chunk_end");
  EXPECT_EQ(first.back()["outcome"], "continued");
  EXPECT_EQ(second.front()["phase"], "chunk_begin");
  EXPECT_EQ(second.front()["daemon_version"], "9.8.7");
  EXPECT_EQ(second.back()["outcome"], "stopped_not_proof_of_completed_requests");
  // Every record went to exactly one file, in order.
  EXPECT_EQ(first.size() - 2 + second.size() - 2, emitted);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FetchTraceTest, ACaptureTakesOnlyFreeNamesAndEndsWhenItsLastFileIsFull) {
  ASSERT_TRUE(privatefile::EnsureDir(Folder()));
  tavrel::testing::WriteFile(File(0), "an earlier capture\n");
  tavrel::testing::WriteFile(File(2), "another earlier capture\n");
  traceOptions o;
  o.fileLimit = 8192;
  Run run = Start(std::move(o));
  anchorFetchTrace& t = *run.trace;
  const fetchTraceRecord r{
      .source = "daemon", .phase = "admission", .program = "explorer.exe", .outcome = "background"};
  // Nobody cancels this run. Names 0 and 2 are taken, so it fills file 1, moves on to file 3 and
  // stops by itself when that is full; the 20,000 only bounds the loop.
  for (int i = 0; i < 20000 && !t.stopped(); ++i) EmitPaced(t, r);
  ASSERT_TRUE(Ended(t));
  // Ending for want of another file gives exactly one warning, EOF.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"EOF"});

  EXPECT_EQ(tavrel::testing::ReadFile(File(0)), "an earlier capture\n");
  EXPECT_EQ(tavrel::testing::ReadFile(File(2)), "another earlier capture\n");
  auto one = Records(File(1)), three = Records(File(3));
  ASSERT_GE(one.size(), 3u);
  ASSERT_GE(three.size(), 3u);
  EXPECT_EQ(one.back()["phase"], "chunk_end");
  EXPECT_EQ(three.front()["phase"], "chunk_begin");
  EXPECT_EQ(three.back()["phase"], "capture_end");
  // This outcome, in place of the usual closing one, tells a reader that the capture ended before
  // it was asked to.
  EXPECT_EQ(three.back()["outcome"], "size_limit_incomplete");
  for (int n : {1, 3}) EXPECT_LE(static_cast<int64_t>(fs::file_size(File(n))), 8192) << n;

  // A stopped capture only counts what it is handed, and opens no session.
  const uint64_t before = t.dropped();
  t.emit(r);
  EXPECT_EQ(t.dropped(), before + 1);
  EXPECT_EQ(t.connection("/anchor", "repo"), nullptr);

  // The next run finds every name taken and leaves the folder as it is.
  const auto sizes = [&] {
    std::vector<uintmax_t> out;
    for (int n = 0; n < 4; ++n) out.push_back(fs::file_size(File(n)));
    return out;
  };
  const auto kept = sizes();
  Run next = Start();
  // All four names, 0 to 3, are now in use, so this run ends without being cancelled. Its warning
  // follows the EOF of the first run in the same list, hence back() below.
  ASSERT_TRUE(Ended(*next.trace));
  EXPECT_EQ(Warnings().back(), "fetch trace retention full; preserve or remove prior traces explicitly");
  EXPECT_EQ(sizes(), kept);
  EXPECT_EQ(Names(Folder()).size(), 4u);
}

TEST_F(FetchTraceTest, FoldersThatCannotHoldACaptureStopItAtOnce) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  // In the first case the names fetch-00 to fetch-03 are all free, yet the capture is refused:
  // files of any name count towards the four a folder may hold.
  const std::vector<Case> cases = {
      {"four unrelated files",
       [](const fs::path& f) {
         ASSERT_TRUE(privatefile::EnsureDir(f));
         for (const char* n : {"a", "b", "notes.txt", "fetch-07.jsonl"}) tavrel::testing::WriteFile(f / n, "x");
       },
       "fetch trace retention full; preserve or remove prior traces explicitly"},
      {"a symbolic link",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path() / "elsewhere");
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       },
       "fetch trace directory is not plain"},
      {"a file", [](const fs::path& f) { tavrel::testing::WriteFile(f, "x"); }, "fetch trace directory is not plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "state");
    fs::create_directories(dir_.path() / "state");
    c.make(Folder());
    // is_directory follows a link, so in the second case the names listed are those of the empty
    // folder behind it. A plain file has none to list.
    const auto before = fs::is_directory(Folder()) ? Names(Folder()) : std::vector<std::string>{};
    // The fixture gathers warnings over all cases, so the list is emptied to compare this case's
    // warnings exactly.
    warnings_.clear();
    Run run = Start();
    ASSERT_TRUE(Ended(*run.trace));
    EXPECT_EQ(Warnings(), std::vector<std::string>{c.want});
    EXPECT_TRUE(run.trace->stopped());
    EXPECT_EQ(run.trace->connection("/anchor", "repo"), nullptr);
    if (fs::is_directory(Folder())) {
      EXPECT_EQ(Names(Folder()), before);
    }
    // Had the link been followed, the first file would have landed in the folder it points to.
    EXPECT_FALSE(fs::exists(dir_.path() / "state" / "elsewhere" / "fetch-00.jsonl"));
  }
  // A relative folder is refused at creation with a null trace, whereas the cases above yield a
  // trace that stops by itself.
  EXPECT_EQ(anchorFetchTrace::newAnchorFetchTrace(base::Context::Background(), "relative/folder", {}), nullptr);
}

TEST_F(FetchTraceTest, NoAnchorPathOrIdentityIsWrittenInClear) {
  Run run = Start();
  anchorFetchTrace& t = *run.trace;
  const std::string folder = "/home/alice/Secret Anchor";
  const std::string identity = "identity-of-Budget-2027.xlsx";
  auto s = t.connection(folder + "/", "repo-1");
  ASSERT_NE(s, nullptr);
  s->ProviderStarted(77);
  // An id that is not a plain number enters the token as a key, which keeps the identity inside it
  // out of the file too.
  auto ctx = s->request(base::Context::Background(clock_),
                        {.id = "placeholder:" + identity, .identity = identity, .process = "/usr/bin/nautilus"});
  // The error's text holds the path on purpose: the record may take from it the outcome "error"
  // and nothing more.
  fetchTraceSpan(ctx, "cache_load")(base::Fail("read " + folder + "/Budget-2027.xlsx failed"));
  s->native(NativeLine(77, "ready", 0));
  s->SessionEnded();
  // The same folder in other letters is the same anchor within a capture.
  auto again = t.connection("/HOME/ALICE/secret anchor", "");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->root(), s->root());
  ASSERT_TRUE(End(run));

  // The folder's name is searched for in both spellings, since letter case is dropped before the
  // path is keyed and either form could turn up.
  const std::string bytes = tavrel::testing::ReadFile(File(0));
  for (const std::string& secret :
       {folder, std::string("Secret Anchor"), std::string("secret anchor"), identity, std::string("Budget-2027")}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // These three checks prove that the records were written at all; an empty file would also pass
  // the search above.
  EXPECT_NE(bytes.find(s->root()), std::string::npos);
  EXPECT_NE(bytes.find(R"("outcome":"provider_stream_ended")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("phase":"cache_load")"), std::string::npos);

  // Another capture keys the same folder differently.
  fs::remove_all(Folder());
  // With the folder removed, this capture begins at fetch-00.jsonl again, and the permission
  // checks below look at its file.
  Run other = Start();
  auto s2 = other.trace->connection(folder, "repo-1");
  ASSERT_NE(s2, nullptr);
  // The same text gives other digests in another capture, so root and file keys can be compared
  // only within one.
  EXPECT_NE(s2->root(), s->root());
  EXPECT_NE(other.trace->key(identity), t.key(identity));
  ASSERT_TRUE(End(other));

  struct stat st {};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  // Only the owner may enter the folder or read the file. Masking with 0777 leaves out the bits of
  // st_mode that hold the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(File(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(privatefile::Verify(File(0)));
}

TEST_F(FetchTraceTest, RecordsThatFindTheQueueFullAreCountedOnEveryLaterLine) {
  traceOptions o;
  o.start = base::Signal();
  const base::Signal start = o.start;
  Run run = Start(std::move(o));
  anchorFetchTrace& t = *run.trace;
  const fetchTraceRecord r{.source = "daemon", .phase = "answer_queued", .outcome = "not_a_windows_receipt"};
  // The writer is held back and takes nothing out, so the first kQueueRoom records fit and the 10
  // after them are dropped.
  for (size_t i = 0; i < kQueueRoom + 10; ++i) t.emit(r);
  EXPECT_EQ(t.dropped(), 10u);
  // The Subversion commands have a queue of their own.
  auto s = t.connection("/anchor", "");
  // An empty repository id yields connection_begin alone; with an id, a connection_repo record
  // would follow and the count would be 12.
  EXPECT_EQ(t.dropped(), 11u);  // its first record found no room
  start.Fire();
  ASSERT_TRUE(End(run));

  auto lines = Records(File(0));
  // The records that fitted, plus chunk_begin and capture_end, which appear although the queue had
  // no room left.
  ASSERT_EQ(lines.size(), kQueueRoom + 2);
  // lost_total is the count at the time of writing, not of queueing. Even records queued before
  // the first drop say 11, because every drop came before start was fired.
  for (const auto& line : lines) EXPECT_EQ(line["lost_total"], 11) << line.dump();
}

TEST_F(FetchTraceTest, OnlyValidRecordsOfTheSessionsOwnHelperAreKept) {
  Run run = Start();
  anchorFetchTrace& t = *run.trace;
  auto s = t.connection("/anchor", "");
  ASSERT_NE(s, nullptr);
  s->ProviderStarted(4242);
  const std::string valid = NativeLine(4242);
  // Changes the first occurrence only. The text in from has to occur in the valid line, since
  // replace throws when find returns npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string out = valid;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Apart from the last, each line departs from an accepted one in a single point, so its refusal
  // has one reason. The padded line fails by its length alone, since unknown members are allowed,
  // as the future_member line below shows. The callback_tid 4294967296 is 2^32, one more than 32
  // bits can hold.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"another process", NativeLine(4243)},
      {"a file id of 15 characters", NativeLine(4242, "request", 17, "0000000000000ab")},
      {"a file id that is not hex", NativeLine(4242, "request", 17, "00000000000000ag")},
      {"another schema", with("fetch-native/v1", "fetch-native/v2")},
      {"a negative id", NativeLine(4242, "request", -1)},
      {"a negative offset", with(R"("offset":0)", R"("offset":-5)")},
      {"a negative length", with(R"("length":10)", R"("length":-1)")},
      {"an unknown phase", NativeLine(4242, "teleport")},
      {"a phase of the daemon", NativeLine(4242, "materialize")},
      {"a name given twice", with(R"("hr":0)", R"("hr":0,"hr":1)")},
      {"a process id beyond 32 bits", with(R"("callback_tid":7)", R"("callback_tid":4294967296)")},
      {"a text where a number belongs", with(R"("flags":1)", R"("flags":"1")")},
      {"trailing data", valid + "x"},
      {"over 2048 bytes", with(R"("hr":0)", R"("hr":0,"pad":")" + std::string(2048, 'p') + "\"")},
      {"not JSON", "fetch"},
  };
  for (const auto& [name, line] : refused) {
    const uint64_t before = t.dropped();
    s->native(line);
    EXPECT_EQ(t.dropped(), before + 1) << name;
  }
  EXPECT_FALSE(s->nativeReady());
  // A member the capture does not know leaves the record valid but is not written, as the loop
  // below checks, so a helper may send more than the capture keeps.
  s->native(with(R"("hr":0)", R"("hr":0,"future_member":{"x":1})"));
  s->native(NativeLine(4242, "ready", 0));
  EXPECT_TRUE(s->nativeReady());
  s->SessionEnded();
  ASSERT_TRUE(End(run));

  std::vector<std::string> natives;
  std::string end;
  for (const auto& r : Records(File(0))) {
    if (r["source"] == "native") {
      // The ready record has id 0 and therefore no token, so value() supplies the "-".
      natives.push_back(r["phase"].get<std::string>() + " " + r.value("token", std::string("-")));
      EXPECT_EQ(r["native"].contains("future_member"), false);
      // All 15 refusals came before the two accepted records were queued, so both lines have to
      // bear the full count.
      EXPECT_EQ(r["lost_total"], refused.size());
    }
    if (r["phase"] == "connection_end") end = r["outcome"];
  }
  EXPECT_EQ(natives, (std::vector<std::string>{"request " + s->id() + ":17", "ready -"}));
  EXPECT_EQ(end, "provider_stream_ended");
}

TEST_F(FetchTraceTest, TokensNameTheHelpersNumberOrAKeyOfAnyOtherIdentifier) {
  Run run = Start();
  anchorFetchTrace& t = *run.trace;
  auto s = t.connection("/anchor", "");
  ASSERT_NE(s, nullptr);
  const std::string c = s->id() + ":";
  // Numbers from 1 to 2147483647, the largest signed 32-bit value, stay readable in the token.
  // Zero, a negative number, one above that bound or any other text is replaced by its key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"17", c + "17"},
      {"1", c + "1"},
      {"2147483647", c + "2147483647"},
      {"2147483648", c + t.key("2147483648")},
      {"0", c + t.key("0")},
      {"-3", c + t.key("-3")},
      {"abc", c + t.key("abc")},
      {"99999999999999999999", c + t.key("99999999999999999999")},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(s->token(id), want) << id;
  EXPECT_EQ(t.key("abc").size(), 32u);
  // Two sessions on the same folder share a root but not an id, so their tokens differ even for
  // equal request numbers.
  EXPECT_NE(s->id(), t.connection("/anchor", "")->id());
  ASSERT_TRUE(End(run));
}

TEST(ProgramName, IsTheLastElementOfThePathWhenItIsPlain) {
  // Slash and backslash both separate elements, even mixed in one path. A last element of 128
  // characters is kept, while one of 129 or with a control character gives "unknown". The explicit
  // length 8 keeps the null byte and the letter after it, where the string would otherwise end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Windows\\explorer.exe", "explorer.exe"},
      {"/usr/bin/nautilus", "nautilus"},
      {"?", "?"},
      {"C:\\Tools/mixed\\viewer.exe", "viewer.exe"},
      {"/x/" + std::string(128, 'n'), std::string(128, 'n')},
      {"/x/" + std::string(129, 'n'), "unknown"},
      {"C:\\a\tb.exe", "unknown"},
      {std::string("/bin/a\0b", 8), "unknown"},
      {"/bin/line\nfeed", "unknown"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(programName(path), want) << path;
}

TEST_F(FetchTraceTest, SpansEndWithTheOutcomeOfTheirError) {
  Run run = Start();
  anchorFetchTrace& t = *run.trace;
  auto s = t.connection("/anchor", "");
  ASSERT_NE(s, nullptr);
  // An error with both causes shows which one wins: the outcome is "deadline", although the
  // cancellation is listed first.
  const auto both =
      base::Error::WithCauses("deadline while cancelling", {base::ErrCanceled(), base::ErrDeadlineExceeded()});
  const std::vector<std::pair<base::Status, std::string>> cases = {
      {base::Ok(), "ok"},
      {base::Fail("svn: E170013"), "error"},
      {base::Fail(base::ErrCanceled()), "canceled"},
      {base::Fail(base::Wrap(base::ErrDeadlineExceeded(), "fetch")), "deadline"},
      {base::Fail(both), "deadline"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Ids start at 1 because 0 would be turned into a key, and the token would not end in the
    // plain number expected below.
    auto ctx = s->request(base::Context::Background(clock_), {.id = std::to_string(i + 1), .identity = "x"});
    auto end = fetchTraceSpan(ctx, "cache_wait");
    // Each case lasts a different time, so a duration taken from the wrong span would show: the
    // third has to read "canceled" with 3000000 ns.
    clock_->Advance(std::chrono::milliseconds(i + 1));
    end(cases[i].first);
  }
  // Without a traced request a span records nothing.
  fetchTraceSpan(base::Context::Background(clock_), "cache_wait")(base::Ok());
  ASSERT_TRUE(End(run));

  std::vector<std::string> got;
  for (const auto& r : Records(File(0))) {
    // Begin records carry no elapsed_ns, so they are passed over before that member is read.
    if (r["phase"] != "cache_wait" || r["outcome"] == "begin") continue;
    got.push_back(r["token"].get<std::string>() + " " + r["outcome"].get<std::string>() + " " +
                  std::to_string(r["elapsed_ns"].get<int64_t>()));
  }
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    want.push_back(s->id() + ":" + std::to_string(i + 1) + " " + cases[i].second + " " +
                   std::to_string((i + 1) * 1'000'000));
  }
  // Comparing the whole list also proves that the span outside a traced request left no record.
  EXPECT_EQ(got, want);
}

// The value is compared whole, so "11" and "1 " leave the trace off although they begin with 1.
// Null, which std::getenv gives for an unset variable, counts as off too.
TEST(FetchTraceEnabled, OnlyExactlyOneTurnsItOn) {
  EXPECT_TRUE(fetchTraceEnabled("1"));
  for (const char* v : {"", "0", "true", "11", "1 ", " 1", "yes"}) EXPECT_FALSE(fetchTraceEnabled(v)) << v;
  EXPECT_FALSE(fetchTraceEnabled(nullptr));
}

}  // namespace
}  // namespace tavrel::fetchtrace
