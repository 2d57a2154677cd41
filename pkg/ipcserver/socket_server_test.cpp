/*
 * Drives a SocketServer over a real Unix socket in a temporary directory, either with Raw, which
 * exchanges bare lines, or with the client, which turns a refusal into an error. A typical test
 * adjusts the options from EchoOptions, starts the server, then checks answers, closed
 * connections, log lines or what is left on disk. Handlers and hooks run off the test's thread, so
 * state shared with them sits behind a mutex, an atomic or a promise and is declared before the
 * server that refers to it.
 */
#include "pkg/ipcserver/socket_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/log_to_file.hpp"
#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/test_support.hpp"
#include "pkg/privatefile/privatefile.hpp"
#include "pkg/talk/logger.hpp"

namespace tavrel::ipcserver {
namespace {

using namespace testsupport;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The socket's path is built from tmp, so tmp has to stay the first member. The "run" folder does
// not exist yet: Start has to create it, or a test that needs it earlier does so itself.
struct Fixture : ::testing::Test {
  tavrel::testing::TempDir tmp;
  fs::path sock = tmp / "run" / "t.sock";
  base::Context ctx = base::Context::Background();
};

// A missing line is recorded as a failure and the text "null" is decoded in its place, so the
// empty optional is not dereferenced. The checks are EXPECTs because a function that returns a
// value cannot use ASSERT; the caller gets a default Response and goes on.
cv1::Response MustDecode(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  auto r = cv1::DecodeResponse(line.value_or("null"));
  EXPECT_THAT(r, IsOk());
  return r.value_or(cv1::Response{});
}

using ServerTest = Fixture;

TEST_F(ServerTest, AnswersRequestsInOrderOnOneConnectionAndThroughTheClient) {
  SocketServer s(EchoOptions(sock));
  ASSERT_THAT(s.Start(ctx), IsOk());
  // The folder was created owner-only and so was the socket.
  struct stat st;
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, and the equality demands exactly owner read, write and
  // enter. For the socket below, the test asks just that group and others have no bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  Raw raw(sock);
  // Blank lines get no answer; two requests back to back get two in order.
  ASSERT_TRUE(raw.Send("\n   \r\n" + RequestLine("repo.list", "a") + RequestLine("repo.status", "b")));
  // Had a blank line been answered, that answer would arrive here and the id "a" would not match.
  auto first = MustDecode(raw.Line());
  auto second = MustDecode(raw.Line());
  EXPECT_EQ(first.request_id, "a");
  EXPECT_EQ(first.result, R"({"command":"repo.list"})");
  EXPECT_EQ(second.request_id, "b");
  EXPECT_EQ(second.status, "ok");

  auto result = ClientOf(sock).Call(ctx, "system.hello", "", "");
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, R"({"command":"system.hello"})");
}

// A request may carry a one-time code: once its turn ends, answered or
// refused, the line and the decoded payload hold zeros only.
TEST_F(ServerTest, RequestBytesAreZeroedOnEveryWayOut) {
  // Guards left, which the hook fills on the server's side while the test polls it. Both are
  // declared before the server and so outlive it.
  std::mutex mu;
  std::vector<std::string> left;  // what each turn left, line and payload
  SocketOptions o = EchoOptions(sock);
  // The two views are copied into a string because the test looks at the bytes long after the hook
  // has returned.
  o.after_request_for_testing = [&](std::string_view line, std::string_view payload) {
    std::lock_guard lock(mu);
    left.push_back(std::string(line) + std::string(payload));
  };
  SocketServer s(o);
  ASSERT_THAT(s.Start(ctx), IsOk());
  const std::string code = "K7QX-2MPD-9WZA";
  cv1::Request answered = RequestOf("activation.finish", "a");
  answered.payload = R"({"server_id":"home","otp":")" + code + R"("})";
  cv1::Request invalid = RequestOf("activation.finish", "b");
  invalid.payload = answered.payload;
  invalid.protocol = "tavrel.contract/v0";  // refused by the envelope check
  Raw raw(sock);
  // Three ways for a turn to end, with the code in each line: a request that is answered, one that
  // decodes but is refused for its protocol, and one that does not parse as JSON.
  ASSERT_TRUE(raw.Send(cv1::EncodeRequest(answered) + "\n" + cv1::EncodeRequest(invalid) + "\n" + "{\"otp\":\"" + code +
                       "\" not json\n"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw.Line().has_value()) << "answer " << i;
  // A turn ends just after its answer is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until three turns have reported or ten seconds are over. The lock's scope closes before
  // the sleep, so the hook can get in between two looks. A time-out just leaves the loop, and the
  // size check after it fails.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (left.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(left.size(), 3u);
  for (const std::string& l : left) {
    // An empty string would pass the zero check too, since find_first_not_of returns npos for it.
    // This line makes sure the hook was given bytes to look at.
    EXPECT_FALSE(l.empty());
    EXPECT_EQ(l.find_first_not_of('\0'), std::string::npos) << "not zeroed: " << l;
  }
}

TEST_F(ServerTest, ClientReportsErrorAnswersDeadlinesAndAMissingDaemon) {
  // Holds the "slow" handler until the test sets it. Atomic, because the handler reads it while
  // the test's thread writes it.
  std::atomic<bool> release{false};
  SocketOptions o = EchoOptions(sock);
  o.handler = [&](const cv1::Request& req) {
    if (req.command == "slow") {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (req.command != "repo.status" && req.command != "slow") {
      return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
    }
    return EchoHandler(req);
  };
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  auto client = ClientOf(sock);

  auto unknown = client.Call(ctx, "repo.nothing", "r1", "");
  ASSERT_THAT(unknown, FailsWith("[PROTO-0003] proto.unknown_command"));
  // The message alone does not carry the details. Looking up the typed error shows that the client
  // keeps the whole error body for its caller.
  const auto* re = base::As<ipcclient::ResponseError>(unknown.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->body.details.at("command"), "repo.nothing");

  // The context's deadline bounds the whole exchange.
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The handler would not answer until release is set, so the return comes from the 100 ms
  // deadline. The prefix tells that connecting and sending had worked and the wait for the answer
  // failed. The two second bound leaves room for a slow machine.
  EXPECT_THAT(client.Call(short_ctx, "slow", "", ""), FailsContaining("receive: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  cancel();
  // Ends the handler's loop, so that its thread can finish before the server is destroyed.
  release = true;

  // The folder exists but holds no such socket, so it is the connect that fails, and the message
  // names the path that was tried.
  auto missing = ClientOf(tmp / "none.sock");
  EXPECT_THAT(missing.Call(ctx, "repo.status", "", ""),
              FailsContaining("daemon unreachable (" + (tmp / "none.sock").native() + "): connect "));
}

TEST_F(ServerTest, MalformedLinesAreAnsweredAndTheConnectionStaysOpen) {
  SocketOptions o = EchoOptions(sock);
  o.handler = [](const cv1::Request& req) {
    // As the dispatch compares commands exactly.
    if (req.command != "repo.status") return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
    return EchoHandler(req);
  };
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  // detail_key picks one entry of the error's details, and detail_prefix is the text that entry
  // must start with. The entry may go on after it, as parser messages do.
  struct Case {
    std::string line;
    std::string request_id;
    std::string key;
    std::string detail_key;
    std::string detail_prefix;
  };
  // The members of a valid envelope without braces, so that a case can append its own command.
  const std::string good = R"("protocol":"tavrel.contract/v1","request_id":"q","client_id":"c")";
  // The first three lines do not decode, so their answers carry no request id. "null" decodes to
  // an empty envelope, whose empty protocol is refused. From there on the id "q" comes back. A
  // command of two blanks counts as missing, but " repo.status " is not trimmed: it reaches the
  // handler as it stands and is unknown there.
  const Case cases[] = {
      {"not json", "", "proto.parse_error", "detail", "json: invalid character"},
      {R"({"protocol":"tavrel.contract/v1"} {"x":1})", "", "proto.parse_error", "detail", "json: trailing data"},
      {R"({"protocol":7})", "", "proto.parse_error", "detail", "request: member \"protocol\" must be a string"},
      {"null", "", "proto.invalid_envelope", "detail", "unsupported protocol: "},
      {R"({"protocol":"tavrel.contract/v2","request_id":"q"})", "q", "proto.invalid_envelope", "detail",
       "unsupported protocol: tavrel.contract/v2"},
      {"{" + good + R"(,"command":"  "})", "q", "proto.invalid_envelope", "detail", "missing command"},
      {"{" + good + R"(,"command":" repo.status "})", "q", "proto.unknown_command", "command", " repo.status "},
  };
  // One connection for the whole table: a case that closed it would make the next one fail.
  Raw raw(sock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(raw.Send(c.line + "\n"));
    auto r = MustDecode(raw.Line());
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.request_id, c.request_id);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message_key, c.key);
    // rfind with position 0 is a starts-with test. A missing entry is created empty by the index
    // operator and fails the comparison, as the prefixes are not empty.
    EXPECT_EQ(r.error->details[c.detail_key].rfind(c.detail_prefix, 0), 0u) << r.error->details[c.detail_key];
  }
  ASSERT_TRUE(raw.Send(RequestLine("repo.status", "after")));
  EXPECT_EQ(MustDecode(raw.Line()).request_id, "after");
}

using tavrel::testing::LogCapture;

// The text by which the tests find the server's report among the captured log lines.
constexpr std::string_view kFullTable = "connection table full";

// One local program holding the whole table with idle connections must not
// lock out the clients that open one connection per request: each newcomer
// takes the place of the connection that has waited longest, and the flood
// is reported once.
TEST_F(ServerTest, IdleConnectionsYieldToRequestClients) {
  LogCapture log;
  SocketOptions o = EchoOptions(sock);
  // Far longer than the client's two minute time-out below, so idle connections cannot expire in
  // time to let a locked-out client through.
  o.limits.idle = std::chrono::minutes(10);
  o.limits.full_table_report = std::chrono::hours(1);  // however slow the flood
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  const size_t cap = Limits{}.max_connections;
  std::vector<std::unique_ptr<Raw>> idle;
  // With the default table size, the last 44 connections find it full and need the place of an
  // older one. The vector keeps the test's ends open, so a close can only come from the server.
  for (size_t i = 0; i < cap + 44; ++i) idle.push_back(std::make_unique<Raw>(sock));

  // A locked-out client is answered only once an idle connection reaches its
  // time-out; the client gives up well before that, so an answer at all
  // shows the newcomer took an idle connection's place.
  auto client = ClientOf(sock);
  client.timeout = std::chrono::minutes(2);
  auto answer = client.Call(ctx, "repo.status", "", "");
  ASSERT_THAT(answer, IsOk()) << "locked out until an idle connection timed out";
  EXPECT_EQ(*answer, R"({"command":"repo.status"})");

  // The oldest ones were closed to make room; the newest still wait.
  EXPECT_TRUE(idle.front()->Closed());
  ASSERT_TRUE(idle.back()->Send(RequestLine("repo.status", "last")));
  EXPECT_EQ(MustDecode(idle.back()->Line()).request_id, "last");
  const auto reports = log.LinesWith(kFullTable);
  ASSERT_EQ(reports.size(), 1u) << "one report for the whole flood";
  // The report is written at the first close and counts just that one. The closes that follow fall
  // within the hour set above and add no line.
  EXPECT_THAT(reports[0], HasSubstr("closed 1 waiting connections and refused 0 new ones"));
}

// Only when no connection waits for a request (all are busy or stream
// events) is a newcomer refused; the refusals are reported once, and the
// busy connections still get their answers.
TEST_F(ServerTest, FullTableOfBusyConnectionsRefusesNewcomersAndReportsOnce) {
  LogCapture log;
  // Guards inside, ended and release, which the handler and the hook share with the test.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  SocketOptions o = EchoOptions(sock);
  o.limits.max_connections = 2;
  // The turns that have ended: their connections wait again.
  int ended = 0;
  o.after_request_for_testing = [&](std::string_view, std::string_view) {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  };
  // Parks its connection's turn until release. Waiting on cv gives up mu, so the second request
  // can enter while the first is still held, and inside can reach 2.
  o.handler = [&](const cv1::Request& req) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return EchoHandler(req);
  };
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  Raw first(sock);
  Raw second(sock);
  ASSERT_TRUE(first.Send(RequestLine("repo.status", "a")));
  ASSERT_TRUE(second.Send(RequestLine("repo.status", "b")));
  {
    std::unique_lock lock(mu);
    // A connection counts as busy once its request is being handled. Without this wait one of the
    // two might still be waiting for a request and would be closed in favour of a newcomer,
    // instead of the newcomer being refused.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; }));
  }
  // Thirty newcomers are turned away, yet the report checked below says 1: it is written at the
  // first refusal, and the later ones cause no second line.
  for (int i = 0; i < 30; ++i) {
    Raw refused(sock);
    EXPECT_TRUE(refused.Closed()) << i;
  }
  {
    std::lock_guard lock(mu);
    // Set under mu, so that a handler which has just tested the condition but is not asleep yet
    // cannot miss the notification.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(MustDecode(first.Line()).request_id, "a");
  EXPECT_EQ(MustDecode(second.Line()).request_id, "b");
  {
    // An answer can reach the client before its connection's thread is
    // back to waiting; the second connection's next wait must begin after
    // the first one's.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended == 2; }));
  }
  // Which of the two turns ended first is open. One more exchange on the second connection
  // restarts its wait, and that leaves the first as the one waiting longest.
  ASSERT_TRUE(second.Send(RequestLine("repo.status", "b2")));
  EXPECT_EQ(MustDecode(second.Line()).request_id, "b2");
  const auto reports = log.LinesWith(kFullTable);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("(2 connections): closed 0 waiting connections and refused 1 new ones"));

  // The answered connections wait again, and the one waiting longest
  // yields to a newcomer.
  Raw next(sock);
  // Both places are taken by waiting connections, so this newcomer takes that of first. The checks
  // below show that first was closed and second was spared.
  ASSERT_TRUE(next.Send(RequestLine("repo.status", "c")));
  EXPECT_EQ(MustDecode(next.Line()).request_id, "c");
  EXPECT_TRUE(first.Closed());
  ASSERT_TRUE(second.Send(RequestLine("repo.status", "d")));
  EXPECT_EQ(MustDecode(second.Line()).request_id, "d");
}

TEST_F(ServerTest, OverlongLineIsAnsweredBeforeTheCloseAndSilenceClosesQuietly) {
  SocketOptions o = EchoOptions(sock);
  o.limits.max_line = 4096;
  o.limits.idle = std::chrono::milliseconds(200);
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());

  {
    // Just below the limit is read and answered.
    Raw raw(sock);
    std::string line = RequestLine("repo.status", "near");
    // Pads with blanks just before the line's last two characters, the closing brace and the
    // newline, where JSON allows them. A line of 100 bytes gets 3996 blanks and ends up at 4096,
    // newline included, so its text is 4095 bytes long.
    line.insert(line.size() - 2, std::string(4096 - line.size(), ' '));
    ASSERT_EQ(line.size(), 4096u);
    ASSERT_TRUE(raw.Send(line));
    EXPECT_EQ(MustDecode(raw.Line()).request_id, "near");
  }
  {
    Raw raw(sock);
    // 4096 bytes and no newline: the answer has to come once the limit is reached, not when the
    // line ends. No request was decoded, hence the empty request id.
    ASSERT_TRUE(raw.Send(std::string(4096, 'x')));
    auto r = MustDecode(raw.Line());
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.request_id, "");
    EXPECT_EQ(r.error, ErrBody("PROTO-0001", "proto.parse_error", "ERROR", "NONE",
                               {{"detail", "request line longer than 4096 bytes"}}));
    EXPECT_TRUE(raw.Closed());
  }
  {
    // Each line starts a new wait; silence after it ends the connection.
    Raw raw(sock);
    // The two sleeps add up to 240 ms, more than the 200 ms limit, so a wait that was not renewed
    // by the blank line would have closed the connection. The close is due 200 ms after the last
    // line, which gives at least 120 + 120 + 200 = 440 ms in total.
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(raw.Send("\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(raw.Send(RequestLine("repo.status", "late")));
    EXPECT_EQ(MustDecode(raw.Line()).request_id, "late");
    EXPECT_TRUE(raw.Closed());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(440));
  }
}

TEST_F(ServerTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreRefused) {
  // The folder is made by hand because the socket file is bound before a server has run, and it
  // gets mode 0700 so that Start accepts it.
  fs::create_directories(sock.parent_path());
  ::chmod(sock.parent_path().c_str(), 0700);
  {
    // A socket file nobody accepts on any more, as a killed daemon leaves it.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr;
    ASSERT_TRUE(contractwire::FillAddress(sock, addr));
    // bind creates the file, and no listen follows. Closing the descriptor at the end of the scope
    // does not remove the file, so what remains is a socket that refuses connections.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::is_socket(sock));
  SocketServer first(EchoOptions(sock));
  ASSERT_THAT(first.Start(ctx), IsOk());
  EXPECT_THAT(ClientOf(sock).Call(ctx, "repo.status", "", ""), IsOk());

  SocketServer second(EchoOptions(sock));
  EXPECT_THAT(second.Start(ctx), FailsWith("tavrel daemon is already listening on " + sock.native()));
  // The refused start left the live server alone.
  EXPECT_THAT(ClientOf(sock).Call(ctx, "repo.status", "", ""), IsOk());
  // Stop removes the socket file, which frees the path for the plain file written next.
  first.Stop();
  EXPECT_FALSE(fs::exists(sock));

  tavrel::testing::WriteFile(sock, "not a socket");
  SocketServer third(EchoOptions(sock));
  EXPECT_THAT(third.Start(ctx), FailsContaining("listen unix " + sock.native()));
  // A file that is not a socket must survive the failed start with its content unchanged.
  EXPECT_EQ(tavrel::testing::ReadFile(sock), "not a socket");
}

TEST_F(ServerTest, SocketFolderMustBeARealPrivateFolder) {
  fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  SocketServer s1(EchoOptions(shared / "t.sock"));
  auto st = s1.Start(ctx);
  EXPECT_THAT(st, FailsContaining("protect IPC directory: "));
  ASSERT_FALSE(st);
  // The cause has to be found beneath the "protect IPC directory: " prefix, so that callers can
  // test for it without reading the text. The ASSERT above comes first because st holds an error
  // only if Start failed.
  EXPECT_TRUE(base::Is(st.error(), privatefile::ErrNotPrivate()));
  struct stat info;
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "a folder we did not create is checked, never changed";

  fs::path target = tmp / "target";
  fs::create_directories(target);
  // The link leads to a real directory, but the socket's parent itself is a link, and that is
  // refused. The case after it has a plain file as the parent.
  fs::create_directory_symlink(target, tmp / "link");
  SocketServer s2(EchoOptions(tmp / "link" / "t.sock"));
  EXPECT_THAT(s2.Start(ctx), FailsWith("protect IPC directory: IPC parent must be a real private directory"));
  tavrel::testing::WriteFile(tmp / "file", "");
  SocketServer s3(EchoOptions(tmp / "file" / "t.sock"));
  EXPECT_THAT(s3.Start(ctx), FailsContaining("IPC parent must be a real private directory"));
}

TEST_F(ServerTest, ARelativeSocketPathIsRefusedBeforeAnythingIsMade) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is moved into tmp so that a folder made
  // by mistake would land there and be seen, and it is put back before the first check.
  fs::current_path(tmp.path());
  SocketServer server(EchoOptions(".tavrel/daemon.sock"));
  auto st = server.Start(ctx);
  fs::current_path(before);
  EXPECT_THAT(st, FailsWith("listen unix .tavrel/daemon.sock: socket path is not absolute"));
  EXPECT_FALSE(fs::exists(tmp / ".tavrel")) << "no folder is made for a socket nobody would find";
}

TEST_F(ServerTest, FailedProtectionRemovesTheNewSocket) {
  SocketOptions o = EchoOptions(sock);
  // Protecting comes after the bind, so the file already exists when this fails. Start has to take
  // it away again, or a socket without its protection would stay behind.
  o.protect = [](const fs::path&) -> base::Status { return base::Fail("no ACL here"); };
  SocketServer s(std::move(o));
  EXPECT_THAT(s.Start(ctx), FailsWith("protect IPC socket: no ACL here"));
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(ServerTest, StopLeavesASuccessorsSocketFile) {
  SocketServer s(EchoOptions(sock));
  ASSERT_THAT(s.Start(ctx), IsOk());
  // Another daemon replaced the file meanwhile.
  fs::remove(sock);
  tavrel::testing::WriteFile(sock, "successor");
  // The path is the same but the file is another one, so Stop must not delete by name alone.
  s.Stop();
  EXPECT_EQ(tavrel::testing::ReadFile(sock), "successor");
}

TEST(PeerUid, OnlyTheDaemonsOwnUserIsServed) {
  // The first argument is the peer's uid, the second the daemon's. The two have to be equal, and
  // uid 0 gets no exception on either side.
  EXPECT_THAT(CheckPeerUid(1000, 1000), IsOk());
  EXPECT_THAT(CheckPeerUid(0, 0), IsOk());
  EXPECT_THAT(CheckPeerUid(1001, 1000), FailsWith("peer uid 1001 is not the daemon's user 1000"));
  // Root is a stranger to a user's daemon too.
  EXPECT_THAT(CheckPeerUid(0, 1000), FailsWith("peer uid 0 is not the daemon's user 1000"));
  EXPECT_THAT(CheckPeerUid(1000, 0), FailsWith("peer uid 1000 is not the daemon's user 0"));
}

TEST_F(ServerTest, DrainRefusesAllButStateReadsAndKeepsTheConnection) {
  SocketServer s(EchoOptions(sock));
  ASSERT_THAT(s.Start(ctx), IsOk());
  // On success the result holds a function that ends the drain. The refusals last until it is
  // called near the end of the test.
  auto resume = s.QuiesceRequests(ctx);
  ASSERT_THAT(resume, IsOk());
  Raw raw(sock);
  for (const char* cmd : {"system.hello", "system.status", "messages.catalog"}) {
    ASSERT_TRUE(raw.Send(RequestLine(cmd)));
    EXPECT_EQ(MustDecode(raw.Line()).status, "ok") << cmd;
  }
  ASSERT_TRUE(raw.Send(RequestLine("repo.status", "drained")));
  auto refused = MustDecode(raw.Line());
  EXPECT_EQ(refused.request_id, "drained");
  ASSERT_TRUE(refused.error.has_value());
  // The parentheses around the body keep the macro from splitting it at the commas between its
  // braces.
  EXPECT_EQ(*refused.error, (cv1::ErrorBody{.code = "SYSTEM-0002",
                                            .severity = "WARN",
                                            .hint = "RETRY_BACKOFF",
                                            .message_key = "system.quiescing",
                                            .details = {}}));
  (*resume)();
  ASSERT_TRUE(raw.Send(RequestLine("repo.status", "resumed")));
  EXPECT_EQ(MustDecode(raw.Line()).status, "ok");
}

TEST_F(ServerTest, DrainWaitsForARequestInProgress) {
  // A promise can be fulfilled once, so this handler is good for a single request.
  std::promise<void> entered, finish;
  auto finish_f = finish.get_future().share();
  SocketOptions o = EchoOptions(sock);
  o.handler = [&](const cv1::Request& req) {
    entered.set_value();
    finish_f.wait();
    return EchoHandler(req);
  };
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  Raw raw(sock);
  ASSERT_TRUE(raw.Send(RequestLine("repo.status")));
  // The drain must begin while the request is inside the handler; started earlier, it might find
  // nothing to wait for.
  entered.get_future().wait();
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(50));
  // The handler is still held, so the drain gives up when its 50 ms are over and fails. The
  // request itself is not dropped: it is answered as soon as finish is set.
  EXPECT_FALSE(s.QuiesceRequests(short_ctx));
  finish.set_value();
  EXPECT_EQ(MustDecode(raw.Line()).status, "ok");
  cancel();
}

TEST_F(ServerTest, ProcessActionsRunOnlyAfterAnOkAnswerWasWritten) {
  std::promise<void> answered;
  auto answered_f = answered.get_future().share();
  std::atomic<int> restarts{0}, shutdowns{0};
  std::atomic<bool> saw_answer_first{false};
  SocketOptions o = EchoOptions(sock);
  o.handler = [](const cv1::Request& req) {
    // The request id chooses the outcome, so the same command can be seen once refused and once
    // accepted.
    if (req.command == "system.shutdown" && req.request_id == "refuse") {
      return cv1::ErrorResponse(req.request_id, cv1::UnknownCommandBody(req.command));
    }
    return EchoHandler(req);
  };
  o.restart = [&] {
    // Waits for the test to say that it has read the answer. If the action ran before the write,
    // no answer could arrive, the wait would time out after five seconds and the flag would stay
    // false.
    saw_answer_first = answered_f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ++restarts;
  };
  o.shutdown = [&] { ++shutdowns; };
  SocketServer s(std::move(o));
  ASSERT_THAT(s.Start(ctx), IsOk());
  Raw raw(sock);
  ASSERT_TRUE(raw.Send(RequestLine("system.restart")));
  EXPECT_EQ(MustDecode(raw.Line()).status, "ok");
  answered.set_value();
  ASSERT_TRUE(raw.Send(RequestLine("system.shutdown", "refuse")));
  EXPECT_EQ(MustDecode(raw.Line()).status, "error");
  ASSERT_TRUE(raw.Send(RequestLine("system.shutdown", "accept")));
  EXPECT_EQ(MustDecode(raw.Line()).status, "ok");
  // Requests on one connection are handled in order, so this answer shows that the shutdown's
  // turn, action included, is over and the counters can be read.
  ASSERT_TRUE(raw.Send(RequestLine("system.status", "sync")));
  EXPECT_EQ(MustDecode(raw.Line()).request_id, "sync");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_TRUE(saw_answer_first.load());
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST_F(ServerTest, StopWithOpenConnectionsAndSubscribersIsPrompt) {
  auto s = std::make_unique<SocketServer>(EchoOptions(sock));
  // The server gets a context of its own. The clients use ctx, which stays alive, so whatever ends
  // below is ended by the server.
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx);
  ASSERT_THAT(s->Start(run_ctx), IsOk());
  Raw idle(sock);
  Raw partial(sock);
  // Half a request without a newline: the server is in the middle of reading a line when it is
  // told to stop.
  ASSERT_TRUE(partial.Send(R"({"protocol":)"));
  auto sub = ClientOf(sock).Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  // Blocks in Next until the stream ends, which has to come back as a failure and not as an event.
  std::thread reader([&] { EXPECT_FALSE(sub->Next()); });

  auto start = std::chrono::steady_clock::now();
  cancel();  // the daemon's context ends
  // Both closes are checked before the server object is destroyed, so the end of the context alone
  // must bring them about.
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(partial.Closed());
  reader.join();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(ClientOf(sock).Call(ctx, "repo.status", "", ""));
}

}  // namespace
}  // namespace tavrel::ipcserver
