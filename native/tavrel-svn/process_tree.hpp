// process_tree.hpp: the helper owns every process it starts, directly or not.
//
// The helper leads its own process group and is a child subreaper, so an
// orphaned descendant (the ssh tunnel of svn+ssh among them) is reparented to
// it; before the helper exits, every other member of its group and every
// remaining child is killed and reaped. A termination signal kills the whole
// group, the helper with it.
#pragma once

#include <svn_error.h>

namespace tavrel::svnhelper {

// Makes the process a group leader and a child subreaper and installs the
// termination-signal handlers. Failure: code 720000 plus errno, "cannot own
// native SVN process tree (Windows %lu)" with errno.
[[nodiscard]] svn_error_t* OwnProcessTree();
// The failure of OwnProcessTree for a system error number.
[[nodiscard]] svn_error_t* ProcessTreeError(int sys_errno);
// Kills the group's other members and every child, and reaps them; waits at
// most a few seconds for processes that do not die.
void EndProcessTree();

}  // namespace tavrel::svnhelper
