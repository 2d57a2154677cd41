/*
 * Checks how control errors are sorted: which count as the server refusing this identity, and
 * which mean that the connection broke before an answer. Both decisions must rest on error
 * identity and type found anywhere in the chain, never on message text, because the resuming loop
 * uses the second one to choose between resending and giving up.
 */
#include "pkg/controlclient/controlclient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sshconv/errors.hpp"
#include "pkg/base/format.hpp"
#include "pkg/controlclient/scripted_exchanger.hpp"

namespace tavrel::controlclient {
namespace {

TEST(IdentityRefused, RecognisedThroughWrapsOnly) {
  EXPECT_EQ(ErrIdentityRefused().Message(), "control identity refused by pinned server");
  base::Error wrapped = base::Wrap(testing::IdentityRefused(), "client deactivate");
  EXPECT_TRUE(base::Is(wrapped, ErrIdentityRefused()));
  // A copy of the text is not the refusal.
  EXPECT_FALSE(base::Is(base::Error::New("control identity refused by pinned server"), ErrIdentityRefused()));
}

TEST(InterruptedTransport, BreaksAreRetriedAnswersAreNot) {
  // Reused at several depths and beside other errors, to show that the search covers wrapped and
  // joined errors alike.
  const base::Error net = testing::ConnectRefused();
  struct Case {
    std::string name;
    base::Error err;
    bool interrupted;
  };
  // Some rows hold both an answer and a network error, such as the refused identity over net; the
  // answer must win, so they expect false. A bare context deadline is false too, since it carries
  // no transport failure. The last row has the words of a break but no typed failure behind them.
  const std::vector<Case> cases = {
      {"failed connect", net, true},
      {"end of stream under a parse failure", testing::StreamCut(), true},
      {"session without exit status", testing::NoExitStatus(), true},
      {"network error deep in a chain", base::Wrap(base::Errorf("read repository control result: %w", net), "delete"),
       true},
      {"joined with another error", base::Join({base::Error::New("other"), net}), true},
      {"refused identity", testing::IdentityRefused(), false},
      {"refused identity over a network error", base::Errorf("%w: %w", ErrIdentityRefused(), net), false},
      {"host key mismatch", testing::HostKeyChanged(), false},
      {"authentication refused",
       sshconv::Failure(sshconv::AuthRefused{"publickey"}, "ssh: unable to authenticate", {net}), false},
      {"non-zero exit", testing::ExitedWithFailure(), false},
      {"oversized reply", control::v1::ErrResultTooLarge(), false},
      {"oversized ticket refused by the server",
       base::Errorf("%w: server refused the request", control::v1::ErrTicketTooLarge()), false},
      {"invalid reply", base::Error::New("parse repository control result: json: unexpected end of JSON input"), false},
      {"context ended without a transport verdict", base::ErrDeadlineExceeded(), false},
      {"text that only looks like a break", base::Error::New("connect repository control: EOF"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interruptedControlTransport(c.err), c.interrupted) << c.name << ": " << c.err.Message();
  }
}

}  // namespace
}  // namespace tavrel::controlclient
