// ssh_server.hpp: a private OpenSSH server on loopback that tunnels svnserve,
// for svn+ssh:// tests with the system's own ssh client.
//
// Part of the shared Subversion test rig (tavrel::svntest). The server is the
// real /usr/sbin/sshd, started as a child of the test with its own
// configuration, host key and client keys in a temporary folder, listening on
// 127.0.0.1 only. Each client key is bound to one tunnel user: its
// authorized_keys entry forces `svnserve -t -r <root> --tunnel-user=<name>`,
// so a commit made with that key is authored by that name.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/temp_dir.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/process.hpp"

namespace tavrel::svntest {

struct SshServerOptions {
  // The folder svnserve serves (`svnserve -r`); repository paths in URLs are
  // relative to it (Repo::served_root()).
  std::filesystem::path svn_root;
  // One client key per name, each the tunnel user of its key. Names are
  // letters, digits, ".", "_" and "-".
  std::vector<std::string> tunnel_users = {"alice"};
  // Where the server's private folder is made; empty: $TMPDIR, else /tmp.
  std::filesystem::path parent;
  // How long sshd may take to accept connections.
  std::chrono::milliseconds ready_timeout{5000};
  // Whether every key is bound to svnserve. Without the binding a client
  // runs whatever command it asks for, through the login user's shell, which
  // is what tests of the SSH client itself need.
  bool force_svnserve = true;
  // The server's host key algorithm as ssh-keygen names it ("ed25519",
  // "rsa", "ecdsa"); the known-hosts file pins that key.
  std::string host_key_type = "ed25519";
};

class SshServer {
 public:
  // Generates an Ed25519 host key and one client key per tunnel user
  // (ssh-keygen), writes sshd_config, authorized_keys and known_hosts, picks
  // a free loopback port and starts sshd in the foreground (-D -e) with its
  // log in log(). Creates /run/sshd (0755) when missing, which sshd needs.
  // Ready once a TCP connection to the port succeeds. Fails on an invalid
  // tunnel user name, when a tool is missing or fails, or when sshd exits or
  // is not ready in time (the message then carries sshd's log); a lost race
  // for the port is retried with another one. sshd dies with the thread that
  // called Start (parent-death signal), so start it on the test's thread.
  [[nodiscard]] static base::Result<SshServer> Start(const SshServerOptions& opts);

  SshServer(SshServer&&) noexcept = default;
  SshServer& operator=(SshServer&&) noexcept = default;
  // Kills sshd and reaps it, then removes the private folder.
  ~SshServer();

  int port() const { return port_; }
  // The sshd process (-1 once stopped).
  pid_t pid() const { return sshd_ ? sshd_->pid() : -1; }
  // The account the client logs in as: the user running the test (sshd
  // allows only this one).
  const std::string& login_user() const { return login_user_; }
  // The private key of a tunnel user, or an empty path for an unknown name.
  std::filesystem::path key(std::string_view tunnel_user) const;
  // The known-hosts file with the one line "[127.0.0.1]:PORT ssh-ed25519 ...".
  std::filesystem::path known_hosts() const { return dir_->path() / "known_hosts"; }
  // The host key as "type base64" (the known-hosts line without its name).
  const std::string& host_public_key() const { return host_pub_; }

  // The tunnel command for SVN_SSH: the system ssh client with the tunnel
  // user's key, this server's known-hosts file and port, strict host key
  // checking and no prompts; empty for an unknown name. The paths contain no
  // blanks (svn splits the command at blanks).
  std::string SvnSshCommand(std::string_view tunnel_user) const;
  // "SVN_SSH=<SvnSshCommand(tunnel_user)>", for SvnOptions::env.
  std::string SvnSshEnv(std::string_view tunnel_user) const;
  // "svn+ssh://<login_user>@127.0.0.1/<rel>": rel is relative to svn_root
  // (the port travels in the tunnel command, not in the URL).
  std::string Url(std::string_view rel) const;

  // sshd's log so far (LogLevel VERBOSE), for failure messages.
  std::string Log() const;

 private:
  SshServer() = default;
  // sshd first: a move-assignment stops the old server before removing its folder.
  std::unique_ptr<base::Child> sshd_;
  std::unique_ptr<testing::TempDir> dir_;
  int port_ = 0;
  std::string login_user_;
  std::string ssh_program_;
  std::string host_pub_;
  std::map<std::string, std::filesystem::path, std::less<>> keys_;
};

}  // namespace tavrel::svntest
