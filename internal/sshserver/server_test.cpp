/*
 * Drives the SSH server end to end over real loopback sockets, with the installed OpenSSH programs
 * as child processes and with in-process libssh sessions for request sequences OpenSSH does not
 * send. The fixture makes fresh keys and askpass scripts for each test and hands out Options that
 * a test adjusts before starting the server. Starting comes before building a client command line,
 * because the port and the known_hosts entry that pins it exist only then. Handlers and login
 * callbacks run on the server's tasks, so what they share with a test body is atomic, guarded by a
 * mutex or passed through a Latch. The last part covers remote port forwarding: who may ask, the
 * limits, flow control and how each side's close reaches the other.
 */
#include "internal/sshserver/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

// POSIX leaves this declaration to the program. It has to stay at global scope: inside the
// namespaces below it would name another variable and not the C library's.
extern char** environ;

namespace tavrel::sshserver {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// code stays -1 for a process that did not exit by itself, which keeps a killed or timed-out
// client apart from a handler's status and from 255, the status the ssh client uses for its own
// errors.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Copies the environment of the test process and puts the extra entries after it. An inherited
// entry of the same name is not removed, so such a name appears twice in the result.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs a program to its end and collects both outputs. argv must not be empty: its first element
// is the program and the rest are the arguments. An empty env leaves spec.env unset. A failure to
// run is reported as a non-fatal test failure, so the caller still gets a Ran and its own checks
// go on.
Ran RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            std::optional<std::string> input = std::nullopt, std::chrono::milliseconds timeout = 60s) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  base::ProcessSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  if (!env.empty()) spec.env = EnvWith(env);
  base::RunOptions opts;
  opts.stdin_data = std::move(input);
  // 64 MiB per stream leaves ample room over the largest output collected this way, the 8 MiB of
  // standard output and 2 MiB of standard error in the large-output test.
  opts.max_stdout = 64 << 20;
  opts.max_stderr = 64 << 20;
  base::RunResult r = base::Run(ctx, spec, opts);
  cancel();
  EXPECT_THAT(r.err, IsOk()) << argv[0];
  return Ran{r.exit.exited ? r.exit.code : -1, std::move(r.stdout_data), std::move(r.stderr_data)};
}

// A pattern that catches lost, repeated or reordered bytes.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // A xorshift generator has to start from a non-zero state, since zero maps to itself and the
  // text would be all zero bytes; the small seeds used here keep it non-zero. The result depends
  // on n and seed alone, so a handler and a test can build the same text separately. Each byte is
  // the low eight bits of one state.
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Waits (bounded) for a condition set by another task.
class Latch {
 public:
  // Notifies while mu_ is still held, so a waiter cannot wake, return and let the latch go out of
  // scope before notify_all has finished. There is no reset: once set, later waits return at once.
  void Set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    // The predicate handles a Set that came before the wait as well as spurious wake-ups. On a
    // time-out the result is the value of set_ at that moment, so false means the event has not
    // happened yet.
    return cv_.wait_for(l, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A libssh client for what the OpenSSH client cannot be made to send: requests
// on a channel the server already refused, and more than one of them.
class LibsshClient {
 public:
  // Connects and does the key exchange but no login. A failure is kept in connected_ and not
  // thrown, so that a test can assert on it and print ssh_get_error from the session that still
  // exists.
  LibsshClient(int port, const std::string& user) : s_(ssh_new()) {
    long timeout = 10;
    bool no_config = false;
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    // Keeps libssh from reading the user's and the system's ssh configuration during the connect,
    // which could otherwise change the host, the port or the methods tried. Like the other options
    // it has to be set before ssh_connect.
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    connected_ = ssh_connect(s_) == SSH_OK;
  }
  // Channels go first because they belong to the session, and their pointers are dead after
  // ssh_free. The list holds what NewChannel returned; channels that AcceptForward returns are not
  // in it and are freed by the test that took them.
  ~LibsshClient() {
    for (ssh_channel c : channels_) ssh_channel_free(c);
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  bool connected() const { return connected_; }
  ssh_session session() { return s_; }
  // Passes neither a passphrase nor a callback for one, so the key file has to be unencrypted. The
  // key is released whatever the outcome, and a partial success counts as a failed login.
  bool LoginWithKey(const std::filesystem::path& file) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return false;
    int rc = ssh_userauth_publickey(s_, nullptr, key);
    ssh_key_free(key);
    return rc == SSH_AUTH_SUCCESS;
  }
  // Allocates a channel without opening it; the caller picks the kind of open request. The client
  // object keeps ownership, so a caller must not free the result, and a channel whose open was
  // refused can simply be dropped.
  ssh_channel NewChannel() { return channels_.emplace_back(ssh_channel_new(s_)); }

 private:
  ssh_session s_;
  bool connected_ = false;
  std::vector<ssh_channel> channels_;
};

// Common ground of the tests: a temporary directory with keys, a server and builders for client
// command lines. Account "alice" logs in with her key and account "tunnel" by
// keyboard-interactive; every other combination is refused by the callbacks of BaseOptions.
class SshServerTest : public ::testing::Test {
 protected:
  // The key line can be read only after Keygen has written alice.pub. "stranger" gets a
  // well-formed key that accept_key does not know, so its refusal comes from the check and not
  // from a parse error.
  void SetUp() override {
    for (const char* name : {"host", "alice", "stranger"}) Keygen(name, "ed25519");
    key_line_ = PublicLine("alice");
    WriteAskpass("askpass-right", "open sesame");
    WriteAskpass("askpass-wrong", "not it");
  }

  // Writes name and name.pub into the test's directory; an empty pass leaves the private key
  // unencrypted. Use a name once per test, as ssh-keygen asks before it overwrites a file. The
  // assertion ends this function alone, not the test that called it.
  void Keygen(const std::string& name, const std::string& type, const std::string& pass = "") {
    Ran r = RunTool({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", pass, "-C", name, "-f", (dir_ / name).string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // "ssh-ed25519 AAAA..." of a generated key, comment dropped.
  std::string PublicLine(const std::string& name) {
    std::string pub = tavrel::testing::ReadFile(dir_ / (name + ".pub"));
    auto first = pub.find(' ');
    // Cuts at the second space. For "ssh-ed25519 AAAA alice" the first space is at index 11, the
    // search resumes at 12, and the result is "ssh-ed25519 AAAA", the same form in which the
    // server passes keys to accept_key and to Peer::public_key.
    return pub.substr(0, pub.find(' ', first + 1));
  }
  // An askpass program that records the prompt it was given and answers.
  void WriteAskpass(const std::string& name, const std::string& answer) {
    // ssh passes the prompt as the first argument and reads the answer from standard output.
    // Prompts are appended, so one file gathers those of several runs. The answer sits between
    // single quotes in the script and therefore must not contain one. The file is made executable
    // below because ssh runs it directly.
    std::string script =
        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (dir_ / "prompts").string() + "\necho '" + answer + "'\n";
    tavrel::testing::WriteFile(dir_ / name, script);
    ::chmod((dir_ / name).c_str(), 0700);
  }

  // Options with a good host key and both kinds of login but without an exec handler, which each
  // test adds; one test leaves it out to see Start refuse. The port stays 0, so tests running side
  // by side do not compete for one. The callbacks capture this and so must not outlive the
  // fixture.
  Options BaseOptions() {
    Options o;
    o.host_key_file = (dir_ / "host").string();
    o.accept_key = [this](const std::string& account, const std::string& key) {
      // The check runs on a task of the server while the test body may be reading key_checks_,
      // hence the lock. Refused keys are recorded as well as accepted ones.
      std::lock_guard l(mu_);
      key_checks_.push_back(account + " " + key);
      return account == "alice" && key == key_line_;
    };
    o.keyboard_interactive.question = [](const std::string& account) -> std::optional<std::string> {
      if (account != "tunnel") return std::nullopt;
      return "One-time code: ";
    };
    o.keyboard_interactive.check = [this](const std::string& account, const std::string& answer) {
      // Counts right and wrong answers alike, before the verdict, so that a test can compare the
      // number of attempts the server let through with its limit.
      ++answers_checked_;
      return account == "tunnel" && answer == "open sesame";
    };
    return o;
  }

  // Starts the server and pins its host key for the OpenSSH client. The entry has to be written
  // after the start, since port 0 becomes a real port only then. A failed start ends this function
  // but not the calling test.
  void StartServer(Options o) {
    auto started = Server::Start(std::move(o));
    ASSERT_THAT(started, IsOk());
    // If an earlier server is still held, this assignment destroys it, and its destructor waits
    // for its connections to end.
    server_ = std::move(*started);
    std::string host_pub = tavrel::testing::ReadFile(dir_ / "host.pub");
    // known_hosts writes a host on a port other than 22 as "[host]:port". The .pub file supplies
    // the rest of the line, so a server that presented any other key would be rejected by the
    // client.
    tavrel::testing::WriteFile(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(server_->port()) + " " + host_pub);
  }

  // The OpenSSH client, pinned to this server, with nothing from the user's
  // own configuration.
  std::vector<std::string> Ssh(const std::string& user, const std::vector<std::string>& extra,
                               const std::string& key = "alice", bool batch = true) {
    // Besides the configuration files, this shuts out a running ssh agent: its keys would be
    // offered too and count as refused attempts. Strict checking turns an unknown host key into an
    // error and not a question. BatchMode suppresses all prompts, so the askpass tests have to
    // switch it off.
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-p",
                                     std::to_string(server_->port()),
                                     "-o",
                                     "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
                                     "-o",
                                     "GlobalKnownHostsFile=/dev/null",
                                     "-o",
                                     "StrictHostKeyChecking=yes",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "IdentityAgent=none",
                                     "-o",
                                     "ConnectTimeout=10",
                                     "-o",
                                     std::string("BatchMode=") + (batch ? "yes" : "no"),
                                     "-i",
                                     (dir_ / key).string(),
                                     "-l",
                                     user};
    // The host and the command are positional, so extra must hold any further options first, then
    // the host, then the command.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  std::vector<std::string> SshCommand(const std::string& user, const std::string& command,
                                      std::vector<std::string> extra = {}) {
    // Options given by the caller stay in front of the host. Anything after the host is command
    // text to ssh, so an option placed there would be sent to the server as part of the command.
    extra.push_back("127.0.0.1");
    extra.push_back(command);
    return Ssh(user, extra);
  }
  std::vector<std::string> SshInteractive(const std::string& prefer, const std::string& command,
                                          const std::string& prompts = "1") {
    // Turns public-key login off so that the method under test decides alone. With the default of
    // one prompt a wrong answer ends the client; a larger number makes it try again on the same
    // connection, which is how the attempt limit is reached.
    return Ssh("tunnel",
               {"-o", "PreferredAuthentications=" + prefer, "-o", "PubkeyAuthentication=no", "-o",
                "NumberOfPasswordPrompts=" + prompts, "127.0.0.1", command},
               "alice", false);
  }
  std::vector<std::string> AskpassEnv(const std::string& askpass) {
    // "force" makes ssh use the askpass program even when the tests run on a terminal, where it
    // would otherwise wait for someone to type. The script opens no window, so DISPLAY need not
    // name a real display.
    return {"SSH_ASKPASS=" + (dir_ / askpass).string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"};
  }

  tavrel::testing::TempDir dir_;
  std::string key_line_;
  std::mutex mu_;
  // Guarded by mu_, because the server's tasks append to it.
  std::vector<std::string> key_checks_;
  std::atomic<int> answers_checked_{0};
  // Declared last so that it is destroyed first: its destructor stops the server and waits for the
  // tasks, whose callbacks use the mutex, the counters and the key line above.
  std::unique_ptr<Server> server_;
};

// The handler of most tests: "status N" exits with N after printing what it
// knows of the peer.
int PeerHandler(const base::Context&, const ExecRequest& req, Streams& io) {
  // The failure codes 100 and 101 differ from the statuses the tests ask for, so an unexpected
  // exit status tells which check failed. The text goes out before the address check, so the peer
  // data can be seen even then.
  std::string text = "account=" + req.peer.account + "\nkey=" + req.peer.public_key + "\ncommand=" + req.command + "\n";
  if (!io.Write(text).has_value()) return 100;
  if (req.peer.remote_address.rfind("127.0.0.1:", 0) != 0) return 101;
  // "status 200" gives "200" from index 7 and so exit status 200. The text after the prefix has to
  // be a number, as std::stoi throws otherwise.
  if (req.command.rfind("status ", 0) == 0) return std::stoi(req.command.substr(7));
  return 0;
}

TEST_F(SshServerTest, PublicKeyLoginRunsTheCommandAndPassesItsExitStatus) {
  Options o = BaseOptions();
  o.exec = PeerHandler;
  StartServer(std::move(o));
  // 200 shows that statuses above 127 arrive unchanged. 255 is left out because ssh also exits
  // with it for its own failures, so it would prove nothing.
  for (int status : {0, 3, 200}) {
    Ran r = RunTool(SshCommand("alice", "status " + std::to_string(status)));
    EXPECT_EQ(r.code, status) << r.err;
    EXPECT_EQ(r.out, "account=alice\nkey=" + key_line_ + "\ncommand=status " + std::to_string(status) + "\n");
  }
  // The key was asked about both for the probe and for the signed request.
  std::lock_guard l(mu_);
  EXPECT_GE(key_checks_.size(), 2u);
  for (const auto& c : key_checks_) EXPECT_EQ(c, "alice " + key_line_);
}

TEST_F(SshServerTest, TheHandlerLearnsTheAddressTheClientReached) {
  struct Case {
    std::string listen, form;  // form: the expected address, "P" standing for the port
  };
  const std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1:P"}, {"::1", "[::1]:P"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Options o = BaseOptions();
    o.listen_host = c.listen;
    o.exec = [](const base::Context&, const ExecRequest& req, Streams& io) {
      return io.Write(req.peer.local_address + "\n").has_value() ? 0 : 1;
    };
    auto started = Server::Start(std::move(o));
    if (!started && c.listen == "::1") {
      std::cout << "no IPv6 loopback here: " << started.error().Message() << "\n";
      continue;
    }
    ASSERT_THAT(started, IsOk());
    server_ = std::move(*started);
    const std::string port = std::to_string(server_->port());
    const std::string pin = c.listen == "::1" ? "[::1]:" + port : "[127.0.0.1]:" + port;
    tavrel::testing::WriteFile(dir_ / "known_hosts", pin + " " + tavrel::testing::ReadFile(dir_ / "host.pub"));
    Ran r = RunTool(Ssh("alice", {c.listen, "where"}));
    EXPECT_EQ(r.code, 0) << r.err;
    std::string want = c.form;
    // Puts the real port in place of the marker: with port 40123, "[::1]:P" becomes "[::1]:40123".
    // Neither form holds another 'P'.
    want.replace(want.find('P'), 1, port);
    EXPECT_EQ(r.out, want + "\n");
    server_->Stop();
  }
}

TEST_F(SshServerTest, RefusedKeysAndAccountsArePermissionDenied) {
  std::atomic<int> runs{0};
  Options o = BaseOptions();
  o.exec = [&](const base::Context&, const ExecRequest&, Streams&) { return ++runs, 0; };
  StartServer(std::move(o));
  // One case has the right account with an unknown key, the other a known key with the wrong
  // account, so a check that looked at just one of the two would let a case through.
  struct Case {
    std::string user, key;
  } cases[] = {{"alice", "stranger"}, {"bob", "alice"}};
  for (const auto& c : cases) {
    Ran r = RunTool(Ssh(c.user, {"127.0.0.1", "true"}, c.key));
    EXPECT_EQ(r.code, 255) << c.user << " " << c.key;
    EXPECT_THAT(r.err, HasSubstr("Permission denied")) << c.user << " " << c.key;
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(SshServerTest, KeyboardInteractiveAsksOneQuestionAndChecksTheAnswer) {
  Options o = BaseOptions();
  o.exec = PeerHandler;
  StartServer(std::move(o));
  struct Case {
    std::string askpass, prefer;
    bool ok;
  } cases[] = {
      {"askpass-right", "keyboard-interactive", true},
      {"askpass-wrong", "keyboard-interactive", false},
      {"askpass-right", "password", false},  // the same secret as a password is no login
  };
  // A login that works must give the handler's own status 5, while a refused one gives ssh's 255
  // and no output. The expected empty "key=" line shows that no public key is reported after this
  // kind of login.
  for (const auto& c : cases) {
    Ran r = RunTool(SshInteractive(c.prefer, "status 5"), AskpassEnv(c.askpass));
    if (c.ok) {
      EXPECT_EQ(r.code, 5) << r.err;
      EXPECT_EQ(r.out, "account=tunnel\nkey=\ncommand=status 5\n");
    } else {
      EXPECT_EQ(r.code, 255) << c.askpass << " " << c.prefer;
      EXPECT_THAT(r.err, HasSubstr("Permission denied")) << c.askpass << " " << c.prefer;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_THAT(tavrel::testing::ReadFile(dir_ / "prompts"), HasSubstr("One-time code: "));
}

TEST_F(SshServerTest, RefusedAttemptsBeyondTheLimitEndTheConnection) {
  for (size_t limit : {1, 3}) {
    Options o = BaseOptions();
    o.max_auth_attempts = limit;
    o.exec = PeerHandler;
    StartServer(std::move(o));
    // The counter belongs to the fixture and outlives each server of the loop, so it starts again
    // from zero here. The equality below then says two things: the server asked as often as the
    // limit allows, and not once more.
    answers_checked_ = 0;
    // The client would try twenty times; the server hangs up after the limit.
    Ran r = RunTool(SshInteractive("keyboard-interactive", "true", "20"), AskpassEnv("askpass-wrong"));
    EXPECT_EQ(r.code, 255) << limit;
    EXPECT_EQ(answers_checked_.load(), static_cast<int>(limit));
    server_.reset();
  }
  // One attempt is enough for a right key after the client's opening query.
  Options o = BaseOptions();
  o.max_auth_attempts = 1;
  o.exec = PeerHandler;
  StartServer(std::move(o));
  Ran r = RunTool(SshCommand("alice", "status 0"));
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(SshServerTest, StandardInputReachesTheHandlerUpToItsEnd) {
  Options o = BaseOptions();
  o.exec = [](const base::Context&, const ExecRequest&, Streams& io) {
    std::vector<char> buf(7001);  // an odd size, so reads do not line up with packets
    size_t total = 0;
    for (;;) {
      auto n = io.Read(buf);
      // The codes 90, 91 and 92 tell a failed read, a failed write and a failed final message
      // apart. A read of 0 bytes is the end of input and not an error, and the count goes to
      // standard error so that standard output stays a pure echo.
      if (!n) return 90;
      if (*n == 0) break;
      total += *n;
      if (!io.Write(std::string_view(buf.data(), *n)).has_value()) return 91;
    }
    return io.WriteError("eof after " + std::to_string(total) + "\n").has_value() ? 0 : 92;
  };
  StartServer(std::move(o));
  // Size 0 checks that the end of input arrives without any data before it, and size 1 a lone
  // byte. 3 MiB is 3,145,728 bytes and takes at least 450 reads of 7001 bytes, with the echo
  // flowing back at the same time.
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    std::string input = Pattern(size, 1);
    Ran r = RunTool(SshCommand("alice", "cat"), {}, input);
    EXPECT_EQ(r.code, 0) << r.err;
    // Compared through EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of binary
    // text.
    EXPECT_TRUE(r.out == input) << "echoed " << r.out.size() << " of " << size << " bytes";
    EXPECT_THAT(r.err, HasSubstr("eof after " + std::to_string(size) + "\n"));
  }
}

TEST_F(SshServerTest, LargeOutputOnBothStreamsArrivesWhole) {
  // The handler owns the texts it sends: the server, and with it the
  // handler's thread, ends only after the test's body, whose own locals are
  // gone by then.
  const auto out = std::make_shared<const std::string>(Pattern(8 << 20, 2));
  const auto err = std::make_shared<const std::string>(Pattern(2 << 20, 3));
  Options o = BaseOptions();
  o.exec = [out, err](const base::Context&, const ExecRequest&, Streams& io) {
    // Interleaved, in pieces larger than any window, so both directions of
    // flow control are crossed many times.
    const size_t piece = 300 << 10;
    // The pieces are 307,200 and 76,800 bytes, so both texts need 28 rounds; substr shortens the
    // last pieces to 94,208 and 23,552 bytes. The bounds checks matter if the texts are ever given
    // other proportions, because substr throws when its start lies past the end.
    for (size_t i = 0, j = 0; i < out->size() || j < err->size(); i += piece, j += piece / 4) {
      if (i < out->size() && !io.Write(std::string_view(*out).substr(i, piece)).has_value()) return 80;
      if (j < err->size() && !io.WriteError(std::string_view(*err).substr(j, piece / 4)).has_value()) return 81;
    }
    return 0;
  };
  StartServer(std::move(o));
  Ran r = RunTool(SshCommand("alice", "big"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), out->size());
  EXPECT_TRUE(r.out == *out);
  EXPECT_EQ(r.err.size(), err->size());
  EXPECT_TRUE(r.err == *err);
}

TEST_F(SshServerTest, AClientThatStopsReadingHoldsTheHandlerBack) {
  constexpr size_t kTotal = 48 << 20;
  std::atomic<size_t> accepted{0};
  Options o = BaseOptions();
  o.exec = [&](const base::Context&, const ExecRequest&, Streams& io) {
    const std::string piece = Pattern(64 << 10, 4);
    // The total is exactly 768 pieces of 64 KiB, so the loop stops at kTotal without overshooting,
    // which the final count of received bytes relies on. accepted grows only after Write has
    // returned, so it stands still while the handler is held back.
    while (accepted.load() < kTotal) {
      if (!io.Write(piece).has_value()) return 70;
      accepted += piece.size();
    }
    return 0;
  };
  StartServer(std::move(o));
  // RunTool would collect the output as it comes. Here the client has to run with its output pipe
  // left unread, so that the pressure builds up from the pipe back to the handler.
  auto child = base::Child::Start(
      base::ProcessSpec{.program = "/usr/bin/ssh",
                        .args =
                            [&] {
                              auto a = SshCommand("alice", "flood");
                              return std::vector<std::string>(a.begin() + 1, a.end());
                            }()},
      base::StdioSpec{.in = base::Stdio::Null(), .out = base::Stdio::Pipe(), .err = base::Stdio::Null()});
  ASSERT_THAT(child, IsOk());
  // Nobody reads the client's output: what the handler got rid of is bounded
  // by the pipes, socket buffers and windows on the way, far below the total.
  std::this_thread::sleep_for(3s);
  size_t stalled = accepted.load();
  EXPECT_GT(stalled, 0u);
  // 16 MiB is a third of the 48 MiB total. The lower bound above matters as much: a handler that
  // never started would also stay below the limit.
  EXPECT_LT(stalled, size_t{16} << 20);
  // Reading again lets the whole output through.
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{child->stdout_pipe().get(), POLLIN, 0};
    // The poll limits each wait to 30 seconds, so a transfer that gets stuck ends the loop and
    // shows up as a short count instead of hanging the test.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(child->stdout_pipe().get(), buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, kTotal);
  auto st = child->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success()) << st->ToString();
}

TEST_F(SshServerTest, AKilledClientEndsTheHandlersContext) {
  Latch started, ended;
  Options o = BaseOptions();
  o.exec = [&](const base::Context& ctx, const ExecRequest&, Streams&) {
    started.Set();
    // Sleep fails when the context ends before the time is up, and only then is the latch set. The
    // test waits 10 seconds for it, less than the 30 of the sleep, so a context that stays alive
    // cannot pass.
    if (!ctx.Sleep(30s).has_value()) ended.Set();
    return 0;
  };
  StartServer(std::move(o));
  auto argv = SshCommand("alice", "wait");
  auto child = base::Child::Start(
      base::ProcessSpec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}},
      base::StdioSpec{.in = base::Stdio::Pipe(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
  ASSERT_THAT(child, IsOk());
  // The client may be killed only once the handler runs. Earlier, the connection could end before
  // the exec request, and the test would say nothing about a running handler's context.
  ASSERT_TRUE(started.WaitFor(20s));
  child->Kill();
  ASSERT_THAT(child->Wait(), IsOk());
  EXPECT_TRUE(ended.WaitFor(10s));
}

TEST_F(SshServerTest, ShellTerminalSubsystemAndForwardingAreRefused) {
  std::mutex mu;
  std::vector<std::string> ran;
  Options o = BaseOptions();
  o.exec = [&](const base::Context&, const ExecRequest& req, Streams&) {
    std::lock_guard l(mu);
    ran.push_back(req.command);
    return 0;
  };
  StartServer(std::move(o));
  // Every case carries its own host argument, since Ssh adds none. "-T" keeps the client from
  // asking for a terminal, so the shell request itself is what fails, and "-tt" insists on one.
  // ExitOnForwardFailure turns a refused forward into an exit, where the client would otherwise
  // warn and carry on.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"shell", {"-T", "127.0.0.1"}, "shell request failed"},
      {"terminal", {"-tt", "127.0.0.1", "terminal-cmd"}, "PTY allocation request failed"},
      {"subsystem", {"-s", "127.0.0.1", "sftp"}, "subsystem request failed"},
      {"stdio forward", {"-W", "127.0.0.1:9", "127.0.0.1"}, "open failed"},
      {"remote forward",
       {"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9", "127.0.0.1", "forward-cmd"},
       "remote port forwarding failed"},
  };
  for (const auto& c : cases) {
    Ran r = RunTool(Ssh("alice", c.args), {}, "");
    EXPECT_EQ(r.code, 255) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
  }
  // The client sends the exec request beside a terminal or forwarding request
  // without waiting for the refusal, so those commands may have run; a shell,
  // a subsystem or a forwarded channel never reaches the handler.
  std::lock_guard l(mu);
  for (const auto& command : ran) EXPECT_THAT(command, ::testing::AnyOf("terminal-cmd", "forward-cmd"));
}

TEST_F(SshServerTest, OneSessionChannelWithOneExecAndNothingElse) {
  std::atomic<int> runs{0};
  Options o = BaseOptions();
  o.exec = [&](const base::Context&, const ExecRequest& req, Streams& io) {
    ++runs;
    return io.Write("ran " + req.command + "\n").has_value() ? 0 : 1;
  };
  StartServer(std::move(o));
  LibsshClient client(server_->port(), "alice");
  ASSERT_TRUE(client.connected()) << ssh_get_error(client.session());
  ASSERT_TRUE(client.LoginWithKey(dir_ / "alice")) << ssh_get_error(client.session());
  ssh_channel ch = client.NewChannel();
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);

  struct Case {
    const char* name;
    std::function<int()> send;
  } refused[] = {
      {"env", [&] { return ssh_channel_request_env(ch, "LANG", "C"); }},
      {"pty", [&] { return ssh_channel_request_pty(ch); }},
      {"shell", [&] { return ssh_channel_request_shell(ch); }},
      {"subsystem", [&] { return ssh_channel_request_subsystem(ch, "sftp"); }},
      {"x11", [&] { return ssh_channel_request_x11(ch, 0, nullptr, nullptr, 0); }},
      {"second session", [&] { return ssh_channel_open_session(client.NewChannel()); }},
      {"direct-tcpip",
       [&] { return ssh_channel_open_forward(client.NewChannel(), "127.0.0.1", 9, "127.0.0.1", 5555); }},
      {"tcpip-forward", [&] { return ssh_channel_listen_forward(client.session(), "127.0.0.1", 0, nullptr); }},
  };
  // All of these are sent before the exec request on the same session. That the exec below still
  // succeeds shows that a refusal ends neither the channel nor the connection.
  for (const auto& c : refused) EXPECT_NE(c.send(), SSH_OK) << c.name;

  ASSERT_EQ(ssh_channel_request_exec(ch, "first"), SSH_OK);
  EXPECT_NE(ssh_channel_request_exec(ch, "second"), SSH_OK);
  std::string out;
  char buf[256];
  // Ends on 0 at the end of the channel and on a negative value after an error, so the comparison
  // after the loop is what detects output that was cut short. The fourth argument selects standard
  // output, not standard error.
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10000)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "ran first\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(SshServerTest, KeyboardInteractiveIsExactlyOneHiddenQuestion) {
  Options o = BaseOptions();
  o.exec = PeerHandler;
  StartServer(std::move(o));
  LibsshClient client(server_->port(), "tunnel");
  ASSERT_TRUE(client.connected()) << ssh_get_error(client.session());
  ssh_session s = client.session();
  // The first call opens the method and returns the question, and the same call made after
  // setanswer sends the answer and returns the verdict. echo starts at 1 so that the 0 expected
  // below must have been written by libssh.
  ASSERT_EQ(ssh_userauth_kbdint(s, nullptr, nullptr), SSH_AUTH_INFO);
  ASSERT_EQ(ssh_userauth_kbdint_getnprompts(s), 1);
  char echo = 1;
  EXPECT_STREQ(ssh_userauth_kbdint_getprompt(s, 0, &echo), "One-time code: ");
  EXPECT_EQ(echo, 0);
  ASSERT_EQ(ssh_userauth_kbdint_setanswer(s, 0, "open sesame"), 0);
  EXPECT_EQ(ssh_userauth_kbdint(s, nullptr, nullptr), SSH_AUTH_SUCCESS);
}

TEST_F(SshServerTest, KeepAliveProbesAreAnsweredDuringALongCommand) {
  Options o = BaseOptions();
  o.exec = [](const base::Context& ctx, const ExecRequest&, Streams& io) {
    // Longer than the client's patience: with one probe a second and at most two left unanswered,
    // it would hang up before the four seconds are over. The command can finish only if the server
    // answers probes while the handler sleeps.
    if (!ctx.Sleep(4s).has_value()) return 60;
    return io.Write("slept\n").has_value() ? 0 : 61;
  };
  StartServer(std::move(o));
  Ran r = RunTool(SshCommand("alice", "sleep", {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "slept\n");
  EXPECT_THAT(r.err, Not(HasSubstr("Timeout")));
}

TEST_F(SshServerTest, OnlyTheEd25519HostKeyIsOffered) {
  Options o = BaseOptions();
  o.exec = PeerHandler;
  StartServer(std::move(o));
  // Offers the server host key types it has no key for. The key exchange then finds nothing in
  // common and fails before any login.
  Ran r = RunTool(SshCommand("alice", "true", {"-o", "HostKeyAlgorithms=ecdsa-sha2-nistp256,rsa-sha2-256"}));
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(r.err, HasSubstr("no matching host key type"));
}

TEST_F(SshServerTest, StopEndsLiveConnectionsAndTheirHandlers) {
  std::atomic<int> started{0}, ended{0};
  Options o = BaseOptions();
  o.exec = [&](const base::Context& ctx, const ExecRequest&, Streams&) {
    ++started;
    if (!ctx.Sleep(60s).has_value()) ++ended;
    return 0;
  };
  StartServer(std::move(o));
  // Kept from before the stop, because the same address is dialled again afterwards to see that
  // nobody listens.
  int port = server_->port();
  std::vector<base::Child> clients;
  for (int i = 0; i < 2; ++i) {
    auto argv = SshCommand("alice", "hold");
    auto c = base::Child::Start(
        base::ProcessSpec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}},
        base::StdioSpec{.in = base::Stdio::Pipe(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
    ASSERT_THAT(c, IsOk());
    clients.push_back(std::move(*c));
  }
  // A third connection that never gets past the key exchange.
  int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Waits up to 20 seconds (400 times 50 ms) for both handlers. Stopping earlier could catch a
  // client still logging in, and the count of ended handlers would then be wrong.
  for (int i = 0; i < 400 && started.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(started.load(), 2);

  auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Read without any further wait: Stop returns only after the connections' tasks have ended, so
  // both handlers must have seen their contexts end by now. Their sleep of 60 seconds also means
  // that the five-second bound cannot be met by simply waiting for them.
  EXPECT_EQ(ended.load(), 2);
  for (auto& c : clients) {
    auto st = c.Wait();
    ASSERT_THAT(st, IsOk());
    EXPECT_FALSE(st->Success());
  }
  // The listening socket is closed: nobody answers on the port any more.
  int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::connect(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(again);
  ::close(raw);
  server_->Stop();  // a second stop does nothing
}

TEST_F(SshServerTest, ConnectionsBeyondTheLimitAreClosed) {
  Latch release;
  std::atomic<int> started{0};
  Options o = BaseOptions();
  o.max_connections = 1;
  o.exec = [&](const base::Context&, const ExecRequest&, Streams&) {
    ++started;
    release.WaitFor(30s);
    return 0;
  };
  StartServer(std::move(o));
  auto argv = SshCommand("alice", "hold");
  auto first = base::Child::Start(
      base::ProcessSpec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}},
      base::StdioSpec{.in = base::Stdio::Null(), .out = base::Stdio::Null(), .err = base::Stdio::Null()});
  ASSERT_THAT(first, IsOk());
  // The first client has to hold the single slot before the second one is tried; otherwise the two
  // would race for it and either might be turned away.
  for (int i = 0; i < 400 && started.load() < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(started.load(), 1);
  Ran refused = RunTool(SshCommand("alice", "second"));
  EXPECT_EQ(refused.code, 255);
  EXPECT_EQ(started.load(), 1);
  release.Set();
  auto st = first->Wait();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->Success());
  // The slot is free again once the first connection has ended.
  Ran later;
  // The client can exit slightly before the server has finished with its connection, so the slot
  // may still be taken for a moment and a refusal is tried again. The latch stays set, so the
  // handler of this command returns at once.
  for (int i = 0; i < 20; ++i) {
    later = RunTool(SshCommand("alice", "third"));
    if (later.code == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(later.code, 0) << later.err;
}

TEST_F(SshServerTest, AConnectionThatNeverLogsInIsClosedAfterTheLoginTimeout) {
  Options o = BaseOptions();
  o.login_timeout = 500ms;
  o.exec = PeerHandler;
  StartServer(std::move(o));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(server_->port()))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string banner;
  char buf[256];
  for (;;) {
    // The socket sends nothing at all, so the server's own timer has to act. The loop takes in the
    // version line the server sends and ends when read returns 0 for a close or -1 for a reset.
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "the server kept a silent connection open";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    banner.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(banner, HasSubstr("SSH-2.0-"));
  // Well above the 500 ms set here, to allow for a slow machine, yet far below the default of 30
  // seconds, so a server that ignored the option would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST_F(SshServerTest, StartRefusesHostKeysOtherThanAnUnencryptedEd25519Key) {
  Keygen("rsa", "rsa");
  Keygen("locked", "ed25519", "secret");
  tavrel::testing::WriteFile(dir_ / "garbage", "not a key\n");
  struct Case {
    std::string file, text;
  } cases[] = {
      {"missing", "open ssh host key"},
      {"garbage", "not an unencrypted OpenSSH private key"},
      {"locked", "not an unencrypted OpenSSH private key"},
      {"rsa", "not ssh-ed25519"},
  };
  for (const auto& c : cases) {
    Options o = BaseOptions();
    o.exec = PeerHandler;
    o.host_key_file = (dir_ / c.file).string();
    EXPECT_THAT(Server::Start(std::move(o)), FailsContaining(c.text)) << c.file;
  }
  Options no_handler = BaseOptions();
  // The host key of BaseOptions is good, so the missing handler is the one thing left for Start to
  // refuse.
  EXPECT_THAT(Server::Start(std::move(no_handler)), FailsContaining("no exec handler"));
}

TEST_F(SshServerTest, HostKeyTextIsUsedInsteadOfTheFile) {
  Options o = BaseOptions();
  o.exec = PeerHandler;
  // The file does not exist, so a server that still opened it could not start. The client below is
  // pinned to host.pub, so its login also proves that the key given as text is the one presented.
  o.host_key_file = (dir_ / "missing").string();
  o.host_key_pem = tavrel::testing::ReadFile(dir_ / "host");
  StartServer(std::move(o));
  Ran r = RunTool(SshCommand("alice", "status 4"));
  EXPECT_EQ(r.code, 4) << r.err;

  Keygen("rsa", "rsa");
  Keygen("locked", "ed25519", "secret");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"not a key\n", "ssh host key text: not an unencrypted OpenSSH private key"},
      {tavrel::testing::ReadFile(dir_ / "locked"), "ssh host key text: not an unencrypted OpenSSH private key"},
      {tavrel::testing::ReadFile(dir_ / "rsa"), "ssh host key text: key type ssh-rsa, not ssh-ed25519"},
  };
  for (const auto& c : cases) {
    Options bad = BaseOptions();
    bad.exec = PeerHandler;
    bad.host_key_pem = c.text;  // the file (a good key) is not looked at
    EXPECT_THAT(Server::Start(std::move(bad)), FailsWith(c.error)) << c.error;
  }
}

TEST_F(SshServerTest, ARefusedCommandLeavesTheSessionOpenForAnAcceptedOne) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> runs{0};
  Options o = BaseOptions();
  o.accept_exec = [&](const Peer& peer, std::string_view command) {
    std::lock_guard l(mu);
    asked.push_back(peer.account + " " + std::string(command));
    // Compares the whole command, so a longer text that merely begins with the accepted one is
    // refused. The handler returns 7 on success, a status that could not be mistaken for a default
    // 0.
    return command == "tavrel-deploy/v1";
  };
  o.exec = [&](const base::Context&, const ExecRequest& req, Streams& io) {
    ++runs;
    return io.Write("ran " + req.command + "\n").has_value() ? 7 : 1;
  };
  StartServer(std::move(o));

  // The OpenSSH client gives up on a refused command.
  Ran refused = RunTool(SshCommand("alice", "tavrel-deploy/v2"));
  EXPECT_EQ(refused.code, 255);
  EXPECT_THAT(refused.err, HasSubstr("exec request failed"));

  LibsshClient client(server_->port(), "alice");
  ASSERT_TRUE(client.connected()) << ssh_get_error(client.session());
  ASSERT_TRUE(client.LoginWithKey(dir_ / "alice")) << ssh_get_error(client.session());
  ssh_channel ch = client.NewChannel();
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  struct Case {
    const char* name;
    std::function<int()> send;
  } refused_requests[] = {
      {"other command", [&] { return ssh_channel_request_exec(ch, "tavrel-deploy/v1 --extra"); }},
      {"empty command", [&] { return ssh_channel_request_exec(ch, ""); }},
      {"shell", [&] { return ssh_channel_request_shell(ch); }},
      {"pty", [&] { return ssh_channel_request_pty(ch); }},
      {"env", [&] { return ssh_channel_request_env(ch, "LANG", "C"); }},
  };
  for (const auto& c : refused_requests) EXPECT_NE(c.send(), SSH_OK) << c.name;
  ASSERT_EQ(ssh_channel_request_exec(ch, "tavrel-deploy/v1"), SSH_OK);
  std::string out;
  char buf[256];
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10000)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "ran tavrel-deploy/v1\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 7);
  EXPECT_EQ(runs.load(), 1);
  std::lock_guard l(mu);
  // The list proves what reaches the callback and in which order. The shell, terminal and
  // environment requests are missing because they are refused without asking, while the empty
  // command is asked about and appears as "alice " with nothing after the space.
  EXPECT_THAT(asked, ::testing::ElementsAre("alice tavrel-deploy/v2", "alice tavrel-deploy/v1 --extra", "alice ",
                                            "alice tavrel-deploy/v1"));
}

// Starts a keyboard-interactive login and returns the one question asked.
std::string AskQuestion(LibsshClient& client) {
  ssh_session s = client.session();
  if (ssh_userauth_kbdint(s, nullptr, nullptr) != SSH_AUTH_INFO || ssh_userauth_kbdint_getnprompts(s) != 1) return "";
  char echo = 1;
  const char* prompt = ssh_userauth_kbdint_getprompt(s, 0, &echo);
  return prompt != nullptr ? prompt : "";
}

// Has to follow AskQuestion on the same client, as it fills in the answer to prompt 0 of the
// pending question and sends it. Returns the libssh authentication code, so callers can tell a
// denial from an error.
int Answer(LibsshClient& client, const std::string& answer) {
  ssh_session s = client.session();
  if (ssh_userauth_kbdint_setanswer(s, 0, answer.c_str()) != 0) return SSH_AUTH_ERROR;
  return ssh_userauth_kbdint(s, nullptr, nullptr);
}

TEST_F(SshServerTest, EachConnectionsAnswerIsCheckedAgainstTheQuestionItWasAsked) {
  std::atomic<int> nonce{0};
  Options o = BaseOptions();
  o.exec = PeerHandler;
  o.keyboard_interactive.question = [&](const std::string& account) -> std::optional<std::string> {
    // One counter serves all connections, so no two questions are alike. If a is asked "nonce 1:"
    // and b "nonce 2:", then "signed nonce 2:" must fail on a and succeed on b.
    if (account != "tunnel") return std::nullopt;
    return "nonce " + std::to_string(++nonce) + ":";
  };
  // Only ever called with what question returned for this connection.
  o.keyboard_interactive.check_with_question = [](const std::string& account, const std::string& question,
                                                  const std::string& answer) {
    return account == "tunnel" && answer == "signed " + question;
  };
  o.keyboard_interactive.check = [](const std::string&, const std::string&) {
    ADD_FAILURE() << "the check without the question is not used when the other is set";
    return true;
  };
  StartServer(std::move(o));
  LibsshClient a(server_->port(), "tunnel"), b(server_->port(), "tunnel");
  ASSERT_TRUE(a.connected() && b.connected());
  std::string qa = AskQuestion(a), qb = AskQuestion(b);
  ASSERT_THAT(qa, ::testing::StartsWith("nonce "));
  ASSERT_THAT(qb, ::testing::StartsWith("nonce "));
  EXPECT_NE(qa, qb);
  // The answer to the other connection's question is no answer to this one.
  EXPECT_EQ(Answer(a, "signed " + qb), SSH_AUTH_DENIED);
  EXPECT_EQ(Answer(b, "signed " + qb), SSH_AUTH_SUCCESS);
  // A second attempt is asked a fresh question, and its own answer counts.
  std::string qa2 = AskQuestion(a);
  EXPECT_NE(qa2, qa);
  EXPECT_NE(qa2, qb);
  // The answer that fitted the first question is sent after a second one was asked, so an old
  // answer cannot be used again. The two refusals on this connection stay below the default limit
  // of six, which leaves it open for the right answer.
  EXPECT_EQ(Answer(a, "signed " + qa), SSH_AUTH_DENIED);
  std::string qa3 = AskQuestion(a);
  EXPECT_EQ(Answer(a, "signed " + qa3), SSH_AUTH_SUCCESS);
}

// A plain TCP connection to a loopback port; -1 when nobody listens.
int ConnectLoopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The size has to be set before the connect, because TCP settles its window scaling during the
  // handshake. A small buffer makes this end a slow peer, so that data piles up on the server's
  // side.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Keeps a read from blocking a test forever: after 20 seconds it fails, which the read loops
  // below treat as the end. The descriptor returned belongs to the caller.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything a socket delivers up to its end (or a time-out).
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[64 << 10];
  // The result does not tell a proper end from an error or a time-out, so callers compare the
  // content or its size. The descriptor stays open.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take part of the data, hence the loop over the rest. MSG_NOSIGNAL turns a write to
    // a closed connection into an error return; without it SIGPIPE would end the whole test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything a channel delivers up to its end of input (or a time-out).
std::string ReadChannel(ssh_channel ch) {
  std::string got;
  char buf[16 << 10];
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20000)) > 0;) got.append(buf, n);
  return got;
}

// The next forwarded connection's channel on the client; its originator must
// be the loopback peer that connected.
ssh_channel AcceptForward(LibsshClient& client, int* dest) {
  // Waits up to 20 seconds and returns null when no connection came. dest receives the listening
  // port that was connected to, which tells several forwards apart. The caller must free the
  // channel while the client still exists, since its session owns it and LibsshClient does not
  // track it.
  char* origin = nullptr;
  int origin_port = 0;
  ssh_channel ch = ssh_channel_open_forward_port(client.session(), 20000, dest, &origin, &origin_port);
  if (ch != nullptr) {
    EXPECT_STREQ(origin, "127.0.0.1");
    EXPECT_GT(origin_port, 0);
  }
  ssh_string_free_char(origin);
  return ch;
}

// A handler that holds its connection open until the client goes.
int HoldHandler(const base::Context& ctx, const ExecRequest&, Streams& io) {
  if (!io.Write("ready\n").has_value()) return 1;
  base::IgnoreError(ctx.Sleep(60s), "the client ends the command by going away");
  return 0;
}

class ForwardTest : public SshServerTest {
 protected:
  void StartForwarding() {
    Options o = BaseOptions();
    o.exec = HoldHandler;
    o.allow_forward = [this](const Peer& peer, std::string_view address, int port) {
      std::lock_guard l(mu_);
      forwards_asked_.push_back(peer.account + " " + std::string(address) + " " + std::to_string(port));
      // Port 1999 is refused even for alice, so that a test can see a loopback address being
      // turned down by this callback and not by the address rule.
      return peer.account == "alice" && port != 1999;
    };
    StartServer(std::move(o));
  }
  // A logged-in libssh client running a held command.
  std::unique_ptr<LibsshClient> Client() {
    // These checks are EXPECTs because the fatal ASSERT macros need a function that returns void.
    // A failed step is reported and the client is returned all the same.
    auto c = std::make_unique<LibsshClient>(server_->port(), "alice");
    EXPECT_TRUE(c->connected() && c->LoginWithKey(dir_ / "alice")) << ssh_get_error(c->session());
    ssh_channel ch = c->NewChannel();
    EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK);
    EXPECT_EQ(ssh_channel_request_exec(ch, "tavrel tunnel-v1"), SSH_OK);
    char buf[16];
    // Reads exactly the six bytes of "ready\n" from HoldHandler. This proves that the command runs
    // and takes its output off the connection before a caller asks for a forward.
    EXPECT_EQ(ssh_channel_read_timeout(ch, buf, 6, 0, 10000), 6);
    return c;
  }
  // libssh reads the bound port of a forward asked with port 0 from the last
  // packet it processed, not from the reply: a packet that arrives in the
  // same read after the reply (a channel's close) makes the request fail
  // although the server granted it. Callers leave nothing in flight.
  int Listen(LibsshClient& c, const char* address, int port) {
    int bound = 0;
    if (ssh_channel_listen_forward(c.session(), address, port, &bound) != SSH_OK) return -1;
    // With port 0 the bound port comes back, otherwise the port asked for, so a caller can use the
    // result directly; -1 stands for a refusal.
    return port == 0 ? bound : port;
  }

  std::vector<std::string> forwards_asked_;  // under mu_
};

TEST_F(ForwardTest, ForwardedConnectionsCarryBytesBothWaysBesideTheCommand) {
  StartForwarding();
  auto client = Client();
  int port = Listen(*client, "127.0.0.1", 0);
  ASSERT_GT(port, 0) << ssh_get_error(client->session());

  // Echoed through the client: the pattern crosses both directions, with far
  // more bytes than any window or buffer on the way holds.
  const std::string data = Pattern(6 << 20, 5);
  int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string echoed;
  // Reading and writing need a thread each: with 6 MiB on the way, a single one would block in its
  // write once all buffers are full, while the echo waits to be read. The libssh session stays
  // with the test's own thread.
  std::thread reader([&] { echoed = ReadToEnd(fd); });
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(fd, data));
    ::shutdown(fd, SHUT_WR);
  });
  int dest = 0;
  ssh_channel ch = AcceptForward(*client, &dest);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(dest, port);
  char buf[16 << 10];
  size_t relayed = 0;
  for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20000)) > 0;) {
    ASSERT_EQ(ssh_channel_write(ch, buf, static_cast<uint32_t>(n)), n);
    relayed += static_cast<size_t>(n);
  }
  EXPECT_TRUE(ssh_channel_is_eof(ch));
  EXPECT_EQ(relayed, data.size());
  // Ends the direction towards the local peer. The reader thread returns when it sees that end, so
  // this has to come before the joins; otherwise it would sit in its read until the time-out.
  ssh_channel_send_eof(ch);
  writer.join();
  reader.join();
  ::close(fd);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  // Both ends have ended, so the server closes the channel. A refused
  // channel is a round trip behind which the close has arrived.
  EXPECT_NE(ssh_channel_open_session(client->NewChannel()), SSH_OK);
  EXPECT_TRUE(ssh_channel_is_closed(ch));
  ssh_channel_free(ch);

  struct Case {
    const char* name;
    bool client_closes;
  } cases[] = {{"the client closes", true}, {"the local peer closes", false}};
  for (const auto& c : cases) {
    int fd = ConnectLoopback(port, 16 << 10);
    ASSERT_GE(fd, 0) << c.name;
    ssh_channel ch = AcceptForward(*client, &dest);
    ASSERT_NE(ch, nullptr) << c.name;
    if (c.client_closes) {
      // What the client sent before its close still reaches the local peer,
      // also what the server holds back for a peer that is slow to read.
      const std::string last = Pattern(4 << 20, 6);
      std::string got;
      std::thread reader([&] {
        char buf[16 << 10];
        // Reads at most 16 KiB at a time with a pause after each. 4 MiB takes at least 256 reads
        // and so over half a second, which makes sure that the channel's close arrives while much
        // of the data is still undelivered.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
          got.append(buf, static_cast<size_t>(n));
          std::this_thread::sleep_for(2ms);
        }
      });
      // 4 MiB is exactly 128 chunks of 32 KiB, so the fixed length never runs past the end of the
      // text. The close follows right after the last write, without waiting for the peer.
      for (size_t i = 0; i < last.size(); i += 32 << 10) {
        ASSERT_EQ(ssh_channel_write(ch, last.data() + i, 32 << 10), 32 << 10);
      }
      ssh_channel_close(ch);
      reader.join();
      EXPECT_EQ(got.size(), last.size()) << c.name;
      EXPECT_TRUE(got == last) << c.name;
    } else {
      ASSERT_TRUE(WriteAll(fd, "bye"));
      ::close(fd);
      // Marks the descriptor as closed, so the shared clean-up below does not close the same
      // number a second time.
      fd = -1;
      EXPECT_EQ(ReadChannel(ch), "bye") << c.name;
      EXPECT_TRUE(ssh_channel_is_eof(ch)) << c.name;
      // The client ends its side and takes the server's close before the
      // next forward is asked (see Listen). A forwarded channel has no exit
      // status, so asking for one waits for the close (bounded by the
      // session's time-out).
      ssh_channel_send_eof(ch);
      (void)ssh_channel_get_exit_status(ch);
      EXPECT_TRUE(ssh_channel_is_closed(ch)) << c.name;
    }
    if (fd >= 0) ::close(fd);
    ssh_channel_free(ch);
  }

  // A cancelled forward no longer listens; the one left goes with the
  // connection.
  int second = Listen(*client, "localhost", 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(ssh_channel_cancel_forward(client->session(), "127.0.0.1", port), SSH_OK);
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_NE(ssh_channel_cancel_forward(client->session(), "127.0.0.1", port), SSH_OK);
  int still = ConnectLoopback(second);
  EXPECT_GE(still, 0);
  ::close(still);
  client.reset();
  int refused = 0;
  // The server notices the lost client on its own time, so the port is tried for up to five
  // seconds. A connect that still succeeds is closed again and not counted as a failure.
  for (int i = 0; i < 100; ++i) {
    int again = ConnectLoopback(second);
    if (again < 0) {
      ++refused;
      break;
    }
    ::close(again);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(refused, 1);
  std::lock_guard l(mu_);
  // Cancelling a forward does not ask the callback, so two entries remain. The address is passed
  // as the client sent it: "localhost" appears by name and not as 127.0.0.1.
  EXPECT_THAT(forwards_asked_, ::testing::ElementsAre("alice 127.0.0.1 0", "alice localhost 0"));
}

TEST_F(ForwardTest, OnlyLoopbackForwardsThatTheServerAllowsAreBound) {
  StartForwarding();
  auto client = Client();
  struct Case {
    const char* address;
    int port;
  } refused[] = {
      {"0.0.0.0", 0},     {"", 0},           {"::", 0},           {"192.0.2.1", 0},
      {"example.com", 0}, {"127.0.0.2x", 0}, {"127.0.0.1", 1999},  // not allowed
  };
  for (const auto& c : refused) {
    EXPECT_NE(ssh_channel_listen_forward(client->session(), c.address, c.port, nullptr), SSH_OK)
        << c.address << " " << c.port;
  }
  // The session survives the refusals, and an IPv6 loopback forward works.
  int port = Listen(*client, "::1", 0);
  EXPECT_GT(port, 0);
  {
    // The lock ends with this block on purpose. Further forwards are requested below, and the
    // callback takes mu_ on the server's side while this thread waits for the reply; holding the
    // lock until then would block both. The two entries show that the six unacceptable addresses
    // were refused without a question.
    std::lock_guard l(mu_);
    EXPECT_THAT(forwards_asked_, ::testing::ElementsAre("alice 127.0.0.1 1999", "alice ::1 0"));
  }

  // Without a login there is no forward, and other accounts are not allowed.
  LibsshClient anonymous(server_->port(), "alice");
  ASSERT_TRUE(anonymous.connected());
  EXPECT_NE(ssh_channel_listen_forward(anonymous.session(), "127.0.0.1", 0, nullptr), SSH_OK);
  LibsshClient tunnel(server_->port(), "tunnel");
  ASSERT_TRUE(tunnel.connected());
  ASSERT_EQ(ssh_userauth_kbdint(tunnel.session(), nullptr, nullptr), SSH_AUTH_INFO);
  ASSERT_EQ(Answer(tunnel, "open sesame"), SSH_AUTH_SUCCESS);
  // This account is logged in and the address is fine, so the refusal comes from allow_forward,
  // which accepts alice alone. The anonymous client above fails one step earlier, for lack of a
  // login.
  EXPECT_NE(ssh_channel_listen_forward(tunnel.session(), "127.0.0.1", 0, nullptr), SSH_OK);
}

TEST_F(ForwardTest, AForwardWaitsBrieflyForAPortThatIsBeingReleased) {
  StartForwarding();
  auto first = Client();
  const int port = Listen(*first, "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // The client reconnects while its first connection is still going away:
  // the new forward of the same port waits for the old listener instead of
  // failing.
  auto second = Client();
  // Drops the first client 300 ms later, while the main thread is already waiting in Listen for
  // the same port. Each thread uses its own session, as one libssh session must not be shared
  // between them.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    first.reset();
  });
  EXPECT_EQ(Listen(*second, "127.0.0.1", port), port);
  release.join();
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(ForwardTest, ForwardsAndForwardedConnectionsAreBounded) {
  StartForwarding();
  auto client = Client();
  int first = Listen(*client, "127.0.0.1", 0);
  ASSERT_GT(first, 0);
  // Together with the first one this makes sixteen forwards, the most a connection may hold, so
  // the next request has to fail.
  for (int i = 1; i < 16; ++i) ASSERT_GT(Listen(*client, "127.0.0.1", 0), 0) << i;
  EXPECT_EQ(Listen(*client, "127.0.0.1", 0), -1);

  // The client does not take the channels, so every connection stays
  // pending; the seventeenth is closed at once.
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(ConnectLoopback(first));
  for (int fd : held) ASSERT_GE(fd, 0);
  // Let the server take them all before the one beyond.
  std::this_thread::sleep_for(500ms);
  int beyond = ConnectLoopback(first);
  // The connect itself succeeds because the kernel completes it for the listening socket. The
  // refusal shows afterwards, when the socket turns readable with an end or an error and no data.
  ASSERT_GE(beyond, 0);
  pollfd p{beyond, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  EXPECT_LE(::read(beyond, &c, 1), 0);
  ::close(beyond);
  // The pending ones are still there: one is taken and works.
  int dest = 0;
  ssh_channel ch = AcceptForward(*client, &dest);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ssh_channel_write(ch, "hi", 2), 2);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  std::vector<pollfd> polls;
  for (int fd : held) polls.push_back({fd, POLLIN, 0});
  // Which of the sixteen sockets belongs to the accepted channel is not known, so all are polled.
  // Exactly one may be ready: a closed connection would count as readable too, so the result also
  // proves that the other fifteen are still open.
  ASSERT_EQ(::poll(polls.data(), polls.size(), 10000), 1);
  for (const pollfd& q : polls) {
    if (q.revents != 0) {
      EXPECT_EQ(ReadToEnd(q.fd), "hi");
    }
  }
  for (int fd : held) ::close(fd);
}

TEST_F(ForwardTest, ASideThatStopsReadingHoldsTheOtherBack) {
  StartForwarding();
  auto client = Client();
  int port = Listen(*client, "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  constexpr size_t kTotal = 48 << 20;
  const std::string piece = Pattern(32 << 10, 7);
  struct Case {
    const char* name;
    bool client_writes;  // else the local peer writes and the client stops reading
  } cases[] = {{"local peer stops reading", true}, {"client stops reading", false}};
  for (const auto& c : cases) {
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0) << c.name;
    int dest = 0;
    ssh_channel ch = AcceptForward(*client, &dest);
    ASSERT_NE(ch, nullptr) << c.name;
    std::atomic<size_t> accepted{0};
    // Only this task touches the client's session until it is joined.
    std::thread writer([&] {
      while (accepted.load() < kTotal) {
        bool ok = c.client_writes ? ssh_channel_write(ch, piece.data(), piece.size()) == static_cast<int>(piece.size())
                                  : WriteAll(fd, piece);
        if (!ok) return;
        accepted += piece.size();
      }
      // Without an end of data the reading loops below would stop on their 20-second time-out
      // instead of as soon as everything has arrived.
      if (c.client_writes) {
        ssh_channel_send_eof(ch);
      } else {
        ::shutdown(fd, SHUT_WR);
      }
    });
    // What the writer got rid of is bounded by the buffers and windows on
    // the way, far below the total.
    std::this_thread::sleep_for(2s);
    size_t stalled = accepted.load();
    EXPECT_GT(stalled, 0u) << c.name;
    // 20 MiB lies well below the 48 MiB total, which is 1536 pieces of 32 KiB. A server that
    // buffered freely would take in the whole amount within the pause and fail here.
    EXPECT_LT(stalled, size_t{20} << 20) << c.name;
    // Reading again lets everything through.
    size_t got = 0;
    if (c.client_writes) {
      char buf[64 << 10];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
      writer.join();
    } else {
      char buf[64 << 10];
      for (int n; (n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 20000)) > 0;) got += static_cast<size_t>(n);
      writer.join();
    }
    EXPECT_EQ(got, kTotal) << c.name;
    ::close(fd);
    ssh_channel_free(ch);
  }
}

// The real OpenSSH client: the command (standing in for the server's worker)
// reaches the client's own local service through the forward while it runs.
TEST_F(SshServerTest, TheOpenSshClientsRemoteForwardReachesItsLocalServiceFromTheCommand) {
  int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(local, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(local, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int local_port = ntohs(addr.sin_port);
  std::thread echo([&] {
    int fd = ::accept(local, nullptr, nullptr);
    if (fd < 0) return;
    // Returns once the other side has shut down its sending half, so the service answers only if
    // that half-close travels through the forward while the way back stays open.
    std::string line = ReadToEnd(fd);
    WriteAll(fd, "echo " + line);
    ::close(fd);
  });
  // A free port for the forward, so that the command knows where it is.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in paddr{.sin_family = AF_INET, .sin_port = 0};
  paddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&paddr), sizeof paddr), 0);
  // getsockname uses the length for input as well as output, so it is set again before the second
  // call.
  len = sizeof paddr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&paddr), &len), 0);
  int remote_port = ntohs(paddr.sin_port);
  ::close(probe);

  Options o = BaseOptions();
  o.allow_forward = [](const Peer&, std::string_view, int) { return true; };
  o.exec = [remote_port](const base::Context&, const ExecRequest&, Streams& io) {
    int fd = ConnectLoopback(remote_port);
    if (fd < 0) return 40;
    bool sent = WriteAll(fd, "ping\n");
    ::shutdown(fd, SHUT_WR);
    // The sending half is shut before this read because the echo service replies only after the
    // end of its input; in the other order both would wait for each other. The handler can block
    // here since the forward is served by the session's task and not by this one.
    std::string reply = ReadToEnd(fd);
    ::close(fd);
    if (!sent) return 41;
    return io.Write(reply).has_value() ? 0 : 42;
  };
  StartServer(std::move(o));
  Ran r = RunTool(SshCommand("alice", "tavrel tunnel-v1",
                             {"-o", "ExitOnForwardFailure=yes", "-R",
                              std::to_string(remote_port) + ":127.0.0.1:" + std::to_string(local_port)}));
  echo.join();
  ::close(local);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "echo ping\n");
}

}  // namespace
}  // namespace tavrel::sshserver
