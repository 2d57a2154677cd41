// reservations.hpp: the reservation listings kept in the projection mirror.
//
// After each listing of a server's reservations the desktop program keeps the
// answer in the mirror; at start, before the daemon has answered (or when it
// cannot be reached), it reads back each known server's last listing, so the
// reservations of every enrolled server show with the time they were
// received.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/gui/projectionmirror/store.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/contract/v1/records.hpp"

namespace tavrel::projectionmirror {

// One server's mirrored listing as read at start.
struct MirroredListing {
  std::string ServerID;
  // The last listing received for the server; nullopt when its reservations
  // are unknown: no file, a file that fails a check, a payload that is not a
  // listing or names another server.
  std::optional<contract::v1::RepoReservationListResult> Listing;
  // When Listing was received; the zero time when it is unknown.
  base::WallTime ReceivedAt{};
};

// Reads the mirrored listing of each server, in the order given (the order
// of the client profiles).
std::vector<MirroredListing> LoadListings(Store& store, const std::vector<std::string>& server_ids);

// Keeps a server's listing, received at received_at, in the contract's JSON
// form. The caller may drop the result: a failed save leaves the previous
// listing in place.
[[nodiscard]] base::Status SaveListing(Store& store, const std::string& server_id, base::WallTime received_at,
                                       const contract::v1::RepoReservationListResult& listing);

}  // namespace tavrel::projectionmirror
