// service.hpp: the remaining daemon service ports over the contract: the
// forced removal of a server, announcements with their drafts, the global
// and per-folder pauses, notice acknowledgement, reservations and the
// rename of names other systems cannot hold.
#pragma once

#include <chrono>
#include <string>

#include "internal/gui/actions/sharing_ports.hpp"
#include "internal/gui/adapters/clients.hpp"

namespace tavrel::adapters {

// Offered by a client that may remove a server without its confirmation.
class ServerForceDropClient {
 public:
  virtual ~ServerForceDropClient() = default;
  virtual Answer<cv1::ServerForceDropResult> ServerForceDrop(const base::Context& ctx,
                                                             const cv1::ServerForceDropPayload& payload) const = 0;
};

class ShoutClient {
 public:
  virtual ~ShoutClient() = default;
  virtual base::Result<actions::ShoutDraft> BeginShoutDraft(const base::Context& ctx,
                                                            const std::string& repo_id) const = 0;
  virtual Answer<cv1::RepoPublishResult> RepoPublish(const base::Context& ctx, const std::string& repo_id,
                                                     const std::string& comment) const = 0;
  virtual base::Status SyncPause(const base::Context& ctx, bool paused) const = 0;
  virtual base::Status NoticeAck(const base::Context& ctx, const std::string& notice_id) const = 0;
};

// Offered beside ShoutClient by a client that can pause one folder.
class RepoPauseClient {
 public:
  virtual ~RepoPauseClient() = default;
  virtual base::Status RepoPause(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                 bool paused) const = 0;
};

class ReservationClient {
 public:
  virtual ~ReservationClient() = default;
  virtual Answer<cv1::RepoReservationListResult> RepoReservationList(
      const base::Context& ctx, const cv1::RepoReservationListPayload& payload) const = 0;
  virtual base::Status RepoReservationRelease(const base::Context& ctx,
                                              const cv1::RepoReservationReleasePayload& payload) const = 0;
};

class UnportableRenameClient {
 public:
  virtual ~UnportableRenameClient() = default;
  virtual base::Status RepoRenameUnportable(const base::Context& ctx,
                                            const cv1::RepoRenameUnportablePayload& payload) const = 0;
};

// Every service client over one contract client, which opens a connection
// per request; it is also the contract client of the older ports, so that
// the detach client offers the forced removal.
class ServiceClient : public ContractClient,
                      public ServerForceDropClient,
                      public ShoutClient,
                      public RepoPauseClient,
                      public ReservationClient,
                      public UnportableRenameClient {
 public:
  explicit ServiceClient(const ipcclient::Client& client) : ContractClient(client), client_(client) {}
  Answer<cv1::ServerForceDropResult> ServerForceDrop(const base::Context& ctx,
                                                     const cv1::ServerForceDropPayload& payload) const override;
  base::Result<actions::ShoutDraft> BeginShoutDraft(const base::Context& ctx,
                                                    const std::string& repo_id) const override;
  Answer<cv1::RepoPublishResult> RepoPublish(const base::Context& ctx, const std::string& repo_id,
                                             const std::string& comment) const override;
  base::Status SyncPause(const base::Context& ctx, bool paused) const override;
  base::Status NoticeAck(const base::Context& ctx, const std::string& notice_id) const override;
  base::Status RepoPause(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                         bool paused) const override;
  Answer<cv1::RepoReservationListResult> RepoReservationList(
      const base::Context& ctx, const cv1::RepoReservationListPayload& payload) const override;
  base::Status RepoReservationRelease(const base::Context& ctx,
                                      const cv1::RepoReservationReleasePayload& payload) const override;
  base::Status RepoRenameUnportable(const base::Context& ctx,
                                    const cv1::RepoRenameUnportablePayload& payload) const override;

 private:
  ipcclient::Client client_;
};

// The forced removal of a server; the client is tested on each call for
// ServerForceDropClient.
class ServerForceDropAdapter : public actions::ServerForceDropper {
 public:
  explicit ServerForceDropAdapter(const ServerDetachClient& client) : client_(&client) {}
  base::Status ForceDropServer(const base::Context& ctx, const std::string& server_id) override;

 private:
  const ServerDetachClient* client_;
};

// A publication's longest wait for the daemon.
inline constexpr auto kPublishLimit = std::chrono::minutes(31);

class ShoutAdapter : public actions::ShoutPublisher,
                     public actions::SyncPauser,
                     public actions::RepoPauser,
                     public actions::NoticeAcker {
 public:
  // client may be null: every call then fails (the pause says nothing).
  explicit ShoutAdapter(const ShoutClient* client) : client_(client) {}
  base::Result<actions::ShoutDraft> BeginDraft(const base::Context& ctx, const std::string& repo_id) override;
  base::Result<int64_t> Publish(const base::Context& ctx, const std::string& repo_id,
                                const std::string& comment) override;
  base::Status SyncPause(const base::Context& ctx, bool paused) override;
  base::Status RepoPause(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                         bool paused) override;
  base::Status AckNotice(const base::Context& ctx, const std::string& notice_id) override;

 private:
  const ShoutClient* client_;
};

class ReservationAdapter : public actions::ReservationManager {
 public:
  explicit ReservationAdapter(const ReservationClient& client) : client_(&client) {}
  base::Result<std::vector<actions::Reservation>> ListReservations(const base::Context& ctx,
                                                                   const std::string& server_id) override;
  base::Status ReleaseReservation(const base::Context& ctx, const actions::ReservationReleaseRequest& request) override;

 private:
  const ReservationClient* client_;
};

class UnportableRenameAdapter : public actions::UnportableRenamer {
 public:
  // client may be null: every rename then fails.
  explicit UnportableRenameAdapter(const UnportableRenameClient* client) : client_(client) {}
  base::Status RenameUnportable(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                const std::string& path, const std::string& new_name) override;

 private:
  const UnportableRenameClient* client_;
};

}  // namespace tavrel::adapters
