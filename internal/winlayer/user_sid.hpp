// user_sid.hpp: the security identifier of a user, in its string form.
//
// Linux has no SIDs; where the system names a user by one (the shell's
// sync-root ids), the uid is written in a fixed SID-shaped text,
// "S-1-5-21-0-0-0-<uid>", so that ids keep their form and differ per user.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrel::winlayer {

// "S-1-5-21-0-0-0-" followed by the decimal uid.
std::string UserSid(uid_t uid);

// The identifier of the user the process runs as (its effective uid).
std::string CurrentUserSid();

}  // namespace tavrel::winlayer
