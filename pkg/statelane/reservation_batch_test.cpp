// The batch reader of one refresh against a scripted server: paging, the
// versions it offers, chunked entries, the fallbacks to the unpaged form
// and to single reads, and its sticky failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/testing/result_matchers.hpp"
#include "internal/testing/temp_dir.hpp"
#include "pkg/base/clock.hpp"
#include "pkg/statelane/reservation_projection_test_support.hpp"

namespace tavrel::statelane::detail {
namespace {

using A = ReservationProjectionTestAccess;
using lanetest::kServer;
using lanetest::RepoN;
using ::tavrel::testing::FailsWith;
using ::tavrel::testing::IsOk;

// The view holds six repositories, which the scripted server splits into a page of four and a page
// of two; the exchange counts in the tests follow from that. Time moves only when a test advances
// the fake clock, so receive times and windows can be compared exactly.
class BatchReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coord_ = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    profile_ = lanetest::Profile(tmp_.path());
    server_ = std::make_shared<lanetest::scriptedServer>(view_, lanetest::Results(6));
  }
  void TearDown() override { coord_->Close(); }

  std::unique_ptr<reservationBatchReader> Reader() { return A::batchReader(*coord_, server_, profile_, view_); }
  // Reads every repository of the view in order; the failures' texts.
  std::vector<std::string> ReadAll(reservationBatchReader& r) {
    std::vector<std::string> out;
    for (int i = 1; i <= 6; ++i) {
      auto got = r.fetch(ctx_, RepoN(i));
      out.push_back(got.result ? "ok" : got.result.error().Message());
      if (got.result) {
        EXPECT_EQ(got.result->RepoID, RepoN(i));
      }
    }
    return out;
  }
  // Puts a finished result straight into the coordinator. The reader offers it only if the epoch
  // given here equals the server's profile epoch when the reader is built.
  void Cache(int n, uint64_t epoch, const resv1::Result& r) {
    A::setRecord(
        *coord_, {kServer, RepoN(n)},
        cachedReservationResult{.profileEpoch = epoch, .receivedAt = clock_->WallNow(), .result = r, .present = true});
  }

  ::tavrel::testing::TempDir tmp_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  // Built from clock_, so it has to be declared after it: members are initialized in declaration
  // order.
  base::Context ctx_ = base::Context::Background(clock_);
  std::shared_ptr<ReservationProjectionCoordinator> coord_;
  clientprofile::Profile profile_;
  clientview::View view_ = lanetest::View(6);
  std::shared_ptr<lanetest::scriptedServer> server_;
  const std::vector<std::string> allOk_ = std::vector<std::string>(6, "ok");
};

// Repositories 1 to 4 share the first page and its request time, while 5 causes the second
// exchange.
TEST_F(BatchReaderTest, PagesServeTheirRepositoriesWithThePageRequestTime) {
  auto r = Reader();
  ASSERT_NE(r, nullptr);
  const base::WallTime first = clock_->WallNow();
  auto one = r->fetch(ctx_, RepoN(1));
  ASSERT_THAT(one.result, IsOk());
  clock_->Advance(std::chrono::seconds(2));
  // Asked again in the same page: no new exchange, the page's time.
  auto again = r->fetch(ctx_, RepoN(1));
  ASSERT_THAT(again.result, IsOk());
  EXPECT_EQ(again.receivedAt, first);
  // The clock is two seconds on by now, yet repository 4 still reports the time its page was asked
  // for.
  EXPECT_EQ(r->fetch(ctx_, RepoN(4)).receivedAt, first);
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 1);
  auto five = r->fetch(ctx_, RepoN(5));
  ASSERT_THAT(five.result, IsOk());
  EXPECT_EQ(five.receivedAt, first + std::chrono::seconds(2));
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 2);
  const auto reqs = server_->batchRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Schema, resv1::kBatchSchemaV2);
  EXPECT_EQ(reqs[0].After, "");
  EXPECT_EQ(reqs[1].After, RepoN(4));
  // Beyond the last page.
  EXPECT_THAT(r->fetch(ctx_, "00000000-0000-4000-8000-999999999999").result,
              FailsWith("repository absent from authenticated state inventory"));
  // The second page was the last, so an unknown id is answered without a third exchange.
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 2);
}

// Fills the cache with results that differ in schema, state and epoch, then checks what the reader
// offers as a whole and what each page request carries.
TEST_F(BatchReaderTest, OnlyCurrentActiveV3ResultsAreOfferedAndOnlyForTheirPage) {
  Cache(1, 0, lanetest::Active(RepoN(1)));
  Cache(2, 0, lanetest::Active(RepoN(2)));
  resv1::Result v2 = lanetest::Active(RepoN(3));
  v2.Schema = std::string(resv1::kSchemaV2);
  v2.PathOwnership.reset();
  Cache(3, 0, v2);
  resv1::Result gone = lanetest::Active(RepoN(4));
  gone.RepositoryState = "deleted";
  Cache(4, 0, gone);
  Cache(5, 0, lanetest::Active(RepoN(5)));
  // Moves the profile epoch from 0 to 1, which puts the records stored so far out of use.
  // Repositories 6 and 1 are stored again under epoch 1 and count as current.
  A::bumpProfileEpoch(*coord_, kServer);
  Cache(6, 1, lanetest::Active(RepoN(6)));
  Cache(1, 1, lanetest::Active(RepoN(1)));
  // A record that only invalidation created offers nothing.
  A::setRecord(*coord_, {kServer, RepoN(2)}, cachedReservationResult{.invalidated = true, .profileEpoch = 1});
  server_->results[RepoN(1)].AsOf = lanetest::When("2026-03-01T10:05:00Z");  // only freshness moved on

  auto r = Reader();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(A::request(*r).Known.size(), 2u);  // 1 and 6
  // The cached result stands for repository 1, with the entry's freshness.
  auto one = r->fetch(ctx_, RepoN(1));
  ASSERT_THAT(one.result, IsOk());
  // The comparison is with the server's result, whose AsOf was changed above, so a cached copy
  // returned with its old freshness would fail here.
  EXPECT_EQ(resv1::Encode(*one.result), resv1::Encode(server_->results[RepoN(1)]));
  EXPECT_EQ(ReadAll(*r), allOk_);
  const auto reqs = server_->batchRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The reader holds two versions, but each request names just the one on its own page: 1 on the
  // first, 6 on the second.
  ASSERT_EQ(reqs[0].Known.size(), 1u);
  EXPECT_TRUE(reqs[0].Known.contains(RepoN(1)));
  ASSERT_EQ(reqs[1].Known.size(), 1u);
  EXPECT_TRUE(reqs[1].Known.contains(RepoN(6)));
}

// One refused paged exchange is followed by two unpaged ones, for repositories 1 to 4 and for 5
// and 6.
TEST_F(BatchReaderTest, APagedRefusalOnTheFirstPageFallsBackToUnpagedForFiveMinutes) {
  server_->pagedError = reservationclient::ErrBatchUnsupported();
  const base::WallTime start = clock_->WallNow();
  auto r = Reader();
  EXPECT_EQ(ReadAll(*r), allOk_);
  EXPECT_EQ(server_->calls("FetchPagedBatch"), 1);
  EXPECT_EQ(server_->calls("FetchBatch"), 2);
  EXPECT_EQ(server_->batchRequests().back().Schema, resv1::kBatchSchemaV1);
  // The clock has not moved during the reads, so the window ends exactly five minutes after start.
  EXPECT_EQ(A::pagedLegacyUntil(*coord_, kServer), start + std::chrono::minutes(5));
  EXPECT_FALSE(A::batchLegacyUntil(*coord_, kServer).has_value());

  clock_->Advance(std::chrono::minutes(4));
  auto within = Reader();
  EXPECT_FALSE(A::pagedMode(*within));
  EXPECT_EQ(A::request(*within).Schema, resv1::kBatchSchemaV1);
  // Four minutes and one more reach the end of the window exactly, and the end no longer belongs
  // to it, so the next reader is in paged mode again.
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(A::pagedMode(*Reader()));
}

// The reader remembers epoch 0 and the server is at 1 when the refusal arrives. The fallback still
// serves the six reads, but the refusal is not recorded against the new profile.
TEST_F(BatchReaderTest, ARefusalAfterAProfileChangeOpensNoWindow) {
  server_->pagedError = reservationclient::ErrBatchUnsupported();
  auto r = Reader();
  A::bumpProfileEpoch(*coord_, kServer);
  EXPECT_EQ(ReadAll(*r), allOk_);
  EXPECT_FALSE(A::pagedLegacyUntil(*coord_, kServer).has_value());
}

// Each case lists the outcome of six reads in order and the number of batch requests the server
// saw. The low counts show the stickiness: after a failure the remaining reads repeat its text
// without another exchange.
TEST_F(BatchReaderTest, FailuresOfThePagesAreStickyAndNeverOpenAWindow) {
  struct Case {
    std::string name;
    std::function<void(lanetest::scriptedServer&, reservationBatchReader&)> arrange;
    std::vector<std::string> reads;
    int exchanges;
  };
  const std::string lostPaging = "reservation batch support lost during pagination";
  const std::string unsupported = "server does not support reservation batches";
  const std::string cursor = "invalid reservation cursor";
  const std::vector<Case> cases = {
      {"support lost after the first page",
       [](lanetest::scriptedServer& s, reservationBatchReader&) {
         // The first request has no cursor and passes. The second carries one, which switches the
         // refusal on, so repositories 1 to 4 succeed and 5 and 6 report the lost paging.
         s.onBatch = [&s](const resv1::BatchRequest& req) {
           if (!req.After.empty()) s.pagedError = reservationclient::ErrBatchUnsupported();
         };
       },
       {"ok", "ok", "ok", "ok", lostPaging, lostPaging},
       2},
      {"exchange fails",
       [](lanetest::scriptedServer& s, reservationBatchReader&) {
         s.pagedError = base::Error::New("connect reservation worker: refused");
       },
       std::vector<std::string>(6, "connect reservation worker: refused"), 1},
      {"both forms refused",
       [](lanetest::scriptedServer& s, reservationBatchReader&) {
         s.pagedError = reservationclient::ErrBatchUnsupported();
         // The first page is tried paged and then unpaged, which makes two exchanges. No page was
         // ever taken in, so the server's own refusal text is kept rather than the one about
         // pagination.
         s.batchError = reservationclient::ErrBatchUnsupported();
       },
       std::vector<std::string>(6, unsupported), 2},
      {"page request cannot be built",
       [](lanetest::scriptedServer&, reservationBatchReader& r) {
         // This id is not in the view, so building the request fails and the server is never
         // asked.
         A::setAfter(r, "00000000-0000-4000-8000-000000000077");
       },
       std::vector<std::string>(6, cursor), 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A coordinator and a server of its own for each case, so a window opened by one case cannot
    // change the mode of the next.
    auto c = ReservationProjectionCoordinator::newReservationProjectionCoordinator(ctx_, nullptr);
    auto s = std::make_shared<lanetest::scriptedServer>(view_, lanetest::Results(6));
    auto r = A::batchReader(*c, s, profile_, view_);
    tc.arrange(*s, *r);
    std::vector<std::string> got;
    for (int i = 1; i <= 6; ++i) {
      auto read = r->fetch(ctx_, RepoN(i));
      got.push_back(read.result ? "ok" : read.result.error().Message());
    }
    EXPECT_EQ(got, tc.reads);
    EXPECT_EQ(static_cast<int>(s->batchRequests().size()), tc.exchanges);
    // When both forms are refused, the paged window does open, because the refusal came on the
    // first page; that case is left out of this check.
    if (tc.name != "both forms refused") {
      EXPECT_FALSE(A::pagedLegacyUntil(*c, kServer).has_value());
    }
    EXPECT_FALSE(A::batchLegacyUntil(*c, kServer).has_value());  // the refresh opens that one
    c->Close();
  }
}

// Repository 3 makes the first unpaged batch too large, so 1 to 4 are read singly, while 5 and 6
// arrive in the second batch.
TEST_F(BatchReaderTest, AnOversizedUnpagedPageIsReadSinglyOnceAndTheNextPageBatchedAgain) {
  server_->pagedError = reservationclient::ErrBatchUnsupported();
  server_->tooLarge = {RepoN(3)};
  auto r = Reader();
  EXPECT_EQ(ReadAll(*r), allOk_);
  EXPECT_EQ(server_->singles(), (std::vector<std::string>{RepoN(1), RepoN(2), RepoN(3), RepoN(4)}));
  EXPECT_EQ(server_->calls("FetchAutolockStorage"), 4);
  EXPECT_EQ(server_->calls("FetchBatch"), 2);
  EXPECT_EQ(server_->batchRequests().back().After, RepoN(4));
  // A repository of the single page asked again has no page to come from.
  EXPECT_THAT(r->fetch(ctx_, RepoN(2)).result, FailsWith("repository absent from authenticated state inventory"));
  EXPECT_EQ(server_->singles().size(), 4u);
}

// The first reader shows a chunked entry put together once and then served from the page. The
// second shows that a refused chunk leaves the other five repositories readable.
TEST_F(BatchReaderTest, ChunkedEntriesAreAssembledAndARefusedChunkFailsOnlyItsRepository) {
  // Repository 2 does not fit one chunk.
  server_->results[RepoN(2)].Reservations->front().Comment = std::string(resv1::BatchChunkBytes + 100, 'p');
  server_->chunkOver = 4096;
  {
    auto r = Reader();
    auto two = r->fetch(ctx_, RepoN(2));
    ASSERT_THAT(two.result, IsOk());
    EXPECT_EQ(two.result->Reservations->front().Comment.size(), static_cast<size_t>(resv1::BatchChunkBytes + 100));
    EXPECT_EQ(server_->calls("FetchPagedBatch/chunk"), 1);
    // Repository 2 is read again here, and the chunk count stays at one.
    EXPECT_EQ(ReadAll(*r), allOk_);
    EXPECT_EQ(server_->calls("FetchPagedBatch/chunk"), 1);
  }
  server_->chunkError = reservationclient::ErrBatchUnsupported();
  auto r = Reader();
  std::vector<std::string> expected = allOk_;
  expected[1] = "reservation batch support lost during chunk transfer";
  EXPECT_THAT(r->fetch(ctx_, RepoN(2)).result, FailsWith("reservation batch support lost during chunk transfer"));
  // The refused entry answers from its stored error. The count of two below is the first reader's
  // successful transfer plus this reader's one refusal.
  EXPECT_EQ(ReadAll(*r), expected);
  EXPECT_EQ(server_->calls("FetchPagedBatch/chunk"), 2);
  EXPECT_FALSE(A::pagedLegacyUntil(*coord_, kServer).has_value());
}

// Without a reader the refresh has to read singly. Two reasons are covered: a fetcher that lacks
// the batch interface, and a server whose batch window is open.
TEST_F(BatchReaderTest, NoReaderWithoutBatchesOrInsideTheBatchWindow) {
  EXPECT_EQ(A::batchReader(*coord_, std::make_shared<lanetest::singleReader>(server_), profile_, view_), nullptr);
  // The refresh's window.
  server_->pagedError = reservationclient::ErrBatchUnsupported();
  server_->batchError = reservationclient::ErrBatchUnsupported();
  A::setProfile(*coord_, profile_);
  A::setView(*coord_, kServer, view_);
  // The refresh gets its fetcher from this hook, so it meets the same scripted refusals as the
  // readers built directly.
  coord_->newClient = [this](const clientprofile::Profile&) -> base::Result<std::shared_ptr<ReservationFetcher>> {
    return std::shared_ptr<ReservationFetcher>(server_);
  };
  // The server refuses both forms, and the refresh, not the reader, turns that into the window
  // that makes the next Reader() null.
  coord_->refresh(ctx_, kServer);
  EXPECT_EQ(Reader(), nullptr);
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_NE(Reader(), nullptr);
}

// The end of a context is reported for that call alone and not kept as the sticky failure, so the
// same reader works again with a live context.
TEST_F(BatchReaderTest, AnEndedContextEndsEveryRead) {
  auto r = Reader();
  // Only the derived context is cancelled; ctx_ stays live for the last read.
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  auto got = r->fetch(ended, RepoN(1));
  EXPECT_FALSE(got.result.has_value());
  EXPECT_TRUE(server_->batchRequests().empty());
  EXPECT_THAT(r->fetch(ctx_, RepoN(1)).result, IsOk());
}

}  // namespace
}  // namespace tavrel::statelane::detail
