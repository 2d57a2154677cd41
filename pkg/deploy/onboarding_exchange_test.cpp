// onboarding_exchange_test.cpp: the bootstrap exchange against a real SSH
// server on loopback whose onboarding command answers what each case needs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/sshserver/server.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/json.hpp"
#include "pkg/deploy/passport.hpp"

namespace tavrel::deploy {
namespace {

using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::ReadFile;
using ::tavrel::testing::TempDir;
using ::tavrel::testing::WriteFile;
using namespace std::chrono_literals;

constexpr std::string_view kRequestID = "1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b";
const std::string kWorkerKey = sshconv::Ed25519Key::FromSeed(std::string(32, '\x61')).value().AuthorizedKey();

// What the onboarding command does with one request: its output, error
// output and exit status.
struct Answer {
  std::string out;
  std::string err;
  int status = 0;
};
using Responder = std::function<Answer(const onboarding::OnboardRequest&)>;

std::string Response(const onboarding::OnboardRequest& request, std::string worker_key = kWorkerKey,
                     uint16_t port = 40100) {
  return onboarding::EncodeOnboardResponse({.Schema = std::string(onboarding::kResponseSchema),
                                            .Status = "accepted",
                                            .OnboardingRequestID = request.OnboardingRequestID,
                                            .WorkerPublicKey = std::move(worker_key),
                                            .AssignedReversePort = port});
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(bootstrap_, IsOk());
    const std::string pem = host_key_.EncodeOpenSSH("test host").value();
    WriteFile(tmp_ / "host_ed25519", pem);
    ASSERT_EQ(::chmod((tmp_ / "host_ed25519").c_str(), 0600), 0);

    sshserver::Options options;
    options.host_key_file = (tmp_ / "host_ed25519").string();
    options.accept_key = [this](const std::string& account, const std::string& key) {
      return account == kOnboardAccount && key == bootstrap_->AuthorizedKey();
    };
    options.exec = [this](const base::Context&, const sshserver::ExecRequest& request, sshserver::Streams& io) {
      std::string input;
      char buf[4096];
      for (;;) {
        auto n = io.Read(buf);
        if (!n || *n == 0) break;
        input.append(buf, *n);
      }
      Responder responder;
      {
        std::lock_guard lock(mu_);
        commands_.push_back(request.peer.account + " " + request.command);
        inputs_.push_back(input);
        responder = responder_;
      }
      auto decoded = onboarding::DecodeOnboardRequest(input);
      const Answer answer = responder(decoded.value_or(onboarding::OnboardRequest{}));
      if (!answer.out.empty()) base::IgnoreError(io.Write(answer.out), "the client may be gone");
      if (!answer.err.empty()) base::IgnoreError(io.WriteError(answer.err), "the client may be gone");
      return answer.status;
    };
    auto server = sshserver::Server::Start(std::move(options));
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
    PinHostKey(host_key_);
    profile_ = {.ID = "home",
                .Address = "127.0.0.1:" + std::to_string(server_->port()),
                .KnownHostsPath = (tmp_ / "known_hosts").string()};
  }

  void PinHostKey(const sshconv::Ed25519Key& key) {
    WriteFile(tmp_ / "known_hosts",
              "[127.0.0.1]:" + std::to_string(server_->port()) + " " + key.AuthorizedKey() + "\n");
  }
  void Respond(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  base::Result<onboarding::OnboardResponse> SubmitEmail() {
    return SubmitOnboarding(base::Context::Background(), profile_, "Ala@Example.ORG", kRequestID);
  }

  TempDir tmp_;
  base::Result<sshconv::Ed25519Key> bootstrap_ = BootstrapSigner();
  sshconv::Ed25519Key host_key_ = sshconv::Ed25519Key::FromSeed(std::string(32, '\x71')).value();
  std::unique_ptr<sshserver::Server> server_;
  ServerProfile profile_;
  std::mutex mu_;
  Responder responder_;
  std::vector<std::string> inputs_;
  std::vector<std::string> commands_;
};

TEST_F(ExchangeTest, AcceptedAnswerComesBackAndTheRequestIsOneCanonicalLine) {
  Respond([](const onboarding::OnboardRequest& r) { return Answer{.out = Response(r) + "\n"}; });
  auto response = SubmitEmail();
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->AssignedReversePort, 40100);
  EXPECT_EQ(response->WorkerPublicKey, kWorkerKey);
  EXPECT_EQ(Commands(), std::vector<std::string>{"_tavrel-onboard tavrel onboard-v1"});
  EXPECT_EQ(Inputs(),
            std::vector<std::string>{"{\"schema\":\"tavrel.onboard-request/v1\",\"email\":\"Ala@example.org\","
                                     "\"onboarding_request_id\":\"" +
                                     std::string(kRequestID) + "\",\"server_id\":\"home\"}\n"})
      << "the request names the server, which learns its own identifier from it";
}

TEST_F(ExchangeTest, AnswersThatAreNotAnAcceptanceOfThisRequestAreRefused) {
  auto with = [](auto change) {
    return [change](const onboarding::OnboardRequest& r) {
      onboarding::OnboardResponse response{.Schema = std::string(onboarding::kResponseSchema),
                                           .Status = "accepted",
                                           .OnboardingRequestID = r.OnboardingRequestID,
                                           .WorkerPublicKey = kWorkerKey,
                                           .AssignedReversePort = 40100};
      change(response);
      return Answer{.out = onboarding::EncodeOnboardResponse(response)};
    };
  };
  const std::string mismatch = "bootstrap response does not match request";
  struct Case {
    std::string name;
    Responder responder;
    std::string error;  // empty: accepted
  };
  const std::string padded_tail(16384, ' ');
  const Case cases[] = {
      {"other request", with([](auto& r) { r.OnboardingRequestID = "2f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b"; }),
       mismatch},
      {"other schema", with([](auto& r) { r.Schema = "tavrel.onboard-response/v2"; }), mismatch},
      {"not accepted", with([](auto& r) { r.Status = "rejected"; }), mismatch},
      {"port zero", with([](auto& r) { r.AssignedReversePort = 0; }), mismatch},
      {"rsa worker", with([](auto& r) { r.WorkerPublicKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC"; }), mismatch},
      {"worker options", with([](auto& r) { r.WorkerPublicKey = "no-pty " + kWorkerKey; }), mismatch},
      {"two worker lines", with([](auto& r) { r.WorkerPublicKey = kWorkerKey + "\n" + kWorkerKey; }), mismatch},
      {"worker comment", with([](auto& r) { r.WorkerPublicKey = kWorkerKey + " worker@server"; }), ""},
      {"unknown key",
       [](const onboarding::OnboardRequest& r) {
         return Answer{.out = Response(r).substr(0, Response(r).size() - 1) + ",\"extra\":true}"};
       },
       "decode bootstrap response: json: unknown member \"extra\""},
      {"trailing JSON", [](const onboarding::OnboardRequest& r) { return Answer{.out = Response(r) + "\n{}"}; },
       "bootstrap response contains trailing JSON"},
      {"empty output", [](const onboarding::OnboardRequest&) { return Answer{}; },
       "decode bootstrap response: json: unexpected end of JSON input"},
      {"exactly 16 KiB",
       [](const onboarding::OnboardRequest& r) {
         std::string out = Response(r);
         out.resize(16384, ' ');
         return Answer{.out = out};
       },
       ""},
      {"one byte more",
       [](const onboarding::OnboardRequest& r) {
         std::string out = Response(r);
         out.resize(16385, ' ');
         return Answer{.out = out};
       },
       "bootstrap SSH response exceeds 16 KiB"},
      {"failed with a reason",
       [](const onboarding::OnboardRequest&) { return Answer{.err = "  invitation already used \n", .status = 3}; },
       "bootstrap SSH command: remote command exited with status 3: invitation already used"},
      {"failed after an answer",
       [](const onboarding::OnboardRequest& r) { return Answer{.out = Response(r), .status = 1}; },
       "bootstrap SSH command: remote command exited with status 1"},
  };
  for (const Case& c : cases) {
    Respond(c.responder);
    auto response = SubmitEmail();
    if (c.error.empty()) {
      EXPECT_THAT(response, IsOk()) << c.name;
    } else {
      EXPECT_THAT(response, FailsWith(c.error)) << c.name;
      if (!response) {
        EXPECT_FALSE(response.error().Message().ends_with(": ")) << c.name;
      }
    }
  }
}

TEST_F(ExchangeTest, TheServerMustShowThePinnedHostKey) {
  Respond([](const onboarding::OnboardRequest& r) { return Answer{.out = Response(r)}; });
  PinHostKey(sshconv::Ed25519Key::FromSeed(std::string(32, '\x72')).value());
  EXPECT_THAT(SubmitEmail(), FailsContaining("bootstrap SSH handshake: "));
  std::filesystem::remove(tmp_ / "known_hosts");
  EXPECT_THAT(SubmitEmail(), FailsContaining("load pinned host key: "));
  EXPECT_TRUE(Inputs().empty());
}

TEST_F(ExchangeTest, AClosedPortFailsToConnect) {
  const int port = server_->port();
  server_->Stop();
  server_.reset();
  profile_.Address = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(SubmitEmail(), FailsContaining("bootstrap SSH connect: "));
}

TEST_F(ExchangeTest, TheCallersContextEndsTheExchange) {
  Respond([](const onboarding::OnboardRequest&) {
    std::this_thread::sleep_for(2s);
    return Answer{};
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto response = SubmitOnboarding(ctx, profile_, "a@b.c", kRequestID);
  cancel();
  EXPECT_FALSE(response.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ExchangeTest, InvitationRequestIsCheckedBeforeItIsSentAndBeginsEndToEnd) {
  Respond([](const onboarding::OnboardRequest& r) { return Answer{.out = Response(r)}; });
  const std::string realm = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
  EXPECT_THAT(SubmitInvitation(base::Context::Background(), profile_, "short", realm, kRequestID),
              FailsWith("invitation onboarding request is invalid"));
  EXPECT_THAT(SubmitInvitation(base::Context::Background(), profile_, base::json::Base64UrlEncode(std::string(32, 'k')),
                               realm, "request"),
              FailsWith("onboarding_request_id must be a UUID"));
  EXPECT_TRUE(Inputs().empty());

  const std::string token = base::json::Base64UrlEncode(std::string(32, 'k'));
  const std::string invitation = onboarding::EncodeInvitation(
      {.Schema = std::string(onboarding::kInvitationSchema),
       .Token = token,
       .ServerID = "home",
       .ServerAddress = profile_.Address,
       .KnownHost = "[127.0.0.1]:" + std::to_string(server_->port()) + " " + host_key_.AuthorizedKey()});
  auto begun = BeginInvitation(base::Context::Background(), tmp_ / "state", invitation, SubmitInvitation);
  ASSERT_THAT(begun, IsOk());
  EXPECT_EQ(begun->passport.State, "accepted");
  EXPECT_EQ(begun->passport.RemotePort, 40100);
  EXPECT_EQ(begun->passport.WorkerPublicKey, kWorkerKey);
  ASSERT_EQ(Inputs().size(), 1u);
  auto sent = onboarding::DecodeOnboardRequest(Inputs()[0]);
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->Schema, "tavrel.onboard-request/v2");
  EXPECT_EQ(sent->InvitationToken, token);
  EXPECT_EQ(sent->ProposedRealmID, begun->passport.ProposedRealmID);
  EXPECT_EQ(ReadFile(tmp_ / "state/home/onboard.json").find(token), std::string::npos);
}

TEST(BootstrapSigner, SeedIsExactly32BytesOfHex) {
  const std::string seed = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto key = BootstrapSignerFromSeedHex(seed);
  ASSERT_THAT(key, IsOk());
  std::string raw;
  for (int i = 0; i < 2; ++i) {
    for (int b = 0; b < 16; ++b) raw.push_back(static_cast<char>(b * 0x11));
  }
  EXPECT_EQ(key->PublicBlob(), sshconv::Ed25519Key::FromSeed(raw).value().PublicBlob());
  for (const std::string& bad : {std::string(), seed.substr(2), seed + "00", seed.substr(1) + "g"}) {
    EXPECT_THAT(BootstrapSignerFromSeedHex(bad), FailsWith("invalid compiled bootstrap key seed")) << bad;
  }
}

}  // namespace
}  // namespace tavrel::deploy
