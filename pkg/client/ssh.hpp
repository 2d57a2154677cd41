// ssh.hpp: the pinned SSH tunnel of svn+ssh and the environment of Subversion processes.
//
// Subversion runs the command line in SVN_SSH as the tunnel of every svn+ssh
// URL. The line built here pins one key, one known-hosts file and the
// Ed25519 host key, with no agent, passwords or prompts: either the main
// program's own "ssh-exec" command (once it is named as the tunnel program)
// or the system OpenSSH client with equivalent options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.hpp"

namespace tavrel::client {

// Sets the process-wide tunnel program. The path must be absolute and free
// of double quotes, carriage returns, line feeds and NUL; otherwise fails
// with "ssh tunnel program must be an absolute path without quotes: %q" and
// keeps the setting. Clients made afterwards use it.
[[nodiscard]] base::Status UseSSHTunnelProgram(std::string_view program);

// The tunnel program in force ("" until set).
std::string CurrentSSHTunnelProgram();

// The SSH command line for one server, or "" when an input is refused: key
// or known-hosts path not absolute or holding a blank, tab, CR or LF; port
// outside 0..65535; a host that is empty or holds white space or NUL after
// trimming, removing its own port and brackets. Port 0 writes no port
// option; a port other than 22 makes the host key alias "[host]:port".
std::string BuildSSHCommand(std::string_view identity_file, std::string_view known_hosts, int port,
                            std::optional<std::string_view> host);

// The environment of every Subversion process: env without LC_ALL and, when
// ssh_command is not empty, without SVN_SSH (names in any letter case), then
// LC_ALL=C.UTF-8 and "SVN_SSH=<ssh_command>" appended.
std::vector<std::string> SvnProcessEnvironment(std::vector<std::string> env, std::string_view ssh_command);

// SvnProcessEnvironment with a freshly built command line, for subsystems
// that start svn themselves. Fails with "SVN SSH transport requires a valid
// identity and pinned known_hosts profile" when the line would be empty.
[[nodiscard]] base::Result<std::vector<std::string>> PinnedSSHEnvironment(std::vector<std::string> parent,
                                                                          std::string_view identity_file,
                                                                          std::string_view known_hosts, int port,
                                                                          std::optional<std::string_view> host);

// True when s is an svn+ssh URL: it begins with "svn+ssh://" in any letter
// case. Subversion reads URL schemes without regard to case, so every rule
// that picks or refuses the SSH transport has to read them the same way.
bool IsSvnSSHURL(std::string_view s);

// The refusal of an svn+ssh URL by a client without the pinned SSH command,
// on both roads.
inline constexpr std::string_view kSSHTransportRefused =
    "svn+ssh transport requires an installation identity and pinned known_hosts";

// The process's own environment as "K=V" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace tavrel::client
