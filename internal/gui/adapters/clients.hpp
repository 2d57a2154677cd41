// clients.hpp: the contract operations each adapter needs, one narrow
// interface per adapter, and ContractClient, which serves all of them over
// the daemon's contract client. An operation answered with no record
// (absent, empty or null) comes back as nullopt, so that an adapter can
// tell a missing answer from an empty one.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/records.hpp"
#include "pkg/ipcclient/client.hpp"

namespace tavrel::adapters {

namespace cv1 = contract::v1;

// Two levels to test, in this order: a failed Result carries an error, a successful one may still
// hold nullopt. Callers check !answer first, then !*answer, and only then read **answer. For
// example, a reply of "{}" is a success holding nullopt, while a reply that does not decode is a
// failure.
template <typename T>
using Answer = base::Result<std::optional<T>>;

// The interfaces are abstract and their operations const, so an adapter can work through a pointer
// to const and accept any implementation, not only ContractClient.
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  virtual Answer<cv1::UpdatePlanResult> UpdatePlan(const base::Context& ctx) const = 0;
  virtual Answer<cv1::UpdateApplyResult> UpdateApply(const base::Context& ctx) const = 0;
};

// Both operations return the same record type, so a caller handling the answer must remember which
// of the two it asked for.
class SystemLifecycleClient {
 public:
  virtual ~SystemLifecycleClient() = default;
  virtual Answer<cv1::SystemLifecycleResult> SystemRestart(const base::Context& ctx) const = 0;
  virtual Answer<cv1::SystemLifecycleResult> SystemShutdown(const base::Context& ctx) const = 0;
};

class ServerDetachClient {
 public:
  virtual ~ServerDetachClient() = default;
  virtual Answer<cv1::ServerDetachResult> ServerDetach(const base::Context& ctx,
                                                       const cv1::ServerDetachPayload& payload) const = 0;
};

class SessionTimeoutClient {
 public:
  virtual ~SessionTimeoutClient() = default;
  virtual Answer<cv1::ServerSetSessionTimeoutResult> ServerSetSessionTimeout(
      const base::Context& ctx, const cv1::ServerSetSessionTimeoutPayload& payload) const = 0;
};

// The result is a plain Status: no record reaches the caller, so here a missing answer cannot be
// told from a present one.
class RecoveryDismissClient {
 public:
  virtual ~RecoveryDismissClient() = default;
  virtual base::Status RepoRecoveryDismiss(const base::Context& ctx,
                                           const cv1::RepoRecoveryDismissPayload& payload) const = 0;
};

class RealmAliasClient {
 public:
  virtual ~RealmAliasClient() = default;
  virtual Answer<cv1::RealmAliasClaimResult> RealmAliasClaim(const base::Context& ctx,
                                                             const cv1::RealmAliasClaimPayload& payload) const = 0;
};

// Accept and dismiss take the same payload type, so the choice between them lies in which method
// is called. All three operations answer with the same record type, which lets one handler read
// any of them.
class LockReleaseClient {
 public:
  virtual ~LockReleaseClient() = default;
  virtual Answer<cv1::LockReleaseRequest> LockReleaseRequest(const base::Context& ctx,
                                                             const cv1::LockReleaseRequestPayload& payload) const = 0;
  virtual Answer<cv1::LockReleaseRequest> LockReleaseAccept(const base::Context& ctx,
                                                            const cv1::LockReleaseDecisionPayload& payload) const = 0;
  virtual Answer<cv1::LockReleaseRequest> LockReleaseDismiss(const base::Context& ctx,
                                                             const cv1::LockReleaseDecisionPayload& payload) const = 0;
};

class LifecycleRepairClient {
 public:
  virtual ~LifecycleRepairClient() = default;
  virtual Answer<cv1::RepoLifecycleResult> RepoLifecycleRepair(
      const base::Context& ctx, const cv1::RepoLifecycleRepairPayload& payload) const = 0;
};

class PublicShareClient {
 public:
  virtual ~PublicShareClient() = default;
  virtual Answer<cv1::PublicShareResult> PublicShareCreate(const base::Context& ctx,
                                                           const cv1::PublicShareCreatePayload& payload) const = 0;
};

// The command's answer as its record; no record when the daemon answered
// none (the contract client reads an absent or null result as "{}").
template <typename R>
Answer<R> CallForAnswer(const ipcclient::Client& client, const base::Context& ctx, std::string_view command,
                        std::string_view repo_id, const cv1::RawJSON& payload) {
  // The call's own error goes back unwrapped, so a caller sees the daemon's refusal as the client
  // reported it. Only decoding errors, further down, get a prefix.
  base::Result<cv1::RawJSON> raw = client.Call(ctx, command, repo_id, payload);
  if (!raw) return base::Fail(raw.error());
  // This is an exact text comparison and has to come before decoding, because past this point a
  // record is returned whenever decoding succeeds, even if it has nothing in it. The test also
  // means a record type whose valid answer is literally "{}" cannot be used here: it would be
  // reported as missing.
  if (*raw == "{}") return std::optional<R>();
  // R must be default constructible, since the decoder fills an existing object in place. On
  // failure this partly filled object is discarded and never reaches the caller.
  R record;
  // The prefix names the command, so a bad answer to "update.plan" reads "decode update.plan
  // result" together with the decoder's own error. The view is copied into a string because it
  // cannot be concatenated to a literal directly.
  if (base::Status st = cv1::UnmarshalInto(*raw, record); !st) {
    return base::Fail(base::Wrap(st.error(), "decode " + std::string(command) + " result"));
  }
  return std::optional<R>(std::move(record));
}

// Every narrow client over one contract client, which opens a connection
// per request; copies share nothing else.
class ContractClient : public UpdateClient,
                       public SystemLifecycleClient,
                       public ServerDetachClient,
                       public SessionTimeoutClient,
                       public RecoveryDismissClient,
                       public RealmAliasClient,
                       public LockReleaseClient,
                       public PublicShareClient,
                       public LifecycleRepairClient {
 public:
  // The client is taken by value and moved in, so the caller may pass a temporary or keep a copy
  // of its own.
  explicit ContractClient(ipcclient::Client client) : client_(std::move(client)) {}
  Answer<cv1::UpdatePlanResult> UpdatePlan(const base::Context& ctx) const override;
  Answer<cv1::UpdateApplyResult> UpdateApply(const base::Context& ctx) const override;
  Answer<cv1::SystemLifecycleResult> SystemRestart(const base::Context& ctx) const override;
  Answer<cv1::SystemLifecycleResult> SystemShutdown(const base::Context& ctx) const override;
  Answer<cv1::ServerDetachResult> ServerDetach(const base::Context& ctx,
                                               const cv1::ServerDetachPayload& payload) const override;
  Answer<cv1::ServerSetSessionTimeoutResult> ServerSetSessionTimeout(
      const base::Context& ctx, const cv1::ServerSetSessionTimeoutPayload& payload) const override;
  // The one operation here that yields a Status; the others return an Answer and may succeed
  // without a record.
  base::Status RepoRecoveryDismiss(const base::Context& ctx,
                                   const cv1::RepoRecoveryDismissPayload& payload) const override;
  Answer<cv1::RealmAliasClaimResult> RealmAliasClaim(const base::Context& ctx,
                                                     const cv1::RealmAliasClaimPayload& payload) const override;
  // Declaring this method hides any unqualified LockReleaseRequest type name within the class, so
  // the return types around it keep their cv1 qualifier.
  Answer<cv1::LockReleaseRequest> LockReleaseRequest(const base::Context& ctx,
                                                     const cv1::LockReleaseRequestPayload& payload) const override;
  Answer<cv1::LockReleaseRequest> LockReleaseAccept(const base::Context& ctx,
                                                    const cv1::LockReleaseDecisionPayload& payload) const override;
  Answer<cv1::LockReleaseRequest> LockReleaseDismiss(const base::Context& ctx,
                                                     const cv1::LockReleaseDecisionPayload& payload) const override;
  Answer<cv1::PublicShareResult> PublicShareCreate(const base::Context& ctx,
                                                   const cv1::PublicShareCreatePayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> RepoLifecycleRepair(const base::Context& ctx,
                                                       const cv1::RepoLifecycleRepairPayload& payload) const override;

 private:
  // Held by value, so copying a ContractClient copies the client too and no lifetime has to be
  // kept in step with another object. It is used only from const methods.
  ipcclient::Client client_;
};

}  // namespace tavrel::adapters
