// repository_name.hpp: the name a local repository record is shown under
// when neither a server's view nor a running instance names it.
#pragma once

#include <string>

#include "pkg/localrepo/localrepo.hpp"

namespace tavrel::statelane {

// The record's display name trimmed of white space; else the last element
// of its trimmed, cleaned local path (not ".", a lone separator or empty);
// else the repository identifier. The local presentation of lifecycle
// records and the server-view projection of deleted repositories, and of
// attachments the view does not list yet, share it.
std::string DeletedRepositoryName(const localrepo::Record& record);

}  // namespace tavrel::statelane
