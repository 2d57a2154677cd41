// client_test.cpp: the reservation client against the real sshd of the test
// rig, whose forced command is a script that answers what each case wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "internal/svntest/command.hpp"
#include "internal/svntest/ssh_server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/reservationclient/reservationclient.hpp"

namespace tavrel::reservationclient {

// Reaches the client's exchange and lets it log in as the rig's user (the
// stock sshd knows no "_tavrel-client" account).
class ClientTestPeer {
 public:
  static void SetAccount(Client& c, std::string account) { c.account_ = std::move(account); }
  static base::Error BatchFailure(const base::Context& ctx, std::string_view schema, const base::Error& failure) {
    return Client::batchFailure(ctx, schema, failure);
  }
  static base::Result<std::string> Exchange(const Client& c, const base::Context& ctx, std::string_view request,
                                            size_t limit) {
    return c.exchange(ctx, request, limit);
  }
};

namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kRepo = "8f0e1d2c-3b4a-4596-8877-665544332211";

// Valid answers of each kind, as a server writes them.
std::string RepoResult(std::string_view schema, std::string_view repo, std::string_view extra = "") {
  return base::Sprintf(
      R"({%s"schema":"%s","repo_id":"%s","reservations":[{"path":"a.txt","token":"opaquelocktoken:1"}],)"
      R"("stale":false,"unknown":false,"as_of":"2026-01-02T03:04:05Z","generation":"g7"})",
      extra, schema, repo);
}
std::string V1Result(std::string_view repo = kRepo) { return RepoResult("tavrel.reservation/v1", repo); }
std::string V2Result(std::string_view repo = kRepo) {
  return RepoResult("tavrel.reservation/v2", repo, R"("repository_state":"active",)");
}
std::string V3Result(bool storage_write = false) {
  std::string extra = R"("ownership_detail":"ownership not tracked","repository_state":"active",)";
  if (storage_write) {
    extra =
        R"("storage_write":{"state":"blocked","measured_at":"2026-01-02T03:04:00Z","valid_for_seconds":60},)" + extra;
  }
  return RepoResult("tavrel.reservation/v3", kRepo, extra);
}
std::string ServerResult(bool capacity) {
  std::string extra;
  if (capacity) {
    extra = R"("storage_capacity":{"state":"observed","total_bytes":1000,"available_bytes":250,)"
            R"("measured_at":"2026-01-02T03:04:00Z","valid_for_seconds":120},)";
  }
  return "{" + extra +
         R"("server_id":"srv-1","server_display_name":"Home server","schema":"tavrel.reservation/v2",)"
         R"("repo_id":"","reservations":[],"stale":false,"unknown":false,"as_of":"0001-01-01T00:00:00Z",)"
         R"("view_generation":3,"view_generated_at":"2026-01-02T03:00:00Z"})";
}

constexpr std::string_view kScope = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kVersion = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

v1::BatchRequest Batch(std::string_view schema) {
  v1::BatchRequest r;
  r.Schema = std::string(schema);
  r.Scope = std::string(kScope);
  return r;
}

// A one-repository inventory whose only entry relies on the known version.
std::string BatchAnswer(std::string_view schema) {
  return base::Sprintf(
      R"({"schema":"%s","server_id":"srv-1","client_id":"11111111-2222-4333-8444-555555555555",)"
      R"("realm_id":"66666666-7777-4888-8999-aaaaaaaaaaaa","scope":"%s","after":"","next":"",)"
      R"("repositories":["%s"],"entries":[{"repo_id":"%s","version":"%s","as_of":"2026-01-02T03:04:05Z",)"
      R"("generation":"g7","view_generated_at":null}]})",
      schema, kScope, kRepo, kRepo, kVersion);
}

// A server that does not know the member: it names it and exits 1.
std::string Refusing(std::string_view member, std::string_view then = R"(cat "$dir/out")") {
  return base::Sprintf("case \"$req\" in *'\"%s\"'*) printf 'json: unknown field \"%s\"' >&2; exit 1;; esac\n%s",
                       member, member, then);
}

// The forced command: refuses any other command line, keeps each request's
// exact bytes as request.N, then runs the case's scenario with the request
// text in $req and the folder in $dir.
constexpr std::string_view kDispatch = R"(dir=%s
if [ "$SSH_ORIGINAL_COMMAND" != "tavrel reservation-v1" ]; then
  echo "unexpected command: $SSH_ORIGINAL_COMMAND" >&2
  exit 98
fi
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
cat > "$dir/request.$n"
req=$(cat "$dir/request.$n")
. "$dir/scenario"
)";

class ReservationClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir();
    svntest::SshServerOptions o;
    o.svn_root = work_->path();
    o.force_svnserve = false;
    auto s = svntest::SshServer::Start(o);
    ASSERT_THAT(s, IsOk());
    server_ = new svntest::SshServer(std::move(*s));
    WriteFile(*work_ / "dispatch.sh", base::Sprintf(kDispatch, work_->path().string()));
    // sshd reads authorized_keys at every login: binding each key to the
    // dispatcher makes every session run it, whatever the client asks.
    const auto authorized = server_->key("alice").parent_path() / "authorized_keys";
    std::string lines = ReadFile(authorized);
    ASSERT_NE(lines.find(" alice\n"), std::string::npos) << lines;
    std::string forced;
    for (size_t at = 0; at < lines.size();) {
      size_t end = lines.find('\n', at);
      forced += base::Sprintf("command=\"/bin/sh %s\",", (*work_ / "dispatch.sh").string());
      forced += lines.substr(at, end - at + 1);
      at = end + 1;
    }
    WriteFile(authorized, forced);
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    std::filesystem::remove(*work_ / "count");
    for (int n = 1; n < 10; ++n) std::filesystem::remove(*work_ / base::Sprintf("request.%d", n));
  }

  // The script the next sessions run.
  static void Scenario(std::string_view script) { WriteFile(*work_ / "scenario", script); }
  static std::filesystem::path Path(std::string_view name) { return *work_ / name; }
  // The exact bytes of the n-th request of the case, or "" without one.
  static std::string Request(int n) {
    auto p = *work_ / base::Sprintf("request.%d", n);
    return std::filesystem::exists(p) ? ReadFile(p) : std::string();
  }
  static int Requests() {
    auto p = *work_ / "count";
    return std::filesystem::exists(p) ? std::stoi(ReadFile(p)) : 0;
  }

  static Config Good() {
    Config c;
    c.Address = "127.0.0.1";
    c.IdentityFile = server_->key("alice").string();
    c.KnownHosts = server_->known_hosts().string();
    c.Port = server_->port();
    c.Timeout = std::chrono::seconds(20);
    return c;
  }

  static Client Connected(Config c = Good()) {
    auto client = Client::New(c);
    EXPECT_THAT(client, IsOk());
    ClientTestPeer::SetAccount(*client, server_->login_user());
    return std::move(*client);
  }

  static std::filesystem::path KeyOfType(const std::string& type) {
    auto path = *work_ / ("key_" + type);
    if (!std::filesystem::exists(path)) {
      EXPECT_THAT(svntest::RunCommandOk({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path.string()}), IsOk());
    }
    return path;
  }

  static TempDir* work_;
  static svntest::SshServer* server_;
};

TempDir* ReservationClientTest::work_ = nullptr;
svntest::SshServer* ReservationClientTest::server_ = nullptr;

TEST_F(ReservationClientTest, NewRefusesInvalidConfiguration) {
  WriteFile(Path("not-a-key"), "-----BEGIN OPENSSH PRIVATE KEY-----\nbroken\n");
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"relative identity, never read", [](Config& c) { c.IdentityFile = "missing/key"; },
       "reservation client identity and known_hosts must be absolute"},
      {"relative known_hosts", [](Config& c) { c.KnownHosts = "known_hosts"; },
       "reservation client identity and known_hosts must be absolute"},
      {"port 0", [](Config& c) { c.Port = 0; }, "reservation client SSH port is invalid"},
      {"port 65536", [](Config& c) { c.Port = 65536; }, "reservation client SSH port is invalid"},
      {"embedded space", [](Config& c) { c.Address = "my server"; }, "reservation client server address is invalid"},
      {"empty address", [](Config& c) { c.Address = " "; }, "reservation client server address is invalid"},
      {"brackets only", [](Config& c) { c.Address = "[]:22"; }, "reservation client server address is invalid"},
      {"tab in host", [](Config& c) { c.Address = "srv\tx"; }, "reservation client server address is invalid"},
      {"unreadable identity", [](Config& c) { c.IdentityFile = Path("no-such-key").string(); },
       "read reservation identity: "},
      {"not a key", [](Config& c) { c.IdentityFile = Path("not-a-key").string(); },
       "reservation identity must be Ed25519"},
      {"rsa identity", [](Config& c) { c.IdentityFile = KeyOfType("rsa").string(); },
       "reservation identity must be Ed25519"},
      {"ecdsa identity", [](Config& c) { c.IdentityFile = KeyOfType("ecdsa").string(); },
       "reservation identity must be Ed25519"},
      {"missing pin file", [](Config& c) { c.KnownHosts = Path("no-such-pins").string(); },
       "load reservation host pin: "},
  };
  for (const auto& c : cases) {
    Config config = Good();
    c.change(config);
    auto client = Client::New(config);
    EXPECT_THAT(client, FailsContaining(c.want)) << c.name;
    if (!client && c.want.back() != ' ') {
      EXPECT_EQ(client.error().Message(), c.want) << c.name;
    }
  }
  auto unreadable = Client::New([&] {
    Config c = Good();
    c.IdentityFile = Path("no-such-key").string();
    return c;
  }());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::IsNotExist(unreadable.error())) << unreadable.error().Message();
}

TEST_F(ReservationClientTest, AddressAndTimeoutForms) {
  struct Case {
    std::string address;
    int64_t port;
    base::Duration timeout;
    std::string want_address;
    base::Duration want_timeout;
  } cases[] = {
      {"[::1]:2222", 4022, std::chrono::seconds(5), "[::1]:4022", std::chrono::seconds(5)},
      {"::1", 22, std::chrono::seconds(0), "[::1]:22", std::chrono::seconds(30)},
      {"srv.example", 2200, std::chrono::seconds(-1), "srv.example:2200", std::chrono::seconds(30)},
      {"  srv.example:1234 ", 65535, std::chrono::milliseconds(1500), "srv.example:65535",
       std::chrono::milliseconds(1500)},
      {"[10.1.2.3]", 1, std::chrono::seconds(30), "10.1.2.3:1", std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    Config config = Good();
    config.Address = c.address;
    config.Port = c.port;
    config.Timeout = c.timeout;
    auto client = Client::New(config);
    ASSERT_THAT(client, IsOk()) << c.address;
    EXPECT_EQ(client->address(), c.want_address) << c.address;
    EXPECT_EQ(client->timeout(), c.want_timeout) << c.address;
  }
}

TEST_F(ReservationClientTest, ExchangeCarriesOneRequestAndTheWholeReply) {
  Scenario(R"(printf 'answer:%s' "$req"; printf 'chatter' >&2)");
  Config config = Good();
  config.Address = "127.0.0.1:1";  // its own port is ignored
  Client client = Connected(config);
  auto out = ClientTestPeer::Exchange(client, base::Context::Background(), R"({"schema":"x"})", 1024);
  ASSERT_THAT(out, IsOk()) << server_->Log();
  EXPECT_EQ(*out, R"(answer:{"schema":"x"})");
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(Request(1), "{\"schema\":\"x\"}\n");
}

TEST_F(ReservationClientTest, SingleResultLimitIsInclusive) {
  // White space around the result does not count against it, but the limit
  // is on the bytes read.
  std::string exact = V1Result();
  exact.resize(MaxResponseBytes, ' ');
  WriteFile(Path("exact"), exact);
  WriteFile(Path("over"), exact + " ");
  Client client = Connected();

  Scenario(R"(cat "$dir/exact")");
  auto result = client.Fetch(base::Context::Background(), kRepo);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->Generation, "g7");

  Scenario(R"(cat "$dir/over")");
  result = client.Fetch(base::Context::Background(), kRepo);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "reservation worker result exceeds limit");
}

TEST_F(ReservationClientTest, SingleResultFamilyAsksAndRetriesAsTheServerAllows) {
  using Call = std::function<base::Result<v1::Result>(const Client&)>;
  const Call fetch = [](const Client& c) { return c.Fetch(base::Context::Background(), kRepo); };
  const Call state = [](const Client& c) { return c.FetchState(base::Context::Background(), kRepo); };
  const Call autolock = [](const Client& c) { return c.FetchAutolock(base::Context::Background(), kRepo); };
  const Call storage = [](const Client& c) { return c.FetchAutolockStorage(base::Context::Background(), kRepo); };
  const Call server = [](const Client& c) { return c.FetchServerState(base::Context::Background()); };
  const std::string v1 = base::Sprintf(R"({"schema":"tavrel.reservation/v1","repo_id":"%s"})", kRepo) + "\n";
  const std::string v2 = base::Sprintf(R"({"schema":"tavrel.reservation/v2","repo_id":"%s"})", kRepo) + "\n";
  const std::string v3 = base::Sprintf(R"({"schema":"tavrel.reservation/v3","repo_id":"%s"})", kRepo) + "\n";
  const std::string v3w =
      base::Sprintf(R"({"include_storage_write":true,"schema":"tavrel.reservation/v3","repo_id":"%s"})", kRepo) + "\n";
  const std::string srv = R"({"schema":"tavrel.reservation/v2","repo_id":""})"
                          "\n";
  const std::string srvc = R"({"include_storage_capacity":true,"schema":"tavrel.reservation/v2","repo_id":""})"
                           "\n";
  struct Case {
    std::string name;
    Call call;
    std::string scenario;
    std::string out;
    std::vector<std::string> want_requests;
    std::string want_error;  // empty: success
  } cases[] = {
      {"v1", fetch, R"(cat "$dir/out")", "\n " + V1Result() + " \n", {v1}, ""},
      {"v2", state, R"(cat "$dir/out")", V2Result(), {v2}, ""},
      {"v3", autolock, R"(cat "$dir/out")", V3Result(), {v3}, ""},
      {"v3 with storage write", storage, R"(cat "$dir/out")", V3Result(true), {v3w}, ""},
      {"storage write unknown to the server", storage, Refusing("include_storage_write"), V3Result(), {v3w, v3}, ""},
      {"server state", server, R"(cat "$dir/out")", ServerResult(true), {srvc}, ""},
      {"capacity unknown to the server",
       server,
       Refusing("include_storage_capacity"),
       ServerResult(false),
       {srvc, srv},
       ""},
      {"second attempt fails as it is",
       server,
       Refusing("include_storage_capacity", "printf 'worker down' >&2; exit 4"),
       "",
       {srvc, srv},
       "reservation worker failed: remote command exited with status 4: worker down"},
      {"another member refused: no retry",
       server,
       R"(printf 'json: unknown field "include_storage_write"' >&2; exit 1)",
       "",
       {srvc},
       "reservation worker failed: remote command exited with status 1: json: unknown field "
       "\"include_storage_write\""},
      {"refusal text with success: no retry",
       storage,
       R"(printf 'json: unknown field "include_storage_write"' >&2; cat "$dir/out")",
       V2Result(),
       {v3w},
       "reservation worker result does not match request"},
      {"another repository",
       fetch,
       R"(cat "$dir/out")",
       V1Result("00000000-0000-4000-8000-000000000001"),
       {v1},
       "reservation worker result does not match request"},
      {"the same repository in another form",
       fetch,
       R"(cat "$dir/out")",
       V1Result("8F0E1D2C-3B4A-4596-8877-665544332211"),
       {v1},
       "reservation worker result does not match request"},
      {"another schema",
       autolock,
       R"(cat "$dir/out")",
       V2Result(),
       {v3},
       "reservation worker result does not match request"},
      {"not a result",
       state,
       R"(cat "$dir/out")",
       V2Result() + "{}",
       {v2},
       "parse reservation worker result: reservation protocol: unexpected data after the JSON value"},
      {"invalid result",
       state,
       R"(cat "$dir/out")",
       RepoResult("tavrel.reservation/v2", kRepo),
       {v2},
       "parse reservation worker result: invalid repository state"},
  };
  Client client = Connected();
  for (const auto& c : cases) {
    SetUp();
    Scenario(c.scenario);
    WriteFile(Path("out"), c.out);
    auto result = c.call(client);
    if (c.want_error.empty()) {
      ASSERT_THAT(result, IsOk()) << c.name;
    } else {
      EXPECT_THAT(result, FailsWith(c.want_error)) << c.name;
    }
    ASSERT_EQ(Requests(), static_cast<int>(c.want_requests.size())) << c.name;
    for (size_t i = 0; i < c.want_requests.size(); ++i) {
      EXPECT_EQ(Request(static_cast<int>(i) + 1), c.want_requests[i]) << c.name << " request " << i + 1;
    }
  }
}

TEST_F(ReservationClientTest, BatchFailuresNameOlderServersAndOversizedLegacyItems) {
  const std::string item_too_large = "printf 'reservation batch: reservation batch item exceeds limit' >&2; exit %d";
  const std::string mismatch = "printf 'reservation request schema mismatch' >&2; exit 1";
  struct Case {
    std::string name;
    std::string schema;
    std::string scenario;
    bool paged = false;
    std::string want_error;  // empty: success; otherwise the whole text
    bool want_too_large = false;
    bool want_unsupported = false;
    int want_status = 0;  // of the RemoteExit still reachable, 0: none
  } cases[] = {
      {"v1 page", std::string(v1::kBatchSchemaV1), R"(cat "$dir/out")"},
      {"v2 page", std::string(v1::kBatchSchemaV2), R"(cat "$dir/out")", true},
      {"legacy oversized item", std::string(v1::kBatchSchemaV1), base::Sprintf(item_too_large, 70), false,
       "legacy reservation batch item exceeds limit: reservation worker failed: remote command exited with status 70: "
       "reservation batch: reservation batch item exceeds limit",
       true, false, 70},
      {"legacy item text with status 1", std::string(v1::kBatchSchemaV1), base::Sprintf(item_too_large, 1), false,
       "reservation worker failed: remote command exited with status 1: reservation batch: reservation batch item "
       "exceeds limit",
       false, false, 1},
      {"item text from a v2 batch", std::string(v1::kBatchSchemaV2), base::Sprintf(item_too_large, 70), false,
       "reservation worker failed: remote command exited with status 70: reservation batch: reservation batch item "
       "exceeds limit",
       false, false, 70},
      {"v2 schema unknown to the server", std::string(v1::kBatchSchemaV2), mismatch, true,
       "server does not support reservation batches", false, true},
      {"scope unknown to the server", std::string(v1::kBatchSchemaV1),
       R"(printf 'json: unknown field "scope"' >&2; exit 2)", false, "server does not support reservation batches",
       false, true},
      {"refusal text on success is no refusal", std::string(v1::kBatchSchemaV2),
       "printf 'reservation request schema mismatch' >&2; printf '{}'", false, "invalid reservation batch response"},
      {"response not a page", std::string(v1::kBatchSchemaV2), R"(cat "$dir/out"; printf x)", false,
       "reservation protocol: unexpected data after the JSON value"},
  };
  Client client = Connected();
  for (const auto& c : cases) {
    SetUp();
    Scenario(c.scenario);
    WriteFile(Path("out"), BatchAnswer(c.schema));
    const v1::BatchRequest request = Batch(c.schema);
    auto r = c.paged ? client.FetchPagedBatch(base::Context::Background(), request)
                     : client.FetchBatch(base::Context::Background(), request);
    ASSERT_EQ(Requests(), 1) << c.name;
    EXPECT_EQ(Request(1), v1::Encode(request) + "\n") << c.name;
    if (c.want_error.empty()) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(r->ServerID, "srv-1") << c.name;
      ASSERT_TRUE(r->Entries.has_value());
      EXPECT_EQ(r->Entries->size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.want_status == 0 && !c.want_unsupported) {
      EXPECT_THAT(r, FailsWith(c.want_error)) << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    }
    EXPECT_EQ(base::Is(r.error(), ErrBatchItemTooLarge()), c.want_too_large) << c.name;
    EXPECT_EQ(base::Is(r.error(), ErrBatchUnsupported()), c.want_unsupported) << c.name;
    const auto* exit = base::As<sshconv::RemoteExit>(r.error());
    if (c.want_status == 0) {
      EXPECT_EQ(exit, nullptr) << c.name;
    } else {
      ASSERT_NE(exit, nullptr) << c.name;
      EXPECT_EQ(exit->status, c.want_status) << c.name;
    }
  }
}

TEST_F(ReservationClientTest, PublicLinksAskOnceAndNameOlderServers) {
  constexpr std::string_view kClient = "11111111-2222-4333-8444-555555555555";
  constexpr std::string_view kRealm = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  publicstate::Request request;
  request.Schema = std::string(publicstate::kSchema);
  request.Known["cccccccc-0000-4000-8000-000000000001"] = std::string(kVersion);
  const std::string answer = base::Sprintf(
      R"({"schema":"tavrel.public-links-state/v1","binding":{"server_id":"srv-1","client_id":"%s","realm_id":"%s"},)"
      R"("base":"%s","complete":true,"versions":{},"changes":[]})",
      kClient, kRealm, publicstate::requestBase(request));
  WriteFile(Path("out"), answer + "\n");
  WriteFile(Path("half"), R"({"schema":"tavrel.public-links-state/v1","complete":true})");
  struct Case {
    std::string name;
    std::string scenario;
    std::string want_error;  // empty: the answer
    bool want_unsupported = false;
  } cases[] = {
      {"answer", R"(cat "$dir/out")", ""},
      {"schema unknown", "printf 'reservation request schema mismatch' >&2; exit 1",
       "server does not support differential public link state", true},
      {"member unknown", Refusing("known"), "server does not support differential public link state", true},
      {"other refusal", "printf 'public links: realm is not active' >&2; exit 2",
       "reservation worker failed: remote command exited with status 2: public links: realm is not active"},
      {"incomplete answer", R"(cat "$dir/half")", "invalid public link state response"},
  };
  Client client = Connected();
  for (const auto& c : cases) {
    SetUp();
    Scenario(c.scenario);
    auto r = client.FetchPublicLinks(base::Context::Background(), request);
    ASSERT_EQ(Requests(), 1) << c.name;
    EXPECT_EQ(Request(1), publicstate::Encode(request) + "\n") << c.name;
    if (c.want_error.empty()) {
      ASSERT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(r->Binding.ClientID, kClient);
      EXPECT_EQ(r->Base, publicstate::requestBase(request));
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    EXPECT_EQ(base::Is(r.error(), ErrPublicLinksUnsupported()), c.want_unsupported) << c.name;
  }

  // A request that fails its own checks is never sent.
  SetUp();
  publicstate::Request bad = request;
  bad.Known["CCCCCCCC-0000-4000-8000-000000000001"] = std::string(kVersion);
  auto r = client.FetchPublicLinks(base::Context::Background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid public link state request");
  EXPECT_EQ(Requests(), 0);
}

TEST_F(ReservationClientTest, EndedContextKeepsABatchRefusalAsItIs) {
  // The refusal is real; only the context has ended by the time it is read.
  Scenario("printf 'reservation request schema mismatch' >&2; exit 1");
  Client client = Connected();
  auto failed = ClientTestPeer::Exchange(client, base::Context::Background(), v1::Encode(Batch(v1::kBatchSchemaV2)),
                                         v1::BatchMaxResponseBytes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(ClientTestPeer::BatchFailure(base::Context::Background(), v1::kBatchSchemaV2, failed.error()),
                       ErrBatchUnsupported()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  base::Error kept = ClientTestPeer::BatchFailure(ctx, v1::kBatchSchemaV2, failed.error());
  EXPECT_FALSE(base::Is(kept, ErrBatchUnsupported()));
  EXPECT_EQ(kept.Message(), failed.error().Message());

  Scenario("printf 'reservation batch: reservation batch item exceeds limit' >&2; exit 70");
  failed = ClientTestPeer::Exchange(client, base::Context::Background(), v1::Encode(Batch(v1::kBatchSchemaV1)),
                                    v1::BatchMaxResponseBytes);
  ASSERT_FALSE(failed);
  kept = ClientTestPeer::BatchFailure(ctx, v1::kBatchSchemaV1, failed.error());
  EXPECT_FALSE(base::Is(kept, ErrBatchItemTooLarge()));
  EXPECT_EQ(kept.Message(), failed.error().Message());
}

TEST_F(ReservationClientTest, InvalidRequestIsRefusedBeforeDialling) {
  Config config = Good();
  config.Port = 1;  // a dial would fail differently
  Client client = Connected(config);
  auto r = client.Fetch(base::Context::Background(), "not-a-uuid");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reservation request repo id must be a UUID");
  r = client.FetchAutolockStorage(base::Context::Background(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "storage write selector requires a v2/v3 repository");

  auto paged = client.FetchPagedBatch(base::Context::Background(), Batch(v1::kBatchSchemaV1));
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().Message(), "paged reservation schema required");
  v1::BatchRequest unscoped = Batch(v1::kBatchSchemaV2);
  unscoped.Scope = "ABC";
  paged = client.FetchPagedBatch(base::Context::Background(), unscoped);
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().Message(), "invalid reservation batch request");
}

TEST_F(ReservationClientTest, FailedExitCarriesStatusAndErrorText) {
  Client client = Connected();
  Scenario(R"(printf 'partial'; printf 'worker refused: %s' "$req" >&2; exit 3)");
  auto out = ClientTestPeer::Exchange(client, base::Context::Background(), "why", 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "reservation worker failed: remote command exited with status 3: worker refused: why");
  const auto* exit = base::As<sshconv::RemoteExit>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 3);

  // A command killed by a signal is the server's answer too.
  Scenario(R"(printf 'dying' >&2; kill -TERM $$)");
  out = ClientTestPeer::Exchange(client, base::Context::Background(), "{}", 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "reservation worker failed: remote command ended by signal TERM: dying");
  exit = base::As<sshconv::RemoteExit>(out.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->signal, "TERM");

  // Past 8 MiB the error text is dropped, never the call.
  std::string noise(MaxResponseBytes + 4096, 'e');
  for (size_t i = 0; i < noise.size(); i += 1000) noise[i] = 'x';
  WriteFile(Path("noise"), noise);
  Scenario(R"(cat "$dir/noise" >&2; exit 1)");
  out = ClientTestPeer::Exchange(client, base::Context::Background(), "{}", 1024);
  ASSERT_FALSE(out);
  const std::string prefix = "reservation worker failed: remote command exited with status 1: ";
  ASSERT_EQ(out.error().Message().size(), prefix.size() + MaxResponseBytes);
  EXPECT_EQ(out.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(out.error().Message().substr(prefix.size()) == noise.substr(0, MaxResponseBytes));

  // A successful exit with a flood of error text still succeeds.
  Scenario(R"(cat "$dir/noise" >&2; printf done)");
  out = ClientTestPeer::Exchange(client, base::Context::Background(), "{}", 1024);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, "done");
}

TEST_F(ReservationClientTest, TransportFailuresAreWordedByStep) {
  Scenario("printf ok");
  WriteFile(Path("other_pins"),
            base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), ReadFile(KeyOfType("ed25519").string() + ".pub")));
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string account;
    std::string want;
  } cases[] = {
      {"nothing listens", [](Config& c) { c.Port = 1; }, "", "connect reservation worker: dial tcp 127.0.0.1:1: "},
      {"another host key", [](Config& c) { c.KnownHosts = Path("other_pins").string(); }, "",
       "reservation worker SSH handshake: "},
      {"account refused", [](Config&) {}, "_tavrel-client", "reservation worker SSH handshake: "},
  };
  for (const auto& c : cases) {
    Config config = Good();
    c.change(config);
    Client client = Connected(config);
    if (!c.account.empty()) ClientTestPeer::SetAccount(client, c.account);
    auto out = ClientTestPeer::Exchange(client, base::Context::Background(), "{}", 1024);
    EXPECT_THAT(out, FailsContaining(c.want)) << c.name;
  }
  EXPECT_EQ(Requests(), 0);
}

TEST_F(ReservationClientTest, DeadlineAndCancellationCutTheCall) {
  Scenario("sleep 3; printf late");
  struct Case {
    std::string name;
    base::Duration client_timeout;
    base::Duration ctx_timeout;  // zero: cancelled from another task instead
    const base::Error* want;
  } cases[] = {
      {"context deadline shortens the call", std::chrono::seconds(20), std::chrono::milliseconds(700),
       &base::ErrDeadlineExceeded()},
      {"client time-out", std::chrono::milliseconds(700), std::chrono::seconds(20), nullptr},
      {"cancelled", std::chrono::seconds(20), base::Duration::zero(), &base::ErrCanceled()},
  };
  for (const auto& c : cases) {
    Config config = Good();
    config.Timeout = c.client_timeout;
    Client client = Connected(config);
    auto [ctx, cancel] = c.ctx_timeout > base::Duration::zero()
                             ? base::Context::WithTimeout(base::Context::Background(), c.ctx_timeout)
                             : base::Context::WithCancel(base::Context::Background());
    std::jthread canceller;
    if (c.ctx_timeout == base::Duration::zero()) {
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        cancel();
      });
    }
    const auto start = SteadyClock::now();
    auto out = ClientTestPeer::Exchange(client, ctx, "{}", 1024);
    const auto took = SteadyClock::now() - start;
    cancel();
    ASSERT_FALSE(out) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name << ": " << out.error().Message();
    EXPECT_THAT(out, FailsContaining("read reservation worker result: ")) << c.name;
    EXPECT_TRUE(sshconv::IsTransportFailure(out.error())) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(base::Is(out.error(), *c.want)) << c.name << ": " << out.error().Message();
    }
  }
}

}  // namespace
}  // namespace tavrel::reservationclient
