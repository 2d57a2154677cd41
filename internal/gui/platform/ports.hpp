// ports.hpp: the desktop ports of tavrel-gui: the small interfaces through
// which the action controller and the host reach windows, dialogs and the
// operating system, their request and result records, and Failure, the error
// of every port implementation.
//
// Every operation takes a cancellation context first. A window-backed port
// blocks its caller until the user answers or the context ends. An ended
// context is never reported as a Failure: the context's own error is
// returned unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::platform {

enum class FailureKind {
  kOperational,  // the feature exists but this call failed or was refused
  kUnavailable,  // the feature cannot work here: a program, dialog or bus is missing
};
// "operational" or "unavailable".
std::string_view FailureKindName(FailureKind kind);

// The payload of a port's error, found anywhere in a chain with AsFailure.
// The cause, when there is one, is the error's wrapped cause too.
struct Failure {
  FailureKind kind = FailureKind::kOperational;
  std::string feature;  // "open_folder", "notifications", "autostart", "folder_picker", "file_picker"
  std::optional<base::Error> cause;
};

// An error carrying a Failure; its text is "platform <feature>: <kind>: <cause>",
// or "platform <feature>: <kind>" without a cause.
base::Error MakeFailure(FailureKind kind, std::string feature, std::optional<base::Error> cause = std::nullopt);
// As MakeFailure with a plain error of that text as the cause.
base::Error MakeFailure(FailureKind kind, std::string feature, std::string cause);
// The first Failure in err's chain, or null.
const Failure* AsFailure(const base::Error& err);

// How pressing a notification is; the notifications of received files are "low".
inline constexpr std::string_view kUrgencyLow = "low";
inline constexpr std::string_view kUrgencyNormal = "normal";
inline constexpr std::string_view kUrgencyCritical = "critical";

using StringMap = std::map<std::string, std::string>;

// The action the settings dialog asks for ("add_folder", "detach_server", ...).
using SettingsDialogAction = std::string;
// The choice made in the dialog of that name; values agreed between the
// dialog windows and the action controller.
using ReservationDialogAction = std::string;
using RealmGrantDialogAction = std::string;
using RealmVisibilityDialogAction = std::string;
using PublicShareDialogAction = std::string;
using UploadChannelDialogAction = std::string;
using ShelfDialogAction = std::string;
using QuarantineDialogAction = std::string;

// When presentation_key is set, the prompt window shows the catalogue
// entries "<key>.title", "<key>.text", ... in place of the plain texts.
struct ConfirmRequest {
  std::string presentation_key;
  StringMap presentation_args;
  std::string title;
  std::string text;
  std::string confirm_text;
  std::string cancel_text;
};

struct PromptTextRequest {
  bool multiline = false;
  int64_t max_length = 0;
  std::string presentation_key;
  StringMap presentation_args;
  std::string title;
  std::string text;
  std::string label;
  std::string placeholder;
  std::string default_value;
  bool secret = false;
};

struct PromptTextResult {
  std::string value;
  bool cancelled = false;
};

struct InfoRequest {
  std::string presentation_key;
  StringMap presentation_args;
  std::string title;
  std::string text;
};

struct ChoiceOption {
  std::string value;
  std::string label;
};

struct ChoiceRequest {
  std::string presentation_key;
  StringMap presentation_args;
  std::string title;
  std::string text;
  std::vector<ChoiceOption> options;
  std::string default_value;
  std::string confirm_text;
  std::string cancel_text;
};

struct ChoiceResult {
  std::string value;  // empty when cancelled
  bool chosen = false;
};

struct ConsentRequest {
  std::string presentation_key;
  std::string title;
  std::string text;
  std::string required_text;
  std::string optional_text;
};

struct ConsentResult {
  bool cancelled = false;
  bool required = false;
  bool optional = false;
};

struct ProgressRequest {
  std::string presentation_key;
  StringMap presentation_args;
  std::string title;
  std::string text;
};

struct ProgressMeasure {
  int64_t files_done = 0;
  int64_t files_total = 0;
  int64_t bytes_sent = 0;
  int64_t bytes_total = 0;
};

struct Notification {
  std::string id;
  std::string group;  // notifications of one group replace each other and are spaced
  std::string title;
  std::string body;
  std::string urgency;  // kUrgencyLow, kUrgencyNormal or kUrgencyCritical
};

struct PickFolderRequest {
  std::string title;
  std::string initial_dir;  // empty: the user's home folder
};

struct PickFolderResult {
  std::string path;
  bool cancelled = false;
};

struct PickFilesRequest {
  std::string title;
  std::string root;
  std::string initial_dir;  // empty: root, else (outside the root allowed) the home folder
  bool allow_multiple = false;
  bool allow_outside_root = false;
};

struct PickFilesResult {
  std::vector<std::string> paths;
  bool cancelled = false;
};

struct AutostartSpec {
  std::string id;          // the entry's name: letters, digits, ".", "-", "_"
  std::string name;        // display name, required to enable
  std::string executable;  // absolute path
  std::vector<std::string> args;
};

struct AutostartState {
  bool enabled = false;  // an entry exists
  bool current = false;  // the entry is the one these settings would write
  std::string source;    // where the entry lives
};

struct HistoryOpenRequest {
  std::string server_id;
  std::string repo_id;
};

struct JournalDialogRow {
  std::string timestamp;
  std::string repository;
  std::string summary;
  std::string details;
  std::string severity;
  bool emphasized = false;
};

struct JournalDialogRequest {
  std::string title;
  std::string text;
  std::vector<JournalDialogRow> rows;
};

struct ReservationDialogRow {
  std::string id;
  std::string server;
  std::string working_copy;
  std::string path;
  std::string owner;
  std::string created_at;
  std::string action;
};

struct ReservationDialogRequest {
  std::string title;
  std::string text;
  std::vector<ReservationDialogRow> rows;
};

struct ReservationDialogResult {
  ReservationDialogAction action;
  std::string row_id;
};

struct RealmGrantRecipient {
  std::string realm_id;
  std::string alias;
  std::string access;
  std::string state;
};

struct RealmGrantDialogRequest {
  std::string text_key;
  std::string title;
  std::string text;
  std::vector<RealmGrantRecipient> recipients;
};

struct RealmGrantDialogResult {
  RealmGrantDialogAction action;
  std::string realm_id;
};

struct RealmVisibilityDialogRequest {
  std::string realm_name;
  std::string title;
  std::string text;
};

struct RealmVisibilityDialogResult {
  RealmVisibilityDialogAction action;
};

struct PublicShareSummary {
  bool can_resend = false;
  std::string public_url;
  std::string state_key;
  std::string channel_id;
  std::string address;
  std::string state;
  std::string source_root;
  std::string recipients;
  std::string password;
  std::string revision;
};

struct PublicShareDialogRequest {
  std::string text_key;
  std::string title;
  std::string text;
  std::string server_id;
  std::string repo_id;
  std::string repository_name;
  std::string focus_channel_id;
  bool direct_entry = false;
  std::vector<PublicShareSummary> shares;
};

struct PublicShareDialogResult {
  PublicShareDialogAction action;
  std::string channel_id;
};

struct UploadChannelSummary {
  std::string state_key;
  std::string channel_id;
  std::string address;
  std::string state;
  std::string recipients;
  bool require_otp = false;
};

struct UploadChannelDialogRequest {
  bool can_manage_invitations = false;
  bool direct_entry = false;
  std::string server_id;
  std::string repo_id;
  std::string repository_name;
  std::string text_key;
  std::string title;
  std::string text;
  std::vector<UploadChannelSummary> channels;
};

struct UploadChannelDialogResult {
  UploadChannelDialogAction action;
  std::string channel_id;
};

struct ShelfItem {
  std::string upload_id;
  std::string repo_path;
  std::string original_name;
  int64_t size = 0;
  int64_t revision = 0;
  std::string accepted_at;
};

struct ShelfDialogRequest {
  bool can_import = false;
  std::string text_key;
  std::string text_prefix;
  std::string title;
  std::string text;
  std::string server_id;
  std::string repo_id;
  std::string repository_name;
  std::string channel_id;
  std::string shelf_name;
  std::vector<ShelfItem> items;
  bool direct_entry = false;
};

struct ShelfDialogResult {
  ShelfDialogAction action;
  std::string upload_id;
};

struct QuarantineItem {
  std::string upload_id;
  std::string original_name;
  std::string av_verdict;
  int64_t size = 0;
  int64_t remaining_hours = 0;
};

struct QuarantineDialogRequest {
  std::string text_key;
  std::string text_prefix;
  std::string title;
  std::string text;
  std::string server_id;
  std::string repo_id;
  std::string repository_name;
  std::vector<QuarantineItem> items;
  bool direct_entry = false;
};

struct QuarantineDialogResult {
  QuarantineDialogAction action;
  std::string upload_id;
};

struct FolderProblem {
  std::string kind;
  std::string path;
  std::string since;
  std::string code;
  std::string reason;
  std::string remedy;
  std::string holder;
  std::string holder_since;
  int64_t more = 0;
};

struct SettingsFolder {
  std::optional<FolderProblem> problem;
  std::string state_key;
  std::string access_key;
  std::string editing_key;
  std::string last_commit_at;
  bool can_fold_inactive = false;
  std::string id;
  std::string name;
  std::string local_path;
  std::string state;
  std::string access;
  std::string editing;
  bool can_manage_grants = false;
  bool can_set_editing_policy = false;
  bool lock_required = false;
  bool can_manage_public_shares = false;
  bool can_manage_upload_channels = false;
  bool can_review_quarantine = false;
  bool can_browse_history = false;
  bool can_connect = false;
  bool can_locate = false;
  bool can_move = false;
  bool can_convert = false;
  bool can_retry_conversion = false;
  bool can_rollback_conversion = false;
  std::string conversion_error;
  std::string conversion_recovery_path;
  bool can_explorer_shortcut = false;
  bool can_detach = false;
  bool can_delete = false;
  bool can_load_dump = false;
  bool can_retry_lifecycle = false;
  bool can_resolve_intents = false;
  bool can_resolve_commit_recovery = false;
  bool can_abandon_lifecycle = false;
};

struct SettingsServer {
  std::string id;
  std::string name;
  std::string address;
  std::string realm;
  std::string client_id;
  bool can_set_realm_visibility = false;
  bool can_set_realm_branding = false;
  bool can_claim_realm_alias = false;
  bool can_pair_mobile = false;
  bool can_add_folder = false;
  bool can_set_session_timeout = false;
  int64_t session_timeout_min = 0;
  std::vector<SettingsFolder> folders;
};

struct SettingsRecovery {
  std::string operation_id;
  std::string server_name;
  std::string kit_path;
  std::string status;
  bool can_download = false;
};

struct SettingsDialogRequest {
  std::string text_key;
  std::string title;
  std::string text;
  std::string focus_repo_id;
  std::vector<SettingsServer> servers;
  std::vector<SettingsRecovery> recoveries;
  // Actions the rows may offer that the caller cannot start: the window
  // refuses a choice of one and stays open, rather than closing on a choice
  // that would do nothing.
  std::vector<std::string> unavailable_actions;
};

struct SettingsDialogResult {
  SettingsDialogAction action;
  std::string server_id;
  std::string repo_id;
  std::vector<std::string> repo_ids;
  std::string operation_id;
};

// Ports implemented by the desktop windows.

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual base::Result<bool> Confirm(const base::Context& ctx, const ConfirmRequest& request) = 0;
  virtual base::Result<PromptTextResult> PromptText(const base::Context& ctx, const PromptTextRequest& request) = 0;
  virtual base::Status ShowInfo(const base::Context& ctx, const InfoRequest& request) = 0;
};

class ChoicePrompter {
 public:
  virtual ~ChoicePrompter() = default;
  // Cancelling yields an empty value and chosen false.
  virtual base::Result<ChoiceResult> ChooseOne(const base::Context& ctx, const ChoiceRequest& request) = 0;
};

class ConsentPrompter {
 public:
  virtual ~ConsentPrompter() = default;
  virtual base::Result<ConsentResult> ConfirmConsent(const base::Context& ctx, const ConsentRequest& request) = 0;
};

using CloseProgress = std::function<void()>;
using UpdateProgress = std::function<void(const ProgressMeasure&)>;

class ProgressPresenter {
 public:
  virtual ~ProgressPresenter() = default;
  virtual base::Result<CloseProgress> ShowProgress(const base::Context& ctx, const ProgressRequest& request) = 0;
};

struct UpdatableProgress {
  UpdateProgress update;
  CloseProgress close;
};

class ProgressUpdater {
 public:
  virtual ~ProgressUpdater() = default;
  virtual base::Result<UpdatableProgress> ShowUpdatableProgress(const base::Context& ctx,
                                                                const ProgressRequest& request) = 0;
};

// Ports of the operating system, served together by Backend.

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const base::Context& ctx, const Notification& notification) = 0;
};

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  virtual base::Status OpenFolder(const base::Context& ctx, std::string_view path) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Result<AutostartState> AutostartStatus(const base::Context& ctx, const AutostartSpec& spec) = 0;
  virtual base::Status SetAutostart(const base::Context& ctx, const AutostartSpec& spec, bool enabled) = 0;
};

class Backend : public Notifier, public FolderOpener, public Autostart {};

// Pickers.

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual base::Result<PickFolderResult> PickFolder(const base::Context& ctx, const PickFolderRequest& request) = 0;
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual base::Result<PickFilesResult> PickFiles(const base::Context& ctx, const PickFilesRequest& request) = 0;
};

// Ports of the dialog windows.

class SettingsBrowser {
 public:
  virtual ~SettingsBrowser() = default;
  virtual base::Result<SettingsDialogResult> ShowSettings(const base::Context& ctx,
                                                          const SettingsDialogRequest& request) = 0;
};

class ReservationBrowser {
 public:
  virtual ~ReservationBrowser() = default;
  virtual base::Result<ReservationDialogResult> ShowReservations(const base::Context& ctx,
                                                                 const ReservationDialogRequest& request) = 0;
};

class JournalBrowser {
 public:
  virtual ~JournalBrowser() = default;
  virtual base::Status ShowJournal(const base::Context& ctx, const JournalDialogRequest& request) = 0;
};

class PublicShareBrowser {
 public:
  virtual ~PublicShareBrowser() = default;
  virtual base::Result<PublicShareDialogResult> ShowPublicShares(const base::Context& ctx,
                                                                 const PublicShareDialogRequest& request) = 0;
};

class UploadChannelBrowser {
 public:
  virtual ~UploadChannelBrowser() = default;
  virtual base::Result<UploadChannelDialogResult> ShowUploadChannels(const base::Context& ctx,
                                                                     const UploadChannelDialogRequest& request) = 0;
};

class ShelfBrowser {
 public:
  virtual ~ShelfBrowser() = default;
  virtual base::Result<ShelfDialogResult> ShowShelf(const base::Context& ctx, const ShelfDialogRequest& request) = 0;
};

class QuarantineBrowser {
 public:
  virtual ~QuarantineBrowser() = default;
  virtual base::Result<QuarantineDialogResult> ShowQuarantine(const base::Context& ctx,
                                                              const QuarantineDialogRequest& request) = 0;
};

class RealmGrantBrowser {
 public:
  virtual ~RealmGrantBrowser() = default;
  virtual base::Result<RealmGrantDialogResult> ShowRealmGrants(const base::Context& ctx,
                                                               const RealmGrantDialogRequest& request) = 0;
  virtual base::Result<RealmVisibilityDialogResult> ShowRealmVisibility(
      const base::Context& ctx, const RealmVisibilityDialogRequest& request) = 0;
};

class HistoryBrowser {
 public:
  virtual ~HistoryBrowser() = default;
  virtual base::Status OpenHistory(const base::Context& ctx, const HistoryOpenRequest& request) = 0;
};

}  // namespace tavrel::platform
