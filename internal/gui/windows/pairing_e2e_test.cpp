// pairing_e2e_test.cpp: mobile pairing over a real daemon enrolled with the
// user's server on loopback: the local PIN is set through the prompt window,
// the daemon obtains the one-time token from the server, and the code the
// pairing window shows is read back by a QR reader (Debian's zbarimg) and
// compared with what the daemon gave.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "internal/gui/windows/pairing.hpp"
#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/daemon/end_to_end.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
using base::json::Value;
using namespace std::chrono_literals;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::daemon::kServerID;

// The real contract client, with what the daemon answered kept for the
// comparison with the code on screen.
class RecordedBegin : public PairingBegin {
 public:
  explicit RecordedBegin(const ipcclient::Client& client) : real_(client) {}
  // Runs on the flow's thread while Answers is called from the test's, hence the mutex. The lock
  // is taken after the daemon has answered, so it is not held during a slow call. Failures are
  // passed on but not recorded.
  base::Result<cv1::MobilePairingBeginResult> Begin(const base::Context& ctx, const std::string& server) override {
    auto got = real_.Begin(ctx, server);
    std::lock_guard lock(mu_);
    if (got) answers_.push_back(*got);
    return got;
  }
  std::vector<cv1::MobilePairingBeginResult> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  ContractPairingBegin real_;
  std::mutex mu_;
  std::vector<cv1::MobilePairingBeginResult> answers_;
};

class PairingEndToEnd : public ::tavrel::testing::daemon::DaemonEndToEnd {};

TEST_F(PairingEndToEnd, TheCodeOnScreenCarriesTheDaemonsTokenAddressAndHostKey) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(Enrol());
  const ipcclient::Client client = GUIClient();
  RecordedBegin begin(client);
  ::tavrel::testing::TempDir dir;
  // The directory is new, so the store holds no PIN and the flow's first question is the setup of
  // one, not a check.
  auto pins = localpin::Store::Open(dir / "localpin");
  ASSERT_THAT(pins, IsOk());
  PromptService prompt;
  PairingService pairing;
  // Questions and codes get separate emitters, so events of one window do not shift the event
  // numbers awaited for the other.
  testing::RecordingEmitter questions;
  testing::RecordingEmitter codes;
  prompt.AttachEmitter(&questions);
  pairing.AttachEmitter(&codes);
  MobilePairingLauncher launcher(
      {.begin = &begin, .pins = &*pins, .prompter = &prompt, .presenter = &pairing, .servers = [] {
         return PairingServerOptions({{kServerID, "Dom", "127.0.0.1"}});
       }});
  const base::Context ctx = base::Context::Background();
  // Launch blocks on each question and on the display, so it runs on a second thread while the
  // test plays the user.
  auto flow = std::async(std::launch::async, [&] { return launcher.Launch(ctx, kServerID); });
  // Answers event n, counted from 1, under the revision that event carried, since the prompt is
  // resolved by revision.
  auto answer = [&](size_t n, const std::string& value) {
    ASSERT_TRUE(questions.WaitFor(n));
    const uint64_t revision = questions.Events()[n - 1].data["revision"].get<uint64_t>();
    ASSERT_TRUE(prompt.Resolve({.revision = revision, .confirmed = true, .value = value}).accepted);
  };
  answer(1, "2468");
  // The answer is the option's value, the identifier, and not its label "Dom".
  answer(2, kServerID);
  // The longer wait covers the daemon fetching the token from the server.
  ASSERT_TRUE(codes.WaitFor(1, 60s));
  const Value shown = codes.Events()[0].data;
  // Must come before flow.get(), which would otherwise wait for the display deadline, as Launch
  // returns only when the presentation ends.
  ASSERT_TRUE(pairing.Close(shown["revision"].get<uint64_t>()).accepted);
  ASSERT_THAT(flow.get(), IsOk());

  const std::vector<cv1::MobilePairingBeginResult> given = begin.Answers();
  // One launch must ask for exactly one token.
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(shown["address"], given[0].Address);
  // The first 19 characters are YYYY-MM-DDThh:mm:ss. Fraction and zone are left out, as the two
  // sides may write them differently.
  EXPECT_EQ(shown["expires_at"].get<std::string>().substr(0, 19), given[0].ExpiresAt.substr(0, 19));

  const std::string url = shown["qr_data_url"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  auto png = base::json::Base64Decode(url.substr(prefix.size()));
  ASSERT_THAT(png, IsOk());
  const auto file = dir / "code.png";
  std::ofstream(file, std::ios::binary) << *png;

  base::ProcessSpec spec;
  spec.program = "/usr/bin/zbarimg";
  // With --raw the reader prints the bare payload without the symbol type in front, and -q drops
  // its summary.
  spec.args = {"--raw", "-q", file.native()};
  base::RunResult read = base::Run(ctx, spec);
  ASSERT_THAT(read.err, IsOk()) << read.stderr_data;
  Value expected = Value::object();
  expected["address"] = given[0].Address;
  expected["host_public_key"] = given[0].HostPublicKey;
  expected["token"] = given[0].Token;
  // Compares the whole text, so key order and spacing count as well; the reader adds the newline.
  EXPECT_EQ(read.stdout_data, base::json::Encode(expected) + "\n");
  // These two checks keep the comparison above from passing on empty values.
  EXPECT_TRUE(given[0].HostPublicKey.starts_with("ssh-ed25519 "));
  EXPECT_FALSE(given[0].Token.empty());
}

}  // namespace
}  // namespace tavrel::windows
