// The service access proof against a real loopback SSH server that runs
// "tavrel-proof/v1" for the client account: the local refusals before any
// connection, the host pins, and the wording of each failing step.
#include "pkg/deploy/access_proof.hpp"
#include "pkg/deploy/test_keys.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "internal/sshconv/ed25519_key.hpp"
#include "internal/sshconv/endpoint.hpp"
#include "internal/sshconv/errors.hpp"
#include "internal/sshconv/identity.hpp"
#include "internal/sshserver/server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/json.hpp"
#include "pkg/base/system_error.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;

constexpr char kProofOp[] = "5b0f9a52-6b1e-4c55-9d0e-1f2a3b4c5d6e";
constexpr char kClient[] = "client-42";

using testkeys::NewKey;

class AccessProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_key_ = NewKey();
    install_key_ = NewKey();
    auto pem = host_key_.EncodeOpenSSH("test host");
    ASSERT_THAT(pem, IsOk());
    sshserver::Options o;
    o.host_key_pem = *pem;
    sshconv::Wipe(*pem);
    o.accept_key = [this](const std::string& account, const std::string& key) {
      logins_.fetch_add(1);
      return account == kProofAccount && key == install_key_.AuthorizedKey();
    };
    o.exec = [this](const base::Context&, const sshserver::ExecRequest& r, sshserver::Streams& io) {
      if (r.command != kProofCommand) return 127;
      char buf[64];
      auto n = io.Read(std::span<char>(buf, sizeof buf));
      input_was_empty_ = n && *n == 0;
      base::IgnoreError(io.WriteError("proof noise\n"), "the client discards it");
      return exit_status_.load();
    };
    auto s = sshserver::Server::Start(std::move(o));
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    known_hosts_ = dir_ / "known_hosts";
    WriteFile(known_hosts_, base::Sprintf("[127.0.0.1]:%d %s\n", server_->port(), host_key_.AuthorizedKey()));
    WriteIdentity("active", kProofOp, kClient);
    auto pem2 = install_key_.EncodeOpenSSH(std::string("tavrel:") + kClient);
    ASSERT_THAT(pem2, IsOk());
    WriteFile(dir_ / "identity" / "id_ed25519", *pem2);
    sshconv::Wipe(*pem2);
  }

  void WriteIdentity(std::string_view state, std::string_view op, std::string_view client) {
    base::json::Value v = base::json::Value::object();
    v["schema"] = std::string(kIdentitySchema);
    v["operation_id"] = std::string(op);
    v["client_id"] = std::string(client);
    v["state"] = std::string(state);
    if (state == "active") {
      v["public_key"] = install_key_.AuthorizedKey() + " tavrel:" + std::string(client);
      v["fingerprint"] = install_key_.Fingerprint();
      v["private_key_path"] = (dir_ / "identity" / "id_ed25519").string();
    }
    WriteFile(dir_ / "identity" / "identity.json", base::json::Encode(v, {.indent = 2}));
  }

  SSHAccessProver Prover() {
    ServerProfile profile{"server-1", base::Sprintf("127.0.0.1:%d", server_->port()), known_hosts_.string()};
    auto p = NewServiceAccessProver(profile, dir_ / "identity");
    EXPECT_THAT(p, IsOk());
    return p ? *p : SSHAccessProver();
  }

  base::Status Prove(SSHAccessProver p, std::string_view op = kProofOp, std::string_view client = kClient) {
    return p.ProveServiceAccess(base::Context::Background(), op, client);
  }

  TempDir dir_;
  sshconv::Ed25519Key host_key_;
  sshconv::Ed25519Key install_key_;
  std::unique_ptr<sshserver::Server> server_;
  std::filesystem::path known_hosts_;
  std::atomic<int> logins_{0};
  std::atomic<int> exit_status_{0};
  std::atomic<bool> input_was_empty_{false};
};

TEST_F(AccessProofTest, NewProverUsesTheProfilesPinnedFile) {
  SSHAccessProver p = Prover();
  EXPECT_EQ(p.Address, base::Sprintf("127.0.0.1:%d", server_->port()));
  EXPECT_EQ(p.KnownHostsPath, known_hosts_.string());
  EXPECT_EQ(p.IdentityRoot, (dir_ / "identity").string());
  EXPECT_TRUE(p.HostPublicKey.empty());
  EXPECT_EQ(p.Timeout, std::chrono::seconds(10));

  const std::string kh = known_hosts_.string();
  const struct {
    ServerProfile profile;
    std::filesystem::path root;
    std::string address;  // empty: refused with error
    std::string error;
  } cases[] = {
      {{"s", "::1", kh}, dir_ / "identity", "[::1]:22", ""},
      {{"s", "example.org", kh}, dir_ / "identity/.", "example.org:22", ""},
      {{"s", "[::1]:2222", kh}, dir_ / "identity", "[::1]:2222", ""},
      {{"s", "example.org", "known_hosts"}, dir_ / "identity", "", "server known_hosts path must be absolute"},
      {{"s", "example.org", kh}, "identity", "", "service proof identity and known_hosts paths must be absolute"},
      {{"s", "example.org", (dir_ / "missing").string()}, dir_ / "identity", "", "load service host pin: "},
  };
  for (const auto& c : cases) {
    auto r = NewServiceAccessProver(c.profile, c.root);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk()) << c.profile.Address;
      EXPECT_EQ(r->Address, c.address);
      EXPECT_EQ(r->IdentityRoot, (dir_ / "identity").string());
    } else {
      EXPECT_THAT(r, FailsContaining(c.error)) << c.profile.Address;
    }
  }
}

TEST_F(AccessProofTest, ProvesWithTheInstallationKeyAndEmptyInput) {
  EXPECT_THAT(Prove(Prover()), IsOk());
  EXPECT_TRUE(input_was_empty_.load());
  EXPECT_GE(logins_.load(), 1);
}

TEST_F(AccessProofTest, IdentityMismatchIsRefusedWithoutConnecting) {
  const struct {
    std::string state, op, client;  // of the record on disk
    std::string ask_op, ask_client;
  } cases[] = {
      {"generating", kProofOp, kClient, kProofOp, kClient},
      {"active", kProofOp, kClient, kProofOp, "client-43"},
      {"active", kProofOp, kClient, "5B0F9A52-6B1E-4C55-9D0E-1F2A3B4C5D6E", kClient},
      {"active", "6b0f9a52-6b1e-4c55-9d0e-1f2a3b4c5d6e", kClient, "6b0f9a52-6b1e-4c55-9d0e-1f2a3b4c5d6f", kClient},
  };
  for (const auto& c : cases) {
    WriteIdentity(c.state, c.op, c.client);
    EXPECT_THAT(Prove(Prover(), c.ask_op, c.ask_client),
                FailsWith("installation identity does not match service proof"))
        << c.state << " " << c.ask_op << " " << c.ask_client;
  }
  EXPECT_EQ(logins_.load(), 0);
}

TEST_F(AccessProofTest, LocalFileFailures) {
  std::filesystem::remove(dir_ / "identity" / "identity.json");
  auto st = Prove(Prover());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsNotExist(st.error())) << st.error().Message();

  WriteIdentity("active", kProofOp, kClient);
  WriteFile(dir_ / "identity" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n");
  EXPECT_THAT(Prove(Prover()), FailsWith("installation private key is not Ed25519"));
  std::filesystem::remove(dir_ / "identity" / "id_ed25519");
  st = Prove(Prover());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::IsNotExist(st.error())) << st.error().Message();
  EXPECT_EQ(logins_.load(), 0);
}

TEST_F(AccessProofTest, ServerSideFailuresNameTheirStep) {
  SSHAccessProver p = Prover();

  exit_status_ = 3;
  EXPECT_THAT(Prove(p), FailsWith("service access proof: remote command exited with status 3"));
  exit_status_ = 0;

  // The installation key is not (or no longer) accepted.
  WriteFile(dir_ / "identity" / "id_ed25519", *NewKey().EncodeOpenSSH("other"));
  EXPECT_THAT(Prove(p), FailsContaining("service proof SSH: ssh: handshake failed: ssh: unable to authenticate"));

  // A host the pinned file does not list.
  WriteFile(known_hosts_, base::Sprintf("[127.0.0.1]:1 %s\n", host_key_.AuthorizedKey()));
  auto st = Prove(p);
  EXPECT_THAT(st, FailsContaining("service proof SSH: ssh: handshake failed: knownhosts: key is unknown"));
  if (!st) {
    ASSERT_NE(base::As<sshconv::HostKeyFailure>(st.error()), nullptr);
  }
}

TEST_F(AccessProofTest, HostPublicKeyPinWhenNoKnownHostsFile) {
  SSHAccessProver p = Prover();
  p.KnownHostsPath.clear();
  p.HostPublicKey = "  " + host_key_.AuthorizedKey() + "\n";
  EXPECT_THAT(Prove(p), IsOk());

  p.HostPublicKey = NewKey().AuthorizedKey();
  EXPECT_THAT(Prove(p), FailsWith("service proof SSH: service host key mismatch"));

  for (std::string bad :
       {std::string(""), host_key_.AuthorizedKey() + " comment", "restrict " + host_key_.AuthorizedKey()}) {
    p.HostPublicKey = bad;
    EXPECT_THAT(Prove(p), FailsWith("service host key pin is invalid")) << bad;
  }

  // A prover built from a profile ignores any HostPublicKey.
  p = Prover();
  p.HostPublicKey = NewKey().AuthorizedKey();
  EXPECT_THAT(Prove(p), IsOk());
}

TEST_F(AccessProofTest, SilentServerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  WriteFile(known_hosts_, base::Sprintf("[127.0.0.1]:%d %s\n", port, host_key_.AuthorizedKey()));

  SSHAccessProver p = Prover();
  p.Address = base::Sprintf("127.0.0.1:%d", port);
  p.Timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The connection is accepted by the kernel's backlog, and then nothing is said.
  EXPECT_THAT(Prove(p), FailsContaining("service proof SSH: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
}

}  // namespace
}  // namespace tavrel::deploy
