// transport_bench.cpp: a 256 MiB large-file upload through the Vozuv
// transport against the real tavrel-server on 127.0.0.1, beside the same
// bytes on one bare SSH exec channel of the same SSH stack.
//
// The upload: a file of 256 MiB of random bytes, four PUT_WINDOW exchanges
// of 64 MiB (each its own SSH connection, as the transport makes them) and
// the PUT_COMMIT that hashes the stored bytes and commits the record. Each
// iteration is a new generation of a new path; the whale data the server
// stored is removed between iterations, outside the timed region. The
// counters split an iteration into its windows and its commit, and give the
// server's CPU time (its own and its tools') per upload.
//
// The bare channel: the client side is the transport's own (sshconv
// connection, Ed25519 key file, pinned host key, one exec channel, the
// transport's piece size); the server side is internal/sshserver in this
// process, the SSH server the user's server is built on, whose command reads
// its input to the end with the buffer the server's window copy uses and
// answers the byte count. One connection carries all 256 MiB; the same
// bytes in four connections of 64 MiB give the share of the connection
// set-ups. The counters time each step of an exchange (dial, handshake,
// exec, the bytes up to the end of input, the answer, the exit status), and
// every benchmark of exchanges counts the descriptors each one leaves open.
//
// Beside them, to see where an upload's time goes: one PUT_STATUS exchange
// (a connection, a login, the command and one small frame each way), and on
// the file system of the server's state folder the writes of four 64 MiB
// windows each followed by fdatasync, and the SHA-256 of the whole file that
// the commit computes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tavrel-server/serve_child.hpp"
#include "internal/sshconv/connection.hpp"
#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/peer.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/svntest/command.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/digest.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/process.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/unique_fd.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"
#include "pkg/whaleclient/transport.hpp"

namespace tavrel::whaleclient {
namespace {

namespace fs = std::filesystem;
namespace v1 = vozuv::v1;
using Seconds = std::chrono::duration<double>;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 256 * kMiB;
constexpr int64_t kWindow = 64 * kMiB;
// The transport hands a window to the channel in pieces of this size, and
// the server's window copy reads its input with a buffer of the same size.
constexpr size_t kPiece = 256 * 1024;
constexpr auto kExchangeTimeout = std::chrono::minutes(10);
constexpr char kDiscardCommand[] = "discard";

base::Status Check(const base::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
  return st;
}

// The bench's folder, the source file and its digest, made once.
struct sourceFile {
  ::tavrel::testing::TempDir tmp;
  fs::path path;
  std::string sha256;
  bool ok = false;

  sourceFile() { ok = static_cast<bool>(Check(make(), "source file")); }

  base::Status make() {
    path = tmp.path() / "source.bin";
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return base::Fail(base::ErrnoError("create", path.string(), errno));
    // Random bytes from a fast generator: nothing on the way compresses, and
    // making them costs far less than moving them.
    std::mt19937_64 rng(std::random_device{}());
    std::vector<uint64_t> block(kPiece / sizeof(uint64_t));
    base::Sha256Stream sha;
    for (int64_t off = 0; off < kFileSize; off += static_cast<int64_t>(kPiece)) {
      for (uint64_t& w : block) w = rng();
      const std::string_view bytes(reinterpret_cast<const char*>(block.data()), kPiece);
      sha.Update(bytes);
      TAVREL_TRY(v1::FileWriter(fd.get(), off).Write(bytes));
    }
    if (::fsync(fd.get()) != 0) return base::Fail(base::ErrnoError("sync", path.string(), errno));
    sha256 = sha.HexDigest();
    return base::Ok();
  }

  base::Result<base::UniqueFd> Open() const {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::Fail(base::ErrnoError("open", path.string(), errno));
    return fd;
  }
};

sourceFile& Source() {
  static sourceFile s;
  return s;
}

// The real tavrel-server serving a fresh state folder with one client and
// one repository it may write.
struct whaleServer {
  ::tavrel::testing::TempDir tmp;
  fs::path state;
  std::optional<base::Child> serve;
  std::string repo_id;
  TransportConfig config;
  bool ok = false;

  whaleServer() { ok = static_cast<bool>(Check(setUp(), "tavrel-server set-up")); }
  ~whaleServer() {
    if (serve) {
      serve->Kill();
      base::IgnoreError(serve->Wait(), "a killed server's status tells nothing");
    }
  }

  base::Result<std::string> Admin(std::vector<std::string> args) {
    args.insert(args.begin() + 1, state.string());
    args.insert(args.begin(), TAVREL_SERVER_BIN);
    auto r = TAVREL_TRY(svntest::RunCommandOk(args));
    return std::string(base::TrimSpace(r.out));
  }

  base::Status setUp() {
    state = tmp.path() / "state";
    const std::string client = base::Uuid::NewRandom().String();
    const fs::path key = tmp.path() / "id_ed25519";
    TAVREL_TRY(Admin({"init"}));
    TAVREL_TRY(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}));
    TAVREL_TRY(Admin({"add-client", client, key.string() + ".pub"}));
    repo_id = TAVREL_TRY(Admin({"create-repo", "media", client}));

    server::test::ServeChild served =
        TAVREL_TRY(server::test::StartServe(TAVREL_SERVER_BIN, state, tmp.path() / "port"));
    const int port = served.port;
    serve.emplace(std::move(served.child));
    const std::string pin = TAVREL_TRY(Admin({"known-host", "127.0.0.1", std::to_string(port)}));
    const fs::path known_hosts = tmp.path() / "known_hosts";
    TAVREL_TRY(base::WriteFileAtomic(known_hosts, pin + "\n", {.mode = 0600}));
    config = {.Address = "127.0.0.1",
              .IdentityFile = key.string(),
              .KnownHosts = known_hosts.string(),
              .Port = port,
              .Timeout = kExchangeTimeout};
    return base::Ok();
  }
};

whaleServer& WhaleServer() {
  static whaleServer s;
  return s;
}

// The in-process SSH server whose one command reads its input to the end
// and answers how many bytes it read, and the settings of a client for it.
struct discardServer {
  ::tavrel::testing::TempDir tmp;
  std::unique_ptr<sshserver::Server> server;
  sshconv::PeerConfig peer_config;
  std::string identity_file, known_hosts;
  std::string client_key;
  bool ok = false;

  discardServer() { ok = static_cast<bool>(Check(setUp(), "in-process SSH server set-up")); }

  static int Discard(sshserver::Streams& io) {
    std::vector<char> buf(kPiece);
    int64_t total = 0;
    for (;;) {
      auto n = io.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return 1;
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    return io.Write(std::to_string(total) + "\n") ? 0 : 1;
  }

  base::Status setUp() {
    auto host = TAVREL_TRY(sshconv::Ed25519Key::Generate());
    auto client = TAVREL_TRY(sshconv::Ed25519Key::Generate());
    client_key = client.AuthorizedKey();
    identity_file = (tmp.path() / "id_ed25519").string();
    TAVREL_TRY(base::WriteFileAtomic(identity_file, TAVREL_TRY(client.EncodeOpenSSH("bench client")), {.mode = 0600}));

    sshserver::Options o;
    o.host_key_pem = TAVREL_TRY(host.EncodeOpenSSH("bench host"));
    o.accept_key = [this](const std::string& account, const std::string& key) {
      return account == kTransportAccount && key == client_key;
    };
    o.accept_exec = [](const sshserver::Peer&, std::string_view command) { return command == kDiscardCommand; };
    o.exec = [](const base::Context&, const sshserver::ExecRequest&, sshserver::Streams& io) { return Discard(io); };
    server = TAVREL_TRY(sshserver::Server::Start(std::move(o)));

    known_hosts = (tmp.path() / "known_hosts").string();
    TAVREL_TRY(base::WriteFileAtomic(
        known_hosts, base::Sprintf("[127.0.0.1]:%d %s\n", server->port(), host.AuthorizedKey()), {.mode = 0600}));
    peer_config = {.address = "127.0.0.1",
                   .identity_file = identity_file,
                   .known_hosts = known_hosts,
                   .port = server->port(),
                   .timeout = kExchangeTimeout};
    return base::Ok();
  }
};

discardServer& DiscardServer() {
  static discardServer s;
  return s;
}

// Standard input of an exec channel as a Vozuv writer, with nothing read in
// between: the bare channel.
class channelInput final : public v1::Writer {
 public:
  explicit channelInput(sshconv::Channel& ch) : ch_(ch) {}
  base::Status Write(std::string_view bytes) override { return ch_.Write(bytes); }

 private:
  sshconv::Channel& ch_;
};

// Seconds spent in each step of one bare exchange.
struct channelPhases {
  double dial = 0, handshake = 0, exec = 0, send = 0, answer = 0, exit = 0;
};

// One connection and one exec of the discarding command carrying n bytes of
// fd from offset; fails unless the command counted exactly n.
base::Status SendOverChannel(const base::Context& ctx, const sshconv::Peer& peer, int fd, int64_t offset, int64_t n,
                             channelPhases& phases) {
  auto mark = std::chrono::steady_clock::now();
  const auto lap = [&](double& into) {
    const auto now = std::chrono::steady_clock::now();
    into += Seconds(now - mark).count();
    mark = now;
  };
  const sshconv::ConversationSpec spec = peer.Spec(ctx, std::string(kTransportAccount), kDiscardCommand);
  std::unique_ptr<sshconv::Connection> conn =
      TAVREL_TRY(sshconv::Connection::Dial(ctx, spec.host, spec.port, spec.connect_timeout));
  base::Timer deadline = conn->CloseAt(*ctx.GetClock(), *spec.deadline);
  lap(phases.dial);
  TAVREL_TRY_WRAP(conn->Handshake(spec.handshake), "handshake");
  lap(phases.handshake);
  std::unique_ptr<sshconv::Channel> ch = TAVREL_TRY_WRAP(conn->OpenSession(), "open session");
  TAVREL_TRY_WRAP(ch->Exec(spec.command), "exec");
  lap(phases.exec);
  channelInput in(*ch);
  v1::FileReader region(fd, offset);
  const v1::CopyOutcome sent = v1::CopyN(in, region, n, kPiece);
  TAVREL_TRY_WRAP(sent.status, "send");
  TAVREL_TRY_WRAP(ch->CloseInput(), "close input");
  lap(phases.send);
  std::string answer;
  for (;;) {
    const sshconv::Channel::Chunk chunk = TAVREL_TRY_WRAP(ch->Read(65536, std::chrono::milliseconds(100)), "read");
    answer += chunk.out;
    if (chunk.eof) break;
  }
  lap(phases.answer);
  const std::optional<int> status = TAVREL_TRY_WRAP(ch->Exit(), "exit status");
  lap(phases.exit);
  if (status != 0) return base::Fail("the discarding command did not end with status 0");
  if (base::TrimSpace(answer) != std::to_string(n))
    return base::Fail(base::Sprintf("the command counted %q bytes of %d", base::TrimSpace(answer), n));
  return base::Ok();
}

// The CPU seconds of a process and of the children it waited for, from
// /proc/<pid>/stat (utime, stime, cutime, cstime); 0 when it cannot be read.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  // The fields after the command's name start at the third one; the four
  // times are the 14th to the 17th.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many descriptors this process holds: what an exchange leaves open
// after it shows as growth.
double OpenDescriptors() {
  std::error_code ec;
  double n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void ReportRate(benchmark::State& bench, int64_t bytes_per_iteration) {
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * bytes_per_iteration);
  bench.counters["MiB/s"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / kMiB,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the Vozuv upload ----

v1::Request RequestFor(const v1::Identity& id, std::string_view op) {
  v1::Request r;
  r.RequestID = base::Uuid::NewRandom().String();
  r.Operation = std::string(op);
  r.Identity = id;
  return r;
}

struct uploadTimes {
  double windows = 0;  // seconds of the four PUT_WINDOW exchanges
  double commit = 0;   // seconds of PUT_COMMIT
};

base::Status UploadOnce(const base::Context& ctx, Transport& t, int fd, const v1::Identity& id, uploadTimes& times) {
  const auto started = std::chrono::steady_clock::now();
  for (int64_t off = 0; off < id.ExpectedSize; off += kWindow) {
    v1::Request w = RequestFor(id, v1::kOperationPutWindow);
    w.Offset = off;
    w.PayloadSize = std::min(kWindow, id.ExpectedSize - off);
    v1::FileReader region(fd, off);
    const v1::Response sent = TAVREL_TRY_WRAP(t.Do(ctx, w, &region, {}), base::Sprintf("window at %d", off));
    if (sent.Result->Offset != off + w.PayloadSize) return base::Fail("the server did not take the whole window");
  }
  const auto windows_done = std::chrono::steady_clock::now();
  const v1::Response committed =
      TAVREL_TRY_WRAP(t.Do(ctx, RequestFor(id, v1::kOperationPutCommit), nullptr, {}), "commit");
  if (committed.Result->Revision <= 0) return base::Fail("the commit answered no revision");
  const auto done = std::chrono::steady_clock::now();
  times.windows += Seconds(windows_done - started).count();
  times.commit += Seconds(done - windows_done).count();
  return base::Ok();
}

void BM_VozuvUpload256MiB(benchmark::State& bench) {
  sourceFile& src = Source();
  whaleServer& s = WhaleServer();
  if (!src.ok || !s.ok) {
    bench.SkipWithError("the source file or the server could not be set up");
    return;
  }
  auto made = NewTransport(s.config);
  if (!Check(made ? base::Ok() : base::Fail(made.error()), "transport")) {
    bench.SkipWithError("the transport could not be made");
    return;
  }
  auto fd = src.Open();
  if (!Check(fd ? base::Ok() : base::Fail(fd.error()), "source")) {
    bench.SkipWithError("the source file could not be opened");
    return;
  }
  const base::Context ctx = base::Context::Background();
  const fs::path whales = s.state / "whales" / s.repo_id;
  uploadTimes times;
  int n = 0;
  const double server_cpu = ProcessCPUSeconds(s.serve->pid());
  const double fds = OpenDescriptors();
  for (auto _ : bench) {
    const v1::Identity id{.LogicalRepoID = s.repo_id,
                          .LogicalPath = base::Sprintf("bench/take %d.bin", ++n),
                          .GenerationID = base::Uuid::NewRandom().String(),
                          .ExpectedSize = kFileSize,
                          .SHA256 = src.sha256};
    if (!Check(UploadOnce(ctx, **made, fd->get(), id, times), "upload")) {
      bench.SkipWithError("the upload failed");
      return;
    }
    // Each iteration stored 256 MiB in the state folder; the next one
    // starts on a folder without them.
    bench.PauseTiming();
    std::error_code ec;
    fs::remove_all(whales, ec);
    bench.ResumeTiming();
  }
  ReportRate(bench, kFileSize);
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["window_s"] = times.windows / iterations / static_cast<double>(kFileSize / kWindow);
  bench.counters["commit_s"] = times.commit / iterations;
  bench.counters["windows_MiB/s"] = static_cast<double>(kFileSize) / kMiB / (times.windows / iterations);
  bench.counters["server_cpu_s"] = (ProcessCPUSeconds(s.serve->pid()) - server_cpu) / iterations;
  bench.counters["fds_left_open"] = (OpenDescriptors() - fds) / iterations;
}

// One PUT_STATUS: a whole exchange without payload (the connection, the
// login, the command and one small frame each way), which every window pays
// once besides its bytes.
void BM_VozuvStatusExchange(benchmark::State& bench) {
  whaleServer& s = WhaleServer();
  sourceFile& src = Source();
  if (!src.ok || !s.ok) {
    bench.SkipWithError("the source file or the server could not be set up");
    return;
  }
  auto made = NewTransport(s.config);
  if (!made) {
    bench.SkipWithError("the transport could not be made");
    return;
  }
  const base::Context ctx = base::Context::Background();
  const v1::Identity id{.LogicalRepoID = s.repo_id,
                        .LogicalPath = "bench/status.bin",
                        .GenerationID = base::Uuid::NewRandom().String(),
                        .ExpectedSize = kFileSize,
                        .SHA256 = src.sha256};
  const double server_cpu = ProcessCPUSeconds(s.serve->pid());
  for (auto _ : bench) {
    auto r = (*made)->Do(ctx, RequestFor(id, v1::kOperationPutStatus), nullptr, {});
    if (!Check(r ? base::Ok() : base::Fail(r.error()), "status")) {
      bench.SkipWithError("the exchange failed");
      return;
    }
  }
  bench.counters["server_cpu_ms"] =
      (ProcessCPUSeconds(s.serve->pid()) - server_cpu) * 1000.0 / static_cast<double>(bench.iterations());
}

// ---- the bare channel ----

// The bytes of size total in exchanges of each bytes, every exchange's
// steps in the counters (milliseconds per exchange).
void RunBareChannel(benchmark::State& bench, int64_t total, int64_t each) {
  sourceFile& src = Source();
  discardServer& s = DiscardServer();
  if (!src.ok || !s.ok) {
    bench.SkipWithError("the source file or the SSH server could not be set up");
    return;
  }
  auto peer = sshconv::OpenPeer("bench", s.peer_config, kExchangeTimeout);
  auto fd = src.Open();
  if (!peer || !fd) {
    bench.SkipWithError("the peer or the source file could not be opened");
    return;
  }
  const base::Context ctx = base::Context::Background();
  channelPhases phases;
  int64_t exchanges = 0;
  const double fds = OpenDescriptors();
  for (auto _ : bench) {
    int64_t off = 0;
    do {
      if (!Check(SendOverChannel(ctx, *peer, fd->get(), off, each, phases), "bare channel")) {
        bench.SkipWithError("the channel failed");
        return;
      }
      ++exchanges;
      off += each;
    } while (off < total);
  }
  if (total > 0) ReportRate(bench, total);
  const auto ms = [&](double seconds) { return seconds * 1000.0 / static_cast<double>(exchanges); };
  bench.counters["dial_ms"] = ms(phases.dial);
  bench.counters["handshake_ms"] = ms(phases.handshake);
  bench.counters["exec_ms"] = ms(phases.exec);
  bench.counters["send_ms"] = ms(phases.send);
  bench.counters["answer_ms"] = ms(phases.answer);
  bench.counters["exit_ms"] = ms(phases.exit);
  bench.counters["fds_left_open"] = (OpenDescriptors() - fds) / static_cast<double>(exchanges);
}

void BM_BareChannel256MiB(benchmark::State& bench) { RunBareChannel(bench, kFileSize, kFileSize / bench.range(0)); }

// One bare exchange without input: what a connection of this stack costs
// before and after its bytes.
void BM_BareEmptyExchange(benchmark::State& bench) { RunBareChannel(bench, 0, 0); }

// ---- the server's file work alone ----

// Four 64 MiB windows written in pieces to a file beside the server's state,
// each synced before the next, as the server stores them.
void BM_StoreWindowsWithSync(benchmark::State& bench) {
  sourceFile& src = Source();
  whaleServer& s = WhaleServer();
  if (!src.ok || !s.ok) {
    bench.SkipWithError("the source file or the server could not be set up");
    return;
  }
  auto in = src.Open();
  if (!in) {
    bench.SkipWithError("the source file could not be opened");
    return;
  }
  const fs::path data = s.tmp.path() / "store.data";
  for (auto _ : bench) {
    base::UniqueFd out(::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool good = static_cast<bool>(out);
    for (int64_t off = 0; good && off < kFileSize; off += kWindow) {
      v1::FileReader region(in->get(), off);
      v1::FileWriter file(out.get(), off);
      good = v1::CopyN(file, region, kWindow, kPiece).status && ::fdatasync(out.get()) == 0;
    }
    bench.PauseTiming();
    out.Reset();
    std::error_code ec;
    fs::remove(data, ec);
    bench.ResumeTiming();
    if (!good) {
      bench.SkipWithError("the store file could not be written");
      return;
    }
  }
  ReportRate(bench, kFileSize);
}

// The commit's SHA-256 over the stored 256 MiB, read back in 1 MiB pieces.
void BM_CommitDigest(benchmark::State& bench) {
  sourceFile& src = Source();
  if (!src.ok) {
    bench.SkipWithError("the source file could not be set up");
    return;
  }
  auto in = src.Open();
  if (!in) {
    bench.SkipWithError("the source file could not be opened");
    return;
  }
  std::vector<char> buf(kMiB);
  for (auto _ : bench) {
    base::Sha256Stream sha;
    v1::FileReader file(in->get(), 0);
    for (int64_t done = 0; done < kFileSize;) {
      auto n = file.Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) {
        bench.SkipWithError("the source file could not be read");
        return;
      }
      sha.Update(std::string_view(buf.data(), *n));
      done += static_cast<int64_t>(*n);
    }
    if (sha.HexDigest() != src.sha256) {
      bench.SkipWithError("the digest differs");
      return;
    }
  }
  ReportRate(bench, kFileSize);
}

BENCHMARK(BM_VozuvUpload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareChannel256MiB)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_BareEmptyExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_VozuvStatusExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_StoreWindowsWithSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CommitDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tavrel::whaleclient

BENCHMARK_MAIN();
