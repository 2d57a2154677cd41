// prepare_test.cpp: the lease on a copy just written, against a writer
// that still holds it a moment (as a child another thread is starting
// does) and one that does not let go, on a real file; the waits run on a
// fake clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/winlayer/cloudfiles/cloudfiles.hpp"
#include "internal/winlayer/file_identity.hpp"
#include "pkg/anchorrelease/detail.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/base/system_error.hpp"
#include "pkg/base/unique_fd.hpp"

namespace tavrel::anchorrelease {
namespace {

namespace fs = std::filesystem;
namespace cf = winlayer::cloudfiles;
using ::tavrel::testing::WriteFile;
using namespace std::chrono_literals;

// Only bounds a failure.
constexpr auto kSleepLimit = 30s;

class CopyLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(copy_, "retained bytes");
    auto st = winlayer::StatNoFollow(copy_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    written_ = *st;
    writer_.Reset(::open(copy_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer_.valid()) << std::strerror(errno);
  }

  // Runs the pin on its own thread, the fake clock's waits left to the
  // test.
  void StartPin() {
    pinning_ = std::thread([this] {
      pinned_ = detail::PinWrittenCopy(ctx_, platform_, copy_, written_, 14, "hex");
      done_ = true;
    });
  }

  // Until the pin sleeps on the clock (or has ended).
  bool Sleeping() {
    const auto end = std::chrono::steady_clock::now() + kSleepLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (done_) return false;
      if (clock_->PendingTimers() > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Moves the clock past each wait the pin sleeps in, until it has ended.
  void AdvanceUntilDone() {
    while (Sleeping()) clock_->Advance(1s);
    pinning_.join();
  }

  void TearDown() override {
    if (pinning_.joinable()) pinning_.join();
    if (pinned_ && pinned_->has_value()) {
      EXPECT_TRUE((*pinned_)->file.Close().has_value());
    }
  }

  testing::TempDir dir_;
  cf::Platform platform_{dir_ / "no-service.sock"};
  fs::path copy_ = dir_ / "data.bin";
  winlayer::FileStat written_;
  base::UniqueFd writer_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background(clock_);
  std::thread pinning_;
  std::atomic<bool> done_ = false;
  std::optional<base::Result<AnchorReleaseProvenFile>> pinned_;
};

TEST_F(CopyLeaseTest, AWriterThatLetsGoWhileThePinWaitsLeavesTheCopyPinned) {
  StartPin();
  ASSERT_TRUE(Sleeping()) << "the pin did not wait for the writer";
  writer_.Reset();
  AdvanceUntilDone();
  ASSERT_TRUE(pinned_->has_value()) << (*pinned_).error().Message();
  EXPECT_EQ((*pinned_)->Size, 14);
  EXPECT_TRUE((*pinned_)->file.Recheck().has_value());
}

TEST_F(CopyLeaseTest, AWriterThatStaysIsTheRefusalOnceTheWaitsAreOver) {
  StartPin();
  AdvanceUntilDone();
  ASSERT_FALSE(pinned_->has_value());
  EXPECT_EQ(base::ErrnoOf((*pinned_).error()), ETXTBSY) << (*pinned_).error().Message();
}

}  // namespace
}  // namespace tavrel::anchorrelease
