// repository.hpp: the folder window. It shows one repository of one server
// (its facts, what blocks it, the actions the action controller allows) and
// hands the chosen action back; in place of the actions it shows five lists
// of that repository: public shares, realm grants, upload channels,
// quarantine and an upload shelf. The service never calls the daemon: it
// projects requests the controller already authorised and returns the
// chosen identifiers.
//
// The window follows the session core. Its differences: four lists open only
// when a key allows them (set when the user picked the list in this window
// for this repository, by a choice inside the list, or by a direct entry),
// and the shelf list replaces only a previous shelf and leaves the window
// shown when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/gui/platform/ports.hpp"
#include "internal/gui/windows/page_methods.hpp"
#include "internal/gui/windows/prompt.hpp"
#include "internal/gui/windows/session.hpp"

namespace tavrel::windows {

inline constexpr std::string_view kRepositorySnapshotEvent = "tavrel:repository-snapshot";
inline constexpr std::string_view kCloseAction = "close";

struct RepositoryContextProjection {
  std::string StateKey;
  std::string AccessKey;
  std::string EditingKey;
  std::string LastCommitAt;
  bool CanFoldInactive = false;
  std::string ServerID;
  std::string ServerName;
  std::string Address;
  std::string Realm;
  std::string RepoID;
  std::string Name;
  std::string LocalPath;
  std::string State;
  std::string Access;
  std::string Editing;
  base::json::Value ToJson() const;
};

struct RepositoryProblemProjection {
  std::string Kind;
  std::string Path;
  int64_t More = 0;
  std::string Since;
  std::string Code;
  std::string Reason;
  std::string Holder;
  std::string Remedy;
  std::string ActionID;
  base::json::Value ToJson() const;
};

struct RepositoryActionProjection {
  std::string ID;
  std::string LabelKey;
  std::string DescriptionKey;
  std::string Tone;  // "primary", "warning" or "danger"
  bool operator==(const RepositoryActionProjection&) const = default;
};

struct PublicShareProjection {
  bool CanResend = false;
  std::string PublicURL;
  std::string StateKey;
  std::string ChannelID;
  std::string Address;
  std::string State;
  std::string SourceRoot;
  std::string Recipients;
  std::string Password;
  std::string Revision;
  bool CanEdit = false;
  bool CanRevoke = false;
  bool CanDelete = false;
};

struct RealmGrantProjection {
  std::string RealmID;
  std::string Alias;
  std::string Access;
  std::string State;
  bool CanRead = false;
  bool CanWrite = false;
  bool CanRevoke = false;
};

struct UploadChannelProjection {
  bool CanResend = false;
  std::string StateKey;
  std::string ChannelID;
  std::string Address;
  std::string State;
  std::string Recipients;
  bool RequireOTP = false;
  bool CanEdit = false;
  bool CanRevoke = false;
  bool CanDelete = false;
};

struct QuarantineItemProjection {
  std::string UploadID;
  std::string OriginalName;
  int64_t Size = 0;
  std::string SizeLabel;
  std::string AVVerdict;
  int64_t RemainingHours = 0;
};

struct ShelfItemProjection {
  std::string UploadID;
  std::string RepoPath;
  std::string OriginalName;
  int64_t Size = 0;
  std::string SizeLabel;
  int64_t Revision = 0;
  std::string AcceptedAt;
};

// What the page renders; keys in the record's order, the lists a mode does
// not fill written as [] or null as each mode says.
struct RepositorySnapshot {
  bool ShelfCanImport = false;
  std::string TextKey;
  std::string TextPrefix;
  uint64_t Revision = 0;
  std::string Mode;  // "actions", "shares", "grants", "uploads", "quarantine", "shelf"
  std::string Title;
  std::string Text;
  bool Busy = false;
  RepositoryContextProjection Context;
  std::optional<RepositoryProblemProjection> Problem;
  std::vector<RepositoryActionProjection> Actions;
  std::vector<PublicShareProjection> Shares;
  std::vector<RealmGrantProjection> Grants;
  std::vector<UploadChannelProjection> Uploads;
  std::vector<QuarantineItemProjection> Quarantine;
  std::vector<ShelfItemProjection> Shelf;
  std::string ShelfName;
  std::string FocusChannelID;
  // Offered actions the controller cannot start; never sent to the page.
  std::vector<std::string> Unavailable;
  base::json::Value ToJson() const;
};

// The page's choice.
struct RepositoryChoice {
  std::string Action;
  std::string ServerID;
  std::string RepoID;
  std::string ChannelID;
  std::string RealmID;
  std::string UploadID;
  static base::Result<RepositoryChoice> FromJson(const base::json::Value& v);
  // Every text without surrounding white space, as each choice tests it.
  RepositoryChoice Trimmed() const;
};

// The folder-settings view's projection: nullopt when the request does not
// name exactly one folder of exactly one server.
std::optional<RepositorySnapshot> ProjectRepositorySettings(const platform::SettingsDialogRequest& request);
// "%d B", "%d KB" or "%d MB", rounded up.
std::string QuarantineSizeLabel(int64_t bytes);
// Active: the state, trimmed, is "active" or "aktywne" in any letter case.
bool IsActiveState(std::string_view state);

// The result every view's caller receives, read by each port as its own
// record.
struct RepositoryResult {
  std::string Action;
  std::string ID;  // channel, realm or upload identifier
  std::string ServerID;
  std::string RepoID;
  std::vector<std::string> RepoIDs;
};

class RepositoryService : public platform::PublicShareBrowser,
                          public platform::UploadChannelBrowser,
                          public platform::QuarantineBrowser,
                          public platform::ShelfBrowser {
 public:
  explicit RepositoryService(std::shared_ptr<base::Clock> clock = nullptr);

  void AttachEmitter(Emitter* emitter) { sessions_.AttachEmitter(emitter); }
  void AttachPresentation(std::function<void()> show, std::function<void()> hide) {
    sessions_.AttachPresentation(std::move(show), std::move(hide));
  }

  // The folder-settings view (through the settings router).
  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context& ctx,
                                                            const platform::SettingsDialogRequest& request);
  base::Result<platform::PublicShareDialogResult> ShowPublicShares(
      const base::Context& ctx, const platform::PublicShareDialogRequest& request) override;
  base::Result<platform::RealmGrantDialogResult> ShowRealmGrants(const base::Context& ctx,
                                                                 const platform::RealmGrantDialogRequest& request);
  base::Result<platform::UploadChannelDialogResult> ShowUploadChannels(
      const base::Context& ctx, const platform::UploadChannelDialogRequest& request) override;
  base::Result<platform::QuarantineDialogResult> ShowQuarantine(
      const base::Context& ctx, const platform::QuarantineDialogRequest& request) override;
  base::Result<platform::ShelfDialogResult> ShowShelf(const base::Context& ctx,
                                                      const platform::ShelfDialogRequest& request) override;

  // The page's operations.
  RepositorySnapshot Snapshot() const { return sessions_.Current(); }
  Acceptance ChooseAction(const RepositoryChoice& choice);
  Acceptance ChooseShare(const RepositoryChoice& choice);
  Acceptance ChooseGrant(const RepositoryChoice& choice);
  Acceptance ChooseUpload(const RepositoryChoice& choice);
  Acceptance ChooseQuarantine(const RepositoryChoice& choice);
  Acceptance ChooseShelf(const RepositoryChoice& choice);
  void Cancel();
  std::vector<NamedPageMethod> PageMethods();

  // The host's hook: this computer's name of a repository changed.
  void RenameContext(std::string_view server_id, std::string_view repo_id, std::string_view name);

 private:
  enum View : size_t { kSettings, kShares, kGrants, kUploads, kQuarantine, kShelf, kViews };
  using Core = Sessions<RepositorySnapshot, RepositoryResult>;

  // The pending key of a list view, under the core's lock.
  std::string& Pending(View view);
  base::Result<RepositoryResult> Present(const base::Context& ctx, View view, RepositorySnapshot snapshot);
  // A list choice: the common codes, then decide.
  Acceptance ChooseInList(
      View view, const Codes& codes, const RepositoryChoice& given,
      const std::function<Core::Decision(const RepositorySnapshot&, const RepositoryChoice&)>& decide);

  Core sessions_;
  // Guarded by the core's lock: the keys that let the next list of each
  // kind open for one repository.
  std::string pending_shares_;
  std::string pending_grants_;
  std::string pending_uploads_;
  std::string pending_quarantine_;
};

// The server id and the repository id, trimmed, joined by one NUL.
std::string RepositoryContextKey(std::string_view server_id, std::string_view repo_id);

// The SettingsBrowser port: a request that focuses a repository goes to the
// folder window, any other to the server settings window (absent until that
// window exists: the request then fails, naming it).
class SettingsBrowserRouter : public platform::SettingsBrowser {
 public:
  SettingsBrowserRouter(RepositoryService& repository, platform::SettingsBrowser* server_settings)
      : repository_(repository), server_settings_(server_settings) {}
  base::Result<platform::SettingsDialogResult> ShowSettings(const base::Context& ctx,
                                                            const platform::SettingsDialogRequest& request) override;

 private:
  RepositoryService& repository_;
  platform::SettingsBrowser* server_settings_;
};

// The RealmGrantBrowser port: the grants list in the folder window, and the
// question whether the user's realm is listed for others as a select of the
// prompt window.
class RealmGrantBrowserAdapter : public platform::RealmGrantBrowser {
 public:
  RealmGrantBrowserAdapter(RepositoryService& repository, PromptService* prompt)
      : repository_(repository), prompt_(prompt) {}
  base::Result<platform::RealmGrantDialogResult> ShowRealmGrants(
      const base::Context& ctx, const platform::RealmGrantDialogRequest& request) override {
    return repository_.ShowRealmGrants(ctx, request);
  }
  base::Result<platform::RealmVisibilityDialogResult> ShowRealmVisibility(
      const base::Context& ctx, const platform::RealmVisibilityDialogRequest& request) override;

 private:
  RepositoryService& repository_;
  PromptService* prompt_;  // null: the question answers close
};

}  // namespace tavrel::windows
