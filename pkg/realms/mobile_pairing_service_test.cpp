// The mobile pairing service's own rules: the pinned host key read from
// real known-hosts files, and what it makes of each kind of answer from a
// control exchanger that answers from a script, over a real provisioner's
// profiles.
#include "pkg/realms/mobile_pairing_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/atomic_file.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/uuid.hpp"
#include "pkg/control/v1/control.hpp"
#include "pkg/localrepo/localrepo.hpp"
#include "pkg/provisioner/provisioner.hpp"
#include "pkg/provisioning/provisioning.hpp"

namespace tavrel::realms::detail {

using provisioner::DaemonProvisioner;
namespace {

namespace fs = std::filesystem;
namespace v1 = control::v1;
using ::tavrel::testing::FailsContaining;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The keys differ so that a result shows which entry was picked. Every successful case below wants
// kKey1; the other two appear only in entries that must be passed over.
constexpr char kKey1[] = "AAAAC3NzaC1lZDI1NTE5AAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";
constexpr char kKey2[] = "AAAAC3NzaC1lZDI1NTE5AAAAIAICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC";
constexpr char kKey3[] = "AAAAC3NzaC1lZDI1NTE5AAAAIAMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMD";
// "[nas.example.org]:2222" hashed as OpenSSH writes it.
constexpr char kHashedName[] = "|1|AAECAwQFBgcICQoLDA0ODxAREhM=|ZCTmzzjcPQVojyLdB18nPrwHdJ0=";

constexpr char kServer[] = "home-nas";
constexpr char kClient[] = "0b6f3f4e-51c2-4c8e-a7e5-2d9b8f6a1c30";

// Returns void because ASSERT_THAT requires it. A failed write marks the test as failed but
// returns only from this helper, so the caller runs on.
void Write(const fs::path& file, const std::string& text) { ASSERT_THAT(base::WriteFileAtomic(file, text), IsOk()); }

// Each case writes its text to a file of its own and reads it back through readPinnedHostKey. One
// group expects the key, the other an error.
TEST(ReadPinnedHostKey, TheFirstUsableEntryInTheOneLineForm) {
  ::tavrel::testing::TempDir tmp;
  // The function rebuilds the line from the parsed type and key, so host names, tabs, comment and
  // line end are all gone: "nas", tab, type, tab, key, tab, "comment", CR LF comes out as the
  // type, one space and the key.
  const std::string k1 = std::string("ssh-ed25519 ") + kKey1;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the key, or a part of the error
    bool fails = false;
  };
  const Case cases[] = {
      {"comments first",
       "# pinned at enrolment\n\n   # indented comment\n[nas.example.org]:2222 ssh-ed25519 " + std::string(kKey1) +
           " tavrel\n[nas.example.org]:2222 ssh-ed25519 " + kKey2 + "\n",
       k1},
      {"names are not looked at", std::string("other.example.org,!nas ssh-ed25519 ") + kKey1 + "\n", k1},
      {"hashed host name", std::string(kHashedName) + " ssh-ed25519 " + kKey1 + "\n", k1},
      {"tabs and CR LF", std::string("nas\tssh-ed25519\t") + kKey1 + "\tcomment\r\n", k1},
      {"no line end", std::string("nas ssh-ed25519 ") + kKey1, k1},
      // A revoked key is the one this installation refuses, and a CA key is
      // no host key: neither is handed on.
      {"revoked marker first", std::string("@revoked nas ssh-ed25519 ") + kKey2 + "\nnas ssh-ed25519 " + kKey1 + "\n",
       k1},
      {"cert-authority marker first",
       std::string("@cert-authority *.example.org ssh-ed25519 ") + kKey3 + "\nnas ssh-ed25519 " + kKey1 + "\n", k1},
      {"empty file", "", "no usable host key entry in %s: no host key entry", true},
      {"comments only", "# nothing pinned\n\n", "no usable host key entry in %s: no host key entry", true},
      {"revoked only", std::string("@revoked nas ssh-ed25519 ") + kKey1 + "\n",
       "no usable host key entry in %s: no host key entry", true},
      {"no key", "nas ssh-ed25519\n", "no usable host key entry in %s: %s line 1: want names, key type and key", true},
      {"key not base64", "# c\nnas ssh-ed25519 !!!\n", "no usable host key entry in %s: %s line 2: key is not base64",
       true},
      {"unknown marker", std::string("@pinned nas ssh-ed25519 ") + kKey1 + "\n",
       "no usable host key entry in %s: %s line 1: unknown marker", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / ("known_hosts_" + std::to_string(n++));
    Write(file, c.text);
    auto got = readPinnedHostKey(file);
    if (!c.fails) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
      continue;
    }
    std::string want = c.want;
    // The path is known only once the file is named, so the table holds %s in its place. Parse
    // errors contain it twice: once from the wrapping message and once from the parser, which is
    // given the path as its source name.
    for (size_t at = want.find("%s"); at != std::string::npos; at = want.find("%s", at)) {
      want.replace(at, 2, file.string());
    }
    EXPECT_THAT(got, FailsContaining(want));
  }

  // A file that cannot be read fails with the read error itself.
  auto missing = readPinnedHostKey(tmp / "absent");
  // ASSERT, because the checks below call error(), which is valid only on a failed result.
  ASSERT_FALSE(missing.has_value());
  // IsNotExist still recognises the error because the read error is passed on as it is; only parse
  // failures and missing entries get the "no usable host key entry" text.
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
  EXPECT_THAT(missing.error().Message(), ::testing::Not(::testing::HasSubstr("no usable host key entry")));
}

// Answers every ticket from a script and remembers what it was sent.
class ScriptedExchanger final : public controlclient::Exchanger {
 public:
  // The ticket is recorded before the script is consulted, so sent also holds tickets whose
  // exchange then fails.
  base::Result<v1::Result> Exchange(const base::Context&, const v1::Ticket& t) override {
    sent.push_back(t);
    if (transport) return base::Fail(*transport);
    v1::Result r = answer;
    // Begin draws its ids at random, so they cannot be scripted ahead; they are copied from the
    // ticket into a copy of the answer, which leaves the script itself unchanged for the next
    // call.
    r.OperationID = t.OperationID;
    r.RequestID = t.RequestID;
    r.Type = t.Type;
    return r;
  }
  std::vector<v1::Ticket> sent;
  // When set, the exchange itself fails with this text and answer is not used.
  std::optional<std::string> transport;
  v1::Result answer;
};

class MobilePairingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = localrepo::Store::Open(tmp_ / "state" / localrepo::kLifecycleFileName);
    ASSERT_THAT(local, IsOk());
    auto prov = provisioning::Store::New(tmp_ / "state" / provisioning::kStoreFolderName);
    ASSERT_THAT(prov, IsOk());
    provisioner_ = std::make_shared<DaemonProvisioner>(*local, *prov, std::vector<clientprofile::Profile>{});
    profile_.ServerID = kServer;
    profile_.Address = "nas.example.org";
    profile_.ClientID = kClient;
    // No file is created at this path. The control builder below only records the config, so the
    // key is never opened.
    profile_.IdentityFile = (tmp_ / "id_ed25519").string();
    profile_.KnownHosts = (tmp_ / "known_hosts").string();
    profile_.SSHPort = 2222;
    // This file has to be real, since Begin reads the pinned key from it whichever control client
    // is used.
    Write(profile_.KnownHosts, std::string("[nas.example.org]:2222 ssh-ed25519 ") + kKey1 + "\n");
    provisioner_->AddProfile(profile_);
    // The default script is a successful answer; tests overwrite single fields to get the other
    // outcomes.
    exchanger_->answer.Schema = std::string(v1::kSchema);
    exchanger_->answer.Status = std::string(v1::kStatusOK);
    exchanger_->answer.Result = R"({"token":"tok-1","expires_at":"2026-03-01T10:05:00Z"})";
    // The builder records every config and hands out the same exchanger each time, so tickets from
    // several Begin calls collect in one sent list. It captures this, so the service must not
    // outlive the fixture; as a member it cannot.
    service_ = std::make_unique<MobilePairingService>(
        provisioner_,
        [this](const controlclient::Config& c) -> base::Result<std::shared_ptr<controlclient::Exchanger>> {
          configs_.push_back(c);
          return exchanger_;
        });
  }

  ::tavrel::testing::TempDir tmp_;
  std::shared_ptr<DaemonProvisioner> provisioner_;
  clientprofile::Profile profile_;
  std::shared_ptr<ScriptedExchanger> exchanger_ = std::make_shared<ScriptedExchanger>();
  std::vector<controlclient::Config> configs_;
  std::unique_ptr<MobilePairingService> service_;
  base::Context ctx_ = base::Context::Background();
};

// Begin runs twice against an unchanged script, so whatever differs between the two tickets comes
// from Begin itself.
TEST_F(MobilePairingServiceTest, OneFreshTicketOfTheProfilesClientPerPairing) {
  for (int i = 0; i < 2; ++i) {
    auto got = service_->Begin(ctx_, kServer);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Token, "tok-1");
    EXPECT_EQ(got->ExpiresAt, "2026-03-01T10:05:00Z");
    EXPECT_EQ(got->Address, "nas.example.org");
    EXPECT_EQ(got->HostPublicKey, std::string("ssh-ed25519 ") + kKey1);
  }
  // Two configs for two calls: Begin builds a new control client each time and keeps none.
  ASSERT_EQ(configs_.size(), 2u);
  EXPECT_EQ(configs_[0].Address, "nas.example.org");
  EXPECT_EQ(configs_[0].Port, 2222);
  EXPECT_EQ(configs_[0].IdentityFile, profile_.IdentityFile);
  EXPECT_EQ(configs_[0].KnownHosts, profile_.KnownHosts);
  // The service sets the timeout itself; the other config fields come from the profile.
  EXPECT_EQ(configs_[0].Timeout, kMobilePairingControlTimeout);
  ASSERT_EQ(exchanger_->sent.size(), 2u);
  for (const v1::Ticket& t : exchanger_->sent) {
    EXPECT_EQ(t.Type, "MOBILE_PAIRING");
    EXPECT_EQ(t.ClientID, kClient);
    EXPECT_EQ(t.Payload, "{}");
    EXPECT_TRUE(base::Uuid::Parse(t.OperationID).has_value());
    // The two ids are drawn separately, so one ticket never uses the same value for both.
    EXPECT_NE(t.OperationID, t.RequestID);
  }
  // With a repeated pair of ids the server would take the second pairing for a resend and return
  // its first answer, not a fresh token.
  EXPECT_NE(exchanger_->sent[0].RequestID, exchanger_->sent[1].RequestID);
}

// Goes through Begin's steps in order: profile lookup, refusal by the server, decoding of the
// payload, failure of the exchange and, last, reading the pinned key.
TEST_F(MobilePairingServiceTest, EachFailureIsReturned) {
  EXPECT_THAT(service_->Begin(ctx_, "office"), FailsWith("no activated profile for server \"office\""));
  // The profile lookup comes first, so an unknown server id costs no ticket.
  EXPECT_TRUE(exchanger_->sent.empty());

  struct Case {
    const char* name;
    std::string status;
    std::optional<v1::ErrorBody> error;
    std::string result;
    std::string want;
  };
  // A refusal yields the message of its error body, or the fixed text when there is no body. The
  // third case has status "ok" and fails later, in decoding, because a field the result type does
  // not know is rejected.
  const Case cases[] = {
      {"refused without an error body", "error", std::nullopt, "", "mobile pairing request failed"},
      {"refused with one", "error", v1::ErrorBody{"AUTH-4102", "auth.failed", {}}, "", "auth.failed"},
      {"an unknown key", "ok", std::nullopt, R"({"token":"t","expires_at":"2026-03-01T10:05:00Z","qr":"x"})",
       "unknown field \"qr\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchanger_->answer.Status = c.status;
    exchanger_->answer.Error = c.error;
    exchanger_->answer.Result = c.result;
    auto got = service_->Begin(ctx_, kServer);
    EXPECT_THAT(got, FailsContaining(c.want));
    // Refusals must match in full: a substring match would also pass if the code "AUTH-4102" were
    // put in front of "auth.failed". The decoding error is only checked in part.
    if (!got && c.status == "error") {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }

  // Restores the good answer first, so the transport error is the only possible cause of the next
  // failure.
  exchanger_->answer.Status = std::string(v1::kStatusOK);
  exchanger_->answer.Error.reset();
  exchanger_->answer.Result = R"({"token":"tok-1","expires_at":"2026-03-01T10:05:00Z"})";
  exchanger_->transport = "dial tcp: connection refused";
  EXPECT_THAT(service_->Begin(ctx_, kServer), FailsWith("dial tcp: connection refused"));
  // Cleared again, or the last case would stop at the exchange and never reach the host key.
  exchanger_->transport.reset();

  // The server answered, but the pinned key is unusable: no pairing.
  Write(profile_.KnownHosts, "# emptied\n");
  // Begin reads the file anew on each call, so the rewrite takes effect on the existing service. A
  // file with only a comment parses but has no entry, and the token already received is dropped
  // with the error.
  EXPECT_THAT(service_->Begin(ctx_, kServer),
              FailsWith("no usable host key entry in " + profile_.KnownHosts + ": no host key entry"));
}

}  // namespace
}  // namespace tavrel::realms::detail
