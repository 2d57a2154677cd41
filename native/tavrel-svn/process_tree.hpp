// process_tree.hpp: the helper owns every process it starts, directly or not.
//
// The helper leads its own process group and is a child subreaper, so an
// orphaned descendant (the ssh tunnel of svn+ssh among them) is reparented to
// it; before the helper exits, every remaining descendant is killed and
// reaped. A termination signal kills the whole group, the helper with it.
#pragma once

#include <sys/types.h>

#include <vector>

#include <svn_error.h>

namespace tavrel::svnhelper {

// Makes the process a group leader and a child subreaper and installs the
// termination-signal handlers. Failure: code 720000 plus errno, "cannot own
// native SVN process tree (Windows %lu)" with errno.
[[nodiscard]] svn_error_t* OwnProcessTree();
// The failure of OwnProcessTree for a system error number.
[[nodiscard]] svn_error_t* ProcessTreeError(int sys_errno);
// Kills every remaining descendant and reaps it; waits at most a few seconds
// for processes that do not die. With no child left it looks at no other
// process. Descendants are found from the kernel's child lists where it keeps
// them, else by reading every process (the group's members too).
void EndProcessTree();

// Appends to out the children that the kernel lists for pid, thread by
// thread, in proc_root/<pid>/task/<tid>/children (proc_root is "/proc" but
// for tests). False when no list could be read: the kernel keeps none, or
// pid is gone.
bool ListChildren(const char* proc_root, pid_t pid, std::vector<pid_t>* out);

}  // namespace tavrel::svnhelper
