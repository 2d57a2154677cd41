// repository_lists.cpp: the folder window's five lists: their projections,
// the key that lets a list open, and the row choices.
#include <functional>

#include "internal/gui/windows/repository.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

namespace {

// Turns the controller's list requests into snapshots for the page, and the page's row choices
// into results for the controller. A Show method projects its request, checks that the list may
// open for this repository, and then waits in Present until a choice or a cancel arrives; the
// matching Choose method tests the choice against the snapshot on show. Shares, grants, uploads
// and quarantine each keep a pending key naming the repository they may open for. A direct entry
// or an accepted row choice sets that key, so a refreshed list can follow its own action. The
// shelf has no key, and the visibility question goes through the prompt service instead.
std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }
// Identifiers made up of white space count as missing throughout these projections.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Folds ASCII letters and nothing else. Bytes of multi-byte UTF-8 characters lie outside A to Z
// and pass through unchanged, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The context of a list opened from outside the folder view: only the
// request's identifiers and name.
RepositoryContextProjection bareContext(const std::string& server_id, const std::string& repo_id,
                                        const std::string& name) {
  // Fields not set here keep their defaults, so facts about a folder viewed earlier don't carry
  // over into this list.
  RepositoryContextProjection c;
  c.ServerID = server_id;
  c.RepoID = repo_id;
  c.Name = name;
  return c;
}

// A list without both identifiers can't be opened, as its choices could not be tied to a
// repository.
bool contextUsable(const RepositoryContextProjection& c) { return !blank(c.ServerID) && !blank(c.RepoID); }

RepositorySnapshot listSnapshot(std::string mode, const std::string& text_key, const std::string& title,
                                const std::string& text, RepositoryContextProjection context) {
  RepositorySnapshot s;
  s.Mode = std::move(mode);
  s.TextKey = text_key;
  s.Title = title;
  s.Text = text;
  s.Context = std::move(context);
  return s;
}

// Row lookup by identifier in a list; null when not listed.
template <class T>
const T* listed(const std::vector<T>& rows, const std::string& id, std::string T::*field) {
  // An empty id finds nothing, even if a row has an empty id itself. Share rows can, since
  // projectShares doesn't drop them.
  if (id.empty()) return nullptr;
  for (const T& r : rows) {
    // The comparison is exact and the first match wins. Most projections trim their ids, so the
    // page has to send an id back as it was shown. The pointer is good only as long as the vector
    // stays unchanged.
    if (r.*field == id) return &r;
  }
  return nullptr;
}

}  // namespace

// Decides which rows offer edit, revoke and resend. " Active " counts as active; an empty or
// unfamiliar state doesn't, so those actions stay off for it.
bool IsActiveState(std::string_view state) {
  // "aktywne" is ASCII; its letter case folds as the English word's does.
  const std::string s = lower(base::TrimSpace(state));
  return s == "active" || s == "aktywne";
}

// Rounds up to whole units, so a file is never shown smaller than it is: 1023 gives "1023 B", 1025
// gives "2 KB" and 1572864 gives "2 MB". The shelf uses it as well.
std::string QuarantineSizeLabel(int64_t bytes) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = 1024 * 1024;
  if (bytes < kKiB) return base::Sprintf("%d B", bytes);
  // Tested before the KB case, which would otherwise take every larger size too. One byte below
  // this limit still reads "1024 KB".
  if (bytes >= kMiB) return base::Sprintf("%d MB", (bytes + kMiB - 1) / kMiB);
  return base::Sprintf("%d KB", (bytes + kKiB - 1) / kKiB);
}

namespace {

// Takes its context from the request instead of the window, so it needs no session state and can
// run before the lock. A request without shares still gives a snapshot, from which the first share
// can be created.
std::optional<RepositorySnapshot> projectShares(const platform::PublicShareDialogRequest& r) {
  if (blank(r.server_id) || blank(r.repo_id)) return std::nullopt;
  RepositorySnapshot s =
      listSnapshot("shares", r.text_key, r.title, r.text, bareContext(r.server_id, r.repo_id, r.repository_name));
  s.FocusChannelID = r.focus_channel_id;
  for (const platform::PublicShareSummary& x : r.shares) {
    const bool active = IsActiveState(x.state);
    PublicShareProjection p;
    p.PublicURL = x.public_url;
    p.ChannelID = x.channel_id;
    p.Address = x.address;
    p.State = x.state;
    p.StateKey = x.state_key;
    p.SourceRoot = x.source_root;
    p.Recipients = x.recipients;
    p.Password = x.password;
    p.Revision = x.revision;
    // A resend needs someone to send to, besides an active share and the right to manage
    // invitations.
    p.CanResend = active && x.can_resend && !blank(x.recipients);
    p.CanEdit = active;
    p.CanRevoke = active;
    // Independent of the state, so a revoked share can still be deleted. Without a channel id
    // there is nothing to name in the choice.
    p.CanDelete = !blank(x.channel_id);
    s.Shares.push_back(std::move(p));
  }
  return s;
}

std::optional<RepositorySnapshot> projectGrants(const platform::RealmGrantDialogRequest& r,
                                                const RepositoryContextProjection& context) {
  // Unlike the other lists, this one doesn't open empty: its choices all need a recipient's row.
  if (!contextUsable(context) || r.recipients.empty()) return std::nullopt;
  RepositorySnapshot s = listSnapshot("grants", r.text_key, r.title, r.text, context);
  for (const platform::RealmGrantRecipient& x : r.recipients) {
    if (blank(x.realm_id)) continue;
    const bool active = IsActiveState(x.state);
    RealmGrantProjection g;
    g.RealmID = trimmedText(x.realm_id);
    g.Alias = x.alias;
    // Trimmed because the two lines below compare it exactly with "r" and "rw".
    g.Access = trimmedText(x.access);
    g.State = x.state;
    // Hides just the access already in force. An active "r" grant offers write and revoke; an
    // inactive "rw" one offers read and write but no revoke.
    g.CanRead = !(active && g.Access == "r");
    g.CanWrite = !(active && g.Access == "rw");
    g.CanRevoke = active;
    s.Grants.push_back(std::move(g));
  }
  // Recipients may have been given and all dropped for blank realm ids, so emptiness is tested
  // again after the loop.
  if (s.Grants.empty()) return std::nullopt;
  return s;
}

// An empty channel list is a valid snapshot, since "create" doesn't need a row.
std::optional<RepositorySnapshot> projectUploads(const platform::UploadChannelDialogRequest& r,
                                                 const RepositoryContextProjection& context) {
  if (!contextUsable(context)) return std::nullopt;
  RepositorySnapshot s = listSnapshot("uploads", r.text_key, r.title, r.text, context);
  for (const platform::UploadChannelSummary& x : r.channels) {
    if (blank(x.channel_id)) continue;
    const bool active = IsActiveState(x.state);
    UploadChannelProjection u;
    u.ChannelID = trimmedText(x.channel_id);
    u.Address = x.address;
    u.State = x.state;
    u.StateKey = x.state_key;
    u.Recipients = x.recipients;
    u.RequireOTP = x.require_otp;
    u.CanEdit = active;
    u.CanRevoke = active;
    // The right is given once per request here, while a share carries it on each row.
    u.CanResend = active && r.can_manage_invitations;
    // Rows with a blank id were skipped above, so each remaining one can be named for deletion.
    u.CanDelete = true;
    s.Uploads.push_back(std::move(u));
  }
  return s;
}

std::optional<RepositorySnapshot> projectQuarantine(const platform::QuarantineDialogRequest& r,
                                                    const RepositoryContextProjection& context) {
  if (!contextUsable(context)) return std::nullopt;
  RepositorySnapshot s = listSnapshot("quarantine", r.text_key, r.title, r.text, context);
  s.TextPrefix = r.text_prefix;
  for (const platform::QuarantineItem& x : r.items) {
    if (blank(x.upload_id)) continue;
    QuarantineItemProjection q;
    q.UploadID = trimmedText(x.upload_id);
    // Falls back to the upload id, so the row has a name to show even if the request gives none.
    q.OriginalName = blank(x.original_name) ? q.UploadID : trimmedText(x.original_name);
    q.Size = x.size;
    q.SizeLabel = QuarantineSizeLabel(x.size);
    q.AVVerdict = x.av_verdict;
    q.RemainingHours = x.remaining_hours;
    s.Quarantine.push_back(std::move(q));
  }
  return s;
}

std::optional<RepositorySnapshot> projectShelf(const platform::ShelfDialogRequest& r,
                                               const RepositoryContextProjection& context) {
  // A shelf belongs to one channel, so the channel id is required besides the two repository
  // identifiers.
  if (!contextUsable(context) || blank(r.channel_id)) return std::nullopt;
  RepositorySnapshot s = listSnapshot("shelf", r.text_key, r.title, r.text, context);
  s.TextPrefix = r.text_prefix;
  s.ShelfName = r.shelf_name;
  // ChooseShelf compares the channel of each choice with this value, and checks imports against
  // the flag below.
  s.FocusChannelID = r.channel_id;
  s.ShelfCanImport = r.can_import;
  for (const platform::ShelfItem& x : r.items) {
    if (blank(x.upload_id)) continue;
    ShelfItemProjection i;
    i.UploadID = trimmedText(x.upload_id);
    i.RepoPath = x.repo_path;
    // The first text that isn't blank wins: the original name, then the path in the repository,
    // then the upload id.
    i.OriginalName = !blank(x.original_name) ? trimmedText(x.original_name)
                     : !blank(x.repo_path)   ? trimmedText(x.repo_path)
                                             : i.UploadID;
    i.Size = x.size;
    i.SizeLabel = QuarantineSizeLabel(x.size);
    i.Revision = x.revision;
    i.AcceptedAt = x.accepted_at;
    s.Shelf.push_back(std::move(i));
  }
  return s;
}

}  // namespace

base::Result<platform::PublicShareDialogResult> RepositoryService::ShowPublicShares(
    const base::Context& ctx, const platform::PublicShareDialogRequest& request) {
  const platform::PublicShareDialogResult close{std::string(kCloseAction), ""};
  std::optional<RepositorySnapshot> snapshot = projectShares(request);
  // Requests without usable identifiers end here, before the pending key can be touched.
  if (!snapshot) return close;
  const std::string key = RepositoryContextKey(request.server_id, request.repo_id);
  // Setting and comparing the key happen under one lock. Present comes after the lock is released,
  // because it waits for the page's answer.
  const bool open = sessions_.Locked([&](RepositorySnapshot&) {
    if (request.direct_entry) pending_shares_ = key;
    // Without a direct entry, the key must already name this repository, left by an earlier
    // accepted choice. A request for another repository gets "close" and nothing is shown.
    return pending_shares_ == key;
  });
  if (!open) return close;
  // An error from Present goes straight to the caller; a cancel is an ordinary result with the
  // "close" action.
  RepositoryResult r = TAVREL_TRY(Present(ctx, kShares, std::move(*snapshot)));
  return platform::PublicShareDialogResult{r.Action, r.ID};
}

base::Result<platform::RealmGrantDialogResult> RepositoryService::ShowRealmGrants(
    const base::Context& ctx, const platform::RealmGrantDialogRequest& request) {
  const platform::RealmGrantDialogResult close{std::string(kCloseAction), ""};
  std::optional<RepositorySnapshot> snapshot = sessions_.Locked([&](RepositorySnapshot& s) {
    std::optional<RepositorySnapshot> out;
    // The grant list is projected with the window's current context, so the pending key is
    // compared with the repository on show.
    const std::string key = RepositoryContextKey(s.Context.ServerID, s.Context.RepoID);
    // The empty key is refused on its own, so it can't open a list whatever key an empty context
    // produces.
    if (pending_grants_.empty() || pending_grants_ != key) return out;
    out = projectGrants(request, s.Context);
    // Nothing was there to show, so the permission is withdrawn and the list needs a new pick
    // before it can open.
    if (!out) pending_grants_.clear();
    return out;
  });
  if (!snapshot) return close;
  RepositoryResult r = TAVREL_TRY(Present(ctx, kGrants, std::move(*snapshot)));
  return platform::RealmGrantDialogResult{r.Action, r.ID};
}

base::Result<platform::UploadChannelDialogResult> RepositoryService::ShowUploadChannels(
    const base::Context& ctx, const platform::UploadChannelDialogRequest& request) {
  const platform::UploadChannelDialogResult close{std::string(kCloseAction), ""};
  std::optional<RepositorySnapshot> snapshot = sessions_.Locked([&](RepositorySnapshot& s) {
    std::optional<RepositorySnapshot> out;
    // A direct entry counts only with both identifiers. Otherwise the request is treated like one
    // that follows a pick and depends on the key already stored.
    if (request.direct_entry && !request.server_id.empty() && !request.repo_id.empty()) {
      // A direct entry takes the window to its repository without a new
      // revision: nothing is shown until the list itself is.
      s.Context = bareContext(request.server_id, request.repo_id, request.repository_name);
      pending_uploads_ = RepositoryContextKey(request.server_id, request.repo_id);
    }
    const std::string key = RepositoryContextKey(s.Context.ServerID, s.Context.RepoID);
    if (pending_uploads_.empty() || pending_uploads_ != key) return out;
    out = projectUploads(request, s.Context);
    if (!out) pending_uploads_.clear();
    return out;
  });
  if (!snapshot) return close;
  RepositoryResult r = TAVREL_TRY(Present(ctx, kUploads, std::move(*snapshot)));
  return platform::UploadChannelDialogResult{r.Action, r.ID};
}

base::Result<platform::QuarantineDialogResult> RepositoryService::ShowQuarantine(
    const base::Context& ctx, const platform::QuarantineDialogRequest& request) {
  const platform::QuarantineDialogResult close{std::string(kCloseAction), ""};
  std::optional<RepositorySnapshot> snapshot = sessions_.Locked([&](RepositorySnapshot& s) {
    std::optional<RepositorySnapshot> out;
    // The identifiers are taken as they come. Blank ones are turned down by projectQuarantine, and
    // the call ends in "close".
    if (request.direct_entry) {
      s.Context = bareContext(request.server_id, request.repo_id, request.repository_name);
      pending_quarantine_ = RepositoryContextKey(request.server_id, request.repo_id);
    }
    const std::string key = RepositoryContextKey(s.Context.ServerID, s.Context.RepoID);
    if (pending_quarantine_.empty() || pending_quarantine_ != key) return out;
    out = projectQuarantine(request, s.Context);
    if (!out) pending_quarantine_.clear();
    return out;
  });
  if (!snapshot) return close;
  RepositoryResult r = TAVREL_TRY(Present(ctx, kQuarantine, std::move(*snapshot)));
  return platform::QuarantineDialogResult{r.Action, r.ID};
}

base::Result<platform::ShelfDialogResult> RepositoryService::ShowShelf(const base::Context& ctx,
                                                                       const platform::ShelfDialogRequest& request) {
  const platform::ShelfDialogResult close{std::string(kCloseAction), ""};
  // A local copy: the changes below reach the window only with the snapshot that Present puts up.
  RepositoryContextProjection context = Snapshot().Context;
  // Both identifiers are replaced or neither, so the context can't mix a server from the request
  // with a repository from the window.
  if (!request.server_id.empty() && !request.repo_id.empty()) {
    context.ServerID = request.server_id;
    context.RepoID = request.repo_id;
  }
  if (!request.repository_name.empty()) context.Name = request.repository_name;
  std::optional<RepositorySnapshot> snapshot = projectShelf(request, context);
  if (!snapshot) return close;
  RepositoryResult r = TAVREL_TRY(Present(ctx, kShelf, std::move(*snapshot)));
  return platform::ShelfDialogResult{r.Action, r.ID};
}

// Accepts a choice only if the shown row offers it, so the page can't obtain an action that its
// snapshot had switched off.
Acceptance RepositoryService::ChooseShare(const RepositoryChoice& given) {
  static const Codes codes{"public_shares_inactive", "repository_context_changed", "repository_choice_busy",
                           "public_share_action_unavailable"};
  return ChooseInList(kShares, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    const PublicShareProjection* row = listed(s.Shares, choice.ChannelID, &PublicShareProjection::ChannelID);
    const std::string& a = choice.Action;
    // "create" must come without a channel id; with one it is refused, as no row offers it. The
    // other actions need a listed row and its matching flag.
    const bool allowed = (a == "create" && choice.ChannelID.empty()) ||
                         (row != nullptr && ((a == "edit" && row->CanEdit) || (a == "resend" && row->CanResend) ||
                                             (a == "revoke" && row->CanRevoke) || (a == "delete" && row->CanDelete)));
    if (!allowed) return Core::Decision{codes.unavailable, {}};
    // Stored only for an accepted choice. It lets the controller carry out the action and open the
    // refreshed list without another pick.
    pending_shares_ = RepositoryContextKey(choice.ServerID, choice.RepoID);
    // The empty first member means no refusal code; the second holds the action and id that the
    // waiting Show call returns.
    return Core::Decision{{}, {a, a == "create" ? "" : choice.ChannelID}};
  });
}

Acceptance RepositoryService::ChooseGrant(const RepositoryChoice& given) {
  static const Codes codes{"realm_grants_inactive", "repository_context_changed", "repository_choice_busy",
                           "realm_grant_action_unavailable"};
  return ChooseInList(kGrants, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    const RealmGrantProjection* row = listed(s.Grants, choice.RealmID, &RealmGrantProjection::RealmID);
    const std::string& a = choice.Action;
    // Each action needs a row here. A recipient with active "rw" access is therefore refused
    // "grant_write" but may be given "grant_read".
    const bool allowed = row != nullptr && ((a == "grant_read" && row->CanRead) ||
                                            (a == "grant_write" && row->CanWrite) || (a == "revoke" && row->CanRevoke));
    if (!allowed) return Core::Decision{codes.unavailable, {}};
    pending_grants_ = RepositoryContextKey(choice.ServerID, choice.RepoID);
    return Core::Decision{{}, {a, choice.RealmID}};
  });
}

Acceptance RepositoryService::ChooseUpload(const RepositoryChoice& given) {
  static const Codes codes{"upload_channels_inactive", "repository_context_changed", "repository_choice_busy",
                           "upload_channel_action_unavailable"};
  return ChooseInList(kUploads, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    const UploadChannelProjection* row = listed(s.Uploads, choice.ChannelID, &UploadChannelProjection::ChannelID);
    const std::string& a = choice.Action;
    const bool allowed =
        (a == "create" && choice.ChannelID.empty()) ||
        (row != nullptr && (a == "browse" || (a == "edit" && row->CanEdit) || (a == "resend" && row->CanResend) ||
                            (a == "revoke" && row->CanRevoke) || (a == "delete" && row->CanDelete)));
    if (!allowed) return Core::Decision{codes.unavailable, {}};
    pending_uploads_ = RepositoryContextKey(choice.ServerID, choice.RepoID);
    return Core::Decision{{}, {a, a == "create" ? "" : choice.ChannelID}};
  });
}

Acceptance RepositoryService::ChooseQuarantine(const RepositoryChoice& given) {
  static const Codes codes{"quarantine_inactive", "repository_context_changed", "repository_choice_busy",
                           "quarantine_action_unavailable"};
  return ChooseInList(kQuarantine, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    const QuarantineItemProjection* row = listed(s.Quarantine, choice.UploadID, &QuarantineItemProjection::UploadID);
    // Neither action depends on the item's data; being listed is enough.
    const bool allowed = row != nullptr && (choice.Action == "fetch" || choice.Action == "hide");
    if (!allowed) return Core::Decision{codes.unavailable, {}};
    pending_quarantine_ = RepositoryContextKey(choice.ServerID, choice.RepoID);
    return Core::Decision{{}, {choice.Action, choice.UploadID}};
  });
}

Acceptance RepositoryService::ChooseShelf(const RepositoryChoice& given) {
  // The four general refusals share one code, so the page can tell only a missing item apart from
  // them.
  static const Codes codes{"shelf_action_unavailable", "shelf_action_unavailable", "shelf_action_unavailable",
                           "shelf_action_unavailable"};
  return ChooseInList(kShelf, codes, given, [&](const RepositorySnapshot& s, const RepositoryChoice& choice) {
    const std::string& a = choice.Action;
    const bool channel = choice.ChannelID == s.FocusChannelID;
    const bool item_action = a == "fetch" || (a == "import" && s.ShelfCanImport);
    // Actions on the whole shelf must come without an upload id. "refresh" works on an empty shelf
    // too, while "import_all" needs items and the right to import.
    const bool list_action =
        choice.UploadID.empty() && ((a == "import_all" && !s.Shelf.empty() && s.ShelfCanImport) || a == "refresh");
    if (!channel || (!item_action && !list_action)) return Core::Decision{codes.unavailable, {}};
    // Checked after channel and action, so this code means that the request was otherwise
    // acceptable and just the item is not on the shelf.
    if (item_action && listed(s.Shelf, choice.UploadID, &ShelfItemProjection::UploadID) == nullptr) {
      return Core::Decision{"shelf_item_unavailable", {}};
    }
    // No pending key is stored, because ShowShelf doesn't ask for one.
    return Core::Decision{{}, {a, item_action ? choice.UploadID : ""}};
  });
}

// Asks through the shared prompt instead of a list of its own. Without a prompt service the answer
// is "close", the same as a cancelled question.
base::Result<platform::RealmVisibilityDialogResult> RealmGrantBrowserAdapter::ShowRealmVisibility(
    const base::Context& ctx, const platform::RealmVisibilityDialogRequest& request) {
  const platform::RealmVisibilityDialogResult close{std::string(kCloseAction)};
  if (prompt_ == nullptr) return close;
  PromptSelectRequest select;
  select.PresentationKey = "select.visibility";
  select.PresentationArgs = {{"name", request.realm_name}};
  select.Title = request.title;
  select.Text = request.text;
  // The first text of each option is the value that comes back in the answer and is compared
  // below.
  select.Options = {{"listed", "Visible", ""}, {"hidden", "Hidden", ""}};
  PromptSelectResult got = TAVREL_TRY(prompt_->SelectOne(ctx, select));
  if (got.Cancelled) return close;
  const std::string value = trimmedText(got.Value);
  // Only the two offered values are passed on; an empty or unknown one falls through to "close",
  // so the caller sees no third visibility.
  if (value == "listed" || value == "hidden") return platform::RealmVisibilityDialogResult{value};
  return close;
}

}  // namespace tavrel::windows
