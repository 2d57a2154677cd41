/*
 * Plays both ends of the contract socket: a scripted daemon listens on a Unix socket in a
 * temporary folder, and a Client connects to it by path and is judged by what it returns and by
 * what the daemon saw. Most tests are tables of cases that take a new socket name per row and run
 * the same steps on each. Request tests go through Call or Do; subscription tests build their
 * daemon with Streams, which writes the acknowledgement and the events in one go and then reports
 * whether the client closed the connection. Background daemon threads share state with the test
 * through joins, atomics or the daemon's own accessors, so results are read after the event that
 * publishes them. Time-outs are chosen far apart, so that the elapsed time tells which bound ended
 * a wait.
 */
#include "pkg/ipcclient/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/standin/scripted_daemon.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/contractwire/test_support.hpp"
#include "pkg/contractwire/wire.hpp"
#include "pkg/ipcserver/server.hpp"

namespace tavrel::ipcclient {
namespace {

using contractwire::FillAddress;
using contractwire::LineReader;
using contractwire::WriteAll;
using contractwire::testsupport::Soon;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::standin::Answer;
using ::tavrel::testing::standin::OkLine;
using ::tavrel::testing::standin::ScriptedDaemon;
using ::tavrel::testing::standin::WaitForClientClose;
using ::tavrel::testing::standin::WaitForStop;
namespace cv1 = contract::v1;

// A daemon stand-in that answers one request with a line made from it.
class OneShotDaemon {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns; the kernel queues the connection until the thread accepts it. Set-up failures abort,
  // since gtest's fatal assertions return from a void function and cannot be used in a
  // constructor.
  OneShotDaemon(const std::filesystem::path& path, std::function<std::string(const cv1::Request&)> answer) {
    sockaddr_un addr;
    if (!FillAddress(path, addr)) std::abort();
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listener_.get(), 4) != 0) std::abort();
    // The thread holds this, so the object must stay where it was built until Join; the answer
    // function is moved into the closure and needs no lifetime of its own.
    thread_ = std::thread([this, answer = std::move(answer)] {
      // Accepting blocks without a limit, so a test that makes this daemon must also connect to
      // it, or Join never returns. The accepted socket is non-blocking because the reads and
      // writes on it are bounded by the deadline Soon() gives.
      base::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) return;
      LineReader r(c.get(), 4096, 1 << 20);
      auto line = r.Next(Soon());
      // Both a failed read and an end of input without a line stop here. Returning closes the
      // connection, which the client sees as an end without an answer.
      if (!line || !*line) return;
      auto req = cv1::DecodeRequest(**line);
      if (!req) return;
      // Stored before the answer is written and without a lock: the join is what makes it visible
      // to the test's thread.
      seen_ = *req;
      // An empty answer puts no bytes on the socket. The closure then ends and closes the
      // connection, which is how the "silence" case gets "receive: connection closed".
      base::IgnoreError(WriteAll(c.get(), answer(*req), Soon()), "the client judges the answer");
    });
  }
  // Joining first keeps the thread from using the listener or the stored request while they are
  // being destroyed.
  ~OneShotDaemon() { Join(); }
  // May be called by the test and again by the destructor: the second call finds nothing joinable
  // and does nothing.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Read it only after Join, as the thread writes the request without synchronisation. It stays a
  // default request when nothing could be decoded.
  const cv1::Request& seen() const { return seen_; }

 private:
  base::UniqueFd listener_;
  std::thread thread_;
  cv1::Request seen_;
};

// Each row spoils one part of an otherwise good answer, so the failure text shows which check
// caught it. The rows go through Call, which is why an "error" status is a failure here although
// Do would hand it back.
TEST(Client, ChecksTheAnswersFrame) {
  tavrel::testing::TempDir tmp;
  struct Case {
    const char* name;
    // Takes the decoded request because a matching answer must repeat its random identifier, which
    // the table cannot know in advance.
    std::function<std::string(const cv1::Request&)> answer;
    const char* want;  // empty: succeeds
  };
  auto line = [](cv1::Response r) { return cv1::EncodeResponse(r) + "\n"; };
  const Case cases[] = {
      {"ok", [&](const cv1::Request& q) { return line(cv1::OkResponse(q.request_id, R"({"a":1})")); }, ""},
      {"other protocol",
       [&](const cv1::Request& q) {
         auto r = cv1::OkResponse(q.request_id);
         // Only the protocol is changed; the identifier still matches, so the protocol check alone
         // can refuse the answer.
         r.protocol = "tavrel.contract/v2";
         return line(r);
       },
       R"(protocol mismatch: got "tavrel.contract/v2" want "tavrel.contract/v1")"},
      {"other id", [&](const cv1::Request&) { return line(cv1::OkResponse("elsewhere")); },
       "request_id mismatch: sent "},
      {"odd status",
       [&](const cv1::Request& q) {
         auto r = cv1::OkResponse(q.request_id);
         r.status = "maybe";
         return line(r);
       },
       R"(unknown status "maybe")"},
      {"error without body",
       [&](const cv1::Request& q) {
         // Starts from an ok answer and changes the status only, which leaves an "error" answer
         // with no error body. A body would have given a ResponseError instead of the fixed text.
         auto r = cv1::OkResponse(q.request_id);
         r.status = "error";
         return line(r);
       },
       "error response from daemon"},
      {"not json", [&](const cv1::Request&) { return std::string("oops\n"); }, "receive: json: "},
      {"silence", [&](const cv1::Request&) { return std::string(); }, "receive: connection closed"},
  };
  // Numbers the sockets d0.sock, d1.sock and so on. Binding to a path that already exists fails,
  // and this daemon does not remove its socket file.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    OneShotDaemon d(path, c.answer);
    Client client{.socket_path = path, .timeout = std::chrono::seconds(2), .client_id = "tavrelctl"};
    auto r = client.Call(base::Context::Background(), "repo.status", "", "");
    // The expected text is a plain char pointer, so it is turned into a string to test for
    // emptiness; comparing pointers would not compare the text.
    if (std::string(c.want).empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, R"({"a":1})");
    } else {
      EXPECT_THAT(r, FailsContaining(c.want));
    }
  }
}

// Covers both defaults of Call in one exchange: an empty payload goes out as "{}", and an ok
// answer without a result comes back as "{}".
TEST(Client, SendsAFreshIdentifiedRequestAndReadsAnEmptyResultAsObject) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  OneShotDaemon d(path,
                  [](const cv1::Request& q) { return cv1::EncodeResponse(cv1::OkResponse(q.request_id)) + "\n"; });
  Client client{.socket_path = path, .timeout = std::chrono::seconds(2), .client_id = "tavrelctl"};
  auto r = client.Call(base::Context::Background(), "repo.lock", "r7", "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "{}");
  // Required before seen() is used below: the answer reaching the client does not by itself order
  // the daemon thread's store before these reads.
  d.Join();
  EXPECT_THAT(d.seen().Validate(), IsOk());
  // The identifier is random, so its form is checked rather than its value.
  EXPECT_TRUE(base::Uuid::Parse(d.seen().request_id).has_value()) << d.seen().request_id;
  EXPECT_EQ(d.seen().client_id, "tavrelctl");
  EXPECT_EQ(d.seen().command, "repo.lock");
  EXPECT_EQ(d.seen().repo_id, "r7");
  EXPECT_EQ(d.seen().payload, "{}");
}

TEST(DefaultSocketPath, RuntimeFolderElseHome) {
  // The environment belongs to the whole process, so both variables are noted here and put back at
  // the end for the tests that run later.
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_home = std::getenv("HOME");
  // Copies the text before the first setenv, which may invalidate the pointers getenv returned.
  // Afterwards the pointers are only tested for null, which tells an unset variable from an empty
  // one.
  std::string runtime = saved_runtime ? saved_runtime : "";
  std::string home = saved_home ? saved_home : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(DefaultSocketPath(), "/run/user/1234/tavrel.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  // An empty runtime folder counts as none: with XDG_RUNTIME_DIR set to "" the home folder is
  // used, not the path "/tavrel.sock".
  EXPECT_EQ(DefaultSocketPath(), "/home/someone/.tavrel/daemon.sock");
  // A variable that was unset before is removed again instead of being left empty, since other
  // code may treat the two differently.
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
  else ::unsetenv("HOME");
}

// The default of two seconds keeps a failing exchange short. Tests about waiting pass their own
// time-out, and listed commands still get their longer deadline.
Client ClientAt(const std::filesystem::path& path, std::chrono::nanoseconds timeout = std::chrono::seconds(2)) {
  return Client{.socket_path = path, .timeout = timeout, .client_id = "tavrelctl"};
}

// Checks the arithmetic without waiting: the deadline is computed for a fixed now and compared as
// a distance from it.
TEST(CommandTimeouts, TheDeadlineIsTheCallersElseTheLongerOfBaseAndListedPlusGrace) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The contexts count from this fake clock, which stands still, so the five-second deadline is
  // exactly five seconds and needs no tolerance.
  auto clock = std::make_shared<base::FakeClock>();
  auto root = base::Context::Background(clock);
  auto [five, cancel_five] = base::Context::WithTimeout(root, seconds(5));
  auto [three_hours, cancel_long] = base::Context::WithTimeout(root, hours(3));
  // The zero point of the steady clock. The rows with a caller's deadline come out exact because
  // the fake clock's contexts count from that same point.
  const SteadyTime now{};
  struct Case {
    const char* command;
    // Points at the contexts above, which outlive the table. The context root has no deadline, so
    // its rows exercise the time-out rule.
    const base::Context* ctx;
    std::chrono::nanoseconds base;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"repo.status", &root, seconds(10), seconds(10)},  // not listed: the base alone
      {"repo.publis", &root, seconds(10), seconds(10)},  // names match exactly
      {"update.status", &root, seconds(10), seconds(30)},
      {"server.set_session_timeout", &root, minutes(1), minutes(1)},  // a longer base wins
      {"activation.begin", &root, seconds(10), seconds(35)},
      {"repo.lock", &root, seconds(10), seconds(45)},
      {"lock.release-request-dismiss", &root, seconds(10), seconds(60)},
      {"repo.upload_channel_update", &root, seconds(10), seconds(75)},
      {"repo.commit_recovery.plan", &root, seconds(10), minutes(2) + seconds(15)},
      {"update.apply", &root, seconds(10), minutes(15) + seconds(15)},
      {"repo.publish", &root, seconds(10), minutes(30) + seconds(15)},
      {"server.force_drop", &root, seconds(10), minutes(45) + seconds(15)},
      {"recovery.download", &root, seconds(10), hours(2) + seconds(15)},
      // The caller's deadline wins, shorter or longer.
      {"repo.publish", &five, seconds(10), seconds(5)},
      {"repo.status", &three_hours, seconds(10), hours(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // For update.status the listed 15 seconds plus 15 of grace make 30, which beats the base of
    // 10. For server.set_session_timeout the base of one minute is the larger and stays. With the
    // context five, repo.publish gets 5 seconds instead of 30 minutes and 15 seconds.
    EXPECT_EQ(ExchangeDeadline(*c.ctx, c.command, c.base, now) - now, c.want);
  }
  // CommandTimeout gives the bare listed value; the 15 seconds of grace are added by
  // ExchangeDeadline. Hence two hours here, against two hours and 15 seconds for a listed time of
  // the same length in the table.
  EXPECT_EQ(CommandTimeout("realm.remove_confirm"), hours(2));
  EXPECT_EQ(CommandTimeout("system.status"), std::nullopt);
}

// Runs the deadline rule on a real socket: the same slow daemon is too slow for an unlisted
// command and quick enough for a listed one.
TEST(Client, AListedCommandOutlastsTheBaseTimeOut) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  // The daemon answers only after three times the base time-out.
  ScriptedDaemon d(path, [](int fd, const std::string& line, const base::Signal& stop) {
    auto req = cv1::DecodeRequest(line);
    if (!req) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(450);
    // Waits in steps of 5 ms instead of one long sleep, so that a daemon told to stop leaves the
    // wait early.
    while (!stop.Fired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // During the first call the client has given up after 150 ms, so this write may find a closed
    // connection; the failure is expected and dropped.
    base::IgnoreError(WriteAll(fd, OkLine(*req, R"({"state":"idle"})"), Soon()), "the client may be gone");
  });
  auto client = ClientAt(path, std::chrono::milliseconds(150));
  auto ctx = base::Context::Background();

  auto start = std::chrono::steady_clock::now();
  // repo.status is not listed, so its deadline is the base 150 ms, well before the answer at 450
  // ms.
  EXPECT_THAT(client.Call(ctx, "repo.status", "r1"), FailsWith("receive: i/o timeout"));
  // The lower bound shows that the client did wait instead of failing at once; it is set 10 ms
  // under the time-out to leave room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  // update.status is listed, so the larger value, 30 seconds, replaces the 150 ms and the answer
  // at 450 ms arrives in time.
  auto listed = client.Call(ctx, "update.status", "");
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(*listed, R"({"state":"idle"})");
}

// Pins the limit from both sides: a payload of exactly 2 MiB is sent, one byte more is not. The 3
// MiB row shows that another command may exceed it.
TEST(Client, PublicSharePayloadsOverTwoMebibytesAreRefusedWithoutAConnection) {
  tavrel::testing::TempDir tmp;
  // A JSON object of exactly n bytes.
  auto payload = [](size_t n) { return R"({"x":")" + std::string(n - 8, 'a') + R"("})"; };
  struct Case {
    const char* command;
    size_t bytes;
    // True when the request must reach the daemon, false when Do must answer by itself.
    bool sent;
  };
  const Case cases[] = {
      {"repo.public_share_create", kMaxPublicSharePayload, true},
      {"repo.public_share_create", kMaxPublicSharePayload + 1, false},
      {"repo.public_share_update", kMaxPublicSharePayload + 1, false},
      {"repo.upload_channel_create", 3 << 20, true},  // the guard covers the two share commands only
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.bytes));
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    ScriptedDaemon d(path, Answer([](const cv1::Request& q) { return OkLine(q); }));
    auto client = ClientAt(path);
    auto req = client.NewRequest(c.command, "r1", payload(c.bytes));
    // Guards the builder's sum: the frame {"x":""} takes 8 bytes, so n - 8 filler characters make
    // n. A slip of one byte would move the boundary rows to the wrong side of the limit.
    ASSERT_EQ(req.payload.size(), c.bytes);
    auto resp = client.Do(base::Context::Background(), req);
    // Holds for refused rows too: Do reports the refusal as an "error" answer, not as a failure.
    ASSERT_THAT(resp, IsOk());
    if (c.sent) {
      EXPECT_EQ(resp->status, "ok");
      ASSERT_EQ(d.lines().size(), 1u);
      auto seen = cv1::DecodeRequest(d.lines()[0], 8 << 20);
      ASSERT_THAT(seen, IsOk());
      // The size seen by the daemon equals the size built, so nothing was cut or re-spaced on the
      // way.
      EXPECT_EQ(seen->payload.size(), c.bytes);
      continue;
    }
    // No connection was accepted, so the answer checked below was made inside the client.
    EXPECT_EQ(d.accepted(), 0);
    EXPECT_EQ(resp->protocol, "tavrel.contract/v1");
    // The local refusal repeats the request's identifier, so a caller of Do can treat it like an
    // answer that came over the socket.
    EXPECT_EQ(resp->request_id, req.request_id);
    EXPECT_EQ(resp->status, "error");
    ASSERT_TRUE(resp->error.has_value());
    EXPECT_EQ(*resp->error, (cv1::ErrorBody{.code = "SHARE-1003",
                                            .severity = "ERROR",
                                            .hint = "REQUIRE_ACTION",
                                            .message_key = "public_share.request_too_large",
                                            .details = {}}));
    // The same refusal through Call, which makes its own request and turns the "error" answer into
    // a failure carrying a ResponseError.
    auto call = client.Call(base::Context::Background(), c.command, "r1", payload(c.bytes));
    ASSERT_THAT(call, FailsWith("[SHARE-1003] public_share.request_too_large"));
    EXPECT_NE(base::As<ResponseError>(call.error()), nullptr);
    EXPECT_EQ(d.accepted(), 0);
  }
}

// Puts <, > and & into the client id, the repository id and the payload, because the envelope
// fields and the raw payload must all come out escaped.
TEST(Client, MarkupCharactersTravelEscaped) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  ScriptedDaemon d(path, Answer([](const cv1::Request& q) { return OkLine(q, R"({"echo":"<&>"})"); }));
  auto client = ClientAt(path);
  client.client_id = "cli<&>";
  auto r = client.Call(base::Context::Background(), "repo.status", "r<1>", R"({"note":"a & b <c>"})");
  ASSERT_THAT(r, IsOk());
  // The daemon's answer is handed back as it came.
  EXPECT_EQ(*r, R"({"echo":"\u003c\u0026\u003e"})");
  auto lines = d.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Searches the whole line, so a raw character in a field not named below would fail as well.
  EXPECT_EQ(line.find_first_of("<>&"), std::string::npos) << line;
  EXPECT_THAT(line, ::testing::HasSubstr(R"("client_id":"cli\u003c\u0026\u003e")"));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("repo_id":"r\u003c1\u003e")"));
  EXPECT_THAT(line, ::testing::HasSubstr(R"("payload":{"note":"a \u0026 b \u003cc\u003e"})"));
  auto seen = cv1::DecodeRequest(line);
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(seen->repo_id, "r<1>");
}

// Goes through the stages of an exchange in which the peer can misbehave: connecting, sending, and
// reading an answer that is cut short, refused or oddly laid out.
TEST(Client, FailuresOfTheExchange) {
  tavrel::testing::TempDir tmp;
  struct Case {
    const char* name;
    ScriptedDaemon::Script script;  // null: nothing listens
    std::string payload;
    std::string want;  // empty: succeeds with {"a":1}
    // False makes the daemon run its script without reading the request first. That row needs it:
    // the client must still be writing when the connection is shut down.
    bool reads_request = true;
  };
  // A refusal with a complete body. It contrasts with the bodiless one in the frame test: here the
  // failure text is built from the body's code and message key.
  auto error_line = [](const cv1::Request& q) {
    return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, cv1::UnknownCommandBody(q.command))) + "\n";
  };
  const Case cases[] = {
      {"no daemon", nullptr, "", "daemon unreachable ("},
      {"daemon leaves at once", [](int fd, const std::string&, const base::Signal&) { ::shutdown(fd, SHUT_RDWR); },
       // Larger than the socket buffers, so the write is still running.
       R"({"x":")" + std::string(8 << 20, 'a') + R"("})", "send: write: ", false},
      {"answer cut short", Answer([](const cv1::Request& q) { return OkLine(q).substr(0, 20); }), "",
       "receive: json: unexpected end of JSON input"},
      {"error with a body", Answer(error_line), "", "[PROTO-0003] proto.unknown_command"},
      // The first complete value is the answer, whatever follows it or not.
      {"answer without a line end, connection kept",
       [](int fd, const std::string& line, const base::Signal& stop) {
         auto q = cv1::DecodeRequest(line);
         if (!q) return;
         // Encoded without the line end that the other answers carry.
         auto text = cv1::EncodeResponse(cv1::OkResponse(q->request_id, R"({"a":1})"));
         base::IgnoreError(WriteAll(fd, text, Soon()), "the client judges the answer");
         // Keeps the connection open without sending more. A client that waited for a line end or
         // for the close would run into its two-second time-out and fail the row.
         WaitForStop(stop);
       },
       "", ""},
      {"answer over several lines", Answer([](const cv1::Request& q) {
         // Decodes and re-encodes the envelope with indentation, so the answer spans several
         // lines. A second JSON value follows; the client must stop after the first and not report
         // the rest as an error.
         auto v = base::json::Decode(cv1::EncodeResponse(cv1::OkResponse(q.request_id, R"({"a":1})")));
         return base::json::Encode(*v, {.indent = 2}) + "\n{\"trailing\":true}\n";
       }),
       "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    // Optional, so that the row with a null script has no listener at all; its path then does not
    // exist and connecting fails.
    std::optional<ScriptedDaemon> d;
    if (c.script) d.emplace(path, c.script, c.reads_request);
    // An indented answer gives an indented result, so the success branch reformats the result
    // before comparing. Should that fail, "?" stands in and the comparison fails too.
    auto r = ClientAt(path).Call(base::Context::Background(), "repo.status", "", c.payload);
    if (c.want.empty()) {
      ASSERT_THAT(r, IsOk());
      // The result comes back in the layout the daemon wrote it in.
      EXPECT_EQ(base::json::Reformat(*r).value_or("?"), R"({"a":1})");
    } else {
      EXPECT_THAT(r, FailsContaining(c.want));
    }
  }
}

// The two halves differ in what is reported. A context that ends during the read gives the I/O
// failure; one that ends while connecting gives the context's own error as the cause.
TEST(Client, TheEndOfTheContextBreaksOffConnectAndReadPromptly) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  ScriptedDaemon d(path, [](int, const std::string&, const base::Signal& stop) { WaitForStop(stop); });
  // With 30 seconds here and the far longer listed time of repo.publish, neither bound can end the
  // call within the two seconds allowed below; only the cancellation can.
  auto client = ClientAt(path, std::chrono::seconds(30));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels from another thread because the call blocks this one. The 100 ms give the client time
  // to connect, send and settle into the read.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Call(ctx, "repo.publish", "r1");
  // The thread refers to cancel in this scope, so it is joined before any assertion can leave the
  // test.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_THAT(r, FailsWith("receive: i/o timeout"));
  // The I/O failure is reported, not the context's own error.
  EXPECT_FALSE(base::Is(r.error(), base::ErrCanceled()));

  // A listener that never accepts, its queue full: connecting retries until
  // the context ends.
  auto full = tmp / "full.sock";
  sockaddr_un addr;
  ASSERT_TRUE(FillAddress(full, addr));
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The smallest backlog, so that few connections fill the queue. Nothing accepts from this
  // listener.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<base::UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, because on Linux a blocking connect to a full Unix socket queue would wait,
    // while this one fails at once and so marks the queue as full.
    base::UniqueFd q(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(q.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    // The descriptors are kept open so that the queued connections go on holding their places
    // while the client tries.
    queued.push_back(std::move(q));
  }
  // Without a full queue the client would connect and fail later with another text, so the test
  // stops here instead of misleading.
  ASSERT_LT(queued.size(), 64u) << "the listen queue never filled";
  auto [ctx2, cancel2] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  auto unreachable = ClientAt(full, std::chrono::seconds(30)).Call(ctx2, "repo.status", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The cause is the context's deadline and not a time-out of the client's, whose 30 seconds had
  // hardly begun. The error also keeps its identity, as the next check shows.
  EXPECT_THAT(unreachable, FailsWith("daemon unreachable (" + full.native() + "): context deadline exceeded"));
  EXPECT_TRUE(base::Is(unreachable.error(), base::ErrDeadlineExceeded()));
  cancel2();
}

// Takes a ResponseError out of a real failed call, then checks the text and missing details on one
// built by hand.
TEST(ResponseError, PresentsTheBodyAndACopyOfItsDetails) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  ScriptedDaemon d(path, Answer([](const cv1::Request& q) {
                     return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, cv1::UnknownCommandBody(q.command))) +
                            "\n";
                   }));
  auto r = ClientAt(path).Call(base::Context::Background(), "repo.nothing", "");
  ASSERT_FALSE(r);
  // The pointer leads into the error held by r, so r must stay alive while it is used.
  const auto* re = base::As<ResponseError>(r.error());
  ASSERT_NE(re, nullptr);
  // Builds the expected body with the function the daemon script used, so the test follows the
  // catalogue's code and key without repeating them.
  auto want = cv1::UnknownCommandBody("repo.nothing");
  EXPECT_EQ(re->PresentationError(), (errcat::Presentation{.Code = errcat::Code(want.code),
                                                           .Severity = errcat::Severity(want.severity),
                                                           .Hint = errcat::Hint(want.hint),
                                                           .Key = errcat::Key(want.message_key)}));
  auto details = re->PresentationDetails();
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->at("command"), "repo.nothing");
  (*details)["command"] = "changed";
  // Asks for the details again after the first copy was changed. The old value shows that the
  // change did not reach the body inside the error.
  EXPECT_EQ(re->PresentationDetails()->at("command"), "repo.nothing");

  ResponseError bare{.body = {.code = "X-1", .severity = "WARN", .hint = "NONE", .message_key = "x.y", .details = {}}};
  EXPECT_EQ(bare.Text(), "[X-1] x.y");
  // A body with empty details presents none at all, not an empty map.
  EXPECT_FALSE(bare.PresentationDetails().has_value());
}

// Each row checks both directions of a typed call: the exact command, repository id and payload
// the daemon reads, and the record the caller gets from the answer.
TEST(Client, TypedCallsRoundTrip) {
  tavrel::testing::TempDir tmp;
  cv1::RepoSummary summary{.ID = "r1", .ServerID = "s1", .DisplayName = "Docs", .Attached = true, .Access = "rw"};
  cv1::RepoStatus status{.RepoID = "r1", .ServerID = "s1", .State = "idle", .Connectivity = "online"};
  cv1::ErrorRecord record{.ID = "e1", .Ts = "2026-01-02T03:04:05Z", .Code = "SYNC-0000", .Msg = "boom"};
  struct Case {
    const char* name;
    // Compared as exact text, so the payload column also fixes the order of the members and which
    // ones are left out.
    std::string command, repo_id, payload;  // what the daemon must see
    std::string result;                     // what it answers
    std::function<void(const Client&, const base::Context&)> call;
  };
  const Case cases[] = {
      {"repo.list", "repo.list", "", "{}", cv1::Marshal(cv1::RepoListResult{.Repos = {{summary}}}),
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.RepoList(ctx);
         ASSERT_THAT(r, IsOk());
         EXPECT_EQ(*r, std::vector<cv1::RepoSummary>{summary});
       }},
      {"repo.status", "repo.status", "r1", "{}", cv1::Marshal(status),
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.RepoStatus(ctx, "r1");
         ASSERT_THAT(r, IsOk());
         EXPECT_EQ(*r, status);
       }},
      {"error.list of one", "error.list", "r1", R"({"repo_id":"r1","limit":25})",
       cv1::Marshal(cv1::ErrorListResult{.Errors = {{record}}}),
       [&](const Client& c, const base::Context& ctx) {
         // The repository id goes out twice, in the envelope and in the payload. The next row,
         // with an empty id and limit 0, leaves both members out and sends "{}".
         auto r = c.ErrorList(ctx, "r1", 25);
         ASSERT_THAT(r, IsOk());
         EXPECT_EQ(*r, std::vector<cv1::ErrorRecord>{record});
       }},
      {"error.list of all", "error.list", "", "{}", R"({"errors":null})",
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.ErrorList(ctx, "", 0);
         ASSERT_THAT(r, IsOk());
         // The daemon answered "errors":null, which reads as an empty list and not as a decoding
         // failure.
         EXPECT_TRUE(r->empty());
       }},
      {"repo.lock", "repo.lock", "r1", R"({"paths":["a.txt","b/c.txt"]})", R"({"output":"2 locked"})",
       [&](const Client& c, const base::Context& ctx) {
         // A failed call becomes "?", which no row expects, so one comparison covers both the
         // success and the text.
         EXPECT_EQ(c.Lock(ctx, "r1", {"a.txt", "b/c.txt"}).value_or("?"), "2 locked");
       }},
      {"repo.unlock", "repo.unlock", "r1", R"({"paths":["a.txt"]})", R"({"output":"1 unlocked"})",
       [&](const Client& c, const base::Context& ctx) {
         EXPECT_EQ(c.Unlock(ctx, "r1", {"a.txt"}).value_or("?"), "1 unlocked");
       }},
      {"system.shutdown", "system.shutdown", "", "{}", R"({"action":"shutdown"})",
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.SystemShutdown(ctx);
         ASSERT_THAT(r, IsOk());
         EXPECT_EQ(r->Action, "shutdown");
       }},
      // An empty or null result reads as an empty record.
      {"empty list", "repo.list", "", "{}", "",
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.RepoList(ctx);
         ASSERT_THAT(r, IsOk());
         EXPECT_TRUE(r->empty());
       }},
      {"null status", "repo.status", "r2", "{}", "null",
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.RepoStatus(ctx, "r2");
         ASSERT_THAT(r, IsOk());
         // A null result counts as no result, so the caller gets a default record and the call
         // does not fail.
         EXPECT_EQ(*r, cv1::RepoStatus{});
       }},
      {"empty lock output", "repo.lock", "r1", R"({"paths":[]})", "",
       [&](const Client& c, const base::Context& ctx) { EXPECT_EQ(c.Lock(ctx, "r1", {}).value_or("?"), ""); }},
      {"result of the wrong shape", "repo.list", "", "{}", R"({"repos":"many"})",
       [&](const Client& c, const base::Context& ctx) {
         EXPECT_THAT(c.RepoList(ctx), FailsContaining("decode repo.list result: "));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    // The script refers to the row by reference; the table outlives each daemon, which is gone at
    // the end of its round.
    ScriptedDaemon d(path, Answer([&c](const cv1::Request& q) { return OkLine(q, c.result); }));
    // A fatal assertion inside the row's function returns from that function alone. The checks of
    // the request below still run and can show what was sent.
    c.call(ClientAt(path), base::Context::Background());
    // One typed call must make exactly one request; a second would show here.
    ASSERT_EQ(d.lines().size(), 1u);
    auto seen = cv1::DecodeRequest(d.lines()[0]);
    ASSERT_THAT(seen, IsOk());
    EXPECT_EQ(seen->client_id, "tavrelctl");
    EXPECT_EQ(seen->command, c.command);
    EXPECT_EQ(seen->repo_id, c.repo_id);
    EXPECT_EQ(seen->payload, c.payload);
  }
}

// Subscription scripts: the acknowledgement (or another answer) and the
// lines behind it in one write, then the connection stays open until the
// client closes it, so that an end of the stream is the client's doing.
// Each connection's fate is reported through the flag.
struct Stream {
  // Makes the first line from the request, whose identifier it must repeat. The lines that follow
  // do not depend on the request and are ready-made text.
  std::function<std::string(const cv1::Request&)> answer;
  std::vector<std::string> lines;
};
// The one result the client accepts as the start of a stream.
std::string AckLine(const cv1::Request& q) { return OkLine(q, R"({"streaming":true})"); }

// Passes all five checks for a sequence above zero. The number also appears in the payload, so
// sequence 8 carries {"n":8} and a test can tell which event it got.
cv1::Event GoodEvent(int64_t seq) {
  return cv1::Event{.protocol = std::string(cv1::kProtocol),
                    .event_id = cv1::EventID(seq),
                    .sequence = seq,
                    .timestamp = "2026-01-02T03:04:05Z",
                    .type = "repo.state_changed",
                    .repo_id = "r1",
                    .payload = R"({"n":)" + std::to_string(seq) + "}"};
}
std::string EventLine(const cv1::Event& ev) { return cv1::EncodeEvent(ev) + "\n"; }

// The flag is shared and not referenced, because the script runs on the daemon's side and sets it
// at a moment the test does not control.
ScriptedDaemon::Script Streams(Stream stream, std::shared_ptr<std::atomic<bool>> client_closed = nullptr) {
  return [stream = std::move(stream), client_closed](int fd, const std::string& line, const base::Signal& stop) {
    auto req = cv1::DecodeRequest(line);
    if (!req) return;
    // Acknowledgement and events are joined into one write, so the client may read events together
    // with the acknowledgement. It must keep those bytes for the stream, or the first events would
    // be lost.
    std::string bytes = stream.answer(*req);
    for (const auto& l : stream.lines) bytes += l;
    base::IgnoreError(WriteAll(fd, bytes, Soon()), "the client judges the stream");
    // Set only when the client closed the connection; a wait ended by the daemon's own stop leaves
    // the flag false. The wait happens even without a flag, as it holds the connection open.
    if (WaitForClientClose(fd, stop) && client_closed) client_closed->store(true);
  };
}

// The sequence numbers of the events up to the end of the stream; the
// bound only ends a test that would otherwise hang.
std::vector<int64_t> SequencesToTheEnd(Subscription& sub) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  std::vector<int64_t> seen;
  for (;;) {
    // Three outcomes: a failure means the ten seconds ran out, an empty value is the end of the
    // stream, and a value is an event.
    auto ev = sub.Receive(ctx);
    if (!ev) {
      ADD_FAILURE() << "the stream did not end: " << ev.error().Message();
      return seen;
    }
    if (!*ev) return seen;
    // Repeats the client's own check on each delivered event, so an event that slipped through
    // unchecked would be reported.
    EXPECT_THAT(Validate(**ev), IsOk());
    seen.push_back((*ev)->sequence);
  }
}

// True when the stream ends with no further event; the bound only ends a
// test that would otherwise hang.
bool EndsNext(Subscription& sub) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto ev = sub.Receive(ctx);
  // Needs a successful Receive that holds no event. A time-out is a failure and gives false, so a
  // stream that merely stays silent does not count as ended.
  return ev.has_value() && !ev->has_value();
}

// The next event, or a failure when the stream ends or stays silent.
base::Result<cv1::Event> NextWithin(Subscription& sub) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // A failed Receive, here the ten-second bound, is passed on to the caller; the end of the stream
  // is turned into a failure on the next line.
  auto ev = TAVREL_TRY(sub.Receive(ctx));
  if (!ev) return base::Fail("the stream ended");
  return std::move(*ev);
}

// Tests the condition before the clock, so one that already holds returns at once. It gives false
// after ten seconds without recording a failure: the caller must assert the result.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Validate, TheFiveChecksOfAnEventInOrder) {
  struct Case {
    const char* name;
    // Spoils an event that is otherwise valid, so a row that changes one member can fail only on
    // that member's check.
    std::function<void(cv1::Event&)> change;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"complete", [](cv1::Event&) {}, ""},
      {"without repository or payload",
       [](cv1::Event& e) {
         e.repo_id.clear();
         e.payload.clear();
       },
       ""},
      {"fractional second and offset", [](cv1::Event& e) { e.timestamp = "2026-01-02T03:04:05.123456789+02:00"; }, ""},
      {"other protocol", [](cv1::Event& e) { e.protocol = "tavrel.contract/v2"; },
       "unsupported protocol: tavrel.contract/v2"},
      {"no protocol", [](cv1::Event& e) { e.protocol.clear(); }, "unsupported protocol: "},
      {"blank event id", [](cv1::Event& e) { e.event_id = " \t"; }, "missing event_id"},
      {"sequence zero", [](cv1::Event& e) { e.sequence = 0; }, "invalid sequence"},
      {"negative sequence", [](cv1::Event& e) { e.sequence = -4; }, "invalid sequence"},
      {"timestamp without a zone", [](cv1::Event& e) { e.timestamp = "2026-01-02T03:04:05"; }, "invalid timestamp"},
      {"date only", [](cv1::Event& e) { e.timestamp = "2026-01-02"; }, "invalid timestamp"},
      {"no timestamp", [](cv1::Event& e) { e.timestamp.clear(); }, "invalid timestamp"},
      {"type of spaces", [](cv1::Event& e) { e.type = "   "; }, "missing event type"},
      // The first failing check is the one reported.
      {"all wrong",
       [](cv1::Event& e) {
         // Resets the whole event, so identifier, sequence, timestamp and type would fail too.
         // Only the protocol is named in the result, as it is checked first.
         e = cv1::Event{};
         e.protocol = "x";
       },
       "unsupported protocol: x"},
      {"id and sequence wrong",
       [](cv1::Event& e) {
         e.event_id.clear();
         e.sequence = 0;
       },
       "missing event_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh event for each row, so that a change does not carry over into the next one.
    auto ev = GoodEvent(7);
    c.change(ev);
    if (std::string(c.want).empty()) {
      EXPECT_THAT(Validate(ev), IsOk());
    } else {
      EXPECT_THAT(Validate(ev), FailsWith(c.want));
    }
  }
}

// Besides the failure text, checks that a refused handshake leaves no connection behind and that
// the request itself was well formed.
TEST(Subscribe, HandshakeFailuresLeaveNoStream) {
  tavrel::testing::TempDir tmp;
  auto answer_result = [](cv1::RawJSON result) {
    return [result](const cv1::Request& q) { return OkLine(q, result); };
  };
  // Starts from a correct streaming acknowledgement and changes it in one respect, so that nothing
  // but the change can cause the refusal.
  auto with = [](std::function<void(cv1::Response&)> change) {
    return [change](const cv1::Request& q) {
      auto r = cv1::OkResponse(q.request_id, R"({"streaming":true})");
      change(r);
      return cv1::EncodeResponse(r) + "\n";
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const cv1::Request&)> answer;
    std::string want;
    // Needed where the text contains the request's random identifier: only the part before it can
    // be written down.
    bool prefix = false;  // want is the start of the text
  };
  const std::string ack = "subscribe: invalid streaming acknowledgement";
  const Case cases[] = {
      {"ok without a result", answer_result(""), ack},
      {"a null result", answer_result("null"), ack},
      {"not streaming", answer_result(R"({"streaming":false})"), ack},
      {"streaming as text", answer_result(R"({"streaming":"true"})"), ack},
      {"no streaming member", answer_result(R"({"stream":true})"), ack},
      {"an array", answer_result("[true]"), ack},
      {"other protocol", with([](cv1::Response& r) { r.protocol = "tavrel.contract/v0"; }),
       R"(subscribe: bad response envelope (protocol="tavrel.contract/v0" request_id=")", true},
      {"other request id", with([](cv1::Response& r) { r.request_id = "elsewhere"; }),
       R"(subscribe: bad response envelope (protocol="tavrel.contract/v1" request_id="elsewhere"))"},
      {"odd status", with([](cv1::Response& r) { r.status = "later"; }), R"(subscribe: unknown status "later")"},
      {"refused with a body",
       [](const cv1::Request& q) {
         return cv1::EncodeResponse(cv1::ErrorResponse(q.request_id, cv1::QuiescingBody())) + "\n";
       },
       "[" + cv1::QuiescingBody().code + "] " + cv1::QuiescingBody().message_key},
      {"refused without a body", with([](cv1::Response& r) {
         // Turns the acknowledgement into a refusal without a body; the result is removed so that
         // the status is all that remains to judge.
         r.status = "error";
         r.result.clear();
       }),
       "error response from daemon"},
      {"answer cut short", [](const cv1::Request& q) { return AckLine(q).substr(0, 30); },
       "subscribe recv: json: unexpected end of JSON input"},
      {"no answer at all", [](const cv1::Request&) { return std::string(); }, "subscribe recv: connection closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // Cut short and silent answers end the connection on the daemon's side.
    bool ends = std::string(c.name) == "answer cut short" || std::string(c.name) == "no answer at all";
    // The refused answers are followed by a good event on a connection that stays open, so the
    // client has to drop the stream by itself. Answer is used for the two rows that need the
    // daemon to hang up.
    ScriptedDaemon::Script script =
        ends ? Answer(c.answer) : Streams({.answer = c.answer, .lines = {EventLine(GoodEvent(1))}}, closed);
    ScriptedDaemon d(path, script);
    auto sub = ClientAt(path).Subscribe(base::Context::Background());
    ASSERT_FALSE(sub);
    if (c.prefix) {
      EXPECT_THAT(sub, FailsContaining(c.want));
    } else {
      EXPECT_THAT(sub, FailsWith(c.want));
    }
    if (std::string(c.name) == "refused with a body") {
      // Reaches the body behind the text: a caller can read code and hint of a refused
      // subscription just as with a failed Call.
      const auto* re = base::As<ResponseError>(sub.error());
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->body, cv1::QuiescingBody());
    }
    // The client closed its connection before Subscribe returned.
    if (!ends) {
      // Checked only for connections the daemon keeps open; on the other two rows the daemon
      // closes first and the flag is never set.
      EXPECT_TRUE(Eventually([&] { return closed->load(); }));
    }
    auto seen = cv1::DecodeRequest(d.lines().at(0));
    ASSERT_THAT(seen, IsOk());
    EXPECT_EQ(seen->command, "events.subscribe");
    EXPECT_EQ(seen->payload, "{}");
    EXPECT_EQ(seen->repo_id, "");
  }
}

// Four ways for a handshake to end early, each with its own cause: cancelled, past the context's
// deadline, past the base time-out, and ended before it began.
TEST(Subscribe, TheHandshakeEndsWithTheContextOrTheTimeOut) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  // A daemon that reads the request and never answers.
  ScriptedDaemon d(path, [](int, const std::string&, const base::Signal& stop) { WaitForStop(stop); });

  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Waits for exactly one request, which works because this block comes first: the later blocks
    // use the same daemon and add to its lines.
    std::thread canceller([&d, cancel = cancel] {
      // Once the request is read, the client waits for the answer.
      if (!Eventually([&] { return d.lines().size() == 1; })) ADD_FAILURE() << "no request";
      // Cancels even when no request was seen, since Subscribe would otherwise sit out its 30
      // seconds.
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto sub = ClientAt(path, std::chrono::seconds(30)).Subscribe(ctx);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Unlike the read in Do, which reports "i/o timeout", the handshake names the context's error
    // once the context has ended.
    EXPECT_THAT(sub, FailsWith("subscribe recv: context canceled"));
    EXPECT_TRUE(base::Is(sub.error(), base::ErrCanceled()));
  }
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto sub = ClientAt(path, std::chrono::seconds(30)).Subscribe(ctx);
    // The context's 100 ms bound the handshake, not the client's 30 seconds, and the cause is
    // again the context's error.
    EXPECT_THAT(sub, FailsWith("subscribe recv: context deadline exceeded"));
    EXPECT_TRUE(base::Is(sub.error(), base::ErrDeadlineExceeded()));
  }
  {
    // Without a deadline of the caller's, the base time-out bounds it.
    auto sub = ClientAt(path, std::chrono::milliseconds(100)).Subscribe(base::Context::Background());
    // This context has neither ended nor a deadline, so there is no context error to name and the
    // plain time-out is reported.
    EXPECT_THAT(sub, FailsWith("subscribe recv: i/o timeout"));
  }
  // An ended context fails before anything is sent.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(ClientAt(path).Subscribe(ended),
              FailsWith("daemon unreachable (" + path.native() + "): context canceled"));
}

// The first bad line ends the stream; it is not skipped. The valid event 4 behind it would
// otherwise turn up in the sequence numbers.
TEST(Subscribe, DeliversEventsUpToTheFirstThatFailsItsChecks) {
  tavrel::testing::TempDir tmp;
  // Builds event 3 with one member spoiled, so the row fails for the reason it names and not for
  // its place in the stream.
  auto bad = [](std::function<void(cv1::Event&)> change) {
    auto ev = GoodEvent(3);
    change(ev);
    return EventLine(ev);
  };
  struct Case {
    const char* name;
    std::string third;  // the line after events 1 and 2
  };
  const Case cases[] = {
      {"other protocol", bad([](cv1::Event& e) { e.protocol = "tavrel.contract/v2"; })},
      {"blank event id", bad([](cv1::Event& e) { e.event_id = "  "; })},
      {"sequence zero", bad([](cv1::Event& e) { e.sequence = 0; })},
      {"timestamp without a zone", bad([](cv1::Event& e) { e.timestamp = "2026-01-02T03:04:05"; })},
      {"type of spaces", bad([](cv1::Event& e) { e.type = "   "; })},
      {"not json", "{\"protocol\":\n"},
      {"sequence as text", R"({"protocol":"tavrel.contract/v1","event_id":"3","sequence":"3"})"
                           "\n"},
      {"line over 4 MiB", R"({"protocol":"tavrel.contract/v1","pad":")" + std::string(4 << 20, 'p') + "\"}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The good events come in the same write as the acknowledgement; blank
    // lines between events are no events.
    ScriptedDaemon d(
        path,
        Streams({.answer = AckLine,
                 .lines = {EventLine(GoodEvent(1)), "\r\n", EventLine(GoodEvent(2)), c.third, EventLine(GoodEvent(4))}},
                closed));
    auto sub = ClientAt(path).Subscribe(base::Context::Background());
    ASSERT_THAT(sub, IsOk());
    // Events 1 and 2 still arrive although the client may already have met the bad line: what was
    // queued before the end is delivered first.
    EXPECT_EQ(SequencesToTheEnd(*sub), (std::vector<int64_t>{1, 2}));
    // The daemon kept the stream open: the client ended it.
    EXPECT_TRUE(Eventually([&] { return closed->load(); }));
  }
}

// Compares the delivered fields with those sent, for a full event and for one without repository
// and payload.
TEST(Subscribe, EventsAreHandedOverAsTheyCame) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  // The least an event may hold. Its fractional timestamp would show a client that parsed the time
  // and wrote it out again in another form.
  auto bare = GoodEvent(9);
  bare.repo_id.clear();
  bare.payload.clear();
  bare.timestamp = "2026-01-02T03:04:05.25Z";
  ScriptedDaemon d(path, Streams({.answer = AckLine, .lines = {EventLine(GoodEvent(8)), EventLine(bare)}}));
  auto sub = ClientAt(path).Subscribe(base::Context::Background());
  ASSERT_THAT(sub, IsOk());
  auto first = NextWithin(*sub);
  ASSERT_THAT(first, IsOk());
  auto want = GoodEvent(8);
  EXPECT_EQ(first->protocol, want.protocol);
  EXPECT_EQ(first->event_id, want.event_id);
  EXPECT_EQ(first->timestamp, want.timestamp);
  EXPECT_EQ(first->type, want.type);
  EXPECT_EQ(first->repo_id, "r1");
  EXPECT_EQ(first->payload, R"({"n":8})");
  auto second = NextWithin(*sub);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->sequence, 9);
  EXPECT_EQ(second->timestamp, "2026-01-02T03:04:05.25Z");
  EXPECT_EQ(second->repo_id, "");
  // A missing payload stays empty. Unlike the payload of a request, it is not replaced by "{}".
  EXPECT_EQ(second->payload, "");
}

TEST(Subscribe, TheReaderWaitsForRoomInAQueueOf64) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  std::vector<std::string> lines;
  // One event more than the queue holds: 64 fill it and the 65th has to wait with the reader.
  for (int64_t i = 1; i <= 65; ++i) lines.push_back(EventLine(GoodEvent(i)));
  auto closed = std::make_shared<std::atomic<bool>>(false);
  ScriptedDaemon d(path, Streams({.answer = AckLine, .lines = lines}, closed));
  auto sub = ClientAt(path).Subscribe(base::Context::Background());
  ASSERT_THAT(sub, IsOk());
  // The reader fills the queue in the background, so the test waits for the count before it looks
  // at the full state.
  ASSERT_TRUE(Eventually([&] { return sub->QueuedForTesting() == 64u; }));
  // Every event was written at once; the 65th waits with the reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After a pause the count is still 64, so the bound is held and was not just passed through on
  // the way up.
  EXPECT_EQ(sub->QueuedForTesting(), 64u);
  // A full queue makes the reader wait; it must not make the client give up the connection.
  EXPECT_FALSE(closed->load());
  // Nothing is dropped: taking one makes room for the one that waited.
  auto first = sub->TryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, 1);
  // The count returns to 64 once the reader puts in event 65, with no further data from the
  // daemon.
  ASSERT_TRUE(Eventually([&] { return sub->QueuedForTesting() == 64u; }));
  std::vector<int64_t> seen;
  // Event 1 is gone, so exactly 64 remain, numbered 2 to 65. One more call would wait, because the
  // stream stays open.
  for (int i = 0; i < 64; ++i) {
    auto ev = sub->Next();
    ASSERT_THAT(ev, IsOk());
    seen.push_back(ev->sequence);
  }
  EXPECT_EQ(seen.front(), 2);
  EXPECT_EQ(seen.back(), 65);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Cancels while the reader waits in one of its two places, on the socket or on a full queue.
// Either wait must end at once.
TEST(Subscribe, TheEndOfTheContextClosesTheQueuePromptly) {
  tavrel::testing::TempDir tmp;
  struct Case {
    const char* name;
    int events;     // written behind the acknowledgement
    // For 100 events the queue stops at its bound of 64; for two it holds both and the reader is
    // back at the socket.
    size_t queued;  // queued when the context ends
  };
  const Case cases[] = {
      {"the reader waits for events", 2, 2},
      {"the reader waits for room", 100, 64},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tmp / ("d" + std::to_string(n++) + ".sock");
    std::vector<std::string> lines;
    for (int64_t i = 1; i <= c.events; ++i) lines.push_back(EventLine(GoodEvent(i)));
    auto closed = std::make_shared<std::atomic<bool>>(false);
    ScriptedDaemon d(path, Streams({.answer = AckLine, .lines = lines}, closed));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto sub = ClientAt(path).Subscribe(ctx);
    ASSERT_THAT(sub, IsOk());
    // Cancelling earlier would make the number of delivered events depend on how far the reader
    // had come.
    ASSERT_TRUE(Eventually([&] { return sub->QueuedForTesting() == c.queued; }));
    auto start = std::chrono::steady_clock::now();
    cancel();
    // The events queued before the end are still delivered, then the end.
    // A reader that waited for room holds one more event already read: the
    // first event taken makes room for it before the reader sees the end.
    std::vector<int64_t> want;
    for (int64_t i = 1; i <= static_cast<int64_t>(c.queued); ++i) want.push_back(i);
    std::vector<int64_t> seen = SequencesToTheEnd(*sub);
    // With 100 events both 64 and 65 delivered events are accepted: when 65 were seen, number 65
    // is added to the expected list. With two events the first condition is false and exactly 1, 2
    // are required.
    if (c.events > static_cast<int>(c.queued) && seen.size() == want.size() + 1) want.push_back(want.size() + 1);
    EXPECT_EQ(seen, want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Ending the context must also close the socket, not just the queue; the daemon notices the
    // close on its side.
    EXPECT_TRUE(Eventually([&] { return closed->load(); }));
  }
}

// No events are written, so the reading thread can return only through Close.
TEST(Subscribe, CloseFromAnotherThreadWakesTheSubscriber) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  auto closed = std::make_shared<std::atomic<bool>>(false);
  ScriptedDaemon d(path, Streams({.answer = AckLine, .lines = {}}, closed));
  auto sub = ClientAt(path).Subscribe(base::Context::Background());
  ASSERT_THAT(sub, IsOk());
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    // Set just before the call to Receive, so Close may come shortly before the wait or during it.
    // The end must be seen either way.
    waiting = true;
    ended = EndsNext(*sub);
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  sub->Close();
  // The join comes before the flag is read and before this thread uses the subscription again.
  reader.join();
  ASSERT_TRUE(ended.load());
  EXPECT_TRUE(Eventually([&] { return closed->load(); }));
  // After the end all three ways of reading stay usable: Ready remains fired, TryReceive gives
  // nothing, and Next fails at once instead of waiting.
  EXPECT_TRUE(sub->Ready().Fired());
  EXPECT_FALSE(sub->TryReceive().has_value());
  EXPECT_THAT(sub->Next(), FailsWith("subscription ended"));
}

// Sends one byte more than kMaxAnswer and expects both a failure and a closed connection, since
// the rest of such an answer must not be read.
TEST(Client, AnAnswerOverTheCapFailsAndItsConnectionCloses) {
  tavrel::testing::TempDir tmp;
  auto path = tmp / "d.sock";
  auto closed = std::make_shared<std::atomic<bool>>(false);
  ScriptedDaemon d(path, [closed](int fd, const std::string& line, const base::Signal& stop) {
    auto q = cv1::DecodeRequest(line);
    if (!q) return;
    // An answer of 64 MiB and one byte before its line end.
    std::string head =
        R"({"protocol":"tavrel.contract/v1","request_id":")" + q->request_id + R"(","status":"ok","result":{"x":")";
    std::string tail = R"("}})";
    // The filler makes up what head and tail leave, so the three together are 64 MiB and one byte.
    // The line end is added afterwards and is not part of that sum.
    std::string text = head + std::string((64 << 20) + 1 - head.size() - tail.size(), 'a') + tail;
    // The client closes at the cap, so the write may fail before its end. The long deadline is for
    // moving 64 MiB on a slow machine.
    base::IgnoreError(WriteAll(fd, text + "\n", std::chrono::steady_clock::now() + std::chrono::seconds(60)),
                      "the client stops reading at the cap");
    if (WaitForClientClose(fd, stop)) closed->store(true);
  });
  // The time-out is raised to 60 seconds so that the cap, and not the clock, ends the read.
  auto r = ClientAt(path, std::chrono::seconds(60)).Call(base::Context::Background(), "repo.status", "r1");
  EXPECT_THAT(r, FailsWith("receive: value too long"));
  // The cause keeps its identity below the "receive: " text, so a caller can recognise it without
  // comparing strings.
  EXPECT_TRUE(base::Is(r.error(), contractwire::ErrValueTooLong()));
  EXPECT_TRUE(Eventually([&] { return closed->load(); }));
}

TEST(Client, ASocketPathMustBeAbsolute) {
  tavrel::testing::TempDir tmp;
  ScriptedDaemon d(tmp / "d.sock", Answer([](const cv1::Request& q) { return AckLine(q); }));
  // The working folder belongs to the whole process; it is changed only around the two calls and
  // restored before the results are judged.
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The relative path names the listener from this working folder.
  auto client = ClientAt("d.sock");
  auto call = client.Call(base::Context::Background(), "repo.status", "");
  auto sub = client.Subscribe(base::Context::Background());
  std::filesystem::current_path(saved);
  EXPECT_THAT(call, FailsWith("daemon unreachable (d.sock): socket path is not absolute"));
  EXPECT_THAT(sub, FailsWith("daemon unreachable (d.sock): socket path is not absolute"));
  // The listener was reachable through the relative path, so zero accepted connections show that
  // the client refused before it dialled.
  EXPECT_EQ(d.accepted(), 0);
}

// A listener made by a child that gives up root for nobody before it
// listens; it reports how many bytes each connection brought.
TEST(Client, RefusesAListenerOfAnotherUser) {
  // Giving up root for another user is possible only for root, so the test is skipped for other
  // users.
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another uid needs root to make";
  constexpr uid_t kNobody = 65534;
  tavrel::testing::TempDir tmp;
  auto path = tmp / "other.sock";
  sockaddr_un addr;
  // The address is filled in before the fork, because the child may make only system calls.
  ASSERT_TRUE(FillAddress(path, addr));
  // Three one-way signals: ready tells the parent that the child listens, report carries one byte
  // count per connection, and release lets the child exit.
  int ready[2], report[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    ::close(ready[0]);
    ::close(report[0]);
    ::close(release[1]);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binds while still root, so the temporary folder need not be writable for the other user.
    // Each step that fails has its own exit code, which the parent prints at the end.
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    // The group goes first: after setuid the process no longer has the right to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    // Must follow the change of user, because Linux gives the connecting side the credentials the
    // listener had when it called listen.
    if (::listen(l, 4) != 0) ::_exit(4);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(5);
    // Two connections, one for Call and one for Subscribe. Both are really accepted, as the client
    // can ask for the listener's user only once connected.
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) ::_exit(6);
      char buf[4096];
      unsigned char got = 0;
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        // Stops at 255 instead of wrapping: 256 bytes would otherwise become 0 and read as
        // "nothing written". With 200 counted and 100 more the sum 300 is stored as 255.
        got = static_cast<unsigned char>(got + n > 255 ? 255 : got + n);
      }
      ::close(c);
      // Sent only after the read loop has met the end of the connection, so the count covers what
      // the client wrote before it closed.
      if (::write(report[1], &got, 1) != 1) ::_exit(7);
    }
    // Waits until the parent closes its end of release; the read then returns without a byte and
    // the child exits with 0.
    char wait;
    (void)!::read(release[0], &wait, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  ::close(release[0]);
  char one = 0;
  // The parent has closed its own write end, so a child that died early gives an end of file here
  // and the assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &one, 1), 1);

  auto client = ClientAt(path);
  const std::string want =
      "daemon unreachable (" + path.native() + "): the socket's listener runs as uid 65534, not as uid 0";
  EXPECT_THAT(client.Call(base::Context::Background(), "repo.status", ""), FailsWith(want));
  EXPECT_THAT(client.Subscribe(base::Context::Background()), FailsWith(want));
  // Nothing was written on either connection.
  for (int i = 0; i < 2; ++i) {
    // Starts at 255, not 0, so a read that stored nothing could not pass for an empty connection.
    unsigned char got = 255;
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 0) << "connection " << i;
  }
  ::close(release[1]);
  int status = 0;
  // Comes after release is closed, or parent and child would wait for each other. The status shows
  // whether the child got through all its steps.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(report[0]);
}

// The daemon's own contract server: its acknowledgement and its event lines
// pass the client's checks.
TEST(Subscribe, TheContractServersStreamPassesTheChecks) {
  tavrel::testing::TempDir tmp;
  ipcserver::Server server(tmp / "s.sock");
  // The server and the subscription share this context, so it is cancelled only at the very end;
  // earlier it would end the stream itself and hide what Stop does.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_THAT(server.Start(ctx), IsOk());
  Client gui{
      .socket_path = tmp / "s.sock", .timeout = std::chrono::seconds(10), .client_id = std::string(kGUIClientID)};
  auto sub = gui.Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  // Published after Subscribe has returned, so the subscriber is already registered and both
  // events reach it.
  server.NewRepoEvent("", "activity.changed");
  server.NewRepoEvent("r9", "repo.state_changed", base::json::Value{{"new_state", "active"}});
  auto a = NextWithin(*sub);
  auto b = NextWithin(*sub);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(Validate(*a), IsOk());
  EXPECT_THAT(Validate(*b), IsOk());
  EXPECT_EQ(a->type, "activity.changed");
  // Neighbouring numbers mean nothing was dropped between the two; the absolute value is left
  // open.
  EXPECT_EQ(b->sequence, a->sequence + 1);
  EXPECT_EQ(b->repo_id, "r9");
  EXPECT_EQ(b->payload, R"({"new_state":"active"})");
  // The server ending its stream ends the subscription.
  server.Stop();
  // The context is still alive here, so the end seen by the subscriber comes from the server
  // closing the stream.
  EXPECT_TRUE(EndsNext(*sub));
  cancel();
}

}  // namespace
}  // namespace tavrel::ipcclient
