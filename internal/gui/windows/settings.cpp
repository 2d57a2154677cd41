// settings.cpp: the server settings window's projection, its session and
// the virtual-folder switch.
#include "internal/gui/windows/settings.hpp"

#include <algorithm>

#include "internal/gui/platform/wizard.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/base/unicode.hpp"

namespace tavrel::windows {

namespace cv1 = contract::v1;
using base::json::Value;

Value SettingsActionProjection::ToJson() const {
  return Value{{"id", ID}, {"label_key", LabelKey}, {"description_key", DescriptionKey}, {"tone", Tone}};
}

Value SettingsServerProjection::ToJson() const {
  Value actions = Value::array();
  for (const auto& a : Actions) actions.push_back(a.ToJson());
  Value v = Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["address"] = Address;
  v["realm"] = Realm;
  v["client_id"] = ClientID;
  v["session_timeout_min"] = SessionTimeoutMin;
  v["can_set_session_timeout"] = CanSetSessionTimeout;
  v["actions"] = std::move(actions);
  return v;
}

// An absent status or text key leaves its key out instead of sending null, so the page must test
// for the key. A snapshot with neither begins with revision.
Value SettingsSnapshot::ToJson() const {
  Value v = Value::object();
  if (VirtualFolders) v["virtual_folders"] = cv1::ToJSON(*VirtualFolders);
  if (!TextKey.empty()) v["text_key"] = TextKey;
  v["revision"] = Revision;
  v["title"] = Title;
  v["text"] = Text;
  v["server"] = Server.ToJson();
  return v;
}

namespace {

// Both views point at string literals, so the table is a compile-time constant. The names are not
// a mechanical rewriting of the ids: "delete_repository" has "DeleteRepo".
struct ActionKeys {
  std::string_view id;
  std::string_view name;  // of the catalogue keys
};

// Every action the wizard may name, with the name of its catalogue keys.
constexpr ActionKeys kActionKeys[] = {
    {"load_dump", "LoadDump"},
    {"add_folder", "AddFolder"},
    {"pair_mobile", "PairMobile"},
    {"realm_alias", "RealmAlias"},
    {"remove_realm", "RemoveRealm"},
    {"locate_folder", "LocateFolder"},
    {"manage_grants", "ManageGrants"},
    {"public_shares", "PublicShares"},
    {"detach_folder", "DetachFolder"},
    {"detach_server", "DetachServer"},
    {"browse_history", "BrowseHistory"},
    {"editing_policy", "EditingPolicy"},
    {"realm_branding", "RealmBranding"},
    {"upload_channels", "UploadChannels"},
    {"realm_visibility", "RealmVisibility"},
    {"delete_repository", "DeleteRepo"},
    {"connect_repositories", "ConnectRepos"},
};

// "add_folder" gives settingsAction.AddFolder.label and .description with the tone primary. An id
// missing from the table still gets a row, with the name "default" and, unless it is listed below,
// the primary tone.
SettingsActionProjection ProjectAction(const platform::SettingsWizardAction& a) {
  std::string_view name = "default";
  for (const ActionKeys& k : kActionKeys) {
    if (k.id == a.id) name = k.name;
  }
  SettingsActionProjection p;
  p.ID = a.id;
  p.LabelKey = "settingsAction." + std::string(name) + ".label";
  p.DescriptionKey = "settingsAction." + std::string(name) + ".description";
  if (a.id == "remove_realm" || a.id == "delete_repository") {
    p.Tone = "danger";
  } else if (a.id == "detach_folder" || a.id == "detach_server") {
    p.Tone = "warning";
  } else {
    p.Tone = "primary";
  }
  return p;
}

}  // namespace

// Works from the request alone. The revision stays 0 and VirtualFolders stays empty here;
// ShowSettings fills in the status from the dashboard.
std::optional<SettingsSnapshot> ProjectSettingsRequest(const platform::SettingsDialogRequest& request) {
  const platform::SettingsWizard wizard = platform::BuildSettingsWizard(request);
  // Both counts are checked because front() is called below on the request's servers and on the
  // wizard's, and front() on an empty vector is undefined.
  if (request.servers.size() != 1 || wizard.servers.size() != 1) return std::nullopt;
  const platform::SettingsServer& s = request.servers.front();
  if (base::TrimSpace(s.id).empty()) return std::nullopt;
  SettingsSnapshot snap;
  snap.TextKey = request.text_key;
  snap.Title = request.title;
  snap.Text = request.text;
  // These actions keep their rows; Choose refuses them later with a code of its own.
  snap.Unavailable = request.unavailable_actions;
  snap.Server = {.ID = s.id,
                 .Name = s.name,
                 .Address = s.address,
                 .Realm = s.realm,
                 .ClientID = s.client_id,
                 .SessionTimeoutMin = s.session_timeout_min,
                 .CanSetSessionTimeout = s.can_set_session_timeout,
                 .Actions = {}};
  for (const platform::SettingsWizardAction& a : wizard.servers.front().actions) {
    // The time-out has no row and is offered through CanSetSessionTimeout, which is why Choose
    // tests that action apart from the list.
    if (a.id == "session_timeout" || a.id == "pair_mobile" || a.needs_folder) continue;
    snap.Server.Actions.push_back(ProjectAction(a));
  }
  return snap;
}

// Passes the client's answer or error on unchanged; apply checks that the answer matches the
// request.
base::Result<cv1::VirtualFoldersStatus> ContractVirtualFolders::VirtualFolders(const base::Context& ctx,
                                                                               const std::string& server_id,
                                                                               bool enabled) {
  cv1::VirtualFoldersPayload p;
  p.ServerID = server_id;
  p.Enabled = enabled;
  return client_.VirtualFolders(ctx, p);
}

std::optional<cv1::VirtualFoldersStatus> OfferedVirtualFolders(const app::ViewModelRef& vm,
                                                               std::string_view server_id) {
  // The null test must come before the fields are read, and the test of vm->VirtualFolders is what
  // allows it to be dereferenced further down.
  if (server_id.empty() || !vm || !vm->Connected || vm->Stale || !vm->VirtualFolders) return std::nullopt;
  const auto cap = vm->Capabilities.find(kVirtualFoldersCapability);
  // The capability must be present and true; one listed as false counts the same as a missing one.
  if (cap == vm->Capabilities.end() || !cap->second) return std::nullopt;
  const bool listed =
      std::ranges::any_of(vm->Servers, [&](const app::ServerViewModel& s) { return s.ID == server_id; });
  if (!listed) return std::nullopt;
  cv1::VirtualFoldersStatus out;
  out.ServerID = std::string(server_id);
  const auto& per = vm->VirtualFolders->Servers;
  const auto it = per.find(std::string(server_id));
  // A listed server without an entry in the status map is offered as switched off. With "s1" among
  // the servers and an empty map, the result is {"s1", false}, not nullopt.
  out.Enabled = it != per.end() && it->second;
  return out;
}

// The final 1 gives the core a single view, which is why the methods below use view 0 throughout.
// Both ports are kept as plain pointers and not owned, so they must outlive the service.
SettingsService::SettingsService(VirtualFolderClient* client, SettingsDashboard* dashboard,
                                 std::shared_ptr<base::Clock> clock)
    : client_(client),
      dashboard_(dashboard),
      sessions_(std::string(kSettingsSnapshotEvent),
                Policy{.close_without_resolving = true, .availability_before_busy = true}, std::move(clock),
                SettingsSnapshot{}, 1) {}

base::Result<platform::SettingsDialogResult> SettingsService::ShowSettings(
    const base::Context& ctx, const platform::SettingsDialogRequest& request) {
  // Serves both as the answer to a request the window does not show, which is no error, and as the
  // value Present gives a session closed without a choice.
  const platform::SettingsDialogResult close{.action = "close"};
  std::optional<SettingsSnapshot> snap = ProjectSettingsRequest(request);
  if (!snap) return close;
  // Read once, as the window opens. Without a dashboard the status stays empty, the page gets no
  // virtual_folders key, and VirtualFolders refuses the switch.
  if (dashboard_ != nullptr) snap->VirtualFolders = OfferedVirtualFolders(dashboard_->ViewModel(), snap->Server.ID);
  Sessions<SettingsSnapshot, platform::SettingsDialogResult>::Opening opening;
  opening.snapshot = std::move(*snap);
  return sessions_.Present(ctx, std::move(opening), close);
}

// The result goes to the caller waiting in ShowSettings; the page gets only the Acceptance. Both
// arguments are trimmed first, so a blank server_id becomes empty and can match no session.
Acceptance SettingsService::Choose(std::string action, std::string server_id) {
  action = std::string(base::TrimSpace(action));
  server_id = std::string(base::TrimSpace(server_id));
  const Codes codes{.inactive = std::string(kSettingsInactive),
                    .context_changed = std::string(kSettingsContextChanged),
                    .busy = std::string(kSettingsChoiceBusy),
                    .unavailable = std::string(kSettingsActionUnavailable)};
  using Decision = Sessions<SettingsSnapshot, platform::SettingsDialogResult>::Decision;
  // The empty test is needed because the core starts with a default snapshot whose Server.ID is
  // empty, which an empty argument would otherwise equal.
  return sessions_.Choose(
      0, codes, [&](const SettingsSnapshot& s) { return !server_id.empty() && server_id == s.Server.ID; },
      [&](const SettingsSnapshot& s) -> Decision {
        const bool timeout = action == "session_timeout" && s.Server.CanSetSessionTimeout;
        const bool listed =
            std::ranges::any_of(s.Server.Actions, [&](const SettingsActionProjection& a) { return a.ID == action; });
        if (!timeout && !listed) return {.code = codes.unavailable, .result = {}};
        // Tested after the listing so that the codes stay apart: an action with a row that cannot
        // be started gets kActionsUnavailable, one that was not offered gets
        // kSettingsActionUnavailable.
        if (std::ranges::find(s.Unavailable, action) != s.Unavailable.end()) {
          return {.code = std::string(kActionsUnavailable), .result = {}};
        }
        return {.code = {}, .result = {.action = action, .server_id = server_id}};
      });
}

void SettingsService::Cancel() { sessions_.Cancel({0}, platform::SettingsDialogResult{.action = "close"}); }

// The flag is tested and set within one Locked call, so of two calls at once just one gets the
// switch. Success also proves both ports non-null, which the callers and apply rely on. Whoever
// gets true must clear switching_ again.
bool SettingsService::takeSwitch(const std::function<bool(const SettingsSnapshot&)>& allowed) {
  return sessions_.Locked([&](const SettingsSnapshot& s) {
    if (switching_ || client_ == nullptr || dashboard_ == nullptr || !allowed(s)) return false;
    switching_ = true;
    return true;
  });
}

Acceptance SettingsService::VirtualFolders(bool enabled, uint64_t revision) {
  std::string server_id;
  // Needed beside the revision: the core keeps the last snapshot after a session ends, so a late
  // call with that revision would otherwise still match.
  const bool active = sessions_.Active(0);
  const bool taken = active && takeSwitch([&](const SettingsSnapshot& s) {
                       // Copied out under the lock together with the revision test, so the id
                       // belongs to the very snapshot the page was showing.
                       server_id = s.Server.ID;
                       return s.Revision == revision && s.VirtualFolders.has_value();
                     });
  if (!taken) return Acceptance::Refused(std::string(kVirtualFoldersUnavailable));
  // Set up only after the switch was taken; placed above the refusal, it would clear the flag of
  // another call still running. It then covers each later return.
  base::ScopeExit done([&] { sessions_.Locked([&](const SettingsSnapshot&) { return switching_ = false; }); });
  return apply(server_id, enabled, revision, /*with_session=*/true);
}

// The counterpart of VirtualFolders for when no settings session is active. The revision here is
// that of the dashboard snapshot, not of a session.
Acceptance SettingsService::DashboardVirtualFolders(const std::string& server_id, bool enabled, uint64_t revision) {
  const bool taken = !sessions_.Active(0) && takeSwitch([](const SettingsSnapshot&) { return true; });
  if (!taken) return Acceptance::Refused(std::string(kVirtualFoldersUnavailable));
  base::ScopeExit done([&] { sessions_.Locked([&](const SettingsSnapshot&) { return switching_ = false; }); });
  const SettingsDashboard::ServerStatus st = dashboard_->DashboardStatus(server_id);
  // A request for the state already shown is refused too: enabled = true on a server whose status
  // is already enabled never reaches the daemon.
  if (st.Revision != revision || !st.VirtualFolders || st.VirtualFolders->Enabled == enabled) {
    return Acceptance::Refused(std::string(kVirtualFoldersUnavailable));
  }
  return apply(server_id, enabled, revision, /*with_session=*/false);
}

// Both callers hold the switch while this runs. The scope guards end in reverse order: the context
// is cancelled, then the display call is ended, then the caller gives the switch back.
Acceptance SettingsService::apply(const std::string& server_id, bool enabled, uint64_t revision, bool with_session) {
  // The snapshot behind the revision may be older than the view model, so connection, freshness
  // and capability are checked again just before the call.
  if (!OfferedVirtualFolders(dashboard_->ViewModel(), server_id)) {
    return Acceptance::Refused(std::string(kVirtualFoldersUnavailable));
  }
  if (!dashboard_->BeginDisplayCall()) return Acceptance::Refused(std::string(kVirtualFoldersUnavailable));
  // Comes after the admission test, so a call that was not admitted is not ended either.
  base::ScopeExit end_call([&] { dashboard_->EndDisplayCall(); });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kVirtualFoldersLimit);
  base::ScopeExit release([&] { cancel(); });
  base::Result<cv1::VirtualFoldersStatus> got = client_->VirtualFolders(ctx, server_id, enabled);
  // Only the daemon's own confirmation of exactly this change counts; its
  // error text is not shown and nothing is retried.
  if (!got || got->ServerID != server_id || got->Enabled != enabled) {
    return Acceptance::Refused(std::string(kVirtualFoldersNotConfirmed));
  }
  if (with_session) {
    sessions_.Update(
        [&](SettingsSnapshot& s) {
          // The session may have been replaced during the call, which can last up to ten seconds.
          // If revision 4 asked and 5 is now shown, the status is not written into the newer
          // snapshot.
          if (s.Revision != revision) return false;
          s.VirtualFolders = *got;
          return true;
        },
        /*new_revision=*/false, /*emit=*/true);
  }
  // Runs for both callers, and also when the session has moved on, since the daemon has confirmed
  // the change by then.
  dashboard_->RefreshNow();
  return Acceptance::Accepted();
}

// The handlers capture this, so the service must outlive the returned table. Wrong arguments fail
// the page call itself, whereas a refused operation comes back as an ordinary Acceptance in JSON.
std::vector<NamedPageMethod> SettingsService::PageMethods() {
  auto revision_of = [](const Value& v, std::string_view method) -> base::Result<uint64_t> {
    // A negative number or a string is an error here, before any conversion to uint64_t could turn
    // it into some other revision.
    if (!v.is_number_unsigned()) return base::Fail(std::string(method) + ": revision must be an unsigned integer");
    return v.get<uint64_t>();
  };
  return {
      {"SettingsService", "Snapshot", [this](const Value&) -> base::Result<Value> { return Snapshot().ToJson(); }},
      {"SettingsService", "Choose",
       [this](const Value& args) -> base::Result<Value> {
         // The record is a pointer, and each TAVREL_TRY returns early on failure, so Choose is
         // reached only when both strings were read and the reader finished without error.
         const Value* record = TAVREL_TRY(OneRecordArg("Choose", args));
         base::json::ObjectReader r(*record, "settings choice");
         std::string action = TAVREL_TRY(r.String("action"));
         std::string server_id = TAVREL_TRY(r.String("server_id"));
         TAVREL_TRY(r.Finish(true));
         return Choose(std::move(action), std::move(server_id)).ToJson();
       }},
      {"SettingsService", "Cancel",
       [this](const Value&) -> base::Result<Value> {
         Cancel();
         return Value(nullptr);
       }},
      {"SettingsService", "VirtualFolders",
       [this, revision_of](const Value& args) -> base::Result<Value> {
         // The array and its size are tested before any element is indexed; the revision is left
         // to revision_of, which reports it with a message of its own.
         if (!args.is_array() || args.size() != 2 || !args[0].is_boolean()) {
           return base::Fail("VirtualFolders: want (enabled, revision)");
         }
         return VirtualFolders(args[0].get<bool>(), TAVREL_TRY(revision_of(args[1], "VirtualFolders"))).ToJson();
       }},
      {"SettingsService", "DashboardVirtualFolders",
       [this, revision_of](const Value& args) -> base::Result<Value> {
         if (!args.is_array() || args.size() != 3 || !args[0].is_string() || !args[1].is_boolean()) {
           return base::Fail("DashboardVirtualFolders: want (server_id, enabled, revision)");
         }
         const uint64_t revision = TAVREL_TRY(revision_of(args[2], "DashboardVirtualFolders"));
         return DashboardVirtualFolders(args[0].get<std::string>(), args[1].get<bool>(), revision).ToJson();
       }},
  };
}

}  // namespace tavrel::windows
