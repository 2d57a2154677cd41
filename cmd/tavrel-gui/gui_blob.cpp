// gui_blob.cpp: the page calls over a realm's GUI document (the page's
// folder drawers). The daemon keeps the document on the server; the bridge
// makes sure an answer belongs to the server and realm the page showed when
// it asked, since the page keys its copy by that realm's scope.
#include <chrono>

#include "cmd/tavrel-gui/gui_service.hpp"
#include "pkg/base/scope_exit.hpp"
#include "pkg/realmbranding/realmbranding.hpp"

namespace tavrel::gui {

namespace {

// The page's own call may end sooner; the document write it started must
// still get its answer or fail on its own.
constexpr auto kGUIBlobTimeout = std::chrono::seconds(35);

constexpr std::string_view kUnavailable = "GUI state unavailable";
constexpr std::string_view kRealmChanged = "GUI realm changed";

// The realm of server_id in a connected Snapshot; empty when there is none.
std::string realmOf(const Snapshot& s, std::string_view server_id) {
  if (!s.Connected) return {};
  for (const auto& server : s.Servers) {
    if (server.ID == server_id) return server.RealmID;
  }
  return {};
}

}  // namespace

base::json::Value GUIBlobState::ToJson() const {
  base::json::Value v = base::json::Value::object();
  v["scope"] = Scope;
  v["version"] = Version;
  v["data"] = Data;
  if (Conflict) v["conflict"] = true;
  return v;
}

base::Result<GUIBlobState> GUIService::exchangeGUIBlob(std::string_view server_id,
                                                       const std::optional<guiblob::Write>& write) const {
  const std::string realm = realmOf(CurrentSnapshot(), server_id);
  if (!gui_blobs_ || realm.empty()) return base::Fail(std::string(kUnavailable));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kGUIBlobTimeout);
  base::ScopeExit end_call([&cancel] { cancel(); });
  // The client validates the state it answers.
  guiblob::State state = TAVREL_TRY(gui_blobs_->GUIBlob(ctx, server_id, write));
  if (realmOf(CurrentSnapshot(), server_id) != realm || state.RealmID != realm) {
    return base::Fail(std::string(kRealmChanged));
  }
  return GUIBlobState{.Scope = realmbranding::GUIScope(server_id, state.RealmID),
                      .Version = std::move(state.Version),
                      .Data = std::move(state.Data),
                      .Conflict = state.Conflict};
}

base::Result<GUIBlobState> GUIService::GetGUIBlob(std::string_view server_id) const {
  return exchangeGUIBlob(server_id, std::nullopt);
}

base::Result<GUIBlobState> GUIService::SetGUIBlob(std::string_view server_id, std::string_view expected,
                                                  std::string_view data) const {
  guiblob::Write write{.Expected = std::string(expected), .Data = std::string(data)};
  TAVREL_TRY(guiblob::Validate(write));
  return exchangeGUIBlob(server_id, write);
}

}  // namespace tavrel::gui
