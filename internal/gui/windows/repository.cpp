// repository.cpp: the folder window's records, its folder-settings view and
// the operations every view shares (cancel, rename, the page's calls).
#include "internal/gui/windows/repository.hpp"

#include <array>

#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

using base::json::Value;

namespace {

// Turns a settings request into the folder window's snapshot, writes snapshots as JSON for the
// page, and turns the page's choice back into the result the caller waits for. ShowSettings
// projects the request and hands it to Present, which opens the view in sessions_; a page call
// then reaches ChooseAction, and ChooseInList checks that the choice names the shown repository
// before it is decided. Picking a list action also leaves a pending key for that list, which
// Present clears when the list opens and Cancel drops. In the JSON some empty texts are left out,
// others are written as "", and the order of assignments is the order of the keys.
void putIf(Value& v, const char* key, const std::string& text) {
  if (!text.empty()) v[key] = text;
}

// Moving a line here changes the bytes the page receives. Only public_url and state_key disappear
// when empty; an empty password or recipients is still written as "".
Value shareJson(const PublicShareProjection& s) {
  Value v{{"can_resend", s.CanResend}};
  putIf(v, "public_url", s.PublicURL);
  putIf(v, "state_key", s.StateKey);
  v["channel_id"] = s.ChannelID;
  v["address"] = s.Address;
  v["state"] = s.State;
  v["source_root"] = s.SourceRoot;
  v["recipients"] = s.Recipients;
  v["password"] = s.Password;
  v["revision"] = s.Revision;
  v["can_edit"] = s.CanEdit;
  v["can_revoke"] = s.CanRevoke;
  v["can_delete"] = s.CanDelete;
  return v;
}

Value grantJson(const RealmGrantProjection& g) {
  return Value{{"realm_id", g.RealmID}, {"alias", g.Alias},        {"access", g.Access},       {"state", g.State},
               {"can_read", g.CanRead}, {"can_write", g.CanWrite}, {"can_revoke", g.CanRevoke}};
}

Value uploadJson(const UploadChannelProjection& u) {
  Value v{{"can_resend", u.CanResend}};
  putIf(v, "state_key", u.StateKey);
  v["channel_id"] = u.ChannelID;
  v["address"] = u.Address;
  v["state"] = u.State;
  v["recipients"] = u.Recipients;
  // Written only when true, so a missing key means that no code is required.
  if (u.RequireOTP) v["require_otp"] = true;
  v["can_edit"] = u.CanEdit;
  v["can_revoke"] = u.CanRevoke;
  v["can_delete"] = u.CanDelete;
  return v;
}

Value quarantineJson(const QuarantineItemProjection& q) {
  Value v{{"upload_id", q.UploadID}, {"original_name", q.OriginalName}, {"size", q.Size}, {"size_label", q.SizeLabel}};
  // A missing verdict drops the key, whereas remaining_hours is written even at 0.
  putIf(v, "av_verdict", q.AVVerdict);
  v["remaining_hours"] = q.RemainingHours;
  return v;
}

Value shelfJson(const ShelfItemProjection& s) {
  Value v{{"upload_id", s.UploadID},
          {"repo_path", s.RepoPath},
          {"original_name", s.OriginalName},
          {"size", s.Size},
          {"size_label", s.SizeLabel}};
  // Revision 0 counts as not set and is left out.
  if (s.Revision != 0) v["revision"] = s.Revision;
  putIf(v, "accepted_at", s.AcceptedAt);
  return v;
}

template <class T, class Fn>
Value listJson(const std::vector<T>& items, Fn fn) {
  // Starting from an array makes an empty list come out as [] and not null;
  // RepositorySnapshot::ToJson writes null itself where a mode calls for it.
  Value v = Value::array();
  for (const T& i : items) v.push_back(fn(i));
  return v;
}

// The folder-settings rows: identifier, the folder's flag, tone.
struct ActionRow {
  // Also the identifier the page sends back, which ChooseAction compares literally; renaming one
  // here without changing it there would stop its pending key from being set.
  const char* id;
  // A pointer to member lets one loop test a different flag of the folder for each row.
  bool platform::SettingsFolder::*flag;
  const char* tone;
};
// Row order is the order of the actions in the snapshot. The size must match the rows: with 21 and
// no new row, the last entry would hold a null id and a null flag, which ProjectRepositorySettings
// would then dereference.
constexpr std::array<ActionRow, 20> kActionRows{{
    {"manage_grants", &platform::SettingsFolder::can_manage_grants, "primary"},
    {"public_shares", &platform::SettingsFolder::can_manage_public_shares, "primary"},
    {"upload_channels", &platform::SettingsFolder::can_manage_upload_channels, "primary"},
    {"quarantine", &platform::SettingsFolder::can_review_quarantine, "primary"},
    {"browse_history", &platform::SettingsFolder::can_browse_history, "primary"},
    {"editing_policy", &platform::SettingsFolder::can_set_editing_policy, "warning"},
    {"connect_repositories", &platform::SettingsFolder::can_connect, "primary"},
    {"locate_folder", &platform::SettingsFolder::can_locate, "warning"},
    {"move_folder", &platform::SettingsFolder::can_move, "primary"},
    {"convert_folder", &platform::SettingsFolder::can_convert, "warning"},
    {"retry_conversion", &platform::SettingsFolder::can_retry_conversion, "warning"},
    {"rollback_conversion", &platform::SettingsFolder::can_rollback_conversion, "warning"},
    {"explorer_shortcut", &platform::SettingsFolder::can_explorer_shortcut, "primary"},
    {"retry_lifecycle", &platform::SettingsFolder::can_retry_lifecycle, "primary"},
    {"abandon_lifecycle", &platform::SettingsFolder::can_abandon_lifecycle, "warning"},
    {"resolve_intents", &platform::SettingsFolder::can_resolve_intents, "warning"},
    {"resolve_commit_recovery", &platform::SettingsFolder::can_resolve_commit_recovery, "warning"},
    {"detach_folder", &platform::SettingsFolder::can_detach, "warning"},
    {"delete_repository", &platform::SettingsFolder::can_delete, "danger"},
    {"load_dump", &platform::SettingsFolder::can_load_dump, "warning"},
}};

// Only the text keys vary, the ID stays the row's own. With lock_required set, the editing_policy
// row gets "repoAction.disable_editing_lock.label"; without it,
// "repoAction.enable_editing_lock.label". The page answers "editing_policy" either way.
RepositoryActionProjection actionRow(const ActionRow& row, const platform::SettingsFolder& folder) {
  std::string keyed = row.id;
  // The editing-policy row names the change it would make.
  if (keyed == "editing_policy") keyed = folder.lock_required ? "disable_editing_lock" : "enable_editing_lock";
  return {row.id, "repoAction." + keyed + ".label", "repoAction." + keyed + ".description", row.tone};
}

// At most one problem is shown. A conversion error is looked at last and replaces the folder's own
// problem.
std::optional<RepositoryProblemProjection> projectProblem(const platform::SettingsFolder& folder) {
  std::optional<RepositoryProblemProjection> out;
  if (folder.problem) {
    const platform::FolderProblem& p = *folder.problem;
    // Filled by position, so the values must follow the field order of
    // RepositoryProblemProjection.
    out = RepositoryProblemProjection{p.kind, p.path, p.more, p.since, p.code, p.reason, p.holder, p.remedy, ""};
    // The problem links to the action only if that action is offered and would really switch the
    // lock off. With lock_required false the same row would switch it on, the opposite of the
    // remedy.
    if (p.remedy == "disable_editing_lock" && folder.can_set_editing_policy && folder.lock_required) {
      out->ActionID = "editing_policy";
    }
  }
  if (!folder.conversion_error.empty()) {
    // Starts from a blank record so that no holder, code or action of the replaced problem remains
    // beside the conversion's reason.
    out = RepositoryProblemProjection{};
    out->Kind = "conversion";
    out->Reason = folder.conversion_error;
    out->Path = folder.conversion_recovery_path;
  }
  return out;
}

// Returns a string of its own, so a caller may assign the result back to the text it was made
// from, as Trimmed does.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Four keys are optional: a folder with no known last commit has no last_commit_at at all. The
// rest are present even when empty.
Value RepositoryContextProjection::ToJson() const {
  Value v = Value::object();
  putIf(v, "state_key", StateKey);
  putIf(v, "access_key", AccessKey);
  putIf(v, "editing_key", EditingKey);
  putIf(v, "last_commit_at", LastCommitAt);
  v["can_fold_inactive"] = CanFoldInactive;
  v["server_id"] = ServerID;
  v["server_name"] = ServerName;
  v["address"] = Address;
  v["realm"] = Realm;
  v["repo_id"] = RepoID;
  v["name"] = Name;
  v["local_path"] = LocalPath;
  v["state"] = State;
  v["access"] = Access;
  v["editing"] = Editing;
  return v;
}

Value RepositoryProblemProjection::ToJson() const {
  Value v{{"kind", Kind}};
  putIf(v, "path", Path);
  // 0 means nothing further to report and is left out, while remedy is written even when empty, as
  // it is for a conversion error.
  if (More != 0) v["more"] = More;
  putIf(v, "since", Since);
  putIf(v, "code", Code);
  putIf(v, "reason", Reason);
  putIf(v, "holder", Holder);
  v["remedy"] = Remedy;
  putIf(v, "action_id", ActionID);
  return v;
}

Value RepositorySnapshot::ToJson() const {
  Value v{{"shelf_can_import", ShelfCanImport}};
  putIf(v, "text_key", TextKey);
  putIf(v, "text_prefix", TextPrefix);
  v["revision"] = Revision;
  v["mode"] = Mode;
  v["title"] = Title;
  v["text"] = Text;
  v["busy"] = Busy;
  v["context"] = Context.ToJson();
  // Without a problem the key is missing, not null.
  if (Problem) v["problem"] = Problem->ToJson();
  v["actions"] = listJson(Actions, [](const RepositoryActionProjection& a) {
    return Value{{"id", a.ID}, {"label_key", a.LabelKey}, {"description_key", a.DescriptionKey}, {"tone", a.Tone}};
  });
  v["shares"] = listJson(Shares, shareJson);
  v["grants"] = listJson(Grants, grantJson);
  v["uploads"] = listJson(Uploads, uploadJson);
  // Which unfilled lists are null depends on the mode, as the page has
  // always read them.
  const bool quarantine_null = Mode == "actions" || Mode == "shares" || Mode == "grants";
  v["quarantine"] = quarantine_null ? Value(nullptr) : listJson(Quarantine, quarantineJson);
  v["shelf"] = Mode == "shelf" ? listJson(Shelf, shelfJson) : Value(nullptr);
  putIf(v, "shelf_name", ShelfName);
  putIf(v, "focus_channel_id", FocusChannelID);
  return v;
}

base::Result<RepositoryChoice> RepositoryChoice::FromJson(const Value& v) {
  base::json::ObjectReader r(v, "repository choice");
  RepositoryChoice c;
  // An absent text reads as "", so a choice without a server or repository passes here and is
  // refused later by ChooseInList.
  c.Action = TAVREL_TRY(r.OptionalString("action")).value_or("");
  c.ServerID = TAVREL_TRY(r.OptionalString("server_id")).value_or("");
  c.RepoID = TAVREL_TRY(r.OptionalString("repo_id")).value_or("");
  c.ChannelID = TAVREL_TRY(r.OptionalString("channel_id")).value_or("");
  c.RealmID = TAVREL_TRY(r.OptionalString("realm_id")).value_or("");
  c.UploadID = TAVREL_TRY(r.OptionalString("upload_id")).value_or("");
  TAVREL_TRY(r.Finish(true));
  return c;
}

RepositoryChoice RepositoryChoice::Trimmed() const {
  RepositoryChoice c = *this;
  // The pointers lead into the copy c, so the original keeps its texts. A new field of
  // RepositoryChoice has to be added to this list to be trimmed.
  for (std::string* s : {&c.Action, &c.ServerID, &c.RepoID, &c.ChannelID, &c.RealmID, &c.UploadID}) {
    *s = trimmed(*s);
  }
  return c;
}

std::string RepositoryContextKey(std::string_view server_id, std::string_view repo_id) {
  std::string key = trimmed(server_id);
  // The separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise both give
  // "abc". It also means a key is never empty, so a cleared pending key equals no repository's
  // key.
  key.push_back('\0');
  key += trimmed(repo_id);
  return key;
}

std::optional<RepositorySnapshot> ProjectRepositorySettings(const platform::SettingsDialogRequest& request) {
  // The view shows one repository of one server, so two servers, or none, give no projection even
  // if a folder would match.
  if (request.focus_repo_id.empty() || request.servers.size() != 1) return std::nullopt;
  const platform::SettingsServer& server = request.servers.front();
  const platform::SettingsFolder* folder = nullptr;
  for (const platform::SettingsFolder& f : server.folders) {
    // Compared as given, without trimming: a focus of " r1" does not find the folder "r1". With
    // duplicate ids the first folder wins.
    if (f.id == request.focus_repo_id) {
      folder = &f;
      break;
    }
  }
  if (folder == nullptr || base::TrimSpace(server.id).empty()) return std::nullopt;
  RepositorySnapshot s;
  s.Mode = "actions";
  s.TextKey = request.text_key;
  s.Title = request.title;
  s.Text = request.text;
  // A reference into s, so the assignments below fill the snapshot itself.
  RepositoryContextProjection& c = s.Context;
  c.StateKey = folder->state_key;
  c.AccessKey = folder->access_key;
  c.EditingKey = folder->editing_key;
  c.LastCommitAt = folder->last_commit_at;
  c.CanFoldInactive = folder->can_fold_inactive;
  c.ServerID = server.id;
  c.ServerName = server.name;
  c.Address = server.address;
  c.Realm = server.realm;
  c.RepoID = folder->id;
  c.Name = folder->name;
  c.LocalPath = folder->local_path;
  c.State = folder->state;
  c.Access = folder->access;
  c.Editing = folder->editing;
  for (const ActionRow& row : kActionRows) {
    // Only actions whose flag is set are listed, and ChooseAction accepts nothing outside this
    // list.
    if ((*folder).*(row.flag)) s.Actions.push_back(actionRow(row, *folder));
  }
  s.Problem = projectProblem(*folder);
  // Kept beside the offered actions: a name found here is still shown, but ChooseAction refuses it
  // with a code of its own.
  s.Unavailable = request.unavailable_actions;
  // A blank focus id can match a folder whose id is just as blank; the emptiness test at the top
  // lets that through, this one does not.
  if (base::TrimSpace(c.RepoID).empty()) return std::nullopt;
  return s;
}

// kViews stands last in the enum and so equals the number of real views, 6. A new view has to go
// before it.
RepositoryService::RepositoryService(std::shared_ptr<base::Clock> clock)
    : sessions_(std::string(kRepositorySnapshotEvent), Policy{}, std::move(clock), RepositorySnapshot{}, kViews) {}

// Only the four lists have a key. kSettings and kShelf would fall to the quarantine key, so
// callers must not pass them; Present and Cancel pick out the lists first.
std::string& RepositoryService::Pending(View view) {
  switch (view) {
    case kShares: return pending_shares_;
    case kGrants: return pending_grants_;
    case kUploads: return pending_uploads_;
    default: return pending_quarantine_;
  }
}

base::Result<RepositoryResult> RepositoryService::Present(const base::Context& ctx, View view,
                                                          RepositorySnapshot snapshot) {
  Core::Opening opening;
  opening.view = view;
  opening.snapshot = std::move(snapshot);
  if (view == kShelf) {
    // The shelf stands beside the other views and stays shown at its end.
    opening.replaces = {kShelf};
    opening.hides_on_finish = false;
  } else {
    // These five share one window, so opening any of them replaces whichever of them is open.
    opening.replaces = {kSettings, kShares, kGrants, kUploads, kQuarantine};
    // Clears the keys together with the opening, under the lock that guards them. The settings
    // view drops all four, since an earlier pick no longer counts; a list drops just its own, so
    // one pick opens it once and opening it again needs a new key.
    opening.locked = [this, view] {
      if (view == kSettings) {
        for (View v : {kShares, kGrants, kUploads, kQuarantine}) Pending(v).clear();
      } else {
        Pending(view).clear();
      }
    };
  }
  return sessions_.Present(ctx, std::move(opening), RepositoryResult{std::string(kCloseAction)});
}

base::Result<platform::SettingsDialogResult> RepositoryService::ShowSettings(
    const base::Context& ctx, const platform::SettingsDialogRequest& request) {
  std::optional<RepositorySnapshot> snapshot = ProjectRepositorySettings(request);
  // A request that cannot be projected is not an error: nothing is shown and the caller gets the
  // same "close" action as after a cancel.
  if (!snapshot) return platform::SettingsDialogResult{.action = std::string(kCloseAction)};
  RepositoryResult r = TAVREL_TRY(Present(ctx, kSettings, std::move(*snapshot)));
  return platform::SettingsDialogResult{
      .action = r.Action, .server_id = r.ServerID, .repo_id = r.RepoID, .repo_ids = r.RepoIDs};
}

Acceptance RepositoryService::ChooseAction(const RepositoryChoice& given) {
  static const Codes codes{"repository_settings_inactive", "repository_context_changed", "repository_choice_busy",
                           "repository_action_unavailable"};
  return ChooseInList(kSettings, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    // The offered test comes first: an action absent from the list gets codes.unavailable even if
    // it is also named in Unavailable, and kActionsUnavailable is left for actions the user could
    // see.
    bool offered = false;
    for (const RepositoryActionProjection& a : s.Actions) offered = offered || a.ID == choice.Action;
    if (!offered) return Core::Decision{codes.unavailable, {}};
    if (std::ranges::find(s.Unavailable, choice.Action) != s.Unavailable.end()) {
      return Core::Decision{std::string(kActionsUnavailable), {}};
    }
    // The list the user picked here may open next for this repository.
    const std::string key = RepositoryContextKey(choice.ServerID, choice.RepoID);
    // Set only after both refusals, so a refused choice leaves the keys alone. A new pick
    // overwrites the key of its kind: choosing quarantine for a second repository withdraws it
    // from the first.
    if (choice.Action == "public_shares") pending_shares_ = key;
    if (choice.Action == "manage_grants") pending_grants_ = key;
    if (choice.Action == "upload_channels") pending_uploads_ = key;
    if (choice.Action == "quarantine") pending_quarantine_ = key;
    RepositoryResult r{choice.Action, "", choice.ServerID, choice.RepoID, {}};
    // Just this action fills the list of repositories, with the chosen one as its single entry;
    // the others leave it empty.
    if (choice.Action == "connect_repositories") r.RepoIDs = {choice.RepoID};
    return Core::Decision{{}, std::move(r)};
  });
}

// The choice is trimmed once, and both the context test and decide see that same copy.
Acceptance RepositoryService::ChooseInList(
    View view, const Codes& codes, const RepositoryChoice& given,
    const std::function<Core::Decision(const RepositorySnapshot&, const RepositoryChoice&)>& decide) {
  const RepositoryChoice choice = given.Trimmed();
  return sessions_.Choose(
      view, codes,
      [&](const RepositorySnapshot& s) {
        // The tests for empty ids matter before any view has opened: the blank snapshot has empty
        // ids too, and a choice without ids would otherwise match it.
        return !choice.ServerID.empty() && !choice.RepoID.empty() && choice.ServerID == s.Context.ServerID &&
               choice.RepoID == s.Context.RepoID;
      },
      [&](const RepositorySnapshot& s) { return decide(s, choice); });
}

void RepositoryService::Cancel() {
  // Unlike the opening of a view, a cancel covers the shelf as well. The keys go too, so a list
  // picked just before does not open afterwards on the strength of that pick.
  sessions_.Cancel({kSettings, kShares, kGrants, kUploads, kQuarantine, kShelf},
                   RepositoryResult{std::string(kCloseAction)}, [this] {
                     for (View v : {kShares, kGrants, kUploads, kQuarantine}) Pending(v).clear();
                   });
}

void RepositoryService::RenameContext(std::string_view server_id, std::string_view repo_id, std::string_view name) {
  sessions_.Update(
      [&](RepositorySnapshot& s) {
        // Ids are compared as given, without trimming. For another repository the snapshot is left
        // untouched, and for the shown one only the name changes, not the title.
        if (s.Context.ServerID != server_id || s.Context.RepoID != repo_id) return false;
        s.Context.Name = std::string(name);
        return true;
      },
      true);
}

std::vector<NamedPageMethod> RepositoryService::PageMethods() {
  using Choose = Acceptance (RepositoryService::*)(const RepositoryChoice&);
  // The returned calls hold this, so the service has to outlive the list.
  std::vector<NamedPageMethod> out = {
      {"RepositoryService", "Snapshot", [this](const Value&) -> base::Result<Value> { return Snapshot().ToJson(); }},
      {"RepositoryService", "Cancel",
       [this](const Value&) -> base::Result<Value> {
         Cancel();
         return Value(nullptr);
       }},
  };
  const std::vector<std::pair<const char*, Choose>> choices = {
      {"ChooseAction", &RepositoryService::ChooseAction},         {"ChooseShare", &RepositoryService::ChooseShare},
      {"ChooseGrant", &RepositoryService::ChooseGrant},           {"ChooseUpload", &RepositoryService::ChooseUpload},
      {"ChooseQuarantine", &RepositoryService::ChooseQuarantine}, {"ChooseShelf", &RepositoryService::ChooseShelf},
  };
  for (const auto& [name, fn] : choices) {
    // name and fn are captured by value, which keeps the call valid after choices is gone. Only
    // bad arguments make the call fail; a refused choice is a successful call whose record carries
    // the code.
    out.push_back({"RepositoryService", name, [this, name, fn](const Value& args) -> base::Result<Value> {
                     const Value* record = TAVREL_TRY(OneRecordArg(name, args));
                     RepositoryChoice choice = TAVREL_TRY(RepositoryChoice::FromJson(*record));
                     return (this->*fn)(choice).ToJson();
                   }});
  }
  return out;
}

base::Result<platform::SettingsDialogResult> SettingsBrowserRouter::ShowSettings(
    const base::Context& ctx, const platform::SettingsDialogRequest& request) {
  // A focus of blanks alone counts as none and goes to the server settings. Any other focus stays
  // with the folder window even when no folder matches, and then answers "close".
  if (!base::TrimSpace(request.focus_repo_id).empty()) return repository_.ShowSettings(ctx, request);
  if (server_settings_ == nullptr) return base::Fail("server settings window is unavailable");
  return server_settings_->ShowSettings(ctx, request);
}

}  // namespace tavrel::windows
