// reservation_batch.hpp: the batch reader of one refresh.
//
// One refresh reads a server's active repositories one after another; the
// reader serves those reads from pages of the batch protocol, so that a
// whole inventory costs a few exchanges. It prefers the paged and chunked
// form ("tavrel.reservation-batch/v2"), falls back to the unpaged one (v1)
// when the server refuses paging on the first page, reads a page singly
// when its unpaged batch holds an item too large to send, and offers the
// versions of the results the coordinator already holds so that unchanged
// ones are not sent again. A reader lives for one refresh and is used by
// that refresh's task only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "pkg/statelane/reservation_projection.hpp"

namespace tavrel::statelane {

// How long a server that refused batches (or paged batches) is read without
// them.
inline constexpr base::Duration kReservationLegacyWindow = std::chrono::minutes(5);

namespace detail {

// One read of the reader: the result or its failure, and when the result
// was asked for (the page's request time, or the single read's start).
struct reservationBatchRead {
  base::Result<resv1::Result> result;
  base::WallTime receivedAt{};
};

class reservationBatchReader {
 public:
  // The result of one repository of the view's inventory.
  reservationBatchRead fetch(const base::Context& ctx, const std::string& repo_id);
  // The request of the page behind req's cursor, its known versions
  // narrowed to that page's repositories.
  [[nodiscard]] base::Result<resv1::BatchRequest> pageRequest() const;

 private:
  friend class statelane::ReservationProjectionCoordinator;
  friend struct statelane::ReservationProjectionTestAccess;  // tests only

  reservationBatchReader() = default;

  // Sends the next page request and takes its answer in: a page, pending
  // entries, a page to read singly, or the sticky failure.
  void readPage(const base::Context& ctx);

  ReservationBatchFetcher* fetcher = nullptr;
  std::shared_ptr<ReservationFetcher> single;
  std::set<std::string> singlePage;
  clientprofile::Profile profile;
  clientview::View view;
  resv1::BatchRequest req;
  std::map<std::string, resv1::Result> cached;
  std::map<std::string, resv1::Result> page;
  base::WallTime started{};
  bool loaded = false;
  bool done = false;
  std::optional<base::Error> err;
  ReservationPagedBatchFetcher* paged = nullptr;
  std::map<std::string, resv1::BatchEntry> pending;
  std::map<std::string, base::Error> itemErrors;
  resv1::BatchResponse wirePage;
  resv1::BatchRequest wireRequest;
  std::function<void()> rejectPaged;
  // The coordinator's clock.
  std::function<base::WallTime()> clock;
};

}  // namespace detail
}  // namespace tavrel::statelane
