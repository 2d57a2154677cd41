// sshexec.hpp: `tavrel ssh-exec`, the SSH tunnel program of svn+ssh.
//
// Subversion starts a tunnel program for every svn+ssh connection; the main
// program serves as that program itself. It stands in for the OpenSSH
// client with a few fixed options: one key, one pinned known-hosts file,
// only the Ed25519 host-key algorithm, a keep-alive link, the standard
// streams relayed both ways and the remote exit status as its own. Its
// failures are one line on standard error, worded as the OpenSSH client
// words them, with exit code 255.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sshconv/identity.hpp"
#include "pkg/base/context.hpp"
#include "pkg/base/error.hpp"

namespace tavrel::sshexec {

inline constexpr int kTunnelFailure = 255;

struct Options {
  std::string Identity;                    // -i
  std::string KnownHosts;                  // -known-hosts
  int Port = 22;                           // -p
  std::string HostName;                    // -host-name
  std::string HostKeyAlias;                // -host-key-alias
  std::chrono::seconds AliveInterval{15};  // -alive
  int AliveCountMax = 3;                   // -alive-max
};

// The standard streams of the program, as descriptors.
struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

struct Outcome {
  int code = 0;
  std::optional<base::Error> error;  // a failure of the tunnel itself
};

// The whole command: args are the words after "ssh-exec". Returns the exit code.
int Main(const std::vector<std::string>& args, Streams streams);

// One tunnel: destination "user@host", the remote command text.
Outcome Run(const base::Context& ctx, const Options& opts, std::string_view destination, std::string_view command,
            Streams streams);

// Reads and parses the -i key: "ssh: identity file %s not accessible: %w" or
// "ssh: identity file %s: %w". Any key type that parses is accepted.
[[nodiscard]] base::Result<sshconv::Identity> loadIdentity(const std::string& path);

// Words a failed handshake as the OpenSSH client does.
base::Error handshakeError(std::string_view user, std::string_view host, const base::Error& err);

}  // namespace tavrel::sshexec
