/*
 * Formats a uid as SID-shaped text: uid 1000 gives "S-1-5-21-0-0-0-1000".
 */
#include "internal/winlayer/user_sid.hpp"

#include <unistd.h>

namespace tavrel::winlayer {

std::string UserSid(uid_t uid) { return "S-1-5-21-0-0-0-" + std::to_string(uid); }

std::string CurrentUserSid() { return UserSid(::geteuid()); }

}  // namespace tavrel::winlayer
