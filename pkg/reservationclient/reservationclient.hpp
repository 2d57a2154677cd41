// reservationclient.hpp: the transport of the reservation protocol to one server.
//
// Every call dials a fresh SSH connection as "_tavrel-client", runs
// "tavrel reservation-v1" once, writes one JSON request and a line feed,
// reads the answer to its end under a cap and closes everything; nothing is
// pooled. Around that one exchange sit the typed calls of the state lane and
// the recognition of older servers by their refusal texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.hpp"
#include "pkg/base/duration.hpp"
#include "pkg/base/error.hpp"
#include "pkg/publicstate/publicstate.hpp"
#include "pkg/reservation/v1/reservation.hpp"

namespace tavrel::reservationclient {

namespace v1 = reservation::v1;

// The largest single result, and the most standard-error text kept from one
// call.
inline constexpr size_t MaxResponseBytes = 8 * 1024 * 1024;

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// "server does not support reservation batches". Compared by identity.
const base::Error& ErrBatchUnsupported();
// "legacy reservation batch item exceeds limit". Compared by identity.
const base::Error& ErrBatchItemTooLarge();
// "server does not support differential public link state". Compared by
// identity.
const base::Error& ErrPublicLinksUnsupported();

// What a caller fills from the server's client profile.
struct Config {
  // Host name or address, optionally bracketed and with a port; the port
  // written here is ignored.
  std::string Address;
  // Absolute path of the installation's private key (unencrypted Ed25519).
  std::string IdentityFile;
  // Absolute path of the server's pinned known-hosts file.
  std::string KnownHosts;
  // SSH port, 1 to 65535.
  int64_t Port = 0;
  // Dial time-out and overall deadline of one call; zero or less: 30 s.
  base::Duration Timeout{};
};

// Immutable once built; any number of tasks may call it at once, and calls
// share no connection.
class Client {
 public:
  // Validates the configuration, reads the identity (its bytes are wiped on
  // every path) and loads the pinned host keys; no network traffic. Errors,
  // first match: "reservation client identity and known_hosts must be
  // absolute", "reservation client SSH port is invalid", "reservation
  // client server address is invalid", "read reservation identity: %w",
  // "reservation identity must be Ed25519", "load reservation host pin: %w".
  [[nodiscard]] static base::Result<Client> New(const Config& config);

  // The single results, each checked by ParseResult and against the
  // request: schema "tavrel.reservation/v1", "/v2" and "/v3" for the given
  // repository; FetchAutolockStorage asks v3 with include_storage_write and
  // FetchServerState the server-wide v2 record with include_storage_capacity.
  // Those two ask once more without their flag when the server's refusal
  // names the flag as an unknown member ("json: unknown field
  // \"include_storage_write\"" or "...\"include_storage_capacity\"") and
  // return that outcome. Errors beyond the exchange's: the request's
  // validation error, "parse reservation worker result: %w", "reservation
  // worker result does not match request".
  [[nodiscard]] base::Result<v1::Result> Fetch(const base::Context& ctx, std::string_view repo_id) const;
  [[nodiscard]] base::Result<v1::Result> FetchState(const base::Context& ctx, std::string_view repo_id) const;
  [[nodiscard]] base::Result<v1::Result> FetchAutolock(const base::Context& ctx, std::string_view repo_id) const;
  [[nodiscard]] base::Result<v1::Result> FetchAutolockStorage(const base::Context& ctx, std::string_view repo_id) const;
  [[nodiscard]] base::Result<v1::Result> FetchServerState(const base::Context& ctx) const;

  // One page of a batch (or one chunk of an entry in v2), parsed with
  // ParseBatchResponse. Errors: the request's validation error, "reservation
  // batch request exceeds limit" (over v1::BatchMaxRequestBytes encoded,
  // before dialling), the exchange's with a v1::BatchMaxResponseBytes limit,
  // and while the context is live: ErrBatchItemTooLarge wrapped together
  // with the failure ("%w: %w") when a v1 batch's server exits 70 on one
  // oversized item, ErrBatchUnsupported alone when the server knows no
  // batches ("reservation request schema mismatch", "json: unknown field
  // \"scope\"").
  [[nodiscard]] base::Result<v1::BatchResponse> FetchBatch(const base::Context& ctx,
                                                           const v1::BatchRequest& request) const;
  // FetchBatch for "tavrel.reservation-batch/v2" only, the chunk fetcher of
  // the batch reader; any other schema fails with "paged reservation schema
  // required" before anything is sent.
  [[nodiscard]] base::Result<v1::BatchResponse> FetchPagedBatch(const base::Context& ctx,
                                                                const v1::BatchRequest& request) const;

  // The differential public-links state: the answer to request, checked
  // by publicstate::ParseResponse. Errors: "invalid public link state
  // request" and "public link request exceeds limit" (over
  // v1::BatchMaxRequestBytes encoded) before dialling, the exchange's with a
  // publicstate::kMaxResponseBytes limit, and ErrPublicLinksUnsupported
  // alone when the server knows no such request ("reservation request
  // schema mismatch", "json: unknown field \"known\"").
  [[nodiscard]] base::Result<publicstate::Response> FetchPublicLinks(const base::Context& ctx,
                                                                     const publicstate::Request& request) const;

  // "host:port", or "[host]:port" for an IPv6 literal.
  const std::string& address() const;
  base::Duration timeout() const;

 private:
  friend class ClientTestPeer;
  struct State;
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  // One exchange: the request and a line feed in, at most limit bytes of
  // standard output back. Errors: "connect reservation worker: %w",
  // "reservation worker SSH handshake: %w", the session's own error, "start
  // reservation worker: %w", "reservation worker result exceeds limit",
  // "read reservation worker result: %w" (the output could not be read to
  // its end), "reservation worker failed: %w: %s" (the exit report, with
  // RemoteExit reachable, and the kept standard error).
  [[nodiscard]] base::Result<std::string> exchange(const base::Context& ctx, std::string_view request,
                                                   size_t limit) const;

  struct Flags {
    bool storage_write = false;
    bool storage_capacity = false;
  };
  [[nodiscard]] base::Result<v1::Result> fetch(const base::Context& ctx, std::string_view schema,
                                               std::string_view repo_id, Flags flags) const;

  // What a failed batch exchange means, once the context has been looked at.
  [[nodiscard]] static base::Error batchFailure(const base::Context& ctx, std::string_view schema,
                                                const base::Error& failure);

  std::shared_ptr<const State> state_;
  // The account the server serves this installation under; tests against
  // a stock sshd log in as the user running them.
  std::string account_ = "_tavrel-client";
};

}  // namespace tavrel::reservationclient
