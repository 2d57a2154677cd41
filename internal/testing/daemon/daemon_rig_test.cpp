#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/testing/daemon/end_to_end.hpp"

namespace tavrel::testing::daemon {
namespace {

// The cases of a suite share one enrolled daemon, as a desktop test binary
// does: the second case meets the daemon and the enrolment of the first.
class OneEnrolmentForTheSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = std::make_unique<DaemonRig>();
    rig_->Begin();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    rig_->StartDaemon();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    rig_->Enrol();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    client_id_ = rig_->ClientID();
  }
  static void TearDownTestSuite() {
    rig_->End();
    rig_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(rig_->Running()) << rig_->Logs();
    ASSERT_TRUE(rig_->Answers()) << rig_->last() << "\n" << rig_->Logs();
  }

  static inline std::unique_ptr<DaemonRig> rig_;
  static inline std::string client_id_;
};

// Either case may run first, or alone: each checks that it works on the
// suite's one enrolment rather than one of its own.
TEST_F(OneEnrolmentForTheSuite, ACaseCallsTheSuitesEnrolledDaemon) {
  EXPECT_TRUE(rig_->HasClientView()) << rig_->last();
  EXPECT_FALSE(client_id_.empty());
  EXPECT_EQ(rig_->ClientID(), client_id_);
}

TEST_F(OneEnrolmentForTheSuite, AnotherCaseFindsTheSameEnrolmentAtTheServer) {
  EXPECT_EQ(rig_->server_.OneTimeCodes().size(), 1u);
  EXPECT_EQ(rig_->ClientID(), client_id_);
  EXPECT_TRUE(rig_->HasClientView()) << rig_->last();
}

}  // namespace
}  // namespace tavrel::testing::daemon
