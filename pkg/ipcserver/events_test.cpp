#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/context.hpp"
#include "pkg/ipcserver/socket_server.hpp"
#include "pkg/ipcserver/test_support.hpp"

namespace tavrel::ipcserver {
namespace {

using namespace testsupport;
using ::tavrel::testing::IsOk;
namespace fs = std::filesystem;

struct EventsTest : ::testing::Test {
  tavrel::testing::TempDir tmp;
  fs::path sock = tmp / "e.sock";
  base::Context ctx = base::Context::Background();
  SocketServer server{EchoOptions(sock)};
  void SetUp() override { ASSERT_THAT(server.Start(ctx), IsOk()); }

  void EmitN(int n, std::string_view type = "activity.changed", size_t payload_bytes = 0) {
    std::optional<base::json::Value> payload;
    if (payload_bytes > 0) payload = base::json::Value{{"pad", std::string(payload_bytes, 'p')}};
    for (int i = 0; i < n; ++i) server.Emit(cv1::NewEvent("", 0, std::string(type), "r1", payload));
  }
};

// Subscribes on a raw connection and reads the "ok" answer.
void SubscribeRaw(Raw& raw) {
  ASSERT_TRUE(raw.Send(RequestLine("events.subscribe", "sub")));
  auto line = raw.Line();
  ASSERT_TRUE(line.has_value());
  auto r = cv1::DecodeResponse(*line);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->request_id, "sub");
  EXPECT_EQ(r->result, R"({"streaming":true})");
}

TEST_F(EventsTest, SubscribersSeeConsecutiveSequencesAfterEarlierEvents) {
  EmitN(3);  // nobody listens, the numbers are used anyway
  auto sub = ClientOf(sock).Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  server.Emit(cv1::NewEvent("", 0, "repo.state_changed", "r1", base::json::Value{{"new_state", "active"}}));
  server.Emit(cv1::NewEvent("", 0, "projection.changed", ""));
  auto a = sub->Next();
  auto b = sub->Next();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->sequence, 4);
  EXPECT_EQ(a->event_id, "0000000000000004");
  EXPECT_EQ(a->protocol, cv1::kProtocol);
  EXPECT_EQ(a->payload, R"({"new_state":"active"})");
  EXPECT_EQ(b->sequence, 5);
  EXPECT_EQ(b->event_id, "0000000000000005");
  EXPECT_EQ(b->repo_id, "");
  EXPECT_EQ(server.LastSequence(), 5);
}

TEST_F(EventsTest, EmitNeverWaitsForASubscriberThatDoesNotRead) {
  Raw slow(sock);
  SubscribeRaw(slow);
  // Far more than the socket buffers and the queue of 64 can hold.
  constexpr int kEvents = 3000;
  // Nobody reads until every event is emitted, so an emitter that waited for
  // room would never return: the bound only has to tell "returned" from
  // "hung", and stays far above what a loaded, sanitized build needs.
  auto start = std::chrono::steady_clock::now();
  EmitN(kEvents, "activity.changed", 2048);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // Reading again, the subscriber finds its connection alive and a gap.
  std::vector<int64_t> seen;
  while (auto line = slow.Line(std::chrono::milliseconds(500))) {
    auto ev = cv1::DecodeEvent(*line);
    ASSERT_THAT(ev, IsOk());
    seen.push_back(ev->sequence);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), static_cast<size_t>(kEvents));
  // The connection is alive: the next event arrives, after the gap left by
  // those dropped while the queue was full.
  EmitN(1);
  auto after = slow.Line();
  ASSERT_TRUE(after.has_value());
  auto last = cv1::DecodeEvent(*after);
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->sequence, kEvents + 1);
  seen.push_back(last->sequence);
  bool gap = false;
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i], seen[i - 1]);
    if (seen[i] != seen[i - 1] + 1) gap = true;
  }
  EXPECT_TRUE(gap);
}

TEST_F(EventsTest, LinesFromASubscriberAreIgnored) {
  Raw raw(sock);
  SubscribeRaw(raw);
  ASSERT_TRUE(raw.Send(RequestLine("repo.status", "ignored") + "garbage\n"));
  EmitN(1);
  auto line = raw.Line();
  ASSERT_TRUE(line.has_value());
  auto ev = cv1::DecodeEvent(*line);
  ASSERT_THAT(ev, IsOk());
  EXPECT_EQ(ev->type, "activity.changed");
  EXPECT_EQ(ev->sequence, 1);
}

TEST_F(EventsTest, SubscribeWorksDuringADrainAndAClosedSubscriberIsDropped) {
  auto resume = server.QuiesceRequests(ctx);
  ASSERT_THAT(resume, IsOk());
  {
    Raw gone(sock);
    SubscribeRaw(gone);
  }
  auto sub = ClientOf(sock).Subscribe(ctx);
  ASSERT_THAT(sub, IsOk());
  // The closed subscriber must not hold anything up.
  EmitN(200);
  for (int64_t want = 1; want <= 64; ++want) {
    auto ev = sub->Next();
    ASSERT_THAT(ev, IsOk());
    ASSERT_EQ(ev->sequence, want);
  }
  (*resume)();
}

}  // namespace
}  // namespace tavrel::ipcserver
