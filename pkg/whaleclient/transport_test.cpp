// The transport against an in-process SSH server whose command plays
// scripted whale answers, over real files and loopback sockets.
#include "pkg/whaleclient/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/whaleclient/transport_test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header does not
// come with this compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavrel::whaleclient {
namespace {

namespace v1 = vozuv::v1;
using namespace transport_test;
using testing::FailsContaining;
using testing::FailsWith;
using testing::IsOk;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The server side of one session: its standard streams as Vozuv streams.
class sessionIO final : public v1::Reader, public v1::Writer {
 public:
  explicit sessionIO(sshserver::Streams& io) : io_(io) {}
  base::Result<size_t> Read(std::span<char> buf) override { return io_.Read(buf); }
  base::Status Write(std::string_view bytes) override { return io_.Write(bytes); }
  sshserver::Streams& io() { return io_; }

 private:
  sshserver::Streams& io_;
};

// What one scripted command sees: the request it read and the streams.
struct Script {
  const base::Context& ctx;
  const v1::Request& request;
  v1::BufferedReader& in;
  sessionIO& io;

  bool Answer(const v1::Response& r) { return static_cast<bool>(v1::WriteResponse(io, r)); }
  // Reads standard input to its end; the number of bytes.
  int64_t Drain() {
    char buf[65536];
    int64_t total = 0;
    for (;;) {
      auto n = in.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return total;
      total += static_cast<int64_t>(*n);
    }
  }
};
using ScriptFn = std::function<int(Script&)>;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = sshconv::Ed25519Key::Generate();
    ASSERT_THAT(host, IsOk());
    auto client = sshconv::Ed25519Key::Generate();
    ASSERT_THAT(client, IsOk());
    auto client_pem = client->EncodeOpenSSH("vozuv test client");
    ASSERT_THAT(client_pem, IsOk());
    WriteFile(dir_ / "id_ed25519", *client_pem);
    std::filesystem::permissions(dir_ / "id_ed25519",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    client_key_ = client->AuthorizedKey();

    sshserver::Options o;
    o.host_key_pem = *host->EncodeOpenSSH("vozuv test host");
    o.accept_key = [this](const std::string& account, const std::string& key) {
      return account == kTransportAccount && key == client_key_;
    };
    o.exec = [this](const base::Context& ctx, const sshserver::ExecRequest& req, sshserver::Streams& streams) {
      sessions_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        commands_.push_back(req.command);
      }
      sessionIO io(streams);
      v1::BufferedReader in(io);
      auto request = v1::ReadRequest(in);
      if (!request) {
        base::IgnoreError(streams.WriteError("bad request: " + request.error().Message()), "test server");
        return 90;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      Script s{ctx, *request, in, io};
      return script_(s);
    };
    auto s = sshserver::Server::Start(std::move(o));
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    WriteFile(dir_ / "known_hosts", base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), host->AuthorizedKey()));
  }

  TransportConfig Config() const {
    return {.Address = "127.0.0.1",
            .IdentityFile = (dir_ / "id_ed25519").string(),
            .KnownHosts = (dir_ / "known_hosts").string(),
            .Port = server_->port(),
            .Timeout = std::chrono::seconds(30)};
  }
  std::shared_ptr<Transport> Make() {
    auto t = NewTransport(Config());
    EXPECT_THAT(t, IsOk());
    return t ? *t : nullptr;
  }
  std::vector<v1::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  TempDir dir_;
  std::string client_key_;
  std::unique_ptr<sshserver::Server> server_;
  ScriptFn script_ = [](Script&) { return 0; };
  std::atomic<int> sessions_{0};
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<v1::Request> requests_;
};

TEST_F(TransportTest, PutWindowStreamsTheRegionAfterTheInterimAnswer) {
  WriteFile(dir_ / "content", "0123456789abcdefghij");
  std::string received;
  script_ = [&](Script& s) {
    if (!s.Answer(ContinueAt(s.request, s.request.Offset))) return 1;
    std::string bytes(static_cast<size_t>(s.request.PayloadSize), '\0');
    if (!s.in.ReadFull(std::span<char>(bytes.data(), bytes.size()))) return 2;
    received = bytes;
    if (s.Drain() != 0) return 3;  // end of input right after the window
    return s.Answer(OkAt(s.request, s.request.Offset + s.request.PayloadSize)) ? 0 : 4;
  };
  base::UniqueFd fd(::open((dir_ / "content").c_str(), O_RDONLY | O_CLOEXEC));
  v1::FileReader region(fd.get(), 5);
  auto resp = Make()->Do(base::Context::Background(), PutWindow(20, 5, 8), &region, {});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, "ok");
  EXPECT_EQ(resp->Result->Offset, 13);
  EXPECT_EQ(received, "56789abc");
  std::lock_guard lock(mu_);
  EXPECT_EQ(commands_, std::vector<std::string>{"tavrel whale-v1"});
}

TEST_F(TransportTest, ControlOperationsAnswerOnceAfterEndOfInput) {
  int64_t extra = -1;
  script_ = [&](Script& s) {
    extra = s.Drain();
    v1::Response r = OkAt(s.request, 0);
    r.Result->Revision = 42;
    return s.Answer(r) ? 0 : 1;
  };
  v1::Request commit = Control(std::string(v1::kOperationPutCommit));
  auto resp = Make()->Do(base::Context::Background(), commit, nullptr, {});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Result->Revision, 42);
  EXPECT_EQ(extra, 0);
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], commit);
}

// Every way a PUT window can be refused before its bytes are sent: nothing
// of the payload reaches the server, and the command sees end of input.
TEST_F(TransportTest, PutWindowSendsNothingUnlessTheOffsetIsConfirmed) {
  struct Case {
    std::string name;
    std::function<v1::Response(const v1::Request&)> interim;
    int exit;
    std::string error;
    std::string key;  // a RemoteError with this key
  };
  const Case cases[] = {
      {"ok instead of continue", [](const v1::Request& r) { return OkAt(r, r.Offset); }, 0,
       "Vozuv server did not confirm the requested durable offset", ""},
      {"continue at another offset", [](const v1::Request& r) { return ContinueAt(r, r.Offset + 1); }, 0,
       "Vozuv server did not confirm the requested durable offset", ""},
      {"offset conflict, failing exit", [](const v1::Request& r) { return OffsetConflict(r, 4); }, 3,
       "Vozuv resume offset conflicts with durable state", "vozuv.offset_conflict"},
      {"offset conflict, clean exit", [](const v1::Request& r) { return OffsetConflict(r, 4); }, 0,
       "Vozuv resume offset conflicts with durable state", "vozuv.offset_conflict"},
  };
  WriteFile(dir_ / "content", std::string(100, 'x'));
  base::UniqueFd fd(::open((dir_ / "content").c_str(), O_RDONLY | O_CLOEXEC));
  for (const auto& c : cases) {
    int64_t after = -1;
    script_ = [&](Script& s) {
      if (!s.Answer(c.interim(s.request))) return 1;
      after = s.Drain();
      return c.exit;
    };
    v1::FileReader region(fd.get(), 0);
    auto resp = Make()->Do(base::Context::Background(), PutWindow(100, 10, 50), &region, {});
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().Message(), c.error) << c.name;
    const RemoteError* remote = AsRemoteError(resp.error());
    if (c.key.empty()) {
      EXPECT_EQ(remote, nullptr) << c.name;
    } else {
      ASSERT_NE(remote, nullptr) << c.name;
      EXPECT_EQ(remote->Body.Key, c.key);
      EXPECT_EQ(remote->Body.Code, "VOZUV-2003");
      EXPECT_EQ(remote->Body.Details.at("offset"), "4");
    }
    EXPECT_EQ(after, 0) << c.name;
  }
}

TEST_F(TransportTest, ArgumentChecksStillEndTheCommand) {
  std::atomic<int> ended{0};
  script_ = [&](Script& s) {
    s.Drain();
    ended.fetch_add(1);
    return 0;
  };
  StringPayload payload("abc");
  v1::StringWriter sink;
  auto t = Make();
  const base::Context bg = base::Context::Background();
  EXPECT_EQ(base::ErrorText(t->Do(bg, PutWindow(10, 0, 3), nullptr, {})), "Vozuv PUT window requires payload");
  EXPECT_EQ(base::ErrorText(t->Do(bg, PutWindow(10, 0, 3), &payload, {&sink})),
            "Vozuv PUT window cannot receive payload");
  EXPECT_EQ(base::ErrorText(t->Do(bg, Control(std::string(v1::kOperationPutStatus)), &payload, {})),
            "Vozuv control operation cannot carry payload");
  EXPECT_EQ(ended.load(), 3);

  // After the answer: the window's destination, and none for the others.
  script_ = [&](Script& s) {
    s.Drain();
    return s.Answer(OkAt(s.request, s.request.Offset, s.request.PayloadSize)) ? 0 : 1;
  };
  EXPECT_EQ(base::ErrorText(t->Do(bg, GetWindow(10, 0, 3), nullptr, {})), "Vozuv GET window requires one destination");
  EXPECT_EQ(base::ErrorText(t->Do(bg, GetWindow(10, 0, 3), nullptr, {nullptr})),
            "Vozuv GET window requires one destination");
  EXPECT_EQ(base::ErrorText(t->Do(bg, Control(std::string(v1::kOperationPutStatus)), nullptr, {&sink})),
            "Vozuv control operation cannot receive payload");
  EXPECT_EQ(sink.text(), "");
}

TEST_F(TransportTest, RefusedRequestIsNeverDialled) {
  v1::Request bad = Control(std::string(v1::kOperationPutStatus));
  bad.RequestID = base::Uuid::NewRandom().String();
  bad.Identity.SHA256 = "ABC";
  auto resp = Make()->Do(base::Context::Background(), bad, nullptr, {});
  EXPECT_EQ(base::ErrorText(resp), "sha256 must be 64 lowercase hexadecimal characters");
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(TransportTest, AnswersThatDoNotFitTheRequest) {
  const struct {
    std::string name;
    std::function<bool(Script&)> answer;
    std::string error;
  } cases[] = {
      {"other request id",
       [](Script& s) {
         v1::Response r = OkAt(s.request, 0);
         r.RequestID = base::Uuid::NewRandom().String();
         return s.Answer(r);
       },
       "Vozuv response does not match request"},
      {"other operation",
       [](Script& s) {
         v1::Response r = OkAt(s.request, 0);
         r.Operation = "PUT_COMMIT";
         return s.Answer(r);
       },
       "Vozuv response does not match request"},
      {"request magic", [](Script& s) { return static_cast<bool>(v1::WriteFrame(s.io, v1::kRequestMagic, "{}")); },
       "read Vozuv response: unexpected Vozuv frame magic \"TAVREL-VOZUV/1\""},
      {"unknown key",
       [](Script& s) {
         std::string body = v1::Encode(OkAt(s.request, 0));
         body.insert(body.size() - 1, ",\"extra\":true");
         return static_cast<bool>(v1::WriteFrame(s.io, v1::kResultMagic, body));
       },
       "parse Vozuv response: Vozuv response: unknown member \"extra\""},
      {"no answer", [](Script&) { return true; }, "read Vozuv response: EOF"},
  };
  for (const auto& c : cases) {
    script_ = [&](Script& s) {
      s.Drain();
      return c.answer(s) ? 0 : 1;
    };
    auto resp = Make()->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
    EXPECT_EQ(base::ErrorText(resp), c.error) << c.name;
  }
}

TEST_F(TransportTest, GetWindowCutShortKeepsWhatArrived) {
  script_ = [&](Script& s) {
    s.Drain();
    if (!s.Answer(OkAt(s.request, s.request.Offset, s.request.PayloadSize))) return 1;
    return s.io.Write("0123456") ? 0 : 2;  // three bytes short
  };
  WriteFile(dir_ / "local", "..........");
  base::UniqueFd fd(::open((dir_ / "local").c_str(), O_RDWR | O_CLOEXEC));
  v1::FileWriter dest(fd.get(), 2);
  auto resp = Make()->Do(base::Context::Background(), GetWindow(20, 2, 10), nullptr, {&dest});
  EXPECT_EQ(base::ErrorText(resp), "receive Vozuv window after 7 of 10 bytes: EOF");
  EXPECT_EQ(ReadFile(dir_ / "local"), "..0123456.");
}

TEST_F(TransportTest, GetWindowOfAnotherSizeIsRefused) {
  script_ = [&](Script& s) {
    s.Drain();
    if (!s.Answer(OkAt(s.request, s.request.Offset, s.request.PayloadSize - 1))) return 1;
    return s.io.Write(std::string(static_cast<size_t>(s.request.PayloadSize - 1), 'y')) ? 0 : 2;
  };
  v1::StringWriter sink;
  auto resp = Make()->Do(base::Context::Background(), GetWindow(20, 0, 10), nullptr, {&sink});
  EXPECT_EQ(base::ErrorText(resp), "Vozuv GET window does not match requested offset and size");
  EXPECT_EQ(sink.text(), "");
}

TEST_F(TransportTest, FailedExitWinsOverTheAnswer) {
  script_ = [&](Script& s) {
    s.Drain();
    if (!s.Answer(AccessDenied(s.request))) return 1;
    base::IgnoreError(s.io.io().WriteError("denied by policy\n"), "test server");
    return 2;
  };
  auto resp = Make()->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Vozuv session failed: remote command exited with status 2: denied by policy\n");
  EXPECT_EQ(AsRemoteError(resp.error()), nullptr);

  // With a clean exit the same answer is the server's refusal.
  script_ = [&](Script& s) {
    s.Drain();
    return s.Answer(AccessDenied(s.request)) ? 0 : 1;
  };
  resp = Make()->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  ASSERT_FALSE(resp);
  ASSERT_NE(AsRemoteError(resp.error()), nullptr);
  EXPECT_EQ(resp.error().Message(), "Vozuv repository access denied");
}

TEST_F(TransportTest, KeepsTheFirst64KiBOfStandardError) {
  const std::string noise = std::string(40000, 'a') + std::string(40000, 'b');
  script_ = [&](Script& s) {
    s.Drain();
    if (!s.Answer(OkAt(s.request, 0))) return 1;
    base::IgnoreError(s.io.io().WriteError(noise), "test server");
    return 1;
  };
  auto resp = Make()->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  const std::string prefix = "Vozuv session failed: remote command exited with status 1: ";
  ASSERT_FALSE(resp);
  ASSERT_EQ(resp.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(resp.error().Message().substr(prefix.size()), noise.substr(0, 65536));
}

TEST_F(TransportTest, ContextCancelledMidWindowAbortsAtOnce) {
  std::atomic<bool> server_saw_end{false};
  script_ = [&](Script& s) {
    s.Drain();
    if (!s.Answer(OkAt(s.request, s.request.Offset, s.request.PayloadSize))) return 1;
    if (!s.io.Write(std::string(1 << 16, 'z'))) return 2;
    // The rest never comes: the command waits until the client goes away.
    while (!s.ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server_saw_end = true;
    return 0;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  CancelAfter dest(1 << 15, cancel);
  const auto started = std::chrono::steady_clock::now();
  auto resp = Make()->Do(ctx, GetWindow(1 << 20, 0, 1 << 20), nullptr, {&dest});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled())) << resp.error().Message();
  EXPECT_THAT(resp, FailsContaining("context canceled"));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(dest.written(), int64_t{1} << 15);
  for (int i = 0; i < 500 && !server_saw_end; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server_saw_end);
}

// A payload that cancels the exchange's context once it has handed out
// `after` bytes, as a user stopping an upload does.
class cancellingPayload final : public v1::Reader {
 public:
  cancellingPayload(int64_t after, base::CancelFunc cancel) : after_(after), cancel_(std::move(cancel)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (given_ >= after_) cancel_();
    std::fill(buf.begin(), buf.end(), 'p');
    given_ += static_cast<int64_t>(buf.size());
    return buf.size();
  }

 private:
  int64_t after_;
  base::CancelFunc cancel_;
  int64_t given_ = 0;
};

TEST_F(TransportTest, ContextCancelledMidPutWindowStopsSending) {
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::condition_variable ended;
  bool drained = false;
  auto end = [&] {
    std::lock_guard lock(mu);
    drained = true;
    ended.notify_all();
  };
  script_ = [&](Script& s) {
    if (!s.Answer(ContinueAt(s.request, s.request.Offset))) {
      end();
      return 1;
    }
    received = s.Drain();
    end();
    return 0;
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancellingPayload payload(1 << 20, cancel);
  const auto started = std::chrono::steady_clock::now();
  auto resp = Make()->Do(ctx, PutWindow(64 << 20, 0, 64 << 20), &payload, {});
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled())) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().rfind("send Vozuv window after ", 0), 0u) << resp.error().Message();
  // The server drains until the stopped client's connection closes, which
  // can come after the client's answer: the script must not outlive this
  // test's locals, and what it counted is only known once it ended.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return drained; }));
  }
  EXPECT_LT(received.load(), int64_t{64} << 20);
}

// One transport serves several exchanges at once, each on its own
// connection.
TEST_F(TransportTest, ExchangesRunSideBySide) {
  script_ = [&](Script& s) {
    s.Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return s.Answer(OkAt(s.request, s.request.Identity.ExpectedSize)) ? 0 : 1;
  };
  auto t = Make();
  constexpr int kParallel = 4;
  std::vector<base::Result<v1::Response>> got(kParallel);
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&, i] {
      v1::Request r = Control(std::string(v1::kOperationPutStatus));
      r.Identity.ExpectedSize = 100 + i;
      got[i] = t->Do(base::Context::Background(), r, nullptr, {});
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kParallel; ++i) {
    ASSERT_THAT(got[i], IsOk()) << i;
    EXPECT_EQ(got[i]->Result->Offset, 100 + i);
  }
  EXPECT_EQ(sessions_.load(), kParallel);
}

TEST_F(TransportTest, DeadlineOfTheTimeoutCutsASilentServer) {
  script_ = [&](Script& s) {
    s.Drain();
    while (!s.ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  };
  TransportConfig c = Config();
  c.Timeout = std::chrono::milliseconds(700);
  auto t = NewTransport(c);
  ASSERT_THAT(t, IsOk());
  const auto started = std::chrono::steady_clock::now();
  auto resp = (*t)->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  EXPECT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(TransportTest, LogsInOnlyWithThePinnedHostAndTheAccount) {
  // A known-hosts file that pins another key for this server.
  auto other = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(other, IsOk());
  WriteFile(dir_ / "other_hosts", base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), other->AuthorizedKey()));
  const std::string before = ReadFile(dir_ / "other_hosts");
  TransportConfig c = Config();
  c.KnownHosts = (dir_ / "other_hosts").string();
  auto t = NewTransport(c);
  ASSERT_THAT(t, IsOk());
  auto resp = (*t)->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  EXPECT_THAT(resp, FailsContaining("Vozuv SSH handshake: "));
  EXPECT_EQ(ReadFile(dir_ / "other_hosts"), before);

  auto good = Make();
  TransportTestPeer::SetAccount(*good, "someone-else");
  resp = good->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  EXPECT_THAT(resp, FailsContaining("Vozuv SSH handshake: "));
  EXPECT_EQ(sessions_.load(), 0);

  TransportConfig closed = Config();
  closed.Port = FreeLoopbackPort();
  auto unreachable = NewTransport(closed);
  ASSERT_THAT(unreachable, IsOk());
  resp = (*unreachable)->Do(base::Context::Background(), Control(std::string(v1::kOperationPutStatus)), nullptr, {});
  EXPECT_THAT(resp, FailsContaining("connect Vozuv endpoint: "));
}

// The live heap of the whole process (client and in-process server), sampled
// while a window moves, must not grow by anything near the window's size.
class heapWatch {
 public:
  heapWatch() : base_(Live()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        size_t now = Live();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~heapWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Growth() const { return static_cast<int64_t>(peak_.load()) - static_cast<int64_t>(base_); }

 private:
  static size_t Live() {
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine; count live ones only.
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
  }
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TransportTest, WindowsOfTensOfMiBStreamThroughFilesBothWays) {
  // The heap is the whole process's, the in-process server's buffers
  // included, which a loaded machine lets grow to most of a window (28 MiB
  // seen at a load of 30, 40 MiB in a run of the whole suite): a window the
  // client held whole adds all of its 48 MiB to those, so a growth of less
  // than one window tells that it was not.
  constexpr int64_t kWindow = 48 << 20;
  constexpr int64_t kOffset = 3 << 20;
  constexpr int64_t kSize = kOffset + kWindow + 12345;
  // Content that a shifted or repeated piece would not match.
  {
    base::UniqueFd fd(::open((dir_ / "source").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string block(1 << 20, '\0');
    for (int64_t at = 0; at < kSize; at += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = static_cast<uint64_t>(at) + i;
        std::memcpy(block.data() + i, &v, 8);
      }
      size_t n = static_cast<size_t>(std::min<int64_t>(kSize - at, static_cast<int64_t>(block.size())));
      ASSERT_EQ(::pwrite(fd.get(), block.data(), n, at), static_cast<ssize_t>(n));
    }
  }
  // The server keeps what it receives in its own file and serves GET
  // windows from it.
  base::UniqueFd store(::open((dir_ / "server_store").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  script_ = [&](Script& s) {
    if (s.request.Operation == v1::kOperationPutWindow) {
      if (!s.Answer(ContinueAt(s.request, s.request.Offset))) return 1;
      v1::FileWriter to(store.get(), s.request.Offset);
      if (!v1::CopyN(to, s.in, s.request.PayloadSize).status) return 2;
      s.Drain();
      return s.Answer(OkAt(s.request, s.request.Offset + s.request.PayloadSize)) ? 0 : 3;
    }
    s.Drain();
    if (!s.Answer(OkAt(s.request, s.request.Offset, s.request.PayloadSize))) return 4;
    v1::FileReader from(store.get(), s.request.Offset);
    return v1::CopyN(s.io, from, s.request.PayloadSize).status ? 0 : 5;
  };
  auto t = Make();
  base::UniqueFd src(::open((dir_ / "source").c_str(), O_RDONLY | O_CLOEXEC));
  {
    heapWatch heap;
    v1::FileReader region(src.get(), kOffset);
    auto put = t->Do(base::Context::Background(), PutWindow(kSize, kOffset, kWindow), &region, {});
    heap.Stop();
    ASSERT_THAT(put, IsOk());
    EXPECT_EQ(put->Result->Offset, kOffset + kWindow);
    EXPECT_LT(heap.Growth(), kWindow) << "PUT window held in memory";
  }
  base::UniqueFd dst(::open((dir_ / "downloaded").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  {
    heapWatch heap;
    v1::FileWriter into(dst.get(), kOffset);
    auto get = t->Do(base::Context::Background(), GetWindow(kSize, kOffset, kWindow), nullptr, {&into});
    heap.Stop();
    ASSERT_THAT(get, IsOk());
    EXPECT_LT(heap.Growth(), kWindow) << "GET window held in memory";
  }
  // Byte for byte what the source holds in that region.
  auto digestOf = [](int fd, int64_t offset, int64_t n) {
    base::Sha256Stream h;
    std::string buf(1 << 20, '\0');
    while (n > 0) {
      ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size())), offset);
      if (got <= 0) break;
      h.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
      offset += got;
      n -= got;
    }
    return h.HexDigest();
  };
  const std::string want = digestOf(src.get(), kOffset, kWindow);
  EXPECT_EQ(digestOf(store.get(), kOffset, kWindow), want);
  EXPECT_EQ(digestOf(dst.get(), kOffset, kWindow), want);
}

TEST(TransportConfigTest, ChecksInOrder) {
  TempDir dir;
  auto key = sshconv::Ed25519Key::Generate();
  ASSERT_THAT(key, IsOk());
  WriteFile(dir / "id", *key->EncodeOpenSSH("c"));
  WriteFile(dir / "kh", "[::1]:2222 " + key->AuthorizedKey() + "\n");
  WriteFile(dir / "not_a_key", "hello\n");
  WriteFile(dir / "bad_kh", "this is not a known hosts line\n");
  ASSERT_THAT(
      svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", (dir / "rsa").string()}),
      IsOk());
  ASSERT_THAT(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", (dir / "ecdsa").string()}),
              IsOk());
  const TransportConfig good{.Address = "host.example",
                             .IdentityFile = (dir / "id").string(),
                             .KnownHosts = (dir / "kh").string(),
                             .Port = 2222,
                             .Timeout = std::chrono::seconds(5)};
  const struct {
    std::string name;
    std::function<void(TransportConfig&)> change;
    std::string error;  // exact text, or the beginning of it when it ends in ": "
  } cases[] = {
      {"relative identity", [](TransportConfig& c) { c.IdentityFile = "id"; },
       "Vozuv client identity and known_hosts must be absolute"},
      {"relative pins", [](TransportConfig& c) { c.KnownHosts = "kh"; },
       "Vozuv client identity and known_hosts must be absolute"},
      {"port zero", [](TransportConfig& c) { c.Port = 0; }, "Vozuv client SSH port is invalid"},
      {"port too high", [](TransportConfig& c) { c.Port = 65536; }, "Vozuv client SSH port is invalid"},
      {"empty address", [](TransportConfig& c) { c.Address = "  "; }, "Vozuv client server address is invalid"},
      {"address with a blank", [](TransportConfig& c) { c.Address = "a b"; }, "Vozuv client server address is invalid"},
      {"address with a tab", [](TransportConfig& c) { c.Address = "a\tb:22"; },
       "Vozuv client server address is invalid"},
      {"missing identity", [&](TransportConfig& c) { c.IdentityFile = (dir / "nope").string(); },
       "read Vozuv identity: "},
      {"RSA identity", [&](TransportConfig& c) { c.IdentityFile = (dir / "rsa").string(); },
       "Vozuv identity must be Ed25519"},
      {"ECDSA identity", [&](TransportConfig& c) { c.IdentityFile = (dir / "ecdsa").string(); },
       "Vozuv identity must be Ed25519"},
      {"not a key", [&](TransportConfig& c) { c.IdentityFile = (dir / "not_a_key").string(); },
       "Vozuv identity must be Ed25519"},
      {"missing pins", [&](TransportConfig& c) { c.KnownHosts = (dir / "nope").string(); }, "load Vozuv host pin: "},
      {"malformed pins", [&](TransportConfig& c) { c.KnownHosts = (dir / "bad_kh").string(); },
       "load Vozuv host pin: "},
  };
  for (const auto& c : cases) {
    TransportConfig cfg = good;
    c.change(cfg);
    auto t = NewTransport(cfg);
    ASSERT_FALSE(t) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(t.error().Message().substr(0, c.error.size()), c.error) << c.name << ": " << t.error().Message();
    } else {
      EXPECT_EQ(t.error().Message(), c.error) << c.name;
    }
  }

  const struct {
    std::string address;
    int64_t port;
    std::string dial;
  } addresses[] = {
      {"host.example", 2222, "host.example:2222"},
      {" host.example:22 ", 2222, "host.example:2222"},
      {"[host.example]:22", 2200, "host.example:2200"},
      {"::1", 2222, "[::1]:2222"},
      {"[::1]", 2222, "[::1]:2222"},
      {"[::1]:22", 2222, "[::1]:2222"},
  };
  for (const auto& a : addresses) {
    TransportConfig cfg = good;
    cfg.Address = a.address;
    cfg.Port = a.port;
    auto t = NewTransport(cfg);
    ASSERT_THAT(t, IsOk()) << a.address;
    EXPECT_EQ((*t)->address(), a.dial) << a.address;
  }

  TransportConfig forever = good;
  forever.Timeout = base::Duration::zero();
  auto t = NewTransport(forever);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ((*t)->timeout(), std::chrono::minutes(30));
  forever.Timeout = -std::chrono::seconds(1);
  t = NewTransport(forever);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ((*t)->timeout(), std::chrono::minutes(30));
}

TEST(LimitedBuffer, KeepsTheFirst64KiBAndReportsEveryWriteWhole) {
  detail::limitedBuffer b;
  EXPECT_EQ(b.Write(std::string(65000, 'a')), 65000u);
  EXPECT_EQ(b.Write(std::string(1000, 'b')), 1000u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.String().size(), 65536u);
  EXPECT_EQ(b.String().substr(65000), std::string(536, 'b'));
}

}  // namespace
}  // namespace tavrel::whaleclient
