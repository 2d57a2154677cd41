// display_state.hpp: how one repository's many status fields condense into
// the tray icon state, and the icon of a whole view.
//
// The display state of a repository, its causes and the folder problem card
// are members of the records (view_model.hpp); this header gives the package
// the two icon rules the view's assembly uses.
#pragma once

#include <cstdint>
#include <span>

#include "internal/gui/app/view_model.hpp"

namespace tavrel::app::detail {

// The tray icon state of one repository: "active", "busy", "offline" or
// "error". A running conversion alone does not change it.
IconState repoIconState(const RepoViewModel& repo);

// The icon of a whole view: disconnected without a session, shout with unread
// announcements, else the worst state of the repositories (error, then
// offline, then busy), active for none.
IconState aggregateIcon(bool connected, std::span<const RepoViewModel> repos, int64_t unread_notices);

}  // namespace tavrel::app::detail
