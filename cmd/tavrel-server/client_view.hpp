// client_view.hpp: the client view this server keeps for each enrolled
// client, the file "view.json" at the root of the client's service
// repository (clients/<client id>).
//
// The document tells the client who it is here (its identifier and realm),
// its role ("normal") and capabilities (it may create repositories), and
// the repositories it may use: every hosted repository it owns (read-write)
// or the registry grants it, in the registry's order, each with its
// identifier, its name as the display name, the address the client reaches
// it at
// ("svn+ssh://_tavrel-client@HOST/NAME", HOST from the address the client
// last reached this server at, as a creation answers it), its access and
// the state "active", and the editing policy an administrator set for it
// (repo_admin.hpp). A granted repository is left out while the client's
// address is not known yet; it appears once the client connects. The
// document names the alias of the client's realm and the lock-release
// requests the client asked ("requester") or was asked ("holder") on the
// repositories it lists, with the other side's realm alias
// (realm_model.hpp, realm_tickets.hpp).
//
// Every publication that changes the document commits it once, with a
// generation one above the committed one, so a client never sees changed
// content under a generation it already has. A publication that would
// change nothing but the generation and the time commits nothing. The
// commit names the revision it was built on, so a document changed
// meanwhile is never overwritten unseen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/tavrel-server/state.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/time.hpp"
#include "pkg/clientview/clientview.hpp"

namespace tavrel::server {

inline constexpr std::string_view kViewFile = "view.json";

// The name a view gives this server: its host name when that is a valid
// display name, else "tavrel-server".
std::string ServerDisplayName();

// The view of client at generation, made at now, validated as a client
// reads it. Error: "client view of %s: %w".
[[nodiscard]] base::Result<clientview::View> ClientViewOf(const Registry& reg, const ClientRecord& client,
                                                          std::string_view display_name, int64_t generation,
                                                          base::WallTime now);

// Commits the current view of client_id into its service repository when it
// differs from the committed one; answers the generation committed, or 0
// when nothing was committed (the same content, or no service repository).
// A client registered without a realm is given one first. Caller holds the
// lock. Errors: "publish client view of %s: %w".
[[nodiscard]] base::Result<int64_t> PublishClientView(const State& state, std::string_view client_id,
                                                      base::WallTime now);

// The service repository of a client (its canonical identifier), and the
// file:// URL of a path.
std::filesystem::path ServiceRepository(const State& state, std::string_view client_id);
std::string FileURL(const std::filesystem::path& p);

}  // namespace tavrel::server
