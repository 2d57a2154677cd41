/*
 * Drives CheckStorage through a table of latch files, cached records and profiles, then once with
 * a cancelled context. Each row builds its own temporary folder and lane, so no latch or record
 * carries over to the next. The inputs go in through the profile, a latch file on disk and the
 * test access to the lane's records; the outcome is read from the returned status and the fault
 * inside it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/reservationclient/server_state.hpp"
#include "pkg/statelane/reservation_projection.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"

namespace tavrel::statelane::detail {
namespace {
namespace lane_storage_test {

namespace fs = std::filesystem;
using namespace lanetest;
using ::tavrel::testing::IsOk;
using Access = ReservationProjectionTestAccess;

TEST(ReservationStorageGate, PublicationWaitsWhileTheHoldIsSetOrCannotBeTold) {
  struct Case {
    const char* name;
    bool profile;
    std::optional<std::string> latch;  // the latch file's content
    std::function<void(cachedReservationResult&)> record;
    // Both "latch set" and "no profile" expect an empty cause: a plain hold has no underlying
    // error to carry.
    std::string cause;  // "" when the fault carries none; "ok" when publication may go on
  };
  // The gate looks at the latch and at storageErr, not at the cached result, so a blocked
  // StorageWrite with no latch on disk must still let publication go on.
  auto blockedResult = [](cachedReservationResult& r) {
    r.result.StorageWrite = resv1::StorageWrite{.State = "blocked", .ValidForSeconds = 30};
  };
  // The third row differs from the valid record by its missing line feed, which shows that the
  // content must match in full and that a near miss holds publication instead of opening it.
  const std::vector<Case> cases = {
      {"no profile", false, std::nullopt, nullptr, ""},
      {"latch set", true, std::string(reservationclient::kStorageHoldRecord), nullptr, ""},
      {"latch without its line feed", true, "tavrel-storage-hold/v1", nullptr, "invalid storage hold record"},
      {"latch update failed", true, std::nullopt,
       [](cachedReservationResult& r) {
         // No latch file exists in this row, so the recorded update error alone has to close the
         // gate and come back as the cause.
         r.storageErr = base::Error::New("write storage hold: no space left on device");
       },
       "write storage hold: no space left on device"},
      {"clean, whatever the cached result says", true, std::nullopt, blockedResult, "ok"},
      {"clean, no record", true, std::nullopt, nullptr, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempDir tmp;
    reservationLaneRig rig;
    auto& lane = *rig.lane;
    clientprofile::Profile p = laneProfile();
    p.CachePath = (tmp / "cache" / "client-view.json").string();
    // Without this call the lane has no cache folder to look in, and CheckStorage fails before it
    // reads any latch.
    if (c.profile) lane.UpdateProfile(p);
    // A row without content leaves the file absent, which counts as not held.
    if (c.latch) {
      auto path = reservationclient::storageLatchPath(p.CachePath, "srv", "r1");
      ASSERT_THAT(path, IsOk());
      fs::create_directories(fs::path(*path).parent_path());
      tavrel::testing::WriteFile(*path, *c.latch);
    }
    if (c.record) {
      cachedReservationResult r = laneRecord("r1");
      c.record(r);
      Access::setRecord(lane, kR1, r);
    }

    base::Status st = lane.CheckStorage(rig.ctx(), kR1);
    if (c.cause == "ok") {
      EXPECT_THAT(st, IsOk());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // The gate's answer must be a catalogue fault, since the code, key and severity below are read
    // from its Spec.
    const errcat::Fault* fault = errcat::Find(st.error());
    ASSERT_NE(fault, nullptr) << st.error().Message();
    EXPECT_EQ(fault->Spec.Code.str(), "STORAGE-3001");
    EXPECT_EQ(fault->Spec.Key.str(), "commit.server_storage_held");
    EXPECT_EQ(fault->Spec.Severity.str(), "WARN");
    EXPECT_EQ(fault->Spec.Hint.str(), "NONE");
    EXPECT_FALSE(fault->Details.has_value());
    EXPECT_EQ(fault->Cause.has_value() ? fault->Cause->Message() : "", c.cause);
    // Another repository of the same server is not held by this one's latch.
    if (c.profile && c.latch) {
      // The latch path is built from server and repository, so kR2 has no file of its own. The
      // failed-update row has no latch and skips this check.
      EXPECT_THAT(lane.CheckStorage(rig.ctx(), kR2), IsOk());
    }
  }
}

// The profile is registered and no latch is written, so the gate would open; the failure can come
// from the context alone. It must stay a plain cancellation and not be wrapped as a storage hold.
TEST(ReservationStorageGate, AnEndedContextIsReturnedAsItIs) {
  reservationLaneRig rig;
  rig.lane->UpdateProfile(laneProfile());
  auto [ctx, cancel] = base::Context::WithCancel(rig.ctx());
  cancel();
  base::Status st = rig.lane->CheckStorage(ctx, kR1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(errcat::Find(st.error()), nullptr);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

}  // namespace lane_storage_test
}  // namespace
}  // namespace tavrel::statelane::detail
