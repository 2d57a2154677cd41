// realm.hpp: the realm and sharing ports over the contract: branding,
// grants, visibility and editing policy, public shares, upload channels,
// the quarantine of received uploads and the upload shelf. Each adapter is
// a thin value over its narrow client; an answer is accepted only when it
// echoes what was asked, and a client's error comes back unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/gui/actions/sharing_ports.hpp"
#include "internal/gui/adapters/adapters.hpp"
#include "internal/gui/adapters/clients.hpp"
#include "internal/gui/adapters/lifecycle_clients.hpp"
#include "internal/gui/platform/ports.hpp"

namespace tavrel::adapters {

// Splits each realm or sharing request into two layers: abstract clients that speak in contract
// payloads, and adapters that implement the GUI's action ports on top of them. A call enters an
// adapter as plain ids and action types, goes out through its client as a cv1 payload, and the
// Answer returns as a base::Result or base::Status. SharingClient implements all the client
// interfaces over a single ipcclient::Client, so one object can stand behind every adapter that
// takes a client. Those adapters keep a plain pointer without ownership, so the client must be
// built before them and outlive them. The consent adapter stands apart: it asks a prompter, whose
// ownership it shares.
class RealmBrandingClient {
 public:
  // Virtual so that an implementation deleted through this interface runs its own destructor; the
  // other client interfaces follow the same pattern.
  virtual ~RealmBrandingClient() = default;
  virtual Answer<cv1::RealmPublicBrandingResult> RealmPublicBranding(
      const base::Context& ctx, const cv1::RealmPublicBrandingGetPayload& payload) const = 0;
  // Answers with the same result type as the read above, which lets RealmBrandingAdapter::accept
  // take the reply of either call.
  virtual Answer<cv1::RealmPublicBrandingResult> RealmSetPublicBranding(
      const base::Context& ctx, const cv1::RealmPublicBrandingSetPayload& payload) const = 0;
};

// The calls behind RealmGrantAdapter. They are const, like those of the other clients here,
// because adapters hold their client through a pointer to const; a non-const call added here could
// not be reached from the adapter.
class RealmGrantClient {
 public:
  virtual ~RealmGrantClient() = default;
  virtual Answer<cv1::RealmGrantRecipientsResult> RealmGrantRecipients(
      const base::Context& ctx, const cv1::RealmGrantRecipientsPayload& payload) const = 0;
  virtual Answer<cv1::RealmSetVisibilityResult> RealmSetVisibility(
      const base::Context& ctx, const cv1::RealmSetVisibilityPayload& payload) const = 0;
  // Granting and revoking have separate payload types but share RealmGrantResult, so the payload,
  // not the reply's type, tells the two apart.
  virtual Answer<cv1::RealmGrantResult> RepoGrantAccess(const base::Context& ctx,
                                                        const cv1::RepoGrantAccessPayload& payload) const = 0;
  virtual Answer<cv1::RealmGrantResult> RepoRevokeAccess(const base::Context& ctx,
                                                         const cv1::RepoRevokeAccessPayload& payload) const = 0;
  virtual Answer<cv1::RepoSetEditingPolicyResult> RepoSetEditingPolicy(
      const base::Context& ctx, const cv1::RepoSetEditingPolicyPayload& payload) const = 0;
};

// The calls behind PublicShareChannelAdapter. One list call serves both of the adapter's listings,
// and the three changes share PublicShareResult.
class PublicShareChannelClient {
 public:
  virtual ~PublicShareChannelClient() = default;
  virtual Answer<cv1::PublicShareListResult> PublicShareList(const base::Context& ctx,
                                                             const cv1::PublicShareListPayload& payload) const = 0;
  virtual Answer<cv1::PublicShareResult> PublicShareUpdate(const base::Context& ctx,
                                                           const cv1::PublicShareUpdatePayload& payload) const = 0;
  virtual Answer<cv1::PublicShareResult> PublicShareRevoke(const base::Context& ctx,
                                                           const cv1::PublicShareChannelPayload& payload) const = 0;
  // Takes and returns exactly the same types as PublicShareRevoke, so the compiler cannot catch
  // one being called in place of the other.
  virtual Answer<cv1::PublicShareResult> PublicShareDelete(const base::Context& ctx,
                                                           const cv1::PublicShareChannelPayload& payload) const = 0;
};

// The calls behind UploadChannelAdapter. Creating and updating have payload types of their own,
// while revoking and deleting share one, so those last two differ in name alone.
class UploadChannelClient {
 public:
  virtual ~UploadChannelClient() = default;
  virtual Answer<cv1::UploadChannelListResult> UploadChannelList(
      const base::Context& ctx, const cv1::UploadChannelListPayload& payload) const = 0;
  virtual Answer<cv1::UploadChannelResult> UploadChannelCreate(
      const base::Context& ctx, const cv1::UploadChannelCreatePayload& payload) const = 0;
  virtual Answer<cv1::UploadChannelResult> UploadChannelUpdate(
      const base::Context& ctx, const cv1::UploadChannelUpdatePayload& payload) const = 0;
  virtual Answer<cv1::UploadChannelResult> UploadChannelRevoke(
      const base::Context& ctx, const cv1::UploadChannelChannelPayload& payload) const = 0;
  virtual Answer<cv1::UploadChannelResult> UploadChannelDelete(
      const base::Context& ctx, const cv1::UploadChannelChannelPayload& payload) const = 0;
};

// The calls behind QuarantineAdapter. Hiding and fetching are addressed by the same item payload
// but have distinct result types, so mixing up their replies does not compile.
class QuarantineClient {
 public:
  virtual ~QuarantineClient() = default;
  virtual Answer<cv1::QuarantineListResult> QuarantineList(const base::Context& ctx,
                                                           const cv1::QuarantineListPayload& payload) const = 0;
  virtual Answer<cv1::QuarantineHideResult> QuarantineHide(const base::Context& ctx,
                                                           const cv1::QuarantineItemPayload& payload) const = 0;
  virtual Answer<cv1::QuarantineFetchResult> QuarantineFetch(const base::Context& ctx,
                                                             const cv1::QuarantineItemPayload& payload) const = 0;
};

// Covers listing alone. Fetching is a separate interface, so a client that can only list is still
// enough to construct a ShelfAdapter.
class ShelfClient {
 public:
  virtual ~ShelfClient() = default;
  virtual Answer<cv1::ShelfListResult> ShelfList(const base::Context& ctx,
                                                 const cv1::ShelfListPayload& payload) const = 0;
};

// Offered beside ShelfClient by a client that can fetch shelf files and
// report the fetch's operation.
class ShelfFetchClient {
 public:
  virtual ~ShelfFetchClient() = default;
  // Returns the same result type as RepoLifecycleStatus, so the first reply to a fetch and a later
  // status query about its operation can be read in the same way.
  virtual Answer<cv1::RepoLifecycleResult> ShelfFetch(const base::Context& ctx,
                                                      const cv1::ShelfFetchPayload& payload) const = 0;
};

// Removal takes two calls: the first begins an operation, the second confirms it. They are
// separate so that the caller can gather the confirmation's inputs in between.
class RealmRemovalClient {
 public:
  virtual ~RealmRemovalClient() = default;
  virtual Answer<cv1::RealmRemoveBeginResult> RealmRemoveBegin(const base::Context& ctx,
                                                               const cv1::RealmRemoveBeginPayload& payload) const = 0;
  virtual Answer<cv1::RealmRemoveConfirmResult> RealmRemoveConfirm(
      const base::Context& ctx, const cv1::RealmRemoveConfirmPayload& payload) const = 0;
};

// A single call with an interface of its own, so RecoveryDownloadAdapter depends on nothing else
// that SharingClient offers.
class RecoveryDownloadClient {
 public:
  virtual ~RecoveryDownloadClient() = default;
  virtual Answer<cv1::RecoveryDownloadResult> RecoveryDownload(const base::Context& ctx,
                                                               const cv1::RecoveryDownloadPayload& payload) const = 0;
};

// Every realm and sharing client over one contract client, which opens a
// connection per request.
class SharingClient : public RealmBrandingClient,
                      public RealmGrantClient,
                      public PublicShareChannelClient,
                      public UploadChannelClient,
                      public QuarantineClient,
                      public ShelfClient,
                      public ShelfFetchClient,
                      public LifecycleStatusClient,
                      public RealmRemovalClient,
                      public RecoveryDownloadClient {
 public:
  // Takes the client by value and moves it into place, so the caller chooses between handing over
  // its own and passing a copy. It is explicit so that a bare ipcclient::Client never turns
  // silently into a SharingClient.
  explicit SharingClient(ipcclient::Client client) : client_(std::move(client)) {}
  Answer<cv1::RealmPublicBrandingResult> RealmPublicBranding(
      const base::Context& ctx, const cv1::RealmPublicBrandingGetPayload& payload) const override;
  Answer<cv1::RealmPublicBrandingResult> RealmSetPublicBranding(
      const base::Context& ctx, const cv1::RealmPublicBrandingSetPayload& payload) const override;
  Answer<cv1::RealmGrantRecipientsResult> RealmGrantRecipients(
      const base::Context& ctx, const cv1::RealmGrantRecipientsPayload& payload) const override;
  Answer<cv1::RealmSetVisibilityResult> RealmSetVisibility(
      const base::Context& ctx, const cv1::RealmSetVisibilityPayload& payload) const override;
  Answer<cv1::RealmGrantResult> RepoGrantAccess(const base::Context& ctx,
                                                const cv1::RepoGrantAccessPayload& payload) const override;
  Answer<cv1::RealmGrantResult> RepoRevokeAccess(const base::Context& ctx,
                                                 const cv1::RepoRevokeAccessPayload& payload) const override;
  Answer<cv1::RepoSetEditingPolicyResult> RepoSetEditingPolicy(
      const base::Context& ctx, const cv1::RepoSetEditingPolicyPayload& payload) const override;
  Answer<cv1::PublicShareListResult> PublicShareList(const base::Context& ctx,
                                                     const cv1::PublicShareListPayload& payload) const override;
  Answer<cv1::PublicShareResult> PublicShareUpdate(const base::Context& ctx,
                                                   const cv1::PublicShareUpdatePayload& payload) const override;
  Answer<cv1::PublicShareResult> PublicShareRevoke(const base::Context& ctx,
                                                   const cv1::PublicShareChannelPayload& payload) const override;
  Answer<cv1::PublicShareResult> PublicShareDelete(const base::Context& ctx,
                                                   const cv1::PublicShareChannelPayload& payload) const override;
  Answer<cv1::UploadChannelListResult> UploadChannelList(const base::Context& ctx,
                                                         const cv1::UploadChannelListPayload& payload) const override;
  Answer<cv1::UploadChannelResult> UploadChannelCreate(const base::Context& ctx,
                                                       const cv1::UploadChannelCreatePayload& payload) const override;
  Answer<cv1::UploadChannelResult> UploadChannelUpdate(const base::Context& ctx,
                                                       const cv1::UploadChannelUpdatePayload& payload) const override;
  Answer<cv1::UploadChannelResult> UploadChannelRevoke(const base::Context& ctx,
                                                       const cv1::UploadChannelChannelPayload& payload) const override;
  Answer<cv1::UploadChannelResult> UploadChannelDelete(const base::Context& ctx,
                                                       const cv1::UploadChannelChannelPayload& payload) const override;
  Answer<cv1::QuarantineListResult> QuarantineList(const base::Context& ctx,
                                                   const cv1::QuarantineListPayload& payload) const override;
  Answer<cv1::QuarantineHideResult> QuarantineHide(const base::Context& ctx,
                                                   const cv1::QuarantineItemPayload& payload) const override;
  Answer<cv1::QuarantineFetchResult> QuarantineFetch(const base::Context& ctx,
                                                     const cv1::QuarantineItemPayload& payload) const override;
  Answer<cv1::ShelfListResult> ShelfList(const base::Context& ctx, const cv1::ShelfListPayload& payload) const override;
  Answer<cv1::RepoLifecycleResult> ShelfFetch(const base::Context& ctx,
                                              const cv1::ShelfFetchPayload& payload) const override;
  // Comes from LifecycleStatusClient, not from a client interface declared in this header. Having
  // it on the same object as ShelfFetch means the client that starts a fetch can also be asked
  // about the operation.
  Answer<cv1::RepoLifecycleResult> RepoLifecycleStatus(const base::Context& ctx,
                                                       const cv1::RepoLifecycleStatusPayload& payload) const override;
  Answer<cv1::RealmRemoveBeginResult> RealmRemoveBegin(const base::Context& ctx,
                                                       const cv1::RealmRemoveBeginPayload& payload) const override;
  Answer<cv1::RealmRemoveConfirmResult> RealmRemoveConfirm(
      const base::Context& ctx, const cv1::RealmRemoveConfirmPayload& payload) const override;
  Answer<cv1::RecoveryDownloadResult> RecoveryDownload(const base::Context& ctx,
                                                       const cv1::RecoveryDownloadPayload& payload) const override;

 private:
  // The only state, shared by all the calls above. Those methods are const, so they can use it
  // only through its const interface.
  ipcclient::Client client_;
};

// Told of every branding the daemon reports once it is normalised.
using BrandingChanged = std::function<void(const std::string& server_id, const realmbranding::Branding& branding)>;

// Reads and sets a realm's public branding and passes what the daemon reports on to a listener, so
// other parts of the GUI can follow it without asking again.
class RealmBrandingAdapter : public actions::RealmBrandingManager {
 public:
  // Stores the address of the client, so a temporary must not be passed: the pointer would dangle
  // as soon as the constructing expression ended. The callback is moved in and owned by the
  // adapter.
  RealmBrandingAdapter(const RealmBrandingClient& client, BrandingChanged changed)
      : client_(&client), changed_(std::move(changed)) {}
  base::Result<realmbranding::Branding> PublicBranding(const base::Context& ctx, const std::string& server_id) override;
  // Returns a branding and not a bare status, so the caller can go on with what the daemon
  // reported, which need not be spelled the way it was sent.
  base::Result<realmbranding::Branding> SetPublicBranding(const base::Context& ctx, const std::string& server_id,
                                                          const realmbranding::Branding& branding) override;

 private:
  // The common end of the read and the set. It receives the server id that was asked for beside
  // the answer, because the echo can only be checked against the request. A client error has to be
  // dealt with first, since there is then no branding to normalise or announce.
  base::Result<realmbranding::Branding> accept(const Answer<cv1::RealmPublicBrandingResult>& answer,
                                               const std::string& server_id) const;
  // A pointer and not a reference, which keeps the adapter assignable. It is set from a reference,
  // so it starts out non-null.
  const RealmBrandingClient* client_;
  // Held by value for the adapter's whole life, so whatever the callback captures by reference
  // must last as long as the adapter or any copy of it.
  BrandingChanged changed_;
};

// Keeps nothing between calls except the client pointer: recipients are not cached here, so a list
// obtained before a grant or a revocation does not reflect it and has to be requested again.
class RealmGrantAdapter : public actions::RealmGrantManager {
 public:
  explicit RealmGrantAdapter(const RealmGrantClient& client) : client_(&client) {}
  base::Result<std::vector<actions::RealmGrantRecipient>> ListRecipients(const base::Context& ctx,
                                                                         const std::string& server_id,
                                                                         const std::string& repo_id) override;
  // Takes no repo id, unlike the other methods of this class: the visibility is addressed by
  // server alone.
  base::Status SetVisibility(const base::Context& ctx, const std::string& server_id,
                             const std::string& visibility) override;
  // The last four arguments are all strings, so the compiler accepts them in any order; keep to
  // server, repo, recipient realm, access.
  base::Status Grant(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                     const std::string& recipient_realm_id, const std::string& access) override;
  // Names the grant by repo and recipient realm alone. No access level is passed, so a caller need
  // not know which level was granted.
  base::Status Revoke(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                      const std::string& recipient_realm_id) override;
  // False is a valid value here and not a failure. Check the result for an error before reading
  // the bool.
  base::Result<bool> SetEditingPolicy(const base::Context& ctx, const std::string& server_id,
                                      const std::string& repo_id, bool lock_required) override;

 private:
  const RealmGrantClient* client_;
};

// Both listings rest on the client's one list call; the three changes each have a client call of
// their own and report only a status, so a caller that wants the new state lists again.
class PublicShareChannelAdapter : public actions::PublicShareChannelManager {
 public:
  explicit PublicShareChannelAdapter(const PublicShareChannelClient& client) : client_(&client) {}
  // The fuller of the two listings: it returns the whole PublicShareList, where ListPublicShares
  // returns just a vector of summaries.
  base::Result<actions::PublicShareList> ListPublicSharesWithInvitations(const base::Context& ctx,
                                                                         const std::string& server_id,
                                                                         const std::string& repo_id) override;
  base::Result<std::vector<actions::PublicShareSummary>> ListPublicShares(const base::Context& ctx,
                                                                          const std::string& server_id,
                                                                          const std::string& repo_id) override;
  // The second string is the channel id, whereas in RevokePublicShare and DeletePublicShare it is
  // the repo id. Swapped ids still compile. No separate repo id is passed: the declaration is the
  // only other input.
  base::Status UpdatePublicShare(const base::Context& ctx, const std::string& server_id, const std::string& channel_id,
                                 const actions::PublicShareDeclaration& declaration) override;
  base::Status RevokePublicShare(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                 const std::string& channel_id) override;
  // Has the same parameters as RevokePublicShare, so a caller must pick by name; the two map to
  // different client calls.
  base::Status DeletePublicShare(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                 const std::string& channel_id) override;

 private:
  const PublicShareChannelClient* client_;
};

// Follows the same shape as PublicShareChannelAdapter, with creation added and a single listing.
class UploadChannelAdapter : public actions::UploadChannelManager {
 public:
  explicit UploadChannelAdapter(const UploadChannelClient& client) : client_(&client) {}
  base::Result<actions::UploadChannelList> ListUploadChannels(const base::Context& ctx, const std::string& server_id,
                                                              const std::string& repo_id) override;
  // Returns only a status, so the id of the new channel does not come back from here; a caller
  // that needs it has to list the channels afterwards.
  base::Status CreateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                   const actions::UploadChannelDeclaration& declaration) override;
  // Ids come as server then channel, while revoking and deleting take server, repo, channel. Code
  // copied between them has to be reordered by hand, because all of them are strings.
  base::Status UpdateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                   const std::string& channel_id,
                                   const actions::UploadChannelDeclaration& declaration) override;
  base::Status RevokeUploadChannel(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                   const std::string& channel_id) override;
  base::Status DeleteUploadChannel(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                   const std::string& channel_id) override;

 private:
  const UploadChannelClient* client_;
};

// Works per server: no method takes a repo id, and an item is named by its upload id within the
// server.
class QuarantineAdapter : public actions::QuarantineManager {
 public:
  explicit QuarantineAdapter(const QuarantineClient& client) : client_(&client) {}
  base::Result<actions::QuarantineList> ListQuarantine(const base::Context& ctx, const std::string& server_id) override;
  base::Status HideQuarantine(const base::Context& ctx, const std::string& server_id,
                              const std::string& upload_id) override;
  // Unlike hiding, which gives only a status, this returns a QuarantineFetch that describes the
  // outcome to the caller.
  base::Result<actions::QuarantineFetch> FetchQuarantine(const base::Context& ctx, const std::string& server_id,
                                                         const std::string& upload_id) override;

 private:
  const QuarantineClient* client_;
};

// A fetch or an import waits this long for the daemon's answer.
inline constexpr auto kShelfFetchLimit = std::chrono::seconds(70);

// Serves three ports from one object, so listing, downloading and importing go through the same
// client. Fetching and importing share the private fetch; listing and status queries are separate
// paths.
class ShelfAdapter : public actions::ShelfLister, public actions::ShelfDownloader, public actions::ShelfImporter {
 public:
  // Asks only for a ShelfClient, so the type system does not promise that the client can fetch.
  // That ability belongs to ShelfFetchClient, and a client has to offer it as well for downloads
  // and imports to work.
  explicit ShelfAdapter(const ShelfClient& client) : client_(&client) {}
  base::Result<actions::ShelfList> ListShelf(const base::Context& ctx, const std::string& server_id,
                                             const std::string& channel_id) override;
  // The variant without a destination: the caller chooses only whether to inspect, and has no say
  // here in where the file goes.
  base::Result<actions::ShelfDownload> ShelfFetch(const base::Context& ctx, const actions::ShelfFile& file,
                                                  bool inspect) override;
  // The variant with a destination and no inspect choice. It returns the same ShelfDownload as
  // ShelfFetch, so a caller can follow both alike.
  base::Result<actions::ShelfDownload> ShelfImport(const base::Context& ctx, const actions::ShelfFile& file,
                                                   const std::string& destination) override;
  // Needs nothing but the operation id, so the caller must keep the id from the earlier fetch or
  // import; the adapter stores none itself.
  base::Result<actions::ShelfDownload> ShelfFetchStatus(const base::Context& ctx,
                                                        const std::string& operation_id) override;

 private:
  // Takes the inputs of both public variants, inspect and destination, so that the request and the
  // checks on its answer exist once. The unavailable text differs by caller and is only a view:
  // what it points to must live until the call returns, as a string literal does.
  base::Result<actions::ShelfDownload> fetch(const base::Context& ctx, const actions::ShelfFile& file, bool inspect,
                                             const std::string& destination, std::string_view unavailable) const;
  const ShelfClient* client_;
};

// Removes a realm in two steps, in this order: BeginRealmRemoval, then ConfirmRealmRemoval with
// the operation id. The adapter remembers nothing in between, so the caller carries the id from
// one step to the next.
class RealmRemovalAdapter : public actions::RealmRemover {
 public:
  explicit RealmRemovalAdapter(const RealmRemovalClient& client) : client_(&client) {}
  base::Result<actions::RealmRemovalBeginResult> BeginRealmRemoval(
      const base::Context& ctx, const actions::RealmRemovalBeginRequest& request) override;
  // The one-time password comes as a cv1::Secret by const reference, so handing one over makes no
  // further copy of it. The server id is passed again beside the operation id because the adapter
  // did not keep it from the first step.
  base::Result<actions::RealmRemovalConfirmResult> ConfirmRealmRemoval(const base::Context& ctx,
                                                                       const std::string& server_id,
                                                                       const std::string& operation_id,
                                                                       const cv1::Secret& otp,
                                                                       const std::string& kit_path) override;

 private:
  const RealmRemovalClient* client_;
};

// A recovery download waits this long for the daemon's answer.
inline constexpr auto kRecoveryDownloadLimit = std::chrono::hours(2);

// Has a far longer limit than the shelf: two hours convert to 7200 seconds, against 70 for a
// fetch. A call may therefore block for a long time and does not belong on a thread that has to
// stay responsive.
class RecoveryDownloadAdapter : public actions::RecoveryDownloader {
 public:
  explicit RecoveryDownloadAdapter(const RecoveryDownloadClient& client) : client_(&client) {}
  // Identifies the download by operation id, with no server id, and takes the output root from the
  // caller, so no default folder is chosen in this interface.
  base::Result<std::vector<std::string>> DownloadRecovery(const base::Context& ctx, const std::string& operation_id,
                                                          const std::string& output_root) override;

 private:
  const RecoveryDownloadClient* client_;
};

// The two questions before a step that cannot be undone: the retention the
// user must accept, then the optional further request. The prompter may be
// null: every consent is then cancelled. A prompter's error comes back as
// the error, the consent counting as cancelled.
class ConsentPromptAdapter : public platform::ConsentPrompter {
 public:
  // Shares ownership, unlike the adapters above, so the prompter stays alive as long as this
  // adapter does and the caller may drop its own reference.
  explicit ConsentPromptAdapter(std::shared_ptr<platform::Prompter> prompter) : prompter_(std::move(prompter)) {}
  // A caller must look at the consent as well as at the error: a result without an error may still
  // hold a cancelled consent, and the step must then not go ahead.
  base::Result<platform::ConsentResult> ConfirmConsent(const base::Context& ctx,
                                                       const platform::ConsentRequest& request) override;

 private:
  // May be null for the adapter's whole life, so any new use must test it before dereferencing.
  std::shared_ptr<platform::Prompter> prompter_;
};

}  // namespace tavrel::adapters
