/*
 * Checks which read fetchReservationProjection picks for fetchers that offer one, two or three
 * kinds of single read. The local fakes build on each other, and each override writes its own word
 * and the repository id into the inherited string, so what is left after the call names the read
 * taken.
 */
#include "cmd/tavrel/reservation_projection.hpp"

#include <gtest/gtest.h>

#include "internal/testing/result_matchers.hpp"

namespace tavrel::cmd {
namespace {

using ::tavrel::testing::IsOk;

TEST(ReservationFetch, ASingleReadAsksForTheRichestRecordTheReaderOffers) {
  struct plain : reservationFetcher {
    std::string asked;
    base::Result<resv1::Result> Fetch(const base::Context&, const std::string& id) override {
      asked = "fetch " + id;
      return resv1::Result{};
    }
  };
  // Still has Fetch from plain, so a wrong choice would show up as "fetch r".
  struct autolock : plain, reservationAutolockFetcher {
    base::Result<resv1::Result> FetchAutolock(const base::Context&, const std::string& id) override {
      asked = "autolock " + id;
      return resv1::Result{};
    }
  };
  struct storage : autolock, reservationAutolockStorageFetcher {
    base::Result<resv1::Result> FetchAutolockStorage(const base::Context&, const std::string& id) override {
      asked = "storage " + id;
      return resv1::Result{};
    }
  };
  const base::Context ctx = base::Context::Background();
  plain p;
  autolock a;
  storage s;
  EXPECT_THAT(fetchReservationProjection(ctx, p, "r"), IsOk());
  EXPECT_THAT(fetchReservationProjection(ctx, a, "r"), IsOk());
  EXPECT_THAT(fetchReservationProjection(ctx, s, "r"), IsOk());
  EXPECT_EQ(p.asked, "fetch r");
  EXPECT_EQ(a.asked, "autolock r");
  EXPECT_EQ(s.asked, "storage r");
}

}  // namespace
}  // namespace tavrel::cmd
