// The delete lines of one connection: which lines get an answer, one
// decision at a time with its queue and deadlines, and failing closed. The
// helper's side is a recorder of the lines the transport sends, and the
// handlers stand in for the preparation: the real helper cannot be made to
// send malformed or late lines on demand.
#include "pkg/anchordelete/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/runtime/lifetime.hpp"

namespace tavrel::anchordelete {
namespace {

using namespace std::chrono_literals;

const std::string kIdentity = "tavrel.remote/v1:3:5:docs/a.txt";

std::string Request(const std::string& token, const std::string& identity = kIdentity, const std::string& flags = "0") {
  return "delete-request\t" + token + "\t7\t100\t200\t55\t" + flags + "\t" + identity + "\t/wc/docs/a.txt\t900";
}
std::string Completion(const std::string& identity = kIdentity) {
  return "delete-complete\t0\t7\t100\t200\t0\t0\t" + identity + "\t/wc/docs/a.txt\t900";
}

// What the transport sent, and a wait for the next line.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Send(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  // Waits until n lines were sent; the limit only bounds a failure.
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return lines.size() >= n; });
    return lines;
  }
};

// A handler that blocks until released, counting its calls.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu);
    calls++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return calls >= n; });
  }
};

class DeleteTransport : public ::testing::Test {
 protected:
  void TearDown() override { Finish(); }
  // Ends the connection and waits for its tasks, which use the test's
  // handlers and transport: every test calls it before they go.
  void Finish() {
    cancel_();
    work_.Wait();
  }
  std::unique_ptr<Transport> Make(Transport::Prepare prepare, Transport::Complete complete,
                                  std::chrono::nanoseconds timeout = kDecisionLimit, Transport::Settle settle = {}) {
    return std::make_unique<Transport>(
        ctx_, std::move(prepare), std::move(complete),
        [this](const Callback& cb, const base::Error& err) {
          std::lock_guard lock(toldMu_);
          told_.push_back(cb.Identity + ": " + err.Message());
        },
        timeout, [this](std::function<void()> fn) { work_.Start("delete transport test", std::move(fn)); },
        [this](std::string line) { sent_.Send(std::move(line)); }, true, talk::Logger{}, std::move(settle));
  }
  std::pair<base::Context, base::CancelFunc> scope_ = base::Context::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  base::CancelFunc cancel_ = scope_.second;
  // What the transport told the user, as "identity: message".
  std::vector<std::string> Told() {
    std::lock_guard lock(toldMu_);
    return told_;
  }
  runtime::TaskGroup work_;
  recorder sent_;
  std::mutex toldMu_;
  std::vector<std::string> told_;
};

const std::string kTooMany = kIdentity + ": file deletion refused: too many deletes are waiting for their decision";
const std::string kLate = kIdentity + ": file deletion decision deadline passed";
const std::string kBroken = kIdentity +
                            ": file deletion refused: an earlier delete may have left evidence; it is recovered when "
                            "the helper connects again";

TEST(DeleteFrame, TokensAndFieldsAreCanonicalOrTheLineIsDropped) {
  struct row {
    std::string line;
    std::string token;  // the token answered, "" for no answer
    bool ok;
  };
  const std::string tab = "\t";
  const std::vector<row> rows = {
      {Request("12"), "12", true},
      {Request("007"), "", false},
      {Request("0"), "", false},
      {Request("2147483648"), "", false},
      {Request("2147483647"), "2147483647", true},
      {Request("+5"), "", false},
      // Nine and eleven fields.
      {"delete-request\t5\t7\t100\t200\t55\t0\t" + kIdentity + "\t/wc/docs/a.txt", "", false},
      {Request("5") + "\textra", "", false},
      // A valid token with a bad field: answered (denied), not accepted.
      {Request("5", "tavrel.remote/v1:03:5:docs/a.txt"), "5", false},
      {Request("5", "docs/a.txt"), "5", false},
      {Request("5", "tavrel.local/v1"), "5", false},
      {Request("5", kIdentity, "1"), "5", false},
      {"delete-request\t5\t7\t100\t100\t55\t0\t" + kIdentity + "\t/wc/docs/a.txt\t900", "5", false},
      {"delete-request\t5\t7\t100\t200\t0\t0\t" + kIdentity + "\t/wc/docs/a.txt\t900", "5", false},
      {"delete-request\t5\t7\t100\t200\t55\t0\t" + kIdentity + "\twc/docs/a.txt\t900", "5", false},
      {"delete-request\t5\t7\t100\t200\t55\t0\t" + kIdentity + "\t/wc/docs/a.txt\t0", "5", false},
      {Completion(), "0", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    const Frame f = ParseFrame(r.line);
    EXPECT_EQ(f.ok, r.ok);
    EXPECT_EQ(ValidToken(f.token) ? f.token : (f.token == "0" ? "0" : ""), r.token);
  }
}

TEST_F(DeleteTransport, AnAllowedDeleteCompletesOnceAfterAckAndCompletionInEitherOrder) {
  int prepared = 0;
  int completed = 0;
  gate done;
  auto t = Make(
      [&](const base::Context&, const Callback& cb) {
        prepared++;
        EXPECT_EQ(cb.Session.size(), 36u);
        return base::Ok();
      },
      [&](const base::Context&, const Callback& cb) {
        completed++;
        EXPECT_EQ(cb.FileID, 200u);
        done.Release();
        return base::Ok();
      });
  t->Receive(Request("3"));
  EXPECT_EQ(sent_.Await(1).front(), "delete-allow\t3\t1");
  t->Receive(Completion());
  t->Receive(Completion());
  t->Receive("delete-acked\t3\t0x00000000");
  work_.Wait();
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(completed, 1);
  EXPECT_FALSE(t->Failed());
  Finish();
}

TEST_F(DeleteTransport, AFailedAcknowledgementDeniesTheRestOfTheConnection) {
  auto t = Make([](const base::Context&, const Callback&) { return base::Ok(); },
                [](const base::Context&, const Callback&) { return base::Ok(); });
  t->Receive(Request("3"));
  sent_.Await(1);
  t->Receive("delete-acked\t3\t0x80070005");
  EXPECT_TRUE(t->Failed());
  t->Receive(Request("4"));
  EXPECT_EQ(sent_.Await(2).back(), "delete-deny\t4\t1");
  work_.Wait();
  EXPECT_EQ(Told(), std::vector<std::string>{kBroken});
  Finish();
}

// The acknowledgement may fail on the helper's side alone (its call to the
// filter past its limit) while the filter carries the delete out: the
// completion that comes is still handed on, before or after the failure,
// and once it is done the connection takes deletes again.
TEST_F(DeleteTransport, ACompletionAfterAFailedAcknowledgementIsStillHandedOn) {
  size_t seen = 0;  // lines sent so far
  for (const bool completionFirst : {false, true}) {
    SCOPED_TRACE(completionFirst ? "completion first" : "failure first");
    std::atomic<int> completed{0};
    auto t = Make([](const base::Context&, const Callback&) { return base::Ok(); },
                  [&](const base::Context&, const Callback&) {
                    completed++;
                    return base::Ok();
                  });
    const std::string token = completionFirst ? "5" : "6";
    const std::string next = completionFirst ? "7" : "8";
    t->Receive(Request(token));
    ++seen;
    EXPECT_EQ(sent_.Await(seen).at(seen - 1), "delete-allow\t" + token + "\t1");
    if (completionFirst) t->Receive(Completion());
    t->Receive("delete-acked\t" + token + "\t0x800705b4");
    if (!completionFirst) t->Receive(Completion());
    work_.Wait();
    EXPECT_EQ(completed.load(), 1);
    EXPECT_FALSE(t->Failed());
    t->Receive(Request(next));
    ++seen;
    EXPECT_EQ(sent_.Await(seen).at(seen - 1), "delete-allow\t" + next + "\t1");
    t->Receive("delete-acked\t" + next + "\t0x00000000");
    t->Receive(Completion());
    work_.Wait();
  }
  Finish();
}

TEST_F(DeleteTransport, ARefusalThatLeftNothingReArmsAndOneThatLeftEvidenceDoesNot) {
  int calls = 0;
  auto t = Make(
      [&](const base::Context&, const Callback&) -> base::Status {
        calls++;
        if (calls == 1) return base::Fail(base::Join({base::Error::New("refused"), ErrNotPrepared()}));
        return base::Fail("refused after its evidence");
      },
      [](const base::Context&, const Callback&) { return base::Ok(); });
  t->Receive(Request("1"));
  EXPECT_EQ(sent_.Await(1).back(), "delete-deny\t1\t1");
  work_.Wait();
  EXPECT_FALSE(t->Failed());
  t->Receive(Request("2"));
  EXPECT_EQ(sent_.Await(2).back(), "delete-deny\t2\t1");
  work_.Wait();
  EXPECT_TRUE(t->Failed());
  t->Receive(Request("3"));
  EXPECT_EQ(sent_.Await(3).back(), "delete-deny\t3\t1");
  EXPECT_EQ(calls, 2);
  Finish();
}

TEST_F(DeleteTransport, SixteenWaitAndTheSeventeenthIsDenied) {
  gate held;
  auto t = Make(
      [&](const base::Context&, const Callback&) -> base::Status {
        held.Pass();
        return base::Fail(base::Join({base::Error::New("refused"), ErrNotPrepared()}));
      },
      [](const base::Context&, const Callback&) { return base::Ok(); });
  t->Receive(Request("1"));
  held.AwaitCalls(1);
  for (int i = 2; i <= 17; ++i) t->Receive(Request(std::to_string(i)));
  t->Receive(Request("18"));
  t->Receive(Request("5"));  // a duplicate of a queued token
  const std::vector<std::string> early = sent_.Await(2);
  EXPECT_EQ(early[0], "delete-deny\t18\t1");
  EXPECT_EQ(early[1], "delete-deny\t5\t1");
  held.Release();
  const std::vector<std::string> all = sent_.Await(19);
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all[2], "delete-deny\t1\t1");
  EXPECT_EQ(held.calls, 17);
  // The preparation speaks for its own refusals; the repeated token is the
  // helper's fault, not the user's.
  EXPECT_EQ(Told(), std::vector<std::string>{kTooMany});
  Finish();
}

TEST_F(DeleteTransport, APreparationFinishingAfterItsDeadlineIsDeniedAndFailsTheConnection) {
  auto t = Make(
      [&](const base::Context& c, const Callback&) {
        // Outlives its deadline, then succeeds.
        base::Signal never;
        base::IgnoreError(base::Wait(c, {&never}), "the deadline is what the test waits for");
        return base::Ok();
      },
      [](const base::Context&, const Callback&) { return base::Ok(); }, 50ms);
  t->Receive(Request("9"));
  EXPECT_EQ(sent_.Await(1).back(), "delete-deny\t9\t1");
  work_.Wait();
  EXPECT_TRUE(t->Failed());
  EXPECT_EQ(Told(), std::vector<std::string>{kIdentity + ": file deletion prepared after its decision deadline"});
  Finish();
}

// A failure that may have left evidence (a refused preparation, a failed
// complete handler) is settled beside the connection: once the handler says
// nothing is left pending, the next delete is decided; while evidence stays,
// the rest of the connection is still refused.
struct settleCase {
  const char* name;
  bool failComplete;  // else the first preparation fails
  bool settled;
};
class DeleteTransportSettle : public DeleteTransport, public ::testing::WithParamInterface<settleCase> {};

TEST_P(DeleteTransportSettle, AFailureWhoseEvidenceIsSettledLetsTheNextDeleteBeDecided) {
  const settleCase c = GetParam();
  int prepared = 0;
  std::atomic<int> settles{0};
  auto t = Make(
      [&](const base::Context&, const Callback&) -> base::Status {
        if (++prepared == 1 && !c.failComplete) return base::Fail("evidence left");
        return base::Ok();
      },
      [&](const base::Context&, const Callback&) -> base::Status {
        if (c.failComplete) return base::Fail("recovery retained its fence");
        return base::Ok();
      },
      kDecisionLimit,
      [&](const base::Context&) {
        settles++;
        return c.settled;
      });
  t->Receive(Request("1"));
  if (c.failComplete) {
    EXPECT_EQ(sent_.Await(1).back(), "delete-allow\t1\t1");
    t->Receive("delete-acked\t1\t0x00000000");
    t->Receive(Completion());
  } else {
    EXPECT_EQ(sent_.Await(1).back(), "delete-deny\t1\t1");
  }
  work_.Wait();
  EXPECT_EQ(settles.load(), 1);
  EXPECT_EQ(t->Failed(), !c.settled);
  t->Receive(Request("2"));
  EXPECT_EQ(sent_.Await(2).at(1), c.settled ? "delete-allow\t2\t1" : "delete-deny\t2\t1");
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteTransportSettle,
                         ::testing::Values(settleCase{"RefusedPreparationSettled", false, true},
                                           settleCase{"RefusedPreparationEvidenceStays", false, false},
                                           settleCase{"FailedCompletionSettled", true, true}),
                         [](const ::testing::TestParamInfo<settleCase>& i) { return std::string(i.param.name); });

TEST_F(DeleteTransport, AQueuedRequestPastItsDeadlineIsDeniedWithoutAPreparation) {
  gate held;
  auto t = Make(
      [&](const base::Context& c, const Callback&) -> base::Status {
        held.Pass();
        return base::Fail(base::Join({c.Err().error(), ErrNotPrepared()}));
      },
      [](const base::Context&, const Callback&) { return base::Ok(); }, 50ms);
  t->Receive(Request("1"));
  held.AwaitCalls(1);
  t->Receive(Request("2"));
  // The queued one's deadline passes while the first is held.
  const std::vector<std::string> first = sent_.Await(1);
  EXPECT_EQ(first[0], "delete-deny\t2\t1");
  held.Release();
  EXPECT_EQ(sent_.Await(2)[1], "delete-deny\t1\t1");
  work_.Wait();
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(Told(), std::vector<std::string>{kLate});
  Finish();
}

}  // namespace
}  // namespace tavrel::anchordelete
