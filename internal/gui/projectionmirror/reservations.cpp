// reservations.cpp: a listing into the mirror and back.
#include "internal/gui/projectionmirror/reservations.hpp"

#include "pkg/base/json.hpp"

namespace tavrel::projectionmirror {
namespace {

// Turns reservation listings into mirror entries and back, over a Store that knows the payload
// only as JSON text. Loading goes through decodeListing, where a payload that is no listing, or
// names another server, yields nullopt; saving marshals the listing and hands on the store's
// status.
std::optional<contract::v1::RepoReservationListResult> decodeListing(const Entry& entry) {
  base::json::DecodeOptions opts;
  opts.max_bytes = kMaxFileBytes;
  auto value = base::json::Decode(entry.Payload, opts);
  if (!value || !value->is_object()) return std::nullopt;
  contract::v1::RepoReservationListResult listing;
  if (!contract::v1::FromJSON(*value, listing)) return std::nullopt;
  // A payload of another server's answer must not show as this server's.
  if (listing.ServerID != entry.ServerID) return std::nullopt;
  return listing;
}

}  // namespace

std::vector<MirroredListing> LoadListings(Store& store, const std::vector<std::string>& server_ids) {
  std::vector<MirroredListing> out;
  out.reserve(server_ids.size());
  for (const std::string& id : server_ids) {
    MirroredListing m{.ServerID = id};
    // A failed Load and a missing file end alike here: the server keeps its place in the result,
    // with no listing and the zero time.
    if (auto entry = store.Load(id); entry && entry->has_value()) {
      m.Listing = decodeListing(**entry);
      if (m.Listing) m.ReceivedAt = (*entry)->ReceivedAt;
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Status SaveListing(Store& store, const std::string& server_id, base::WallTime received_at,
                         const contract::v1::RepoReservationListResult& listing) {
  return store.Save(server_id, received_at, contract::v1::Marshal(listing));
}

}  // namespace tavrel::projectionmirror
