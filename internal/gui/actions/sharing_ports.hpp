// sharing_ports.hpp: the daemon ports of the realm and its sharing services
// (branding, grants, public shares, upload channels, quarantine, the upload
// shelf) and of the remaining daemon services (forced server removal,
// announcements and pauses, notices, reservations, renames of names other
// systems cannot hold), with the records they hand the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/gui/actions/ports.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"
#include "pkg/contract/v1/secret.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::actions {

// The setter takes a whole Branding rather than a single change, and answers with one, so a caller
// can show what the daemon made of the input instead of what was typed.
class RealmBrandingManager {
 public:
  // Virtual so that deleting an implementation through a pointer to its port runs the right
  // destructor; the other ports below do the same.
  virtual ~RealmBrandingManager() = default;
  // Both return the daemon's branding once normalised.
  virtual base::Result<realmbranding::Branding> PublicBranding(const base::Context& ctx,
                                                               const std::string& server_id) = 0;
  virtual base::Result<realmbranding::Branding> SetPublicBranding(const base::Context& ctx,
                                                                  const std::string& server_id,
                                                                  const realmbranding::Branding& branding) = 0;
};

// Access and state are plain strings, so the compiler catches neither an unknown value nor two
// swapped fields.
struct RealmGrantRecipient {
  std::string realm_id;
  std::string alias;
  std::string access;
  std::string state;
  // Compares member by member, so a field added later takes part in equality without further work.
  bool operator==(const RealmGrantRecipient&) const = default;
};

// Grants and the editing policy belong to one repository, while visibility is set for the server
// as a whole. Changes to grants return a bare status, so a caller that wants the new recipients
// has to list them again.
class RealmGrantManager {
 public:
  virtual ~RealmGrantManager() = default;
  virtual base::Result<std::vector<RealmGrantRecipient>> ListRecipients(const base::Context& ctx,
                                                                        const std::string& server_id,
                                                                        const std::string& repo_id) = 0;
  // Takes no repository ID, unlike its neighbours, so a call made from one repository's dialog is
  // not limited to that repository.
  virtual base::Status SetVisibility(const base::Context& ctx, const std::string& server_id,
                                     const std::string& visibility) = 0;
  // The recipient is named by realm ID, the realm_id of a listed entry, not by its alias.
  virtual base::Status Grant(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                             const std::string& recipient_realm_id, const std::string& access) = 0;
  virtual base::Status Revoke(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                              const std::string& recipient_realm_id) = 0;
  // Whether the repository now asks for a lock before editing.
  virtual base::Result<bool> SetEditingPolicy(const base::Context& ctx, const std::string& server_id,
                                              const std::string& repo_id, bool lock_required) = 0;
};

struct RealmRemovalBeginRequest {
  std::string server_id;
  std::string notification_email;
  std::string recovery_directory;  // absolute
  // Off unless the caller sets it, so erasure is never requested by omission.
  bool erasure_requested = false;
};

// Carries what the second step needs: operation_id and recovery_kit_path go back as the
// operation_id and kit_path of ConfirmRealmRemoval, so the caller must keep them while the user
// fetches the code.
struct RealmRemovalBeginResult {
  std::string operation_id;
  std::string recovery_kit_path;
  // Times in these records are strings; nothing here checks their format, and one left unfilled is
  // empty.
  std::string expires_at;
  int64_t active_client_count = 0;
  int64_t owned_repository_count = 0;
  int64_t foreign_grant_count = 0;
  bool operator==(const RealmRemovalBeginResult&) const = default;
};

struct RealmRemovalConfirmResult {
  std::string recovery_kit_path;
  std::string download_until;
  std::string admin_grace_until;
  int64_t archive_count = 0;
  // Repeated in the answer, so the outcome can be reported from this record without keeping the
  // original request.
  bool erasure_requested = false;
  int64_t erasure_max_days = 0;
  bool operator==(const RealmRemovalConfirmResult&) const = default;
};

// The removal of this client's realm: begun (the server mails a one-time
// code), then confirmed with that code.
class RealmRemover {
 public:
  virtual ~RealmRemover() = default;
  // Must come first, since its answer holds the operation ID that confirmation refers to.
  virtual base::Result<RealmRemovalBeginResult> BeginRealmRemoval(const base::Context& ctx,
                                                                  const RealmRemovalBeginRequest& request) = 0;
  // The one-time code has a type of its own, while the IDs and the path around it are all strings
  // whose order the compiler cannot check.
  virtual base::Result<RealmRemovalConfirmResult> ConfirmRealmRemoval(const base::Context& ctx,
                                                                      const std::string& server_id,
                                                                      const std::string& operation_id,
                                                                      const contract::v1::Secret& otp,
                                                                      const std::string& kit_path) = 0;
};

// The operation ID is enough to name the recovery; no server ID is passed. One download may write
// several files, hence the list.
class RecoveryDownloader {
 public:
  virtual ~RecoveryDownloader() = default;
  // The local paths written.
  virtual base::Result<std::vector<std::string>> DownloadRecovery(const base::Context& ctx,
                                                                  const std::string& operation_id,
                                                                  const std::string& output_root) = 0;
};

// The channel_id is the key that updating, revoking and deleting take. There is no equality
// operator here, unlike UploadChannelSummary, so callers compare the fields they need.
struct PublicShareSummary {
  std::string invitation_message;
  std::string public_url;
  std::string channel_id;
  std::string alias;
  std::string slug;
  std::string state;
  std::string source_root;
  std::string updated_at;
  std::vector<std::string> recipients;
  // Says just whether a password is set; the record has no field for the password itself.
  bool password_protected = false;
  // Optional so that a missing value stays distinct from zero; test for presence before reading
  // it.
  std::optional<int64_t> do_not_follow;
  std::vector<PublicShareObject> objects;
};

struct PublicShareList {
  // Applies to the whole listing and starts as false, so an answer that leaves it unfilled does
  // not offer invitation management.
  bool can_manage_invitations = false;
  std::vector<PublicShareSummary> shares;
};

// The listing, updates and ends of public shares beside their creation.
class PublicShareChannelManager {
 public:
  virtual ~PublicShareChannelManager() = default;
  virtual base::Result<PublicShareList> ListPublicSharesWithInvitations(const base::Context& ctx,
                                                                        const std::string& server_id,
                                                                        const std::string& repo_id) = 0;
  // Returns the bare shares without the invitation flag; a caller that needs the flag has to use
  // the listing above.
  virtual base::Result<std::vector<PublicShareSummary>> ListPublicShares(const base::Context& ctx,
                                                                         const std::string& server_id,
                                                                         const std::string& repo_id) = 0;
  // Finds the share by server and channel alone, whereas revoking and deleting also need the
  // repository ID.
  virtual base::Status UpdatePublicShare(const base::Context& ctx, const std::string& server_id,
                                         const std::string& channel_id, const PublicShareDeclaration& declaration) = 0;
  // Has the same parameters as DeletePublicShare, so calling one in place of the other compiles
  // without a warning.
  virtual base::Status RevokePublicShare(const base::Context& ctx, const std::string& server_id,
                                         const std::string& repo_id, const std::string& channel_id) = 0;
  virtual base::Status DeletePublicShare(const base::Context& ctx, const std::string& server_id,
                                         const std::string& repo_id, const std::string& channel_id) = 0;
};

// Serves both creation and update. The repository travels inside as authority_repo_id, because
// neither call has a repository parameter.
struct UploadChannelDeclaration {
  bool manage_invitations = false;
  std::string invitation_message;
  // Starts as false, so an update resends nothing unless this is set for that call.
  bool resend_invitations = false;
  std::string authority_repo_id;
  std::string slug;
  std::string kind;
  std::vector<std::string> recipients;
  bool require_otp = false;
};

// Not a mirror of the declaration: it has upload_repo_id instead of authority_repo_id and no kind,
// so a declaration for an update cannot be rebuilt from a summary alone.
struct UploadChannelSummary {
  std::string invitation_message;
  std::string channel_id;
  std::string alias;
  std::string slug;
  std::string state;
  std::string upload_repo_id;
  std::string updated_at;
  std::vector<std::string> recipients;
  bool require_otp = false;
  bool operator==(const UploadChannelSummary&) const = default;
};

struct UploadChannelList {
  bool can_manage_invitations = false;
  std::vector<UploadChannelSummary> channels;
};

class UploadChannelManager {
 public:
  virtual ~UploadChannelManager() = default;
  virtual base::Result<UploadChannelList> ListUploadChannels(const base::Context& ctx, const std::string& server_id,
                                                             const std::string& repo_id) = 0;
  // Returns no ID, so the new channel's channel_id has to come from a later listing.
  virtual base::Status CreateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                           const UploadChannelDeclaration& declaration) = 0;
  virtual base::Status UpdateUploadChannel(const base::Context& ctx, const std::string& server_id,
                                           const std::string& channel_id,
                                           const UploadChannelDeclaration& declaration) = 0;
  virtual base::Status RevokeUploadChannel(const base::Context& ctx, const std::string& server_id,
                                           const std::string& repo_id, const std::string& channel_id) = 0;
  virtual base::Status DeleteUploadChannel(const base::Context& ctx, const std::string& server_id,
                                           const std::string& repo_id, const std::string& channel_id) = 0;
};

struct QuarantineItem {
  // The key that hiding and fetching take; original_name is not used to find an item.
  std::string upload_id;
  std::string original_name;
  std::string av_verdict;
  std::string received_at;
  int64_t size = 0;
  // Zero is also the unfilled value, so it cannot by itself show that the daemon reported no time
  // left.
  int64_t remaining_hours = 0;
  bool operator==(const QuarantineItem&) const = default;
};

struct QuarantineList {
  std::vector<QuarantineItem> items;
  // Separate from the items, so even an empty list can carry text to show.
  std::string message;
};

struct QuarantineFetch {
  std::string upload_id;
  std::string original_name;
  // The whole file is held in memory. It may contain zero bytes, so use its size and not a C
  // string when writing it out.
  std::string payload;  // the file's bytes
  int64_t remaining_hours = 0;
};

// Works per server, with no repository ID. Fetching returns the bytes instead of writing a file,
// so choosing a place and a name is left to the caller.
class QuarantineManager {
 public:
  virtual ~QuarantineManager() = default;
  virtual base::Result<QuarantineList> ListQuarantine(const base::Context& ctx, const std::string& server_id) = 0;
  virtual base::Status HideQuarantine(const base::Context& ctx, const std::string& server_id,
                                      const std::string& upload_id) = 0;
  virtual base::Result<QuarantineFetch> FetchQuarantine(const base::Context& ctx, const std::string& server_id,
                                                        const std::string& upload_id) = 0;
};

struct ShelfItem {
  std::string upload_id;
  std::string repo_path;
  std::string original_name;
  int64_t size = 0;
  int64_t revision = 0;
  std::string accepted_at;
  bool operator==(const ShelfItem&) const = default;
};

struct ShelfList {
  // An item does not name its channel, so this value is needed beside the item's upload_id to fill
  // a ShelfFile.
  std::string channel_id;
  std::vector<ShelfItem> items;
};

// One fetch of a shelf file as its lifecycle operation reports it.
struct ShelfDownload {
  // Pass this to ShelfFetchStatus to read the same fetch again later.
  std::string operation_id;
  std::string fetch_id;
  std::string upload_id;
  std::string local_path;
  std::string state;
  // Distinct from a failed Result: a call can succeed and still describe an operation that went
  // wrong, so check both.
  std::string error;
  std::string destination;
  std::string parent_path;
  bool can_import = false;
  bool operator==(const ShelfDownload&) const = default;
};

// Addresses one shelf file for fetching and for importing. All five fields are strings, so naming
// them when filling the record avoids a silent swap.
struct ShelfFile {
  std::string server_id;
  std::string repo_id;
  std::string channel_id;
  std::string upload_id;
  std::string local_path;
};

class ShelfLister {
 public:
  virtual ~ShelfLister() = default;
  virtual base::Result<ShelfList> ListShelf(const base::Context& ctx, const std::string& server_id,
                                            const std::string& channel_id) = 0;
};

// ShelfFetch answers with the operation's record, whose operation_id is then enough to ask for its
// state; the file's address is not needed again.
class ShelfDownloader {
 public:
  virtual ~ShelfDownloader() = default;
  virtual base::Result<ShelfDownload> ShelfFetch(const base::Context& ctx, const ShelfFile& file, bool inspect) = 0;
  virtual base::Result<ShelfDownload> ShelfFetchStatus(const base::Context& ctx, const std::string& operation_id) = 0;
};

class ShelfImporter {
 public:
  virtual ~ShelfImporter() = default;
  // The destination is an argument of its own, not part of ShelfFile. The answer has the same
  // shape as a fetch, so one piece of code can handle both.
  virtual base::Result<ShelfDownload> ShelfImport(const base::Context& ctx, const ShelfFile& file,
                                                  const std::string& destination) = 0;
};

// Removal of a server the daemon cannot reach to confirm it.
class ServerForceDropper {
 public:
  virtual ~ServerForceDropper() = default;
  // Has no confirmation argument, so any question to the user must be settled before the call.
  virtual base::Status ForceDropServer(const base::Context& ctx, const std::string& server_id) = 0;
};

// A held announcement draft: the context publications run under, and the
// function that lets the draft go.
struct ShoutDraft {
  base::Context ctx;
  // Empty in a default-made draft, and calling an empty std::function throws, so use one obtained
  // from BeginDraft.
  std::function<void()> stop;
};

// The order is BeginDraft, then Publish with the draft's ctx rather than the caller's own, then
// stop once the draft is no longer needed.
class ShoutPublisher {
 public:
  virtual ~ShoutPublisher() = default;
  virtual base::Result<ShoutDraft> BeginDraft(const base::Context& ctx, const std::string& repo_id) = 0;
  // The published revision.
  virtual base::Result<int64_t> Publish(const base::Context& ctx, const std::string& repo_id,
                                        const std::string& comment) = 0;
};

class SyncPauser {
 public:
  virtual ~SyncPauser() = default;
  // One call serves both directions: true pauses and false resumes. It names no server or
  // repository, so it cannot be narrowed to one; RepoPauser does that.
  virtual base::Status SyncPause(const base::Context& ctx, bool paused) = 0;
};

class RepoPauser {
 public:
  virtual ~RepoPauser() = default;
  virtual base::Status RepoPause(const base::Context& ctx, const std::string& server_id, const std::string& repo_id,
                                 bool paused) = 0;
};

class NoticeAcker {
 public:
  virtual ~NoticeAcker() = default;
  virtual base::Status AckNotice(const base::Context& ctx, const std::string& notice_id) = 0;
};

// One listed lock. Its server_id, repo_id, path and token are the values that a release request
// asks for.
struct Reservation {
  std::string id;
  std::string server_id;
  std::string repo_id;
  std::string working_copy;
  std::string path;
  std::string token;
  std::string owner_label;
  std::string created_at;
  // This flag and the two below start as false, so an unfilled entry is not offered for release,
  // but it also shows no local changes.
  bool can_release = false;
  bool local_changes = false;
  bool active_passport = false;
  bool operator==(const Reservation&) const = default;
};

struct ReservationReleaseRequest {
  std::string server_id;
  std::string repo_id;
  std::string path;
  // Copy the token from the listed Reservation. If the list showed "t1" and the lock now has "t2",
  // the mismatch can reveal that the user was looking at an older lock.
  std::string expected_token;
  // Starts as false, so accepting the risk has to be stated in each request.
  bool confirm_risk = false;
};

// Lists a whole server at once, while a release names one path in one repository and returns a
// bare status; list again to see the result.
class ReservationManager {
 public:
  virtual ~ReservationManager() = default;
  virtual base::Result<std::vector<Reservation>> ListReservations(const base::Context& ctx,
                                                                  const std::string& server_id) = 0;
  virtual base::Status ReleaseReservation(const base::Context& ctx, const ReservationReleaseRequest& request) = 0;
};

class UnportableRenamer {
 public:
  virtual ~UnportableRenamer() = default;
  // The current path and the new name are separate arguments, and all four strings share a type,
  // so a wrong order still compiles.
  virtual base::Status RenameUnportable(const base::Context& ctx, const std::string& server_id,
                                        const std::string& repo_id, const std::string& path,
                                        const std::string& new_name) = 0;
};

}  // namespace tavrel::actions
