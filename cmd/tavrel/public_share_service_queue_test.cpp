// public_share_service_queue_test.cpp: the share service's request for a
// new listing on the supervisor loop's queue, as the daemon wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/testing/result_matchers.hpp"
#include "pkg/base/bounded_queue.hpp"
#include "pkg/ipcserver/fake_services.hpp"
#include "pkg/publicshares/refresh_service.hpp"
#include "pkg/statelane/server_monitor.hpp"

namespace tavrel::cmd {
namespace {

namespace cv1 = contract::v1;
using ::tavrel::testing::IsOk;
using publicshares::RefreshingPublicShareService;

// Stands in for the realm service: every creation succeeds without a
// receipt, so the share service asks for a new listing.
class acceptingDelegate final : public ipcserver::fakes::Shares {
 public:
  base::Result<cv1::PublicShareResult> CreatePublicShare(const base::Context&, const std::string&,
                                                         const cv1::PublicShareDeclaration&) override {
    return cv1::PublicShareResult{.ChannelID = "dddddddd-0000-4000-8000-000000000001", .State = "active"};
  }
};

// The request for a new listing waits on the queue with the mutation's own
// budget: a loop that takes nothing cannot hold the answer past it.
TEST(RefreshingPublicShareService, ARefreshRequestWaitsNoLongerThanTheCallersBudget) {
  using namespace std::chrono_literals;
  auto queue = std::make_shared<base::BoundedQueue<std::string>>(1);
  ASSERT_TRUE(queue->Send(base::Context::Background(), "already waiting"));
  bool sent = true;
  RefreshingPublicShareService service(
      std::make_shared<acceptingDelegate>(),
      [&](const base::Context& ctx, const std::string& s) { sent = queue->Send(ctx, s); }, nullptr);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(service.CreatePublicShare(ctx, "srv-1", {}), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(sent);
  cancel();
}

}  // namespace
}  // namespace tavrel::cmd
