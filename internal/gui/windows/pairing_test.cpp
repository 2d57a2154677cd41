/*
 * Tests the pairing code's display and the whole pairing flow, with time held by a fake clock.
 * Present and Launch block until the user is done, so the tests that need an answer run them
 * through std::async while the test thread plays the page: it waits for an event, answers with the
 * revision found in it, and then reads the outcome with f.get(). Each rig owns the clock, the
 * recorders and the services that share them. A rig is declared before its future because that
 * future's destructor waits for the call, which still uses the rig.
 */
#include "internal/gui/windows/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/gui/windows/test_support.hpp"
#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/time.hpp"

namespace tavrel::windows {
namespace {

namespace cv1 = contract::v1;
using namespace std::chrono_literals;
using base::json::Value;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;
using ::tavrel::testing::TempDir;
using testing::Eventually;
using testing::Presentation;
using testing::RecordingEmitter;

// The service keeps plain pointers to the emitter, so it is declared last: members are destroyed
// in reverse order and the service goes first. The clock comes first because the service's
// constructor needs it.
struct PairingRig {
  PairingRig() : clock(std::make_shared<base::FakeClock>()), service(clock) {
    service.AttachEmitter(&emitter);
    service.AttachPresentation(presentation.Show(), presentation.Hide());
  }
  base::Context Ctx() { return base::Context::Background(clock); }
  PairingPresentation Code(std::chrono::seconds expires_in) {
    // The expiry counts from the fake clock, so a negative expires_in gives a token that has
    // already expired.
    return {
        .Address = "127.0.0.1", .QRDataURL = "data:image/png;base64,AAAA", .ExpiresAt = clock->WallNow() + expires_in};
  }
  std::shared_ptr<base::FakeClock> clock;
  RecordingEmitter emitter;
  Presentation presentation;
  PairingService service;
};

TEST(PairingService, TheCodeStaysUntilTheEarlierOfItsExpiryAndTheGrace) {
  struct Case {
    std::chrono::seconds expires_in;
    std::chrono::seconds shown;
  };
  // A token valid for 10 s ends the display at 10 s, while one valid for 5 min is cut at the 30 s
  // grace.
  for (const Case c : {Case{10s, 10s}, Case{5min, 30s}}) {
    SCOPED_TRACE(c.expires_in.count());
    PairingRig rig;
    const auto start = rig.clock->WallNow();
    auto f = std::async(std::launch::async, [&] { return rig.service.Present(rig.Ctx(), rig.Code(c.expires_in)); });
    // The code must be on show before the clock moves, or display_until would be counted from a
    // later moment than start.
    ASSERT_TRUE(rig.emitter.WaitFor(1));
    const Value shown = rig.emitter.Events()[0].data;
    EXPECT_EQ(shown["revision"], 1);
    EXPECT_EQ(shown["active"], true);
    EXPECT_EQ(shown["display_until"], base::FormatRFC3339Nano(start + c.shown));
    EXPECT_EQ(shown["expires_at"], base::FormatRFC3339Nano(start + c.expires_in));
    // Stops 1 ms short of the end, at 9.999 s or 29.999 s, where Present must still be waiting;
    // the next millisecond ends it.
    rig.clock->Advance(c.shown - 1ms);
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    rig.clock->Advance(1ms);
    EXPECT_THAT(f.get(), IsOk());
    ASSERT_TRUE(rig.emitter.WaitFor(2));
    // The closing event carries no address, image or times, only the next revision and the
    // inactive state.
    EXPECT_EQ(base::json::Encode(rig.emitter.Events()[1].data), "{\"revision\":2,\"active\":false}");
    EXPECT_EQ(rig.presentation.Hides(), 1);
  }
}

TEST(PairingService, AnExpiredTokenOrAnEmptyCodeShowsNothing) {
  PairingRig rig;
  EXPECT_THAT(rig.service.Present(rig.Ctx(), rig.Code(-1s)), FailsWith("mobile pairing token already expired"));
  PairingPresentation empty = rig.Code(60s);
  // A blank image counts as empty, so a single space is refused just as no text would be.
  empty.QRDataURL = " ";
  EXPECT_THAT(rig.service.Present(rig.Ctx(), empty), FailsWith("empty mobile pairing QR"));
  EXPECT_TRUE(rig.emitter.Events().empty());
  EXPECT_EQ(rig.presentation.Shows(), 0);
}

TEST(PairingService, ASecondCloseIsBusyUntilTheEndAndThenTheContextChanged) {
  PairingRig rig;
  // Holding the presentation keeps Present from finishing after the accepted close, which gives
  // the test time to see the busy answer.
  rig.presentation.Hold();
  auto f = std::async(std::launch::async, [&] { return rig.service.Present(rig.Ctx(), rig.Code(60s)); });
  ASSERT_TRUE(Eventually([&] { return rig.presentation.Shows() == 1; }));
  // Revision 7 is not the one on show. The refusal does not use up the code, as the close with
  // revision 1 is still accepted afterwards.
  EXPECT_EQ(rig.service.Close(7).code, kPairingContextChanged);
  EXPECT_TRUE(rig.service.Close(1).accepted);
  EXPECT_EQ(rig.service.Close(1).code, kPairingBusy);
  EXPECT_EQ(rig.presentation.Hides(), 0);  // a close alone does not hide
  rig.presentation.Release();
  EXPECT_THAT(f.get(), IsOk());
  // The end of the display moved the revision to 2, so the same call that was busy before now
  // names an outdated code.
  EXPECT_EQ(rig.service.Close(1).code, kPairingContextChanged);
  EXPECT_EQ(rig.service.Snapshot().Revision, 2u);
  EXPECT_EQ(rig.presentation.Hides(), 1);
}

// The daemon's answer, given by the test: the flow's own checks of it are
// what is tested here (the real daemon's answer is in the end-to-end test).
struct GivenBegin : PairingBegin {
  cv1::MobilePairingBeginResult answer;
  std::vector<std::string> asked;
  base::Result<cv1::MobilePairingBeginResult> Begin(const base::Context&, const std::string& server) override {
    // Written on the launching thread; the tests read the list only after f.get(), which orders
    // the two accesses.
    asked.push_back(server);
    return answer;
  }
};

// The prompt and the pairing service have separate recorders, so questions and codes are counted
// independently. No presentation is attached: the flow is followed through events alone.
struct FlowRig {
  FlowRig() : clock(std::make_shared<base::FakeClock>()), prompt(clock), pairing(clock) {
    prompt.AttachEmitter(&questions);
    pairing.AttachEmitter(&codes);
    auto opened = localpin::Store::Open(dir / "localpin");
    EXPECT_THAT(opened, IsOk());
    pins.emplace(std::move(*opened));
    begin.answer = {.Token = "tok-1",
                    .ExpiresAt = base::FormatRFC3339(clock->WallNow() + 10min),
                    .Address = "127.0.0.1",
                    .HostPublicKey = "ssh-ed25519 AAAA"};
  }
  // The launcher holds pointers into this rig, so the rig must outlive each launch. Passing false
  // leaves out the PIN store.
  MobilePairingLauncher Launcher(bool with_pins = true) {
    return MobilePairingLauncher({.text = nullptr,
                                  .begin = &begin,
                                  .pins = with_pins ? &*pins : nullptr,
                                  .prompter = &prompt,
                                  .presenter = &pairing,
                                  .servers = [] {
                                    // The second server has a blank identifier and must be
                                    // dropped, which leaves one option to select.
                                    return PairingServerOptions({{"srv-1", "Dom", "127.0.0.1"}, {" ", "x", ""}});
                                  }});
  }
  base::Context Ctx() { return base::Context::Background(clock); }
  // Waits for the n-th question (from 1) and answers it.
  Value Answer(size_t n, bool confirmed, const std::string& value = "") {
    // EXPECT is used because ASSERT cannot return from a function that gives back a value. The
    // index works only while each event is one question, that is, while the end of a question
    // sends no event.
    EXPECT_TRUE(questions.WaitFor(n));
    const Value q = questions.Events()[n - 1].data;
    EXPECT_TRUE(
        prompt.Resolve({.revision = q["revision"].get<uint64_t>(), .confirmed = confirmed, .value = value}).accepted);
    return q;
  }
  TempDir dir;
  std::shared_ptr<base::FakeClock> clock;
  RecordingEmitter questions;
  RecordingEmitter codes;
  PromptService prompt;
  PairingService pairing;
  std::optional<localpin::Store> pins;
  GivenBegin begin;
};

TEST(MobilePairing, TheFirstPairingSetsAPinOnceThenShowsTheCode) {
  FlowRig rig;
  auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
  // With an empty store the first question sets a PIN, and the next is already the server: the new
  // PIN is not asked for again.
  EXPECT_EQ(rig.Answer(1, true, "2468")["presentation_key"], "input.pairingPINSetup");
  const Value select = rig.Answer(2, true, "srv-1");
  EXPECT_EQ(select["presentation_key"], "select.pairingServer");
  EXPECT_EQ(select["options"].size(), 1u);
  ASSERT_TRUE(rig.codes.WaitFor(1));
  const Value code = rig.codes.Events()[0].data;
  EXPECT_EQ(code["address"], "127.0.0.1");
  // The prefix is how a PNG signature begins in base64, so this checks that a real image was made.
  EXPECT_TRUE(code["qr_data_url"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));
  EXPECT_TRUE(rig.pairing.Close(code["revision"].get<uint64_t>()).accepted);
  EXPECT_THAT(f.get(), IsOk());
  EXPECT_EQ(rig.begin.asked, std::vector<std::string>{"srv-1"});
  EXPECT_TRUE(rig.pins->Verify("2468")->Correct);
}

TEST(MobilePairing, WrongPinsAreAskedAgainUntilTheStoreLocks) {
  FlowRig rig;
  ASSERT_THAT(rig.pins->Setup("2468"), IsOk());
  auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
  EXPECT_EQ(rig.Answer(1, true, "1")["presentation_key"], "input.pairingPIN");
  // The first wrong answer meets the plain question and the next four the retry one; the fifth
  // wrong PIN locks the store, so there is no sixth question.
  for (size_t n = 2; n <= 5; ++n) EXPECT_EQ(rig.Answer(n, true, "1")["presentation_key"], "input.pairingPINRetry");
  EXPECT_THAT(f.get(), FailsWith("PIN został zablokowany po zbyt wielu błędnych próbach"));
  EXPECT_TRUE(rig.begin.asked.empty());
}

TEST(MobilePairing, APinNoLongerReadableIsReplacedOnceTheUserConfirms) {
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    FlowRig rig;
    ASSERT_THAT(rig.pins->Setup("2468"), IsOk());
    std::filesystem::remove(rig.dir / "localpin" / "device_id");  // the binding it was sealed with is gone
    auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
    // Even the right PIN cannot be checked now, so the flow offers a reset instead of a retry.
    rig.Answer(1, true, "2468");
    EXPECT_EQ(rig.Answer(2, confirm)["presentation_key"], "confirm.pairingPINReset");
    if (!confirm) {
      EXPECT_THAT(f.get(), FailsWith("zweryfikuj lokalny PIN: local PIN cannot be opened on this device: cipher: "
                                     "message authentication failed"));
      continue;
    }
    EXPECT_EQ(rig.Answer(3, true, "1357")["presentation_key"], "input.pairingPINSetup");
    rig.Answer(4, true, "srv-1");
    ASSERT_TRUE(rig.codes.WaitFor(1));
    // Cancel needs no revision, and ends the launch as successfully as a close by the user.
    rig.pairing.Cancel();
    EXPECT_THAT(f.get(), IsOk());
    EXPECT_TRUE(rig.pins->Verify("1357")->Correct);
  }
}

TEST(MobilePairing, RefusalsBeforeAnyWindowOpens) {
  {
    FlowRig rig;
    // This refusal comes before any question, so Launch returns at once and needs no second
    // thread.
    EXPECT_THAT(rig.Launcher(false).Launch(rig.Ctx(), "srv-1"),
                FailsWith("natywne parowanie mobilne nie jest dostępne"));
  }
  {
    FlowRig rig;
    ASSERT_THAT(rig.pins->Setup("2468"), IsOk());
    // A blank host key counts as missing. The daemon is asked only after both answers, and its
    // result is checked before a code is shown.
    rig.begin.answer.HostPublicKey = "  ";
    auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
    rig.Answer(1, true, "2468");
    rig.Answer(2, true, "srv-1");
    EXPECT_THAT(f.get(), FailsWith("daemon returned an incomplete mobile pairing result"));
    EXPECT_TRUE(rig.codes.Events().empty());
  }
  {
    FlowRig rig;
    ASSERT_THAT(rig.pins->Setup("2468"), IsOk());
    rig.begin.answer.ExpiresAt = "soon";
    auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
    rig.Answer(1, true, "2468");
    rig.Answer(2, true, "srv-1");
    // Only the start is compared, because the parser's own message follows it.
    EXPECT_THAT(f.get(), ::tavrel::testing::FailsContaining("nieprawidłowy termin ważności kodu parowania: "));
  }
  {
    // A cancelled question ends the flow quietly.
    FlowRig rig;
    auto f = std::async(std::launch::async, [&] { return rig.Launcher().Launch(rig.Ctx(), "srv-1"); });
    rig.Answer(1, false);
    EXPECT_THAT(f.get(), IsOk());
    EXPECT_TRUE(rig.begin.asked.empty());
  }
}

TEST(MobilePairing, ServerOptionsLabelByNameAddressOrIdentifier) {
  // The label is the name, else the address, else the identifier, each trimmed. The last entry has
  // a name but no identifier, so it is dropped.
  const std::vector<PromptOption> got = PairingServerOptions(
      {{" srv-1 ", " Dom ", "10.0.0.1"}, {"srv-2", "", " 10.0.0.2 "}, {"srv-3", "", ""}, {"", "Brak", ""}});
  EXPECT_EQ(got, (std::vector<PromptOption>{
                     {"srv-1", "Dom", "10.0.0.1"}, {"srv-2", "10.0.0.2", "10.0.0.2"}, {"srv-3", "srv-3", ""}}));
}

}  // namespace
}  // namespace tavrel::windows
